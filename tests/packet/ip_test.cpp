// The engine's IP layer, UDP flows and lifecycle against crafted packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "packet/checksum.h"
#include "packet/fnv.h"
#include "tests/packet/engine_harness.h"

namespace mb::packet::test {
namespace {

using wire::Bytes;

// The (i >> 8) term makes successive 256-byte blocks differ. Since 7 * 256 wraps to 0 in a byte, i
// * 7 alone would repeat every 256 bytes, and data put back at the wrong multiple of 256 would go
// unnoticed. With seed 1, position 0 holds 1 and position 256 holds 2.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 8));
  return b;
}

TEST(Checksum, MatchesTheRfc1071ExampleAndAPlainWordSum) {
  const uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The four words add up to 0x2ddf0, and folding the carry back in gives 0xddf0 + 2 = 0xddf2. The
  // next check expects its complement, 0x220d.
  EXPECT_EQ(packet::checksum_fold(packet::checksum_add(0, example, 8)), 0xddf2);
  EXPECT_EQ(packet::checksum(example, 8), 0x220d);
  // Odd lengths and lengths around the wide loop's strides.
  for (size_t n : {0u, 1u, 3u, 7u, 15u, 16u, 17u, 33u, 1201u, 65535u}) {
    Bytes b = pattern(n, uint8_t(n));
    // Two separate implementations must agree here, so a mistake in the engine's checksum can't
    // hide behind the same mistake in the test helper. The seed follows n, which gives each length
    // different bytes.
    EXPECT_EQ(packet::checksum(b.data(), n), wire::csum(b.data(), n)) << n;
  }
  const uint8_t odd[] = {0xab};
  // A lone trailing byte counts as the high half of a word padded with zero, so 0xab sums as
  // 0xab00 and the checksum is 0x54ff.
  EXPECT_EQ(packet::checksum(odd, 1), uint16_t(~0xab00));
}

TEST(TupleHash, Fnv1aGivesTheKnownAnswers) {
  auto fnv = [](const std::string& s) {
    return packet::fnv1a(packet::kFnvBasis, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Hashing no bytes must return the starting basis unchanged.
  EXPECT_EQ(fnv(""), 0x811c9dc5u);
  EXPECT_EQ(fnv("a"), 0xe40c292cu);
  EXPECT_EQ(fnv("foobar"), 0xbf9cf968u);
}

// One flow's tuple, as the flow table hashes it.
struct Tuple {
  // The defaults describe an IPv4 TCP flow. An IPv4 address fills only the first four bytes of its
  // array and the rest stay zero.
  uint8_t family = 4;
  uint8_t protocol = 6;
  uint16_t app_port = 40000;
  uint16_t remote_port = 80;
  uint8_t app[16] = {198, 18, 0, 1};
  uint8_t remote[16] = {10, 77, 0, 5};

  uint32_t hash(uint32_t seed) const {
    return packet::tuple_hash(seed, family, protocol, app_port, remote_port, app, remote);
  }
};

TEST(TupleHash, EveryFieldAndTheSeedChangeTheHash) {
  constexpr uint32_t kSeed = 0xdeadbeef;
  const Tuple base;
  EXPECT_EQ(base.hash(kSeed), Tuple{}.hash(kSeed)) << "the same tuple, the same hash";
  EXPECT_NE(base.hash(kSeed), base.hash(kSeed + 1)) << "the seed";
  struct Change {
    const char* field;
    void (*apply)(Tuple&);
  };
  // Each entry alters a fresh default tuple. The two swaps keep the same set of values and change
  // only their places, so a hash that merely summed or XORed its fields would fail them.
  const Change changes[] = {
      {"protocol", [](Tuple& t) { t.protocol = 17; }},
      {"app port", [](Tuple& t) { t.app_port = 40001; }},
      {"remote port", [](Tuple& t) { t.remote_port = 443; }},
      {"ports swapped", [](Tuple& t) { std::swap(t.app_port, t.remote_port); }},
      {"app address", [](Tuple& t) { t.app[3] = 2; }},
      {"remote address", [](Tuple& t) { t.remote[0] = 11; }},
      {"addresses swapped", [](Tuple& t) { std::swap(t.app, t.remote); }},
  };
  for (const Change& c : changes) {
    Tuple changed;
    c.apply(changed);
    EXPECT_NE(changed.hash(kSeed), base.hash(kSeed)) << c.field;
  }
  // An IPv6 tuple reads all 16 bytes of each address.
  Tuple v6;
  // Only the family changes from the base tuple; the address bytes stay the same. That lets the
  // last check below pin the effect of the family field.
  v6.family = 6;
  Tuple v6_low = v6;
  v6_low.remote[15] = 1;
  EXPECT_NE(v6.hash(kSeed), v6_low.hash(kSeed)) << "the last byte of an IPv6 address";
  EXPECT_NE(v6.hash(kSeed), base.hash(kSeed)) << "the family";
}

TEST(TupleHash, FlowsSpreadOverEveryBucket) {
  // 16 flows a bucket on average: the ports a busy app uses in a row.
  std::vector<int> counts(packet::kBuckets);
  Tuple t;
  for (uint32_t i = 0; i < 16 * packet::kBuckets; ++i) {
    // Consecutive ports differ mostly in their low bits, which is a hard input for a weak hash.
    // The cast wraps past 65535, so the ports are distinct only while 16 * kBuckets is at most
    // 65536.
    t.app_port = static_cast<uint16_t>(32768 + i);
    uint32_t bucket = packet::bucket_of(t.hash(0x1234abcd));
    // This has to be an ASSERT, because the value indexes counts on the next line.
    ASSERT_LT(bucket, packet::kBuckets);
    ++counts[bucket];
  }
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 0) << "an empty bucket";
  // The limit is four times the average of 16, which leaves room for normal variation but still
  // catches clustering.
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 64) << "a crowded bucket";
}

// A named packet for a table-driven test, used for packets that must be accepted as well as for
// those that must be dropped. The name goes into the failure message.
struct Drop {
  const char* name;
  Bytes packet;
};

// The UDP datagram that most tests start from. Unless a test changes them, its ports are 40000 on
// the app side and 53 on the remote side.
wire::Udp dns(Bytes payload = {1, 2, 3}) {
  wire::Udp u;
  u.payload = std::move(payload);
  return u;
}

TEST(IpInput, DropsWhatAWellBehavedStackNeverSends) {
  // The edit runs before the packet is built, so a case can change a header field or ask the
  // builder for a bad checksum or length while the rest of the packet stays well formed.
  auto v4 = [](auto edit) {
    wire::Ip ip;
    wire::Udp u = dns();
    edit(ip, u);
    return wire::udp_packet(ip, u);
  };
  auto v6 = [](auto edit) {
    wire::Ip ip = wire::Ip::v6();
    wire::Udp u = dns();
    edit(ip, u);
    return wire::udp_packet(ip, u);
  };
  wire::Extension hop{0, {1, 4, 0, 0, 0, 0}};
  // Most cases are a valid packet with one defect, and several sit right at a limit. 19 bytes is
  // one short of the smallest IPv4 header, and 65576 is one more than a 40-byte IPv6 header plus
  // 65535. In {1, 7, 1, 0}, option 7 claims length 1, less than its own type and length bytes. In
  // {1, 1, 7, 8}, it claims 8 bytes where 2 remain.
  std::vector<Drop> cases = {
      {"19 bytes", Bytes(19, 0x45)},
      {"65576 bytes", Bytes(65576, 0x60)},
      {"version 5", v4([](wire::Ip& ip, wire::Udp&) { ip.version_override = 5; })},
      {"header length 16", v4([](wire::Ip& ip, wire::Udp&) { ip.ihl_override = 4; })},
      {"total length", v4([](wire::Ip& ip, wire::Udp&) { ip.total_length_delta = 1; })},
      {"header checksum", v4([](wire::Ip& ip, wire::Udp&) { ip.bad_header_checksum = true; })},
      {"reserved flag", v4([](wire::Ip& ip, wire::Udp&) { ip.frag = 0x8000; })},
      {"TTL 0", v4([](wire::Ip& ip, wire::Udp&) { ip.ttl = 0; })},
      {"loose source route", v4([](wire::Ip& ip, wire::Udp&) { ip.options = {131, 7, 4, 10, 0, 0, 1, 0}; })},
      {"strict source route", v4([](wire::Ip& ip, wire::Udp&) { ip.options = {137, 7, 4, 10, 0, 0, 1, 0}; })},
      {"option length 1", v4([](wire::Ip& ip, wire::Udp&) { ip.options = {1, 7, 1, 0}; })},
      {"option past the header", v4([](wire::Ip& ip, wire::Udp&) { ip.options = {1, 1, 7, 8}; })},
      {"source 0.x", v4([](wire::Ip& ip, wire::Udp&) { ip.src = "0.1.2.3"; })},
      {"source multicast", v4([](wire::Ip& ip, wire::Udp&) { ip.src = "224.0.0.1"; })},
      {"destination multicast", v4([](wire::Ip& ip, wire::Udp&) { ip.dst = "239.1.1.1"; })},
      {"ICMP", [] { wire::Ip ip; return wire::ip_packet(ip, 1, Bytes{8, 0, 0xf7, 0xff, 0, 0, 0, 0}); }()},
      {"UDP to port 0", v4([](wire::Ip&, wire::Udp& u) { u.dport = 0; })},
      {"UDP checksum", v4([](wire::Ip&, wire::Udp& u) { u.bad_checksum = true; })},
      {"UDP length", v4([](wire::Ip&, wire::Udp& u) { u.length_delta = -1; })},
      {"IPv6 payload length 0", [] { wire::Ip ip = wire::Ip::v6(); Bytes b = wire::udp_packet(ip, dns()); b[4] = b[5] = 0; return b; }()},
      {"IPv6 payload length", v6([](wire::Ip& ip, wire::Udp&) { ip.total_length_delta = 2; })},
      {"IPv6 hop limit 0", v6([](wire::Ip& ip, wire::Udp&) { ip.ttl = 0; })},
      {"IPv6 multicast source", v6([](wire::Ip& ip, wire::Udp&) { ip.src = "ff02::1"; })},
      {"IPv6 multicast destination", v6([](wire::Ip& ip, wire::Udp&) { ip.dst = "ff0e::1"; })},
      {"IPv6 UDP checksum 0", v6([](wire::Ip&, wire::Udp& u) { u.zero_checksum = true; })},
      {"routing header with segments left",
       v6([](wire::Ip& ip, wire::Udp&) { ip.extensions = {{43, {0, 1, 0, 0, 0, 0}}}; })},
      {"hop-by-hop option 0xC2", v6([](wire::Ip& ip, wire::Udp&) { ip.extensions = {{0, {0xC2, 4, 0, 0, 0, 0}}}; })},
      {"option past its header", v6([](wire::Ip& ip, wire::Udp&) { ip.extensions = {{60, {1, 5, 0, 0, 0, 0}}}; })},
      {"nine extension headers", v6([&](wire::Ip& ip, wire::Udp&) { ip.extensions.assign(9, {60, hop.body}); })},
      {"fragment header after the limit of 2048 bytes", v6([](wire::Ip& ip, wire::Udp&) {
         ip.extensions.assign(8, {60, Bytes(254, 0)});
         ip.extensions.back().body.assign(2046 - 7 * 256, 0);
       })},
  };
  // The last case: 8 * (8 + ...) puts nothing wrong yet; make it carry a
  // fragment header beyond 2048 bytes instead.
  {
    // Each extension is a 254-byte body plus 2 bytes for next header and length, so eight of them
    // take 8 * 256 = 2048 bytes and the fragment header begins right after that. The PadN length
    // is 252 because the option's own type and length bytes make up the other 2.
    wire::Ip ip = wire::Ip::v6();
    ip.extensions.assign(8, {60, Bytes(254, 1)});
    for (auto& x : ip.extensions) {
      x.body[0] = 1;  // one PadN covering the body
      x.body[1] = 252;
    }
    wire::Extension frag{44, {0, 0, 0, 0, 0, 9}};  // offset 0 with MF clear
    // The UDP segment is built separately because ip_packet takes a finished transport part and
    // puts the header chain in front of it.
    Bytes transport = wire::udp_segment(ip, dns());
    ip.extensions.push_back(frag);
    // This overwrites the final table entry by position, so a new case must be added before that
    // entry, not after it.
    cases.back().packet = wire::ip_packet(ip, 17, transport);
  }
  for (const Drop& c : cases) {
    // A new engine for each case keeps flows or fragments from an earlier packet from affecting
    // the result. The drop must also be silent: no flow is announced and nothing is written back.
    TestEngine t;
    EXPECT_EQ(t.input(c.packet), -1) << c.name;
    EXPECT_TRUE(t.rec.opens.empty()) << c.name;
    EXPECT_TRUE(t.rec.out.empty()) << c.name;
  }
}

TEST(IpInput, AcceptsWhatALocalStackMaySend) {
  wire::Extension pad{60, {1, 4, 0, 0, 0, 0}};
  // Several of these are the legal neighbours of dropped packets. A zero UDP checksum is allowed
  // over IPv4 but not IPv6. In {0, 131, 1, 1} the list ends at the 0, so the 131 behind it must
  // not be read as a source route. A fragment header with offset 0 and no more-fragments flag is
  // already a whole datagram. The largest case is 40 + 8 + 65527 = 65575 bytes.
  std::vector<Drop> cases = {
      {"DF", [] { wire::Ip ip; ip.frag = 0x4000; return wire::udp_packet(ip, dns()); }()},
      {"IPv4 checksum 0", [] { wire::Ip ip; wire::Udp u = dns(); u.zero_checksum = true; return wire::udp_packet(ip, u); }()},
      {"NOP and a router alert", [] { wire::Ip ip; ip.options = {1, 148, 4, 0, 0, 0, 0, 0}; return wire::udp_packet(ip, dns()); }()},
      {"end of options", [] { wire::Ip ip; ip.options = {0, 131, 1, 1}; return wire::udp_packet(ip, dns()); }()},
      {"IPv6 plain", wire::udp_packet(wire::Ip::v6(), dns())},
      {"eight destination options", [&] { wire::Ip ip = wire::Ip::v6(); ip.extensions.assign(8, pad); return wire::udp_packet(ip, dns()); }()},
      {"routing header, segments left 0", [] { wire::Ip ip = wire::Ip::v6(); ip.extensions = {{43, {0, 0, 0, 0, 0, 0}}}; return wire::udp_packet(ip, dns()); }()},
      {"hop-by-hop with Pad1", [] { wire::Ip ip = wire::Ip::v6(); ip.extensions = {{0, {0, 0, 0, 0, 0, 0}}}; return wire::udp_packet(ip, dns()); }()},
      {"atomic fragment", [] { wire::Ip ip = wire::Ip::v6(); ip.extensions = {{44, {0, 0, 0, 0, 0, 1}}}; return wire::udp_packet(ip, dns()); }()},
      {"65575-byte IPv6", [] { wire::Ip ip = wire::Ip::v6(); return wire::udp_packet(ip, dns(Bytes(65527, 9))); }()},
  };
  for (const Drop& c : cases) {
    TestEngine t;
    EXPECT_EQ(t.input(c.packet), 0) << c.name;
    ASSERT_EQ(t.rec.opens.size(), 1u) << c.name;
    EXPECT_EQ(t.rec.opens[0].udp, 1);
    // The datagram waits in the flow until the remote side is open, so the recorder has its
    // payload only after this call.
    mrp_remote_open(t.engine, t.rec.opens[0].id);
    EXPECT_EQ(t.rec.data[t.rec.opens[0].id], c.name == std::string("65575-byte IPv6") ? Bytes(65527, 9) : Bytes({1, 2, 3})) << c.name;
  }
}

// One datagram split into fragments, fed in several orders.
class Reassembly : public ::testing::TestWithParam<int> {};

// The full UDP packet is built first and then cut, so the UDP checksum covers the whole datagram
// and can be verified only after reassembly. The options apply to IPv4 only, and IPv4 keeps just
// the low 16 bits of ident.
std::vector<Bytes> fragments(int family, const Bytes& payload, uint32_t ident, Bytes options = {}) {
  if (family == 4) {
    wire::Ip ip;
    ip.ident = uint16_t(ident);
    ip.options = std::move(options);
    return wire::fragment4(wire::udp_packet(ip, dns(payload)), 1232);
  }
  return wire::fragment6(wire::udp_packet(wire::Ip::v6(), dns(payload)), 1232, ident);
}

// Returns an empty result unless exactly one flow was announced, so both a missing and a surplus
// flow show up as a payload mismatch in the caller. Opening the flow releases the queued datagram
// to the recorder.
Bytes delivered(TestEngine& t) {
  if (t.rec.opens.size() != 1) return {};
  mrp_remote_open(t.engine, t.rec.opens[0].id);
  return t.rec.data[t.rec.opens[0].id];
}

TEST_P(Reassembly, InOrderReversedAndShuffledGiveTheSameDatagram) {
  Bytes payload = pattern(8000);
  for (int order = 0; order < 3; ++order) {
    std::vector<Bytes> f = fragments(GetParam(), payload, 77);
    if (order == 1) std::reverse(f.begin(), f.end());
    if (order == 2) std::swap(f[1], f[4]);
    TestEngine t;
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(t.input(f[i]), 0) << order << "/" << i;
      // The flow may appear only with the last piece fed in, whichever part of the datagram that
      // piece holds.
      EXPECT_EQ(t.rec.opens.size(), i + 1 == f.size() ? 1u : 0u);
    }
    // A completed datagram must give its reassembly slot back.
    EXPECT_EQ(t.engine->fragment_count, 0u);
    EXPECT_EQ(delivered(t), payload) << order;
  }
}

