// ResumableDownload and verifyFile against real loopback HTTPS sources:
// nginx for real ranges and validators, the fault server for the rest.
#include <gtest/gtest.h>

#include "assistant/download.h"
#include "base/async/run_until.h"
#include "base/async/started.h"
#include "base/core/app_error.h"
#include "tests/assistant/model_sources.h"
#include "tests/assistant/support.h"
#include "tests/support/temp_dir.h"

namespace mb::assistant {
namespace {

using namespace std::chrono_literals;
using mb::test::readFile;
using mb::test::runUntil;

// The 300000 bytes that many tests below begin with are 28.6 % of this.
constexpr std::size_t kSize = 1048576;

// nginx writes a double quote in its log as \x22.
std::string nginxEscaped(std::string text) {
  // The replacement holds no quote itself, so searching from the start again each time still comes
  // to an end.
  for (std::size_t at; (at = text.find('"')) != std::string::npos;) text.replace(at, 1, "\\x22");
  return text;
}

// "finished", or the sentence the download failed with.
Task<std::string> fetchOutcome(std::shared_ptr<ResumableDownload> d, std::string url) {
  // The arguments are taken by value because they must live in the coroutine's frame across the
  // suspension; a reference could outlast its caller's object.
  try {
    co_await d->fetch(url, nullptr);
  } catch (const AppError& e) {
    co_return e.message();
  }
  co_return "finished";
}

// The servers are shared by the suite, but each test has its own folder and destination. Every
// call of download() makes a new object for that same destination, so a later attempt knows of an
// earlier one only through the files on disk, as after a restart of the app.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::setUnreachableProxies();
    files_ = new mb::test::TempDir;
    test::writeRandomFile(*files_ / "model", kSize, 7);
    sources_ = new test::ModelSources(*files_ / "model");
  }
  static void TearDownTestSuite() {
    // The servers end before the folder with the file they serve is removed.
    delete sources_;
    delete files_;
  }

  std::shared_ptr<ResumableDownload> download() {
    HttpSessionOptions options;
    options.caFile = sources_->caFile();
    return ResumableDownload::create(HttpSession::create(options), kSize, destination());
  }
  std::filesystem::path destination() const { return dir_ / "model.download"; }
  // Read from the file being served, so a comparison covers every byte and not just the size.
  std::string original() const { return readFile(sources_->served()); }

  // "" on success, else the sentence the download failed with.
  std::string fetch(const std::shared_ptr<ResumableDownload>& d, const std::string& url,
                    std::vector<double>* progress = nullptr) {
    try {
      runUntil(d->fetch(url, [progress](double p) {
                 if (progress) progress->push_back(p);
               }),
               60s);
      return "";
    } catch (const AppError& e) {
      return e.message();
    }
  }

  // Lets a transfer run until the destination holds some bytes, then cancels it.
  std::string interrupt(const std::shared_ptr<ResumableDownload>& d, const std::string& url) {
    // The lambda captures nothing and takes its values as parameters. Parameters are copied into
    // the coroutine frame, whereas captures would stay in the lambda object.
    auto task = [](std::shared_ptr<ResumableDownload> d, std::string url,
                   std::filesystem::path file) -> Task<std::string> {
      // The transfer has to be running while this coroutine polls the file; awaiting it directly
      // would leave no moment to cancel it.
      mb::Started<std::string> running(fetchOutcome(d, url));
      std::function<bool()> started = [file] {
        std::error_code ignored;
        // On an error file_size returns the largest value of its type, which is above 100000, so a
        // file that does not exist yet would pass without the second check.
        return std::filesystem::file_size(file, ignored) > 100000 && !ignored;
      };
      co_await test::eventually(std::move(started), 20s);
      d->cancel();
      // Waits for the cancelled transfer to end, so callers can read the resume record afterwards.
      co_return co_await running;
    };
    return runUntil(task(d, url, destination()), 60s);
  }

  static mb::test::TempDir* files_;
  static test::ModelSources* sources_;
  mb::test::TempDir dir_;
};

mb::test::TempDir* DownloadTest::files_ = nullptr;
test::ModelSources* DownloadTest::sources_ = nullptr;

TEST_F(DownloadTest, FetchesTheWholeFileAndReportsProgress) {
  auto d = download();
  std::vector<double> progress;
  EXPECT_EQ(fetch(d, sources_->nginx("/model.gguf"), &progress), "");
  EXPECT_EQ(readFile(destination()), original());
  EXPECT_FALSE(std::filesystem::exists(d->resumeFile()));
  ASSERT_FALSE(progress.empty());
  // Equal neighbours are allowed; only a step backwards fails.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100.0);
}

