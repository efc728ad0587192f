#include "legacy/checksum.h"

#include <isa-l/crc.h>

#include <algorithm>

namespace mb::legacy {
namespace {

// ISA-L takes an int length; longer inputs go in pieces of this size.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

constexpr std::uint32_t kMaskDelta = 0xA282EAD8u;

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
  // ISA-L's iSCSI CRC is CRC-32C without the initial and final complement.
  std::uint32_t state = ~crc;
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), kMaxPiece);
    // crc32_iscsi only reads the buffer despite its non-const parameter.
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    state = crc32_iscsi(data, static_cast<int>(piece), state);
    bytes.remove_prefix(piece);
  }
  return ~state;
}

std::uint32_t maskCrc(std::uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }

std::uint32_t maskedChecksum(std::string_view first, std::string_view second) {
  return maskCrc(crc32c(second, crc32c(first)));
}

}  // namespace mb::legacy