TEST_P(Reassembly, AnOverlapPoisonsTheDatagramUntilItExpires) {
  Bytes payload = pattern(3000);
  std::vector<Bytes> f = fragments(GetParam(), payload, 78);
  TestEngine t;
  // Sets the clock before the first fragment, so the 15-second lifetime runs from 1000 and the
  // boundary can be tested to the millisecond.
  mrp_tick(t.engine, 1000);
  ASSERT_EQ(t.input(f[0]), 0);
  // The same first fragment again overlaps every byte.
  EXPECT_EQ(t.input(f[0]), -1);
  EXPECT_EQ(t.input(f[1]), -1);
  EXPECT_EQ(t.input(f[2]), -1);
  // One millisecond before expiry the poison must still hold. The fragments refused in the
  // meantime must not have extended it either, or the slot would survive the tick at 16000.
  mrp_tick(t.engine, 1000 + 14999);
  EXPECT_EQ(t.input(f[1]), -1);
  mrp_tick(t.engine, 1000 + 15000);
  EXPECT_EQ(t.engine->fragment_count, 0u);
  // With the slot gone, the same identification starts afresh and the complete datagram goes
  // through.
  for (const Bytes& x : f) EXPECT_EQ(t.input(x), 0);
  EXPECT_EQ(delivered(t), payload);
}

