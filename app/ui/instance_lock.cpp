#include "app/ui/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "base/core/fs.h"
#include "base/core/identity.h"

namespace mb {

InstanceLock::InstanceLock(const std::filesystem::path& fallbackDirectory) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool haveRuntime = runtime != nullptr && runtime[0] == '/';
  std::filesystem::path directory = haveRuntime ? std::filesystem::path(runtime) : fallbackDirectory;
  if (!haveRuntime) {
    try {
      secureDirectory(directory);
    } catch (const std::exception&) {
      return;
    }
  }
  std::filesystem::path file = directory / (std::string(AppIdentity::kBundleIdentifier) + ".lock");
  // Close-on-exec: a relaunch shell must not carry the lock into the next
  // instance's lifetime.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mb
