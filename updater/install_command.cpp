/*
 * Turns an InstallCommand into the installer's argument words and back. Both directions rely on
 * the same fixed positions, so a new or moved field must change toArgs(), fromArgs() and
 * kInstallArgumentCount together.
 */
#include "updater/install_command.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/core/app_error.h"

namespace mb::updater {
namespace {

// A whole decimal int32, as Int32(text) reads one: an optional sign, then
// digits only, no blanks.
std::optional<long long> wholeInt32(const std::string& text) {
  // strtoll skips leading blanks by itself, so the first character is checked here to refuse them.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-')) {
    return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // A lone "-" passes the first check, but strtoll then converts nothing and leaves end at the
  // "-", so it is refused here.
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> toArgs(const InstallCommand& command) {
  return {kInstallerFlag,           std::to_string(command.pid), command.installed.string(),
          command.staged.string(),  command.marker.string(),     command.version,
          command.restart ? kRestartWord : kQuitWord};
}

InstallCommand fromArgs(const std::vector<std::string>& arguments) {
  if (arguments.size() != kInstallArgumentCount || arguments[0] != kInstallerFlag) {
    throw AppError(kInvalidInstallerArguments);
  }
  const std::optional<long long> pid = wholeInt32(arguments[1]);
  if (!pid || *pid < kMinAppPid) throw AppError(kInvalidInstallerArguments);
  return InstallCommand{.pid = static_cast<pid_t>(*pid),
                        .installed = std::filesystem::path(arguments[2]).lexically_normal(),
                        .staged = std::filesystem::path(arguments[3]).lexically_normal(),
                        .marker = std::filesystem::path(arguments[4]).lexically_normal(),
                        .version = arguments[5],
                        .restart = arguments[6] == kRestartWord};
}

}  // namespace mb::updater
