// The helper's process modes through the real Marrowby executable: each
// refusal is one sentence on standard error and status 1, before anything
// is started or touched.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/core/json_util.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "vpn/helper_command.h"

namespace mb::helper {
namespace {

// Runs the built executable as a child process with the helper flags and checks its exit status,
// standard output and standard error. The first test passes a missing session file, a session
// whose parent process has ended, and a recovery call without root rights, and compares the exact
// sentence printed for each. The second runs recovery inside throwaway namespaces and compares the
// routes before and after. Root is needed, because the first test gives a file to another uid and
// lets setpriv change to that uid.
constexpr uid_t kNobody = 65534;

TEST(HelperModes, RefuseWithOneSentenceAndStatusOne) {
  const std::string marrowby = test::marrowbyExecutable();
  test::TempDir dir;
  // A session written by an app process (running Marrowby) that has ended.
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and stream flushing the child inherited from the test runner.
  // The waitpid below reaps the child, so its pid no longer names a running process when the
  // session is written.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json session{{"version", 1},
                     {"token", std::string(64, 'a')},
                     {"createdAt", now},
                     {"parent",
                      {{"pid", gone}, {"uid", kNobody}, {"startedSeconds", 1}, {"startedMicroseconds", 0},
                       {"executable", marrowby}}},
                     {"node",
                      {{"id", "n"}, {"name", "n"}, {"type", "ss"}, {"server", "203.0.113.5"}, {"port", 8388},
                       {"cipher", "aes-128-gcm"}, {"password", "pw"}}}};
  const auto file = dir / "session.json";
  test::writeFile(file, writeJson(session));
  std::filesystem::permissions(file, std::filesystem::perms(0600));
  // The owner now matches the uid in the session's parent entry. An assertion, because the two
  // cases that use this file mean nothing if the change of owner fails.
  ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);

  struct Case {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{marrowby, vpn::kHelperFlag, (dir / "missing.json").string()}, "The private VPN configuration could not be opened.\n"},
      {{marrowby, vpn::kHelperLaunchFlag, (dir / "missing.json").string()},
       "The private VPN configuration could not be opened.\n"},
      {{marrowby, vpn::kHelperLaunchFlag, file.string()}, "The VPN helper's caller could not be authenticated.\n"},
      {{marrowby, vpn::kHelperFlag, file.string()}, "The VPN helper's caller could not be authenticated.\n"},
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", marrowby, vpn::kHelperRecoverFlag},
       "Network recovery requires administrator privileges.\n"},
  };
  for (const Case& c : cases) {
    const test::ProcessResult r = test::runProcess(c.argv);
    EXPECT_EQ(r.status, 1) << c.argv[1];
    EXPECT_EQ(r.err, c.err) << c.argv[1];
    EXPECT_EQ(r.out, "");
  }
}

TEST(HelperModes, RecoveryWithoutAJournalChangesNothing) {
  // In namespaces of its own, with /var/lib on a tmpfs (the storage is made there).
  const test::ProcessResult r = test::runProcess(
      {"/usr/bin/unshare", "-m", "-n", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs tmpfs /var/lib && ip link set lo up && before=$(ip route; ip -6 route) && " +
           test::marrowbyExecutable() + " " + vpn::kHelperRecoverFlag + " && [ \"$before\" = \"$(ip route; ip -6 route)\" ]"});
  // The shell stops at the first failing step, so status 0 means that the mount, the recovery and
  // the comparison of IPv4 and IPv6 routes all succeeded.
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace mb::helper
