#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/state/legacy_importer.h"
#include "tests/support/error_of.h"
#include "base/state/local_state.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

using test::TempDir;

// An importer whose outcome each test chooses.
class FakeImporter : public LegacyImporter {
 public:
  std::function<LegacySnapshot()> onRead = [] { return LegacySnapshot{}; };
  std::function<LegacyImport()> onTransform = [] { return LegacyImport{}; };
  int reads = 0;
  LegacySnapshot read(const std::filesystem::path&) override {
    ++reads;
    return onRead();
  }
  LegacyImport transform(const std::map<std::string, std::string>&) override { return onTransform(); }
};

using test::errorOf;

const Json kDefaults = Json::parse(R"({"accent":"default","appearance":"system","channel":"stable",
      "reminders":true,"snapshot":{"assignments":[],"attendance":[],"courses":[],"schedule":[]},"todos":[]})");

class LocalStateTest : public ::testing::Test {
 protected:
  // The store with the defaults a first start gets.
  std::unique_ptr<LocalState> open(bool allow = true) {
    return std::make_unique<LocalState>(dir.path() / "state", allow, importer, kDefaults);
  }
  std::filesystem::path stateFile() const { return dir.path() / "state" / "native-state.json"; }
  void makeOldStorage() {
    std::filesystem::create_directories(dir.path() / "state/Local Storage/leveldb");
    test::writeFile(dir.path() / "state/Local Storage/leveldb/CURRENT", "MANIFEST-000001\n");
  }
  TempDir dir;
  FakeImporter importer;
};

TEST_F(LocalStateTest, FirstStartWritesNothingAndTheFirstSetWritesTheDefaults) {
  auto store = open();
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
  EXPECT_EQ(test::mode(dir.path() / "state"), 0700u);
  const Json defaults = kDefaults;
  EXPECT_EQ(store->value(), defaults);

  store->set("url", Json("https://a/b"));
  EXPECT_EQ(test::mode(stateFile()), 0600u);
  const std::string written = test::readFile(stateFile());
  Json expected = defaults;
  expected["url"] = "https://a/b";
  EXPECT_EQ(written, expected.dump());  // sorted keys, bare slashes, no line break
  EXPECT_NE(written.find("https://a/b"), std::string::npos);
  EXPECT_EQ(open()->value(), expected);
}

// Whatever sits where the state file belongs, opening the store ends
// promptly with one sentence that names the file; a FIFO must not block.
TEST_F(LocalStateTest, ASpecialOrMisshapenStateFileFailsNamingTheFile) {
  secureDirectory(dir.path() / "state");
  const std::string shown = stateFile().string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"directory", [&] { std::filesystem::create_directory(stateFile()); }, "Is a directory: " + shown + "."},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(stateFile().c_str(), 0600), 0); }, "Invalid argument: " + shown + "."},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", stateFile()); },
       "Invalid argument: " + shown + "."},
      {"trailing bytes after a NUL", [&] { test::writeFile(stateFile(), std::string("{}\0{\"x\":1}", 10)); },
       "The data couldn't be read because it isn't in the correct format."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(stateFile());
    c.make();
    EXPECT_EQ(errorOf([&] { open(); }), c.error) << c.name;
  }
}

TEST(FileError, NamesTheFileWithTheHomeFolderShortened) {
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/student/", 1);
  struct Case {
    int error;
    const char* file;
    const char* sentence;
  } cases[] = {
      {EACCES, "/home/student/.config/Marrowby/native-state.json",
       "Permission denied: ~/.config/Marrowby/native-state.json."},
      {EISDIR, "/home/studentx/state.json", "Is a directory: /home/studentx/state.json."},
      {ENOSPC, "/tmp/a", "No space left on device: /tmp/a."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(std::make_exception_ptr(FileError(c.error, c.file))), c.sentence);
  }
  if (saved) ::setenv("HOME", home.c_str(), 1); else ::unsetenv("HOME");
}

TEST_F(LocalStateTest, KeepsPresentKeysWhateverTheirType) {
  secureDirectory(dir.path() / "state");
  test::writeFile(stateFile(), R"({"accent":5,"todos":"x"})");
  auto store = open();
  EXPECT_EQ(store->value()["accent"], 5);
  EXPECT_EQ(store->value()["todos"], "x");
  EXPECT_EQ(errorOf([&] { store->settings(Json{{"appearance", "dark"}}); }), "Invalid appearance setting.");
  store->settings(Json{{"accent", "rose"}});
  EXPECT_EQ(store->value()["accent"], "rose");
}

