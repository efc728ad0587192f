// Package downloads from nginx and from the fault server: exact sizes,
// progress, resume with Range and If-Range, and resume data that is kept,
// used once, or dropped.
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "base/async/run_until.h"
#include "base/core/json_util.h"
#include "tests/support/error_of.h"
#include "tests/updater/release_server.h"
#include "updater/package_download.h"

namespace mb::updater {
namespace {

namespace fs = std::filesystem;
using mb::test::errorOf;

constexpr const char* kSizeMismatch = "Update download size does not match the signed manifest.";

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::ReleaseServer();
    content_.resize(150000);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 2654435761u) >> 13);
    server_->put("service", "download/p.zip", content_);
    server_->put("service", "download/small.bin", std::string(1000, 's'));
    server_->put("service", "download/empty.bin", "");
  }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override { server_->setFaults(Json::object()); }

  DownloadOptions options() const {
    DownloadOptions o;
    o.caFile = server_->caFile();
    return o;
  }
  // Fetches `url` into the destination; "" on success, else the error.
  std::string fetch(const std::string& url, std::int64_t expected = 150000, DownloadOptions o = {},
                    std::function<void(PackageDownload&, double)> onProgress = nullptr) {
    if (o.caFile.empty()) o.caFile = server_->caFile();
    percents_.clear();
    PackageDownload* self = nullptr;
    PackageDownload download(expected, destination(), [&](double p) {
      percents_.push_back(p);
      if (onProgress) onProgress(*self, p);
    }, o);
    self = &download;
    return errorOf([&] { (void)mb::test::runUntil(download.fetch(url)); });
  }
  fs::path destination() const { return dir_ / "staging" / "p.zip"; }
  fs::path side(const std::string& url) const { return PackageDownload::resumeFile(destination(), url); }
  fs::path partial(const std::string& url) const { return side(url).string() + ".partial"; }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    if (fs::exists(dir_ / "staging")) {
      for (const auto& item : fs::directory_iterator(dir_ / "staging")) names.push_back(item.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Cancels from the main loop once the download passes `percent`.
  static std::function<void(PackageDownload&, double)> cancelAt(double percent) {
    return [percent, done = false](PackageDownload& d, double p) mutable {
      if (p < percent || done) return;
      done = true;
      g_idle_add(
          [](gpointer data) {
            static_cast<PackageDownload*>(data)->cancel();
            return gboolean(G_SOURCE_REMOVE);
          },
          &d);
    };
  }

  static test::ReleaseServer* server_;
  static std::string content_;
  test::TempDir dir_;
  std::vector<double> percents_;
};
test::ReleaseServer* DownloadTest::server_ = nullptr;
std::string DownloadTest::content_;

TEST_F(DownloadTest, DownloadsTheExactFileAndReportsEachPiece) {
  const std::string url = std::string(test::ReleaseServer::kService) + "/download/p.zip?via=direct";
  fs::create_directories(dir_ / "staging");
  mb::test::writeFile(destination(), "an older package");
  ASSERT_EQ(fetch(url), "");
  EXPECT_EQ(test::readFile(destination()), content_);
  EXPECT_EQ(folder(), std::vector<std::string>{"p.zip"});
  EXPECT_EQ(mb::test::mode(dir_ / "staging"), 0700u);
  ASSERT_FALSE(percents_.empty());
  EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
  EXPECT_EQ(percents_.back(), 100.0);

  // A quarter of a 1000-byte file gives exactly 25.
  const std::string small = std::string(test::ReleaseServer::kFaults) + "/download/small.bin";
  server_->setFaults(Json{{"/download/small.bin", {{"pieces", {250}}}}});
  ASSERT_EQ(fetch(small, 1000), "");
  EXPECT_EQ(percents_.front(), 25.0);
  EXPECT_EQ(percents_.back(), 100.0);
}

TEST_F(DownloadTest, ResumesFromNginxWithRangeAndIfRange) {
  const std::string url = std::string(test::ReleaseServer::kThrottled) + "/download/p.zip";
  EXPECT_EQ(fetch(url, 150000, options(), cancelAt(40)), "The operation was cancelled.");
  ASSERT_TRUE(fs::exists(side(url)));
  EXPECT_EQ(side(url).filename().string().size(), std::string("p.zip.resume-").size() + 24);
  EXPECT_EQ(mb::test::mode(side(url)), 0600u);
  const Json data = parseJson(test::readFile(side(url)));
  EXPECT_EQ(data["url"], url);
  const std::int64_t offset = data["offset"].get<std::int64_t>();
  EXPECT_GT(offset, 60000);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial(url))), offset);
  EXPECT_TRUE(data.contains("etag"));
  // Another address of the same destination starts afresh.
  EXPECT_NE(side(url), side(std::string(test::ReleaseServer::kService) + "/download/p.zip"));

  ASSERT_EQ(fetch(url), "");
  EXPECT_EQ(test::readFile(destination()), content_);
  EXPECT_EQ(folder(), std::vector<std::string>{"p.zip"});
  EXPECT_LT(percents_.front(), 100.0);
  EXPECT_GE(percents_.front(), offset * 100.0 / 150000);
  const std::string log = server_->accessLog();
  EXPECT_NE(log.find("127.0.0.6 GET /download/p.zip 206 range=\"bytes=" + std::to_string(offset) + "-\" if-range=\"\\x22"),
            std::string::npos)
      << log;
}

