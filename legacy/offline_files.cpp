#include "legacy/offline_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "legacy/refusal.h"

namespace mb::legacy {
namespace {

constexpr const char* kChanging = "source database is still changing; quit the old app";

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Device, inode, size and modification time to the nanosecond: equal
// attributes give equal text.
std::string fingerprintOf(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The attributes of `name` in the folder, without following a link;
// nullopt when it is gone. Other errors pass through.
std::optional<struct stat> attributes(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throwErrno(name);
}

}  // namespace

OfflineFiles::OfflineFiles(const std::filesystem::path& directory)
    : directory_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!directory_) throwErrno(directory.string());
  names_ = list();
}

std::set<std::string> OfflineFiles::list() const {
  // fdopendir takes over the descriptor it is given, so it gets a copy.
  UniqueFd copy(::fcntl(directory_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throwErrno("Local Storage");
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) throwErrno("Local Storage");
  copy.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
  ::rewinddir(dir);  // the copy shares the original's position

  std::set<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throwErrno("Local Storage");
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.insert(name);
    if (names.size() > kMaxNames) refuse("directory file limit");
  }
  return names;
}

std::string OfflineFiles::load(const std::string& name, std::uint64_t maximum) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    refuse("unsafe filename");
  }
  struct stat before {};
  if (::fstatat(directory_.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(name);
  if (!S_ISREG(before.st_mode) || before.st_size < 0 || static_cast<std::uint64_t>(before.st_size) > maximum) {
    refuse("file limit or symbolic link");
  }
  // O_NONBLOCK: a FIFO swapped in after the check cannot stall the start.
  UniqueFd fd(::openat(directory_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) refuse("cannot open source file");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) throwErrno(name);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    refuse("source file changed");
  }

  // One byte more than the size tells a file that grew since the check.
  const auto size = static_cast<std::size_t>(before.st_size);
  std::string bytes(size + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(name);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) refuse("source file changed");
  bytes.resize(size);

  if (size > kMaxTotalBytes - total_) refuse("database size limit");
  total_ += size;

  const std::optional<struct stat> after = attributes(directory_.get(), name);
  if (!after) throwErrno(name);
  const std::string print = fingerprintOf(before);
  if (fingerprintOf(*after) != print) refuse("source file changed");
  fingerprints_[name] = print;
  return bytes;
}

void OfflineFiles::verifyUnchanged() const {
  if (list() != names_) refuse(kChanging);
  for (const auto& [name, print] : fingerprints_) {
    const std::optional<struct stat> now = attributes(directory_.get(), name);
    if (!now || fingerprintOf(*now) != print) refuse(kChanging);
  }
}

}  // namespace mb::legacy
