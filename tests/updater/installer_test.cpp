// The installer process, run for real (the stub app's --native-installer is
// the real installer) on bundles sealed by the release tool in a temporary
// tree: the swap, every rollback, and the refusals before anything moves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/core/elevate.h"
#include "base/core/plist.h"
#include "base/core/json_util.h"
#include "tests/support/time_scale.h"
#include "tests/updater/fixture.h"

namespace mb::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mb::test::exitedPid;

std::string versionOf(const fs::path& bundle) {
  return *stringMember(readPlistFile(bundle / "Contents" / "Info.plist"), "CFBundleShortVersionString");
}

// Hidden leftovers next to the installed bundle.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name != "Marrowby.app") names.push_back(name);
  }
  return names;
}

class InstallerTest : public test::PkiSuite {
 protected:

  void SetUp() override {
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directories(apps_);
    test::BundleSpec old;
    old.version = "1.0.0";
    old.sealKey = seal_;
    test::makeBundle(apps_, old);
  }
  void TearDown() override {
    if (fs::exists(installed())) mb::test::runProcess({"/usr/bin/chattr", "-R", "-i", installed().string()});
  }

  fs::path installed() const { return apps_ / "Marrowby.app"; }
  fs::path updates() const { return root_ / "config" / "Marrowby" / "updates"; }
  fs::path marker() const { return updates() / "staging" / "2.0.0" / "launched.marker"; }
  fs::path staged() const { return updates() / "staging" / "2.0.0" / "unpacked" / "Marrowby.app"; }

  void stage(const std::string& behaviour, const std::string& version = "2.0.0", const std::string& exeMode = "0755") {
    test::BundleSpec spec;
    spec.version = version;
    spec.behaviour = behaviour;
    spec.sealKey = seal_;
    spec.exeMode = exeMode;
    test::makeBundle(staged().parent_path(), spec);
  }

  std::vector<std::string> environment() const {
    return {"XDG_CONFIG_HOME=" + (root_ / "config").string(), "MB_TEST_SEAL_FINGERPRINT=" + pki_->fingerprintA(),
            "MB_TEST_POLL_MS=20", "MB_TEST_EXIT_CHECKS=5", "MB_TEST_MARKER_CHECKS=50",
            "MB_TEST_STUB_LOG=" + (root_ / "stub.log").string()};
  }

  mb::test::ProcessResult install(const std::string& pid, std::vector<std::string> env = {},
                                  std::vector<std::string> prefix = {}) const {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {test::stubApp(), std::string("--native-installer"), pid, installed().string(),
                                    staged().string(), marker().string(), std::string("2.0.0"), std::string("restart")}) {
      argv.push_back(word);
    }
    std::vector<std::string> all = environment();
    all.insert(all.end(), env.begin(), env.end());
    return test::runProcess(argv, all);
  }

  // The app starts the stubs recorded: "<version> <arguments>" per start.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::istringstream lines(test::readFile(root_ / "stub.log"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string pid, version, exe, word;
      words >> pid >> version >> exe;
      while (words >> word) version += " " + word;
      out.push_back(version);
    }
    return out;
  }
  // The pid of the first start recorded.
  pid_t firstPid() const {
    std::istringstream words(test::readFile(root_ / "stub.log"));
    pid_t pid = 0;
    words >> pid;
    return pid;
  }
  // Whether the process runs: it exists and is not a zombie.
  static bool running(pid_t pid) {
    std::istringstream stat(test::readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string ignored, state;
    stat >> ignored >> ignored >> state;
    return !state.empty() && state != "Z";
  }
  // The detached starts come a moment after the installer ends.
  std::vector<std::string> startsOnceThere(std::size_t count) const {
    mb::test::pollUntil([&] { return starts().size() >= count; }, 5s);
    return starts();
  }
  std::string result() const {
    const fs::path file = updates() / "install-result.json";
    return fs::exists(file) ? *stringMember(parseJson(test::readFile(file)), "message") : "";
  }
  std::string failedVersions() const {
    const fs::path file = updates() / "failed-versions.json";
    return fs::exists(file) ? test::readFile(file) : "";
  }

  test::TempDir root_;
  fs::path apps_ = root_ / "Applications";
  std::string seal_ = pki_->file("seal-a.pem").string();
};

TEST_F(InstallerTest, SwapsTheBundlesAndKeepsNoBackup) {
  stage("ack");
  const mb::test::ProcessResult run = install(exitedPid());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(versionOf(installed()), "2.0.0");
  EXPECT_TRUE(leftovers(apps_).empty());
  EXPECT_EQ(test::readFile(marker()), "ready\n");
  EXPECT_EQ(mb::test::mode(marker()), 0600u);
  EXPECT_EQ(starts(), std::vector<std::string>{"2.0.0 --marrowby-update-marker=" + marker().string()});
  EXPECT_EQ(result(), "");
}

