// The installer's command line: what the hand-off writes reads back the
// same, and each malformed line is refused with the one sentence.
#include <gtest/gtest.h>

#include "tests/support/error_of.h"
#include "updater/install_command.h"

namespace mb::updater {
namespace {

using Args = std::vector<std::string>;
using test::errorOf;

const InstallCommand kCommand{.pid = 4242,
                              .installed = "/opt/marrowby/Marrowby.app",
                              .staged = "/s/b.app",
                              .marker = "/s/m",
                              .version = "2.1.0",
                              .restart = true};

TEST(InstallCommand, ReadsBackWhatItWrites) {
  EXPECT_EQ(toArgs(kCommand), (Args{"--native-installer", "4242", "/opt/marrowby/Marrowby.app", "/s/b.app", "/s/m",
                                    "2.1.0", "restart"}));
  for (bool restart : {true, false}) {
    InstallCommand command = kCommand;
    command.restart = restart;
    EXPECT_EQ(toArgs(command).back(), restart ? "restart" : "quit");
    EXPECT_EQ(fromArgs(toArgs(command)), command) << restart;
  }
}

TEST(InstallCommand, ReadsTheWordsAsTheInstallerUsesThem) {
  struct Case {
    std::size_t word;   // replaced in the written line
    std::string value;
    InstallCommand expected;
  };
  InstallCommand quit = kCommand;
  quit.restart = false;
  InstallCommand signedPid = kCommand;
  signedPid.pid = 2;
  InstallCommand largest = kCommand;
  largest.pid = 2147483647;
  InstallCommand normal = kCommand;
  normal.staged = "/s/b.app";
  const Case cases[] = {
      {6, "quit", quit},
      {6, "Restart", quit},  // only the exact word restarts
      {6, "", quit},
      {1, "+2", signedPid},
      {1, "2147483647", largest},
      {3, "/s/x/../b.app", normal},  // made standard, not yet checked
  };
  for (const Case& c : cases) {
    Args args = toArgs(kCommand);
    args[c.word] = c.value;
    EXPECT_EQ(fromArgs(args), c.expected) << c.value;
  }
}

TEST(InstallCommand, RefusesAnythingButSevenWordsWithTheFlagAndAPlausibleProcessId) {
  const Args good = toArgs(kCommand);
  std::vector<Args> refused = {{}, Args(good.begin(), good.end() - 1), good};
  refused.back().push_back("x");
  Args flag = good;
  flag[0] = "--native-installer ";
  refused.push_back(flag);
  // 0 and 1 name no app; the rest are no whole int32.
  for (const char* pid : {"1", "0", "-5", "", "12x", "2147483648", " 5", "+", "5 ", "0x10"}) {
    Args args = good;
    args[1] = pid;
    refused.push_back(args);
  }
  for (const Args& args : refused) {
    EXPECT_EQ(errorOf([&] { (void)fromArgs(args); }), "Invalid installer arguments.")
        << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace mb::updater
