// The root-only journal storage on the real file system, in a temporary
// tree: path walking without links, exact owners and modes, the lock, and
// atomic writes.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/app_error.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "netplan/recovery_storage.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb::netplan {
namespace {

namespace fs = std::filesystem;

// One sentence serves both for a lock that is held and for a lock file with the wrong mode, link
// count or type, so a caller cannot tell these apart by the text.
constexpr const char* kLocked = "Another VPN process is active or recovery storage is unsafe.";
constexpr const char* kUnsafe = "Unsafe network recovery journal.";
constexpr const char* kPathLink = "The recovery path contains an inaccessible directory or symbolic link.";

// The location handed to the storage is not where the journal ends up: base()/journal.json is kept
// as base()/.root-network/journal.json, next to network.lock. Tests that tamper with files must
// use journalFile() and privateDir().
class Storage : public ::testing::Test {
 protected:
  fs::path base() const { return temp.path() / "var" / "lib" / "marrowby-native"; }
  std::string location() const { return (base() / "journal.json").string(); }
  fs::path privateDir() const { return base() / ".root-network"; }
  fs::path journalFile() const { return privateDir() / "journal.json"; }
  // Opens the storage and drops it at once, so the lock is free again on return. An empty string
  // means that opening succeeded.
  std::string open() {
    return test::errorOf([&] { RecoveryStorage storage(location()); });
  }
  test::TempDir temp;
};

TEST_F(Storage, CreatesPrivateDirectoryAndLockWithExactModes) {
  {
    // The inner scope matters: the lock is held as long as this object lives, and the open() at
    // the end would be refused if it still did.
    RecoveryStorage storage(location());
    EXPECT_EQ(storage.name(), "journal.json");
    EXPECT_FALSE(storage.read().has_value());
  }
  EXPECT_EQ(test::mode(temp.path() / "var"), 0700u);
  EXPECT_EQ(test::mode(base()), 0700u);
  EXPECT_EQ(test::mode(privateDir()), 0700u);
  EXPECT_EQ(test::mode(privateDir() / "network.lock"), 0600u);
  EXPECT_EQ(open(), "");  // and again, with everything present
}

TEST_F(Storage, RefusesBadLocations) {
  std::string dir = base().string();
  // The last part must be a plain file name of at most 127 characters, and it may not be the name
  // of the lock file, which lives in the same folder.
  for (const std::string& bad : {dir + "/network.lock", dir + "/.", dir + "/..", dir + "/", dir + "/" + std::string(128, 'j'),
                                 std::string("relative/journal.json"), std::string("journal.json")}) {
    EXPECT_EQ(test::errorOf([&] { RecoveryStorage storage(bad); }), "Invalid network journal location.") << bad;
  }
  EXPECT_EQ(test::errorOf([&] { RecoveryStorage storage(dir + "/" + std::string(127, 'j')); }), "");
  // A good file name does not excuse dot components earlier in the path. They are refused with
  // their own sentence instead of being resolved.
  EXPECT_EQ(test::errorOf([&] { RecoveryStorage storage(dir + "/../x/journal.json"); }), "Invalid recovery path.");
  EXPECT_EQ(test::errorOf([&] { RecoveryStorage storage(dir + "/./journal.json"); }), "Invalid recovery path.");
}

TEST_F(Storage, RefusesASymbolicLinkOrFileAnywhereOnThePath) {
  fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  for (const fs::path& component : {temp.path() / "var", temp.path() / "var" / "lib", base()}) {
    // Start each round from an empty tree, then build only the parents, so that the component
    // under test is the first thing wrong on the path.
    fs::remove_all(temp.path() / "var");
    fs::create_directories(component.parent_path());
    fs::create_directory_symlink(elsewhere, component);
    EXPECT_EQ(open(), kPathLink) << component;
    fs::remove(component);
    test::writeFile(component, "x");
    EXPECT_EQ(open(), kPathLink) << component;
  }
  // Had a link been followed in one of the rounds, folders would have been created in here.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Another user who can rename a folder above the private storage can move
// the journal away, or put a stale one back; only folders that root alone
// can change are walked through.
TEST_F(Storage, RefusesAFolderAboveItThatAnotherUserCanChange) {
  constexpr const char* kChangeable = "The recovery path can be changed by another user.";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* error;
  };
  // The sticky bit lets only the owner of an entry, or of the folder, rename it. That makes a
  // world-writable folder of root's acceptable, but not one of another user's, who as its owner
  // may still rename what is inside.
  const Case cases[] = {
      {"root's, 0755", 0, 0, 0755, ""},
      {"root's, another group's, 0750", 0, 1, 0750, ""},
      {"root's, world-writable with the sticky bit", 0, 0, 01777, ""},
      {"root's, group-writable with the sticky bit", 0, 1, 01770, ""},
      {"root's, world-writable", 0, 0, 0777, kChangeable},
      {"root's, writable by another group", 0, 1, 0775, kChangeable},
      {"another user's, 0700", 1, 0, 0700, kChangeable},
      {"another user's, world-writable with the sticky bit", 1, 0, 01777, kChangeable},
  };
  for (const fs::path& folder : {temp.path(), temp.path() / "var", temp.path() / "var" / "lib", base()}) {
    for (const Case& c : cases) {
      fs::remove_all(temp.path() / "var");
      fs::create_directories(base());
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      EXPECT_EQ(open(), c.error) << folder << ": " << c.name;
      // The private folder must exist exactly when no error is expected. A refusal has to come
      // before anything is created.
      EXPECT_EQ(fs::exists(privateDir()), *c.error == '\0') << folder << ": " << c.name;
      // The tree under var is rebuilt in each round, but the temporary folder itself survives, so
      // its owner and mode must be put back or they would decide the later cases.
      ASSERT_EQ(::chown(temp.path().c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
    }
  }
}

TEST_F(Storage, RefusesAndKeepsAPrivateDirectoryWithAWrongModeOrOwner) {
  fs::create_directories(privateDir());
  ::chmod(privateDir().c_str(), 0755);
  EXPECT_EQ(open(), "Recovery storage must be owned by root with mode 0700.");
  // The wrong mode is still there: the storage refuses the folder and does not repair it.
  EXPECT_EQ(test::mode(privateDir()), 0755u);
  ::chmod(privateDir().c_str(), 0700);
  ASSERT_EQ(::chown(privateDir().c_str(), 1, 1), 0);
  EXPECT_EQ(open(), "Recovery storage must be owned by root with mode 0700.");
  fs::remove(privateDir());
  // The sentence differs from the one above because the folder is never opened, so its owner and
  // mode are not even looked at.
  fs::create_directory_symlink(temp.path(), privateDir());
  EXPECT_EQ(open(), "Cannot open private recovery storage.");
}

TEST_F(Storage, RefusesAnUnsafeLockFile) {
  // The first opening creates the lock file that the rest of the test damages.
  ASSERT_EQ(open(), "");
  fs::path lock = privateDir() / "network.lock";
  ::chmod(lock.c_str(), 0644);
  EXPECT_EQ(open(), kLocked);
  ::chmod(lock.c_str(), 0600);
  // A second name for the same file is refused through the link count, since the mode and owner
  // are still right.
  fs::create_hard_link(lock, temp.path() / "second-link");
  EXPECT_EQ(open(), kLocked);
  fs::remove(temp.path() / "second-link");
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(open(), kLocked);  // refused, not waited on
  fs::remove(lock);
  // The link has no target, so an opening that followed it would create one. The check after the
  // refusal makes sure it did not.
  fs::create_symlink(temp.path() / "target", lock);
  EXPECT_EQ(open(), "Cannot open the network configuration lock.");
  EXPECT_FALSE(fs::exists(temp.path() / "target"));
}

TEST_F(Storage, LockAdmitsOneOwnerAcrossProcessesAndDescriptors) {
  {
    // A second opening within the same process is refused too. Record locks owned by a process
    // would let it through.
    RecoveryStorage first(location());
    EXPECT_EQ(open(), kLocked);
  }
  // The pipe tells the parent that the child holds the lock. Without it, the check below could run
  // before the child got that far.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child must never return into the test framework, so exceptions are swallowed and it leaves
  // by _exit, which runs no destructors.
  if (child == 0) {
    try {
      RecoveryStorage held(location());
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(open(), kLocked);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The killed child had no chance to release anything. The kernel drops the lock with the
  // process, so a crash does not block the next start.
  EXPECT_EQ(open(), "");
}

TEST_F(Storage, ReadsOnlyASafeJournal) {
  // One storage stays open for the whole test, so the changes below show that the journal file is
  // checked on each read and not only at opening.
  RecoveryStorage storage(location());
  EXPECT_FALSE(storage.read().has_value());
  test::writeFile(journalFile(), "");
  ::chmod(journalFile().c_str(), 0600);
  // An empty journal is an empty string, while an absent one is no value. Callers can tell the two
  // apart.
  EXPECT_EQ(storage.read(), std::string());

  // The limit is inclusive: a journal of exactly kMaxJournalBytes is read, one byte more is
  // refused.
  test::writeFile(journalFile(), std::string(kMaxJournalBytes, 'x'));
  EXPECT_EQ(storage.read()->size(), kMaxJournalBytes);
  test::writeFile(journalFile(), std::string(kMaxJournalBytes + 1, 'x'));
  EXPECT_EQ(test::errorOf([&] { storage.read(); }), kUnsafe);

  test::writeFile(journalFile(), "{}");
  ::chmod(journalFile().c_str(), 0644);
  EXPECT_EQ(test::errorOf([&] { storage.read(); }), kUnsafe);
  ::chmod(journalFile().c_str(), 0600);
  ASSERT_EQ(::chown(journalFile().c_str(), 1, 0), 0);
  EXPECT_EQ(test::errorOf([&] { storage.read(); }), kUnsafe);
  ASSERT_EQ(::chown(journalFile().c_str(), 0, 0), 0);
  fs::create_hard_link(journalFile(), temp.path() / "second-link");
  EXPECT_EQ(test::errorOf([&] { storage.read(); }), kUnsafe);
  fs::remove(temp.path() / "second-link");
  // With mode, owner and link count put right, the same file reads again, so the refusals above
  // came from those properties and not from the content.
  EXPECT_EQ(storage.read(), "{}");

  fs::remove(journalFile());
  ASSERT_EQ(::mkfifo(journalFile().c_str(), 0600), 0);
  EXPECT_EQ(test::errorOf([&] { storage.read(); }), kUnsafe);  // refused, not waited on
  fs::remove(journalFile());
  test::writeFile(temp.path() / "target", "{}");
  fs::create_symlink(temp.path() / "target", journalFile());
  EXPECT_EQ(test::errorOf([&] { storage.read(); }), "Cannot open the network recovery journal.");
}

TEST_F(Storage, WritesReplaceTheJournalAtomically) {
  RecoveryStorage storage(location());
  storage.write("first");
  storage.write("second");
  EXPECT_EQ(storage.read(), "second");
  EXPECT_EQ(test::mode(journalFile()), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(privateDir())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Two writes later only the journal and the lock remain, so no temporary file outlives a
  // successful write.
  EXPECT_EQ(names, (std::vector<std::string>{"journal.json", "network.lock"}));

  // A writer killed between its write and its rename leaves only a hidden
  // temporary file, which readers never look at.
  fs::path stray = privateDir() / ".journal.json.6F1C2B1E-0000-4000-8000-000000000000.tmp";
  test::writeFile(stray, "partial");
  EXPECT_EQ(storage.read(), "second");
  // The leftover must not get in the way of a new checkpoint either.
  storage.write("third");
  EXPECT_EQ(storage.read(), "third");
}

// A system call made to fail, in a child process under a seccomp filter:
// only failure injection reaches these sentences on a healthy disk.
struct Fault {
  int syscall;
  // Narrows the fault to one file. Failing a call such as write everywhere would also break the
  // child's own report of the result.
  bool nextDescriptor = false;  // only on the descriptor the action opens next
  std::uint32_t flags = 0;      // only when the third argument has these flags
  int error = EIO;
};

// Builds a small program that the kernel runs on each later system call of this process. The
// checks are chained: if one does not match, the call is allowed, and if all match, it fails with
// the chosen error.
void installFilter(const Fault& fault, int descriptor) {
  std::vector<sock_filter> program;
  std::vector<std::size_t> checks;  // conditional jumps to the final "allow"
  // On a match the program goes on with the next instruction. The distance for a mismatch is not
  // known yet, so the position is noted and patched at the end.
  auto check = [&](std::uint32_t value) {
    checks.push_back(program.size());
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  // Each argument takes 8 bytes, so the third one starts 16 bytes after the first. The load reads
  // 4 bytes, which on a little-endian machine is the low half.
  auto argument = [](int index) { return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index); };
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  check(static_cast<std::uint32_t>(fault.syscall));
  if (fault.nextDescriptor) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)));
    check(static_cast<std::uint32_t>(descriptor));
  }
  if (fault.flags != 0) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)));
    // Masking first and comparing with the same flags accepts a call that has further flags too:
    // O_WRONLY | O_CREAT masked with O_CREAT leaves O_CREAT.
    program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, fault.flags));
    check(fault.flags);
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(fault.error)));
  const std::size_t allow = program.size();
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // Jumps count from the instruction after the jump. With the call number as the only check, the
  // program is load 0, check 1, error 2, allow 3, so the distance is 3 - 1 - 1 = 1, which skips
  // the error.
  for (std::size_t at : checks) program[at].jf = static_cast<std::uint8_t>(allow - at - 1);
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // The kernel demands this promise from a process without special rights before it takes a
  // filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
    ::_exit(2);
  }
}

