#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/program.h"
#include "updater/installer.h"
#include "base/core/app_error.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"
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

TEST(ProcessRights, OnlyTheHelperModesRunBeyondTheirCaller) {
  const ProcessRights user{.uid = 1000, .euid = 1000, .gid = 1000, .egid = 1000};
  const ProcessRights root{};  // root started by root, as CI runs
  struct Rights {
    const char* name;
    ProcessRights rights;
    bool beyond;
  } rights[] = {
      {"user", user, false},
      {"root", root, false},
      {"pkexec", {.throughPkexec = true}, true},
      {"pkexec for root", {.throughPkexec = true, .uid = 0}, true},
      {"set-user root", {.uid = 1000, .euid = 0, .gid = 1000, .egid = 1000}, true},
      {"set-user other", {.uid = 0, .euid = 1000, .gid = 0, .egid = 0}, true},
      {"set-group", {.uid = 1000, .euid = 1000, .gid = 1000, .egid = 0}, true},
      {"file capability",
       {.secureExecution = true, .uid = 1000, .euid = 1000, .gid = 1000, .egid = 1000},
       true},
  };
  const std::vector<std::pair<ProcessMode, bool>> modes = {
      {VpnHelperMode{"/s"}, true},      {VpnHelperLaunchMode{"/s"}, true}, {VpnHelperRecoverMode{}, true},
      {LlmWorkerMode{"/m"}, false},     {NativeInstallerMode{}, false},    {MakeManifestMode{}, false},
      {ValidateArchiveMode{"/a"}, false}, {AppMode{}, false},
  };
  for (const auto& r : rights) {
    EXPECT_EQ(beyondCaller(r.rights), r.beyond) << r.name;
    for (const auto& [mode, helper] : modes) {
      EXPECT_EQ(mayRun(mode, r.rights), helper || !r.beyond) << r.name << " mode " << mode.index();
    }
  }
}

TEST(ProcessRights, AreReadFromTheProcess) {
  ::unsetenv("PKEXEC_UID");
  ProcessRights rights = processRights();
  EXPECT_FALSE(rights.throughPkexec);
  EXPECT_FALSE(rights.secureExecution);  // started plainly, by a caller with our rights
  EXPECT_EQ(rights.uid, ::getuid());
  EXPECT_EQ(rights.euid, ::geteuid());
  EXPECT_EQ(rights.gid, ::getgid());
  EXPECT_EQ(rights.egid, ::getegid());
  ::setenv("PKEXEC_UID", "", 1);  // set, even empty
  EXPECT_TRUE(processRights().throughPkexec);
  ::unsetenv("PKEXEC_UID");
}

// A copy of the executable that the kernel starts with `capabilities` for
// any user who runs it.
struct CapabilityCopy {
  std::unique_ptr<test::TempDir> folder;
  std::string program;
};

// Every folder from `path` up is open to other users.
bool reachableByOthers(const std::filesystem::path& path) {
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.parent_path()) return true;
  }
}

// The copy lives on a mount without nosuid (the kernel ignores file
// capabilities there) whose file system keeps security attributes (else
// setcap fails), below folders any user may pass; empty when no candidate
// qualifies.
std::optional<CapabilityCopy> capabilityCopy(const std::string& capabilities) {
  const std::filesystem::path candidates[] = {std::filesystem::temp_directory_path(), "/var/tmp"};
  for (const std::filesystem::path& parent : candidates) {
    struct statvfs fs;
    if (::statvfs(parent.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) || !reachableByOthers(parent)) continue;
    CapabilityCopy copy{std::make_unique<test::TempDir>(parent), ""};
    std::filesystem::permissions(copy.folder->path(), std::filesystem::perms(0755));
    copy.program = (copy.folder->path() / "Marrowby").string();
    std::filesystem::copy_file(test::marrowbyExecutable(), copy.program);
    std::filesystem::permissions(copy.program, std::filesystem::perms(0755));
    if (test::runProcess({"/sbin/setcap", capabilities, copy.program}).status == 0) return copy;
  }
  return std::nullopt;
}

