// A byte-coded script of engine operations. Packets may have their IPv4
// header and TCP/UDP checksums recomputed before input, so that the script
// gets past the checksum checks. After every step the engine's invariants
// hold, and every emitted packet passes the independent checker.
#include <cstdlib>
#include <vector>

#include "tests/packet/engine_harness.h"

namespace {

// Runs the input as a script on one engine: the first byte sets the mode, then each of at most 256
// steps takes an opcode byte, reads its operands through Script, acts on the engine and ends in
// check. Raw packets may pass through fix_checksums, and pick turns an operand byte into a flow
// id. The clock value is kept across steps and never goes back.
class Script {
 public:
  Script(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool done() const { return i_ >= n_; }
  // Past the end this yields 0, so a script that stops in the middle of an operation still runs
  // that step, with zero operands.
  uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  // Clamped to what is left, so the result may be shorter than asked; i_ never passes n_, which
  // keeps n_ - i_ from wrapping.
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, n_ - i_);
    std::vector<uint8_t> b(d_ + i_, d_ + i_ + n);
    i_ += n;
    return b;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// Fixes the IPv4 header checksum and the TCP or UDP checksum of a packet
// without extension headers or fragmentation, where the lengths allow it.
void fix_checksums(std::vector<uint8_t>& p) {
  if (p.size() < 20) return;
  int v = p[0] >> 4;
  size_t hl;
  uint8_t proto;
  mb::packet::test::wire::Bytes src, dst;
  if (v == 4) {
    // The low nibble counts 32-bit words: 5 gives the minimum of 20 bytes, 15 gives 60.
    hl = static_cast<size_t>(p[0] & 15) * 4;
    if (hl < 20 || hl > p.size()) return;
    // The sum covers its own field, which must therefore be zero while it is computed.
    mb::packet::test::wire::put16(p.data() + 10, 0);
    mb::packet::test::wire::put16(p.data() + 10, mb::packet::test::wire::csum(p.data(), hl));
    // The mask takes in the more-fragments bit and the 13-bit offset but not don't-fragment
    // (0x4000). A fragment holds only part of what the transport checksum covers, so just its
    // header is fixed.
    if (mb::packet::test::wire::get16(p.data() + 6) & 0x3FFF) return;  // a fragment
    proto = p[9];
    src.assign(p.begin() + 12, p.begin() + 16);
    dst.assign(p.begin() + 16, p.begin() + 20);
  } else if (v == 6) {
    if (p.size() < 40) return;
    hl = 40;
    proto = p[6];
    src.assign(p.begin() + 8, p.begin() + 24);
    dst.assign(p.begin() + 24, p.begin() + 40);
  } else {
    return;
  }
  // The segment is taken to run to the end of the buffer; the length fields in the headers are not
  // consulted.
  size_t tn = p.size() - hl;
  uint8_t* t = p.data() + hl;
  if (proto == 6 && tn >= 20) {
    mb::packet::test::wire::put16(t + 16, 0);
    mb::packet::test::wire::put16(t + 16, mb::packet::test::wire::pseudo_checksum(v, src, dst, 6, t, tn));
  } else if (proto == 17 && tn >= 8) {
    mb::packet::test::wire::put16(t + 6, 0);
    uint16_t c = mb::packet::test::wire::pseudo_checksum(v, src, dst, 17, t, tn);
    // A UDP checksum of 0 means that none was sent, so a computed 0 is written as 0xFFFF, its
    // equal in one's complement.
    mb::packet::test::wire::put16(t + 6, c == 0 ? 0xFFFF : c);
  }
}

uint64_t pick(const mb::packet::test::TestEngine& t, uint8_t index) {
  if (t.rec.opens.empty()) return index;  // unknown ids must be harmless too
  // The modulo maps any byte to an announced flow: with 3 opens, 7 picks index 1.
  return t.rec.opens[index % t.rec.opens.size()].id;
}

// Walks the flow list and recounts flows and send buffers, so that a counter that drifts from the
// list aborts at the step that caused it.
void check(mb::packet::test::TestEngine& t) {
  if (!t.rec.violations.empty()) std::abort();
  const mrp_engine* e = t.engine;
  uint32_t flows = 0, buffers = 0;
  for (const mb::packet::Flow* f = e->flows; f; f = f->next) {
    ++flows;
    buffers += f->send_buffer ? 1 : 0;
    if (f->ring_held > mb::packet::kRingSize || f->send_buffered > mb::packet::kSendBufferSize) std::abort();
    if (f->pending.size() > mb::packet::kPendingMaxCount || f->pending_bytes > mb::packet::kPendingMaxBytes) std::abort();
  }
  if (flows != e->flow_count || flows > mb::packet::kMaxFlows || buffers != e->send_buffer_count) std::abort();
  if (e->fragment_count > mb::packet::kMaxFragments) std::abort();
  // Emitted packets are dropped after each step so that they don't pile up over a long script.
  t.rec.out.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  mb::packet::test::TestEngine t;
  uint8_t mode = s.byte();
  bool recompute = mode & 1;
  uint64_t now = 1;
  mrp_tick(t.engine, now);
  // Built once and shared by all inputs. Its 65536 bytes exceed the largest n of case 3, 39999.
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> b(65536);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31);
    return b;
  }();
  for (int step = 0; step < 256 && !s.done(); ++step) {
    uint8_t op = s.byte();
    switch (op % 8) {
      case 0: {  // a raw packet
        std::vector<uint8_t> p = s.bytes(s.u16() % 1600);
        if (recompute) fix_checksums(p);
        mrp_input(t.engine, p.data(), p.size());
        break;
      }
      case 1:  // the clock moves
        // The operation uses only the low three bits of op, which leaves bit 3 as a modifier: 1
        // moves the clock by the operand, 9 by 64 times as much.
        now += static_cast<uint64_t>(s.u16()) * ((op & 8) ? 64 : 1);
        mrp_tick(t.engine, now);
        break;
      case 2:
        mrp_remote_open(t.engine, pick(t, s.byte()));
        break;
      case 3: {
        uint64_t id = pick(t, s.byte());
        size_t n = s.u16() % 40000;
        // Op 3 respects the reported capacity, while op 11 has bit 3 set and sends even more than
        // fits.
        if (n <= mrp_remote_capacity(t.engine, id) || (op & 8)) mrp_remote_data(t.engine, id, payload.data(), n);
        break;
      }
      case 4:
        mrp_remote_close(t.engine, pick(t, s.byte()));
        break;
      case 5:
        mrp_remote_abort(t.engine, pick(t, s.byte()));
        break;
      case 6:
        if (mrp_remote_capacity(t.engine, pick(t, s.byte())) > mb::packet::kSendBufferSize) std::abort();
        break;
      case 7: {  // a well-formed segment near the flow's own sequence numbers
        // One byte sets most of the segment: bit 0 the family, bits 1-2 the source port (40000 to
        // 40003), bit 3 a zero window, bit 4 an MSS option, bit 5 a window scale option whose
        // shift is bits 6-7.
        uint8_t a = s.byte();
        mb::packet::test::wire::Ip ip = (a & 1) ? mb::packet::test::wire::Ip::v6() : mb::packet::test::wire::Ip{};
        mb::packet::test::wire::Tcp seg;
        seg.sport = static_cast<uint16_t>(40000 + ((a >> 1) & 3));
        seg.dport = 443;
        // Keeps FIN, SYN, RST, PSH and ACK, in any combination.
        seg.flags = s.byte() & 0x1F;
        int8_t dseq = static_cast<int8_t>(s.byte());
        int8_t dack = static_cast<int8_t>(s.byte());
        seg.window = (a & 8) ? 0 : 65535;
        if (a & 16) seg.options = mb::packet::test::wire::mss_option(static_cast<uint16_t>(500 + a));
        if (a & 32) seg.options.insert(seg.options.end(), {1, 3, 3, static_cast<uint8_t>(a >> 6)});
        seg.payload = s.bytes(s.byte() * 8);
        mb::packet::PacketView v;
        mb::packet::test::wire::Bytes src = mb::packet::test::wire::address(ip.family, ip.src), dst = mb::packet::test::wire::address(ip.family, ip.dst);
        v.family = static_cast<uint8_t>(ip.family);
        v.protocol = 6;
        v.source = src.data();
        v.destination = dst.data();
        if (mb::packet::Flow* f = mb::packet::find_tuple(t.engine, v, seg.sport, seg.dport)) {
          // The signed bytes reach to both sides of the expected numbers: dseq -1 gives rcv_nxt -
          // 64, and the range is -8192 to +8128. Unsigned addition wraps as sequence numbers do.
          seg.seq = f->rcv_nxt + static_cast<uint32_t>(dseq * 64);
          seg.ack = f->snd_nxt + static_cast<uint32_t>(dack * 16);
        } else {
          // Without a flow the byte becomes the top byte of the sequence number: -1 gives
          // 0xFF000000, close to the wrap.
          seg.seq = static_cast<uint32_t>(dseq) << 24;
        }
        mb::packet::test::wire::Bytes p = mb::packet::test::wire::tcp_packet(ip, seg);
        mrp_input(t.engine, p.data(), p.size());
        break;
      }
    }
    check(t);
  }
  return 0;
}
