/*
 * Downloads a file of known size into its destination and, as a separate step, checks its size and
 * digest. fetch() starts a coroutine that looks for a usable resume record and runs one transfer
 * with it; if the server does not continue those bytes, a second transfer starts from zero. Within
 * a transfer, the head handler settles where writing begins and the data handler appends and
 * counts, both on one shared Transfer. A completed transfer proves only the length, so the content
 * is unverified until verifyFile() has passed.
 */
#include "assistant/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/fs.h"
#include "base/core/unique_fd.h"

namespace mb::assistant {
namespace {

// The longest wait for the first byte of a response or for further data.
constexpr std::chrono::milliseconds kIdleTimeout{60000};
// Files are hashed in reads of this size, so any size hashes in constant memory.
constexpr std::size_t kHashChunk = 1048576;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Anything but an existing regular file gives nullopt, which equals no byte count and so rules out
// resuming.
std::optional<std::uint64_t> fileSize(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// A range answer that does not continue the kept bytes: the record is stale.
class ResumableDownload::StaleResume : public AppError {
 public:
  StaleResume() : AppError("The server did not continue the interrupted download.") {}
};

// What one transfer has written so far, shared by its two handlers.
struct ResumableDownload::Transfer {
  UniqueFd file;
  ResumeRecord record;  // the bytes present and the validators they came with
};

std::shared_ptr<ResumableDownload> ResumableDownload::create(std::shared_ptr<HttpSession> session,
                                                             std::uint64_t expected,
                                                             std::filesystem::path destination) {
  // The constructor is public for make_shared, but only this class can name Key, so objects come
  // from here already owned by a shared pointer, as shared_from_this() requires.
  return std::make_shared<ResumableDownload>(Key{}, std::move(session), expected, std::move(destination));
}

ResumableDownload::ResumableDownload(Key, std::shared_ptr<HttpSession> session, std::uint64_t expected,
                                     std::filesystem::path destination)
    : session_(std::move(session)),
      expected_(expected),
      destination_(std::move(destination)),
      cancel_(CancelToken::create()) {}

std::filesystem::path ResumableDownload::resumeFile() const {
  return std::filesystem::path(destination_.string() + ".resume");
}

void ResumableDownload::cancel() { cancel_->cancel(); }

Task<void> ResumableDownload::fetch(std::string url, std::function<void(double)> progress) {
  // The coroutine holds its own shared pointer, so the object outlives a caller that lets go while
  // the transfer is suspended.
  return run(shared_from_this(), std::move(url), std::move(progress));
}

Task<void> ResumableDownload::run(std::shared_ptr<ResumableDownload> self, std::string url,
                                  std::function<void(double)> progress) {
  std::optional<ResumeRecord> resume = self->usableRecord(url);
  try {
    co_await self->transfer(url, resume, progress);
    co_return;
  } catch (const StaleResume&) {
    // The server no longer continues those bytes: start over once.
  }
  // co_await is not allowed inside a catch handler, so the second transfer stands after it. It
  // sends no Range, so it cannot raise StaleResume and there is no third attempt.
  self->dropRecord();
  co_await self->transfer(url, std::nullopt, progress);
}

// With expected_ at 1000, a record of 400 bytes is usable only while the file is exactly 400 bytes
// long; a record of 1000 is refused because nothing is left to request.
std::optional<ResumeRecord> ResumableDownload::usableRecord(const std::string& url) const {
  std::optional<std::string> text;
  try {
    text = readFileBounded(resumeFile(), kMaxResumeRecord);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::optional<ResumeRecord> record = parseResumeRecord(*text);
  // The kept bytes must be exactly the ones the record describes, for this
  // address, and leave something to fetch.
  if (!record || record->url != url || record->bytes == 0 || record->bytes >= expected_ ||
      fileSize(destination_) != record->bytes) {
    return std::nullopt;
  }
  return record;
}

// Failures are swallowed because the callers go on to throw the transfer's own error, which must
// not be replaced.
void ResumableDownload::saveRecord(const ResumeRecord& record) const {
  try {
    secureDirectory(destination_.parent_path());
    atomicWrite(resumeFile(), formatResumeRecord(record));
  } catch (const std::exception&) {
    // Without a record the next fetch starts from zero.
  }
}

void ResumableDownload::dropRecord() const {
  std::error_code ignored;
  std::filesystem::remove(resumeFile(), ignored);
}

Task<void> ResumableDownload::transfer(std::string url, std::optional<ResumeRecord> resume,
                                       std::function<void(double)> progress) {
  auto state = std::make_shared<Transfer>();
  // There is no O_TRUNC because a resumed transfer needs the kept bytes; a fresh one empties the
  // file below.
  state->file.reset(::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!state->file) throwErrno(destination_.string());
  if (resume) {
    state->record = *resume;
  } else {
    dropRecord();  // a record of another address no longer matches the file
    state->record.url = url;
    if (::ftruncate(state->file.get(), 0) != 0) throwErrno(destination_.string());
  }
  if (::lseek(state->file.get(), static_cast<off_t>(state->record.bytes), SEEK_SET) < 0) {
    throwErrno(destination_.string());
  }

  HttpRequest request;
  request.url = url;
  request.timeout = kIdleTimeout;
  if (resume) {
    // Positions count from zero: with bytes 0 to 399 kept, the request is "bytes=400-", matching
    // the file offset set above.
    request.headers.push_back({"Range", "bytes=" + std::to_string(resume->bytes) + "-"});
    // If-Range takes a strong ETag or a date; a weak tag cannot guard a range.
    if (!resume->etag.empty() && !resume->etag.starts_with("W/")) {
      request.headers.push_back({"If-Range", resume->etag});
    } else if (!resume->lastModified.empty()) {
      request.headers.push_back({"If-Range", resume->lastModified});
    }
  }

  // The handlers capture these copies and the shared state, never this object or the coroutine's
  // locals by reference.
  const std::uint64_t expected = expected_;
  const std::string where = destination_.string();
  HttpHandlers handlers;
  handlers.head = [state, expected, resuming = resume.has_value(), where](const HttpResponse& response) {
    ResumeRecord& record = state->record;
    // A header missing from a 206 leaves the recorded validator in place; the 200 path clears both
    // first, so old validators are not paired with new bytes.
    auto keepValidators = [&] {
      if (const std::string* etag = response.header("ETag")) record.etag = *etag;
      if (const std::string* date = response.header("Last-Modified")) record.lastModified = *date;
    };
    if (response.status == 206 && resuming) {
      const std::string* range = response.header("Content-Range");
      const std::optional<ContentRange> parsed = range ? parseContentRange(*range) : std::nullopt;
      // With 400 of 1000 bytes kept, only the range 400-999 with total 1000 passes; any other
      // would leave a gap, an overlap or a short file.
      if (!parsed || parsed->first != record.bytes || parsed->last + 1 != expected || parsed->total != expected) {
        throw StaleResume();
      }
      // The length of a 206 covers only the rest, 600 in that example. A negative value skips the
      // comparison, and the byte count still decides at the end.
      if (response.contentLength >= 0 && static_cast<std::uint64_t>(response.contentLength) != expected - record.bytes) {
        throw AppError(kSizeMismatch);
      }
      keepValidators();
      return;
    }
    if (response.status == 416 && resuming) throw StaleResume();
    if (response.status != 200) throw AppError(kFailed);
    // The whole file: the kept bytes (if any) are replaced.
    if (record.bytes != 0) {
      // Truncating does not move the file offset; without the seek, the new bytes would land after
      // a hole as long as the old ones.
      if (::ftruncate(state->file.get(), 0) != 0 || ::lseek(state->file.get(), 0, SEEK_SET) < 0) throwErrno(where);
      record.bytes = 0;
    }
    record.etag.clear();
    record.lastModified.clear();
    keepValidators();
    if (response.contentLength >= 0 && static_cast<std::uint64_t>(response.contentLength) != expected) {
      throw AppError(kSizeMismatch);
    }
  };
  handlers.data = [state, expected, progress, where](std::string_view bytes) {
    ResumeRecord& record = state->record;
    // record.bytes never exceeds expected, so the subtraction cannot wrap. With 990 of 1000
    // present, a chunk of 11 is refused before any of it is written.
    if (bytes.size() > expected - record.bytes) throw AppError(kSizeMismatch);
    if (!writeAll(state->file.get(), bytes)) throwErrno(where);
    // Counted only after the whole chunk is written. If a write fails midway, the file is longer
    // than the record says and usableRecord() refuses it.
    record.bytes += bytes.size();
    if (progress) progress(static_cast<double>(record.bytes) * 100.0 / static_cast<double>(expected));
  };

  try {
    co_await session_->send(std::move(request), std::move(handlers), cancel_);
  } catch (const StaleResume&) {
    // StaleResume derives from AppError, so it is caught first; run() drops the record and
    // restarts.
    throw;
  } catch (const AppError& e) {
    // The message text tells the cases apart: after a wrong size or status the record goes, while
    // other errors keep the progress.
    if (e.message() == kSizeMismatch || e.message() == kFailed) {
      dropRecord();
    } else if (state->record.bytes != 0) {
      saveRecord(state->record);
    }
    throw;
  } catch (...) {
    // A record of zero bytes would be refused by usableRecord(), so none is written.
    if (state->record.bytes != 0) saveRecord(state->record);
    throw;
  }
  // A body without an announced length can end early without an error. The data handler rules out
  // an excess, so a difference here means missing bytes.
  if (state->record.bytes != expected) {
    saveRecord(state->record);
    throw AppError(kEndedEarly);
  }
  // Closing can report a delayed write error, so it precedes dropping the record.
  if (state->file.close() != 0) throwErrno(where);
  dropRecord();
}

void verifyFile(const std::filesystem::path& file, std::uint64_t size, const std::string& sha256) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno(file.string());
  struct stat st;
  // Checking the open descriptor ensures that the file measured is the one read, even if the path
  // is replaced meanwhile. A wrong size ends the check before any hashing.
  if (::fstat(fd.get(), &st) != 0) throwErrno(file.string());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    throw AppError("The downloaded file does not have the expected size.");
  }
  struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw AppError("The digest of the downloaded file could not be computed.");
  }
  std::string chunk(kHashChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno(file.string());
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so only the first n are hashed.
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half comes first: byte 0xA7 gives indexes 10 and 7, hence "a7". The comparison
    // below is exact, so an uppercase digest would not match.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  if (hex != sha256) throw AppError("The downloaded file does not match its SHA-256 digest.");
}

}  // namespace mb::assistant
