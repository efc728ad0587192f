// Opening links through GIO's real default handlers, in a private set of
// desktop folders: one test handler for https links and nothing for http.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/ui/desktop_workspace.h"
#include "base/core/app_error.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

using namespace std::chrono_literals;

// Makes `handler` (a script that writes its argument to `opened`) the
// desktop's only handler of https links, for this process.
void useOnlyTheTestHandler(const test::TempDir& dir) {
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
                  "Exec=" + (dir / "handler.sh").string() + " %u\nMimeType=x-scheme-handler/https;\n");
  test::writeFile(config / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=marrowby-test-opener.desktop\n");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  setenv("GIO_USE_VFS", "local", 1);
  unsetenv("GTK_USE_PORTAL");
  unsetenv("GIO_USE_PORTALS");
}

TEST(DesktopWorkspace, OpensALinkWithItsHandlerAndReportsALinkNothingOpens) {
  test::TempDir dir;
  useOnlyTheTestHandler(dir);
  DesktopWorkspace workspace;

  workspace.openLink("https://example.test/a?b=1");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dir / "opened") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "opened")) << "the handler never ran";
  EXPECT_EQ(test::readFile(dir / "opened"), "https://example.test/a?b=1");

  // No handler for http: the desktop's failure is the caller's error.
  try {
    workspace.openLink("http://example.test/");
    ADD_FAILURE() << "a link nothing could open was reported as opened";
  } catch (const AppError& error) {
    EXPECT_FALSE(error.message().empty());
  }
}

}  // namespace
}  // namespace mb
