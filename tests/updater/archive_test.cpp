// The update archive check on archives from the real producers and on
// hostile ones written byte by byte (fixtures/zips.py), and the extractor
// against Info-ZIP unzip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/core/unique_fd.h"
#include "tests/support/error_of.h"
#include "tests/updater/fixture.h"
#include "updater/archive_policy.h"
#include "updater/text_fold.h"
#include "updater/zip_extract.h"

namespace mb::updater {
namespace {

using mb::test::errorOf;

// The archives are made once for the whole suite and shared by its tests, so a test that needs to
// alter one must work on a copy, as verdictWhenShrunk() does.
class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    // The script's single argument is the folder it fills; archive() then finds each result there
    // by its name without the ".zip".
    const mb::test::ProcessResult made =
        test::runProcess({"/usr/bin/python3", test::fixture("zips.py"), dir_->path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path archive(const std::string& name) { return *dir_ / (name + ".zip"); }

  static test::TempDir* dir_;
};
test::TempDir* ArchiveTest::dir_ = nullptr;

// The verdict on a copy of `zip` that the kernel cuts to `size` bytes just
// before the check's read number `read` (from 1) of it: fanotify holds each
// read until it is answered here.
std::string verdictWhenShrunk(const std::filesystem::path& zip, int read, std::uintmax_t size) {
  // Cutting the shared archive itself would spoil it for the tests that run later, so the copy
  // lives in a folder of its own that goes away on return.
  test::TempDir dir;
  const std::filesystem::path copy = dir / "shrinking.zip";
  std::filesystem::copy_file(zip, copy);
  // Permission events need a content class group, and creating one takes administrator rights.
  // Without them the function returns a "fanotify: ..." text, which matches no expected verdict
  // and so fails the test with the cause in view.
  const UniqueFd watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  // The mark covers this one file only, so reads of other files by either thread are never held.
  if (!watch || ::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, copy.c_str()) != 0) {
    return std::string("fanotify: ") + std::strerror(errno);
  }
  std::atomic<bool> done = false;
  std::string verdict;
  // The check needs a thread of its own: each of its reads blocks until the loop below answers, so
  // running it on this thread would deadlock.
  std::thread check([&] {
    verdict = errorOf([&] { (void)validateArchive(copy); });
    // Set last, after the verdict is stored, because the loop below stops answering reads once it
    // sees this flag.
    done = true;
  });
  int reads = 0;
  while (!done) {
    pollfd ready{watch.get(), POLLIN, 0};
    // The 20 ms limit lets the loop notice `done` even though no further event arrives after the
    // check's last read.
    if (::poll(&ready, 1, 20) <= 0) continue;
    // One read can return several events back to back, hence the aligned buffer and the walk with
    // FAN_EVENT_NEXT.
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t length = ::read(watch.get(), buffer, sizeof buffer);
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, length);
         event = FAN_EVENT_NEXT(event, length)) {
      if ((event->mask & FAN_ACCESS_PERM) != 0) {
        // The cut comes before the answer, so the held read already meets the shortened file. If
        // `read` is larger than the number of reads the check makes, the file is never cut.
        if (++reads == read) std::filesystem::resize_file(copy, size);
        // Each held read has to be answered, including those that are not the chosen one, or the
        // checking thread would stay blocked and join() would never return.
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(watch.get(), &allow, sizeof allow);
      }
      // The kernel opens a descriptor for each event, and it belongs to this process once
      // received.
      if (event->fd >= 0) ::close(event->fd);
    }
  }
  // Joining first makes the plain string `verdict` readable here without a lock.
  check.join();
  return verdict;
}

