// A bounded reader over bytes already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mb::legacy {

// Reads little-endian integers, LevelDB varints and byte runs from the
// front of a byte view. Every read checks the bytes left first and refuses
// the whole read (an AppError) when they are missing, so a caller never sees
// a partial value; after a refusal the cursor is not used again.
class Cursor {
 public:
  // A varint of 64 bits takes at most this many bytes; the last may only
  // carry bit 63.
  static constexpr std::size_t kMaxVarintBytes = 10;

  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // The next `width` (1, 2, 4 or 8) bytes as a little-endian number.
  std::uint64_t fixed(unsigned width);
  // A base-128 varint, low group first.
  std::uint64_t varint();
  // The next `count` bytes, as a view into the input.
  std::string_view take(std::uint64_t count);
  // A varint length of at most `limit`, then that many bytes.
  std::string_view string(std::uint64_t limit);

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  bool atEnd() const { return position_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;  // bytes consumed so far
};

}  // namespace mb::legacy
