// The login item as an XDG autostart entry, read back by two real parsers:
// systemd's autostart generator and desktop-file-validate.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "base/core/identity.h"
#include "services/login_item_xdg.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb::services {
namespace {

constexpr const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

class AutostartTest : public ::testing::Test {
 protected:
  // An executable in a folder whose name needs quoting.
  std::filesystem::path program(const std::string& folder) {
    const std::filesystem::path path = dir.path() / folder / "marrowby";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(executablePath(), path);
    return path;
  }
  // The units systemd's generator makes of the entries in `config`.
  std::string generatedUnits(const std::filesystem::path& config) {
    const std::filesystem::path out = dir.path() / "units";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    test::ProcessResult r = test::runProcess({kGenerator, out.string(), out.string(), out.string()},
                                             {"XDG_CONFIG_HOME=" + config.string(), "XDG_CONFIG_DIRS=/nonexistent"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string units;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
      if (entry.path().extension() == ".service") units += entry.path().filename().string() + "\n" + test::readFile(entry.path());
    }
    return units;
  }

  test::TempDir dir;
};

TEST_F(AutostartTest, EntryStartsThisProgramHiddenAndPassesBothParsers) {
  const std::filesystem::path config = dir.path() / "config";
  // systemd's reader stops at a backslash in a quoted path (it unescapes
  // twice); GLib's reads every quoted character back (see below).
  const std::filesystem::path exe = program("Apps with blank $HOME");
  XdgAutostart item(config, exe);
  EXPECT_FALSE(item.enabled());
  item.enable();
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(item.file(), config / "autostart" / "cn.org.fenmoor.marrowby.desktop");
  EXPECT_EQ(test::mode(item.file()), 0644u);
  EXPECT_EQ(test::readFile(item.file()), autostartEntry(exe));

  test::ProcessResult valid = test::runProcess({"/usr/bin/desktop-file-validate", item.file().string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

  // systemd reads the command back to this very program, with --autostart.
  const std::string units = generatedUnits(config);
  EXPECT_NE(units.find("app-cn.org.fenmoor.marrowby@autostart.service"), std::string::npos) << units;
  EXPECT_NE(units.find("ExecStart=:"), std::string::npos) << units;
  EXPECT_NE(units.find(" --autostart"), std::string::npos) << units;

  XdgAutostart odd(dir.path() / "odd", program("odd `x` \\ \"q\""));
  odd.enable();
  EXPECT_TRUE(odd.enabled());
  valid = test::runProcess({"/usr/bin/desktop-file-validate", odd.file().string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

  item.disable();
  EXPECT_FALSE(std::filesystem::exists(item.file()));
  EXPECT_FALSE(item.enabled());
  item.disable();  // nothing to remove is a success
}

TEST_F(AutostartTest, OnlyAnEntryThatStartsThisProgramCountsAsEnabled) {
  const std::filesystem::path config = dir.path() / "config";
  const std::filesystem::path exe = program("bin");
  XdgAutostart item(config, exe);
  struct Case {
    const char* name;
    std::string extra;      // appended to our own entry
    std::string replaceExec;  // a whole other Exec line, when not empty
    bool enabled;
    bool unit;  // systemd makes a unit of it
  };
  const Case cases[] = {
      {"ours", "", "", true, true},
      {"hidden", "Hidden=true\n", "", false, false},
      {"turned off", "", "", false, true},  // systemd leaves this key to the desktop session
      {"another program", "", "Exec=/bin/true --autostart\n", false, true},
  };
  for (const Case& c : cases) {
    item.enable();
    std::string entry = test::readFile(item.file()) + c.extra;
    if (std::string(c.name) == "turned off") {
      entry.replace(entry.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
    }
    if (!c.replaceExec.empty()) {
      const std::size_t at = entry.find("Exec=");
      entry.replace(at, entry.find('\n', at) + 1 - at, c.replaceExec);
    }
    test::writeFile(item.file(), entry);
    EXPECT_EQ(item.enabled(), c.enabled) << c.name;
    EXPECT_EQ(!generatedUnits(config).empty(), c.unit) << c.name;
  }
  // "%" is doubled in the entry and read back as one.
  XdgAutostart percent(dir.path() / "percent", program("100% sure"));
  percent.enable();
  EXPECT_NE(test::readFile(percent.file()).find("100%% sure"), std::string::npos);
  EXPECT_TRUE(percent.enabled());
}

TEST_F(AutostartTest, WriteFailuresAreTheSystemsErrors) {
  const std::filesystem::path config = dir.path() / "config";
  std::filesystem::create_directories(config);
  test::writeFile(config / "autostart", "a file where the folder should be");
  XdgAutostart item(config, program("bin"));
  EXPECT_THROW(item.enable(), std::system_error);
  EXPECT_FALSE(item.enabled());
  EXPECT_EQ(desktopEntryArgument("/a b/\"$`\\%"), "\"/a b/\\\\\"\\\\$\\\\`\\\\\\\\%%\"");
}

}  // namespace
}  // namespace mb::services
