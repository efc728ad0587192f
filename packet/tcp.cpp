// The TCP flow machine: segment checks and options, the delayed handshake,
// the receive ring, the circular send buffer, retransmission and closing.
// The engine is always the passive side; congestion control lives in
// congestion.cpp.
#include <algorithm>
#include <cstring>
#include <new>

#include "packet/bytes.h"
#include "packet/internal.h"

namespace mb::packet {
namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kUrg = 0x20;
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionMss = 2;
constexpr uint8_t kOptionWindowScale = 3;

// Sequence-space comparisons, correct across the 2^32 wrap: `a` lies less
// than 2^31 before (or after) `b`.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

bool bit_set(const uint8_t* bitmap, uint32_t i) { return bitmap[i >> 3] & (1u << (i & 7)); }

// Builds one segment (the payload given in up to two pieces) and hands it to
// on_output.
void emit_tcp(mrp_engine* e, const Flow* f, uint32_t seq, uint32_t ack, uint8_t flags,
              const uint8_t* p1 = nullptr, size_t l1 = 0, const uint8_t* p2 = nullptr,
              size_t l2 = 0) {
  uint8_t packet[kTcpPacketBuffer];
  size_t ip = ip_header_length(f);
  size_t header = 20;
  if (flags & kSyn) header = f->window_scaling ? 28 : 24;
  size_t length = header + l1 + l2;
  write_ip(e, f, packet, length);
  uint8_t* t = packet + ip;
  store16(t, f->remote_port);
  store16(t + 2, f->app_port);
  store32(t + 4, seq);
  store32(t + 8, ack);
  t[12] = static_cast<uint8_t>((header / 4) << 4);
  t[13] = flags;
  store16(t + 14, static_cast<uint16_t>(kRingSize - f->ring_held));
  store16(t + 16, 0);
  store16(t + 18, 0);
  if (flags & kSyn) {
    t[20] = kOptionMss;
    t[21] = 4;
    store16(t + 22, kDefaultMss);
    if (f->window_scaling) {
      t[24] = kOptionNop;
      t[25] = kOptionWindowScale;
      t[26] = 3;
      t[27] = 0;
    }
  }
  if (l1) std::memcpy(t + header, p1, l1);
  if (l2) std::memcpy(t + header + l1, p2, l2);
  store16(t + 16, transport_checksum(f->family, f->remote_address, f->app_address, kTcp, t,
                                     length));
  e->callbacks.on_output(e->ctx, packet, ip + length);
}

void send_ack(mrp_engine* e, const Flow* f) { emit_tcp(e, f, f->snd_nxt, f->rcv_nxt, kAck); }

// One PSH+ACK from the send buffer, `offset` bytes after send_base.
void emit_buffered(mrp_engine* e, const Flow* f, uint32_t seq, uint32_t offset, uint32_t length) {
  uint32_t pos = (f->send_head + offset) % kSendBufferSize;
  uint32_t first = std::min(length, kSendBufferSize - pos);
  const uint8_t* b = f->send_buffer.get();
  emit_tcp(e, f, seq, f->rcv_nxt, kPsh | kAck, b + pos, first, b, length - first);
}

void restart_timer(mrp_engine* e, Flow* f) {
  f->rto_start_ms = e->now_ms;
  f->retries = 0;
  f->rto_ms = kInitialRtoMs;
}

// Sends the oldest unacknowledged segment again: the SYN-ACK during the
// handshake, else data from snd_una, else the engine's FIN.
void retransmit(mrp_engine* e, Flow* f) {
  if (f->flow_state == FlowState::synReceived) {
    tcp_send_syn(e, f);
  } else {
    uint32_t end = f->send_base + static_cast<uint32_t>(f->send_buffered);
    if (before(f->snd_una, end)) {
      uint32_t length = std::min({static_cast<uint32_t>(f->mss), end - f->snd_una, f->snd_nxt - f->snd_una});
      if (length) emit_buffered(e, f, f->snd_una, f->snd_una - f->send_base, length);
    } else if (f->fin_sent && !f->fin_acked) {
      emit_tcp(e, f, f->fin_seq, f->rcv_nxt, kFin | kAck);
    }
  }
  f->rto_start_ms = e->now_ms;
}

// Both directions finished: the flow waits out its hold, reported closed once.
void enter_wait(mrp_engine* e, Flow* f) {
  if (!f->fin_received || !f->fin_acked || f->flow_state == FlowState::timeWait) return;
  f->flow_state = FlowState::timeWait;
  f->closed_ms = e->now_ms;
  if (!f->close_reported) {
    f->close_reported = true;
    e->callbacks.on_close(e->ctx, f->flow_id);
  }
}

// Stores ring bytes [pos, pos+length) (no wrap) unless already present;
// the first copy of a byte wins. Returns the bytes newly stored.
uint32_t place_run(Flow* f, uint32_t pos, const uint8_t* src, uint32_t length) {
  uint8_t* ring = f->ring.get();
  uint8_t* bitmap = f->ring_bitmap.get();
  uint32_t placed = 0;
  uint32_t i = 0;
  while (i < length) {
    uint32_t p = pos + i;
    if ((p & 7) == 0 && length - i >= 8 && bitmap[p >> 3] == 0) {
      uint32_t k = 0;
      while (length - i - k >= 8 && bitmap[(p + k) >> 3] == 0) k += 8;
      std::memcpy(ring + p, src + i, k);
      std::memset(bitmap + (p >> 3), 0xFF, k / 8);
      placed += k;
      i += k;
      continue;
    }
    if (!bit_set(bitmap, p)) {
      ring[p] = src[i];
      bitmap[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
      ++placed;
    }
    ++i;
  }
  return placed;
}

// Length of the run of set bits from `pos`, at most `limit`.
uint32_t run_length(const uint8_t* bitmap, uint32_t pos, uint32_t limit) {
  uint32_t c = 0;
  while (c < limit) {
    uint32_t p = pos + c;
    if ((p & 7) == 0 && limit - c >= 8 && bitmap[p >> 3] == 0xFF) {
      c += 8;
    } else if (bit_set(bitmap, p)) {
      ++c;
    } else {
      break;
    }
  }
  return c;
}

void clear_bits(uint8_t* bitmap, uint32_t pos, uint32_t length) {
  uint32_t end = pos + length;
  while (pos < end && (pos & 7)) {
    bitmap[pos >> 3] &= static_cast<uint8_t>(~(1u << (pos & 7)));
    ++pos;
  }
  if (end - pos >= 8) {
    std::memset(bitmap + (pos >> 3), 0, (end - pos) / 8);
    pos += (end - pos) / 8 * 8;
  }
  while (pos < end) {
    bitmap[pos >> 3] &= static_cast<uint8_t>(~(1u << (pos & 7)));
    ++pos;
  }
}

// Hands the contiguous bytes from rcv_nxt to on_data, stopping at a pending
// FIN; a run that wraps past the ring's end goes out in two calls.
void deliver(mrp_engine* e, Flow* f) {
  while (f->ring) {
    if (!bit_set(f->ring_bitmap.get(), f->ring_head)) break;
    if (f->fin_pending && f->rcv_nxt == f->peer_fin_seq) break;
    uint32_t limit = kRingSize - f->ring_head;
    if (f->fin_pending) limit = std::min(limit, f->peer_fin_seq - f->rcv_nxt);
    uint32_t count = run_length(f->ring_bitmap.get(), f->ring_head, limit);
    clear_bits(f->ring_bitmap.get(), f->ring_head, count);
    uint32_t head = f->ring_head;
    f->ring_head = (f->ring_head + count) % kRingSize;
    f->rcv_nxt += count;
    f->ring_held -= count;
    e->callbacks.on_data(e->ctx, f->flow_id, f->ring.get() + head, count);
  }
}

void receive_payload(mrp_engine* e, Flow* f, uint32_t seq, const uint8_t* payload,
                     uint32_t length, bool fin) {
  // Remember the application's FIN until everything before it arrived; one
  // outside the window, or disagreeing with the one remembered, is not.
  if (fin && !f->fin_received) {
    uint32_t fin_at = seq + length;
    if (fin_at - f->rcv_nxt <= kMaxAhead - f->ring_held &&
        (!f->fin_pending || fin_at == f->peer_fin_seq)) {
      f->fin_pending = true;
      f->peer_fin_seq = fin_at;
    }
  }
  // After the FIN, later data is only acknowledged.
  if (!f->fin_received) {
    // Store the payload in the ring; the first copy of a byte wins.
    if (length > 0) {
      if (!f->ring) {
        f->ring.reset(new (std::nothrow) uint8_t[kRingSize]);
        f->ring_bitmap.reset(new (std::nothrow) uint8_t[kRingSize / 8]());
        if (!f->ring || !f->ring_bitmap) {
          // Without a ring the payload is dropped; the ACK makes the
          // application send it again.
          f->ring.reset();
          f->ring_bitmap.reset();
          send_ack(e, f);
          return;
        }
      }
      f->receive_used_ms = e->now_ms;
      uint32_t skip = before(seq, f->rcv_nxt) ? f->rcv_nxt - seq : 0;
      if (skip < length) {
        uint32_t rel = seq + skip - f->rcv_nxt;
        uint32_t limit = kRingSize;  // relative positions 0..32767
        if (f->fin_pending) limit = std::min(limit, f->peer_fin_seq - f->rcv_nxt);
        uint32_t count = rel < limit ? std::min(length - skip, limit - rel) : 0;
        uint32_t pos = (f->ring_head + rel) % kRingSize;
        uint32_t first = std::min(count, kRingSize - pos);
        f->ring_held += place_run(f, pos, payload + skip, first);
        f->ring_held += place_run(f, 0, payload + skip + first, count - first);
      }
    }
    // Deliver the contiguous runs in order.
    deliver(e, f);
    // Take the FIN once every byte before it was delivered.
    if (f->fin_pending && f->rcv_nxt == f->peer_fin_seq) {
      f->rcv_nxt += 1;
      f->fin_received = true;
      f->fin_pending = false;
      f->ring.reset();
      f->ring_bitmap.reset();
      f->ring_held = 0;
      if (e->callbacks.on_fin) e->callbacks.on_fin(e->ctx, f->flow_id);
    }
  }
  // Acknowledge every segment with payload or FIN at once (no delayed ACKs).
  send_ack(e, f);
  // Close once both directions finished.
  enter_wait(e, f);
}

// What a segment's options say.
struct Options {
  bool valid = true;
  bool has_window_scale = false;
  uint8_t shift = 0;
  uint16_t mss = kDefaultMss;
};

// Walks the options of a header of `header` bytes. Only a SYN may carry an
// MSS, and only a SYN's window scale counts.
Options parse_options(const uint8_t* t, size_t header, bool syn) {
  Options o;
  size_t i = 20;
  while (i < header) {
    uint8_t kind = t[i];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (i + 2 > header) return Options{false};
    size_t length = t[i + 1];
    if (length < 2 || i + length > header) return Options{false};
    if (kind == kOptionWindowScale) {
      if (length != 3) return Options{false};
      if (syn) {
        o.has_window_scale = true;
        o.shift = std::min(t[i + 2], kMaxWindowShift);
      }
    } else if (kind == kOptionMss) {
      if (length != 4 || !syn) return Options{false};
      uint16_t value = load16(t + i + 2);
      if (value < kMinPeerMss) return Options{false};
      o.mss = std::min(kDefaultMss, value);
    }
    i += length;
  }
  return o;
}

// Reply to a segment for an unknown tuple, from a temporary flow record.
void reset_unknown(mrp_engine* e, const PacketView& v, uint16_t app_port, uint16_t remote_port,
                   uint8_t flags, uint32_t seq, uint32_t ack, uint32_t length) {
  Flow t;
  size_t n = v.family == 4 ? 4 : 16;
  t.family = v.family;
  t.protocol = v.protocol;
  std::memcpy(t.app_address, v.source, n);
  std::memcpy(t.remote_address, v.destination, n);
  t.app_port = app_port;
  t.remote_port = remote_port;
  if (flags & kAck) {
    emit_tcp(e, &t, ack, 0, kRst);
  } else {
    uint32_t reply = seq + length + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
    emit_tcp(e, &t, 0, reply, kRst | kAck);
  }
}

// Removes the acknowledged bytes from the front of the send buffer.
void release_acknowledged(Flow* f, uint32_t ack) {
  if (!before(f->send_base, ack)) return;
  uint64_t n = std::min<uint64_t>(ack - f->send_base, f->send_buffered);
  f->send_head = static_cast<uint32_t>((f->send_head + n) % kSendBufferSize);
  f->send_buffered -= n;
  f->send_base += static_cast<uint32_t>(n);
}

// Takes the acknowledgement and window of an acceptable segment.
void process_ack(mrp_engine* e, Flow* f, uint32_t seq, uint32_t ack, uint16_t window,
                 bool carries_data) {
  // An acknowledgement older than snd_una changes nothing.
  if (before(ack, f->snd_una)) return;
  // Take the window from the newest segment only.
  if (before(f->wl1, seq) || (f->wl1 == seq && !after(f->wl2, ack))) {
    f->peer_window = static_cast<uint32_t>(window) << f->peer_window_shift;
    f->wl1 = seq;
    f->wl2 = ack;
  }
  if (after(ack, f->snd_una)) {
    // New data acknowledged: release it, restart the timer, grow the window.
    uint32_t acked = ack - f->snd_una;
    f->snd_una = ack;
    f->retries = 0;
    f->dup_acks = 0;
    f->rto_ms = kInitialRtoMs;
    f->rto_start_ms = e->now_ms;
    release_acknowledged(f, ack);
    if (f->fin_sent && before(f->fin_seq, ack)) f->fin_acked = true;
    congestion_acked(f, acked);
  } else if (f->snd_nxt != f->snd_una && !carries_data) {
    // The third duplicate acknowledgement signals a loss: retransmit at once.
    f->dup_acks += 1;
    if (f->dup_acks == 3) {
      congestion_loss(f, std::min(f->cwnd, f->snd_nxt - f->snd_una));
      retransmit(e, f);
    }
  }
}

int known_flow(mrp_engine* e, Flow* f, uint8_t flags, uint32_t seq, uint32_t ack,
               uint16_t window, const uint8_t* payload, uint32_t length) {
  bool fin = flags & kFin;
  // Believe only a reset exactly at rcv_nxt; one inside the window gets a
  // challenge ACK.
  if (flags & kRst) {
    uint32_t distance = seq - f->rcv_nxt;
    if (distance == 0) {
      remove_flow(e, f);
    } else if (distance <= kMaxAhead) {
      send_ack(e, f);
    }
    return 0;
  }
  // Repeat the SYN-ACK for a retransmitted first SYN (its payload ignored)
  // while waiting for the handshake; any other SYN gets a challenge ACK.
  if (flags & kSyn) {
    if (!(flags & kAck) && seq + 1 == f->rcv_nxt) {
      if (f->flow_state == FlowState::synReceived) tcp_send_syn(e, f);
    } else {
      send_ack(e, f);
    }
    return 0;
  }
  // Ignore a segment without ACK, and anything before the remote side opened.
  if (!(flags & kAck) || f->flow_state == FlowState::listen) return 0;
  // Complete the handshake on the ACK of the SYN-ACK.
  if (f->flow_state == FlowState::synReceived) {
    if (ack != f->iss + 1 || seq != f->rcv_nxt) return 0;
    f->flow_state = FlowState::established;
    f->snd_una = ack;
    f->retries = 0;
  }
  // Drop a segment outside the window: it must start in the ring's reach,
  // or start before rcv_nxt and reach it.
  uint32_t end = seq + length + (fin ? 1 : 0);
  bool acceptable = before(seq, f->rcv_nxt) ? !before(end, f->rcv_nxt) : seq - f->rcv_nxt <= kMaxAhead;
  if (!acceptable) {
    send_ack(e, f);
    return 0;
  }
  f->active_ms = e->now_ms;
  // Refuse an acknowledgement of data never sent, with the segment's data.
  if (after(ack, f->snd_nxt)) {
    send_ack(e, f);
    return 0;
  }
  process_ack(e, f, seq, ack, window, length || fin);
  // After the close, answer retransmitted FINs and restart the hold.
  if (f->flow_state == FlowState::timeWait) {
    if (length || fin) {
      send_ack(e, f);
      if (fin) f->closed_ms = e->now_ms;
    }
    return 0;
  }
  // Receive the payload, send what the windows allow, then see whether both
  // directions finished.
  if (length || fin) receive_payload(e, f, seq, payload, length, fin);
  tcp_send_available(e, f);
  enter_wait(e, f);
  return 0;
}

}  // namespace

int tcp_input(mrp_engine* e, const PacketView& v) {
  const uint8_t* t = v.transport;
  size_t n = v.transport_length;
  // Check the header length and its reserved bits.
  if (n < 20 || (t[12] & 0x0E)) return -1;
  size_t header = static_cast<size_t>(t[12] >> 4) * 4;
  if (header < 20 || header > n) return -1;
  // Refuse urgent data, a SYN with FIN or RST, and destination port 0.
  uint8_t flags = t[13];
  bool syn = flags & kSyn;
  if ((flags & kUrg) || (syn && (flags & (kFin | kRst)))) return -1;
  uint16_t app_port = load16(t);
  uint16_t remote_port = load16(t + 2);
  if (remote_port == 0) return -1;
  // Verify the checksum over the pseudo-header.
  if (transport_checksum(v.family, v.source, v.destination, kTcp, t, n) != 0) return -1;
  // Check the options; a SYN's MSS and window scale are kept.
  Options o = parse_options(t, header, syn);
  if (!o.valid) return -1;

  uint32_t seq = load32(t + 4);
  uint32_t ack = load32(t + 8);
  uint16_t window = load16(t + 14);
  const uint8_t* payload = t + header;
  uint32_t length = static_cast<uint32_t>(n - header);

  if (Flow* f = find_tuple(e, v, app_port, remote_port)) {
    return known_flow(e, f, flags, seq, ack, window, payload, length);
  }
  // A SYN opens a flow; data it carries is ignored and sent again by the
  // application after the handshake.
  if (syn && !(flags & kAck)) {
    Flow* f = make_flow(e, v, app_port, remote_port);
    if (!f) return -1;
    f->rcv_nxt = seq + 1;
    f->mss = o.mss;
    f->peer_window = window;
    if (o.has_window_scale) {
      f->window_scaling = true;
      f->peer_window_shift = o.shift;
    }
    congestion_start(f, f->window_scaling);
    f->wl1 = seq;
    f->wl2 = 0;
    announce_flow(e, f);
    return 0;
  }
  // Ignore a reset for an unknown tuple; refuse anything else with one.
  if (flags & kRst) return 0;
  reset_unknown(e, v, app_port, remote_port, flags, seq, ack, length);
  return 0;
}

void tcp_send_syn(mrp_engine* e, Flow* f) {
  emit_tcp(e, f, f->iss, f->rcv_nxt, kSyn | kAck);
  f->snd_nxt = f->iss + 1;
  f->rto_start_ms = e->now_ms;
}

void tcp_reset_flow(mrp_engine* e, Flow* f) {
  emit_tcp(e, f, f->snd_nxt, f->rcv_nxt, kRst | kAck);
  remove_flow(e, f);
}

void tcp_send_available(mrp_engine* e, Flow* f) {
  if (f->flow_state != FlowState::established) return;
  uint32_t window = std::min(f->peer_window, f->cwnd);
  uint32_t end = f->send_base + static_cast<uint32_t>(f->send_buffered);
  while (before(f->snd_nxt, end) && f->snd_nxt - f->snd_una < window) {
    uint32_t in_flight = f->snd_nxt - f->snd_una;
    uint32_t length = std::min({window - in_flight, static_cast<uint32_t>(f->mss), end - f->snd_nxt});
    bool idle = f->snd_nxt == f->snd_una;
    emit_buffered(e, f, f->snd_nxt, f->snd_nxt - f->send_base, length);
    f->snd_nxt += length;
    if (idle) restart_timer(e, f);
  }
  // The FIN follows the last buffered byte, once the window has room for it.
  if (f->remote_closed && !f->fin_sent && f->snd_nxt == end && end - f->snd_una < window) {
    f->fin_seq = end;
    f->fin_sent = true;
    emit_tcp(e, f, end, f->rcv_nxt, kFin | kAck);
    f->snd_nxt += 1;
    if (end == f->snd_una) restart_timer(e, f);
  }
}

int tcp_append(mrp_engine* e, Flow* f, const uint8_t* data, size_t length) {
  if (length > 0) {
    if (f->send_buffered + length > kSendBufferSize) {
      tcp_reset_flow(e, f);
      return -1;
    }
    if (!f->send_buffer) {
      f->send_buffer.reset(new (std::nothrow) uint8_t[kSendBufferSize]);
      if (!f->send_buffer) {
        tcp_reset_flow(e, f);
        return -1;
      }
      f->send_head = 0;
      e->send_buffer_count += 1;
    }
    uint32_t pos = static_cast<uint32_t>((f->send_head + f->send_buffered) % kSendBufferSize);
    size_t first = std::min<size_t>(length, kSendBufferSize - pos);
    std::memcpy(f->send_buffer.get() + pos, data, first);
    std::memcpy(f->send_buffer.get(), data + first, length - first);
    f->send_buffered += length;
    f->send_used_ms = e->now_ms;
  }
  tcp_send_available(e, f);
  return 0;
}

void tcp_timers(mrp_engine* e, Flow* f) {
  uint64_t now = e->now_ms;
  if (f->snd_una != f->snd_nxt && now - f->rto_start_ms >= f->rto_ms) {
    // Retransmission time-out: reset after the last retry, else send the
    // oldest segment again and double the wait.
    if (f->retries >= kMaxRetries) {
      tcp_reset_flow(e, f);
      return;
    }
    f->retries += 1;
    congestion_loss(f, f->cwnd);
    retransmit(e, f);
    f->rto_ms = 2 * std::min(f->rto_ms, kRtoCapMs);
  } else if (f->flow_state == FlowState::established && f->peer_window == 0 &&
             (f->send_buffered > 0 || (f->remote_closed && !f->fin_sent)) &&
             now - f->probe_ms >= kProbeIntervalMs) {
    // Probe a zero window with an old sequence number, which draws an ACK.
    emit_tcp(e, f, f->snd_una - 1, f->rcv_nxt, kAck);
    f->probe_ms = now;
  }
}

}  // namespace mb::packet
