// ResumableDownload: one large file over HTTPS into a fixed destination, of
// an exact size known in advance, with progress in percent, continued after
// an interruption. The updater fetches its packages with it and the
// assistant its model; each passes in its own sentences.
//
// The bytes go to a partial file beside the destination, which replaces the
// destination only once every byte is there. When a transfer that got some
// bytes and a validator breaks off (cancelled, cut, timed out, short), a
// side file records the address, the byte count, the validators and the
// partial file's name, and the next fetch of the same address asks for the
// rest with Range and If-Range. A server that answers with the whole file
// (200) is read from the start; a 416, or a range that does not continue
// exactly where the partial file stops, discards the resume data and the
// fetch starts once more from zero. A size or status failure leaves no
// resume data behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"

namespace mb {

// What a caller's users read when a download fails; transport failures
// keep libcurl's own sentence and a cancel is CancelledError.
struct DownloadSentences {
  std::string sizeMismatch;  // more bytes than expected, or an announced length other than expected
  std::string failed;        // a final status other than 200 or 206
  std::string endedEarly;    // the body ended without error before the expected size
};

struct DownloadOptions {
  // The longest wait for further data on a fresh request, and on one that
  // resumes (a server may need longer to seek into a large file).
  std::chrono::milliseconds freshIdle{60000};
  std::chrono::milliseconds resumedIdle{300000};
  // The whole transfer, redirects included.
  std::chrono::milliseconds whole{3600000};
  // PEM trust anchors instead of the system's ("" for the system's).
  std::string caFile;
};

class ResumableDownload {
 public:
  // Receives the share of `expected` present so far, in percent,
  // unrounded, for every piece of the body that arrives (main context).
  using Progress = std::function<void(double percent)>;

  // `expected` is the exact size in bytes the file must have; `destination`
  // is where it ends up. One object serves one fetch() at a time.
  ResumableDownload(std::int64_t expected, std::filesystem::path destination, Progress progress,
                    DownloadSentences sentences, DownloadOptions options = {});
  ~ResumableDownload();
  ResumableDownload(const ResumableDownload&) = delete;
  ResumableDownload& operator=(const ResumableDownload&) = delete;

  // Downloads `url` (https only; redirects to https followed) into the
  // destination, replacing what is there, and returns the destination.
  // Throws the caller's sentences, transport errors, or CancelledError
  // after cancel(). Resume data is kept when a transfer that got some bytes
  // and a validator (a strong ETag or Last-Modified) stops early. Once the
  // destination is complete, no resume data of it is left, whichever
  // address it was for.
  Task<std::filesystem::path> fetch(std::string url);

  // Stops the running fetch, keeping its resume data. Nothing when no fetch
  // runs. Main context only.
  void cancel();

  // The side file of `url` for `destination`: in the same folder,
  // "<name>.resume-" and the first 12 bytes of the SHA-256 of the URL as 24
  // lower-case hexadecimal digits, so each address has its own. The partial
  // data sits beside it with ".partial" added.
  static std::filesystem::path resumeFile(const std::filesystem::path& destination, const std::string& url);

 private:
  struct State;
  static Task<std::filesystem::path> run(std::shared_ptr<State> state, std::string url);

  std::shared_ptr<State> state_;  // shared with the running transfer
};

}  // namespace mb
