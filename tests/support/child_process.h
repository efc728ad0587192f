// Test support: run a program to its end and collect what it wrote.
#pragma once

#include <cstdint>
#include <functional>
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

// Runs `body` in a forked child and returns the text it returned there;
// "child status <n>" when the child did not end normally (it crashed, or
// `body` called _exit itself).
std::string textFromChild(const std::function<std::string()>& body);

// textFromChild with an address space that has room for only `room` bytes
// beyond what the child maps at the start.
std::string textWithinAddressSpace(std::uint64_t room, const std::function<std::string()>& body);

// The built app executable inside Marrowby.app.
std::string marrowbyExecutable();

// A pid that is certainly gone: a child that has exited and been reaped.
std::string exitedPid();

// Whether any process's command line names `path`. A program started by a
// process that has ended already runs; once none names it, it has ended too.
bool anyProcessNames(const std::string& path);

}  // namespace mb::test
