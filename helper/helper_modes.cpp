#include "helper/helper_modes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "helper/runtime.h"
#include "netplan/linux_tools.h"
#include "netplan/network_plan.h"
#include "netplan/recovery_storage.h"
#include "vpn/caller_lookup.h"
#include "vpn/helper_command.h"
#include "vpn/session_file.h"

namespace mb::helper {
namespace {

// The helper's whole environment, with the caller's user id: nothing else
// of the caller's reaches a root process.
constexpr const char* kHelperPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char* kHelperTmpdir = "TMPDIR=/var/tmp";

// Frees a posix_spawn object on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int error) {
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
}

}  // namespace

void runHelper(const std::string& sessionFile) {
  vpn::HelperConfiguration configuration = vpn::readPrivate(sessionFile, true);
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  // The runtime and its context live until the process ends through _exit.
  static asio::io_context* io = new asio::io_context(1);
  static Runtime* active = new Runtime(*io, std::move(configuration));
  active->start();
  auto work = asio::make_work_guard(*io);
  io->run();
  std::fflush(stderr);
  ::_exit(1);  // not reached: the runtime exits the process
}

void launch(const std::string& sessionFile) {
  vpn::readPrivate(sessionFile, true);
  const std::string executable = executablePath().string();
  if (executable.empty()) throw AppError("Missing helper executable.");

  SpawnSetup setup;
  // One /dev/null for all three streams; every other descriptor closes, so
  // none of the caller's pipes or files reaches the root helper (a caller
  // reading our output would otherwise wait for the whole session).
  check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDWR, 0));
  check(posix_spawn_file_actions_adddup2(&setup.actions, 0, 1));
  check(posix_spawn_file_actions_adddup2(&setup.actions, 0, 2));
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  // A session of its own (a closing terminal's hang-up does not reach it),
  // no blocked signals, and default actions for the signals it handles.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  check(posix_spawnattr_setsigmask(&setup.attributes, &none));
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
  check(posix_spawnattr_setflags(&setup.attributes,
                                 POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  // The helper reads the file again for the same user: the one pkexec named
  // to us, passed on as pkexec passes it.
  const std::optional<uid_t> caller = vpn::helperCaller();
  if (!caller) throw AppError(vpn::kSessionOpenFailed);
  std::string callerVariable = std::string(vpn::kCallerVariable) + "=" + std::to_string(*caller);

  std::vector<std::string> command = vpn::helperCommand(sessionFile);
  char* argv[] = {const_cast<char*>(executable.c_str()), command[0].data(), command[1].data(), nullptr};
  char* envp[] = {const_cast<char*>(kHelperPath), const_cast<char*>(kHelperTmpdir), callerVariable.data(), nullptr};
  pid_t child = 0;
  check(posix_spawn(&child, executable.c_str(), &setup.actions, &setup.attributes, argv, envp));
}

void recover() {
  if (::geteuid() != 0) throw AppError("Network recovery requires administrator privileges.");
  netplan::NetworkPlan("utun0", {}, netplan::kJournalLocation, netplan::makeLinuxTools("utun0")).restore();
}

}  // namespace mb::helper
