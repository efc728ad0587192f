/*
 * Reads numbers and byte runs from a view in memory while one position moves forward, and builds
 * the refusal error that the reads throw. string() joins varint() for the length with take() for
 * the bytes. Returned views point into the input, so they are valid only as long as it is.
 */
#include "legacy/cursor.h"

#include "base/core/app_error.h"
#include "legacy/refusal.h"

namespace mb::legacy {

std::string refusalMessage(std::string_view reason) {
  return "Legacy data could not be read safely (" + std::string(reason) +
         "). The original files were left untouched.";
}

void refuse(std::string_view reason) { throw AppError(refusalMessage(reason)); }

std::uint64_t Cursor::fixed(unsigned width) {
  if (remaining() < width) refuse("truncated integer");
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes_[position_ + i])} << (8 * i);
  }
  position_ += width;
  return value;
}

// Each byte adds seven bits, and a clear top bit ends the number: 0xAC 0x02 gives 44 + (2 << 7) =
// 300.
std::uint64_t Cursor::varint() {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < kMaxVarintBytes; ++k) {
    if (atEnd()) refuse("truncated varint");
    const auto byte = static_cast<unsigned char>(bytes_[position_++]);
    // The tenth byte lands on bit 63: only 0 and 1 still fit.
    if (k == kMaxVarintBytes - 1 && byte > 1) refuse("varint overflow");
    value |= std::uint64_t{byte & 0x7fu} << (7 * k);
    if ((byte & 0x80u) == 0) return value;
  }
  refuse("varint overflow");  // unreachable: a tenth byte of 0 or 1 ends the number
}

std::string_view Cursor::take(std::uint64_t count) {
  // Compared as 64-bit numbers before the narrowing below, so a huge count cannot wrap to a small
  // one.
  if (count > remaining()) refuse("truncated field");
  const std::string_view run = bytes_.substr(position_, static_cast<std::size_t>(count));
  position_ += run.size();
  return run;
}

std::string_view Cursor::string(std::uint64_t limit) {
  const std::uint64_t length = varint();
  if (length > limit || length > remaining()) refuse("oversized field");
  return take(length);
}

}  // namespace mb::legacy