TEST_F(LocalStateTest, SettingsValidateAndFailuresChangeNothing) {
  auto store = open();
  store->set("k", Json(1));
  const std::string before = test::readFile(stateFile());
  const Json memory = store->value();
  struct Case {
    Json patch;
    const char* error;
  } failures[] = {
      {{{"appearance", "blue"}}, "Invalid appearance setting."},
      {{{"appearance", 1}}, "Invalid appearance setting."},
      {{{"accent", "teal"}}, "Invalid appearance setting."},
      {{{"accent", nullptr}}, "Invalid appearance setting."},
      {{{"channel", "nightly"}}, "Invalid update channel."},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(errorOf([&] { store->settings(c.patch); }), c.error) << c.patch.dump();
    EXPECT_EQ(store->value(), memory);
    EXPECT_EQ(test::readFile(stateFile()), before);
  }
  store->settings(Json{{"appearance", "dark"}, {"other", 1}, {"channel", 7}, {"tunedTime", "x"}});
  EXPECT_EQ(store->value()["appearance"], "dark");
  EXPECT_EQ(store->value()["channel"], 7);  // a non-text channel passes
  EXPECT_EQ(store->value()["tunedTime"], "x");
  EXPECT_FALSE(store->value().contains("other"));
}

TEST_F(LocalStateTest, RefusesValuesJsonCannotHoldAndKeepsMemory) {
  auto store = open();
  const Json memory = store->value();
  EXPECT_EQ(errorOf([&] { store->set("n", Json(std::nan(""))); }), "Invalid JSON data.");
  EXPECT_EQ(errorOf([&] { store->replace(Json{{"s", "\xff"}}); }), "Invalid JSON data.");
  EXPECT_EQ(store->value(), memory);
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

TEST_F(LocalStateTest, WritesUpToTheReadLimitAndNoFurther) {
  auto store = open();
  // {"k":"…"} is 8 bytes plus the text.
  Json exact = Json{{"k", std::string(LocalState::kMaxBytes - 8, 'x')}};
  ASSERT_EQ(exact.dump().size(), LocalState::kMaxBytes);
  store->replace(exact);
  EXPECT_EQ(std::filesystem::file_size(stateFile()), LocalState::kMaxBytes);
  EXPECT_EQ(open()->value()["k"].get_ref<const std::string&>().size(), LocalState::kMaxBytes - 8);

  Json over = Json{{"k", std::string(LocalState::kMaxBytes - 7, 'x')}};
  EXPECT_EQ(errorOf([&] { store->replace(over); }), "The saved data is too large to store.");
  EXPECT_EQ(store->value(), exact);
  EXPECT_EQ(std::filesystem::file_size(stateFile()), LocalState::kMaxBytes);
}

TEST_F(LocalStateTest, OpeningFailsOnAFileItCannotUse) {
  secureDirectory(dir.path() / "state");
  struct Case {
    std::string content;
    const char* error;
  } cases[] = {
      {"{\"k\":\"" + std::string(LocalState::kMaxBytes - 7, 'x') + "\"}",
       "The response is too large or has an unexpected format."},
      {"[]", "The saved data has an unexpected format."},
      {"{\"k\":", "The data couldn't be read because it isn't in the correct format."},
  };
  for (const auto& c : cases) {
    test::writeFile(stateFile(), c.content);
    EXPECT_EQ(errorOf([&] { open(); }), c.error);
  }
}

TEST_F(LocalStateTest, ClearKeepsOnlyAppearanceAccentAndChannel) {
  auto store = open();
  store->set("todos", Json::array({1}));
  store->clear();
  EXPECT_EQ(store->value(), Json::parse(R"({"accent":"default","appearance":"system","channel":"stable"})"));
  store->replace(Json{{"appearance", "light"}, {"x", 1}});
  store->clear();
  EXPECT_EQ(store->value(), Json::parse(R"({"appearance":"light"})"));
}

TEST_F(LocalStateTest, ImportIsRefusedWhileAnotherInstanceRuns) {
  makeOldStorage();
  auto store = open(/*allow=*/false);
  EXPECT_EQ(importer.reads, 0);
  EXPECT_EQ(store->value()["migration"],
            Json({{"status", "pending"},
                  {"message",
                   "Old data was left untouched because its format could not be safely migrated. Quit the "
                   "previous Marrowby application before importing its saved data."}}));
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

TEST_F(LocalStateTest, FailedImportIsRecordedAndRetriedAtTheNextStart) {
  makeOldStorage();
  importer.onRead = []() -> LegacySnapshot { throw AppError("Legacy data could not be read safely (bad log). The original files were left untouched."); };
  auto store = open();
  EXPECT_EQ(store->value()["migration"]["message"],
            "Old data was left untouched because its format could not be safely migrated. Legacy data could "
            "not be read safely (bad log). The original files were left untouched.");
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
  open();
  EXPECT_EQ(importer.reads, 2);
}

TEST_F(LocalStateTest, SuccessfulImportWinsOverDefaultsAndRunsOnce) {
  makeOldStorage();
  importer.onRead = [] { return LegacySnapshot{{{"marrowby:todos", "[]"}}, {"Dropped an incomplete log record."}}; };
  importer.onTransform = [] {
    return LegacyImport{Json{{"todos", Json::array({"read"})}, {"appearance", "dark"}}, {"Imported 1 to-do."}};
  };
  auto store = open();
  EXPECT_EQ(store->value()["appearance"], "dark");
  EXPECT_EQ(store->value()["todos"], Json::array({"read"}));
  EXPECT_EQ(store->value()["migration"],
            Json({{"status", "complete"}, {"notes", {"Dropped an incomplete log record.", "Imported 1 to-do."}}}));
  EXPECT_EQ(Json::parse(test::readFile(stateFile())), store->value());
  open();
  EXPECT_EQ(importer.reads, 1);
}

// A save killed before its rename leaves its temporary file beside the state
// file. The next start of the only instance removes exactly those: the
// current user's regular files named like atomicWrite's temporaries.
TEST_F(LocalStateTest, StartRemovesOnlyTheTemporaryFilesOfAnInterruptedSave) {
  enum Kind { kFile, kForeignFile, kLink, kFolder };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {".native-state.json.a1B2c3", kFile, true},
      {".native-state.json.ZZZZZZ", kFile, true},
      {"native-state.json", kFile, false},          // the state itself
      {".native-state.json.bak", kFile, false},     // not six characters
      {".native-state.json.a1B2c3.x", kFile, false},
      {".native-state.json.a-b_c.", kFile, false},  // not letters and digits
      {".settings.json.a1B2c3", kFile, false},      // another file's temporary
      {".native-state.json.Lnk123", kLink, false},  // neither the link nor its target
      {".native-state.json.Dir123", kFolder, false},
      {".native-state.json.Usr123", kForeignFile, false},
  };
  const std::filesystem::path state = dir.path() / "state";
  const std::filesystem::path outside = dir.path() / "target";
  const bool root = ::geteuid() == 0;  // only root can give a file to another user
  auto place = [&] {
    secureDirectory(state);
    test::writeFile(outside, "elsewhere");
    for (const Case& c : cases) {
      const auto path = state / c.name;
      if (c.kind == kLink) {
        std::filesystem::create_symlink(outside, path);
      } else if (c.kind == kFolder) {
        std::filesystem::create_directory(path);
      } else if (c.kind == kFile || root) {
        test::writeFile(path, c.name == std::string("native-state.json") ? R"({"todos":["kept"]})" : "{\"partial");
        if (c.kind == kForeignFile) {
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
      }
    }
  };
  place();
  auto store = open();
  EXPECT_EQ(store->value()["todos"], Json::array({"kept"}));
  for (const Case& c : cases) {
    if (c.kind == kForeignFile && !root) continue;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(state / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(test::readFile(outside), "elsewhere");
  EXPECT_TRUE(std::filesystem::is_symlink(state / ".native-state.json.Lnk123"));

  // While another instance runs, its save may be under way: nothing goes.
  std::filesystem::remove_all(state);
  place();
  open(/*allow=*/false);
  EXPECT_TRUE(std::filesystem::exists(state / ".native-state.json.a1B2c3"));
}

// The temporary files of saves of the state file now in `state`.
int temporaryFiles(const std::filesystem::path& state) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(state)) {
    count += e.path().filename().string().starts_with(".native-state.json.");
  }
  return count;
}

// Runs `child` in a forked child traced with ptrace, which stops it as it
// enters its first system call numbered `number`; there `meanwhile` runs,
// then the child goes on untraced. Gives the child's exit status, 128 plus
// the signal that ended it, or -1 when it ended without making that call.
int stoppedAtSystemCall(long number, const std::function<int()>& child, const std::function<void()>& meanwhile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(90);
    ::raise(SIGSTOP);
    ::_exit(child());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // its SIGSTOP
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool met = false;
  long deliver = 0;
  while (!met) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of its own: passed on
      continue;
    }
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
    met = info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == static_cast<__uint64_t>(number);
  }
  meanwhile();
  ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The instance lock keeps a second start from cleaning up, but an instance
// that started while another held the lock keeps saving after that one has
// quit, and the next start is then alone by the lock. Its clean-up, met at
// any point of such a save, never makes the save fail: here the save is
// stopped at two points of the kernel's own path while the clean-up runs.
TEST_F(LocalStateTest, ACleanUpDuringAnotherInstancesSaveNeverFailsThatSave) {
  struct Case {
    const char* name;
    long systemCall;         // where the save is stopped
    bool temporaryRemoved;   // what the clean-up does with its file
  } cases[] = {
      // Created, not yet held: the clean-up removes it, and the save starts
      // again with a new one.
      {"between creating and holding its temporary file", SYS_flock, true},
      // Held and written: the clean-up leaves it.
      {"with its temporary file held and written", SYS_fsync, false},
  };
  const std::filesystem::path state = dir.path() / "state";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    open()->set("todos", Json::array({"old"}));
    int before = -1, after = -1;
    const int status = stoppedAtSystemCall(
        c.systemCall,
        [&] {
          try {
            LocalState saver(state, /*soleInstance=*/false, importer, kDefaults);
            saver.set("todos", Json::array({"new"}));
          } catch (const std::exception&) {
            return 1;
          }
          return 0;
        },
        [&] {
          before = temporaryFiles(state);
          open(/*allow=*/true);  // the next start, alone by the lock, cleans up
          after = temporaryFiles(state);
        });
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, c.temporaryRemoved ? 0 : 1);
    EXPECT_EQ(status, 0) << "the save failed";
    EXPECT_EQ(open()->value()["todos"], Json::array({"new"}));
    EXPECT_EQ(temporaryFiles(state), 0);
  }
}

