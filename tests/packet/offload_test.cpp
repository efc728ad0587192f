// Frames of the offloading tunnel: the kernel's large TCP frames cut into
// segments, checksums left to us completed, and the engine's segments joined
// into frames that cut back into the same segments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "packet/checksum.h"
#include "packet/internal.h"
#include "tests/packet/packet_builder.h"

namespace mb::packet::test {
namespace {

using wire::Bytes;

struct Header {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

// Puts the device header in front of the packet. hdr_len stays 0, so a split that succeeds here
// cannot have relied on it.
Bytes frame(const Header& h, const Bytes& packet) {
  VnetHeader v{};
  v.flags = h.flags;
  v.gso_type = h.gso_type;
  v.gso_size = h.gso_size;
  v.csum_start = h.csum_start;
  v.csum_offset = h.csum_offset;
  v.hdr_len = 0;
  Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Steps of 7 modulo 256 repeat after 256 bytes, so segments cut at 1200 start on different values:
// byte 0 is 1, byte 1200 is 8401 mod 256 = 209. Swapped or shifted segments therefore show.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

struct Split {
  int result = 0;
  std::vector<Bytes> packets;
};

// Takes the frame by value because split_frame gets a writable pointer. The callback copies each
// packet, so the results outlive both the frame and the scratch buffer; having no captures, it
// reaches the result through ctx.
Split split(Bytes f) {
  Split s;
  std::vector<uint8_t> scratch(kMaxSegmentHeaders);
  s.result = split_frame(
      f.data(), f.size(), scratch.data(),
      [](void* ctx, const uint8_t* p, size_t n) { static_cast<Split*>(ctx)->packets.emplace_back(p, p + n); },
      &s);
  return s;
}

// The IPv4 low nibble counts 4-byte words, so 0x45 gives 5 * 4 = 20. IPv6 is taken as its fixed 40
// bytes, without extension headers.
size_t ip_length(const Bytes& p) { return p[0] >> 4 == 4 ? (p[0] & 15) * 4u : 40u; }
const uint8_t* tcp_of(const Bytes& p) { return p.data() + ip_length(p); }
uint8_t family(const Bytes& p) { return p[0] >> 4 == 4 ? 4 : 6; }
const uint8_t* src(const Bytes& p) { return p.data() + (family(p) == 4 ? 12 : 8); }
const uint8_t* dst(const Bytes& p) { return p.data() + (family(p) == 4 ? 16 : 24); }

// The transport checksum and, for IPv4, the header checksum hold.
void expect_checksums(const Bytes& p, uint8_t protocol) {
  size_t hl = ip_length(p);
  if (family(p) == 4) {
    // Summing a header together with its stored checksum gives 0xFFFF when intact, and the
    // complement of that is 0.
    EXPECT_EQ(wire::csum(p.data(), hl), 0);
  }
  EXPECT_EQ(transport_checksum(family(p), src(p), dst(p), protocol, p.data() + hl, p.size() - hl), 0);
}

// A TCP packet whose checksum field holds only the pseudo-header's sum, as
// the kernel leaves it for the device.
Bytes partial(Bytes p) {
  size_t hl = ip_length(p);
  uint8_t proto = family(p) == 4 ? p[9] : p[6];
  // The checksum field lies 16 bytes into a TCP header and 6 bytes into a UDP header.
  size_t at = hl + (proto == kTcp ? 16 : 6);
  wire::put16(p.data() + at, 0);
  size_t n = family(p) == 4 ? 4 : 16;
  // Addresses, protocol and transport length go into the sum, but neither the transport header nor
  // the payload; adding those is left to the code under test.
  uint64_t sum = checksum_add(0, src(p), n);
  sum = checksum_add(sum, dst(p), n);
  sum += proto;
  sum += p.size() - hl;
  wire::put16(p.data() + at, checksum_fold(sum));
  return p;
}

// A 3000-byte payload cut at 1200 gives 1200, 1200 and 600. csum_start and csum_offset stay 0, so
// the split has to complete the TCP checksums without them.
TEST(OffloadSplit, LargeTcpFramesBecomeTheSegmentsTheEngineTakes) {
  for (int fam : {4, 6}) {
    SCOPED_TRACE(fam);
    wire::Ip ip;
    ip.family = fam;
    if (fam == 6) {
      ip.src = "fd00:7777::1";
      ip.dst = "fd00:77::5";
    }
    wire::Tcp t;
    t.seq = 0xFFFFF000;  // the run wraps the sequence space
    t.ack = 99;
    t.flags = wire::ACK | wire::PSH | wire::FIN | 0x80;  // CWR
    t.payload = pattern(3000);
    Bytes big = partial(wire::tcp_packet(ip, t));
    Header h;
    h.flags = kVnetNeedsChecksum;
    h.gso_type = fam == 4 ? kGsoTcp4 : kGsoTcp6;
    h.gso_size = 1200;
    Split s = split(frame(h, big));
    ASSERT_EQ(s.result, 3);
    ASSERT_EQ(s.packets.size(), 3u);
    size_t sizes[] = {1200, 1200, 600};
    // CWR stays on the first segment alone, PSH and FIN on the last: a FIN on an earlier one would
    // end the stream before its data.
    uint8_t flags[] = {wire::ACK | 0x80, wire::ACK, wire::ACK | wire::PSH | wire::FIN};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
      const Bytes& p = s.packets[i];
      ASSERT_EQ(p.size(), ip_length(p) + 20 + sizes[i]);
      expect_checksums(p, kTcp);
      // 1200 is 0x4B0, so the segments start at 0xFFFFF000, 0xFFFFF4B0 and 0xFFFFF960.
      EXPECT_EQ(wire::get32(tcp_of(p) + 4), t.seq + static_cast<uint32_t>(1200 * i));
      EXPECT_EQ(wire::get32(tcp_of(p) + 8), 99u);
      EXPECT_EQ(tcp_of(p)[13], flags[i]);
      if (fam == 4) {
        // The builder's default identification is 7, so the IPv4 packets carry 7, 8 and 9.
        EXPECT_EQ(wire::get16(p.data() + 4), 7 + i);
      }
      joined.insert(joined.end(), tcp_of(p) + 20, p.data() + p.size());
    }
    EXPECT_EQ(joined, t.payload);
  }
}

// Both payloads have an odd length, which exercises the zero-padded last byte. Equality with the
// builder's packet checks the completed checksum against one computed by separate code.
TEST(OffloadSplit, ChecksumsLeftToUsAreCompleted) {
  wire::Tcp t;
  t.payload = pattern(333);
  wire::Udp u;
  u.payload = pattern(77);
  struct Case {
    const char* name;
    Bytes packet;
    uint8_t protocol;
  };
  std::vector<Case> cases = {{"TCP", wire::tcp_packet(wire::Ip{}, t), kTcp},
                             {"UDP", wire::udp_packet(wire::Ip{}, u), kUdp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.flags = kVnetNeedsChecksum;
    // The builder's default IPv4 header has no options, so the transport header starts at byte 20.
    h.csum_start = 20;
    h.csum_offset = c.protocol == kTcp ? 16 : 6;
    Split s = split(frame(h, partial(c.packet)));
    ASSERT_EQ(s.packets.size(), 1u);
    EXPECT_EQ(s.packets[0], c.packet);
    expect_checksums(s.packets[0], c.protocol);
  }
}

TEST(OffloadSplit, RefusesFramesThatAreCutOrMislabelled) {
  wire::Tcp t;
  t.payload = pattern(2500);
  Bytes v4 = wire::tcp_packet(wire::Ip{}, t);
  // Base label for the cases below; the other labels copy it and change one field, so a refusal
  // can be tied to that field.
  Header tso4;
  tso4.flags = kVnetNeedsChecksum;
  tso4.gso_type = kGsoTcp4;
  tso4.gso_size = 1200;
  Header tso6 = tso4;
  tso6.gso_type = kGsoTcp6;
  Header udp = tso4;
  udp.gso_type = kGsoUdp;
  Header no_size = tso4;
  no_size.gso_size = 0;
  // The IP header still claims 20 + 20 + 2500 = 2540 bytes while 2539 are present.
  Bytes cut(v4.begin(), v4.end() - 1);
  wire::Udp u;
  u.payload = pattern(100);
  Bytes not_tcp = wire::udp_packet(wire::Ip{}, u);
  struct Case {
    const char* name;
    Bytes frame;
  };
  std::vector<Case> cases = {
      {"cut by the read", frame(tso4, cut)},
      {"IPv4 labelled IPv6", frame(tso6, v4)},
      {"a kind never offered", frame(udp, v4)},
      {"segment size 0", frame(no_size, v4)},
      {"not TCP", frame(tso4, not_tcp)},
      {"header only", Bytes(kVnetHeader, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Split s = split(c.frame);
    EXPECT_EQ(s.result, -1);
    // A refusal has to come before the first callback, so that no part of a bad frame is
    // delivered.
    EXPECT_TRUE(s.packets.empty());
  }
}

// The engine's segments of one flow: `count` of `size` bytes from `seq`.
std::vector<Bytes> run(int fam, uint32_t seq, int count, size_t size, size_t last = 0) {
  std::vector<Bytes> out;
  wire::Ip ip;
  ip.family = fam;
  ip.src = fam == 4 ? "10.77.0.5" : "fd00:77::5";
  ip.dst = fam == 4 ? "198.18.0.1" : "fd00:7777::1";
  for (int i = 0; i < count; ++i) {
    wire::Tcp t;
    t.sport = 80;
    t.dport = 40000;
    t.seq = seq;
    t.ack = 5;
    t.flags = wire::ACK | wire::PSH;
    // A non-zero `last` sets the size of the final segment: count 5, size 1200 and last 700 give
    // four of 1200 and one of 700. Seeding with i makes the payloads differ, so exchanged segments
    // are noticed.
    t.payload = pattern(i + 1 == count && last ? last : size, static_cast<uint8_t>(i));
    seq += static_cast<uint32_t>(t.payload.size());
    ip.ident = static_cast<uint16_t>(100 + i);
    out.push_back(wire::tcp_packet(ip, t));
  }
  return out;
}

// A bare ACK without payload, travelling the opposite way to the segments of run(). A different
// source port makes it another flow.
Bytes ack(uint32_t number, uint16_t sport = 40000) {
  wire::Tcp t;
  t.sport = sport;
  t.ack = number;
  return wire::tcp_packet(wire::Ip{}, t);
}

// seal() sits between the last add and the first read. The frames are copied out because the queue
// ends with this call.
std::vector<Bytes> frames_of(const std::vector<Bytes>& packets) {
  FrameQueue q;
  for (const Bytes& p : packets) EXPECT_TRUE(q.add(p.data(), p.size()));
  q.seal();
  std::vector<Bytes> out;
  for (size_t i = 0; i < q.size(); ++i) out.emplace_back(q.frame(i), q.frame(i) + q.frame_length(i));
  return out;
}

// From 0xFFFFFA00 there are 1536 bytes left before the sequence wraps, so the wrap falls inside
// the second segment and the third starts at 2400 - 1536 = 864. Joining has to compare sequence
// numbers modulo 2^32.
TEST(OffloadQueue, AFlowsBurstLeavesAsOneFrameThatCutsBackIntoItsSegments) {
  for (int fam : {4, 6}) {
    SCOPED_TRACE(fam);
    std::vector<Bytes> segments = run(fam, 0xFFFFFA00, 5, 1200, 700);  // within one frame
    std::vector<Bytes> frames = frames_of(segments);
    ASSERT_EQ(frames.size(), 1u);
    VnetHeader h;
    std::memcpy(&h, frames[0].data(), sizeof h);
    EXPECT_EQ(h.gso_type, fam == 4 ? kGsoTcp4 : kGsoTcp6);
    EXPECT_EQ(h.gso_size, 1200);
    EXPECT_EQ(h.flags, kVnetNeedsChecksum);
    Split s = split(frames[0]);
    ASSERT_EQ(s.packets.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      Bytes a = s.packets[i], b = segments[i];
      ASSERT_EQ(a.size(), b.size());
      expect_checksums(a, kTcp);
      size_t hl = ip_length(a);
      // Equal apart from the IPv4 identification, the checksums, and the
      // PSH that only the last segment of a frame keeps.
      const uint8_t* ta = a.data() + hl;
      const uint8_t* tb = b.data() + hl;
      // Ports, sequence, acknowledgement and data offset fill the first 13 bytes. Flags at 13 and
      // the window at 14 follow; the checksum at 16 is left to expect_checksums.
      EXPECT_EQ(std::memcmp(ta, tb, 13), 0);
      EXPECT_EQ(ta[13], i + 1 == segments.size() ? tb[13] : (tb[13] & ~wire::PSH));
      EXPECT_EQ(std::memcmp(ta + 14, tb + 14, 2), 0);
      EXPECT_TRUE(std::equal(a.begin() + static_cast<long>(hl) + 20, a.end(), b.begin() + static_cast<long>(hl) + 20));
      // Source and destination are adjacent, so one comparison covers both: 2 * 4 or 2 * 16 bytes.
      EXPECT_EQ(std::memcmp(src(a), src(b), fam == 4 ? 8 : 32), 0);
    }
  }
}

TEST(OffloadQueue, JoinsOnlyTheSegmentsThatContinueOneRun) {
  // Works on a copy, so `base` stays intact between cases. The stored checksum is not updated, and
  // these cases do not compare it.
  auto with = [](std::vector<Bytes> v, size_t i, size_t at, uint8_t value) {
    v[i][at] = value;
    return v;
  };
  std::vector<Bytes> base = run(4, 1000, 3, 1200);
  std::vector<Bytes> gap = run(4, 1000, 2, 1200);
  // The run would continue at 1000 + 2400 = 3400; starting at 3401 leaves one byte missing.
  gap.push_back(run(4, 1000 + 2400 + 1, 1, 1200)[0]);
  std::vector<Bytes> short_first = run(4, 1000, 1, 600);
  short_first.push_back(run(4, 1600, 1, 1200)[0]);
  // Six segments make 60000 bytes plus 40 of headers and fit the 65535 limit; the seventh would
  // exceed it and opens a second frame.
  std::vector<Bytes> longest(run(4, 1000, 7, 10000));
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    size_t frames;
  };
  // The patched offsets are the low byte of the source port, the low byte of the acknowledgement,
  // and the flags. A changed middle segment joins neither neighbour and gives 3 frames, a changed
  // last one gives 2. Twenty segments of 100 bytes are far below the length limit, so their 3
  // frames come from a limit on the segment count.
  std::vector<Case> cases = {
      {"one run", base, 1},
      {"a gap in the sequence", gap, 2},
      {"a longer segment after a shorter one", short_first, 2},
      {"another port", with(base, 2, 20 + 1, 81), 2},
      {"another acknowledgement", with(base, 1, 20 + 11, 6), 3},
      {"a FIN", with(base, 1, 20 + 13, wire::ACK | wire::FIN), 3},
      {"past the IP length limit", longest, 2},
      {"more segments than a frame takes", run(4, 1000, 20, 100), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> frames = frames_of(c.packets);
    EXPECT_EQ(frames.size(), c.frames);
    // Whatever was joined, the frames cut back into every byte sent.
    size_t bytes = 0, sent = 0;
    for (const Bytes& f : frames) {
      for (const Bytes& p : split(f).packets) bytes += p.size() - ip_length(p) - 20;
    }
    for (const Bytes& p : c.packets) sent += p.size() - ip_length(p) - 20;
    EXPECT_EQ(bytes, sent);
  }
}

// Acknowledgements are cumulative, so a later one makes an earlier one redundant. Duplicates have
// to survive because TCP senders count them to detect loss. The 5 expected in the last case is the
// acknowledgement that run() puts into its data segment.
TEST(OffloadQueue, APureAckGivesWayOnlyToALaterOneOfItsFlow) {
  std::vector<Bytes> data = run(4, 1000, 1, 100);
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<uint32_t> acks;  // of the frames written
  };
  std::vector<Case> cases = {
      {"later ACKs of one flow", {ack(100), ack(200), ack(300)}, {300}},
      {"duplicates stay", {ack(100), ack(100), ack(100)}, {100, 100, 100}},
      {"an older one stays", {ack(200), ack(100)}, {200, 100}},
      {"other flows", {ack(100), ack(200, 40001)}, {100, 200}},
      {"data between", {ack(100), data[0], ack(200)}, {100, 5, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> frames = frames_of(c.packets);
    ASSERT_EQ(frames.size(), c.acks.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      Split s = split(frames[i]);
      ASSERT_EQ(s.packets.size(), 1u);
      EXPECT_EQ(wire::get32(tcp_of(s.packets[0]) + 8), c.acks[i]);
      expect_checksums(s.packets[0], kTcp);
    }
  }
}

TEST(OffloadQueue, RefusesWhatIsNoIpPacket) {
  FrameQueue q;
  // The version nibble is 5, neither IPv4 nor IPv6.
  uint8_t v5[20] = {0x55};
  EXPECT_FALSE(q.add(v5, sizeof v5));
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_FALSE(q.add(v5, 0));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(q.size(), 0u);
}

TEST(OffloadQueue, AFullQueueRefusesUntilItIsWritten) {
  FrameQueue q;
  wire::Udp u;
  // Each packet is 60000 + 8 + 20 = 60028 bytes. As UDP packets are not joined here, the queue's
  // size must equal the number accepted, and the refused one must leave no trace.
  u.payload = pattern(60000);
  Bytes big = wire::udp_packet(wire::Ip{}, u);
  size_t queued = 0;
  while (q.add(big.data(), big.size())) ++queued;
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(q.size(), queued);
  q.clear();
  EXPECT_TRUE(q.add(big.data(), big.size()));
}

}  // namespace
}  // namespace mb::packet::test