TEST_F(InstallerTest, LeavesNothingOthersCanWriteInAFolderOnlyRootMayChange) {
  // The staged bundle made writable by everyone: folders 0777, the
  // executable 0777, the other files 0666.
  stage("ack");
  ASSERT_EQ(mb::test::runProcess({"/bin/chmod", "-R", "go+w", staged().string()}).status, 0);
  ASSERT_EQ(mb::test::mode(staged() / "Contents" / "MacOS" / "Marrowby"), 0777u);
  const mb::test::ProcessResult run = install(exitedPid());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(versionOf(installed()), "2.0.0");
  std::vector<fs::path> items = {installed()};
  for (const auto& item : fs::recursive_directory_iterator(installed())) items.push_back(item.path());
  for (const fs::path& item : items) {
    struct stat st {};
    ASSERT_EQ(::lstat(item.c_str(), &st), 0) << item;
    EXPECT_EQ(st.st_mode & 022, 0u) << item;
    EXPECT_EQ(st.st_uid, 0u) << item;
  }
  EXPECT_EQ(mb::test::mode(installed() / "Contents" / "MacOS" / "Marrowby"), 0755u);
}

TEST_F(InstallerTest, RollsBackEveryFailureAndReopensTheOldApp) {
  struct Case {
    std::string name;
    std::string behaviour, version, exeMode;
    std::string error;
    bool remembered;  // the version goes into failed-versions.json
    std::vector<std::string> starts;
    bool restored = true;  // the old app is back in place; else the backup is kept beside the new one
  };
  const std::string markerArg = " --marrowby-update-marker=";
  const std::vector<Case> cases = {
      {"the new app never confirms", "sleep", "2.0.0", "0755", "The new application did not confirm startup.", true,
       {"2.0.0" + markerArg, "1.0.0"}},
      {"the new app crashes at start", "exit", "2.0.0", "0755", "The new application did not confirm startup.", true,
       {"2.0.0" + markerArg, "1.0.0"}},
      {"the new executable cannot be started", "ack", "2.0.0", "0644", "Permission denied.", true, {"1.0.0"}},
      {"the staged bundle has another version", "ack", "2.0.1", "0755",
       "The update bundle identity or version is incorrect.", false, {"1.0.0"}},
      // The new app's folder cannot be removed or replaced: the old one stays
      // in its backup, which the message names; nothing is remembered or
      // reopened.
      {"the backup cannot be moved back", "pin", "2.0.0", "0755",
       "The update failed and automatic restoration could not finish. The previous signed application is "
       "retained at ",
       false, {"2.0.0" + markerArg}, false},
      // Only part of the new app's folder can be removed: the backup is not
      // moved into what is left of it.
      {"the new app's folder is left half removed", "pin-plist", "2.0.0", "0755",
       "The update failed and automatic restoration could not finish. The previous signed application is "
       "retained at ",
       false, {"2.0.0" + markerArg}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "config");
    fs::remove(root_ / "stub.log");
    stage(c.behaviour, c.version, c.exeMode);
    const auto started = std::chrono::steady_clock::now();
    // A launch that fails rolls back at once, long before the marker's time.
    const bool fast = c.error == "Permission denied.";
    const mb::test::ProcessResult run =
        install(exitedPid(), fast ? std::vector<std::string>{"MB_TEST_MARKER_CHECKS=1500"} : std::vector<std::string>{});
    EXPECT_EQ(run.status, 1);
    if (c.restored) {
      EXPECT_EQ(run.err, c.error + "\n");
      EXPECT_EQ(versionOf(installed()), "1.0.0");
      EXPECT_TRUE(leftovers(apps_).empty());
      EXPECT_EQ(result(), "The update could not be installed: " + c.error);
    } else {
      EXPECT_EQ(versionOf(installed()), "2.0.0");
      const std::vector<std::string> kept = leftovers(apps_);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(kept[0].starts_with(".Marrowby-backup-")) << kept[0];
      EXPECT_EQ(versionOf(apps_ / kept[0]), "1.0.0");
      const std::string message = c.error + (apps_ / kept[0]).string();
      EXPECT_EQ(run.err, message + "\n");
      EXPECT_EQ(result(), message);
    }
    EXPECT_EQ(failedVersions(), c.remembered ? "[\"2.0.0\"]" : "");
    // The old app comes back at the end; the killed copy never wrote a marker.
    std::vector<std::string> seen = startsOnceThere(c.starts.size());
    for (std::string& s : seen) s = s.substr(0, s.find('=') == std::string::npos ? s.size() : s.find('=') + 1);
    EXPECT_EQ(seen, c.starts);
    EXPECT_FALSE(fs::exists(marker()));
    if (c.behaviour == "sleep" || c.behaviour.starts_with("pin")) {
      // SIGKILL ends a process once it is next scheduled.
      const pid_t killed = firstPid();
      mb::test::pollUntil([&] { return !running(killed); }, 5s);
      EXPECT_FALSE(running(killed)) << "the new app that never confirmed was killed";
    }
    if (!c.restored) {
      // The old app back in place for the next case, by hand.
      mb::test::runProcess({"/usr/bin/chattr", "-R", "-i", installed().string()});
      const std::vector<std::string> kept = leftovers(apps_);
      fs::remove_all(installed());
      if (!kept.empty()) fs::rename(apps_ / kept[0], installed());
    }
    if (fast) {
      const auto bound = std::min<std::chrono::milliseconds>(mb::test::scaled(15s), 25s);
      EXPECT_LT(std::chrono::steady_clock::now() - started, bound) << "the 30 s marker wait was skipped";
    }
  }
  // A version that fails twice is remembered once.
  stage("sleep");
  ASSERT_EQ(install(exitedPid()).status, 1);
  EXPECT_EQ(failedVersions(), "[\"2.0.0\"]");
}