TEST_P(Reassembly, RefusesTheSeventeenthDatagramAndBadSizes) {
  TestEngine t;
  // Only the first fragment of each datagram is sent, so none can complete and 16 different
  // identifications stay pending.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(t.input(fragments(GetParam(), pattern(2000), 100 + i)[0]), 0);
  EXPECT_EQ(t.input(fragments(GetParam(), pattern(2000), 200)[0]), -1);
  // The newcomer is turned away rather than displacing a datagram already in progress.
  EXPECT_EQ(t.engine->fragment_count, 16u);

  TestEngine u;
  std::vector<Bytes> f = fragments(GetParam(), pattern(2000), 300);
  Bytes odd = f[0];  // MF set with a length that is not a multiple of 8
  // The headers are then repaired to match the shorter packet. Otherwise the length or header
  // checksum test would refuse it first and the multiple-of-8 rule would not be exercised.
  odd.pop_back();
  if (GetParam() == 4) {
    wire::put16(odd.data() + 2, uint16_t(odd.size()));
    wire::put16(odd.data() + 10, 0);
    // The checksum field was set to zero first because it lies inside the bytes being summed. The
    // header is 20 bytes here, as no options were passed.
    wire::put16(odd.data() + 10, wire::csum(odd.data(), 20));
  } else {
    // The IPv6 payload length leaves out the 40-byte fixed header, and there is no header checksum
    // to redo.
    wire::put16(odd.data() + 4, uint16_t(odd.size() - 40));
  }
  EXPECT_EQ(u.input(odd), -1);
  // A refused first fragment must not take up a reassembly slot.
  EXPECT_EQ(u.engine->fragment_count, 0u);
}

