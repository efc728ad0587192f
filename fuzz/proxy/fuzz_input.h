// Splits fuzzer input into a mode byte, read sizes and payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proxy/bytes.h"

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

}  // namespace mb::proxy::fuzz
