#include "updater/archive_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/unicode.h"
#include "base/core/unique_fd.h"
#include "updater/text_fold.h"

namespace mb::updater {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint64_t kEndFixedBytes = 22;
constexpr std::uint64_t kCentralFixedBytes = 46;
constexpr std::uint64_t kLocalFixedBytes = 30;
constexpr std::uint64_t kDescriptorBytes = 12;
// Only "sizes follow in a data descriptor" and "names are UTF-8" may be set.
constexpr std::uint32_t kAllowedFlags = 0x0808;
constexpr std::uint32_t kDescriptorFlag = 0x0008;
// The ZIP64 marker 0xFFFFFFFF is not a size.
constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFE;

constexpr const char* kUnsafeEntry = "Unsafe ZIP entry.";
constexpr const char* kBadExtra = "Unsupported ZIP extra field.";

[[noreturn]] void refuse(const char* message) { throw AppError(message); }

// A little-endian number of `width` bytes at `offset` of `buffer`.
std::uint32_t word(std::string_view buffer, std::uint64_t offset, unsigned width) {
  if (offset > buffer.size() || buffer.size() - offset < width) refuse("Truncated ZIP metadata.");
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[offset + i])) << (8 * i);
  }
  return value;
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
std::string preadFully(int fd, std::uint64_t offset, std::uint64_t count) {
  std::string bytes(count, '\0');
  std::uint64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Reads the records before the directory (local headers, names, extra
// fields, descriptors). Entries usually follow one another, so one read of a
// window serves the records of many small entries.
class RecordReader {
 public:
  RecordReader(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}

  // A record that must lie wholly before the directory.
  std::string read(std::uint64_t offset, std::uint64_t count) {
    if (offset >= limit_ || limit_ - offset < count) refuse("Invalid ZIP local record bounds.");
    if (offset < windowStart_ || offset - windowStart_ + count > window_.size()) {
      windowStart_ = offset;
      window_ = preadFully(fd_, offset, std::min(limit_ - offset, std::max<std::uint64_t>(count, kWindowBytes)));
    }
    if (offset - windowStart_ + count > window_.size()) refuse("Truncated ZIP local record.");
    return window_.substr(offset - windowStart_, count);
  }

 private:
  // Large enough for many small entries, small enough to cost nothing.
  static constexpr std::uint64_t kWindowBytes = 65536;

  int fd_;
  std::uint64_t limit_;  // the directory offset
  std::uint64_t windowStart_ = 0;
  std::string window_;   // the bytes read last, from windowStart_
};

// Only timestamp and Unix owner records may appear in an extra field.
void checkExtras(std::string_view field) {
  for (std::uint64_t at = 0; at < field.size();) {
    const std::uint32_t id = word(field, at, 2);
    const std::uint32_t length = word(field, at + 2, 2);
    const bool known = id == 0x000A || id == 0x5455 || id == 0x5855 || id == 0x7855 || id == 0x7875;
    if (!known || field.size() - (at + 4) < length) refuse(kBadExtra);
    if (id == 0x5855 && length != 8 && length != 12) refuse(kBadExtra);
    at += 4 + length;
  }
}

// A relative path inside the bundle folder: no backslash, NUL or colon, and
// no piece that is empty, "." or ".." (a folder's final "/" is allowed).
bool safeName(std::string_view name) {
  if (!isValidUtf8(name) || !name.starts_with(kArchivePrefix)) return false;
  if (name.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
  std::string_view rest = name;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t end = rest.find('/', start);
    const std::string_view piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The byte ranges that entries occupy, by start; they are pairwise disjoint,
// so a new range only has to be compared with its two neighbours.
class Ranges {
 public:
  bool overlaps(std::uint64_t start, std::uint64_t end) const {
    auto next = ranges_.lower_bound(start);
    if (next != ranges_.end() && next->first < end) return true;
    if (next != ranges_.begin() && std::prev(next)->second > start) return true;
    return false;
  }
  void add(std::uint64_t start, std::uint64_t end) { ranges_.emplace(start, end); }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end (exclusive)
};

}  // namespace

std::vector<ArchiveEntry> validateArchive(const std::filesystem::path& path) {
  // Anything but a regular file, a FIFO included, is refused at once.
  const UniqueFd fd = openRegularFile(path);
  if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
  return validateArchive(fd.get());
}

std::vector<ArchiveEntry> validateArchive(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), "archive");
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "archive");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kEndFixedBytes) refuse("Invalid ZIP archive.");

  // The end record: the last position whose comment ends exactly at the end
  // of the file.
  const std::uint64_t tailStart = size - std::min(size, kEndSearchBytes);
  const std::string tail = preadFully(fd, tailStart, size - tailStart);
  if (tail.size() != size - tailStart) refuse("Unsupported multipart ZIP.");
  std::uint64_t end = 0;
  bool found = false;
  for (std::uint64_t at = tail.size() - kEndFixedBytes + 1; at-- > 0;) {
    if (word(tail, at, 4) == kEndSignature && at + kEndFixedBytes + word(tail, at + 20, 2) == tail.size()) {
      end = at;
      found = true;
      break;
    }
  }
  if (!found || word(tail, end + 4, 2) != 0 || word(tail, end + 6, 2) != 0) refuse("Unsupported multipart ZIP.");

  const std::uint64_t entries = word(tail, end + 10, 2);
  const std::uint64_t directorySize = word(tail, end + 12, 4);
  const std::uint64_t directoryOffset = word(tail, end + 16, 4);
  const std::uint64_t endOffset = tailStart + end;
  if (entries < 1 || entries > kMaxArchiveEntries || word(tail, end + 8, 2) != entries ||
      directorySize > kMaxDirectoryBytes || directoryOffset >= endOffset ||
      directorySize != endOffset - directoryOffset) {
    refuse("Invalid ZIP directory limits.");
  }
  const std::string directory = preadFully(fd, directoryOffset, directorySize);
  if (directory.size() != directorySize) refuse("Truncated ZIP directory.");

  std::vector<ArchiveEntry> out;
  out.reserve(entries);
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> folded;
  Ranges ranges;
  RecordReader records(fd, directoryOffset);
  std::uint64_t expanded = 0;
  std::uint64_t at = 0;
  for (std::uint64_t index = 0; index < entries; ++index) {
    if (word(directory, at, 4) != kCentralSignature) refuse("Invalid ZIP directory record.");
    const std::uint32_t flags = word(directory, at + 8, 2);
    const std::uint32_t method = word(directory, at + 10, 2);
    const std::uint32_t crc = word(directory, at + 16, 4);
    const std::uint64_t compressed = word(directory, at + 20, 4);
    const std::uint64_t uncompressed = word(directory, at + 24, 4);
    const std::uint64_t nameLength = word(directory, at + 28, 2);
    const std::uint64_t extraLength = word(directory, at + 30, 2);
    const std::uint64_t commentLength = word(directory, at + 32, 2);
    const std::uint32_t external = word(directory, at + 38, 4);
    const std::uint64_t localOffset = word(directory, at + 42, 4);

    // Name, extra field and comment lie inside the directory.
    const std::uint64_t nameAt = at + kCentralFixedBytes;
    if (nameLength == 0 || directory.size() - nameAt < nameLength + extraLength + commentLength) {
      refuse(kUnsafeEntry);
    }
    const std::string_view name(directory.data() + nameAt, nameLength);
    if (!safeName(name)) refuse(kUnsafeEntry);
    if (!names.emplace(name).second || !folded.emplace(foldName(name)).second) refuse(kUnsafeEntry);
    const std::uint32_t type = (external >> 16) & 0xF000;
    if (type != 0 && type != 0x8000 && type != 0x4000) refuse(kUnsafeEntry);
    if ((flags & ~kAllowedFlags) != 0 || (method != 0 && method != 8) || compressed > kMaxEntrySize ||
        uncompressed > kMaxEntrySize) {
      refuse(kUnsafeEntry);
    }
    checkExtras(std::string_view(directory.data() + nameAt + nameLength, extraLength));

    // The local header repeats what the directory says.
    const std::string local = records.read(localOffset, kLocalFixedBytes);
    if (word(local, 0, 4) != kLocalSignature || word(local, 6, 2) != flags || word(local, 8, 2) != method ||
        word(local, 26, 2) != nameLength) {
      refuse("ZIP local and central headers disagree.");
    }
    const std::uint64_t localExtraLength = word(local, 28, 2);
    const std::string localTail = records.read(localOffset + kLocalFixedBytes, nameLength + localExtraLength);
    if (std::string_view(localTail).substr(0, nameLength) != name) refuse("ZIP entry names disagree.");
    checkExtras(std::string_view(localTail).substr(nameLength));

    const std::uint64_t dataStart = localOffset + kLocalFixedBytes + nameLength + localExtraLength;
    if (dataStart > directoryOffset || directoryOffset - dataStart < compressed) {
      refuse("ZIP entry overlaps the directory.");
    }
    std::uint64_t entryEnd = dataStart + compressed;
    if ((flags & kDescriptorFlag) == 0) {
      if (word(local, 14, 4) != crc || word(local, 18, 4) != compressed || word(local, 22, 4) != uncompressed) {
        refuse("ZIP entry sizes disagree.");
      }
    } else {
      // The descriptor's own signature is optional.
      if (word(records.read(entryEnd, 4), 0, 4) == kDescriptorSignature) entryEnd += 4;
      const std::string descriptor = records.read(entryEnd, kDescriptorBytes);
      if (word(descriptor, 0, 4) != crc || word(descriptor, 4, 4) != compressed ||
          word(descriptor, 8, 4) != uncompressed) {
        refuse("Invalid ZIP data descriptor.");
      }
      entryEnd += kDescriptorBytes;
    }
    if (ranges.overlaps(localOffset, entryEnd)) refuse("Overlapping ZIP entries.");
    ranges.add(localOffset, entryEnd);
    expanded += uncompressed;
    if (expanded > kMaxExpandedBytes) refuse("The expanded update exceeds 1 GB.");

    out.push_back(ArchiveEntry{.name = std::string(name),
                               .method = static_cast<std::uint16_t>(method),
                               .crc32 = crc,
                               .compressedSize = compressed,
                               .uncompressedSize = uncompressed,
                               .dataOffset = dataStart,
                               .unixMode = external >> 16});
    at = nameAt + nameLength + extraLength + commentLength;
  }

  if (at != directory.size() || !names.contains(std::string(kArchivePrefix) + "Contents/Info.plist") ||
      !names.contains(std::string(kArchivePrefix) + "Contents/MacOS/Marrowby")) {
    refuse("ZIP does not contain the native app bundle.");
  }
  return out;
}

}  // namespace mb::updater
