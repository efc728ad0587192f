#include "app/ui/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/core/fs.h"
#include "base/core/identity.h"

namespace mb {

InstanceLock::InstanceLock(const std::filesystem::path& stateDirectory) {
  // The lock lives with what it guards, never in $XDG_RUNTIME_DIR: a start
  // from a login shell without that variable and one from the desktop
  // session share the state folder, so they must meet on one lock there.
  try {
    secureDirectory(stateDirectory);
  } catch (const std::exception&) {
    return;
  }
  std::filesystem::path file = stateDirectory / (std::string(AppIdentity::kBundleIdentifier) + ".lock");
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