// Runs each TEST_P above once with IPv4 and once with IPv6. The plain tests that follow choose
// their family themselves.
INSTANTIATE_TEST_SUITE_P(Families, Reassembly, ::testing::Values(4, 6));

TEST(Reassembly, TheRebuiltIpv4HeaderKeepsTheFirstFragmentsOptions) {
  // A NOP-padded record-route-like option passes; a loose source route in
  // the first fragment is refused only once the datagram is whole.
  for (bool lsrr : {false, true}) {
    // The harmless list is three NOPs and an end-of-list byte; the other is a loose source route
    // padded to 8 bytes.
    Bytes options = lsrr ? Bytes{131, 7, 4, 10, 0, 0, 1, 0} : Bytes{1, 1, 1, 0};
    std::vector<Bytes> f = fragments(4, pattern(3000), 9, options);
    TestEngine t;
    for (size_t i = 0; i + 1 < f.size(); ++i) EXPECT_EQ(t.input(f[i]), 0);
    // The call that completes the datagram also returns the verdict on the rebuilt packet, so the
    // last fragment gets -1 although nothing is wrong with the fragment itself.
    EXPECT_EQ(t.input(f.back()), lsrr ? -1 : 0);
    EXPECT_EQ(t.rec.opens.size(), lsrr ? 0u : 1u);
  }
}

