// Model acquisition: the download rounds over the three sources, the
// progress throttle, verification and installation, and the retry timer.
#include <algorithm>
#include <system_error>

#include "assistant/assistant_core.h"
#include "base/async/executor.h"
#include "base/async/offload.h"
#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/sha256.h"
#include "base/core/url.h"

namespace mb::assistant::internal {
namespace {

// The model download's own sentences. They stay inside the service: a
// failed source is never shown, the next one is tried.
DownloadSentences modelSentences() {
  DownloadSentences sentences;
  sentences.sizeMismatch = "The download does not have the expected size.";
  sentences.failed = "The download failed.";
  sentences.endedEarly = "The download ended before the whole file arrived.";
  return sentences;
}

FileCheckSentences modelCheckSentences() {
  FileCheckSentences sentences;
  sentences.sizeMismatch = "The downloaded file does not have the expected size.";
  sentences.digestMismatch = "The downloaded file does not match its SHA-256 digest.";
  return sentences;
}

// A source that sends nothing for a minute (five once it resumes) is given
// up; a whole transfer may take an hour, after which it is cut and a later
// round resumes it where it stopped: the download's own limits.
DownloadOptions modelDownloadOptions(const AssistantConfig& config) {
  DownloadOptions options;
  options.caFile = config.caFile;
  return options;
}

// The side file that the model download kept before every download shared
// one format: "<partial>.resume", with the bytes in the partial file itself.
// Such a download starts again from zero (see README); the old record goes.
void dropEarlierResumeRecord(const std::filesystem::path& partial) {
  std::error_code ignored;
  std::filesystem::remove(partial.string() + ".resume", ignored);
}

}  // namespace

Task<void> Core::fetch(std::shared_ptr<Core> self) {
  AttemptGuard acquisition = self->acquisition();
  if (acquisition.closed() || self->phase_ != Phase::waiting || self->download_) co_return;
  try {
    secureDirectory(self->config_.directory);
  } catch (...) {
    // No retry: a folder that cannot be made now will not be made later.
    self->phase_ = Phase::error;
    self->message_ = describe(std::current_exception());
    self->publish();
    co_return;
  }
  self->phase_ = Phase::downloading;
  self->message_.clear();
  self->publish();

  const std::filesystem::path partial = self->file(kPartialFile);
  dropEarlierResumeRecord(partial);
  std::weak_ptr<Core> weak = self;
  for (const std::string& source : self->config_.sources) {
    const std::optional<Url> url = parseUrl(source);
    if (!url || url->scheme != "https") continue;

    // Lambdas are named before a co_await: g++ 12 destroys a capturing
    // lambda written inside a co_await operand twice.
    std::function<void(double)> progress = [weak](double percent) {
      if (auto core = weak.lock()) core->progress(percent);
    };
    auto download = std::make_shared<ResumableDownload>(static_cast<std::int64_t>(self->config_.expectedSize), partial,
                                                        std::move(progress), modelSentences(),
                                                        modelDownloadOptions(self->config_));
    self->download_ = download;
    bool arrived = false;
    try {
      (void)co_await download->fetch(source);
      arrived = true;
    } catch (const std::exception&) {
      // The next source is tried; the reason is not shown.
    }
    self->download_.reset();
    if (acquisition.closed()) co_return;
    if (!acquisition.current()) {
      // Paused meanwhile: the acquisition stops there, unless it was also
      // resumed while this transfer was still ending. The fetch that
      // resume() started then found it running and left, so this one goes
      // on as the resumed acquisition.
      if (self->phase_ != Phase::waiting) co_return;
      if (!arrived) {
        co_await fetch(self);
        co_return;
      }
      acquisition = self->acquisition();
      self->phase_ = Phase::downloading;
    }
    if (!arrived) continue;
    const bool over = co_await verifyAndInstall(self, acquisition, partial);
    if (over) co_return;
  }

  self->phase_ = Phase::error;
  self->message_ = kDownloadFailed;
  self->publish();
  self->armRetry();
}

// Verifies the arrived download and installs it as the model. True when the
// acquisition is over (installed, or the service closed); false when the
// file was refused and deleted, and the next source is to be tried.
Task<bool> Core::verifyAndInstall(std::shared_ptr<Core> self, AttemptGuard acquisition,
                                  std::filesystem::path partial) {
  self->phase_ = Phase::verifying;
  self->percent_ = 100;
  self->message_.clear();
  self->publish();
  auto verify = [partial, size = self->config_.expectedSize, digest = self->config_.sha256] {
    checkFileDigest(partial, size, digest, modelCheckSentences());
  };
  try {
    co_await offload(std::move(verify));
    if (acquisition.closed()) co_return true;
    self->install();
    self->phase_ = Phase::restart;
    self->percent_ = 100;
    self->message_.clear();
    self->publish();
    co_return true;
  } catch (const std::exception&) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    if (acquisition.closed()) co_return true;
    self->phase_ = Phase::downloading;
  }
  co_return false;
}

// The verified download becomes the model (rename replaces an old one at
// once), and the marker names the digest it was checked against.
void Core::install() const {
  std::filesystem::rename(file(kPartialFile), file(kModelFile));
  secureDirectory(config_.directory);
  atomicWrite(file(kMarkerFile), config_.sha256);
}

// Publishes a report only when it moves the stored percent up by a whole
// point or reaches 100, so a gigabyte gives about a hundred events.
void Core::progress(double percent) {
  if (closed_ || phase_ != Phase::downloading) return;
  if (percent < 100 && percent < percent_ + 1) return;
  percent_ = std::min(percent, 100.0);
  message_.clear();
  publish();
}

void Core::armRetry() {
  stopRetry();
  retry_ = CancelToken::create();
  spawn(retryAfterDelay(shared_from_this(), retry_));
}

void Core::stopRetry() {
  if (retry_) std::exchange(retry_, nullptr)->cancel();
}

Task<void> Core::retryAfterDelay(std::shared_ptr<Core> self, std::shared_ptr<CancelToken> timer) {
  try {
    co_await sleepFor(self->config_.retryDelay, timer);
  } catch (const CancelledError&) {
    co_return;
  }
  if (self->retry_ == timer) self->retry_.reset();
  if (self->closed_ || self->phase_ != Phase::error) co_return;
  self->phase_ = Phase::waiting;
  self->message_.clear();
  self->publish();
  co_await fetch(self);
}

}  // namespace mb::assistant::internal
