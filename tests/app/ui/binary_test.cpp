// The real Marrowby executable under Xvfb: the verify-only run that the
// updater relies on, and the app mode's failures on standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "vpn/helper_command.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

// A copy of the built bundle whose interface can be changed.
fs::path copyBundle(const fs::path& into) {
  fs::path built = fs::path(test::marrowbyExecutable()).parent_path().parent_path().parent_path();
  fs::path bundle = into / "Marrowby.app";
  fs::copy(built, bundle, fs::copy_options::recursive);
  return bundle;
}

std::vector<std::string> stateEnv(const test::TempDir& dir) {
  return {"XDG_CONFIG_HOME=" + (dir.path() / "config").string()};
}

TEST(MarrowbyBinary, VerifyOnlyRunLoadsVerifiesAcknowledgesAndExits0) {
  test::TempDir dir;
  fs::path marker = dir.path() / "config/Marrowby/updates/staging/2.0.0-beta.1/launched.marker";
  fs::create_directories(marker.parent_path());
  auto r = test::runProcess({test::marrowbyExecutable(), "--marrowby-update-verify-only",
                             "--marrowby-update-marker=" + marker.string()},
                            stateEnv(dir));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::readFile(marker), "ready\n");
  EXPECT_FALSE(fs::exists(dir.path() / "config/Marrowby/native-state.json")) << "a first start writes nothing";
}

// Argument vectors that are not a command-line mode start the app; with
// --marrowby-update-verify-only it verifies its page and exits 0.
TEST(MarrowbyBinary, AnythingButAModeWithItsExactCountStartsTheApp) {
  const std::vector<std::vector<std::string>> cases = {
      // The verify flag added below counts as an argument too.
      {},                                          // nothing else
      {vpn::kHelperRecoverFlag, "x"},               // known flags with the wrong count
      {vpn::kHelperFlag, "/tmp/session.json"},
      {"--validate-archive", "/a.zip", "/b.zip"},
      {"--Native-installer"},                      // differs only in letter case
      {"--MAKE-MANIFEST"},
      {"--autostart"},
  };
  for (const auto& args : cases) {
    test::TempDir dir;
    std::vector<std::string> argv{test::marrowbyExecutable()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--marrowby-update-verify-only");
    auto r = test::runProcess(argv, stateEnv(dir));
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

TEST(MarrowbyBinary, VerifyOnlyRunFailsWithTheSentenceOfTheFailedCheck) {
  test::TempDir dir;
  fs::path bundle = copyBundle(dir.path());
  fs::path appJs = bundle / "Contents/Resources/app.js";
  std::string script = test::readFile(appJs);
  // The page answers app.state with another version, as an old cached page would.
  std::string from = "entry.resolve(reply.result)";
  ASSERT_NE(script.find(from), std::string::npos);
  script.replace(script.find(from), from.size(), "entry.resolve(Object.assign({}, reply.result, { version: '0.0.1' }))");
  test::writeFile(appJs, script);
  auto r = test::runProcess({(bundle / "Contents/MacOS/Marrowby").string(), "--marrowby-update-verify-only"},
                            stateEnv(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The interface could not communicate with native services.\n");
  EXPECT_EQ(r.out, "");

  // A bad update marker fails the acknowledgement the same way.
  r = test::runProcess({test::marrowbyExecutable(), "--marrowby-update-verify-only",
                        "--marrowby-update-marker=/tmp/launched.marker"},
                       stateEnv(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid update startup marker.\n");
}

TEST(MarrowbyBinary, WithoutADisplayExits1WithOneSentence) {
  test::TempDir dir;
  auto r = test::runProcess({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", test::marrowbyExecutable()},
                            stateEnv(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Marrowby needs a graphical display, and none is available.\n");
  EXPECT_EQ(r.out, "");
}

TEST(MarrowbyBinary, AnUnreadableStateFileEndsTheAppModeWithExit1) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "config/Marrowby");
  test::writeFile(dir.path() / "config/Marrowby/native-state.json", "{not json");
  auto r = test::runProcess({test::marrowbyExecutable(), "--marrowby-update-verify-only"}, stateEnv(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The data couldn't be read because it isn't in the correct format.\n");
}

// FIFOs left in the state folder: the state file's ends the run at once with
// a sentence naming it; the window frame's is ignored. Neither may block.
TEST(MarrowbyBinary, FifosInTheStateFolderNeverHangTheApp) {
  test::TempDir dir;
  const fs::path state = dir.path() / "config/Marrowby";
  fs::create_directories(state);
  ASSERT_EQ(::mkfifo((state / "window.ini").c_str(), 0600), 0);
  auto r = test::runProcess({test::marrowbyExecutable(), "--marrowby-update-verify-only"}, stateEnv(dir));
  EXPECT_EQ(r.status, 0) << r.err;

  ASSERT_EQ(::mkfifo((state / "native-state.json").c_str(), 0600), 0);
  r = test::runProcess({test::marrowbyExecutable(), "--marrowby-update-verify-only"}, stateEnv(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid argument: " + (state / "native-state.json").string() + ".\n");
}

}  // namespace
}  // namespace mb