TEST(Reassembly, Ipv6FragmentsWithADifferentUnfragmentablePartPoisonTheDatagram) {
  std::vector<Bytes> f = fragments(6, pattern(3000), 10);
  TestEngine t;
  EXPECT_EQ(t.input(f[0]), 0);
  Bytes changed = f[1];
  // The upper half of byte 1 is the low half of the traffic class. IPv6 has no header checksum, so
  // the edit leaves a packet that is otherwise valid.
  changed[1] = 0x20;  // traffic class differs
  EXPECT_EQ(t.input(changed), -1);
  // The unaltered fragment is refused too, which shows that the whole datagram was poisoned and
  // not just the altered piece dropped.
  EXPECT_EQ(t.input(f[1]), -1);
  Bytes hop_limit = f[2];
  hop_limit[7] = 3;  // may differ; but the context is poisoned already
  EXPECT_EQ(t.input(hop_limit), -1);

  // A differing hop limit alone is fine.
  TestEngine u;
  std::vector<Bytes> g = fragments(6, pattern(3000), 11);
  // Byte 7 is the hop limit, which may differ between the fragments of one datagram.
  g[1][7] = 5;
  for (const Bytes& x : g) EXPECT_EQ(u.input(x), 0);
  EXPECT_EQ(delivered(u), pattern(3000));
}

