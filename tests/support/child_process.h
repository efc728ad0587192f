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

// Runs `body` in a forked child whose address space has room for only
// `room` bytes beyond what it maps at the start, and returns the text the
// body returned there; "child status <n>" when the child did not end
// normally (an allocation past the room that was not caught, for example).
std::string textWithinAddressSpace(std::uint64_t room, const std::function<std::string()>& body);

// The built app executable inside Marrowby.app.
std::string marrowbyExecutable();

}  // namespace mb::test
