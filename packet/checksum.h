// The Internet checksum (RFC 1071) with a wide accumulator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mb::packet {

// Adds the bytes to `sum` as big-endian 16-bit words; an odd last byte is
// the high byte of a word. `length` must be even except for the last call.
uint64_t checksum_add(uint64_t sum, const uint8_t* data, size_t length);
// Folds the carries until the sum fits 16 bits.
uint16_t checksum_fold(uint64_t sum);
// The checksum field for the bytes: the complement of the folded sum.
inline uint16_t checksum(const uint8_t* data, size_t length) {
  return static_cast<uint16_t>(~checksum_fold(checksum_add(0, data, length)));
}

}  // namespace mb::packet
