// The IP layer: packet checks, fragment reassembly, UDP flows and the IP
// header of every emitted packet.
#include <cstring>
#include <new>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/internal.h"

namespace mrp {
namespace {

constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragmentHeaderType = 44;
constexpr uint8_t kDestinationOptions = 60;
constexpr uint8_t kLooseSourceRoute = 131;
constexpr uint8_t kStrictSourceRoute = 137;
constexpr uint16_t kIpv4Reserved = 0x8000;
constexpr uint16_t kIpv4DontFragment = 0x4000;
constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4OffsetMask = 0x1FFF;
constexpr size_t kIpv4MaxReassembled = 65535;
constexpr size_t kIpv4MaxFragmentEnd = 65515;  // room for a 20-byte header
constexpr size_t kIpv6Header = 40;
constexpr uint8_t kTtl = 64;

// One pass over a packet ends in a verdict, or in a rebuilt packet (an
// atomic fragment stripped, or a reassembled datagram) that runs through the
// checks again.
struct Pass {
  int verdict = -1;
  std::unique_ptr<uint8_t[]> rebuilt;
  size_t rebuilt_length = 0;
};

Pass verdict(int v) {
  Pass p;
  p.verdict = v;
  return p;
}

Pass rebuilt(std::unique_ptr<uint8_t[]> buffer, size_t length) {
  Pass p;
  p.rebuilt = std::move(buffer);
  p.rebuilt_length = length;
  return p;
}

bool ipv4_source_ok(uint8_t first) { return first >= 1 && first <= 223; }
bool ipv4_destination_ok(uint8_t first) { return first <= 223; }

int dispatch(mrp_engine* e, const PacketView& v) {
  if (v.protocol == kUdp) return udp_input(e, v);
  if (v.protocol == kTcp) return tcp_input(e, v);
  return -1;
}

bool ipv4_options_ok(const uint8_t* p, size_t header_length) {
  size_t i = 20;
  while (i < header_length) {
    uint8_t type = p[i];
    if (type == 0) break;
    if (type == 1) {
      ++i;
      continue;
    }
    if (i + 2 > header_length) return false;
    size_t length = p[i + 1];
    if (length < 2 || i + length > header_length) return false;
    if (type == kLooseSourceRoute || type == kStrictSourceRoute) return false;
    i += length;
  }
  return true;
}

// Options inside a hop-by-hop or destination-options header.
bool ipv6_options_ok(const uint8_t* o, size_t length) {
  size_t i = 0;
  while (i < length) {
    uint8_t type = o[i];
    if (type == 0) {  // Pad1
      ++i;
      continue;
    }
    if (type > 63) return false;  // either action bit set
    if (i + 2 > length) return false;
    size_t option_length = o[i + 1];
    if (i + 2 + option_length > length) return false;
    i += 2 + option_length;
  }
  return true;
}

// ---- Reassembly -----------------------------------------------------------

struct Fragment {
  uint8_t version = 0;
  uint32_t ident = 0;
  uint8_t protocol = 0;
  const uint8_t* packet = nullptr;
  size_t header_length = 0;   // IPv4 header, or the IPv6 unfragmentable part
  size_t next_header_at = 0;  // IPv6
  size_t offset = 0;
  const uint8_t* payload = nullptr;
  size_t length = 0;
  bool more = false;
  const uint8_t* source() const { return packet + (version == 4 ? 12 : 8); }
  const uint8_t* destination() const { return packet + (version == 4 ? 16 : 24); }
  size_t address_length() const { return version == 4 ? 4 : 16; }
};

void remove_fragment(mrp_engine* e, mrp_fragment* c) {
  for (mrp_fragment** p = &e->fragments; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  e->fragment_count -= 1;
  delete c;
}

mrp_fragment* find_fragment(mrp_engine* e, const Fragment& fr) {
  size_t n = fr.address_length();
  for (mrp_fragment* c = e->fragments; c; c = c->next) {
    if (c->ip_version == fr.version && c->ident == fr.ident &&
        std::memcmp(c->source, fr.source(), n) == 0 &&
        std::memcmp(c->destination, fr.destination(), n) == 0 &&
        (fr.version == 6 || c->protocol == fr.protocol)) {
      return c;
    }
  }
  return nullptr;
}

// The unfragmentable parts agree except the payload length (bytes 4-5) and
// the hop limit (byte 7).
bool same_unfragmentable(const mrp_fragment* c, const Fragment& fr) {
  if (fr.protocol != c->protocol || fr.header_length != c->header_length ||
      fr.next_header_at != c->next_header_at) {
    return false;
  }
  for (size_t i = 0; i < fr.header_length; ++i) {
    if (i == 4 || i == 5 || i == 7) continue;
    if (fr.packet[i] != c->header[i]) return false;
  }
  return true;
}

bool any_received(const mrp_fragment* c, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    if (c->data_bitmap[i >> 3] & (1u << (i & 7))) return true;
  }
  return false;
}

void mark_received(mrp_fragment* c, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) c->data_bitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

Pass fail_context(mrp_fragment* c) {
  c->failed = true;
  return verdict(-1);
}

Pass rebuild_datagram(mrp_engine* e, mrp_fragment* c) {
  size_t size = c->header_length + c->total;
  size_t limit = c->ip_version == 4 ? kIpv4MaxReassembled : kMaxPacket;
  if (size > limit) return fail_context(c);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) {
    remove_fragment(e, c);
    return verdict(-1);
  }
  uint8_t* b = buffer.get();
  std::memcpy(b, c->header, c->header_length);
  std::memcpy(b + c->header_length, c->data, c->total);
  if (c->ip_version == 4) {
    store16(b + 2, static_cast<uint16_t>(size));
    store16(b + 6, 0);
    store16(b + 10, 0);
    store16(b + 10, checksum(b, c->header_length));
  } else {
    b[c->next_header_at] = c->protocol;
    store16(b + 4, static_cast<uint16_t>(size - kIpv6Header));
  }
  remove_fragment(e, c);
  return rebuilt(std::move(buffer), size);
}

Pass reassemble(mrp_engine* e, const Fragment& fr) {
  size_t end = fr.offset + fr.length;
  if (fr.more && fr.length % 8 != 0) return verdict(-1);
  if (end > kFragmentData || (fr.version == 4 && end > kIpv4MaxFragmentEnd)) return verdict(-1);

  mrp_fragment* c = find_fragment(e, fr);
  if (!c) {
    if (e->fragment_count >= kMaxFragments) return verdict(-1);
    c = new (std::nothrow) mrp_fragment();
    if (!c) return verdict(-1);
    c->created_ms = e->now_ms;
    c->ip_version = fr.version;
    c->protocol = fr.protocol;
    c->ident = fr.ident;
    std::memcpy(c->source, fr.source(), fr.address_length());
    std::memcpy(c->destination, fr.destination(), fr.address_length());
    if (fr.version == 6) {
      std::memcpy(c->header, fr.packet, fr.header_length);
      c->header_length = fr.header_length;
      c->next_header_at = fr.next_header_at;
    }
    c->next = e->fragments;
    e->fragments = c;
    e->fragment_count += 1;
  }
  if (c->failed) return verdict(-1);
  if (fr.version == 6 && !same_unfragmentable(c, fr)) return fail_context(c);

  if (!c->last_seen) {
    if (!fr.more && end < c->highest_end) return fail_context(c);
  } else if (end > c->total || (!fr.more && end != c->total)) {
    return fail_context(c);
  }
  if (any_received(c, fr.offset, end)) return fail_context(c);
  std::memcpy(c->data + fr.offset, fr.payload, fr.length);
  mark_received(c, fr.offset, end);
  c->received += fr.length;
  if (end > c->highest_end) c->highest_end = end;

  if (fr.offset == 0) {
    c->first_seen = true;
    std::memcpy(c->header, fr.packet, fr.header_length);
    c->header_length = fr.header_length;
  }
  if (!fr.more) {
    c->last_seen = true;
    c->total = end;
  }
  if (c->first_seen && c->last_seen && c->received == c->total) return rebuild_datagram(e, c);
  return verdict(0);
}

// ---- IPv4 and IPv6 --------------------------------------------------------

Pass ipv4_input(mrp_engine* e, const uint8_t* p, size_t n) {
  size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (hl < 20 || hl > n) return verdict(-1);
  if (load16(p + 2) != n) return verdict(-1);
  if (checksum_fold(checksum_add(0, p, hl)) != 0xFFFF) return verdict(-1);
  uint16_t flags = load16(p + 6);
  bool more = flags & kIpv4MoreFragments;
  size_t offset = static_cast<size_t>(flags & kIpv4OffsetMask) * 8;
  if (more || offset) {
    if (flags & (kIpv4DontFragment | kIpv4Reserved)) return verdict(-1);
    if (p[8] == 0 || !ipv4_source_ok(p[12]) || !ipv4_destination_ok(p[16]) || n == hl) {
      return verdict(-1);
    }
    Fragment fr;
    fr.version = 4;
    fr.ident = load16(p + 4);
    fr.protocol = p[9];
    fr.packet = p;
    fr.header_length = hl;
    fr.offset = offset;
    fr.payload = p + hl;
    fr.length = n - hl;
    fr.more = more;
    return reassemble(e, fr);
  }
  if (flags & kIpv4Reserved) return verdict(-1);
  if (p[8] == 0) return verdict(-1);
  if (!ipv4_options_ok(p, hl)) return verdict(-1);
  if (!ipv4_source_ok(p[12]) || !ipv4_destination_ok(p[16])) return verdict(-1);
  PacketView v;
  v.family = 4;
  v.protocol = p[9];
  v.source = p + 12;
  v.destination = p + 16;
  v.transport = p + hl;
  v.transport_length = n - hl;
  return verdict(dispatch(e, v));
}

Pass ipv6_input(mrp_engine* e, const uint8_t* p, size_t n) {
  if (n < kIpv6Header) return verdict(-1);
  size_t payload_length = load16(p + 4);
  if (payload_length == 0 || payload_length != n - kIpv6Header) return verdict(-1);
  if (p[7] == 0 || p[8] == 0xFF || p[24] == 0xFF) return verdict(-1);

  uint8_t next = p[6];
  size_t next_at = 6;  // the byte that holds `next`
  size_t off = kIpv6Header;
  uint32_t count = 0;
  while (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
    if (++count > kMaxExtensionHeaders) return verdict(-1);
    if (off + 2 > n) return verdict(-1);
    size_t length = (static_cast<size_t>(p[off + 1]) + 1) * 8;
    if (off + length > n) return verdict(-1);
    if (next == kRouting) {
      if (p[off + 3] != 0) return verdict(-1);  // segments left
    } else if (!ipv6_options_ok(p + off + 2, length - 2)) {
      return verdict(-1);
    }
    next_at = off;
    next = p[off];
    off += length;
  }
  if (next == kFragmentHeaderType) {
    if (off > kFragmentHeader || off + 8 > n) return verdict(-1);
    uint16_t field = load16(p + off + 2);
    if (p[off + 1] != 0 || (field & 0x0006) || p[off] == kFragmentHeaderType) return verdict(-1);
    bool more = field & 1;
    size_t offset = field & 0xFFF8;
    if (!more && offset == 0) {
      // An atomic fragment: the same packet without the fragment header.
      std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[n - 8]);
      if (!b) return verdict(-1);
      std::memcpy(b.get(), p, off);
      std::memcpy(b.get() + off, p + off + 8, n - off - 8);
      b[next_at] = p[off];
      store16(b.get() + 4, static_cast<uint16_t>(payload_length - 8));
      return rebuilt(std::move(b), n - 8);
    }
    if (n == off + 8) return verdict(-1);
    Fragment fr;
    fr.version = 6;
    fr.ident = load32(p + off + 4);
    fr.protocol = p[off];
    fr.packet = p;
    fr.header_length = off;
    fr.next_header_at = next_at;
    fr.offset = offset;
    fr.payload = p + off + 8;
    fr.length = n - off - 8;
    fr.more = more;
    return reassemble(e, fr);
  }
  PacketView v;
  v.family = 6;
  v.protocol = next;
  v.source = p + 8;
  v.destination = p + 24;
  v.transport = p + off;
  v.transport_length = n - off;
  return verdict(dispatch(e, v));
}

