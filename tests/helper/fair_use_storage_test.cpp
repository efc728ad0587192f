// The fair-use ledger's storage on a real file system (as root, and as an
// ordinary user in a child process): the walk, the private directory, the
// ledger file's checks and its atomic replacement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "helper/fair_use_ledger.h"
#include "helper/fair_use_storage.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb::helper {
namespace {

namespace fs = std::filesystem;

// Serves as both user and group id for the non-root side of these tests. Giving files to it with
// chown needs root, so the cases that do so cannot pass as an ordinary user.
constexpr uid_t kNobody = 65534;

// Only the temporary directory exists at first; "lib" and everything below it is left for open()
// or for a test to create. Each open() builds a new FairUseDirectory over the same paths, so a
// second one sees only what reached the disk. The last argument is the directory that the parent
// path must lie under.
struct Storage {
  test::TempDir temp;
  std::string parent() const { return (temp.path() / "lib" / "marrowby-native").string(); }
  fs::path directory() const { return fs::path(parent()) / ".root-network"; }
  FairUseDirectory open(bool requireRoot = true) const {
    return FairUseDirectory(parent(), ".root-network", "fair-use.json", requireRoot, temp.path().string());
  }
};

TEST(FairUseStorage, CreatesPrivateFoldersAndReplacesTheFileAtomically) {
  Storage s;
  FairUseDirectory store = s.open();
  EXPECT_EQ(test::mode(fs::path(s.parent()).parent_path()), 0700u);
  EXPECT_EQ(test::mode(s.parent()), 0700u);
  EXPECT_EQ(test::mode(s.directory()), 0700u);
  // No ledger yet is an empty result, not an error.
  EXPECT_FALSE(store.read().has_value());

  FairUseLedger ledger;
  ledger.record(4096, 1767225600);
  store.write(ledger.encoded());
  EXPECT_EQ(test::mode(s.directory() / "fair-use.json"), 0600u);
  // A checkpoint interrupted before its rename leaves a stray temporary file
  // that nothing reads.
  test::writeFile(s.directory() / ".fair-use.json.E621E1F8-C36C-495A-93FC-0C247A3E6E5F.tmp", "{garbage");
  // Newly opened objects do the reading here, so the contents must come from the file and not from
  // anything `store` remembers.
  ASSERT_TRUE(s.open().read().has_value());
  EXPECT_EQ(FairUseLedger::load(*s.open().read()).buckets(), ledger.buckets());
  ledger.record(1, 1767225700);
  store.write(ledger.encoded());
  EXPECT_EQ(*store.read(), ledger.encoded());
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s.directory())) ++files;
  EXPECT_EQ(files, 2);  // the ledger and the old stray file, no new temporary
}

TEST(FairUseStorage, RefusesUnsafeLocations) {
  struct Case {
    const char* name;
    // Runs before the storage is opened, on a temporary directory of its own, so one case's links
    // and modes cannot affect the next.
    std::function<void(const Storage&)> arrange;
    std::string error;
  } cases[] = {
      {"a symbolic link for the private folder",
       [](const Storage& s) {
         fs::create_directories(s.parent());
         fs::create_directory(s.temp / "elsewhere");
         fs::create_directory_symlink(s.temp / "elsewhere", s.directory());
       },
       "Cannot open fair-use storage."},
      {"a symbolic link in the path",
       [](const Storage& s) {
         fs::create_directory(s.temp / "real");
         fs::create_directory_symlink(s.temp / "real", s.temp / "lib");
       },
       "The fair-use path contains an inaccessible directory or symbolic link."},
      {"a file in the path",
       [](const Storage& s) { test::writeFile(s.temp / "lib", "x"); },
       "The fair-use path contains an inaccessible directory or symbolic link."},
      {"a private folder open to others",
       [](const Storage& s) {
         fs::create_directories(s.directory());
         // Set explicitly because the mode that create_directories gives depends on the umask.
         fs::permissions(s.directory(), fs::perms(0755));
       },
       "Fair-use storage is not a private directory."},
      {"a private folder of another user",
       [](const Storage& s) {
         fs::create_directories(s.directory());
         // With the mode already private, the owner is the only thing left to refuse.
         fs::permissions(s.directory(), fs::perms(0700));
         ASSERT_EQ(::chown(s.directory().c_str(), kNobody, kNobody), 0);
       },
       "Fair-use storage is not a private directory."},
  };
  for (const Case& c : cases) {
    Storage s;
    c.arrange(s);
    EXPECT_EQ(test::errorOf([&] { s.open(); }), c.error) << c.name;
    // This looks through the linked folder's target: a refusal must also leave nothing written
    // there. Cases without "elsewhere" pass trivially.
    EXPECT_FALSE(fs::exists(fs::path(s.temp.path() / "elsewhere" / "fair-use.json"))) << c.name;
  }
}

