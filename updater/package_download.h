// One large HTTPS download into a fixed file: an exact size known in
// advance, progress in percent, and resume data kept beside the file so that
// an interrupted download of the same address continues where it stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"

namespace mb::updater {

struct DownloadOptions {
  // The longest wait for further data on a fresh request, and on one that
  // resumes (a server may need longer to seek into a large file).
  std::chrono::milliseconds freshIdle{60000};
  std::chrono::milliseconds resumedIdle{300000};
  // The whole transfer.
  std::chrono::milliseconds whole{3600000};
  // PEM trust anchors instead of the system's ("" for the system's).
  std::string caFile;
};

class PackageDownload {
 public:
  // Receives the share of `expected` received so far, in percent,
  // unrounded, for every piece of the body that arrives.
  using Progress = std::function<void(double percent)>;

  // `expected` is the exact size in bytes the file must have; `destination`
  // is where it ends up. One object serves one fetch().
  PackageDownload(std::int64_t expected, std::filesystem::path destination, Progress progress,
                  DownloadOptions options = {});
  ~PackageDownload();
  PackageDownload(const PackageDownload&) = delete;
  PackageDownload& operator=(const PackageDownload&) = delete;

  // Downloads `url` (https only) into the destination, replacing what is
  // there, and returns the destination. Throws "Update download size does not
  // match the signed manifest." (more bytes than expected, or an announced
  // length other than expected), "Update download failed." (a status other
  // than 200 or 206), transport errors, or CancelledError after cancel().
  // Resume data is kept when a transfer that got some bytes and a validator
  // (ETag or Last-Modified) breaks off; resume data the server refuses is
  // dropped and the download starts afresh.
  Task<std::filesystem::path> fetch(std::string url);

  // Stops the running fetch, keeping its resume data. Nothing when no fetch
  // runs.
  void cancel();

  // The resume-data side file of `url` for `destination`: in the same
  // folder, "<name>.resume-" and the first 12 bytes of the SHA-256 of the
  // URL as 24 lower-case hexadecimal digits. The partial data sits beside it
  // with ".partial" added.
  static std::filesystem::path resumeFile(const std::filesystem::path& destination, const std::string& url);

 private:
  struct State;
  static Task<std::filesystem::path> run(std::shared_ptr<State> state, std::string url);

  std::shared_ptr<State> state_;  // shared with the running transfer
};

}  // namespace mb::updater
