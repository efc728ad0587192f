// Reassembly of fragmented IPv4 and IPv6 datagrams: at most kMaxFragments
// datagrams at once, each in a buffer with a bitmap of the bytes received.
// Overlapping fragments, a disagreeing end or a changed unfragmentable part
// fail the whole datagram, which then drops its remaining fragments until it
// expires.
#include <cstring>
#include <new>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/internal.h"

namespace mb::packet {
namespace {

// A reassembled IPv4 datagram may not exceed the 16-bit total length.
constexpr size_t kIpv4MaxReassembled = 65535;
// The end of IPv4 fragment data leaves room for a 20-byte header within
// kIpv4MaxReassembled.
constexpr size_t kIpv4MaxFragmentEnd = 65515;

Reassembled dropped() { return Reassembled{}; }

Reassembled held() {
  Reassembled r;
  r.verdict = 0;
  return r;
}

void remove_buffer(mrp_engine* e, FragmentBuffer* c) {
  for (FragmentBuffer** p = &e->fragments; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  e->fragment_count -= 1;
  delete c;
}

FragmentBuffer* find_buffer(mrp_engine* e, const Fragment& fr) {
  size_t n = fr.address_length();
  for (FragmentBuffer* c = e->fragments; c; c = c->next) {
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
bool same_unfragmentable(const FragmentBuffer* c, const Fragment& fr) {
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

bool any_received(const FragmentBuffer* c, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    if (c->data_bitmap[i >> 3] & (1u << (i & 7))) return true;
  }
  return false;
}

void mark_received(FragmentBuffer* c, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) c->data_bitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

Reassembled fail_buffer(FragmentBuffer* c) {
  c->failed = true;
  return dropped();
}

// The first fragment's header in front of the data, with the lengths and
// (IPv4) the checksum made whole again.
Reassembled rebuild_datagram(mrp_engine* e, FragmentBuffer* c) {
  size_t size = c->header_length + c->total;
  size_t limit = c->ip_version == 4 ? kIpv4MaxReassembled : kMaxPacket;
  if (size > limit) return fail_buffer(c);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) {
    remove_buffer(e, c);
    return dropped();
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
  remove_buffer(e, c);
  Reassembled r;
  r.verdict = 0;
  r.complete = std::move(buffer);
  r.length = size;
  return r;
}

}  // namespace

Reassembled reassemble(mrp_engine* e, const Fragment& fr) {
  // Refuse a non-final fragment that is not a multiple of 8 bytes, and data
  // beyond what the datagram can hold.
  size_t end = fr.offset + fr.length;
  if (fr.more && fr.length % 8 != 0) return dropped();
  if (end > kFragmentData || (fr.version == 4 && end > kIpv4MaxFragmentEnd)) return dropped();

  // Find the datagram's buffer, or start one while there is room.
  FragmentBuffer* c = find_buffer(e, fr);
  if (!c) {
    if (e->fragment_count >= kMaxFragments) return dropped();
    c = new (std::nothrow) FragmentBuffer();
    if (!c) return dropped();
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
  // A failed datagram drops the rest of its fragments.
  if (c->failed) return dropped();
  if (fr.version == 6 && !same_unfragmentable(c, fr)) return fail_buffer(c);

  // Fail on a last fragment that ends before data already held, a fragment
  // past the known end, or a second last fragment with another end.
  if (!c->last_seen) {
    if (!fr.more && end < c->highest_end) return fail_buffer(c);
  } else if (end > c->total || (!fr.more && end != c->total)) {
    return fail_buffer(c);
  }
  // Fail on any overlap with bytes already held.
  if (any_received(c, fr.offset, end)) return fail_buffer(c);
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
  // Rebuild the datagram once the first, the last and every byte between arrived.
  if (c->first_seen && c->last_seen && c->received == c->total) return rebuild_datagram(e, c);
  return held();
}

void expire_fragments(mrp_engine* e) {
  FragmentBuffer* next = nullptr;
  for (FragmentBuffer* c = e->fragments; c; c = next) {
    next = c->next;
    if (e->now_ms - c->created_ms >= kFragmentLifeMs) remove_buffer(e, c);
  }
}

void free_fragments(mrp_engine* e) {
  while (e->fragments) remove_buffer(e, e->fragments);
}

}  // namespace mb::packet
