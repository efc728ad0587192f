// The three command-line modes of the updater on the real executable. This
// build trusts no release key (its anchor and seal fingerprint are empty
// settings), so what needs a key ends at the key checks; everything before
// them runs for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/core/json_util.h"
#include "tests/support/time_scale.h"
#include "tests/updater/fixture.h"

namespace mb::updater {
namespace {

namespace fs = std::filesystem;

mb::test::ProcessResult marrowby(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), mb::test::marrowbyExecutable());
  return test::runProcess(args, env);
}

TEST(ArchiveCheckMode, PrintsItsVerdict) {
  test::TempDir dir;
  ASSERT_EQ(test::runProcess({"/usr/bin/python3", test::fixture("zips.py"), dir.path().string()}).status, 0);
  struct Case {
    std::string archive;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"infozip-default.zip", 0, "Archive safety checks passed.\n", ""},
      {"zipfile-unseekable.zip", 0, "Archive safety checks passed.\n", ""},
      {"infozip-symlink.zip", 1, "", "Unsafe ZIP entry.\n"},
      {"zipfile-stray-byte.zip", 1, "", "Unsupported multipart ZIP.\n"},
      {"missing.zip", 1, "", "No such file or directory.\n"},
      // A FIFO without a writer is refused at once, not waited on.
      {"fifo.zip", 1, "", "Invalid argument.\n"},
  };
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const mb::test::ProcessResult run = marrowby({"--validate-archive", (dir / c.archive).string()});
    EXPECT_LT(std::chrono::steady_clock::now() - started, mb::test::scaled(std::chrono::seconds(10))) << c.archive;
    EXPECT_EQ(run.status, c.status) << c.archive;
    EXPECT_EQ(run.out, c.out) << c.archive;
    EXPECT_EQ(run.err, c.err) << c.archive;
  }
}

TEST(PublisherMode, StopsAtTheFirstFailedCheckAndWritesNothing) {
  test::Pki pki;
  test::TempDir dir;
  mb::test::writeFile(dir / "p.zip", "package");
  const std::string key = "MARROWBY_UPDATE_ED25519_KEY=" + test::readFile(pki.file("release.pem"));
  const std::vector<std::string> good = {"--make-manifest", "--version", "1.0.0", "--out", (dir / "m.json").string(),
                                         "--file", "x64=" + (dir / "p.zip").string()};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--make-manifest"}, {}, "Publisher requires --version, --out and --file arch=path.\n"},
      {{"--make-manifest", "--version"}, {}, "Missing publisher argument.\n"},
      {{"--make-manifest", "--file", "sparc=x"}, {}, "Invalid release file argument.\n"},
      {good, {"MARROWBY_UPDATE_ED25519_KEY="}, "MARROWBY_UPDATE_ED25519_KEY is missing.\n"},
      {good, {key}, "The release key does not match installed applications.\n"},
  };
  for (const Case& c : cases) {
    const mb::test::ProcessResult run = marrowby(c.args, c.env);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "m.json"));
}

TEST(InstallerMode, RollsBackWhenTheStagedBundleIsNotSignedByTheReleaseKey) {
  test::Pki pki;
  test::TempDir root;
  fs::permissions(root.path(), fs::perms(0755));
  test::BundleSpec installed;
  installed.sealKey = pki.file("seal-a.pem").string();
  test::makeBundle(root / "Applications", installed);
  const fs::path staging = root / "config" / "Marrowby" / "updates" / "staging" / "2.0.0";
  test::BundleSpec staged = installed;
  staged.version = "2.0.0";
  test::makeBundle(staging / "unpacked", staged);

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "MB_TEST_STUB_LOG=" + (root / "starts.log").string()};
  const std::string app = (root / "Applications" / "Marrowby.app").string();
  const std::string marker = (staging / "launched.marker").string();
  const std::string bundle = (staging / "unpacked" / "Marrowby.app").string();

  EXPECT_EQ(marrowby({"--native-installer", "1", app, bundle, marker, "2.0.0", "restart"}, env).err,
            "Invalid installer arguments.\n");
  EXPECT_EQ(marrowby({"--native-installer", std::to_string(gone), app, bundle, (staging / "m").string(), "2.0.0",
                      "restart"},
                     env)
                .err,
            "Installer path validation failed.\n");

  const mb::test::ProcessResult run =
      marrowby({"--native-installer", std::to_string(gone), app, bundle, marker, "2.0.0", "restart"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "The update bundle is not signed by the Marrowby release key.\n");
  const Json result = parseJson(test::readFile(root / "config" / "Marrowby" / "updates" / "install-result.json"));
  EXPECT_EQ(result["message"],
            "The update could not be installed: The update bundle is not signed by the Marrowby release key.");
  // The old app is started again.
  mb::test::pollUntil([&] { return !test::readFile(root / "starts.log").empty(); }, std::chrono::seconds(5));
  EXPECT_NE(test::readFile(root / "starts.log").find(" 1.0.0 "), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(root / "Applications")->path().filename(), "Marrowby.app");
}

}  // namespace
}  // namespace mb::updater
