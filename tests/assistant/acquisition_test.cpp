// The model acquisition through the service, against real loopback HTTPS
// sources: source order, verification and installation, the progress
// throttle, the retry timer, and pause and resume during a transfer.
#include <glib.h>
#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "base/net/resumable_download.h"
#include "tests/assistant/model_sources.h"
#include "tests/assistant/support.h"
#include "tests/support/temp_dir.h"

namespace mb::assistant {
namespace {

using namespace std::chrono_literals;
using mb::test::readFile;

// One percent is 10485.76 bytes; the sizes in the fault server's addresses are worked out from
// that.
constexpr std::size_t kSize = 1048576;

// The model file, its digest and the servers are made once and shared by the suite, while each
// test has its own folder, store, recorded events and assistant. A test calls start(), waits for a
// phase, and then judges the whole list of published statuses.
class AcquisitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::setUnreachableProxies();
    files_ = new mb::test::TempDir;
    test::writeRandomFile(*files_ / "model", kSize, 11);
    // With -r openssl prints the digest first and the file name after it, so the first 64
    // characters are the SHA-256 in hex. The expected value thus comes from outside the code under
    // test.
    const std::string sum = mb::test::runProcess({"/usr/bin/openssl", "dgst", "-sha256", "-r", (*files_ / "model").string()}).out;
    digest_ = new std::string(sum.substr(0, 64));
    sources_ = new test::ModelSources(*files_ / "model");
  }
  static void TearDownTestSuite() {
    // The servers go before the folder that holds the file they serve.
    delete sources_;
    delete digest_;
    delete files_;
  }
  // The test thread owns GLib's default main context for the whole test; without it the test stops
  // here.
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(nullptr)); }
  void TearDown() override {
    // Destroyed while this thread still owns the context, and before the store and recorders it
    // was built on.
    assistant_.reset();
    g_main_context_release(nullptr);
  }

  AcquisitionTest() { store_ = std::make_unique<LocalState>(dir_ / "state", false, importer_, "2.0.0"); }

  // Builds the assistant and begins its first round. Tests about the retry timer pass a short
  // delay in place of the 60 s default.
  Assistant& start(std::vector<std::string> sources, std::chrono::milliseconds retry = 60s) {
    AssistantConfig config;
    config.supported = true;
    config.directory = directory();
    config.sources = std::move(sources);
    config.expectedSize = kSize;
    config.sha256 = *digest_;
    config.caFile = sources_->caFile();
    config.startDelay = 0ms;
    config.retryDelay = retry;
    assistant_ = std::make_unique<Assistant>(*store_, events_, termination_, config);
    // Construction alone starts nothing. This first "waiting" is not among the published statuses,
    // which is why the expected phase lists below begin with "downloading".
    EXPECT_EQ(assistant_->status().phase, Phase::waiting);
    assistant_->begin();
    return *assistant_;
  }
  std::filesystem::path directory() const { return dir_ / "assistant"; }

  // The published phases, each run of one phase as one entry.
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const AssistantStatus& s : events_.statuses) {
      // Downloading at 0 and at 1.2 followed by verifying gives two entries. Sources that fail one
      // after another without reaching verification therefore share a single "downloading".
      if (out.empty() || out.back() != s.phase) out.push_back(s.phase);
    }
    return out;
  }
  std::vector<double> downloadPercents() const {
    std::vector<double> out;
    for (const AssistantStatus& s : events_.statuses) {
      if (s.phase == Phase::downloading) out.push_back(s.percent);
    }
    return out;
  }
  // Looks at the latest status only, so a phase that was entered and left between two checks goes
  // unnoticed; phases() has the full history.
  bool reached(Phase phase) const {
    return !events_.statuses.empty() && events_.statuses.back().phase == phase;
  }
  // Every published percent passes the one before by a point, or is 100.
  static void expectThrottled(const std::vector<double>& percents) {
    for (std::size_t i = 1; i < percents.size(); ++i) {
      // After 1.2 the next value may be 2.2 but not 1.7. 100 is exempt, so the end can be reported
      // even less than a point after the last value.
      EXPECT_TRUE(percents[i] == 100 || percents[i] >= percents[i - 1] + 1)
          << percents[i - 1] << " then " << percents[i];
    }
  }
  // A finished installation has the model and a marker holding the bare digest, without a newline,
  // and neither the partial file nor its resume record remains.
  void expectInstalled() const {
    EXPECT_EQ(readFile(directory() / kModelFile), readFile(*files_ / "model"));
    EXPECT_EQ(readFile(directory() / kMarkerFile), *digest_);
    EXPECT_EQ(mb::test::mode(directory() / kMarkerFile), 0600u);
    EXPECT_EQ(mb::test::mode(directory()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(directory() / kPartialFile));
    EXPECT_FALSE(std::filesystem::exists(directory() / (std::string(kPartialFile) + ".resume")));
    const AssistantStatus last = events_.statuses.back();
    EXPECT_EQ(last.phase, Phase::restart);
    EXPECT_EQ(last.percent, 100);
  }

  // Plain pointers, because gtest creates and ends them in the suite hooks, outside any fixture
  // object.
  static mb::test::TempDir* files_;
  static std::string* digest_;
  static test::ModelSources* sources_;
  mb::test::TempDir dir_;
  test::NoLegacyData importer_;
  std::unique_ptr<LocalState> store_;
  test::RecordedEvents events_;
  test::RecordedTermination termination_;
  // Declared last and so destroyed first, ahead of the members it was constructed with.
  std::unique_ptr<Assistant> assistant_;
};

