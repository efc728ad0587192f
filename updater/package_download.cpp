#include "updater/package_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "base/async/cancel.h"
#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/fs.h"
#include "base/core/json_util.h"
#include "base/core/unique_fd.h"
#include "base/net/http_session.h"
#include "updater/crypto.h"

namespace mb::updater {
namespace {

constexpr const char* kSizeMismatch = "Update download size does not match the signed manifest.";
constexpr const char* kDownloadFailed = "Update download failed.";
// Resume data names an address, an offset and a validator: well below this.
constexpr std::size_t kMaxResumeBytes = 16384;
// The side file is named after this many bytes of the address's SHA-256.
constexpr std::size_t kResumeNameBytes = 12;

// Where an interrupted download stopped, as the side file records it.
struct ResumePoint {
  std::int64_t offset = 0;
  std::string validatorHeader;  // "ETag" or "Last-Modified"
  std::string validator;
};

// Thrown inside a transfer whose resume data the server refused; the fetch
// then starts afresh.
struct StaleResume {};

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "bytes <first>-<last>/<total>" exactly.
bool contentRangeIs(const std::string* header, std::int64_t first, std::int64_t last, std::int64_t total) {
  if (header == nullptr) return false;
  std::string_view text = *header;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  return wholeNumber(text.substr(0, dash)) == first && wholeNumber(text.substr(dash + 1, slash - dash - 1)) == last &&
         wholeNumber(text.substr(slash + 1)) == total;
}

void removeFile(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::int64_t regularFileSize(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

struct PackageDownload::State {
  std::int64_t expected;
  std::filesystem::path destination;
  Progress progress;
  DownloadOptions options;
  std::shared_ptr<CancelToken> cancel = CancelToken::create();
};

PackageDownload::PackageDownload(std::int64_t expected, std::filesystem::path destination, Progress progress,
                                 DownloadOptions options)
    : state_(std::make_shared<State>(State{expected, std::move(destination), std::move(progress), std::move(options)})) {}

PackageDownload::~PackageDownload() = default;

void PackageDownload::cancel() { state_->cancel->cancel(); }

std::filesystem::path PackageDownload::resumeFile(const std::filesystem::path& destination, const std::string& url) {
  const std::string digest = sha256Hex(url).substr(0, kResumeNameBytes * 2);
  return destination.parent_path() / (destination.filename().string() + ".resume-" + digest);
}

Task<std::filesystem::path> PackageDownload::fetch(std::string url) { return run(state_, std::move(url)); }

Task<std::filesystem::path> PackageDownload::run(std::shared_ptr<State> state, std::string url) {
  const std::filesystem::path side = resumeFile(state->destination, url);
  const std::filesystem::path partial = side.string() + ".partial";
  secureDirectory(state->destination.parent_path());

  // Resume data counts only when it is ours for this address and its
  // partial data is still there at the recorded length.
  std::optional<ResumePoint> resume;
  try {
    if (const std::optional<std::string> bytes = readFileBounded(side, kMaxResumeBytes)) {
      const Json data = jsonObject(*bytes, kMaxResumeBytes);
      const std::string* recordedUrl = stringMember(data, "url");
      const std::string* recordedPartial = stringMember(data, "partial");
      const Json* offset = member(data, "offset");
      ResumePoint point;
      if (const std::string* etag = stringMember(data, "etag")) {
        point = {0, "ETag", *etag};
      } else if (const std::string* modified = stringMember(data, "lastModified")) {
        point = {0, "Last-Modified", *modified};
      }
      if (recordedUrl && *recordedUrl == url && recordedPartial && *recordedPartial == partial.filename().string() &&
          offset && offset->is_number_integer() && !point.validator.empty()) {
        point.offset = offset->get<std::int64_t>();
        if (point.offset > 0 && point.offset < state->expected && regularFileSize(partial) == point.offset) {
          resume = point;
        }
      }
    }
  } catch (const std::exception&) {
    // Unreadable resume data is dropped below.
  }
  if (!resume) {
    removeFile(side);
    removeFile(partial);
  }

  for (;;) {
    UniqueFd out(resume ? ::open(partial.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                        : ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw std::system_error(errno, std::generic_category(), partial.string());

    HttpRequest request;
    request.url = url;
    if (resume) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(resume->offset) + "-"});
      request.headers.push_back({"If-Range", resume->validator});
    }
    const std::chrono::milliseconds idle = resume ? state->options.resumedIdle : state->options.freshIdle;
    request.timeout = idle;
    auto session = HttpSession::create(
        {.idleTimeout = idle, .resourceTimeout = state->options.whole, .caFile = state->options.caFile});

    // What this transfer learns; the handlers run inside libcurl's callbacks.
    std::int64_t base = 0;      // bytes already in the partial file when the body starts
    std::int64_t received = 0;  // body bytes of this transfer
    std::optional<ResumePoint> fresh;  // the response's validator, for new resume data
    bool refused = false;              // a size or status failure: no resume data
    HttpHandlers handlers;
    handlers.head = [&](const HttpResponse& response) {
      if (resume && (response.status == 416 ||
                     (response.status == 206 &&
                      !contentRangeIs(response.header("Content-Range"), resume->offset, state->expected - 1,
                                      state->expected)))) {
        throw StaleResume{};
      }
      if (response.status != 200 && response.status != 206) {
        refused = true;
        throw AppError(kDownloadFailed);
      }
      if (response.status == 206 && !resume) {
        refused = true;
        throw AppError(kSizeMismatch);
      }
      if (response.status == 200 && resume) {
        // The server sends the whole file again (Range ignored, or the file
        // changed): start counting from nothing.
        if (::ftruncate(out.get(), 0) != 0) throw std::system_error(errno, std::generic_category(), partial.string());
      }
      base = response.status == 206 ? resume->offset : 0;
      if (response.contentLength > 0 && base + response.contentLength != state->expected) {
        refused = true;
        throw AppError(kSizeMismatch);
      }
      if (const std::string* etag = response.header("ETag")) {
        fresh = ResumePoint{0, "ETag", *etag};
      } else if (const std::string* modified = response.header("Last-Modified")) {
        fresh = ResumePoint{0, "Last-Modified", *modified};
      }
    };
    handlers.data = [&](std::string_view bytes) {
      if (static_cast<std::uint64_t>(state->expected - base - received) < bytes.size()) {
        refused = true;
        throw AppError(kSizeMismatch);
      }
      if (!writeAll(out.get(), bytes)) throw std::system_error(errno, std::generic_category(), partial.string());
      received += static_cast<std::int64_t>(bytes.size());
      if (state->progress) {
        state->progress(static_cast<double>(base + received) * 100.0 / static_cast<double>(state->expected));
      }
    };

    std::exception_ptr failure;
    bool stale = false;
    try {
      (void)co_await session->send(std::move(request), std::move(handlers), state->cancel);
    } catch (const StaleResume&) {
      stale = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (stale) {
      out.reset();
      removeFile(side);
      removeFile(partial);
      resume.reset();
      continue;
    }
    if (failure) {
      // Bytes that arrived with a validator are kept for the next fetch of
      // this address; anything else goes, so no dead resume data stays.
      out.reset();
      const std::int64_t have = base + received;
      bool saved = false;
      if (!refused && have > 0 && fresh) {
        try {
          const Json data = {{"url", url},
                             {"offset", have},
                             {fresh->validatorHeader == "ETag" ? "etag" : "lastModified", fresh->validator},
                             {"partial", partial.filename().string()}};
          atomicWrite(side, writeJson(data));
          saved = true;
        } catch (const std::exception&) {
          // Resume data that cannot be saved is dropped with its bytes.
        }
      }
      if (!saved) {
        removeFile(side);
        removeFile(partial);
      }
      std::rethrow_exception(failure);
    }

    if (out.close() != 0) throw std::system_error(errno, std::generic_category(), partial.string());
    if (::rename(partial.c_str(), state->destination.c_str()) != 0) {
      const int error = errno;
      removeFile(partial);
      removeFile(side);
      throw std::system_error(error, std::generic_category(), state->destination.string());
    }
    removeFile(side);
    co_return state->destination;
  }
}

}  // namespace mb::updater