// None of these failures leaves a resume record behind, so a later attempt has nothing to continue
// from. Plain http is refused both as the address itself and as the target of a redirect, with
// different sentences.
TEST_F(DownloadTest, RefusesWrongSizesAndStatuses) {
  const struct {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"one byte more", sources_->faulty("/long/model.gguf"), ResumableDownload::kSizeMismatch},
      {"not found", sources_->faulty("/status/404/model.gguf"), ResumableDownload::kFailed},
      {"server error", sources_->faulty("/status/500/model.gguf"), ResumableDownload::kFailed},
      {"a redirect to plain http", sources_->faulty("/redirect/m?to=http://localhost:9/model.gguf"),
       ResumableDownload::kFailed},
      {"a plain http address", "http://localhost:9/model.gguf", "Unsupported protocol"},
  };
  for (const auto& c : cases) {
    auto d = download();
    EXPECT_EQ(fetch(d, c.url), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(d->resumeFile())) << c.name;
  }
}

// The fault server redirects to nginx, so the file comes from a different server than the one
// first asked.
TEST_F(DownloadTest, FollowsARedirectToAnotherHttpsAddress) {
  auto d = download();
  EXPECT_EQ(fetch(d, sources_->faulty("/redirect/m?to=" + sources_->nginx("/model.gguf"))), "");
  EXPECT_EQ(readFile(destination()), original());
}

TEST_F(DownloadTest, ResumesACutTransferWithARange) {
  auto d = download();
  const std::string url = sources_->faulty("/cut/model.gguf?after=300000");
  // Which sentence the cut gives does not matter here, only that the fetch fails.
  EXPECT_NE(fetch(d, url), "");
  EXPECT_EQ(std::filesystem::file_size(destination()), 300000u);
  ASSERT_TRUE(std::filesystem::exists(d->resumeFile()));
  EXPECT_EQ(mb::test::mode(d->resumeFile()), 0600u);
  const auto record = parseResumeRecord(readFile(d->resumeFile()));
  ASSERT_TRUE(record);
  // The record names the address as well as the byte count, because the kept bytes are continued
  // only for the source they came from.
  EXPECT_EQ(record->url, url);
  EXPECT_EQ(record->bytes, 300000u);

  std::vector<double> progress;
  EXPECT_EQ(fetch(download(), url, &progress), "");
  EXPECT_EQ(readFile(destination()), original());
  EXPECT_FALSE(std::filesystem::exists(d->resumeFile()));
  // Offsets count from zero, so after 300000 bytes the next one wanted is number 300000.
  EXPECT_NE(sources_->faultLog().find("GET /cut/model.gguf range=bytes=300000-"), std::string::npos);
  // 300000 of 1048576 bytes is 28.6 %; a restarted transfer would have begun its reports lower.
  EXPECT_GT(progress.front(), 28.0);  // continued, not restarted
}

TEST_F(DownloadTest, ResumesAfterACancelWithNginxsRealRanges) {
  auto d = download();
  const std::string url = sources_->nginx("/slow/model.gguf");
  EXPECT_EQ(interrupt(d, url), "The operation was cancelled.");
  const auto record = parseResumeRecord(readFile(d->resumeFile()));
  ASSERT_TRUE(record);
  // The record has to agree with the file on disk, or the next attempt would ignore it.
  EXPECT_EQ(record->bytes, std::filesystem::file_size(destination()));
  EXPECT_FALSE(record->etag.empty());

  // Another address of the same destination starts from zero.
  EXPECT_EQ(fetch(download(), sources_->nginx("/model.gguf")), "");
  EXPECT_EQ(readFile(destination()), original());
  const std::string log = sources_->nginxLog();
  EXPECT_NE(log.find("GET /model.gguf 200 range=-"), std::string::npos);

  // The same address continues with a 206 guarded by the ETag.
  std::filesystem::remove(destination());
  // With the old destination gone, interrupt() waits for bytes of this transfer. The complete file
  // from the fetch above would have met its size check at once.
  EXPECT_EQ(interrupt(download(), url), "The operation was cancelled.");
  // Read before the next fetch, which removes the record when it succeeds; the byte count and ETag
  // are needed for the log check.
  const auto again = parseResumeRecord(readFile(d->resumeFile()));
  ASSERT_TRUE(again);
  EXPECT_EQ(fetch(download(), url), "");
  EXPECT_EQ(readFile(destination()), original());
  EXPECT_NE(sources_->nginxLog().find("GET /slow/model.gguf 206 range=bytes=" + std::to_string(again->bytes) +
                                      "- if_range=" + nginxEscaped(again->etag)),
            std::string::npos);
}

