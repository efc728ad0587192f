#include "netplan/recovery_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/uuid.h"
#include "netplan/internal.h"

namespace mb::netplan {
namespace {

// The storage is root's alone: no one else may list, read or write it.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

[[noreturn]] void fail(const char* sentence) { throw AppError(sentence); }

bool rootOwnedRegular(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & 07777) == kFileMode && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// A folder on the way to the private storage that no one but root can
// change: owned by root, and writable by others only with the sticky bit
// (as /tmp), which keeps them from renaming what they do not own.
bool onlyRootCanChange(int directory) {
  struct stat st {};
  if (::fstat(directory, &st) != 0) return false;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return st.st_uid == 0 && (!othersWrite || (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

RecoveryStorage::RecoveryStorage(std::string_view logicalPath) {
  // The location must be absolute, and the journal's name a plain file name.
  std::size_t slash = logicalPath.rfind('/');
  if (!logicalPath.starts_with("/") || slash == std::string_view::npos) fail("Invalid network journal location.");
  std::string_view name = logicalPath.substr(slash + 1);
  if (name.empty() || name.size() > kMaxJournalNameBytes || name == "." || name == ".." ||
      name.find('\0') != std::string_view::npos || name == kLockName) {
    fail("Invalid network journal location.");
  }
  name_ = std::string(name);

  // Walk the parent path from "/" without following links, creating what is
  // missing; every folder on the way must be one only root can change, or
  // another user could swap the journal's folder away.
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) fail("Cannot open the recovery directory.");
  if (!onlyRootCanChange(current.get())) fail("The recovery path can be changed by another user.");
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
    if (!onlyRootCanChange(next.get())) fail("The recovery path can be changed by another user.");
    current = std::move(next);
  }

  // Create the private directory, make its entry durable, and open it.
  if (::mkdirat(current.get(), kPrivateDirectory, kDirectoryMode) != 0 && errno != EEXIST) {
    fail("Cannot create private recovery storage.");
  }
  if (::fsync(current.get()) != 0) fail("Cannot sync the private recovery directory.");
  UniqueFd directory(::openat(current.get(), kPrivateDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) fail("Cannot open private recovery storage.");
  current.reset();

  // It must be root's alone: owned by root, exactly 0700; never repaired.
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != kDirectoryMode) {
    fail("Recovery storage must be owned by root with mode 0700.");
  }

  // Open the lock file (a root-owned regular 0600 file with one link) and
  // take the exclusive lock without waiting.
  UniqueFd lock(::openat(directory.get(), kLockName, O_RDWR | O_CREAT | kSafeOpen, kFileMode));
  if (!lock) fail("Cannot open the network configuration lock.");
  if (::fstat(lock.get(), &st) != 0 || !rootOwnedRegular(st) || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    fail("Another VPN process is active or recovery storage is unsafe.");
  }

  // Hold both until the storage is destroyed.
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