TEST(Reassembly, AFragmentBeyondTheKnownEndPoisons) {
  std::vector<Bytes> f = fragments(4, pattern(3000), 12);
  TestEngine t;
  EXPECT_EQ(t.input(f.back()), 0);  // the last fragment fixes the total
  Bytes longer = f.back();          // another last fragment ending elsewhere
  // The offset field counts units of 8 bytes, so adding 1 moves the fragment's end 8 bytes further
  // while the more-fragments flag stays clear. The datagram would then have two different ends.
  wire::put16(longer.data() + 6, uint16_t(wire::get16(longer.data() + 6) + 1));
  wire::put16(longer.data() + 10, 0);
  wire::put16(longer.data() + 10, wire::csum(longer.data(), 20));
  EXPECT_EQ(t.input(longer), -1);
  EXPECT_EQ(t.input(f[0]), -1);
}

TEST(Udp, QueuesUntilOpenAndDropsTheThirtyThirdDatagram) {
  TestEngine t;
  // All 32 share one tuple and so land in one flow. Each payload is its own index, which makes
  // order and losses visible later.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns({uint8_t(i)}))), 0);
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns({99}))), -1);
  ASSERT_EQ(t.rec.opens.size(), 1u);
  uint64_t id = t.rec.opens[0].id;
  EXPECT_EQ(t.rec.opens[0].host, "10.77.0.5");
  EXPECT_EQ(t.rec.opens[0].port, 53);
  // Until the flow is open, the remote side has no room to send anything.
  EXPECT_EQ(mrp_remote_capacity(t.engine, id), 0u);
  mrp_remote_open(t.engine, id);
  Bytes expect(32);
  // Expects the values 0 to 31 in arrival order. The refused 99 must not appear.
  std::iota(expect.begin(), expect.end(), 0);
  EXPECT_EQ(t.rec.data[id], expect);
  // One callback per datagram: the queue must not merge neighbours when it is flushed.
  EXPECT_EQ(t.rec.data_calls[id].size(), 32u);
  // 65507 is the 65535-byte IPv4 maximum less 20 bytes of IP header and 8 of UDP header.
  EXPECT_EQ(mrp_remote_capacity(t.engine, id), 65507u);
  // Open: straight through.
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns({100}))), 0);
  EXPECT_EQ(t.rec.data[id].back(), 100);
}

TEST(Udp, ThePendingQueueHoldsAtMost65536Bytes) {
  TestEngine t;
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns(Bytes(40000, 1)))), 0);
  // 40000 + 25536 is exactly 65536, so a full queue is still accepted and the single byte after it
  // is not. Only two datagrams are queued, so the 32-datagram limit plays no part.
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns(Bytes(25536, 2)))), 0);
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns(Bytes(1, 3)))), -1);
}

