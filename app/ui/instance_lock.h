// The app's single-instance file lock: held for the life of the app mode,
// it also covers sessions without a D-Bus session bus.
#pragma once

#include <filesystem>

namespace mb {

class InstanceLock {
 public:
  // Tries to take an exclusive lock on cn.org.fenmoor.marrowby.lock in
  // `stateDirectory` (made private first), beside the state file it guards.
  explicit InstanceLock(const std::filesystem::path& stateDirectory);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when this process holds the lock.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // the open lock file (close-on-exec), or -1
};

}  // namespace mb