TEST_F(ArchiveTest, GivesEachArchiveItsVerdict) {
  const std::string unsafe = "Unsafe ZIP entry.";
  const std::string limits = "Invalid ZIP directory limits.";
  const std::string multipart = "Unsupported multipart ZIP.";
  const std::string extra = "Unsupported ZIP extra field.";
  // An empty verdict means that validateArchive() does not throw. "bomb", "crc-wrong" and
  // "deflate-truncated" are accepted here although their data is bad, and are refused only on
  // extraction, which RefusesDataThatBreaksItsDeclaredSizeOrChecksum covers. Neighbouring names
  // such as "zipfile-19999" and "zipfile-20000", or "one-gib" and "one-gib-and-a-byte", pin the
  // two sides of a limit.
  const std::map<std::string, std::string> verdicts = {
      {"infozip-default", ""},
      {"infozip-X", ""},
      {"infozip-stored", ""},
      {"infozip-descriptors", ""},
      {"infozip-streamed", ""},
      {"infozip-9", unsafe},  // compression-option flag bits
      {"infozip-1", unsafe},
      {"infozip-encrypted", unsafe},
      {"infozip-symlink", unsafe},
      {"infozip-zip64", limits},
      {"zipfile-stored", ""},
      {"zipfile-deflated-1", ""},
      {"zipfile-deflated-9", ""},
      {"zipfile-unseekable", ""},
      {"zipfile-comment", ""},
      {"zipfile-19999", ""},
      {"zipfile-20000", limits},
      {"zipfile-bzip2", unsafe},
      {"zipfile-lzma", unsafe},
      {"zipfile-zip64", extra},
      {"zipfile-stray-byte", multipart},
      {"plain", ""},
      {"folder-entry", ""},
      {"no-unix-mode", ""},
      {"deflated", ""},
      {"descriptor-signed", ""},
      {"descriptor-bare", ""},
      {"timestamps-extra", ""},
      {"one-gib", ""},
      {"bomb", ""},
      {"crc-wrong", ""},
      {"deflate-truncated", ""},
      {"descriptor-wrong", "Invalid ZIP data descriptor."},
      {"name-traversal", unsafe},
      {"name-outside", unsafe},
      {"name-backslash", unsafe},
      {"name-colon", unsafe},
      {"name-double-slash", unsafe},
      {"name-dot", unsafe},
      {"name-nul", unsafe},
      {"name-bad-utf8", unsafe},
      {"duplicate", unsafe},
      {"case-twin", unsafe},
      {"nfd-twin", unsafe},
      {"symlink-mode", unsafe},
      {"fifo-mode", unsafe},
      {"encrypted-flag", unsafe},
      {"method-12", unsafe},
      {"zip64-size", unsafe},
      {"zip64-extra", extra},
      {"extra-5855-short", extra},
      {"extra-overrun", extra},
      {"extra-stray-bytes", "Truncated ZIP metadata."},
      {"local-extra-bad", extra},
      {"local-name-differs", "ZIP entry names disagree."},
      {"local-method-differs", "ZIP local and central headers disagree."},
      {"local-flags-differ", "ZIP local and central headers disagree."},
      {"bad-local-signature", "ZIP local and central headers disagree."},
      {"shared-header-same-name", unsafe},
      {"shared-header-other-name", "ZIP entry names disagree."},
      {"sizes-disagree", "ZIP entry sizes disagree."},
      {"overlaps-directory", "ZIP entry overlaps the directory."},
      {"local-beyond-directory", "Invalid ZIP local record bounds."},
      {"local-inside-data", "Overlapping ZIP entries."},
      {"missing-executable", "ZIP does not contain the native app bundle."},
      {"directory-leftover", "ZIP does not contain the native app bundle."},
      {"bad-directory-signature", "Invalid ZIP directory record."},
      {"zero-entries", limits},
      {"entries-mismatch", limits},
      {"directory-size-off", limits},
      {"other-disk", multipart},
      {"no-end-record", multipart},
      {"one-gib-and-a-byte", "The expanded update exceeds 1 GB."},
      {"empty", "Invalid ZIP archive."},
      {"short-21", "Invalid ZIP archive."},
  };
  // Equal counts, together with the loop below that opens each named archive, mean that the folder
  // and the table hold the same names. A new archive in the script therefore needs a row here.
  std::size_t made = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_->path())) {
    if (entry.path().extension() == ".zip") ++made;
  }
  EXPECT_EQ(made, verdicts.size()) << "every archive the script makes has a verdict here";
  for (const auto& [name, verdict] : verdicts) {
    EXPECT_EQ(errorOf([&] { (void)validateArchive(archive(name)); }), verdict) << name;
  }
  // A missing path and a folder are reported in the system's own words, not as a malformed ZIP.
  EXPECT_EQ(errorOf([&] { (void)validateArchive(dir_->path() / "missing.zip"); }), "No such file or directory.");
  EXPECT_EQ(errorOf([&] { (void)validateArchive(dir_->path()); }), "Is a directory.");

  // An archive that shrinks while it is checked: cut off just before the
  // check's nth read of it. The reads are the end record's search window,
  // the directory, then the window of local records.
  struct Shrink {
    const char* name;
    int read;
    std::uintmax_t size;
    std::string verdict;
  };
  const std::uintmax_t plain = std::filesystem::file_size(archive("plain"));
  // An end record without a comment takes 22 bytes, so cutting 30 also removes the last 8 bytes of
  // the directory, after the first read has already found the end record. Ten bytes are less than
  // the 30 fixed bytes of a local header. The last row asks for a fourth read: with only three
  // made, the cut never happens and the verdict stays empty.
  for (const Shrink& c : {Shrink{"before the directory", 2, plain - 30, "Truncated ZIP directory."},
                          Shrink{"before the first local header", 3, 10, "Truncated ZIP local record."},
                          Shrink{"after the last read", 4, 0, ""}}) {
    EXPECT_EQ(verdictWhenShrunk(archive("plain"), c.read, c.size), c.verdict) << c.name;
  }
}