TEST_F(DownloadTest, KeepsResumeDataOnlyWhileItCanBeUsed) {
  const std::string path = "/download/p.zip";
  const std::string url = test::ReleaseServer::kFaults + path;
  struct Case {
    std::string name;
    Json second;             // the fault of the resumed request
    std::string error;       // of the resumed fetch
    std::string secondLog;   // how the fault server saw it
    bool sideAfter;
  };
  const std::vector<Case> cases = {
      {"resumed", Json::object(), "", "range=bytes=60000- if-range=\"", false},
      {"the server ignores Range", {{"ignore-range", true}}, "", "range=bytes=60000- if-range=\"", false},
      {"the file changed", {{"etag", "\"changed\""}}, "", "range=bytes=60000- if-range=\"", false},
      {"an unfitting range", {{"bad-range", true}}, "", "range= if-range= 200", false},
      {"range not satisfiable", {{"range-status", 416}}, "", "range= if-range= 200", false},
      {"the resumed answer is too long", {{"plus-one", true}}, kSizeMismatch, "range=bytes=60000-", false},
      {"the resumed answer is not found", {{"status", 404}}, "Update download failed.", "", false},
      {"broken off again", {{"close", 1000}}, "Transferred a partial file", "range=bytes=60000-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "staging");
    server_->setFaults(Json{{path, {{"close", 60000}}}});
    EXPECT_EQ(fetch(url), "Transferred a partial file");
    ASSERT_TRUE(fs::exists(side(url)));
    server_->setFaults(Json{{path, c.second}});
    mb::test::writeFile(dir_ / "faults-before", server_->faultLog());
    EXPECT_EQ(fetch(url), c.error);
    const std::string seen = server_->faultLog().substr(test::readFile(dir_ / "faults-before").size());
    EXPECT_NE(seen.find(c.secondLog), std::string::npos) << seen;
    EXPECT_EQ(fs::exists(side(url)), c.sideAfter);
    EXPECT_EQ(fs::exists(partial(url)), c.sideAfter);
    if (c.error.empty()) {
      EXPECT_EQ(test::readFile(destination()), content_);
    } else {
      EXPECT_FALSE(fs::exists(destination()));
      // Whatever was left, the next fetch of the address succeeds.
      server_->setFaults(Json::object());
      EXPECT_EQ(fetch(url), "");
      EXPECT_EQ(test::readFile(destination()), content_);
    }
  }
}

TEST_F(DownloadTest, RefusesWrongSizesStatusesAndPeers) {
  const std::string path = "/download/p.zip";
  const std::string url = test::ReleaseServer::kFaults + path;
  DownloadOptions impatient = options();
  impatient.freshIdle = std::chrono::seconds(1);
  struct Case {
    std::string name;
    std::string url;
    Json fault;
    std::int64_t expected;
    DownloadOptions options;
    std::string error;
    bool resumable;
  };
  const std::vector<Case> cases = {
      {"a length one too long", url, {{"plus-one", true}}, 150000, {}, kSizeMismatch, false},
      {"no length and too many bytes", url, {{"no-length", 10}}, 150000, {}, kSizeMismatch, false},
      {"a smaller expectation", url, {}, 149999, {}, kSizeMismatch, false},
      {"not found", url, {{"status", 404}}, 150000, {}, "Update download failed.", false},
      {"a server error", url, {{"status", 503}}, 150000, {}, "Update download failed.", false},
      {"a redirect to http", url, {{"redirect", "http://127.0.0.1:8080/p.zip"}}, 150000, {}, "Update download failed.",
       false},
      {"a redirect to https", url, {{"redirect", std::string(test::ReleaseServer::kService) + path}}, 150000, {}, "",
       false},
      {"a stall", url, {{"stall", 5000}}, 150000, impatient, "Timeout was reached", true},
      {"an untrusted certificate", std::string(test::ReleaseServer::kUntrusted) + path, {}, 150000, {},
       "SSL peer certificate or SSH remote key was not OK", false},
      {"nobody listening", std::string(test::ReleaseServer::kNobody) + path, {}, 150000, {}, "Couldn't connect to server",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "staging");
    server_->setFaults(Json{{path, c.fault}});
    EXPECT_EQ(fetch(c.url, c.expected, c.options), c.error);
    EXPECT_EQ(fs::exists(destination()), c.error.empty());
    EXPECT_EQ(fs::exists(side(c.url)), c.resumable);
  }
  // An empty file meets an expectation of nothing; any byte breaks it.
  fs::remove_all(dir_ / "staging");
  EXPECT_EQ(fetch(std::string(test::ReleaseServer::kService) + "/download/empty.bin", 0), "");
  EXPECT_EQ(fetch(std::string(test::ReleaseServer::kService) + "/download/small.bin", 0), kSizeMismatch);
}

// Without a CA file of its own the download trusts the system's bundle: here
// the test CA bind-mounted over it in a mount namespace of this process, so
// the machine's own bundle is not touched.
TEST_F(DownloadTest, TrustsTheSystemsCertificateBundleByDefault) {
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "run the tests as root";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string url = std::string(test::ReleaseServer::kService) + "/download/p.zip";
  DownloadOptions system;
  system.caFile = "";
  auto fetchTrustingTheSystem = [&] {
    return errorOf([&] {
      PackageDownload download(150000, destination(), nullptr, system);
      (void)mb::test::runUntil(download.fetch(url));
    });
  };
  EXPECT_EQ(fetchTrustingTheSystem(), "SSL peer certificate or SSH remote key was not OK");
  ASSERT_EQ(::mount(server_->caFile().c_str(), bundle, nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(fetchTrustingTheSystem(), "");
  EXPECT_EQ(test::readFile(destination()), content_);
  ::umount(bundle);
}

}  // namespace
}  // namespace mb::updater