TEST(Udp, EmitsDatagramsUpToTheLargestPacket) {
  for (int family : {4, 6}) {
    TestEngine t;
    wire::Ip ip = family == 4 ? wire::Ip{} : wire::Ip::v6();
    ASSERT_EQ(t.input(wire::udp_packet(ip, dns())), 0);
    uint64_t id = t.rec.opens[0].id;
    mrp_remote_open(t.engine, id);
    // IPv4 counts its own header in the 65535-byte total and IPv6 does not, so IPv6 has room for
    // 20 more payload bytes.
    size_t limit = family == 4 ? 65507 : 65527;
    EXPECT_EQ(mrp_remote_capacity(t.engine, id), limit);
    Bytes big = pattern(limit);
    EXPECT_EQ(mrp_remote_data(t.engine, id, big.data(), big.size()), 0);
    // The buffer holds only limit bytes, so the size must be rejected before the data is read.
    EXPECT_EQ(mrp_remote_data(t.engine, id, big.data(), limit + 1), -1);
    Bytes none;
    // A null pointer with length 0 is a valid empty datagram and still produces a packet. Together
    // with the full-size one that makes two outputs; the oversized call adds none.
    EXPECT_EQ(mrp_remote_data(t.engine, id, nullptr, 0), 0);
    ASSERT_EQ(t.rec.out.size(), 2u);
    EXPECT_EQ(t.rec.out[0].size(), 65535u + (family == 6 ? 40 : 0));
    wire::Parsed p = wire::parse(t.rec.out[0]);
    EXPECT_EQ(p.src, family == 4 ? "10.77.0.5" : "fd00:77::5");
    EXPECT_EQ(p.dst, family == 4 ? "198.18.0.1" : "fd00:7777::1");
    EXPECT_EQ(p.sport, 53);
    EXPECT_EQ(p.dport, 40000);
    EXPECT_EQ(p.payload, big);
    if (family == 4) {
      // IPv4 identifications start at 1 and go up by one per packet sent.
      EXPECT_EQ(p.ident, 1);
      EXPECT_EQ(wire::parse(t.rec.out[1]).ident, 2);
    }
    EXPECT_TRUE(t.rec.violations.empty()) << t.rec.violations[0];
  }
}

TEST(Udp, AComputedChecksumOfZeroIsSentAsAllOnes) {
  TestEngine t;
  ASSERT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns())), 0);
  uint64_t id = t.rec.opens[0].id;
  mrp_remote_open(t.engine, id);
  // Zero bytes add nothing to the sum, so the first reply's checksum is the complement of
  // everything else in it. Sending that value as an equally long payload completes the sum: if the
  // rest adds up to 0x1234, the checksum is 0xEDCB and the two make 0xFFFF, whose complement is 0.
  // In UDP a 0 means that no checksum was computed, hence 0xFFFF on the wire.
  Bytes payload = {0, 0};
  mrp_remote_data(t.engine, id, payload.data(), 2);
  // With the checksum as payload the sum folds to 0xFFFF: a computed 0.
  uint16_t c = wire::parse(t.rec.out[0]).transport_checksum;
  payload = {uint8_t(c >> 8), uint8_t(c)};
  mrp_remote_data(t.engine, id, payload.data(), 2);
  EXPECT_EQ(wire::parse(t.rec.out[1]).transport_checksum, 0xFFFF);
  EXPECT_TRUE(t.rec.violations.empty());
}

TEST(Lifecycle, NeedsTheFourRequiredCallbacks) {
  mrp_callbacks c = TestEngine::callbacks();
  // The FIN callback is optional, so an engine is still created without it. Clearing the output
  // callback afterwards makes creation fail.
  c.on_fin = nullptr;
  mrp_engine* e = mrp_new(nullptr, c);
  EXPECT_NE(e, nullptr);
  mrp_free(e);
  c.on_output = nullptr;
  EXPECT_EQ(mrp_new(nullptr, c), nullptr);
  // The calls from here on take a null engine: freeing it does nothing, input reports failure and
  // capacity is 0.
  mrp_free(nullptr);
  EXPECT_EQ(mrp_input(nullptr, nullptr, 0), -1);
  EXPECT_EQ(mrp_remote_capacity(nullptr, 1), 0u);
}

TEST(Lifecycle, TheFirstTickOnlySetsTheClockAndAnEarlierOneIsIgnored) {
  TestEngine t;
  ASSERT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns())), 0);  // created at clock 0
  // The jump from 0 to 1000000 must not count as the flow's age, or it would expire at once. Its
  // 15 seconds run from this tick, so it is still there at 1014999 and gone at 1015000.
  mrp_tick(t.engine, 1000000);
  EXPECT_TRUE(t.rec.closes.empty());
  EXPECT_EQ(t.engine->now_ms, 1000000u);
  mrp_tick(t.engine, 1000000 + 14999);
  EXPECT_TRUE(t.rec.closes.empty());
  // A clock that ran backwards would upset every age computed from it, so the later time has to
  // stand.
  mrp_tick(t.engine, 5);  // ignored
  EXPECT_EQ(t.engine->now_ms, 1014999u);
  mrp_tick(t.engine, 1015000);
  EXPECT_EQ(t.rec.closes.size(), 1u);  // never opened: removed after 15 s
}

