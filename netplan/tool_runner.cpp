/*
 * Runs a network utility through runBounded with a fixed environment and hands back status and
 * merged output as data from executeResult, or, through execute on top of it, throws on a non-zero
 * status.
 */
#include "netplan/tool_runner.h"

#include "base/core/app_error.h"
#include "base/core/subprocess.h"
#include "base/core/unicode.h"

namespace mb::netplan {

ToolResult executeResult(const std::string& path, const std::vector<std::string>& args) {
  BoundedRunOptions options;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C"};
  options.maxOutput = kMaxToolOutput;
  BoundedRunResult run = runBounded(path, args, options);
  // The tools' answers are read as one text: a diagnostic may arrive on
  // either stream, and the cap holds for both together.
  if (run.outputTooLarge || run.out.size() + run.err.size() > kMaxToolOutput) {
    throw AppError("A network utility returned excessive output.");
  }
  ToolResult result;
  // A signal takes precedence: a tool ended by signal 15 reports 15, just like one that exits with
  // 15, and execute throws for both.
  result.status = run.signal != 0 ? run.signal : run.exitStatus;
  std::string output = run.out + run.err;
  if (isValidUtf8(output)) result.output = std::move(output);
  return result;
}

std::string commandFailedMessage(int status) {
  return "A network configuration command failed (exit " + std::to_string(status) + ").";
}

std::string execute(const std::string& path, const std::vector<std::string>& args) {
  ToolResult result = executeResult(path, args);
  if (result.status != 0) throw AppError(commandFailedMessage(result.status));
  return result.output;
}

}  // namespace mb::netplan
