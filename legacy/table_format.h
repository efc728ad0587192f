// LevelDB table files (.ldb/.sst) and their Snappy-compressed blocks. Pure
// functions over a whole table already in memory; every defect refuses the
// whole read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "legacy/log_format.h"

namespace mb::legacy {

// Two block handles, zero padding to byte 40, then the 8-byte magic.
inline constexpr std::size_t kFooterBytes = 48;
inline constexpr std::size_t kFooterHandlesEnd = 40;
inline constexpr std::uint64_t kTableMagic = 0xdb4775248b80fb57ull;
// The compression type byte and a masked CRC-32C follow every block.
inline constexpr std::size_t kBlockTrailerBytes = 5;
// LevelDB's blocks are 4 KiB by default; one larger than 64 MiB cannot come
// from a table within the file limit, before or after decompression.
inline constexpr std::uint64_t kMaxBlockBytes = 67108864;
// A bound on what one table can expand into: its data blocks after
// decompression and every key rebuilt from its shared prefix, together.
inline constexpr std::uint64_t kMaxTableExpansion = 268435456;
// Real blocks hold tens of entries; this bounds the entries one block can
// make us walk.
inline constexpr std::size_t kMaxBlockEntries = 1000000;
// The user key is followed by 8 bytes of sequence number and type.
inline constexpr std::size_t kInternalKeyTrailer = 8;

struct BlockHandle {
  std::uint64_t offset = 0;  // of the block's contents within the file
  std::uint64_t size = 0;    // of the contents, without the trailer
};

// The entries of decompressed block contents. The constructor checks the
// restart array and every entry's lengths without building a key;
// forEach() then rebuilds the keys one after another in a single buffer.
// Entries may share up to 64 KiB of the previous key while taking only a
// few bytes each, so a list of whole keys could need thousands of times the
// block's size; one buffer needs no more than the longest key. The
// contents must outlive the object, which views them.
class BlockEntries {
 public:
  using Visit = std::function<void(std::string_view key, std::string_view value)>;

  explicit BlockEntries(std::string_view contents);

  // The lengths of all the entries' whole keys, added up: the bytes
  // forEach() builds, which the table counts against its expansion budget.
  // At most kMaxBlockEntries times 64 KiB, so the sum cannot overflow.
  std::uint64_t keyBytes() const { return keyBytes_; }

  // Calls `visit` for each entry in order. Both views are valid only during
  // the call; `value` views the contents.
  void forEach(const Visit& visit) const;

 private:
  std::string_view entries_;  // the entry area of the contents, before the restart array
  std::uint64_t keyBytes_ = 0;
};

// Puts every entry of every data block of a whole table file, in index
// order and, within a block, in entry order.
void readTable(std::string_view file, PutSink& sink);

// The contents of the block at `handle`, decompressed when its trailer says
// Snappy. The block and its trailer must end at or before `bound`.
std::string readBlock(std::string_view file, BlockHandle handle, std::uint64_t bound);

// Decompresses one raw Snappy block (no framing), announced at most
// kMaxBlockBytes long.
std::string snappyUncompress(std::string_view compressed);

}  // namespace mb::legacy