// Runs `body` in a forked child inside a private mount namespace; returns
// its exit status (or 128 + signal).
int inMountNamespace(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(90);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LocalStateTest, DiskFaultsLeaveMemoryAndFileUnchanged) {
  const std::filesystem::path mount = dir.path() / "state";
  std::filesystem::create_directories(mount);
  const int status = inMountNamespace([&] {
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0) return 91;
    LocalState store(mount, true, importer, kDefaults);
    store.set("a", Json(1));
    const Json before = store.value();
    const std::string file = test::readFile(stateFile());
    // A full disk.
    try {
      store.set("big", Json(std::string(200000, 'x')));
      return 1;
    } catch (const std::system_error&) {
    }
    if (store.value() != before || test::readFile(stateFile()) != file) return 2;
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(mount)) entries += e.is_regular_file();
    if (entries != 1) return 3;  // the temporary file was removed
    // A read-only file system, which even root cannot write.
    if (::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") != 0) return 92;
    try {
      store.set("b", Json(2));
      return 4;
    } catch (const std::system_error&) {
    }
    return store.value() == before && test::readFile(stateFile()) == file ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LocalStateTest, AKilledWriterLeavesTheOldOrTheNewObject) {
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      LocalState store(dir.path() / "state", true, importer, kDefaults);
      for (int i = 0;; ++i) store.set("counter", Json{{"i", i}, {"pad", std::string(50000 + i % 977, 'p')}});
    }
    ::usleep(2000 + random() % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!std::filesystem::exists(stateFile())) continue;
    const std::string bytes = test::readFile(stateFile());
    Json parsed;
    ASSERT_NO_THROW(parsed = jsonObject(bytes, LocalState::kMaxBytes)) << "round " << round;
    EXPECT_TRUE(parsed["counter"].contains("i"));
  }
  // The next start leaves the state file alone in its folder.
  open();
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "state")) {
    EXPECT_EQ(e.path().filename(), "native-state.json");
  }
}

}  // namespace
}  // namespace mb
