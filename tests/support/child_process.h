// Test support: run a program to its end and collect what it wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mb::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the executable path) with `env` added to ours.
// Standard input is ours, or a pipe that carries `input` and then ends.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         const std::optional<std::string>& input = std::nullopt);

// The built app executable inside Marrowby.app.
std::string marrowbyExecutable();

}  // namespace mb::test
