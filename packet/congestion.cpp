// Congestion control of a TCP flow: slow start and congestion avoidance as
// in RFC 5681, and a Tahoe-like restart from one segment after any loss
// (three duplicate acknowledgements or a retransmission time-out).
#include <algorithm>

#include "packet/internal.h"

namespace mb::packet {
namespace {

// The first window: two segments of kDefaultMss, RFC 5681's start for
// segments of that size.
constexpr uint32_t kInitialCwnd = 2400;
// Slow start ends at the largest unscaled window, since the application
// cannot offer more without scaling.
constexpr uint32_t kInitialSsthresh = 65535;
// With window scaling, slow start may run up to the send buffer's size.
constexpr uint32_t kScaledSsthresh = kSendBufferSize;
// The window grows no further than the send buffer with window scaling:
// beyond it the window could never fill.
constexpr uint32_t kCwndCapScaled = kSendBufferSize;
// Without window scaling the application cannot offer more than 65535 bytes.
constexpr uint32_t kCwndCapUnscaled = 65535;

}  // namespace

void congestion_start(Flow* f, bool window_scaling) {
  f->cwnd = kInitialCwnd;
  f->ssthresh = window_scaling ? kScaledSsthresh : kInitialSsthresh;
}

void congestion_acked(Flow* f, uint32_t acked) {
  uint64_t c = f->cwnd;
  if (c < f->ssthresh) {
    // Slow start: up to one segment more per acknowledgement.
    c += std::min<uint64_t>(acked, f->mss);
  } else {
    // Congestion avoidance: about one segment more per window.
    c += std::min<uint64_t>(f->mss, static_cast<uint64_t>(f->mss) * acked / f->cwnd + 1);
  }
  uint64_t cap = f->window_scaling ? kCwndCapScaled : kCwndCapUnscaled;
  f->cwnd = static_cast<uint32_t>(std::min(c, cap));
}

void congestion_loss(Flow* f, uint32_t in_flight) {
  f->ssthresh = std::max<uint32_t>(in_flight / 2, 2u * f->mss);
  f->cwnd = f->mss;
}

}  // namespace mb::packet
