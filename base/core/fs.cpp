#include "base/core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/unique_fd.h"

namespace mb {
namespace {

[[noreturn]] void throwErrno(const std::filesystem::path& file) { throw FileError(errno, file); }

using Fd = UniqueFd;

// The name of atomicWrite's temporary files without mkostemp's six letters
// or digits.
std::string temporaryPrefix(const std::filesystem::path& file) { return "." + file.filename().string() + "."; }

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

void secureDirectory(const std::filesystem::path& directory) {
  // mkdir each missing component ourselves: create_directories would give
  // the parents 0777 & ~umask.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = directory; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throwErrno(*it);
    if (::chmod(it->c_str(), 0700) != 0) throwErrno(*it);
  }
  if (::chmod(directory.c_str(), 0700) != 0) throwErrno(directory);
}

// How a save and removeAtomicWriteLeftovers stay out of each other's way:
// a save holds an exclusive flock on its temporary file from just after
// creating it until after the rename, and the clean-up removes only a file
// it can lock itself, checking under that lock that the name is still that
// file. A lock ends with its process, so a killed save's file is free to
// go. The one gap is between mkostemp and flock: a clean-up may take the
// file then, and the save learns it from the link count once it holds the
// lock, and starts again with a new file. Each new start needs another
// clean-up to land in that same gap, so a few suffice. The save waits for
// its lock: a clean-up holds one only for the few calls that check and
// remove a file.
constexpr int kSaveAttempts = 8;

void atomicWrite(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
  for (int attempt = 1;; ++attempt) {
    std::string temp = (directory / (temporaryPrefix(file) + "XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
    if (fd.get() < 0) throwErrno(file);
    try {
      int locked;
      do {
        locked = ::flock(fd.get(), LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      struct stat st;
      if (locked != 0 || ::fstat(fd.get(), &st) != 0) throwErrno(file);
      if (st.st_nlink == 0) {
        if (attempt < kSaveAttempts) continue;
        errno = ENOENT;
        throwErrno(file);
      }
      if (!writeAll(fd.get(), bytes)) throwErrno(file);
      if (::fsync(fd.get()) != 0) throwErrno(file);
      if (::rename(temp.c_str(), file.c_str()) != 0) throwErrno(file);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    // Closed only now, which ends the lock; the fsync above has reported
    // any write error that the close could still carry.
    fd.reset();
    break;
  }
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  if (::chmod(file.c_str(), 0600) != 0) throwErrno(file);
}

void removeAtomicWriteLeftovers(const std::filesystem::path& file) {
  const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
  const std::string prefix = temporaryPrefix(file);
  // Names are looked at, opened and removed relative to the folder's
  // descriptor, and neither fstatat nor the open follows a link: a link
  // named like a temporary file is left alone, and so is whatever it points
  // to. Only regular files are opened, without blocking.
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (!isTemporaryName(name, prefix)) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Locked: a save is still writing it (see atomicWrite).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A save that ended meanwhile has renamed it away.
    struct stat now;
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

UniqueFd openRegularFile(const std::filesystem::path& file, int flags) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (!fd) return fd;
  int error = 0;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error == 0) return fd;
  fd.reset();
  errno = error;
  return fd;
}

std::optional<std::string> readFileBounded(const std::filesystem::path& file, std::size_t maximum) {
  // A FIFO or a device left in the user's folder cannot hold the open;
  // nothing but a regular file is read.
  Fd fd = openRegularFile(file);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(file);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(file);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maximum) throw AppError("The file is too large.");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace mb