TEST_F(InstallerTest, RemovesTheTemporaryCopyWhenTheSwapFails) {
  stage("ack");
  // The installed bundle cannot be moved aside: the copy already exists then.
  ASSERT_EQ(mb::test::runProcess({"/usr/bin/chattr", "+i", installed().string()}).status, 0);
  const mb::test::ProcessResult run = install(exitedPid());
  mb::test::runProcess({"/usr/bin/chattr", "-i", installed().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Operation not permitted"), std::string::npos) << run.err;
  EXPECT_EQ(versionOf(installed()), "1.0.0");
  EXPECT_TRUE(leftovers(apps_).empty()) << leftovers(apps_)[0];
  EXPECT_EQ(failedVersions(), "");
}

TEST_F(InstallerTest, RemovesAPartialCopyWhenTheDiskIsFull) {
  stage("ack");
  // A private mount namespace with a file system that holds the installed
  // bundle and half of a second one.
  const std::uintmax_t size = fs::file_size(installed() / "Contents" / "MacOS" / "Marrowby");
  const std::string script =
      "set -e; apps=$1; shift; saved=$(mktemp -d); cp -a \"$apps/Marrowby.app\" \"$saved/\"; "
      "mount -t tmpfs -o size=" + std::to_string(size * 3 / 2) + " tmpfs \"$apps\"; "
      "cp -a \"$saved/Marrowby.app\" \"$apps/\"; rm -rf \"$saved\"; "
      "set +e; \"$@\"; status=$?; ls -A \"$apps\"; "
      "grep -A1 CFBundleShortVersionString \"$apps/Marrowby.app/Contents/Info.plist\" | tail -1; exit $status";
  const mb::test::ProcessResult run = install(exitedPid(), {}, {"/usr/bin/unshare", "-m", "--propagation", "private",
                                                                "/bin/sh", "-c", script, "sh", apps_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "Marrowby.app\n\t<string>1.0.0</string>\n");
  EXPECT_EQ(result().substr(0, 35), "The update could not be installed: ");
}

TEST_F(InstallerTest, StopsBeforeAnyChangeWhenTheAdministratorPromptIsDismissed) {
  stage("ack");
  // The installing user cannot write to the applications folder, so the
  // copy goes through the administrator prompt, which is dismissed.
  fs::create_directories(updates());
  mb::test::runProcess({"/bin/chown", "-R", "nobody:nogroup", (root_ / "config").string()});
  mb::test::writeFile(root_ / "stub.log", "");
  fs::permissions(root_ / "stub.log", fs::perms(0666));
  const mb::test::ProcessResult run =
      install(exitedPid(), {"MB_TEST_DENY_ELEVATION=1"},
              {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error executing command as another user: Request dismissed\n");
  EXPECT_EQ(versionOf(installed()), "1.0.0");
  EXPECT_TRUE(leftovers(apps_).empty());
  EXPECT_EQ(result(), "The update could not be installed: Error executing command as another user: Request dismissed");
  EXPECT_EQ(startsOnceThere(1), std::vector<std::string>{"1.0.0"});
}

TEST_F(InstallerTest, StartsNoProgramWithMoreRightsThanItsCaller) {
  // The installer itself (the stub's, which no mode switch guards) run as
  // pkexec runs a program: neither the new app nor the old one is started,
  // and the old one is back in place.
  stage("ack");
  const mb::test::ProcessResult run = install(exitedPid(), {"PKEXEC_UID=65534"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string(kRightsNotCallers) + "\n");
  EXPECT_EQ(versionOf(installed()), "1.0.0");
  EXPECT_TRUE(leftovers(apps_).empty());
  // A program started would exist before the installer ended, and record its
  // start at once.
  EXPECT_TRUE(mb::test::pollUntil([&] { return !mb::test::anyProcessNames(installed().string()); }, 10s));
  EXPECT_EQ(starts(), std::vector<std::string>{});
}

TEST_F(InstallerTest, RefusesBadArgumentsAndPathsWithoutTouchingAnything) {
  stage("ack");
  const std::string pid = exitedPid();
  const std::string staging = (updates() / "staging").string();
  struct Case {
    std::vector<std::string> words;  // after the flag
    std::string error;
  };
  const std::string args = "Invalid installer arguments.";
  const std::string paths = "Installer path validation failed.";
  const std::string i = installed().string(), s = staged().string(), m = marker().string();
  const std::vector<Case> cases = {
      {{pid, i, s, m, "2.0.0"}, args},
      {{pid, i, s, m, "2.0.0", "restart", "x"}, args},
      {{"1", i, s, m, "2.0.0", "restart"}, args},
      {{"0", i, s, m, "2.0.0", "restart"}, args},
      {{"-5", i, s, m, "2.0.0", "restart"}, args},
      {{"abc", i, s, m, "2.0.0", "restart"}, args},
      {{"2147483648", i, s, m, "2.0.0", "restart"}, args},
      {{pid, "/Volumes/Disk/Marrowby.app", s, m, "2.0.0", "restart"}, paths},
      {{pid, (apps_ / "AppTranslocation" / "x" / "Marrowby.app").string(), s, m, "2.0.0", "restart"}, paths},
      {{pid, (apps_ / "Marrowby.bin").string(), s, m, "2.0.0", "restart"}, paths},
      {{pid, "Applications/Marrowby.app", s, m, "2.0.0", "restart"}, paths},
      {{pid, i, (root_ / "Marrowby.app").string(), m, "2.0.0", "restart"}, paths},
      {{pid, i, staging + "/../../x/Marrowby.app", m, "2.0.0", "restart"}, paths},
      {{pid, i, s, staging + "/2.0.0/marker", "2.0.0", "restart"}, paths},
      {{pid, i, s, staging + "-other/2.0.0/launched.marker", "2.0.0", "restart"}, paths},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {test::stubApp(), "--native-installer"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const mb::test::ProcessResult run = test::runProcess(argv, environment());
    EXPECT_EQ(run.err, c.error + "\n") << c.words[0] << " " << c.words[1] << " " << c.words[2];
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_EQ(versionOf(installed()), "1.0.0");
  EXPECT_FALSE(fs::exists(updates() / "install-result.json"));
  EXPECT_FALSE(fs::exists(root_ / "stub.log"));
}

class WaitingInstallerTest : public InstallerTest {
 protected:
  // An app that does not exit: a sleep of ours, ended and reaped afterwards.
  pid_t startRunningApp() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
    return pid;
  }
  void stopRunningApp(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(WaitingInstallerTest, CancelsWhenTheAppDoesNotExit) {
  stage("ack");
  const pid_t app = startRunningApp();
  const mb::test::ProcessResult run = install(std::to_string(app));
  stopRunningApp(app);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "The application did not exit; update cancelled.\n");
  EXPECT_EQ(versionOf(installed()), "1.0.0");
  EXPECT_FALSE(fs::exists(updates() / "install-result.json"));
}

// The installer's own waits, seen through a sleep that writes each one down
// and spends 20 ms on it: 120 checks 0.5 s apart for the app to exit (60 s),
// 180 for the new app's marker (90 s).
TEST_F(WaitingInstallerTest, KeepsItsOwnWaits) {
  struct Case {
    const char* name;
    const char* behaviour;  // of the staged app
    bool appRuns;           // the app to replace does not exit
    std::string error;
    std::size_t checks;
  } cases[] = {
      {"the app does not exit", "ack", true, "The application did not exit; update cancelled.\n", 120},
      {"the new app never confirms", "sleep", false, "The new application did not confirm startup.\n", 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    stage(c.behaviour);
    const fs::path waits = root_ / "waits.log";
    fs::remove(waits);
    const pid_t app = c.appRuns ? startRunningApp() : 0;
    const mb::test::ProcessResult run =
        install(c.appRuns ? std::to_string(app) : exitedPid(), {"MB_TEST_WAIT_LOG=" + waits.string()});
    if (c.appRuns) stopRunningApp(app);
    EXPECT_EQ(run.err, c.error);
    std::vector<std::string> expected(c.checks, "500");
    std::vector<std::string> recorded;
    std::istringstream lines(test::readFile(waits));
    for (std::string line; std::getline(lines, line);) recorded.push_back(line);
    EXPECT_EQ(recorded, expected);
    EXPECT_EQ(versionOf(installed()), "1.0.0");
    EXPECT_EQ(failedVersions(), c.appRuns ? "" : "[\"2.0.0\"]");
  }
}

}  // namespace
}  // namespace mb::updater
