// One frame as the offloading tunnel reads it: it is cut into packets, the
// packets are joined into frames again, and those frames must cut back into
// packets. Every packet stays within the largest IP packet.
#include <cstdlib>
#include <vector>

#include "packet/internal.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

void keep(void* ctx, const uint8_t* packet, size_t length) {
  if (length == 0 || length > mb::packet::kMaxPacket) std::abort();
  static_cast<Packets*>(ctx)->emplace_back(packet, packet + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mb::packet;
  if (size > kMaxFrame) return 0;
  std::vector<uint8_t> frame(data, data + size);
  std::vector<uint8_t> scratch(kMaxSegmentHeaders);
  Packets packets;
  int count = split_frame(frame.data(), frame.size(), scratch.data(), &keep, &packets);
  if (count >= 0 ? static_cast<size_t>(count) != packets.size() : !packets.empty()) std::abort();
  FrameQueue queue;
  for (const auto& p : packets) (void)queue.add(p.data(), p.size());
  queue.seal();
  for (size_t i = 0; i < queue.size(); ++i) {
    std::vector<uint8_t> joined(queue.frame(i), queue.frame(i) + queue.frame_length(i));
    Packets again;
    if (split_frame(joined.data(), joined.size(), scratch.data(), &keep, &again) < 1) std::abort();
  }
  return 0;
}
