// Splits fuzzer input into a mode byte, read sizes and payload, and feeds
// reads to a session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxy/bytes.h"
#include "proxy/session.h"

namespace mb::proxy::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  Bytes take(std::size_t n) {
    const std::size_t count = n < size_ - at_ ? n : size_ - at_;
    Bytes out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }
  Bytes rest() { return take(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Decodes one read and then reads every byte of every payload, as a caller
// of the session does, so that ASan sees a payload that outlived its bytes.
inline void decode(ProxySession& session, const Bytes& read) {
  std::vector<ByteView> payloads;
  session.decode(read, payloads);
  volatile std::uint8_t sink = 0;
  for (ByteView payload : payloads) {
    for (std::uint8_t byte : payload) sink = sink ^ byte;
  }
}

}  // namespace mb::proxy::fuzz
