// LevelDB table files (.ldb/.sst) and their Snappy-compressed blocks. Pure
// functions over a whole table already in memory; every defect refuses the
// whole read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// A bound on the memory one table can expand into.
inline constexpr std::uint64_t kMaxTableExpansion = 268435456;
// Real blocks hold tens of entries; this bounds the list one block can
// make us build.
inline constexpr std::size_t kMaxBlockEntries = 1000000;
// The user key is followed by 8 bytes of sequence number and type.
inline constexpr std::size_t kInternalKeyTrailer = 8;

struct BlockHandle {
  std::uint64_t offset = 0;  // of the block's contents within the file
  std::uint64_t size = 0;    // of the contents, without the trailer
};

// One entry of a decoded block. `value` views the block's contents.
struct BlockEntry {
  std::string key;
  std::string_view value;
};

// Puts every entry of every data block of a whole table file, in index
// order and, within a block, in entry order.
void readTable(std::string_view file, PutSink& sink);

// The contents of the block at `handle`, decompressed when its trailer says
// Snappy. The block and its trailer must end at or before `bound`.
std::string readBlock(std::string_view file, BlockHandle handle, std::uint64_t bound);

// The entries of decompressed block contents, checked against the restart
// array.
std::vector<BlockEntry> blockEntries(std::string_view contents);

// Decompresses one raw Snappy block (no framing), announced at most
// kMaxBlockBytes long.
std::string snappyUncompress(std::string_view compressed);

}  // namespace mb::legacy
