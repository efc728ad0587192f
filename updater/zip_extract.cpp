/*
 * Recreates a list of archive entries under a destination folder, working from open folder
 * descriptors instead of joined paths. For each entry extractArchive() walks down from the
 * destination with openFolder(), creates the file and has expandEntry() fill it. The data passes
 * through Inflater unless it is stored, then through EntryWriter, which counts and checksums it.
 * Bad data throws AppError and a failed system call std::system_error. Entries already written
 * stay on disk after a failure, so the caller has to discard the folder.
 */
#include "updater/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/core/app_error.h"
#include "base/core/fd_io.h"
#include "base/core/unique_fd.h"

namespace mb::updater {
namespace {

// Compressed data is read, and expanded data written, in pieces this large.
constexpr std::size_t kChunkBytes = 262144;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kPlainFileMode = 0644;
// Drops set-user and set-group bits and write access for group and others: 04777 becomes 0755 and
// 0666 becomes 0644.
constexpr mode_t kFileModeMask = 0755;

[[noreturn]] void cannotExpand() { throw AppError("The update archive could not be expanded."); }
// Reads errno, so it must directly follow the failed call, before anything else can change it.
[[noreturn]] void systemFailure(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> pieces(std::string_view name) {
  // Without this, "App/Contents/" would end in an empty third piece.
  if (name.ends_with('/')) name.remove_suffix(1);
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    out.emplace_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Opens (creating when missing) the folder `name` inside `parent`, never
// through a link.
UniqueFd openFolder(int parent, const std::string& name) {
  // An existing name is normal, as entries share folders. Whether it really is a folder and not a
  // link is settled by the open below.
  if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) systemFailure(name);
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) systemFailure(name);
  // mkdirat's mode is narrowed by the umask (0077 would leave 0700), so the mode is set
  // explicitly.
  if (::fchmod(fd.get(), kFolderMode) != 0) systemFailure(name);
  return fd;
}

// Writes the entry's data into `out`, checking its size and CRC-32.
class EntryWriter {
 public:
  EntryWriter(int out, const ArchiveEntry& entry) : out_(out), entry_(entry) {}

  void write(std::string_view bytes) {
    // Tested before writing, so the file never outgrows its declared size. With 10 declared and 8
    // written, 3 more bytes fail as 2 < 3. The subtraction cannot wrap, since written_ never
    // passes the size.
    if (entry_.uncompressedSize - written_ < bytes.size()) cannotExpand();
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    if (!writeAll(out_, bytes)) systemFailure(entry_.name);
    written_ += bytes.size();
  }

  // write() stops excess data; this catches data that is too short or altered, and must run after
  // the last write.
  void finish() const {
    if (written_ != entry_.uncompressedSize || crc_ != entry_.crc32) cannotExpand();
  }

 private:
  int out_;
  const ArchiveEntry& entry_;
  std::uint64_t written_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

// Not copyable, because two copies would both release the same zlib state.
struct Inflater {
  z_stream stream{};
  Inflater() {
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) cannotExpand();  // raw deflate, no header
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

void expandEntry(int archive, const ArchiveEntry& entry, int out) {
  EntryWriter writer(out, entry);
  std::vector<char> input(kChunkBytes);
  std::vector<char> output(kChunkBytes);
  Inflater inflater;
  // Stored data has no end mark of its own, so it counts as ended from the start and skips the
  // final drain loop.
  bool ended = entry.method == 0;
  std::uint64_t offset = entry.dataOffset;
  std::uint64_t left = entry.compressedSize;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
    // Reads at an explicit offset, so the descriptor's own position is neither used nor moved.
    const ssize_t n = ::pread(archive, input.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) systemFailure(entry.name);
    // The archive file ends before the entry's compressed data does.
    if (n == 0) cannotExpand();
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
    if (entry.method == 0) {
      writer.write(std::string_view(input.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (ended) cannotExpand();  // bytes after the end of the deflate stream
    inflater.stream.next_in = reinterpret_cast<Bytef*>(input.data());
    inflater.stream.avail_in = static_cast<uInt>(n);
    // One piece of input can expand to many pieces of output, so the buffer is emptied after every
    // call until the input is used up or the stream ends.
    while (inflater.stream.avail_in > 0 && !ended) {
      inflater.stream.next_out = reinterpret_cast<Bytef*>(output.data());
      inflater.stream.avail_out = static_cast<uInt>(output.size());
      const int status = inflate(&inflater.stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) cannotExpand();
      writer.write(std::string_view(output.data(), output.size() - inflater.stream.avail_out));
      ended = status == Z_STREAM_END;
      if (status == Z_OK && inflater.stream.avail_out != 0 && inflater.stream.avail_in == 0) break;
    }
    // Catches surplus bytes in the same piece as the stream's end; the check above the loop
    // catches those in a later piece.
    if (ended && inflater.stream.avail_in != 0) cannotExpand();
  }
  // Output still held inside zlib once the input is used up.
  while (!ended) {
    inflater.stream.next_in = nullptr;
    inflater.stream.avail_in = 0;
    inflater.stream.next_out = reinterpret_cast<Bytef*>(output.data());
    inflater.stream.avail_out = static_cast<uInt>(output.size());
    const int status = inflate(&inflater.stream, Z_NO_FLUSH);
    // With no input and nothing pending, zlib answers Z_BUF_ERROR, so a stream cut short is
    // refused here instead of looping.
    if (status != Z_OK && status != Z_STREAM_END) cannotExpand();
    const std::size_t produced = output.size() - inflater.stream.avail_out;
    if (produced == 0 && status != Z_STREAM_END) cannotExpand();  // truncated stream
    writer.write(std::string_view(output.data(), produced));
    ended = status == Z_STREAM_END;
  }
  // Reached by empty entries too: a stored one of 0 bytes skips both loops and must declare CRC 0.
  writer.finish();
}

}  // namespace

void extractArchive(int archive, const std::vector<ArchiveEntry>& entries, const std::filesystem::path& destination) {
  // O_NOFOLLOW covers only the last component of `destination`; links earlier in its path are
  // still followed.
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) systemFailure(destination.string());
  for (const ArchiveEntry& entry : entries) {
    const std::vector<std::string> path = pieces(entry.name);
    // "App/Contents/" opens both pieces as folders; "App/Contents/x" opens two and leaves "x" for
    // the file.
    const std::size_t folders = entry.directory() ? path.size() : path.size() - 1;
    UniqueFd parent;
    int at = root.get();
    for (std::size_t i = 0; i < folders; ++i) {
      // The child is opened through the old descriptor before the assignment replaces it, and `at`
      // must then be refreshed.
      parent = openFolder(at, path[i]);
      at = parent.get();
    }
    if (entry.directory()) continue;
    // The top four bits are the file type. When they are 0 the archive gave no Unix mode, and 0644
    // applies.
    const mode_t mode = (entry.unixMode & 0xF000) == 0 ? kPlainFileMode : (entry.unixMode & kFileModeMask);
    // O_EXCL makes an existing name, or a second entry of the same name, an error. The file stays
    // private at 0600 until its data has been checked.
    UniqueFd out(::openat(at, path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) systemFailure(entry.name);
    expandEntry(archive, entry, out.get());
    // The mode is set while the descriptor is open, and close() is checked because a delayed write
    // error may surface only there.
    if (::fchmod(out.get(), mode) != 0 || out.close() != 0) systemFailure(entry.name);
  }
}

}  // namespace mb::updater