// Two folded names are compared with each other and not with a fixed text, so the test leaves open
// which normal form foldName() produces. For example, c3 89 is an upper-case E with an acute
// accent; lowered and decomposed it becomes e followed by cc 81, the same as the second spelling.
TEST(ArchiveNames, FoldCaseAndNormalisationTogether) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Marrowby.app/README", "Marrowby.app/readme", true},
      {"caf\xc3\xa9", "cafe\xcc\x81", true},        // precomposed and combining accent
      {"CAF\xc3\x89", "cafe\xcc\x81", true},        // upper case precomposed
      {"\xef\xac\x81", "fi", false},                // a ligature is not decomposed canonically
      {"\xc3\x9f", "ss", false},                    // lower case, not case folding
      {"\xe2\x84\xab", "\xc3\xa5", true},           // the Kelvin-like Angstrom sign is canonically A-ring
      {"a", "b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(foldName(c.a) == foldName(c.b), c.same) << c.a << " / " << c.b;
}

// Names, bytes and permission bits of every file and folder below `root`.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  // Keys are paths relative to `root`, and the map sorts them, so trees in different places
  // compare equal whatever order the iteration gives.
  std::map<std::string, std::string> out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    // lstat() describes a link itself and not its target.
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    const std::string rel = std::filesystem::relative(item.path(), root).string();
    // The bits are printed in decimal: a folder with mode 0755 gives "493:dir". Whatever is not a
    // regular file is also recorded as "dir".
    out[rel] = std::to_string(st.st_mode & 07777) + ":" + (S_ISREG(st.st_mode) ? test::readFile(item.path()) : "dir");
  }
  return out;
}

// Checks and extracts through one descriptor, so both steps work on the same open file even if the
// path were replaced in between. Returns the error text, or "" on success. A refused archive
// throws before `into` is created.
std::string expand(const std::filesystem::path& zip, const std::filesystem::path& into) {
  return errorOf([&] {
    UniqueFd fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    const std::vector<ArchiveEntry> entries = validateArchive(fd.get());
    std::filesystem::create_directories(into);
    extractArchive(fd.get(), entries, into);
  });
}

TEST_F(ArchiveTest, ExpandsWhatUnzipExpands) {
  // These names all have an empty verdict in the table above, so a failure here points at the
  // extraction or at a difference from unzip.
  for (const std::string name : {"infozip-default", "infozip-stored", "infozip-descriptors", "infozip-streamed",
                                 "zipfile-stored", "zipfile-deflated-9", "zipfile-unseekable", "deflated",
                                 "descriptor-bare", "folder-entry"}) {
    test::TempDir out;
    // Stops at the first failure, since comparing a half-written tree would only add noise.
    ASSERT_EQ(expand(archive(name), out / "ours"), "") << name;
    std::filesystem::create_directories(out / "unzip");
    const mb::test::ProcessResult unzip =
        test::runProcess({"/usr/bin/unzip", "-q", archive(name).string(), "-d", (out / "unzip").string()});
    ASSERT_EQ(unzip.status, 0) << name << unzip.err;
    // unzip keeps the archived bits under the umask, folders included; ours
    // makes folders 0755 and files at most 0755, which the archives hold.
    EXPECT_EQ(tree(out / "ours"), tree(out / "unzip")) << name;
  }
}

TEST_F(ArchiveTest, GivesFilesWithoutAUnixModeReadableBits) {
  test::TempDir out;
  ASSERT_EQ(expand(archive("no-unix-mode"), out / "x"), "");
  // The mode is compared exactly: readable by everyone, writable by the owner, and no execute bit.
  EXPECT_EQ(mb::test::mode(out / "x" / "Marrowby.app" / "Contents" / "Resources" / "a"), 0644u);
}

TEST_F(ArchiveTest, RefusesDataThatBreaksItsDeclaredSizeOrChecksum) {
  // validateArchive() accepts these four, so the error comes from extractArchive() reading the
  // data itself.
  for (const std::string name : {"bomb", "crc-wrong", "deflate-truncated", "one-gib"}) {
    test::TempDir out;
    EXPECT_EQ(expand(archive(name), out / "x"), "The update archive could not be expanded.") << name;
    // Nothing beyond the declared size reached the disk.
    const std::filesystem::path bomb = out / "x" / "Marrowby.app" / "a";
    // The file may be absent, either because extraction left none or because the archive has no
    // entry of that name; only a file that exists is measured.
    if (std::filesystem::exists(bomb)) {
      EXPECT_LE(std::filesystem::file_size(bomb), 10u) << name;
    }
  }
  // Nothing is written over an existing file or through a link.
  test::TempDir out;
  std::filesystem::create_directories(out / "x");
  // The link leads from x/Marrowby.app back to the outer folder. An extractor that followed it
  // would create Contents beside x, which is what the last check looks for.
  std::filesystem::create_directory_symlink(out.path(), out / "x" / "Marrowby.app");
  EXPECT_EQ(expand(archive("plain"), out / "x"), "Not a directory.");
  EXPECT_FALSE(std::filesystem::exists(out / "Contents"));
}

}  // namespace
}  // namespace mb::updater