// What `action` fails with while the fault holds.
std::string failureUnder(const Fault& fault, const std::function<void()>& action) {
  // A filter cannot be taken off again, so it is installed in a child process and only the
  // resulting text comes back.
  return test::textFromChild([&] {
    // dup picks the lowest free number, and closing it frees that number again. Nothing may open a
    // descriptor between here and the action, or the filter would watch the wrong one.
    const int next = ::dup(0);  // the lowest free descriptor: the action's next open takes it
    ::close(next);
    installFilter(fault, next);
    return test::errorOf(action);
  });
}

// Every failed read, write, sync or rename of the storage gives its own
// sentence; a failed checkpoint leaves the journal as it was and no
// temporary file behind.
TEST_F(Storage, EveryFailedJournalOperationHasItsSentence) {
  {
    // Leaves a known journal and releases the lock before the cases open the storage again.
    RecoveryStorage storage(location());
    storage.write("before");
  }
  struct Case {
    const char* what;
    Fault fault;
    std::function<void(const RecoveryStorage&)> action;  // on storage opened before the fault
    std::string sentence;
  } cases[] = {
      {"read", {SYS_read, true}, [](const RecoveryStorage& s) { s.read(); },
       "Cannot read the network recovery journal."},
      {"create", {SYS_openat, false, O_CREAT, EACCES}, [](const RecoveryStorage& s) { s.write("after"); },
       "Cannot create a network recovery checkpoint."},
      {"write", {SYS_write, true, 0, ENOSPC}, [](const RecoveryStorage& s) { s.write("after"); },
       "Cannot write a network recovery checkpoint."},
      {"sync", {SYS_fsync, true}, [](const RecoveryStorage& s) { s.write("after"); },
       "Cannot commit the network recovery checkpoint."},
      {"rename", {SYS_renameat, false, 0, EIO}, [](const RecoveryStorage& s) { s.write("after"); },
       "Cannot commit the network recovery checkpoint."},
  };
  for (const Case& c : cases) {
    // Opened in the parent before the fault exists, so opening cannot fail here. The child
    // inherits the open storage, and only the action runs under the filter.
    RecoveryStorage storage(location());
    EXPECT_EQ(failureUnder(c.fault, [&] { c.action(storage); }), c.sentence) << c.what;
    // The parent has no filter, so it sees what the failed action really left on disk.
    EXPECT_EQ(storage.read(), "before") << c.what;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(privateDir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"journal.json", "network.lock"})) << c.what;
  }

  // Opening the storage: its folders and the sync of their entries.
  const Fault mkdirFails{SYS_mkdirat, false, 0, EACCES};
  // Not tied to a descriptor, so the first sync during opening already fails.
  const Fault syncFails{SYS_fsync};
  const Fault openFails{SYS_openat};
  auto openStorage = [&] { RecoveryStorage storage(location()); };
  // The folders are all present at this point, so opening syncs the private folder even when it
  // had nothing to create.
  EXPECT_EQ(failureUnder(syncFails, openStorage), "Cannot sync the private recovery directory.");
  EXPECT_EQ(failureUnder(openFails, openStorage), "Cannot open the recovery directory.");
  // Removing one level at a time decides which folder is the first to be created, and so which
  // sentence appears: first the private folder, then the recovery folder above it.
  fs::remove_all(privateDir());
  EXPECT_EQ(failureUnder(mkdirFails, openStorage), "Cannot create private recovery storage.");
  fs::remove_all(base());
  EXPECT_EQ(failureUnder(mkdirFails, openStorage), "Cannot create the recovery directory.");
}

}  // namespace
}  // namespace mb::netplan
