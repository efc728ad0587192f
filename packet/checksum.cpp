#include "packet/checksum.h"

#include <cstring>

namespace mb::packet {

uint64_t checksum_add(uint64_t sum, const uint8_t* data, size_t length) {
  // 32-bit big-endian words into 64 bits: a one's-complement sum does not
  // depend on how the 16-bit words are grouped.
  while (length >= 16) {
    uint32_t w[4];
    std::memcpy(w, data, sizeof w);
    sum += __builtin_bswap32(w[0]);
    sum += __builtin_bswap32(w[1]);
    sum += __builtin_bswap32(w[2]);
    sum += __builtin_bswap32(w[3]);
    data += 16;
    length -= 16;
  }
  while (length >= 4) {
    uint32_t w;
    std::memcpy(&w, data, sizeof w);
    sum += __builtin_bswap32(w);
    data += 4;
    length -= 4;
  }
  if (length >= 2) {
    sum += static_cast<uint32_t>(data[0]) << 8 | data[1];
    data += 2;
    length -= 2;
  }
  if (length == 1) sum += static_cast<uint32_t>(data[0]) << 8;
  return sum;
}

uint16_t checksum_fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace mb::packet
