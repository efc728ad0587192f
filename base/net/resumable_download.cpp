#include "base/net/resumable_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/async/cancel.h"
#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/fs.h"
#include "base/core/sha256.h"
#include "base/core/unique_fd.h"
#include "base/net/download_rules.h"
#include "base/net/http_session.h"

namespace mb {
namespace {

// The side file is named after this many bytes of the address's SHA-256:
// 96 bits keep the addresses of one destination apart.
constexpr std::size_t kResumeNameBytes = 12;
constexpr std::string_view kResumeInfix = ".resume-";

// Thrown inside a transfer whose resume data the server refused; the fetch
// then starts afresh.
struct StaleResume {};

[[noreturn]] void throwErrno(const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), file.string());
}

void removeFile(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Drops the resume data of one address: its side file and partial file.
void dropResumeData(const std::filesystem::path& side, const std::filesystem::path& partial) {
  removeFile(side);
  removeFile(partial);
}

std::int64_t regularFileSize(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// The side file's record when it is ours for this address, names this
// partial file, holds a validator that may guard a range, and the partial
// file is still there at the recorded length with something left to fetch.
std::optional<ResumeRecord> usableRecord(const std::filesystem::path& side, const std::filesystem::path& partial,
                                         const std::string& url, std::int64_t expected) {
  std::optional<std::string> text;
  try {
    text = readFileBounded(side, kMaxResumeRecordBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::optional<ResumeRecord> record = parseResumeRecord(*text);
  if (!record || record->url != url || record->partial != partial.filename().string() || !ifRangeValidator(*record) ||
      record->offset <= 0 || record->offset >= expected || regularFileSize(partial) != record->offset) {
    return std::nullopt;
  }
  return record;
}

// The validators of a response, as a record of `url` would keep them: a
// weak ETag is left out, since it may never guard a range.
ResumeRecord validatorsOf(const HttpResponse& response, const std::string& url, const std::filesystem::path& partial) {
  ResumeRecord record;
  record.url = url;
  record.partial = partial.filename().string();
  if (const std::string* etag = response.header("ETag"); etag && !isWeakEntityTag(*etag)) record.etag = *etag;
  if (const std::string* modified = response.header("Last-Modified")) record.lastModified = *modified;
  return record;
}

HttpRequest rangeRequest(const std::string& url, const std::optional<ResumeRecord>& resume,
                         std::chrono::milliseconds idle) {
  HttpRequest request;
  request.url = url;
  request.timeout = idle;
  if (resume) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(resume->offset) + "-"});
    request.headers.push_back({"If-Range", *ifRangeValidator(*resume)});
  }
  return request;
}

std::shared_ptr<HttpSession> sessionFor(const DownloadOptions& options, std::chrono::milliseconds idle) {
  HttpSessionOptions session;
  session.idleTimeout = idle;
  session.resourceTimeout = options.whole;
  session.caFile = options.caFile;
  return HttpSession::create(std::move(session));
}

// Keeps the bytes of a transfer that stopped early for the next fetch of
// its address when they came with a validator; anything else goes, so no
// dead resume data stays.
void keepOrDrop(const std::filesystem::path& side, const std::filesystem::path& partial,
                std::optional<ResumeRecord> record) {
  if (record && ifRangeValidator(*record)) {
    try {
      atomicWrite(side, formatResumeRecord(*record));
      return;
    } catch (const std::exception&) {
      // Resume data that cannot be saved is dropped with its bytes.
    }
  }
  dropResumeData(side, partial);
}

// Once the destination is complete the resume data of every address of it
// is dead: a download that broke off at one source and finished at another
// leaves nothing behind.
void dropAllResumeData(const std::filesystem::path& destination) {
  const std::string prefix = destination.filename().string() + std::string(kResumeInfix);
  std::error_code error;
  for (std::filesystem::directory_iterator it(destination.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) removeFile(it->path());
  }
}

// One request of a fetch, into the partial file, and what it learns of the
// response. Its handlers run inside libcurl's callbacks; it outlives them.
class Transfer {
 public:
  Transfer(std::string url, std::filesystem::path partial, std::optional<std::int64_t> resumedAt,
           std::int64_t expected, const DownloadSentences& sentences, const ResumableDownload::Progress& progress)
      : url_(std::move(url)),
        partial_(std::move(partial)),
        resumedAt_(resumedAt),
        expected_(expected),
        sentences_(sentences),
        progress_(progress),
        out_(resumedAt ? ::open(partial_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                       : ::open(partial_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                0600)) {
    if (!out_) throwErrno(partial_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  HttpHandlers handlers() {
    HttpHandlers handlers;
    handlers.head = [this](const HttpResponse& response) { head(response); };
    handlers.data = [this](std::string_view bytes) { data(bytes); };
    return handlers;
  }

  // Throws the caller's sentence when the body ended before the file did.
  void checkComplete() const {
    if (base_ + received_ != expected_) throw AppError(sentences_.endedEarly);
  }

  // Closes the partial file of a transfer that failed, and gives the resume
  // data its bytes are worth: none after a size or status failure, nor
  // without bytes or validators.
  std::optional<ResumeRecord> abandon() {
    out_.reset();
    if (refused_ || base_ + received_ <= 0 || !fresh_) return std::nullopt;
    ResumeRecord kept = *fresh_;
    kept.offset = base_ + received_;
    return kept;
  }

  // Closes the partial file of a transfer that got every byte.
  void finish() {
    if (out_.close() != 0) throwErrno(partial_);
  }

 private:
  [[noreturn]] void refuse(const std::string& sentence) {
    refused_ = true;
    throw AppError(sentence);
  }

  void head(const HttpResponse& response) {
    const std::string* range = response.header("Content-Range");
    const ResponseHead head{response.status, range ? std::optional(*range) : std::nullopt, response.contentLength};
    switch (responseVerdict(head, resumedAt_, expected_)) {
      case ResponseVerdict::staleResume:
        throw StaleResume{};
      case ResponseVerdict::failed:
        refuse(sentences_.failed);
      case ResponseVerdict::sizeMismatch:
        refuse(sentences_.sizeMismatch);
      case ResponseVerdict::fromStart:
        // The whole file again (Range ignored, or the file changed): start
        // counting from nothing.
        if (resumedAt_ && ::ftruncate(out_.get(), 0) != 0) throwErrno(partial_);
        base_ = 0;
        break;
      case ResponseVerdict::continues:
        base_ = *resumedAt_;
        break;
    }
    fresh_ = validatorsOf(response, url_, partial_);
  }

  void data(std::string_view bytes) {
    if (static_cast<std::uint64_t>(expected_ - base_ - received_) < bytes.size()) refuse(sentences_.sizeMismatch);
    if (!writeAll(out_.get(), bytes)) throwErrno(partial_);
    received_ += static_cast<std::int64_t>(bytes.size());
    if (progress_) progress_(static_cast<double>(base_ + received_) * 100.0 / static_cast<double>(expected_));
  }

  const std::string url_;
  const std::filesystem::path partial_;
  const std::optional<std::int64_t> resumedAt_;  // bytes in the partial file when resuming
  const std::int64_t expected_;                  // the file's exact size in bytes
  const DownloadSentences& sentences_;
  const ResumableDownload::Progress& progress_;
  UniqueFd out_;                       // the partial file, appended to
  std::int64_t base_ = 0;              // bytes already in the partial file when the body starts
  std::int64_t received_ = 0;          // body bytes of this transfer
  std::optional<ResumeRecord> fresh_;  // the response's validators, for new resume data
  bool refused_ = false;               // a size or status failure: no resume data
};

// Puts the complete partial file in the destination's place, and drops the
// resume data of every address of it.
void replaceDestination(const std::filesystem::path& partial, const std::filesystem::path& side,
                        const std::filesystem::path& destination) {
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    dropResumeData(side, partial);
    throw std::system_error(error, std::generic_category(), destination.string());
  }
  dropAllResumeData(destination);
}

}  // namespace

struct ResumableDownload::State {
  std::int64_t expected;
  std::filesystem::path destination;
  Progress progress;
  DownloadSentences sentences;
  DownloadOptions options;
  std::shared_ptr<CancelToken> cancel = CancelToken::create();
};

ResumableDownload::ResumableDownload(std::int64_t expected, std::filesystem::path destination, Progress progress,
                                     DownloadSentences sentences, DownloadOptions options)
    : state_(std::make_shared<State>(
          State{expected, std::move(destination), std::move(progress), std::move(sentences), std::move(options)})) {}

ResumableDownload::~ResumableDownload() = default;

void ResumableDownload::cancel() { state_->cancel->cancel(); }

std::filesystem::path ResumableDownload::resumeFile(const std::filesystem::path& destination, const std::string& url) {
  const std::string digest = sha256Hex(url).substr(0, kResumeNameBytes * 2);
  return destination.parent_path() / (destination.filename().string() + std::string(kResumeInfix) + digest);
}

Task<std::filesystem::path> ResumableDownload::fetch(std::string url) { return run(state_, std::move(url)); }

Task<std::filesystem::path> ResumableDownload::run(std::shared_ptr<State> state, std::string url) {
  const std::filesystem::path side = resumeFile(state->destination, url);
  const std::filesystem::path partial = side.string() + ".partial";
  secureDirectory(state->destination.parent_path());

  std::optional<ResumeRecord> resume = usableRecord(side, partial, url, state->expected);
  if (!resume) dropResumeData(side, partial);

  for (;;) {
    Transfer transfer(url, partial, resume ? std::optional(resume->offset) : std::nullopt, state->expected,
                      state->sentences, state->progress);
    const std::chrono::milliseconds idle = resume ? state->options.resumedIdle : state->options.freshIdle;
    HttpRequest request = rangeRequest(url, resume, idle);
    auto session = sessionFor(state->options, idle);

    std::exception_ptr failure;
    bool stale = false;
    try {
      (void)co_await session->send(std::move(request), transfer.handlers(), state->cancel);
      transfer.checkComplete();
    } catch (const StaleResume&) {
      stale = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (stale) {
      (void)transfer.abandon();
      dropResumeData(side, partial);
      resume.reset();
      continue;
    }
    if (failure) {
      keepOrDrop(side, partial, transfer.abandon());
      std::rethrow_exception(failure);
    }

    transfer.finish();
    replaceDestination(partial, side, state->destination);
    co_return state->destination;
  }
}

}  // namespace mb
