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
  removeFile(side);
  removeFile(partial);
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
  const DownloadSentences& sentences = state->sentences;
  secureDirectory(state->destination.parent_path());

  std::optional<ResumeRecord> resume = usableRecord(side, partial, url, state->expected);
  if (!resume) {
    removeFile(side);
    removeFile(partial);
  }

  for (;;) {
    UniqueFd out(resume ? ::open(partial.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                        : ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throwErrno(partial);

    const std::chrono::milliseconds idle = resume ? state->options.resumedIdle : state->options.freshIdle;
    HttpRequest request = rangeRequest(url, resume, idle);
    auto session = sessionFor(state->options, idle);

    // What this transfer learns; the handlers run inside libcurl's callbacks.
    std::int64_t base = 0;              // bytes already in the partial file when the body starts
    std::int64_t received = 0;          // body bytes of this transfer
    std::optional<ResumeRecord> fresh;  // the response's validators, for new resume data
    bool refused = false;               // a size or status failure: no resume data
    HttpHandlers handlers;
    handlers.head = [&](const HttpResponse& response) {
      // A range that does not continue the partial file exactly: the
      // server no longer has those bytes.
      if (resume && response.status == 416) throw StaleResume{};
      if (resume && response.status == 206) {
        const std::string* range = response.header("Content-Range");
        const std::optional<ContentRange> parsed = range ? parseContentRange(*range) : std::nullopt;
        const auto expected = static_cast<std::uint64_t>(state->expected);
        if (!parsed || parsed->first != static_cast<std::uint64_t>(resume->offset) || parsed->last + 1 != expected ||
            parsed->total != expected) {
          throw StaleResume{};
        }
      }
      if (response.status != 200 && response.status != 206) {
        refused = true;
        throw AppError(sentences.failed);
      }
      if (response.status == 206 && !resume) {
        refused = true;
        throw AppError(sentences.sizeMismatch);
      }
      if (response.status == 200 && resume) {
        // The whole file again (Range ignored, or the file changed): start
        // counting from nothing.
        if (::ftruncate(out.get(), 0) != 0) throwErrno(partial);
      }
      base = response.status == 206 ? resume->offset : 0;
      if (response.contentLength >= 0 && base + response.contentLength != state->expected) {
        refused = true;
        throw AppError(sentences.sizeMismatch);
      }
      fresh = validatorsOf(response, url, partial);
    };
    handlers.data = [&](std::string_view bytes) {
      if (static_cast<std::uint64_t>(state->expected - base - received) < bytes.size()) {
        refused = true;
        throw AppError(sentences.sizeMismatch);
      }
      if (!writeAll(out.get(), bytes)) throwErrno(partial);
      received += static_cast<std::int64_t>(bytes.size());
      if (state->progress) {
        state->progress(static_cast<double>(base + received) * 100.0 / static_cast<double>(state->expected));
      }
    };

    std::exception_ptr failure;
    bool stale = false;
    try {
      (void)co_await session->send(std::move(request), std::move(handlers), state->cancel);
      if (base + received != state->expected) throw AppError(sentences.endedEarly);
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
      out.reset();
      std::optional<ResumeRecord> kept;
      if (!refused && base + received > 0 && fresh) {
        kept = fresh;
        kept->offset = base + received;
      }
      keepOrDrop(side, partial, std::move(kept));
      std::rethrow_exception(failure);
    }

    if (out.close() != 0) throwErrno(partial);
    if (::rename(partial.c_str(), state->destination.c_str()) != 0) {
      const int error = errno;
      removeFile(partial);
      removeFile(side);
      throw std::system_error(error, std::generic_category(), state->destination.string());
    }
    dropAllResumeData(state->destination);
    co_return state->destination;
  }
}

}  // namespace mb
