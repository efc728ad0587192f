// UDP flows: each datagram from the application goes to its flow (held
// until the remote side opens), and each datagram from the remote side
// becomes one packet back.
#include <cstring>
#include <new>

#include "packet/bytes.h"
#include "packet/internal.h"

namespace mb::packet {
namespace {

// Holds a datagram until the remote side opens; false when the flow's
// queue is full or memory runs out.
bool queue_datagram(Flow* f, const uint8_t* data, size_t length) {
  if (f->pending.size() >= kPendingMaxCount || f->pending_bytes + length > kPendingMaxBytes) {
    return false;
  }
  try {
    f->pending.emplace_back(data, data + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  f->pending_bytes += length;
  return true;
}

}  // namespace

int udp_input(mrp_engine* e, const PacketView& v) {
  // Check the length field, the destination port and the checksum, which
  // IPv6 requires.
  const uint8_t* t = v.transport;
  size_t n = v.transport_length;
  if (n < 8 || load16(t + 4) != n || load16(t + 2) == 0) return -1;
  if (load16(t + 6) != 0) {
    if (transport_checksum(v.family, v.source, v.destination, kUdp, t, n) != 0) return -1;
  } else if (v.family == 6) {
    return -1;
  }
  uint16_t app_port = load16(t);
  uint16_t remote_port = load16(t + 2);
  const uint8_t* payload = t + 8;
  size_t length = n - 8;
  // Deliver to an open flow, or queue for one not yet open.
  if (Flow* f = find_tuple(e, v, app_port, remote_port)) {
    if (f->remote_opened) {
      e->callbacks.on_data(e->ctx, f->flow_id, payload, length);
    } else if (!queue_datagram(f, payload, length)) {
      return -1;
    }
    f->active_ms = e->now_ms;
    return 0;
  }
  // The first datagram of a tuple opens a flow and waits in its queue.
  Flow* f = make_flow(e, v, app_port, remote_port);
  if (!f) return -1;
  if (!queue_datagram(f, payload, length)) {
    remove_flow(e, f);
    return -1;
  }
  announce_flow(e, f);
  f->active_ms = e->now_ms;
  return 0;
}

int udp_output(mrp_engine* e, Flow* f, const uint8_t* data, size_t length) {
  if (length > (f->family == 4 ? kMaxUdpPayload4 : kMaxUdpPayload6)) return -1;
  size_t hl = ip_header_length(f);
  size_t total = hl + 8 + length;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[total]);
  if (!buffer) return -1;
  uint8_t* b = buffer.get();
  write_ip(e, f, b, 8 + length);
  uint8_t* u = b + hl;
  store16(u, f->remote_port);
  store16(u + 2, f->app_port);
  store16(u + 4, static_cast<uint16_t>(8 + length));
  store16(u + 6, 0);
  if (length) std::memcpy(u + 8, data, length);
  // A computed checksum of 0 is sent as 0xFFFF, since 0 means none.
  uint16_t sum = transport_checksum(f->family, f->remote_address, f->app_address, kUdp, u, 8 + length);
  store16(u + 6, sum == 0 ? 0xFFFF : sum);
  e->callbacks.on_output(e->ctx, b, total);
  return 0;
}

void udp_deliver_pending(mrp_engine* e, Flow* f) {
  auto queued = std::move(f->pending);
  f->pending.clear();
  f->pending_bytes = 0;
  for (const auto& d : queued) e->callbacks.on_data(e->ctx, f->flow_id, d.data(), d.size());
}

}  // namespace mb::packet
