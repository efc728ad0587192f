/*
 * Runs real tools to check the three ways of starting one: run returns stdout or throws,
 * runBounded reports timeout, signal and output limits in a result, and elevatedCommand first
 * refuses an executable that others could replace. Most run tests go through runShell, which folds
 * result and error into one Outcome. The elevation tests need root, since they change owners and
 * expect the command to run directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "base/core/app_error.h"
#include "base/core/elevate.h"
#include "base/core/subprocess.h"
#include "base/core/texts.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace mb {
namespace {

struct Outcome {
  bool ok;
  std::string text;  // stdout on success, the error's message otherwise
};

// Only AppError becomes an Outcome; a failure to start the shell leaves as std::system_error and
// fails the test.
Outcome runShell(const std::string& script, std::optional<std::string> input = std::nullopt) {
  try {
    return {true, run("/bin/sh", {"-c", script}, std::move(input))};
  } catch (const AppError& e) {
    return {false, e.message()};
  }
}

TEST(Run, ReportsOutputAndErrorsAsTheToolWroteThem) {
  // One byte short of the 4096 kept from stderr. The script adds a two-byte character, so the cut
  // falls inside it; the rest is not valid UTF-8 and the general message replaces it.
  const std::string e4095 = std::string(4095, 'e');
  struct Case {
    const char* name;
    std::string script;
    Outcome expected;
  } cases[] = {
      {"stdout on success", "printf 'hello\\n'", {true, "hello\n"}},
      {"stderr of a failure, untrimmed", "printf ' x \\n' >&2; exit 1", {false, " x \n"}},
      {"silent failure", "exit 3", {false, ""}},
      {"killed by a signal", "kill -9 $$", {false, ""}},
      {"first 4096 bytes", "head -c 5000 /dev/zero | tr '\\0' e >&2; exit 1", {false, std::string(4096, 'e')}},
      {"binary stderr", "head -c 5000 /dev/urandom >&2; exit 1", {false, "System operation failed."}},
      {"character cut at byte 4096", "printf '%s\\303\\251' " + e4095 + " >&2; exit 1",
       {false, "System operation failed."}},
      {"binary stdout", "printf '\\377\\376'", {true, ""}},
  };
  for (const auto& c : cases) {
    const Outcome got = runShell(c.script);
    EXPECT_EQ(got.ok, c.expected.ok) << c.name;
    EXPECT_EQ(got.text, c.expected.text) << c.name;
  }
}

TEST(Run, DrainsBothPipesWithoutDeadlock) {
  // 10 MB on each pipe: reading one to its end before the other would hang.
  const Outcome got = runShell("yes | head -c 10000000 >&2 & yes | head -c 10000000; wait");
  // The script ends with wait, which returns zero without operands, so the status does not depend
  // on how either pipeline ended.
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.text.size(), 10000000u);
}

TEST(Run, FeedsInputAndSurvivesAToolThatStopsReading) {
  // The program ignores SIGPIPE in main(), before any tool runs.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mebibyte(1 << 20, 'q');
  // A mebibyte is more than a default pipe holds, so cat blocks on its output while input is still
  // being sent; writing all input before reading would hang.
  EXPECT_EQ(run("/bin/cat", {}, mebibyte), mebibyte);
  // The tool exits without reading: EPIPE must not kill us.
  EXPECT_EQ(run("/bin/sh", {"-c", "exit 0"}, std::string(4 << 20, 'x')), "");
}

TEST(Run, PassesAStartFailureOn) {
  EXPECT_THROW(run("/nonexistent/tool", {}), std::system_error);
}

TEST(RunBounded, EscalatesToSigkillWhenTheToolIgnoresSigterm) {
  // An ignored signal stays ignored across exec, so the sleeps started by the shell also survive
  // SIGTERM and only SIGKILL ends them.
  BoundedRunOptions options;
  options.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipes open and ignores SIGTERM too.
  const BoundedRunResult r =
      runBounded("/bin/sh", {"-c", "trap '' TERM; (trap '' TERM; sleep 60) & sleep 60"}, options);
  // Waiting for end-of-file on the pipes would take the grandchild's full 60 seconds. The limit
  // grows with the time scale but is capped at 50 seconds, so a slow machine cannot stretch it
  // past the sleeps.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  // Well before the sleeps would have ended by themselves.
  EXPECT_LT(elapsed, std::min<std::chrono::milliseconds>(test::scaled(std::chrono::seconds(10)),
                                                         std::chrono::seconds(50)));
}

TEST(RunBounded, UsesExactlyTheGivenEnvironmentAndCapsOutput) {
  BoundedRunOptions options;
  // This list replaces the inherited environment instead of adding to it, so env prints these two
  // lines and nothing else.
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"};
  BoundedRunResult r = runBounded("/usr/bin/env", {}, options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "PATH=/usr/bin:/bin\nLANG=C\n");

  // The environment set above still applies, and its PATH lets the shell find yes.
  options.maxOutput = 1000;
  r = runBounded("/bin/sh", {"-c", "yes"}, options);
  EXPECT_TRUE(r.outputTooLarge);
  // Output is cut at exactly the limit, and since yes never ends by itself, the run has to stop
  // it.
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_NE(r.exitStatus, 0);
}

TEST(ElevatedCommand, PassesEveryWordThroughUnchanged) {
  test::TempDir dir;
  const std::string out = (dir / "args").string();
  const std::vector<std::string> nasty = {"it's", "\"q\"", "back\\slash", "$HOME", "two\nlines", "", "-e"};
  // The word after the script becomes $0, so the nasty words start at $1 and "$@" yields them all.
  // printf repeats its format for each word and ends it with a NUL, which keeps embedded newlines
  // and the empty word distinguishable.
  std::vector<std::string> args = {"-c", "printf '%s\\0' \"$@\" > '" + out + "'", "sh"};
  args.insert(args.end(), nasty.begin(), nasty.end());
  ASSERT_EQ(::geteuid(), 0u) << "runs as root, where the command runs directly";
  elevatedCommand("/bin/sh", args);
  std::string expected;
  for (const auto& w : nasty) expected += w + '\0';
  EXPECT_EQ(test::readFile(out), expected);
}

TEST(ElevatedCommand, RefusesAnExecutableANonRootUserCouldReplace) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto tool = dir / "tool";
  test::writeFile(tool, "#!/bin/sh\nexit 0\n");
  ::chmod(tool.c_str(), 0755);
  // A system shell must pass the check, or the refusals below would prove nothing.
  EXPECT_FALSE(isReplaceableByNonRoot("/bin/sh"));

  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"file owned by a user", [&] { ::chown(tool.c_str(), 1000, 1000); }},
      {"file writable by others", [&] { ::chown(tool.c_str(), 0, 0); ::chmod(tool.c_str(), 0757); }},
      {"parent owned by a user", [&] { ::chmod(tool.c_str(), 0755); ::chown(dir.path().c_str(), 1000, 1000); }},
  };
  // The cases run in order on the same file: each later one first undoes the previous change, so a
  // single reason for refusal is left. The second gives the file back to root before making it
  // 0757, and the third restores 0755 before giving away the directory.
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_TRUE(isReplaceableByNonRoot(tool.string())) << c.name;
    try {
      elevatedCommand(tool.string(), {});
      // Reached only when the command was accepted.
      ADD_FAILURE() << c.name;
    } catch (const AppError& e) {
      EXPECT_STREQ(e.what(), texts::kReplaceableExecutable) << c.name;
    }
  }
  ::chown(dir.path().c_str(), 0, 0);
}

}  // namespace
}  // namespace mb
