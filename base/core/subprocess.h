// Running system tools: no shell, both output pipes drained concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mb {

// Runs the executable at `path` (absolute, no shell) with `args`, inheriting
// the environment and working directory. Standard input is a pipe holding
// `input` when given, else inherited. Returns standard output on exit 0 (""
// when it is not valid UTF-8); otherwise throws AppError with the first 4096
// bytes of standard error, or "System operation failed." when those bytes are
// not valid UTF-8. A failure to start throws std::system_error. No time-out:
// call it through offload() from the main thread.
std::string run(const std::string& path, const std::vector<std::string>& args,
                std::optional<std::string> input = std::nullopt);

// Options of the bounded runner used for the network tools.
struct BoundedRunOptions {
  // The exact environment of the tool; nullopt inherits ours.
  std::optional<std::vector<std::string>> environment;
  // SIGTERM to the tool's process group after this, SIGKILL 2 s later.
  std::chrono::milliseconds timeout{15000};
  // Output beyond this many bytes (stdout and stderr each) ends the tool.
  std::size_t maxOutput = 1 << 20;
};

// What a bounded run produced; the tool's status is reported, not thrown.
struct BoundedRunResult {
  int exitStatus = -1;        // exit code, or -1 when it did not exit normally
  int signal = 0;             // the signal that ended it, or 0
  bool timedOut = false;      // the time-out fired
  bool outputTooLarge = false;
  std::string out;            // standard output (at most maxOutput bytes)
  std::string err;            // standard error (at most maxOutput bytes)
};

// Runs a tool with standard input on /dev/null, in its own process group, with
// a kill timer: SIGTERM at the time-out, then SIGKILL to the group 2 s later,
// after which reading stops. Throws std::system_error when it cannot start.
BoundedRunResult runBounded(const std::string& path, const std::vector<std::string>& args,
                            const BoundedRunOptions& options);

}  // namespace mb