mb::test::TempDir* AcquisitionTest::files_ = nullptr;
std::string* AcquisitionTest::digest_ = nullptr;
test::ModelSources* AcquisitionTest::sources_ = nullptr;

TEST_F(AcquisitionTest, TriesTheSourcesInOrderUntilOneVerifies) {
  start({"not an address", "http://localhost:9/model.gguf", sources_->faulty("/wrong/model.gguf"),
         sources_->faulty("/cut/model.gguf?after=500000"), sources_->nginx("/model.gguf")});
  ASSERT_TRUE(test::waitUntil([&] { return reached(Phase::restart); }));
  // The first two sources and the cut one never get as far as verification. The first "verifying"
  // belongs to /wrong/, whose file is rejected there, and the second to nginx.
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::downloading, Phase::verifying, Phase::downloading,
                                          Phase::verifying, Phase::restart}));
  expectInstalled();
  const std::string faults = sources_->faultLog();
  EXPECT_LT(faults.find("GET /wrong/model.gguf"), faults.find("GET /cut/model.gguf"));
  EXPECT_EQ(assistant_->status().message, "");
  // "restart" is left only by restarting the app.
  const std::size_t published = events_.statuses.size();
  assistant_->pause();
  assistant_->resume();
  EXPECT_EQ(assistant_->status().phase, Phase::restart);
  EXPECT_EQ(events_.statuses.size(), published);
}

TEST_F(AcquisitionTest, PublishesProgressByWholePoints) {
  // 0.4 %, 0.9 %, 1.2 % and 1.7 % of the file, 150 ms apart, then the rest.
  start({sources_->faulty("/drip/model.gguf?sizes=4195,5243,3146,5243&delay=0.15")});
  ASSERT_TRUE(test::waitUntil([&] { return reached(Phase::restart); }));
  const std::vector<double> percents = downloadPercents();
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents[0], 0);  // the round begins
  // 4195 and 9438 bytes are 0.4 % and 0.9 %, less than a point above 0, so both are held back. The
  // third piece makes 12584 bytes, 1.2 %, the first value to pass.
  EXPECT_NEAR(percents[1], 1.2, 0.01);
  // 1.7 % is only half a point further and is skipped as well.
  EXPECT_GE(percents[2], 2.2);
  EXPECT_EQ(percents.back(), 100);
  expectThrottled(percents);
  expectInstalled();
}

TEST_F(AcquisitionTest, KeepsThePercentOfAFailedSource) {
  // The first source stops at half; the second climbs by tenths.
  start({sources_->faulty("/cut/model.gguf?after=524288"),
         sources_->faulty("/drip/model.gguf?sizes=104858,104858,104858,104858,104858,104858&delay=0.1")});
  ASSERT_TRUE(test::waitUntil([&] { return reached(Phase::restart); }));
  const std::vector<double> percents = downloadPercents();
  expectThrottled(percents);
  // Nothing of the second source below the first one's 50 % was published.
  const auto half = std::find_if(percents.begin(), percents.end(), [](double p) { return p >= 49; });
  ASSERT_NE(half, percents.end());
  EXPECT_LE(*half, 50.1);
  // The second source's first five pieces end at 10 to 50 % and stay unpublished; its sixth, at 60
  // %, is the first to pass the 51 needed.
  EXPECT_TRUE(std::none_of(half + 1, percents.end(), [](double p) { return p < 51; }));
  expectInstalled();
}

