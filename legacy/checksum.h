// LevelDB's masked CRC-32C, as its log records and table blocks store it.
#pragma once

#include <cstdint>
#include <string_view>

namespace mb::legacy {

// CRC-32C (Castagnoli) of `bytes` continuing from `crc` (0 for a fresh
// start), with the usual initial value and final complement.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

// LevelDB's mask over a CRC: rotate right by 15 bits, add 0xA282EAD8. It
// keeps a CRC of data that itself holds CRCs from looking like one.
std::uint32_t maskCrc(std::uint32_t crc);

// The masked CRC-32C of `first` followed by `second`.
std::uint32_t maskedChecksum(std::string_view first, std::string_view second = {});

}  // namespace mb::legacy
