/*
 * Exercises directory creation, atomic writing, bounded reading, plist parsing and the identity
 * values taken from it, using real files and a real environment. The tests that touch files work
 * in a TempDir of their own, so they share no paths. The plist and identity tests share kInfo:
 * parsePlist turns it into a Json, and AppIdentity picks the version and URL out of that.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/identity.h"
#include "base/core/plist.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

using test::mode;
using test::TempDir;

TEST(SecureDirectory, CreatesEveryMissingLevelPrivateWhateverTheUmask) {
  // A mask of 0 strips nothing, so a plain mkdir at 0777 would leave 0777 there and 0755 under
  // 022. On failure the mask prints in decimal: 022 shows as 18.
  for (mode_t mask : {022, 077, 0}) {
    TempDir dir;
    // The umask belongs to the whole process, so the old one goes back before the checks, once the
    // directories exist.
    const mode_t old = ::umask(mask);
    secureDirectory(dir / "a/b/c");
    ::umask(old);
    EXPECT_EQ(mode(dir / "a"), 0700u) << mask;
    EXPECT_EQ(mode(dir / "a/b"), 0700u) << mask;
    EXPECT_EQ(mode(dir / "a/b/c"), 0700u) << mask;
  }
}

TEST(SecureDirectory, TightensAnExistingDirectory) {
  TempDir dir;
  ::mkdir((dir / "open").c_str(), 0755);
  ::chmod((dir / "open").c_str(), 0755);
  secureDirectory(dir / "open");
  EXPECT_EQ(mode(dir / "open"), 0700u);
}

TEST(SecureDirectory, FailsWhenAComponentIsAFile) {
  TempDir dir;
  test::writeFile(dir / "file", "x");
  // A regular file in the middle of the path surfaces as the system's error, not as an AppError.
  EXPECT_THROW(secureDirectory(dir / "file/sub"), std::system_error);
}

TEST(AtomicWrite, ReplacesWholeWithMode0600AndLeavesNoTemporaryFile) {
  TempDir dir;
  test::writeFile(dir / "f", "old");
  ::chmod((dir / "f").c_str(), 0644);
  // The old file was 0644, so 0600 afterwards shows that the write does not carry over the mode of
  // what it replaces.
  atomicWrite(dir / "f", "new content");
  EXPECT_EQ(test::readFile(dir / "f"), "new content");
  EXPECT_EQ(mode(dir / "f"), 0600u);
  // The iterator skips the dot entries, so the count is 1 for "f" alone and 2 if a temporary file
  // stayed behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ReadFileBounded, ReportsAbsenceAndRefusesOversizedFiles) {
  TempDir dir;
  // Absence is an empty optional, not an exception, so callers can tell it from an unreadable
  // file.
  EXPECT_FALSE(readFileBounded(dir / "missing", 10).has_value());
  test::writeFile(dir / "f", "12345");
  // The limit is inclusive: five bytes pass with a limit of 5 and throw with 4.
  EXPECT_EQ(*readFileBounded(dir / "f", 5), "12345");
  EXPECT_THROW(readFileBounded(dir / "f", 4), AppError);
  EXPECT_THROW(readFileBounded(dir.path(), 4), std::system_error);  // a directory
}

// The URL is padded with two leading spaces and a trailing newline on purpose, for the trimming
// test below. The DOCTYPE with an external identifier and the XML comment must both be accepted.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleShortVersionString</key><string>2.1.0</string>
  <key>MarrowbyDefaultSubscriptionURL</key><string>  https://example.org/sub.yaml
</string>
  <key>Count</key><integer>-42</integer>
  <key>Ratio</key><real>1.5</real>
  <key>On</key><true/>
  <key>List</key><array><string>a</string><false/></array>
  <!-- a comment -->
</dict>
</plist>)";

TEST(Plist, ReadsTheValuesOfAnInfoPlist) {
  const Json info = parsePlist(kInfo);
  EXPECT_EQ(info["CFBundleShortVersionString"], "2.1.0");
  EXPECT_EQ(info["Count"], -42);
  EXPECT_EQ(info["Ratio"], 1.5);
  EXPECT_EQ(info["On"], true);
  EXPECT_EQ(info["List"], Json::parse(R"(["a",false])"));
}

// Every document here must raise AppError, and a failed check prints the document itself.
TEST(Plist, RefusesAnythingOutsideTheFormat) {
  const char* cases[] = {
      // An internal subset could declare entities.
      R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY x "boom">]><plist><dict><key>a</key><string>&x;</string></dict></plist>)",
      // An external entity must never be fetched.
      R"(<?xml version="1.0"?><!DOCTYPE plist [<!ENTITY x SYSTEM "file:///etc/passwd">]><plist><dict><key>a</key><string>&x;</string></dict></plist>)",
      R"(<plist><dict><key>a</key></dict></plist>)",                                   // key without value
      R"(<plist><dict><key>a</key><string>1</string><key>a</key><string>2</string></dict></plist>)",  // duplicate
      R"(<plist><dict><key>a</key><integer>1x</integer></dict></plist>)",
      R"(<plist><dict><key>a</key><script/></dict></plist>)",                          // unknown element
      R"(<plist><dict>text<key>a</key><true/></dict></plist>)",                        // stray text
      R"(<notplist><dict/></notplist>)",
      R"(<plist><dict/><dict/></plist>)",
      R"(<plist><dict>)",
  };
  for (const char* c : cases) EXPECT_THROW(parsePlist(c), AppError) << c;
}

TEST(AppIdentity, FallsBackAndTrimsAsTheBundleKeysSay) {
  const Json info = parsePlist(kInfo);
  EXPECT_EQ(AppIdentity::versionFrom(info), "2.1.0");
  EXPECT_EQ(AppIdentity::subscriptionURLFrom(info), "https://example.org/sub.yaml");
  // The fallback version serves both when there is no plist and when the key holds a number
  // instead of a string. The URL falls back to an empty string in the same two situations.
  EXPECT_EQ(AppIdentity::versionFrom(std::nullopt), "2.0.0-beta.1");
  EXPECT_EQ(AppIdentity::versionFrom(Json{{"CFBundleShortVersionString", 3}}), "2.0.0-beta.1");
  EXPECT_EQ(AppIdentity::subscriptionURLFrom(Json{{"MarrowbyDefaultSubscriptionURL", 5}}), "");
  EXPECT_EQ(AppIdentity::subscriptionURLFrom(std::nullopt), "");
}

TEST(AppIdentity, StateDirectoryFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the text that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(stateDirectory(), std::filesystem::path("/tmp/cfg/Marrowby"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(stateDirectory(), std::filesystem::path("/home/u/.config/Marrowby"));
  // An unset variable is removed again rather than left as an empty one; old is used here only as
  // a was-it-set flag.
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace mb
