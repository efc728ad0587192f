// The IP layer: the checks of every IPv4 and IPv6 packet, the walk over IPv6
// extension headers, the hand-over of fragments to reassembly and of
// packets to the transports, and the IP header of every emitted packet.
#include <cstring>
#include <new>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/internal.h"

namespace mb::packet {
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
// The hop limit of emitted packets, the usual default of hosts.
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

Pass from_reassembly(Reassembled r) {
  if (!r.complete) return verdict(r.verdict);
  return rebuilt(std::move(r.complete), r.length);
}

// Unicast sources only (not 0/8, multicast or reserved); any destination
// below the multicast range.
bool ipv4_source_ok(uint8_t first) { return first >= 1 && first <= 223; }
bool ipv4_destination_ok(uint8_t first) { return first <= 223; }

int dispatch(mrp_engine* e, const PacketView& v) {
  if (v.protocol == kUdp) return udp_input(e, v);
  if (v.protocol == kTcp) return tcp_input(e, v);
  return -1;
}

// Options that are well formed and do not route the packet by source.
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

Pass ipv4_input(mrp_engine* e, const uint8_t* p, size_t n) {
  // Check the header length, the total length and the header checksum.
  size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (hl < 20 || hl > n) return verdict(-1);
  if (load16(p + 2) != n) return verdict(-1);
  if (checksum_fold(checksum_add(0, p, hl)) != 0xFFFF) return verdict(-1);
  uint16_t flags = load16(p + 6);
  bool more = flags & kIpv4MoreFragments;
  size_t offset = static_cast<size_t>(flags & kIpv4OffsetMask) * 8;
  // Hand a fragment with data, a TTL and usable addresses to reassembly.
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
    return from_reassembly(reassemble(e, fr));
  }
  // Refuse the reserved flag, a spent TTL, source routing and unusable
  // addresses; pass the rest to its transport.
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
  // Check the payload length, the hop limit and that neither address is multicast.
  if (n < kIpv6Header) return verdict(-1);
  size_t payload_length = load16(p + 4);
  if (payload_length == 0 || payload_length != n - kIpv6Header) return verdict(-1);
  if (p[7] == 0 || p[8] == 0xFF || p[24] == 0xFF) return verdict(-1);

  // Walk the extension headers before the fragment header or the transport:
  // a routing header must have no segments left, and options must not ask
  // for anything but skipping.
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
    return from_reassembly(reassemble(e, fr));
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

size_t ip_header_length(const Flow* f) { return f->family == 4 ? 20 : kIpv6Header; }

size_t write_ip(mrp_engine* e, const Flow* f, uint8_t* out, size_t transport_length) {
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

}  // namespace mb::packet