bool queue_datagram(mrp_flow* f, const uint8_t* data, size_t length) {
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

int input_packet(mrp_engine* e, const uint8_t* packet, size_t length) {
  std::unique_ptr<uint8_t[]> owned;
  const uint8_t* p = packet;
  size_t n = length;
  for (;;) {  // a loop, not recursion: a rebuilt packet may be a fragment again
    if (n < kMinPacket || n > kMaxPacket) return -1;
    Pass pass;
    switch (p[0] >> 4) {
      case 4: pass = ipv4_input(e, p, n); break;
      case 6: pass = ipv6_input(e, p, n); break;
      default: return -1;
    }
    if (!pass.rebuilt) return pass.verdict;
    n = pass.rebuilt_length;
    owned = std::move(pass.rebuilt);
    p = owned.get();
  }
}

void expire_fragments(mrp_engine* e) {
  mrp_fragment* next = nullptr;
  for (mrp_fragment* c = e->fragments; c; c = next) {
    next = c->next;
    if (e->now_ms - c->created_ms >= kFragmentLifeMs) remove_fragment(e, c);
  }
}

void free_fragments(mrp_engine* e) {
  while (e->fragments) remove_fragment(e, e->fragments);
}

size_t ip_header_length(const mrp_flow* f) { return f->family == 4 ? 20 : kIpv6Header; }

size_t write_ip(mrp_engine* e, const mrp_flow* f, uint8_t* out, size_t transport_length) {
  if (f->family == 4) {
    out[0] = 0x45;
    out[1] = 0;
    store16(out + 2, static_cast<uint16_t>(20 + transport_length));
    store16(out + 4, ++e->ipv4_ident);
    store16(out + 6, kIpv4DontFragment);
    out[8] = kTtl;
    out[9] = f->protocol;
    store16(out + 10, 0);
    std::memcpy(out + 12, f->remote_address, 4);
    std::memcpy(out + 16, f->app_address, 4);
    store16(out + 10, checksum(out, 20));
    return 20;
  }
  out[0] = 0x60;
  out[1] = out[2] = out[3] = 0;
  store16(out + 4, static_cast<uint16_t>(transport_length));
  out[6] = f->protocol;
  out[7] = kTtl;
  std::memcpy(out + 8, f->remote_address, 16);
  std::memcpy(out + 24, f->app_address, 16);
  return kIpv6Header;
}

uint16_t transport_checksum(uint8_t family, const uint8_t* source, const uint8_t* destination,
                            uint8_t protocol, const uint8_t* transport, size_t length) {
  size_t n = family == 4 ? 4 : 16;
  uint64_t sum = checksum_add(0, source, n);
  sum = checksum_add(sum, destination, n);
  sum += protocol;
  sum += length;  // as a 32-bit field for IPv6; its high half is 0 here
  sum = checksum_add(sum, transport, length);
  return static_cast<uint16_t>(~checksum_fold(sum));
}

int udp_input(mrp_engine* e, const PacketView& v) {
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
  if (mrp_flow* f = find_tuple(e, v, app_port, remote_port)) {
    if (f->remote_opened) {
      e->callbacks.on_data(e->ctx, f->flow_id, payload, length);
    } else if (!queue_datagram(f, payload, length)) {
      return -1;
    }
    f->active_ms = e->now_ms;
    return 0;
  }
  mrp_flow* f = make_flow(e, v, app_port, remote_port);
  if (!f) return -1;
  if (!queue_datagram(f, payload, length)) {
    remove_flow(e, f);
    return -1;
  }
  announce_flow(e, f);
  f->active_ms = e->now_ms;
  return 0;
}

int udp_output(mrp_engine* e, mrp_flow* f, const uint8_t* data, size_t length) {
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
  uint16_t sum = transport_checksum(f->family, f->remote_address, f->app_address, kUdp, u, 8 + length);
  store16(u + 6, sum == 0 ? 0xFFFF : sum);
  e->callbacks.on_output(e->ctx, b, total);
  return 0;
}

void udp_deliver_pending(mrp_engine* e, mrp_flow* f) {
  auto queued = std::move(f->pending);
  f->pending.clear();
  f->pending_bytes = 0;
  for (const auto& d : queued) e->callbacks.on_data(e->ctx, f->flow_id, d.data(), d.size());
}

}  // namespace mrp
