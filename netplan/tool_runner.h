// The bounded runner of the route and DNS tools: fixed environment, stdin on
// /dev/null, one merged output, a 15 s terminate (then kill) and a 1 MiB cap.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mb::netplan {

// Output beyond this many bytes ends the tool with an error: a whole routing
// table in ip's JSON stays far below it, and a runaway tool cannot fill
// the helper's memory.
inline constexpr std::size_t kMaxToolOutput = 1048576;

// One tool run: an absolute path and its arguments.
struct Command {
  std::string path;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

struct ToolResult {
  int status = 0;      // exit code, or the number of the signal that ended the tool
  std::string output;  // standard output then standard error; "" when not valid UTF-8
};

// Runs the tool at an absolute path with exactly PATH=/usr/bin:/bin:/usr/sbin:/sbin,
// LANG=C and LC_ALL=C. The status is reported, not thrown. A tool that cannot
// be started throws the system's launch error unchanged; excessive output
// throws "A network utility returned excessive output.".
ToolResult executeResult(const std::string& path, const std::vector<std::string>& args);

// executeResult, failing on a non-zero status with
// "A network configuration command failed (exit N).".
std::string execute(const std::string& path, const std::vector<std::string>& args);

inline ToolResult executeResult(const Command& command) { return executeResult(command.path, command.args); }
inline std::string execute(const Command& command) { return execute(command.path, command.args); }

// The sentence of a failed command with this status.
std::string commandFailedMessage(int status);

}  // namespace mb::netplan
