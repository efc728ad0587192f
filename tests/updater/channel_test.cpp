#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/core/fs.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "updater/channel.h"

namespace mb::updater {
namespace {

TEST(DefaultChannel, ComesFromUpdateSettingsOrTheVersion) {
  struct Case {
    std::optional<std::string> settings;
    const char* version;
    const char* channel;
  } cases[] = {
      {std::nullopt, "2.1.0-beta.2", "beta"},
      {std::nullopt, "2.1.0", "stable"},
      {R"({"channel":"beta"})", "2.1.0", "beta"},
      {R"({"channel":"stable"})", "2.1.0-rc.1", "stable"},
      {R"({"channel":"nightly"})", "2.1.0", "stable"},
      {R"({"channel":"beta",)", "2.1.0", "stable"},
      {R"(["beta"])", "2.1.0-x", "beta"},
      {"{\"channel\":\"beta\",\"pad\":\"" + std::string(65536, ' ') + "\"}", "2.1.0", "stable"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.settings) {
      secureDirectory(dir.path() / "updates");
      test::writeFile(dir.path() / "updates/settings.json", *c.settings);
    }
    EXPECT_EQ(defaultChannel(dir.path(), c.version), c.channel) << c.settings.value_or("none") << " " << c.version;
  }
}

// A FIFO where the settings belong is passed over like any unreadable file
// instead of blocking the start.
TEST(DefaultChannel, AFifoAsTheUpdateSettingsIsIgnored) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "updates");
  ASSERT_EQ(::mkfifo((dir.path() / "updates/settings.json").c_str(), 0600), 0);
  EXPECT_EQ(defaultChannel(dir.path(), "2.1.0"), "stable");
}

}  // namespace
}  // namespace mb::updater