TEST(FairUseStorage, RefusesBadNames) {
  Storage s;
  const std::string longName(128, 'a');
  for (auto [parent, sub, name] : {std::tuple<std::string, std::string, std::string>{"relative/path", ".root-network", "f"},
                                   {s.parent(), "..", "f"},
                                   {s.parent(), ".root-network", "a/b"},
                                   {s.parent(), ".root-network", ""},
                                   {s.parent(), "same", "same"},
                                   {s.parent(), ".root-network", longName},
                                   {s.parent() + "/../x", ".root-network", "f"}}) {
    EXPECT_EQ(test::errorOf([&] { FairUseDirectory(parent, sub, name, true, s.temp.path().string()); }),
              "Invalid fair-use ledger location.")
        << parent << " " << sub << " " << name;
  }
  // An absolute, well-formed path is still refused when it lies outside the given root.
  EXPECT_EQ(test::errorOf([&] { FairUseDirectory("/other/place", ".root-network", "f", true, s.temp.path().string()); }),
            "Invalid fair-use ledger location.");
}

TEST(FairUseStorage, RefusesLedgersThatAreNotSingleRegularFiles) {
  Storage s;
  FairUseDirectory store = s.open();
  const fs::path ledger = s.directory() / "fair-use.json";

  test::writeFile(s.temp / "other", "{\"version\":1,\"buckets\":[]}");
  fs::create_hard_link(s.temp / "other", ledger);
  EXPECT_EQ(test::errorOf([&] { store.read(); }), "Unsafe fair-use ledger.");
  // The new file takes over the name, so the link count of "other" drops from 2 to 1. The two
  // texts differ in key order, so a write through the shared inode would show in the next check.
  store.write("{\"buckets\":[],\"version\":1}");  // the next checkpoint replaces the link
  EXPECT_EQ(fs::hard_link_count(s.temp / "other"), 1u);
  EXPECT_EQ(test::readFile(s.temp / "other"), "{\"version\":1,\"buckets\":[]}");
  fs::remove(ledger);

  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0);  // must not block
  EXPECT_EQ(test::errorOf([&] { store.read(); }), "Unsafe fair-use ledger.");
  fs::remove(ledger);

  // The target is an existing regular file, so following the link would open it; the different
  // message shows that the open itself is refused.
  fs::create_symlink(s.temp / "other", ledger);
  EXPECT_EQ(test::errorOf([&] { store.read(); }), "Cannot open the fair-use ledger.");
  fs::remove(ledger);

  test::writeFile(ledger, std::string(2000001, ' '));
  EXPECT_EQ(test::errorOf([&] { store.read(); }), "Unsafe fair-use ledger.");
}

TEST(FairUseStorage, WorksForAnOrdinaryUserWithoutTheRootRule) {
  Storage s;
  // Done while still root, so that the child can create its folders in here.
  ASSERT_EQ(::chown(s.temp.path().c_str(), kNobody, kNobody), 0);
  const pid_t child = ::fork();
  // The child reports through its exit code, since a failed expectation there would stay in its
  // own copy of the test state. 10 means the identity change failed, 11 a wrong read, 12 an
  // exception and 13 a missing root refusal. _exit skips destructors, so the child never destroys
  // its copy of `s`.
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    try {
      s.open(false).write("{\"buckets\":[],\"version\":1}");
      if (s.open(false).read() != "{\"buckets\":[],\"version\":1}") ::_exit(11);
    } catch (...) {
      ::_exit(12);
    }
    // The folder now exists and belongs to kNobody, so the same location that just worked must
    // fail once root ownership is required.
    const std::string rooted = test::errorOf([&] { s.open(true); });
    ::_exit(rooted == "Fair-use storage is not a private directory." ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mb::helper
