// Opening links and showing files through GIO's real default handlers, in a
// private set of desktop folders: one test handler for https links and
// nothing for http, and a folder handler only where a case installs one,
// on a private session bus where no file manager runs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/desktop_workspace.h"
#include "base/core/app_error.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/run_until.h"
#include "tests/support/spawned.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

using namespace std::chrono_literals;

// Makes `handler` (a script that writes its argument to `opened`) the
// desktop's only handler of https links, and of folders when `folders`,
// for this process.
void useOnlyTheTestHandler(const test::TempDir& dir, bool folders = false) {
  const std::filesystem::path data = dir / "data";
  const std::filesystem::path config = dir / "config";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(dir / "none");
  test::writeFile(dir / "handler.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "opened.tmp").string() +
                                          "\"\nmv \"" + (dir / "opened.tmp").string() + "\" \"" +
                                          (dir / "opened").string() + "\"\n");
  std::filesystem::permissions(dir / "handler.sh", std::filesystem::perms::owner_all);
  test::writeFile(data / "applications/marrowby-test-opener.desktop",
                  "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n"
                  "Exec=" + (dir / "handler.sh").string() + " %u\nMimeType=x-scheme-handler/https;" +
                      (folders ? "inode/directory;" : "") + "\n");
  test::writeFile(config / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=marrowby-test-opener.desktop\n" +
                      std::string(folders ? "inode/directory=marrowby-test-opener.desktop\n" : ""));
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  setenv("GIO_USE_VFS", "local", 1);
  unsetenv("GTK_USE_PORTAL");
  unsetenv("GIO_USE_PORTALS");
}

// What the test handler was given, once it ran; empty when it never did.
std::string handedToTheHandler(const test::TempDir& dir) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dir / "opened") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return std::filesystem::exists(dir / "opened") ? test::readFile(dir / "opened") : std::string();
}

// GLib reads the desktop folders once per process, so each case sets them
// and uses the workspace in a child of its own; "failed: " and the sentence
// come back when the workspace threw.
std::string inChild(const test::TempDir& dir, bool folders, const std::function<void(DesktopWorkspace&)>& body) {
  return test::textFromChild([&] {
    useOnlyTheTestHandler(dir, folders);
    DesktopWorkspace workspace;
    try {
      body(workspace);
    } catch (const AppError& error) {
      return "failed: " + error.message();
    }
    return std::string();
  });
}

TEST(DesktopWorkspace, OpensALinkWithItsHandlerAndReportsALinkNothingOpens) {
  test::TempDir dir;
  EXPECT_EQ(inChild(dir, false, [](DesktopWorkspace& workspace) { workspace.openLink("https://example.test/a?b=1"); }),
            "");
  EXPECT_EQ(handedToTheHandler(dir), "https://example.test/a?b=1") << "the handler never ran";

  // No handler for http: the desktop's failure is the caller's error.
  const std::string http = inChild(dir, false, [](DesktopWorkspace& workspace) { workspace.openLink("http://example.test/"); });
  EXPECT_TRUE(http.starts_with("failed: ") && http.size() > 8) << "a link nothing could open was reported as opened: " << http;
}

// A session bus of this process's own, on which no service is ever started:
// a desktop where no file manager runs.
class BareSessionBus {
 public:
  explicit BareSessionBus(const test::TempDir& dir) {
    test::writeFile(dir / "bus.conf",
                    "<busconfig><type>session</type><listen>unix:tmpdir=" + dir.path().string() +
                        "</listen><auth>EXTERNAL</auth><policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                        "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>\n");
    bus_ = std::make_unique<test::Spawned>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                                 "--nopidfile", "--print-address=1"},
        std::vector<std::string>{}, true, dir / "bus.log");
    const std::string address = bus_->readLine();
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

 private:
  std::unique_ptr<test::Spawned> bus_;
};

// Without a file manager the folder opens with its handler; without one
// either, the caller hears of it (the router's sentence rests on that). A
// folder that does not exist has no type, so no handler either: the router
// makes the update log's folder before it asks.
TEST(DesktopWorkspace, ShowsAFileThroughItsFolderAndReportsAFolderNothingOpens) {
  struct Case {
    const char* name;
    bool folderHandler;
    bool folderMade;
  } cases[] = {{"a folder handler", true, true},
               {"nothing for folders", false, true},
               {"a folder handler, the folder not made", true, false}};
  test::TempDir busDir;
  BareSessionBus bus(busDir);
  for (const Case& c : cases) {
    test::TempDir dir;
    if (c.folderMade) std::filesystem::create_directories(dir / "updates");
    const std::string failure = inChild(dir, c.folderHandler, [&](DesktopWorkspace& workspace) {
      test::runUntil(workspace.revealFile(dir / "updates/update.log"));
    });
    if (c.folderHandler && c.folderMade) {
      EXPECT_EQ(failure, "") << c.name;
      EXPECT_EQ(handedToTheHandler(dir), (dir / "updates").string()) << c.name << ": the handler never ran";
    } else {
      EXPECT_TRUE(failure.starts_with("failed: ") && failure.size() > 8)
          << c.name << ": a folder nothing could open was reported as shown: " << failure;
    }
  }
}

}  // namespace
}  // namespace mb
