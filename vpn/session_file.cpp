#include "vpn/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/unique_fd.h"
#include "proxy/bytes.h"
#include "vpn/caller_lookup.h"
#include "vpn/internal.h"

namespace mb::vpn {
namespace {

// Reads are made in pieces of at most this size.
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kTokenCharacters = kTokenBytes * 2;

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool validToken(std::string_view token) {
  if (token.size() != kTokenCharacters) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string readAll(int fd) {
  std::string bytes;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError(kSessionReadFailed);
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxSessionBytes) throw AppError(kSessionTooLarge);
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// A session file's kind, modes, links and size.
bool privateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 && st.st_nlink == 1 && st.st_size >= 1 &&
         static_cast<std::uintmax_t>(st.st_size) <= kMaxSessionBytes;
}

// The app's read of its own file: its own rights decide what it may open.
UniqueFd openOwnFile(const std::filesystem::path& file, struct stat& st) {
  // A FIFO at the path must not block the reader, and a terminal must not
  // become its controlling terminal, before the type check refuses them.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw AppError(kSessionOpenFailed);
  if (::fstat(fd.get(), &st) != 0 || !privateFile(st)) throw AppError(kSessionNotPrivate);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw AppError(kSessionReadFailed);
  return fd;
}

// The root helper's read of the file its caller named. The path is looked up
// with the caller's rights and nothing is opened until the inode is known to
// be the caller's own: whatever the caller could not reach or does not own
// (absent, behind a folder of root's, root's or another user's file, folder
// or device) gets the one answer of a path that could not be opened, so the
// answer tells nothing of what lies there, and no device or FIFO is ever
// opened. The caller's own file then meets the checks of the app's read, and
// is opened from the inode that was looked at.
UniqueFd openCallersFile(const std::filesystem::path& file, struct stat& st) {
  const std::optional<uid_t> caller = helperCaller();
  if (!caller) throw AppError(kSessionOpenFailed);
  const UniqueFd where = lookUpAs(*caller, file);
  // O_PATH takes a symbolic link itself, where the open it stands for
  // refuses one.
  if (!where || ::fstat(where.get(), &st) != 0 || S_ISLNK(st.st_mode) || (*caller != 0 && st.st_uid != *caller)) {
    throw AppError(kSessionOpenFailed);
  }
  if (!privateFile(st)) throw AppError(kSessionNotPrivate);
  const std::string self = "/proc/self/fd/" + std::to_string(where.get());
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    throw AppError(kSessionOpenFailed);
  }
  return fd;
}

}  // namespace

Json toJson(const HelperConfiguration& configuration) {
  return Json{{"version", configuration.version},
              {"token", configuration.token},
              {"parent", toJson(configuration.parent)},
              {"createdAt", configuration.createdAt},
              {"node", proxy::toJson(configuration.node)}};
}

HelperConfiguration configurationFromBytes(std::string_view bytes) {
  const Json json = parseJson(bytes);
  if (!json.is_object()) throw JsonSyntaxError();
  HelperConfiguration configuration;
  configuration.version = detail::integerField<std::int64_t>(json, "version");
  configuration.token = detail::stringField(json, "token");
  const Json* parent = member(json, "parent");
  if (parent == nullptr) throw JsonSyntaxError();
  configuration.parent = identityFromJson(*parent);
  configuration.createdAt = detail::numberField(json, "createdAt");
  const Json* node = member(json, "node");
  if (node == nullptr) throw JsonSyntaxError();
  configuration.node = proxy::nodeFromJson(*node);
  return configuration;
}

std::string makeToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  const proxy::Bytes random = proxy::secureRandom(kTokenBytes);
  std::string token;
  token.reserve(kTokenCharacters);
  for (std::uint8_t byte : random) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0x0f]);
  }
  return token;
}

HelperConfiguration readPrivate(const std::filesystem::path& file, bool privileged) {
  struct stat st {};
  UniqueFd fd = privileged ? openCallersFile(file, st) : openOwnFile(file, st);
  const std::string bytes = readAll(fd.get());
  fd.reset();

  HelperConfiguration configuration = configurationFromBytes(bytes);
  const ProcessIdentity& parent = configuration.parent;
  if (configuration.version != 1 || !validToken(configuration.token) || parent.pid <= 1 || parent.uid != st.st_uid ||
      parent.uid == 0 || parent.executable.empty()) {
    throw AppError(kSessionInvalid);
  }
  if (privileged) {
    if (::geteuid() != 0 || !parent.matchesRunningProcess() ||
        !(std::fabs(now() - configuration.createdAt) < kPrivilegedWindowSeconds)) {
      throw AppError(kCallerUnauthenticated);
    }
    if (ProcessIdentity::read(::getpid()).executable != parent.executable) throw AppError(kCallerUnauthenticated);
  } else if (parent.uid != ::getuid()) {
    throw AppError(kSessionOtherOwner);
  }
  configuration.node.validate();
  return configuration;
}

HelperConfiguration writeSession(const std::filesystem::path& file, const proxy::ProxyNode& node) {
  HelperConfiguration configuration;
  configuration.parent = ProcessIdentity::read(::getpid());
  configuration.token = makeToken();
  configuration.createdAt = now();
  configuration.node = node;
  const std::string bytes = writeJson(toJson(configuration));
  secureDirectory(file.parent_path());
  atomicWrite(file, bytes);
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return configuration;
}

}  // namespace mb::vpn
