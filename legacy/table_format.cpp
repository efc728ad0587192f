#include "legacy/table_format.h"

#include <snappy.h>

#include <algorithm>
#include <set>
#include <vector>

#include "legacy/checksum.h"
#include "legacy/cursor.h"
#include "legacy/refusal.h"

namespace mb::legacy {
namespace {

enum Compression : std::uint8_t { kNoCompression = 0, kSnappy = 1 };
enum EntryType : std::uint8_t { kDeletion = 0, kValue = 1 };

// The footer's two handles, checked against the zero padding and the magic.
struct Footer {
  BlockHandle metaindex;
  BlockHandle index;
};

Footer readFooter(std::string_view footer) {
  Cursor in(footer);
  Footer f;
  f.metaindex.offset = in.varint();
  f.metaindex.size = in.varint();
  f.index.offset = in.varint();
  f.index.size = in.varint();
  if (in.position() > kFooterHandlesEnd) refuse("invalid footer padding");
  const std::string_view padding = in.take(kFooterHandlesEnd - in.position());
  if (std::any_of(padding.begin(), padding.end(), [](char c) { return c != 0; })) {
    refuse("invalid footer padding");
  }
  if (in.fixed(8) != kTableMagic) refuse("invalid table magic");
  return f;
}

}  // namespace

std::string snappyUncompress(std::string_view compressed) {
  // The announced length is read first so that nothing is reserved for an
  // announcement beyond the limit.
  Cursor in(compressed);
  if (in.varint() > kMaxBlockBytes) refuse("Snappy expansion limit");
  std::size_t length = 0;
  if (!snappy::GetUncompressedLength(compressed.data(), compressed.size(), &length)) {
    refuse("invalid Snappy block");
  }
  std::string out(length, '\0');
  if (!snappy::RawUncompress(compressed.data(), compressed.size(), out.data())) refuse("invalid Snappy block");
  return out;
}

std::string readBlock(std::string_view file, BlockHandle handle, std::uint64_t bound) {
  bound = std::min<std::uint64_t>(bound, file.size());
  if (handle.size > kMaxBlockBytes || handle.offset > bound ||
      handle.size + kBlockTrailerBytes > bound - handle.offset) {
    refuse("block handle outside table");
  }
  // The block and its trailer end at or before the bound, inside the file.
  const auto offset = static_cast<std::size_t>(handle.offset);
  const auto size = static_cast<std::size_t>(handle.size);
  const std::string_view contents = file.substr(offset, size);
  const std::string_view type = file.substr(offset + size, 1);
  Cursor trailer(file.substr(offset + size + 1, 4));
  if (maskedChecksum(contents, type) != trailer.fixed(4)) refuse("table checksum mismatch");
  switch (static_cast<std::uint8_t>(type[0])) {
    case kNoCompression:
      return std::string(contents);
    case kSnappy:
      return snappyUncompress(contents);
    default:
      refuse("unsupported table compression");
  }
}

BlockEntries::BlockEntries(std::string_view contents) {
  constexpr std::size_t kCountBytes = 4;
  if (contents.size() < kCountBytes) refuse("short restart array");
  const std::uint64_t restartCount = Cursor(contents.substr(contents.size() - kCountBytes)).fixed(4);
  if (restartCount == 0 || restartCount > (contents.size() - kCountBytes) / 4) refuse("invalid restart count");
  const std::size_t areaEnd = contents.size() - kCountBytes - 4 * static_cast<std::size_t>(restartCount);

  std::vector<std::uint64_t> restarts;
  restarts.reserve(static_cast<std::size_t>(restartCount));
  Cursor array(contents.substr(areaEnd, 4 * static_cast<std::size_t>(restartCount)));
  for (std::uint64_t i = 0; i < restartCount; ++i) {
    const std::uint64_t offset = array.fixed(4);
    // The first restart is at 0; the others climb strictly and stay inside
    // the entry area.
    if ((i == 0 && offset != 0) || (i > 0 && offset <= restarts.back()) || offset > areaEnd) {
      refuse("invalid restart offset");
    }
    restarts.push_back(offset);
  }

  // An empty block (LevelDB writes one as the metaindex when no filter is
  // kept) has its one restart at 0 and no entries.
  entries_ = contents.substr(0, areaEnd);
  if (areaEnd == 0) return;
  // Only the lengths are needed to check an entry: the previous key's
  // length bounds what the next one may share.
  std::uint64_t previousKeyLength = 0;
  std::size_t count = 0;
  std::size_t nextRestart = 0;  // the first restart not yet reached
  bool restartMissed = false;
  Cursor in(entries_);
  while (!in.atEnd()) {
    const std::size_t start = in.position();
    const std::uint64_t shared = in.varint();
    const std::uint64_t unshared = in.varint();
    const std::uint64_t valueLength = in.varint();
    if (shared > previousKeyLength || unshared > kMaxKeyBytes || shared + unshared > kMaxKeyBytes ||
        unshared > in.remaining() || valueLength > kMaxValueBytes || valueLength > in.remaining() - unshared) {
      refuse("invalid prefix-compressed entry");
    }
    while (nextRestart < restarts.size() && restarts[nextRestart] < start) {
      restartMissed = true;
      ++nextRestart;
    }
    if (nextRestart < restarts.size() && restarts[nextRestart] == start) {
      if (shared != 0) refuse("shared restart key");
      ++nextRestart;
    }
    in.take(unshared);
    in.take(valueLength);
    previousKeyLength = shared + unshared;
    keyBytes_ += previousKeyLength;
    if (++count > kMaxBlockEntries) refuse("block entry limit");
  }
  if (restartMissed || nextRestart != restarts.size()) refuse("restart does not point to an entry");
}

void BlockEntries::forEach(const Visit& visit) const {
  // The constructor checked every length, so nothing here can fail. The key
  // keeps its shared prefix in place and only its tail is rewritten.
  std::string key;
  Cursor in(entries_);
  while (!in.atEnd()) {
    const std::uint64_t shared = in.varint();
    const std::uint64_t unshared = in.varint();
    const std::uint64_t valueLength = in.varint();
    key.resize(static_cast<std::size_t>(shared));
    key.append(in.take(unshared));
    visit(key, in.take(valueLength));
  }
}

void readTable(std::string_view file, PutSink& sink) {
  if (file.size() < kFooterBytes) refuse("truncated table footer");
  const std::uint64_t footerStart = file.size() - kFooterBytes;
  const Footer footer = readFooter(file.substr(footerStart));

  readBlock(file, footer.metaindex, footerStart);  // checked, then not needed
  const std::string index = readBlock(file, footer.index, footerStart);

  // Index keys are rebuilt too, so they count with the data.
  const BlockEntries indexEntries(index);
  std::uint64_t expanded = indexEntries.keyBytes();
  if (expanded > kMaxTableExpansion) refuse("table expansion limit");

  std::set<std::uint64_t> offsetsSeen;
  indexEntries.forEach([&](std::string_view, std::string_view indexValue) {
    Cursor value(indexValue);
    BlockHandle handle;
    handle.offset = value.varint();
    handle.size = value.varint();
    if (!value.atEnd() || !offsetsSeen.insert(handle.offset).second) refuse("ambiguous data block handle");

    // Data blocks lie before the index block.
    const std::string data = readBlock(file, handle, footer.index.offset);
    expanded += data.size();  // each at most kMaxBlockBytes: no overflow
    if (expanded > kMaxTableExpansion) refuse("table expansion limit");
    const BlockEntries entries(data);
    expanded += entries.keyBytes();
    if (expanded > kMaxTableExpansion) refuse("table expansion limit");

    entries.forEach([&](std::string_view key, std::string_view entryValue) {
      if (key.size() < kInternalKeyTrailer) refuse("short internal key");
      const std::string_view userKey = key.substr(0, key.size() - kInternalKeyTrailer);
      const std::uint64_t trailer = Cursor(key.substr(userKey.size())).fixed(8);
      const auto type = static_cast<std::uint8_t>(trailer & 0xff);
      const std::uint64_t sequence = trailer >> 8;
      if (type == kValue) {
        sink.put(userKey, entryValue, sequence);
      } else if (type == kDeletion && entryValue.empty()) {
        sink.put(userKey, std::nullopt, sequence);
      } else {
        refuse("unsupported table record");
      }
    });
  });
}

}  // namespace mb::legacy