TEST_F(AcquisitionTest, RetriesARoundAfterEverySourceFailed) {
  start({sources_->closed(), sources_->closed(), sources_->closed()}, 300ms);
  // Counts errors instead of using reached(), which would already be true after the first round.
  ASSERT_TRUE(test::waitUntil([&] {
    const auto p = phases();
    return std::count(p.begin(), p.end(), Phase::error) == 2;
  }));
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::downloading, Phase::error, Phase::waiting, Phase::downloading,
                                          Phase::error}));
  EXPECT_EQ(assistant_->status().message,
            "The assistant model could not be downloaded. Marrowby will try again later.");
}

TEST_F(AcquisitionTest, PauseStopsTheRetryAndResumeStartsARound) {
  Assistant& assistant = start({sources_->closed()}, 300ms);
  ASSERT_TRUE(test::waitUntil([&] { return reached(Phase::error); }));
  assistant.pause();
  EXPECT_EQ(assistant.status(), (AssistantStatus{true, "", Phase::paused, 0, "", 1}));
  // The choice is kept in the store. A missing key would read as null and match neither true nor
  // false, so resume has to write false and not just drop the entry.
  EXPECT_EQ(store_->value().value("assistantPaused", Json()), Json(true));
  const std::size_t published = events_.statuses.size();
  test::idle(900ms);  // three retry periods
  EXPECT_EQ(events_.statuses.size(), published);

  assistant.resume();
  EXPECT_EQ(store_->value().value("assistantPaused", Json()), Json(false));
  ASSERT_TRUE(test::waitUntil([&] { return reached(Phase::error); }));
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::downloading, Phase::error, Phase::paused, Phase::waiting,
                                          Phase::downloading, Phase::error}));
  // From "error" itself, resume starts a round at once.
  assistant.resume();
  // Six entries so far, and another round adds waiting, downloading and error.
  ASSERT_TRUE(test::waitUntil([&] { return phases().size() == 9; }));
  EXPECT_EQ(phases().back(), Phase::error);
}

TEST_F(AcquisitionTest, PauseThenResumeAtOnceContinuesTheSameFile) {
  Assistant& assistant = start({sources_->nginx("/slow/model.gguf")});
  // Waits for a tenth of the file, so that there are bytes to continue from.
  ASSERT_TRUE(test::waitUntil([&] { return assistant.status().percent >= 10; }));
  assistant.pause();
  assistant.resume();  // while the cancelled transfer is still ending
  ASSERT_TRUE(test::waitUntil([&] { return reached(Phase::restart); }, 30s));
  expectInstalled();
  // A 206 answers a range request, which shows that the kept bytes were used and the file was not
  // simply fetched again from the start.
  EXPECT_NE(sources_->nginxLog().find("GET /slow/model.gguf 206 range=bytes="), std::string::npos);
}

TEST_F(AcquisitionTest, PausingMidwayKeepsTheFileForLater) {
  const std::string source = sources_->nginx("/slow/model.gguf");
  Assistant& assistant = start({source});
  ASSERT_TRUE(test::waitUntil([&] { return assistant.status().percent >= 10; }));
  assistant.pause();
  // Gives the cancelled transfer time to end before its file is measured.
  test::idle(300ms);
  EXPECT_EQ(assistant.status().phase, Phase::paused);
  // The bytes so far wait beside the download's side file of this source.
  const std::filesystem::path partial =
      ResumableDownload::resumeFile(directory() / kPartialFile, source).string() + ".partial";
  const auto kept = std::filesystem::file_size(partial);
  // The pause came at 10 % or more, at least 104858 bytes, and the integer division gives 104857.
  EXPECT_GT(kept, kSize / 10);
  EXPECT_LT(kept, kSize);
  test::idle(300ms);
  EXPECT_EQ(std::filesystem::file_size(partial), kept);  // nothing arrives while paused
}

TEST_F(AcquisitionTest, AFolderThatCannotBeMadeIsAnErrorWithoutRetry) {
  mb::test::writeFile(dir_ / "blocker", "");
  // Filled in here and not by start(), which would use the usable folder. The size and digest are
  // left out, since no transfer gets as far as needing them.
  AssistantConfig config;
  config.supported = true;
  config.directory = dir_ / "blocker" / "assistant";
  config.sources = {sources_->nginx("/model.gguf")};
  config.startDelay = 0ms;
  config.retryDelay = 100ms;
  assistant_ = std::make_unique<Assistant>(*store_, events_, termination_, config);
  assistant_->begin();
  ASSERT_TRUE(test::waitUntil([&] { return reached(Phase::error); }));
  test::idle(400ms);
  // Four retry periods have passed, and the error is still the only status: no "downloading" came
  // before it and no retry after it.
  ASSERT_EQ(events_.statuses.size(), 1u);
  EXPECT_EQ(events_.statuses[0].message, "Not a directory: " + config.directory.string() + ".");
}

}  // namespace
}  // namespace mb::assistant