// The executable run beyond its caller's rights, as pkexec, a set-user
// program or a file-capability copy would run it. Each mode is given words
// that would make it read a root-only file or start the caller's own
// program as root; each answers the refusal instead and does neither. The
// helper runs, and reaches no further than its caller: the caller's own
// file behind root's folder is a path it could not open, except for root.
TEST(ProcessRights, EveryModeButTheHelperRefusesToRunBeyondItsCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other rights";
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::filesystem::path secret = dir / "secret";
  test::writeFile(secret, "root's own words\n");
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The caller's own "app": run as root, it would write "uid=0(root) ...".
  const std::filesystem::path evil = dir / "evil.app";
  const std::filesystem::path ran = dir / "ran";
  std::filesystem::create_directories(evil / "Contents/MacOS");
  const std::string program = (evil / "Contents/MacOS/Marrowby").string();
  test::writeFile(program, "#!/bin/sh\nid > " + ran.string() + "\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  const std::filesystem::path roots = dir / "roots";
  std::filesystem::create_directory(roots);
  // Root's group may search it, as any group a set-group copy runs with.
  std::filesystem::permissions(roots, std::filesystem::perms(0750));
  const std::filesystem::path callers = roots / "callers";
  test::writeFile(callers, "not json");
  std::filesystem::permissions(callers, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(::chown(callers.c_str(), 65534, 65534), 0);
  const std::filesystem::path config = dir / "config";
  const std::filesystem::path staging = config / "Marrowby/updates/staging/9.9.9";
  // Run by an ordinary user, it keeps that user's ids but may read any file.
  const std::optional<CapabilityCopy> reader = capabilityCopy("cap_dac_read_search+ep");

  const std::string notOpened = "The private VPN configuration could not be opened.\n";
  const std::string notJson = "The data couldn't be read because it isn't in the correct format.\n";

  struct Condition {
    const char* name;
    Args prefix;
    std::vector<std::string> env;
    std::string program;
    std::string helper;  // the helper's answer for `callers`
  };
  std::vector<Condition> conditions = {
      {"pkexec", {}, {"PKEXEC_UID=65534"}, test::marrowbyExecutable(), notOpened},
      {"euid", {"/usr/bin/setpriv", "--ruid=65534", "--euid=0", "--"}, {}, test::marrowbyExecutable(), notOpened},
      {"egid",  // the caller is root
       {"/usr/bin/setpriv", "--rgid=65534", "--egid=0", "--keep-groups", "--"},
       {},
       test::marrowbyExecutable(),
       notJson},
      {"set-group copy",  // run by an ordinary user, with root's group
       {"/usr/bin/setpriv", "--reuid=65534", "--rgid=65534", "--egid=0", "--clear-groups", "--"},
       {},
       test::marrowbyExecutable(),
       notOpened},
  };
  if (reader) {
    conditions.push_back({"file capability",
                          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                          {},
                          reader->program,
                          notOpened});
  }
  const Args modes[] = {
      {"--validate-archive", secret.string()},
      {"--native-installer", test::exitedPid(), evil.string(), (staging / "unpacked/Marrowby.app").string(),
       (staging / "launched.marker").string(), "9.9.9", "restart"},
      {"--make-manifest", "--version", "9.9.9", "--out", (dir / "manifest.json").string(), "--file",
       "x64=" + secret.string()},
      {"--llm-worker", secret.string()},
      {},  // the app
      {vpn::kHelperFlag, callers.string()},
  };
  for (const auto& c : conditions) {
    for (const Args& mode : modes) {
      Args argv = c.prefix;
      argv.push_back(c.program);
      argv.insert(argv.end(), mode.begin(), mode.end());
      std::vector<std::string> env = c.env;
      env.push_back("XDG_CONFIG_HOME=" + config.string());
      env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});  // an app that ran would fail, not wait
      const auto r = test::runProcess(argv, env, "");
      const std::string what = std::string(c.name) + " " + ::testing::PrintToString(mode);
      const bool helper = !mode.empty() && mode.front() == vpn::kHelperFlag;
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.err, helper ? c.helper : std::string(kRightsNotCallers) + "\n") << what;
      EXPECT_EQ(r.out, "") << what;
    }
  }
  // A program the installer had started would exist before the installer
  // ended; once none runs, its mark would be there.
  EXPECT_TRUE(test::pollUntil([&] { return !test::anyProcessNames(program); }, std::chrono::seconds(10)));
  EXPECT_FALSE(std::filesystem::exists(ran)) << test::readFile(ran);
  EXPECT_FALSE(std::filesystem::exists(config)) << "the installer wrote its result";
  EXPECT_FALSE(std::filesystem::exists(dir / "manifest.json"));
  if (!reader) GTEST_SKIP() << "no mount here honours file capabilities; the capability copy did not run";
}

// The helper's modes are not held to the rule: under pkexec each reaches
// its own checks of the session file.
TEST(ProcessRights, TheHelperModesRunUnderPkexec) {
  for (const char* flag : {vpn::kHelperFlag, vpn::kHelperLaunchFlag}) {
    const auto r = test::runProcess({test::marrowbyExecutable(), flag, "/nonexistent/session.json"},
                                    {"PKEXEC_UID=65534"}, "");
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_NE(r.err, std::string(kRightsNotCallers) + "\n") << flag;
    EXPECT_NE(r.err, "") << flag;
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