TEST(Lifecycle, IdleUdpFlowsGoAfterSixtySeconds) {
  TestEngine t;
  mrp_tick(t.engine, 1);
  ASSERT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns())), 0);
  uint64_t id = t.rec.opens[0].id;
  mrp_remote_open(t.engine, id);
  mrp_tick(t.engine, 30001);
  Bytes b = {1};
  // Data from the remote side restarts the idle period at 30001, which moves expiry to 90001.
  // Without it the flow would already be gone at the 90000 tick.
  mrp_remote_data(t.engine, id, b.data(), 1);  // activity
  mrp_tick(t.engine, 90000);
  EXPECT_TRUE(t.rec.closes.empty());
  mrp_tick(t.engine, 90001);
  EXPECT_EQ(t.rec.closes, std::vector<uint64_t>{id});
}

TEST(Lifecycle, TheFlowTableHolds1024FlowsAndIdsAreNeverReused) {
  TestEngine t;
  for (int i = 0; i < 1024; ++i) {
    wire::Udp u = dns();
    // The app ports run from 10000 to 11023, giving 1024 separate flows. Port 9999 below is
    // outside that range, so it needs a new entry.
    u.sport = uint16_t(10000 + i);
    ASSERT_EQ(t.input(wire::udp_packet(wire::Ip{}, u)), 0);
  }
  wire::Udp extra = dns();
  extra.sport = 9999;
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, extra)), -1);
  EXPECT_EQ(t.rec.opens.size(), 1024u);
  // Closing one flow frees one place. The next flow takes that place but gets id 1025 rather than
  // the freed 5, so a late call with an old id can't reach a new flow.
  mrp_remote_close(t.engine, 5);
  EXPECT_EQ(t.rec.closes, std::vector<uint64_t>{5});
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, extra)), 0);
  EXPECT_EQ(t.rec.opens.back().id, 1025u);
  // Ids 1 and 1025 share an id bucket.
  EXPECT_EQ(t.flow(1)->app_port, 10000);
  EXPECT_EQ(t.flow(1025)->app_port, 9999);
}

TEST(Lifecycle, AFailedRandomReadRefusesATcpFlow) {
  TestEngine t;
  t.random_fails = true;
  wire::Tcp s;
  s.flags = wire::SYN;
  EXPECT_EQ(t.input(wire::tcp_packet(wire::Ip{}, s)), -1);
  // The refusal must not leave a half-built flow in the table.
  EXPECT_EQ(t.engine->flow_count, 0u);
  EXPECT_EQ(t.input(wire::udp_packet(wire::Ip{}, dns())), 0);  // UDP needs no random bytes
}

TEST(Lifecycle, FreeReportsEveryFlowOnce) {
  auto t = std::make_unique<TestEngine>();
  for (int i = 0; i < 3; ++i) {
    wire::Udp u = dns();
    u.sport = uint16_t(1000 + i);
    t->input(wire::udp_packet(wire::Ip{}, u));
  }
  // Flow 2 is reported here already, so freeing the engine may report only flows 1 and 3. A second
  // report of 2 would make the list below too long.
  mrp_remote_close(t->engine, 2);
  Recorder* rec = &t->rec;
  mrp_free(t->engine);
  // The engine is gone, so the pointer is cleared before the TestEngine that holds it is
  // destroyed. The recorder belongs to that object and can still be read.
  t->engine = nullptr;
  std::vector<uint64_t> closes = rec->closes;
  // Sorted because the order in which freeing reports the remaining flows is not part of what is
  // being tested.
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(rec->violations.empty());
}

}  // namespace

namespace {

// The fuzzers and tests trust this checker, so it must see corruption.
TEST(IndependentChecker, RejectsCorruptedEmittedPackets) {
  for (int family : {4, 6}) {
    TestEngine t;
    ASSERT_EQ(t.input(wire::udp_packet(family == 4 ? wire::Ip{} : wire::Ip::v6(), dns())), 0);
    // The first flow of a new engine has id 1.
    mrp_remote_open(t.engine, 1);
    Bytes reply = {9, 8, 7};
    mrp_remote_data(t.engine, 1, reply.data(), reply.size());
    Bytes good = t.rec.out.at(0);
    EXPECT_EQ(wire::check_emitted(good.data(), good.size()), "");
    Bytes payload = good;
    // The payload ends the packet, so flipping a bit in its last byte leaves both headers intact
    // and the transport checksum is the one thing that can fail.
    payload.back() ^= 1;
    EXPECT_EQ(wire::check_emitted(payload.data(), payload.size()), "transport checksum");
    if (family == 4) {
      Bytes header = good;
      // The header checksum is not recomputed after the edit. IPv6 is left out because its header
      // has no checksum to reveal such a change.
      header[8] = 63;  // TTL
      EXPECT_NE(wire::check_emitted(header.data(), header.size()), "");
    }
  }
}

}  // namespace
}  // namespace mb::packet::test
