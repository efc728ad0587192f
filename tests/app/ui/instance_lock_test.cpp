// The instance lock between two real processes that share a state folder
// but not their environment: a start from a desktop session has a runtime
// folder, one from a plain login shell may have none.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/ui/instance_lock.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

// Sets XDG_RUNTIME_DIR to `folder` (made first), or unsets it when there is none.
void useRuntimeFolder(const std::optional<std::filesystem::path>& folder) {
  if (folder) {
    std::filesystem::create_directories(*folder);
    ::setenv("XDG_RUNTIME_DIR", folder->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// Restores the test process's XDG_RUNTIME_DIR when it ends.
class RuntimeFolderGuard {
 public:
  RuntimeFolderGuard() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
  }
  ~RuntimeFolderGuard() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeFolderGuard(const RuntimeFolderGuard&) = delete;
  RuntimeFolderGuard& operator=(const RuntimeFolderGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A first instance in a child process: takes the lock with its own
// environment, says whether it holds it, and keeps it until told to end.
class FirstInstance {
 public:
  FirstInstance(const std::filesystem::path& state, const std::optional<std::filesystem::path>& runtime) {
    int said[2], end[2];
    if (::pipe(said) != 0 || ::pipe(end) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(said[0]);
      ::close(end[1]);
      useRuntimeFolder(runtime);
      InstanceLock lock(state);
      const char held = lock.held() ? 'y' : 'n';
      if (::write(said[1], &held, 1) != 1) ::_exit(2);
      char c;
      while (::read(end[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(end[0]);
    end_ = end[1];
    char c = 0;
    held_ = ::read(said[0], &c, 1) == 1 && c == 'y';
    ::close(said[0]);
  }
  ~FirstInstance() { stop(); }
  FirstInstance(const FirstInstance&) = delete;
  FirstInstance& operator=(const FirstInstance&) = delete;

  bool held() const { return held_; }
  // Ends the child (and so its lock); true when it exited cleanly.
  bool stop() {
    if (pid_ <= 0) return false;
    ::close(end_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  bool held_ = false;
};

// Whatever either instance's runtime folder, the second one started on the
// same state folder is told that another runs; once the first has ended,
// the next start is alone again.
TEST(InstanceLock, TheSecondInstanceOnAStateFolderIsNeverAloneWhateverItsRuntimeFolder) {
  RuntimeFolderGuard guard;
  test::TempDir dir;
  const std::filesystem::path a = dir / "runtime-a";
  const std::filesystem::path b = dir / "runtime-b";
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> first, second;
  } cases[] = {
      {"desktop session, then a shell without a runtime folder", a, std::nullopt},
      {"shell without a runtime folder, then a desktop session", std::nullopt, a},
      {"two sessions with different runtime folders", a, b},
      {"both in one session", a, a},
      {"both without a runtime folder", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path state = dir / "state";
    std::filesystem::remove_all(state);
    FirstInstance first(state, c.first);
    ASSERT_TRUE(first.held());
    useRuntimeFolder(c.second);
    EXPECT_FALSE(InstanceLock(state).held());
    ASSERT_TRUE(first.stop());
    EXPECT_TRUE(InstanceLock(state).held());
  }
}

}  // namespace
}  // namespace mb
