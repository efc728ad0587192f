#include "netplan/recovery_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/core/app_error.h"
#include "netplan/text_util.h"

namespace mb::netplan {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
// Root-side files are opened without blocking, so that a FIFO planted in
// their place cannot hang the helper before its type is checked.
constexpr int kSafeOpen = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

[[noreturn]] void fail(const char* sentence) { throw AppError(sentence); }

bool rootOwnedRegular(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & 07777) == kFileMode && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

RecoveryStorage::RecoveryStorage(std::string_view logicalPath) {
  // 1. The location and the journal's name.
  std::size_t slash = logicalPath.rfind('/');
  if (!logicalPath.starts_with("/") || slash == std::string_view::npos) fail("Invalid network journal location.");
  std::string_view name = logicalPath.substr(slash + 1);
  if (name.empty() || name.size() > kMaxJournalNameBytes || name == "." || name == ".." ||
      name.find('\0') != std::string_view::npos || name == kLockName) {
    fail("Invalid network journal location.");
  }
  name_ = std::string(name);

  // 2-3. Walk the parent path from "/" without following links.
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) fail("Cannot open the recovery directory.");
  for (const std::string& component : split(logicalPath.substr(0, slash), '/')) {
    if (component.empty()) continue;
    if (component == "." || component == ".." || component.find('\0') != std::string::npos) {
      fail("Invalid recovery path.");
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(current.get(), component.c_str(), flags));
    if (!next && errno == ENOENT) {
      if (::mkdirat(current.get(), component.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        fail("Cannot create the recovery directory.");
      }
      next.reset(::openat(current.get(), component.c_str(), flags));
    }
    if (!next) fail("The recovery path contains an inaccessible directory or symbolic link.");
    current = std::move(next);
  }

  // 4-6. The private directory.
  if (::mkdirat(current.get(), kPrivateDirectory, kDirectoryMode) != 0 && errno != EEXIST) {
    fail("Cannot create private recovery storage.");
  }
  if (::fsync(current.get()) != 0) fail("Cannot sync the private recovery directory.");
  UniqueFd directory(::openat(current.get(), kPrivateDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) fail("Cannot open private recovery storage.");
  current.reset();

  // 7. Owned by root, exactly 0700.
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != kDirectoryMode) {
    fail("Recovery storage must be owned by root with mode 0700.");
  }

  // 8-9. The lock file and the exclusive lock.
  UniqueFd lock(::openat(directory.get(), kLockName, O_RDWR | O_CREAT | kSafeOpen, kFileMode));
  if (!lock) fail("Cannot open the network configuration lock.");
  if (::fstat(lock.get(), &st) != 0 || !rootOwnedRegular(st) || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    fail("Another VPN process is active or recovery storage is unsafe.");
  }

  // 10.
  directory_ = std::move(directory);
  lock_ = std::move(lock);
}

std::optional<std::string> RecoveryStorage::read() const {
  UniqueFd file(::openat(directory_.get(), name_.c_str(), O_RDONLY | kSafeOpen));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot open the network recovery journal.");
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !rootOwnedRegular(st) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxJournalBytes) {
    fail("Unsafe network recovery journal.");
  }
  if (st.st_size == 0) return std::string();
  std::optional<std::string> bytes = readExactly(file.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) fail("Cannot read the network recovery journal.");
  return bytes;
}

void RecoveryStorage::write(std::string_view bytes) const {
  std::string temporary = "." + name_ + "." + randomUuid() + ".tmp";
  UniqueFd file(::openat(directory_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | kSafeOpen, kFileMode));
  if (!file) fail("Cannot create a network recovery checkpoint.");
  const char* failure = nullptr;
  if (!writeAll(file.get(), bytes)) {
    failure = "Cannot write a network recovery checkpoint.";
  } else if (::fsync(file.get()) != 0 || ::renameat(directory_.get(), temporary.c_str(), directory_.get(),
                                                    name_.c_str()) != 0 ||
             ::fsync(directory_.get()) != 0) {
    failure = "Cannot commit the network recovery checkpoint.";
  }
  file.reset();
  // After a successful rename the name is gone and this does nothing.
  ::unlinkat(directory_.get(), temporary.c_str(), 0);
  if (failure) fail(failure);
}

}  // namespace mb::netplan
