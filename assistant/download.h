// ResumableDownload: one large file over HTTPS, of an exact size known in
// advance, continued after an interruption.
//
// The bytes go straight into the destination file. When a transfer stops
// early (cancelled, cut, timed out) a side file "<destination>.resume"
// records the address, the byte count and the server's validators; the next
// fetch of the same address asks for the rest with Range and If-Range. The
// side file holds only that record, never a path. A server that answers the
// range with the whole file (200) is read from the start; a range answer that
// does not continue exactly where the file stops, or a 416, discards the
// record and starts once more from zero.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/resume_record.h"
#include "base/async/cancel.h"
#include "base/async/task.h"
#include "base/net/http_session.h"

namespace mb::assistant {

class ResumableDownload : public std::enable_shared_from_this<ResumableDownload> {
 public:
  static constexpr const char* kSizeMismatch = "The download does not have the expected size.";
  static constexpr const char* kFailed = "The download failed.";
  static constexpr const char* kEndedEarly = "The download ended before the whole file arrived.";

  // `session` carries the trust anchors and time-outs; `expected` is the
  // exact size in bytes.
  static std::shared_ptr<ResumableDownload> create(std::shared_ptr<HttpSession> session, std::uint64_t expected,
                                                   std::filesystem::path destination);

  // Fetches `url` into the destination, resuming from the side file when it
  // names the same address. `progress` receives the percentage of the
  // expected size present so far, on the main context, after every chunk.
  // Throws kSizeMismatch when the server announces or sends another size,
  // kFailed for a status other than 200/206, kEndedEarly for a short body,
  // and the transport's errors and CancelledError as they come.
  Task<void> fetch(std::string url, std::function<void(double)> progress);

  // Stops the transfer; the bytes so far and the side file stay for the
  // next fetch of the same address. Main context only.
  void cancel();

  std::filesystem::path resumeFile() const;

 private:
  struct Key {
    explicit Key() = default;
  };
  class StaleResume;
  struct Transfer;

 public:
  ResumableDownload(Key, std::shared_ptr<HttpSession> session, std::uint64_t expected,
                    std::filesystem::path destination);

 private:
  static Task<void> run(std::shared_ptr<ResumableDownload> self, std::string url,
                        std::function<void(double)> progress);
  Task<void> transfer(std::string url, std::optional<ResumeRecord> resume, std::function<void(double)> progress);
  std::optional<ResumeRecord> usableRecord(const std::string& url) const;
  void saveRecord(const ResumeRecord& record) const;
  void dropRecord() const;

  std::shared_ptr<HttpSession> session_;
  const std::uint64_t expected_;          // bytes
  const std::filesystem::path destination_;
  std::shared_ptr<CancelToken> cancel_;   // cancelled by cancel()
};

// Checks that the file has exactly `size` bytes and the SHA-256 digest
// `sha256` (64 lowercase hexadecimal digits). Blocking: call it through
// offload(). Throws AppError on a mismatch and std::system_error when the
// file cannot be read.
void verifyFile(const std::filesystem::path& file, std::uint64_t size, const std::string& sha256);

}  // namespace mb::assistant
