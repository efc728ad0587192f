// Test support: run a program to its end and collect what it wrote.
#pragma once

#include <string>
#include <vector>

namespace mb::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the executable path) with `env` added to ours.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// The built app executable inside Marrowby.app.
std::string marrowbyExecutable();

}  // namespace mb::test
