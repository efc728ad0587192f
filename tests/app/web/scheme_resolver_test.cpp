#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/core/app_error.h"
#include "app/web/scheme_resolver.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace mb::web {
namespace {

namespace fs = std::filesystem;

// resources/ holds the interface; outside/ sits next to it.
class SchemeResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "resources/assets/deep");
    fs::create_directories(dir.path() / "outside");
    // canonical() fails on a path that does not exist, so the directories have to be made first.
    root = fs::canonical(dir.path() / "resources");
    test::writeFile(root / "index.html", "<p>hi</p>");
    test::writeFile(root / "app.js", "1");
    test::writeFile(root / "APP.JS", "1");
    test::writeFile(root / "style.css", "p{}");
    test::writeFile(root / "assets/logo.svg", "<svg/>");
    test::writeFile(root / "assets/logo.png", "png");
    test::writeFile(root / "assets/notes.txt", "x");
    test::writeFile(root / "assets/deep/a b.html", "spaced");
    test::writeFile(root / "noextension", "x");
    test::writeFile(dir.path() / "outside/secret.html", "secret");
    fs::create_symlink(root / "index.html", root / "inside-link.html");
    // One link is the last part of a requested path, the next one a folder in the middle of it;
    // both ways out of the root are tried below.
    fs::create_symlink(dir.path() / "outside/secret.html", root / "outside-link.html");
    fs::create_symlink(dir.path() / "outside", root / "outside-dir");
  }

  // On failure *type keeps the caller's value, because it is assigned only after resolveResource
  // has returned.
  std::string resolve(const std::string& url, std::string* type = nullptr) {
    try {
      Resource r = resolveResource(root, url);
      if (type != nullptr) *type = r.contentType;
      // fs::relative follows symlinks on both sides, so inside-link.html shows as index.html, and
      // a file outside the root would show as a path starting with "..".
      return fs::relative(r.file, root).string();
    } catch (const AppError& e) {
      return "error: " + e.message();
    }
  }

  test::TempDir dir;
  fs::path root;
};

TEST_F(SchemeResolverTest, ResolvesRequestsInsideTheResourcesOnly) {
  const std::string invalid = "error: Invalid local resource.";
  const std::string notFound = "error: Local resource not found.";
  struct Case {
    const char* url;
    std::string expected;
  } cases[] = {
      {"zell://ui", "index.html"},
      {"zell://ui/", "index.html"},
      {"zell://ui/index.html", "index.html"},
      {"zell://ui/index.html?x=1#top", "index.html"},
      {"zell://ui/%69ndex.html", "index.html"},
      {"zell://ui/assets/deep/a%20b.html", "assets/deep/a b.html"},
      {"zell://ui/inside-link.html", "index.html"},
      {"zell://ui/outside-link.html", notFound},
      {"zell://ui/outside-dir/secret.html", notFound},
      {"zell://ui/assets/../index.html", notFound},
      {"zell://ui/assets%2F..%2Findex.html", notFound},
      {"zell://ui/assets%2F..%2F..%2Foutside%2Fsecret.html", notFound},
      {"zell://ui/%2e%2e/outside/secret.html", notFound},
      {"zell://ui/index.html%00.png", notFound},
      {"zell://ui/missing.html", notFound},
      {"zell://ui/%zz", invalid},
      {"zell://UI/index.html", invalid},
      {"zell://ui.example/index.html", invalid},
      {"zell://user@ui/index.html", invalid},
      {"zell://@ui/index.html", invalid},
      {"ZELL://ui/index.html", invalid},
      {"https://ui/index.html", invalid},
      {"zell:index.html", invalid},
      {"", invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.url), c.expected) << c.url;
}

// The extension is matched with its case, so APP.JS falls back to application/octet-stream, as do
// unlisted extensions and names without one.
TEST_F(SchemeResolverTest, TypesFilesByTheirExtensionAsWritten) {
  struct Case {
    const char* url;
    const char* type;
  } cases[] = {
      {"zell://ui/", "text/html; charset=utf-8"},
      {"zell://ui/style.css", "text/css; charset=utf-8"},
      {"zell://ui/app.js", "application/javascript; charset=utf-8"},
      {"zell://ui/APP.JS", "application/octet-stream"},
      {"zell://ui/assets/logo.svg", "image/svg+xml"},
      {"zell://ui/assets/logo.png", "image/png"},
      {"zell://ui/assets/notes.txt", "application/octet-stream"},
      {"zell://ui/noextension", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    std::string type;
    resolve(c.url, &type);
    EXPECT_EQ(type, c.type) << c.url;
  }
}

TEST_F(SchemeResolverTest, WhatIsNoRegularFileFailsWithTheReadErrorAtOnce) {
  // A FIFO without a writer would hold a blocking open, and the main thread
  // with it.
  ASSERT_EQ(::mkfifo((root / "assets/pipe.js").c_str(), 0600), 0);
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"zell://ui/assets", "Is a directory"},
      {"zell://ui/assets/pipe.js", "Invalid argument"},
      {"zell://ui/style.css", ""},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // Stays empty when nothing is thrown, which is what the style.css row expects.
    std::string error;
    try {
      readResource(resolveResource(root, c.url).file);
    } catch (const AppError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error) << c.url;
    // An open that blocks for good never gets here; the limit catches one that waits and then
    // gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(std::chrono::seconds(1))) << c.url;
  }
  EXPECT_EQ(readResource(root / "style.css"), "p{}");
}

TEST(SchemeHeaders, AreExactlyTheThreeOfTheInterface) {
  auto headers = responseHeaders("text/html; charset=utf-8");
  // Stops the test on a wrong count, since the lines below index the list.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(headers[1].first, "Content-Security-Policy");
  EXPECT_EQ(headers[1].second,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
}

// Scheme and host are compared with their case, while a path, a query or a port after the host is
// accepted.
TEST(InterfaceUrl, IsTheZellSchemeWithTheUiHostAsWritten) {
  for (const char* url : {"zell://ui", "zell://ui/", "zell://ui/index.html?x", "zell://ui:80/"}) {
    EXPECT_TRUE(isInterfaceUrl(url)) << url;
  }
  for (const char* url : {"zell://UI/", "ZELL://ui/", "zell://ui.x/", "about:blank", "about:srcdoc",
                          "https://ui/", "file:///index.html", "zell:ui", ""}) {
    EXPECT_FALSE(isInterfaceUrl(url)) << url;
  }
}

// An escaped slash becomes a real one, so separators can appear that the raw address did not show.
// The refused inputs are a NUL, escapes cut off after zero or one digit, and a digit that is not
// hexadecimal.
TEST(PercentDecode, RefusesMalformedEscapesAndNul) {
  EXPECT_EQ(percentDecode("/a%2Fb%20c"), "/a/b c");
  EXPECT_EQ(percentDecode("%e4%bd%a0"), "\xE4\xBD\xA0");
  EXPECT_FALSE(percentDecode("%00"));
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%g0"));
}

}  // namespace
}  // namespace mb::web
