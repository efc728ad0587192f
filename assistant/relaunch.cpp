#include "assistant/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "base/core/spawn.h"

extern char** environ;

namespace mb::assistant {
namespace {

// Waits for the process named by $1 in steps of 0.3 s, then becomes $0. The
// arguments are passed positionally, never spliced into the text; dash's
// builtin kill needs no procps.
constexpr const char* kScript = "while kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.3; done; exec \"$0\"";

}  // namespace

void startRelaunch(const std::filesystem::path& program, pid_t pid) {
  SpawnFileActions actions;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string shell = "/bin/sh", dashC = "-c", script = kScript, name = program.string(), id = std::to_string(pid);
  char* argv[] = {shell.data(), dashC.data(), script.data(), name.data(), id.data(), nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, shell.c_str(), actions.get(), attributes.get(), argv, environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
}

}  // namespace mb::assistant