TEST_F(DownloadTest, StartsOverWhenTheServerDoesNotContinue) {
  const struct {
    const char* name;
    std::string url;
    std::string request;  // the resumed request in the server's log
  } cases[] = {
      {"the server ignores the range", sources_->faulty("/norange/model.gguf"),
       "GET /norange/model.gguf range=bytes=300000-"},
      {"the range answer starts elsewhere", sources_->faulty("/stale/model.gguf"),
       "GET /stale/model.gguf range=bytes=300000-"},
  };
  for (const auto& c : cases) {
    // A record of an interrupted transfer of this address.
    mb::test::writeFile(destination(), original().substr(0, 300000));
    // File and record agree on 300000 bytes, so the download does ask for a range, and it is the
    // server's answer that makes it start over.
    mb::test::writeFile(download()->resumeFile(), formatResumeRecord({c.url, 300000, "", ""}));
    EXPECT_EQ(fetch(download(), c.url), "") << c.name;
    // Appending the whole body to the kept bytes, or joining a range that starts elsewhere, would
    // show up here as a difference.
    EXPECT_EQ(readFile(destination()), original()) << c.name;
    EXPECT_NE(sources_->faultLog().find(c.request), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::exists(download()->resumeFile())) << c.name;
  }
}

TEST_F(DownloadTest, AChangedFileIsFetchedWholeThroughIfRange) {
  const std::string url = sources_->nginx("/model.gguf");
  // Filler that differs from the model, so any old bytes left in the result break the comparison
  // below.
  mb::test::writeFile(destination(), std::string(300000, 'z'));
  mb::test::writeFile(download()->resumeFile(), formatResumeRecord({url, 300000, "\"stale-tag\"", ""}));
  EXPECT_EQ(fetch(download(), url), "");
  EXPECT_EQ(readFile(destination()), original());
  // The request still carries the range, but the tag in If-Range no longer matches, so nginx
  // answers 200 with the whole file instead of 206.
  EXPECT_NE(sources_->nginxLog().find("GET /model.gguf 200 range=bytes=300000- if_range=" +
                                      nginxEscaped("\"stale-tag\"")),
            std::string::npos);
}

// Each row makes the record unusable in another way: it claims more than the file holds, leaves
// nothing to ask for, has a wrong type, or cannot be parsed.
TEST_F(DownloadTest, IgnoresARecordThatDoesNotMatchTheFile) {
  const std::string url = sources_->faulty("/good/model.gguf");
  const struct {
    const char* name;
    std::string record;
    std::size_t kept;  // bytes in the destination
  } cases[] = {
      {"more bytes recorded than kept", formatResumeRecord({url, 400000, "", ""}), 300000},
      {"the whole file recorded", formatResumeRecord({url, kSize, "", ""}), kSize},
      {"not a record", "{\"url\":1}", 300000},
      {"not JSON", "garbage", 300000},
  };
  for (const auto& c : cases) {
    mb::test::writeFile(destination(), original().substr(0, c.kept));
    mb::test::writeFile(download()->resumeFile(), c.record);
    // The log is shared by the whole suite, so only what this row adds may be compared.
    const std::size_t before = sources_->faultLog().size();
    EXPECT_EQ(fetch(download(), url), "") << c.name;
    EXPECT_EQ(readFile(destination()), original()) << c.name;
    // An exact match proves a single request without a range, with no failed attempt to resume
    // before it.
    EXPECT_EQ(sources_->faultLog().substr(before), "GET /good/model.gguf range=-\n") << c.name;
  }
}

TEST(VerifyFile, ChecksTheSizeBeforeTheDigest) {
  mb::test::TempDir dir;
  mb::test::writeFile(dir / "f", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The digest is the well-known SHA-256 of the three bytes "abc".
  EXPECT_NO_THROW(verifyFile(dir / "f", 3, abc));
  EXPECT_THROW(verifyFile(dir / "f", 4, abc), AppError);
  EXPECT_THROW(verifyFile(dir / "f", 3, std::string(64, '0')), AppError);
  std::string upper = abc;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digests are compared as text, so one in capitals does not match.
  EXPECT_THROW(verifyFile(dir / "f", 3, upper), AppError);
  // A file that cannot be read is a system error, distinct from the AppError of a file with wrong
  // contents.
  EXPECT_THROW(verifyFile(dir / "missing", 3, abc), std::system_error);
}

}  // namespace
}  // namespace mb::assistant
