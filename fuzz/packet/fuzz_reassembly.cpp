// Differential reassembly: a datagram split into fragments, fed permuted,
// with duplicates and overlapping extra pieces, against a model of the
// rules (any byte received twice poisons the datagram; a datagram whose
// bytes all arrived is delivered once and intact).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tests/packet/engine_harness.h"

namespace {

// Builds one UDP packet, cuts it into pieces, adds up to three extra ones, shuffles them and feeds
// each through make_fragment to one engine. A map of the bytes received so far predicts every
// return value, 0 or -1, and whether the datagram is delivered. Offsets and lengths count bytes
// after the IP header, so the first piece includes the UDP header; more is false on a piece that
// ends the datagram.
struct Piece {
  size_t offset;
  size_t length;
  bool more;
};

// One fragment of `pkt` (an unfragmented UDP packet) covering the piece.
mb::packet::test::wire::Bytes make_fragment(int family, const mb::packet::test::wire::Bytes& pkt, const Piece& p, uint32_t ident) {
  size_t hl = family == 4 ? 20 : 40;
  if (family == 4) {
    mb::packet::test::wire::Bytes f(20 + p.length);
    std::copy(pkt.begin(), pkt.begin() + 20, f.begin());
    std::copy(pkt.begin() + static_cast<long>(hl + p.offset), pkt.begin() + static_cast<long>(hl + p.offset + p.length),
              f.begin() + 20);
    mb::packet::test::wire::put16(f.data() + 2, static_cast<uint16_t>(f.size()));
    mb::packet::test::wire::put16(f.data() + 4, static_cast<uint16_t>(ident));
    // IPv4 stores the offset in units of 8 bytes below the flags: offset 24 with more set gives
    // 0x2003.
    mb::packet::test::wire::put16(f.data() + 6, static_cast<uint16_t>((p.more ? 0x2000 : 0) | p.offset / 8));
    mb::packet::test::wire::put16(f.data() + 10, 0);
    mb::packet::test::wire::put16(f.data() + 10, mb::packet::test::wire::csum(f.data(), 20));
    return f;
  }
  mb::packet::test::wire::Bytes f(48 + p.length);
  std::copy(pkt.begin(), pkt.begin() + 40, f.begin());
  // The IPv6 header now announces a fragment header (44), and the UDP protocol number moves into
  // that header's first byte.
  f[6] = 44;
  mb::packet::test::wire::put16(f.data() + 4, static_cast<uint16_t>(8 + p.length));
  f[40] = 17;
  // Here the offset sits above three low bits, so a multiple of 8 goes in unshifted: 24 with more
  // set gives 25.
  mb::packet::test::wire::put16(f.data() + 42, static_cast<uint16_t>(p.offset | (p.more ? 1 : 0)));
  mb::packet::test::wire::put32(f.data() + 44, ident);
  std::copy(pkt.begin() + static_cast<long>(40 + p.offset), pkt.begin() + static_cast<long>(40 + p.offset + p.length),
            f.begin() + 48);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Five bytes are settings and at least one must remain, because size - 5 is a divisor below.
  if (size < 6) return 0;
  int family = (data[0] & 1) ? 6 : 4;
  // 8 to 256 bytes, a multiple of 8 because every fragment but the last must have such a length.
  size_t chunk = (static_cast<size_t>(data[1] % 32) + 1) * 8;
  size_t extras = data[2] % 4;
  uint32_t shuffle = data[3] | static_cast<uint32_t>(data[4]) << 8;
  // At most 9000 + 2040 bytes, so the packet length fits its 16-bit field.
  size_t payload_length = std::min<size_t>(size - 5, 9000) + static_cast<size_t>(data[5]) * 8;
  mb::packet::test::wire::Bytes payload(payload_length);
  // The input is repeated to fill the payload; the XOR with the index varies the repeats, which
  // helps a misplaced piece show.
  for (size_t i = 0; i < payload_length; ++i) payload[i] = data[5 + i % (size - 5)] ^ static_cast<uint8_t>(i);

  mb::packet::test::wire::Ip ip = family == 4 ? mb::packet::test::wire::Ip{} : mb::packet::test::wire::Ip::v6();
  mb::packet::test::wire::Udp udp;
  udp.payload = payload;
  mb::packet::test::wire::Bytes pkt = mb::packet::test::wire::udp_packet(ip, udp);
  size_t total = pkt.size() - (family == 4 ? 20 : 40);
  if (total <= chunk) return 0;  // a single piece would not be a fragment

  std::vector<Piece> pieces;
  // With total 20 and chunk 8 this gives offsets 0, 8 and 16 with lengths 8, 8 and 4, the last
  // with more false.
  for (size_t off = 0; off < total; off += chunk) pieces.push_back({off, std::min(chunk, total - off), off + chunk < total});
  // Extra pieces: duplicates, or 8-aligned pieces overlapping a neighbour.
  for (size_t i = 0; i < extras; ++i) {
    size_t pick = (shuffle >> (i * 4)) % pieces.size();
    Piece p = pieces[pick];
    if (p.more && ((shuffle >> (i + 8)) & 1)) {
      // Shifted by 8 bytes, still ending at least 8 bytes before the end.
      size_t start = p.offset + 8;
      // Rounded down to a multiple of 8, as more stays set. With total 40, a piece at 16 of length
      // 16 moves to 24 and shrinks to 8, ending at 32. A limit of 0 leaves the piece a plain
      // duplicate.
      size_t limit = total > start + 8 ? ((total - start - 8) & ~size_t{7}) : 0;
      size_t length = std::min(p.length, limit);
      if (length) {
        p.offset = start;
        p.length = length;
      }
    }
    pieces.push_back(p);
  }
  // The order depends only on the input, so a failure can be replayed. The index skips the low 8
  // bits of the state, which repeat with short periods in such a generator.
  uint32_t state = shuffle * 2654435761u + 1;
  for (size_t i = pieces.size(); i > 1; --i) {
    state = state * 1103515245u + 12345u;
    std::swap(pieces[i - 1], pieces[(state >> 8) % i]);
  }

  mb::packet::test::TestEngine t;
  std::vector<bool> have(total, false);
  size_t received = 0;
  bool poisoned = false;
  for (const Piece& p : pieces) {
    mb::packet::test::wire::Bytes f = make_fragment(family, pkt, p, 4242);
    int r = t.input(f);
    bool overlap = std::any_of(have.begin() + static_cast<long>(p.offset),
                               have.begin() + static_cast<long>(p.offset + p.length), [](bool b) { return b; });
    // One overlap spoils the datagram for good: that piece and all later ones must be refused,
    // even those with new bytes.
    if (poisoned || overlap) {
      if (r != -1) std::abort();
      poisoned = true;
      continue;
    }
    if (r != 0) std::abort();
    std::fill(have.begin() + static_cast<long>(p.offset), have.begin() + static_cast<long>(p.offset + p.length), true);
    received += p.length;
    if (received == total) break;  // later pieces would start a new datagram
  }
  // The pieces cover every byte between them, so the datagram stays incomplete only if it was
  // poisoned.
  bool complete = !poisoned && received == total;
  if (t.rec.opens.size() != (complete ? 1u : 0u)) std::abort();
  if (complete) {
    mrp_remote_open(t.engine, t.rec.opens[0].id);
    if (t.rec.data[t.rec.opens[0].id] != payload) std::abort();
    // Delivery must also have released the fragments held for the datagram.
    if (t.engine->fragment_count != 0) std::abort();
  }
  if (!t.rec.violations.empty()) std::abort();
  return 0;
}
