// The relaunch shell: it waits for the old process to vanish, then becomes
// the program, in a session of its own and with no descriptor but 0-2.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "assistant/relaunch.h"
#include "tests/assistant/support.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace mb::assistant {
namespace {

using namespace std::chrono_literals;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Relaunch, StartsTheProgramOnlyAfterTheProcessEndedInANewSessionWithNoExtraDescriptors) {
  mb::test::TempDir dir;
  const auto report = dir / "report";
  // The program reports when it started, its session and its descriptors.
  const auto program = test::writeFakeWorker(dir / "program", "");
  mb::test::writeFile(program,
                      "#!/usr/bin/python3\n"
                      "import os, time\n"
                      "fds = [fd for fd in range(256) if fd > 2 and os.path.exists('/proc/self/fd/%d' % fd)]\n"
                      "line = '%d %d %d %s' % (time.time_ns(), os.getsid(0), os.getpid(), fds)\n"
                      "open(os.environ['RELAUNCH_REPORT'], 'w').write(line)\n");
  ::setenv("RELAUNCH_REPORT", report.c_str(), 1);

  pid_t sleeper = -1;
  char sleep[] = "/bin/sleep", one[] = "1";
  char* argv[] = {sleep, one, nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  startRelaunch(program, sleeper);
  ::waitpid(sleeper, nullptr, 0);  // reaped at once: kill -0 fails from now on
  const std::int64_t ended = nowNs();

  ASSERT_TRUE(test::waitUntil([&] { return !mb::test::readFile(report).empty(); }, 10s));
  std::istringstream fields(mb::test::readFile(report));
  std::int64_t started = 0;
  pid_t session = 0, pid = 0;
  std::string descriptors;
  fields >> started >> session >> pid;
  std::getline(fields, descriptors);
  EXPECT_GE(started, ended);
  EXPECT_LT(started - ended, 5'000'000'000);  // polled every 0.3 s; a loaded machine starts Python slowly
  EXPECT_EQ(session, pid);  // the shell led a new session, and became the program
  EXPECT_EQ(descriptors, " []");
}

}  // namespace
}  // namespace mb::assistant
