#include <gtest/gtest.h>

#include "app/program.h"
#include "updater/installer.h"
#include "base/core/app_error.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "vpn/helper_command.h"

namespace mb {
namespace {

using Args = std::vector<std::string>;

TEST(SelectMode, TakesAModeOnlyForItsExactFlagAndCount) {
  struct Case {
    Args args;  // after the program path
    std::size_t mode;
  } cases[] = {
      {{}, 7},
      {{vpn::kHelperFlag, "/f"}, 0},
      {{vpn::kHelperFlag}, 7},
      {{vpn::kHelperFlag, "/f", "x"}, 7},
      {{"--VPN-helper", "/f"}, 7},
      {{vpn::kHelperLaunchFlag, "/f"}, 1},
      {{vpn::kHelperRecoverFlag}, 2},
      {{vpn::kHelperRecoverFlag, "x"}, 7},
      {{"--llm-worker", "/m.gguf"}, 3},
      {{"--llm-worker"}, 7},
      {{"--native-installer"}, 4},
      {{"--native-installer", "1", "2"}, 4},
      {{"--make-manifest"}, 5},
      {{"--validate-archive", "/a.zip"}, 6},
      {{"--validate-archive", "/a.zip", "/b.zip"}, 7},
      {{"--autostart"}, 7},
      {{"--marrowby-update-verify-only", vpn::kHelperFlag, "/f"}, 7},
  };
  for (const auto& c : cases) {
    Args argv{"/opt/marrowby/Marrowby.app/Contents/MacOS/Marrowby"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(selectMode(argv).index(), c.mode) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(selectMode({}).index(), 7u);
}

TEST(SelectMode, HandsEachModeItsArguments) {
  auto installer = std::get<NativeInstallerMode>(selectMode({"p", "--native-installer", "5", "x"}));
  EXPECT_EQ(installer.arguments, (Args{"--native-installer", "5", "x"}));
  auto manifest = std::get<MakeManifestMode>(selectMode({"p", "--make-manifest"}));
  EXPECT_TRUE(manifest.arguments.empty());
  manifest = std::get<MakeManifestMode>(selectMode({"p", "--make-manifest", "a", "b"}));
  EXPECT_EQ(manifest.arguments, (Args{"a", "b"}));
}

TEST(ProcessModes, AFailingModeWritesOneSentenceToStandardErrorAndExits1) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--native-installer"}, "Invalid installer arguments.\n"},
      {{"--native-installer", "1", "/a.app", "/b.app", "/m", "1.0", "restart"}, "Invalid installer arguments.\n"},
      {{"--native-installer", "x", "/a.app", "/b.app", "/m", "1.0", "restart"}, "Invalid installer arguments.\n"},
  };
  for (const auto& c : cases) {
    Args argv{test::marrowbyExecutable()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = test::runProcess(argv);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

TEST(StartupMarker, IsWrittenOnlyInsideTheStagingFolder) {
  test::TempDir state;
  const std::string staging = (state / "updates/staging").string();
  struct Case {
    std::string marker;
    bool accepted;
  } cases[] = {
      {staging + "/2.1.0/launched.marker", true},
      {staging + "/2.1.0-beta.2+7/launched.marker", true},
      {staging + "/2.1.0/other.marker", false},
      {staging + "/../staging/2.1.0/launched.marker", true},  // made standard first
      {staging + "/2.1.0/../../x/launched.marker", false},
      {staging + "/a/b/launched.marker", false},
      {staging + "/-1/launched.marker", false},
      {staging + "/" + std::string(65, 'v') + "/launched.marker", false},
      {"relative/launched.marker", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(state.path() / "updates");
    const Args argv{"Marrowby", "--autostart", "--marrowby-update-marker=" + c.marker,
                    "--marrowby-update-marker=/ignored"};
    try {
      updater::UpdateInstaller::acknowledge(argv, state.path());
      EXPECT_TRUE(c.accepted) << c.marker;
      const auto file = std::filesystem::path(c.marker).lexically_normal();
      EXPECT_EQ(test::readFile(file), "ready\n");
      EXPECT_EQ(test::mode(file), 0600u);
      EXPECT_EQ(test::mode(file.parent_path()), 0700u);
    } catch (const AppError& e) {
      EXPECT_FALSE(c.accepted) << c.marker;
      EXPECT_STREQ(e.what(), "Invalid update startup marker.");
    }
  }
  EXPECT_NO_THROW(updater::UpdateInstaller::acknowledge({"Marrowby", "--autostart"}, state.path()));
}

}  // namespace
}  // namespace mb
