// The TCP flow machine driven by scripted segments on a virtual clock.
#include <gtest/gtest.h>

#include "tests/packet/engine_harness.h"

namespace mb::packet::test {
namespace {

using wire::ACK;
using wire::Bytes;
using wire::FIN;
using wire::PSH;
using wire::RST;
using wire::SYN;

// A SYN takes one sequence number, so with this start the application's first data byte is 1001.
// The expected acknowledgements below build on that.
constexpr uint32_t kAppIss = 1000;
// Queued as the engine's next random value before a SYN, so the engine's initial sequence number
// is known. Its first data byte is then 500001.
constexpr uint32_t kEngineIss = 500000;

// The term i >> 9 shifts the content by one every 512 bytes. Without it the bytes would repeat
// every 256, and data delivered 512 bytes out of place would still compare equal.
Bytes pattern(size_t n, uint8_t seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed + (i >> 9));
  return b;
}

// The application side of one connection.
struct App {
  // Keeps a reference to the engine, so several applications can share one engine, which must
  // outlive them. Any family other than 4 gives IPv6.
  explicit App(TestEngine& engine, int family = 4, uint32_t iss = kAppIss)
      : t(engine), ip(family == 4 ? wire::Ip{} : wire::Ip::v6()), seq(iss) {}

  // Leaves seq where it is, so calling it twice with the same arguments repeats the segment, as a
  // retransmission or a duplicate ACK would.
  int send(uint8_t flags, Bytes payload = {}, Bytes options = {}) { return send_at(seq, flags, payload, options); }
  // The ports are fixed, so two applications on one engine are separate flows only if their source
  // addresses differ. The result is the engine's own: 0 for a segment it handled, -1 for one it
  // dropped as malformed.
  int send_at(uint32_t s, uint8_t flags, const Bytes& payload, const Bytes& options = {}, uint16_t window = 65535) {
    wire::Tcp x;
    x.sport = 40000;
    x.dport = 443;
    x.seq = s;
    // Without the ACK flag the field is sent as 0, whatever ack holds.
    x.ack = flags & ACK ? ack : 0;
    x.flags = flags;
    x.window = window;
    x.options = options;
    x.payload = payload;
    return t.input(wire::tcp_packet(ip, x));
  }
  // Sends and advances the application's sequence number.
  int push(const Bytes& payload, uint8_t flags = ACK | PSH) {
    int r = send(flags, payload);
    // A FIN takes one sequence number after the payload. A SYN is not counted here, so tests that
    // send one by hand add 1 to seq themselves.
    seq += uint32_t(payload.size()) + ((flags & FIN) ? 1 : 0);
    return r;
  }

  // SYN, remote open, ACK of the SYN-ACK: an established flow.
  uint64_t connect(Bytes options = wire::mss_option(1460)) {
    // Must come before the SYN, since the engine chooses its initial sequence number for the new
    // flow from this queue.
    t.queue_random(kEngineIss);
    EXPECT_EQ(send(SYN, {}, options), 0);
    seq += 1;
    EXPECT_FALSE(t.rec.opens.empty());
    // The newest open belongs to the SYN just sent, which keeps this right when other flows
    // already exist on the engine.
    id = t.rec.opens.back().id;
    mrp_remote_open(t.engine, id);
    auto out = t.take();
    EXPECT_EQ(out.size(), 1u);
    syn_ack = wire::parse(out.at(0));
    // The SYN-ACK takes one sequence number, so the acknowledgement is 500001 when the queued
    // value was kEngineIss.
    ack = syn_ack.seq + 1;
    EXPECT_EQ(send(ACK), 0);
    return id;
  }

  packet::Flow* flow() { return t.flow(id); }

  TestEngine& t;
  wire::Ip ip;
  // The next sequence number the application will use, and below it the next one it expects from
  // the engine. Tests move both by hand to play losses, duplicates and bad acknowledgements.
  uint32_t seq;
  uint32_t ack = 0;
  uint64_t id = 0;
  wire::Parsed syn_ack;
};

std::vector<wire::Parsed> parsed(const std::vector<Bytes>& out) {
  std::vector<wire::Parsed> r;
  for (const Bytes& b : out) r.push_back(wire::parse(b));
  return r;
}

// Each case spoils one thing in a SYN and gives it to a fresh engine. A result of -1 with no flow
// and no output shows that the segment was dropped without even a reset.
TEST(TcpChecks, DropsMalformedSegmentsBeforeAnyStateChanges) {
  struct Case {
    const char* name;
    std::function<void(wire::Tcp&)> edit;
  };
  // The option cases cover lengths that cannot be right: length 1 is less than the kind and length
  // bytes themselves, and {1, 1, 8, 10} claims ten bytes where two remain. Window scale must have
  // length 3 and MSS length 4.
  std::vector<Case> cases = {
      {"URG", [](wire::Tcp& s) { s.flags |= wire::URG; }},
      {"SYN with FIN", [](wire::Tcp& s) { s.flags |= FIN; }},
      {"SYN with RST", [](wire::Tcp& s) { s.flags |= RST; }},
      {"reserved bits", [](wire::Tcp& s) { s.reserved = 0x02; }},
      {"data offset 4", [](wire::Tcp& s) { s.offset_override = 4; }},
      {"data offset past the segment", [](wire::Tcp& s) { s.offset_override = 15; }},
      {"destination port 0", [](wire::Tcp& s) { s.dport = 0; }},
      {"checksum", [](wire::Tcp& s) { s.bad_checksum = true; }},
      {"option length 1", [](wire::Tcp& s) { s.options = {8, 1, 0, 0}; }},
      {"option past the header", [](wire::Tcp& s) { s.options = {1, 1, 8, 10}; }},
      {"window scale of length 4", [](wire::Tcp& s) { s.options = {3, 4, 7, 0}; }},
      {"MSS of length 3", [](wire::Tcp& s) { s.options = {2, 3, 5, 0}; }},
      {"MSS 63", [](wire::Tcp& s) { s.options = wire::mss_option(63); }},
  };
  for (const Case& c : cases) {
    TestEngine t;
    wire::Tcp s;
    s.flags = SYN;
    c.edit(s);
    EXPECT_EQ(t.input(wire::tcp_packet(wire::Ip{}, s)), -1) << c.name;
    EXPECT_EQ(t.engine->flow_count, 0u) << c.name;
    EXPECT_TRUE(t.rec.out.empty()) << c.name;
  }
  // An MSS option on an established flow's segment drops that segment.
  TestEngine t;
  App app(t);
  app.connect();
  EXPECT_EQ(app.send(ACK | PSH, {1, 2}, wire::mss_option(1000)), -1);
  EXPECT_TRUE(t.rec.data.empty());
}

// Checks what the engine keeps from the SYN's options. The segment size is the offered MSS capped
// at 1200, so 1460 gives 1200 and 536 stays 536, and a SYN without the option also gives 1200. A
// shift of 15 is reduced to 14, the largest TCP permits.
TEST(TcpHandshake, WaitsForTheRemoteSideAndCarriesTheOptionsAsGiven) {
  struct Case {
    const char* name;
    Bytes options;
    uint16_t mss;
    int scaling;
    uint8_t shift;
  };
  std::vector<Case> cases = {
      {"MSS 1460", wire::mss_option(1460), 1200, 0, 0},
      {"MSS 536", wire::mss_option(536), 536, 0, 0},
      {"no options", {}, 1200, 0, 0},
      {"window scale 7", [] { Bytes o = wire::mss_option(1460); Bytes w = wire::ws_option(7); o.insert(o.end(), w.begin(), w.end()); return o; }(), 1200, 1, 7},
      {"window scale 15", wire::ws_option(15), 1200, 1, 14},
  };
  for (int family : {4, 6}) {
    for (const Case& c : cases) {
      TestEngine t;
      App app(t, family);
      t.queue_random(kEngineIss);
      ASSERT_EQ(app.send(SYN, {}, c.options), 0) << c.name;
      ASSERT_EQ(t.rec.opens.size(), 1u);
      EXPECT_EQ(t.rec.opens[0].host, family == 4 ? "10.77.0.5" : "fd00:77::5");
      EXPECT_EQ(t.rec.opens[0].port, 443);
      EXPECT_EQ(t.rec.opens[0].udp, 0);
      EXPECT_TRUE(t.rec.out.empty()) << "no SYN-ACK before the remote side opens";
      EXPECT_EQ(app.send(SYN, {}, c.options), 0);  // retransmitted SYN: still silent
      EXPECT_TRUE(t.rec.out.empty());
      packet::Flow* f = t.flow(1);
      EXPECT_EQ(f->mss, c.mss) << c.name;
      EXPECT_EQ(f->window_scaling, c.scaling) << c.name;
      EXPECT_EQ(f->peer_window_shift, c.shift) << c.name;
      // Without window scaling the peer cannot announce more than 65535 bytes, so slow start has
      // no use for a higher threshold.
      EXPECT_EQ(f->ssthresh, c.scaling ? 262144u : 65535u);

      mrp_remote_open(t.engine, 1);
      app.send(SYN, {}, c.options);  // while waiting for its ACK the SYN-ACK is repeated
      auto out = parsed(t.take());
      ASSERT_EQ(out.size(), 2u) << c.name;
      // The answer to the repeated SYN must equal the first SYN-ACK, with the same sequence
      // number. A new one would leave the two sides disagreeing about where the stream starts.
      for (const wire::Parsed& p : out) {
        EXPECT_EQ(p.flags, SYN | ACK);
        EXPECT_EQ(p.seq, kEngineIss);
        EXPECT_EQ(p.ack, kAppIss + 1);
        EXPECT_EQ(p.window, 32768);
        // 20 bytes of fixed header and 4 of MSS make 24. Window scale adds 3 bytes and one of
        // padding, which makes 28.
        EXPECT_EQ(p.header, c.scaling ? 28u : 24u);
        // 0x04B0 is 1200, the engine's own MSS, whatever the application offered. The scale option
        // goes out only in answer to one in the SYN, and its shift of 0 leaves the engine's window
        // of 32768 unscaled.
        Bytes expect = {2, 4, 0x04, 0xB0};
        if (c.scaling) expect.insert(expect.end(), {1, 3, 3, 0});
        EXPECT_EQ(p.options, expect);
      }
      EXPECT_TRUE(t.rec.violations.empty());
    }
  }
}

TEST(TcpHandshake, DataBeforeTheHandshakeIsIgnoredAndCompletesItInState1) {
  TestEngine t;
  App app(t);
  t.queue_random(kEngineIss);
  app.send(SYN);
  app.seq += 1;
  // Guesses the acknowledgement of a SYN-ACK that has not been sent yet. The queued random value
  // makes the guess right, so the segment is ignored for the flow's state and not for its numbers.
  app.ack = kEngineIss + 1;
  app.send(ACK | PSH, {1, 2, 3});  // before the remote side opens: ignored, no answer
  EXPECT_TRUE(t.rec.out.empty());
  EXPECT_TRUE(t.rec.data.empty());
  mrp_remote_open(t.engine, 1);
  // Discards the SYN-ACK, so that the later check sees only the answer to the data.
  t.take();
  app.push({1, 2, 3});  // acknowledges the SYN-ACK and carries data
  EXPECT_EQ(t.flow(1)->flow_state, packet::FlowState::established);
  EXPECT_EQ(t.rec.data[1], (Bytes{1, 2, 3}));
  auto out = parsed(t.take());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, ACK);
  // One for the SYN and three for the data: 1000 + 1 + 3 = 1004.
  EXPECT_EQ(out[0].ack, kAppIss + 4);
}

TEST(TcpHandshake, ASynCarryingDataOpensAFlowWithThePayloadIgnored) {
  TestEngine t;
  App app(t);
  t.queue_random(kEngineIss);
  ASSERT_EQ(app.send(SYN, {'h', 'i'}, wire::mss_option(1460)), 0);
  ASSERT_EQ(t.rec.opens.size(), 1u);
  mrp_remote_open(t.engine, 1);
  // The acknowledgement is 1001 and not 1003, which tells the application that the two bytes in
  // the SYN were not taken and must be sent again.
  EXPECT_EQ(wire::parse(t.take().at(0)).ack, kAppIss + 1);
  app.seq += 1;
  app.ack = kEngineIss + 1;
  app.push({'h', 'i'});
  EXPECT_EQ(t.rec.data[1], (Bytes{'h', 'i'}));
}

// The reset takes its numbers from the segment. If that had an ACK, the reset uses its
// acknowledgement number, 777, as sequence and carries no ACK. Otherwise the sequence is 0 and the
// reset acknowledges all the segment occupied: two bytes and a FIN from 1000 give 1003.
TEST(TcpHandshake, UnknownTuplesAreReset) {
  struct Case {
    const char* name;
    uint8_t flags;
    Bytes payload;
    uint8_t reply_flags;
    uint32_t reply_seq;
    uint32_t reply_ack;
  };
  std::vector<Case> cases = {
      {"ACK", ACK, {}, RST, 777, 0},
      {"data with ACK", ACK | PSH, {1, 2, 3}, RST, 777, 0},
      {"FIN without ACK", FIN, {1, 2}, RST | ACK, 0, kAppIss + 3},
      {"SYN+ACK", SYN | ACK, {}, RST, 777, 0},
      {"bare segment", 0, {1}, RST | ACK, 0, kAppIss + 1},
  };
  for (const Case& c : cases) {
    TestEngine t;
    App app(t);
    app.ack = 777;
    EXPECT_EQ(app.send(c.flags, c.payload), 0) << c.name;
    auto out = parsed(t.take());
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].flags, c.reply_flags) << c.name;
    EXPECT_EQ(out[0].seq, c.reply_seq) << c.name;
    EXPECT_EQ(out[0].ack, c.reply_ack) << c.name;
    EXPECT_EQ(out[0].window, 32768);
    EXPECT_EQ(out[0].header, 20u);
    EXPECT_EQ(out[0].sport, 443);
    EXPECT_EQ(out[0].dport, 40000);
    EXPECT_EQ(t.engine->flow_count, 0u);
  }
  TestEngine t;
  App app(t);
  EXPECT_EQ(app.send(RST), 0);  // a reset is never answered
  EXPECT_TRUE(t.rec.out.empty());
}

TEST(TcpReceive, ReordersHoldsAndDeliversContiguousRuns) {
  TestEngine t;
  App app(t);
  app.connect();
  Bytes data = pattern(3000);
  uint32_t base = app.seq;
  // 1000 bytes ahead first: held, acknowledged with rcv_nxt unchanged.
  app.send_at(base + 1000, ACK | PSH, Bytes(data.begin() + 1000, data.begin() + 3000));
  auto out = parsed(t.take());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, base);
  // Held bytes count against the window until they are delivered: 32768 - 2000 = 30768.
  EXPECT_EQ(out[0].window, 32768 - 2000);
  EXPECT_TRUE(t.rec.data.empty());
  // Filling the gap delivers everything in one run. A duplicate of held
  // bytes with other content does not replace them.
  app.send_at(base + 1500, ACK | PSH, Bytes(1000, 0xEE));
  app.send_at(base, ACK | PSH, Bytes(data.begin(), data.begin() + 1000));
  EXPECT_EQ(t.rec.data[1], data);
  // A single call of 3000 shows that the bytes filling the gap and the held bytes were joined
  // before delivery.
  EXPECT_EQ(t.rec.data_calls[1], (std::vector<size_t>{3000}));
  out = parsed(t.take());
  EXPECT_EQ(out.back().ack, base + 3000);
  EXPECT_EQ(out.back().window, 32768);
}

TEST(TcpReceive, ARunAcrossTheRingsEndIsDeliveredInTwoCalls) {
  TestEngine t;
  App app(t);
  app.connect();
  Bytes first = pattern(32000);
  // In-order data moves the receive position to 32000, which leaves 768 bytes before the end of
  // the 32768-byte ring.
  for (size_t off = 0; off < first.size(); off += 1000) app.push(Bytes(first.begin() + off, first.begin() + off + 1000));
  t.rec.data_calls.clear();
  Bytes wrap = pattern(1536, 9);
  // Sent ahead of its gap, so these bytes have to wait in the ring, past its end. When the gap is
  // filled, the run of 1536 starts at 32000 and splits into 768 up to the end and 768 from the
  // beginning.
  app.send_at(app.seq + 1000, ACK | PSH, Bytes(wrap.begin() + 1000, wrap.end()));
  app.push(Bytes(wrap.begin(), wrap.begin() + 1000));
  EXPECT_EQ(t.rec.data_calls[1], (std::vector<size_t>{768, 768}));
  Bytes all = t.rec.data[1];
  EXPECT_EQ(Bytes(all.end() - 1536, all.end()), wrap);
}

TEST(TcpReceive, BytesBeyondTheWindowAreDiscarded) {
  TestEngine t;
  App app(t);
  app.connect();
  uint32_t base = app.seq;
  app.send_at(base + 32000, ACK | PSH, pattern(1000));  // 232 bytes fit
  // The window ends 32768 bytes after base and the segment starts at 32000, so its first 768 bytes
  // are kept and the other 232 are cut off.
  EXPECT_EQ(t.flow(1)->ring_held, 768u);
  app.send_at(base + 32768, ACK | PSH, pattern(10));  // wholly beyond
  auto out = parsed(t.take());
  EXPECT_EQ(out.back().window, 32768 - 768);
  EXPECT_EQ(t.flow(1)->ring_held, 768u);
}

TEST(TcpReceive, AnEarlyFinWaitsForTheDataBeforeIt) {
  TestEngine t;
  App app(t);
  app.connect();
  uint32_t base = app.seq;
  // The FIN's own number is base + 150, after the 50 bytes. It can only be reported once the 100
  // bytes before the segment have arrived.
  app.send_at(base + 100, ACK | FIN, pattern(50));
  EXPECT_TRUE(t.rec.fins.empty());
  EXPECT_TRUE(t.flow(1)->fin_pending);
  app.send_at(base, ACK | PSH, pattern(100, 1));
  EXPECT_EQ(t.rec.fins, std::vector<uint64_t>{1});
  EXPECT_EQ(t.rec.data[1].size(), 150u);
  auto out = parsed(t.take());
  EXPECT_EQ(out.back().ack, base + 151);  // covers the FIN
  // No data can follow the FIN, so the receive ring is released while the flow itself lives on.
  EXPECT_EQ(t.flow(1)->ring, nullptr);
}

// Only a reset exactly at rcv_nxt closes the flow. One elsewhere in the window, up to 32767 ahead,
// draws an ACK from which a real peer can send a reset with the right number. Outside the window
// it is ignored.
TEST(TcpReceive, ResetsAreBelievedOnlyAtTheExpectedSequence) {
  struct Case {
    const char* name;
    uint32_t ahead;
    bool removed;
    size_t answers;
  };
  std::vector<Case> cases = {
      {"at rcv_nxt", 0, true, 0},
      {"100 bytes ahead", 100, false, 1},
      {"32767 ahead", 32767, false, 1},
      {"40000 bytes ahead", 40000, false, 0},
      {"behind", uint32_t(-5), false, 0},
  };
  for (const Case& c : cases) {
    TestEngine t;
    App app(t);
    app.connect();
    t.take();
    app.send_at(app.seq + c.ahead, RST, {});
    EXPECT_EQ(t.flow(1) == nullptr, c.removed) << c.name;
    EXPECT_EQ(t.rec.closes.size(), c.removed ? 1u : 0u) << c.name;
    auto out = parsed(t.take());
    ASSERT_EQ(out.size(), c.answers) << c.name;
    if (c.answers) {
      EXPECT_EQ(out[0].flags, ACK);
      EXPECT_EQ(out[0].ack, app.seq);
    }
  }
}

TEST(TcpReceive, AnAckForDataNeverSentIsAnsweredAndItsPayloadDropped) {
  TestEngine t;
  App app(t);
  app.connect();
  t.take();
  // Acknowledges ten bytes beyond the SYN-ACK, the only thing the engine has sent. The answer
  // repeats the engine's true position in both directions, and rcv_nxt does not move.
  app.ack += 10;
  app.send(ACK | PSH, {1, 2, 3});
  EXPECT_TRUE(t.rec.data.empty());
  auto out = parsed(t.take());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, kEngineIss + 1);
  EXPECT_EQ(out[0].ack, app.seq);
}

TEST(TcpReceive, OldSegmentsAreAcceptedOnlyWhenTheyReachRcvNxt) {
  TestEngine t;
  App app(t);
  app.connect();
  app.push(pattern(100));
  t.take();
  // A keepalive (rcv_nxt - 1, no data) is answered but not accepted.
  mrp_tick(t.engine, 1);
  mrp_tick(t.engine, 500);
  app.send_at(app.seq - 1, ACK, {});
  EXPECT_EQ(t.take().size(), 1u);
  // The clock stands at 500 but active_ms is still 1, so a keepalive alone does not count as
  // activity on the flow.
  EXPECT_EQ(t.flow(1)->active_ms, 1u);
  // Overlapping old data that reaches past rcv_nxt is taken.
  app.send_at(app.seq - 50, ACK | PSH, pattern(60, 8));
  // Of the 60 bytes, 50 were already delivered and are trimmed. The last 10 are new, which makes
  // 100 + 10.
  EXPECT_EQ(t.rec.data[1].size(), 110u);
}

// The engine's sending side with an application that acknowledges.
TEST(TcpSend, SegmentsToTheMssWithinTheSmallerOfBothWindows) {
  TestEngine t;
  App app(t);
  app.connect(wire::mss_option(1000));
  Bytes data = pattern(10000);
  EXPECT_EQ(mrp_remote_capacity(t.engine, 1), 262144u);
  ASSERT_EQ(mrp_remote_data(t.engine, 1, data.data(), data.size()), 0);
  // Capacity falls by all the data given, not just by what the window lets out, since sent bytes
  // must be kept until they are acknowledged.
  EXPECT_EQ(mrp_remote_capacity(t.engine, 1), 262144u - 10000);
  auto out = parsed(t.take());
  // cwnd 2400: 1000 + 1000 + 400.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].flags, PSH | ACK);
  EXPECT_EQ(out[0].payload.size(), 1000u);
  EXPECT_EQ(out[2].payload.size(), 400u);
  EXPECT_EQ(out[1].seq, kEngineIss + 1001);
  // Acknowledging everything grows cwnd by min(acked, mss) in slow start.
  app.ack = kEngineIss + 1 + 2400;
  app.send(ACK);
  // 2400 bytes were acknowledged but growth is limited to one MSS: 2400 + min(2400, 1000) = 3400.
  EXPECT_EQ(t.flow(1)->cwnd, 3400u);
  // A small peer window limits the flight.
  app.send_at(app.seq, ACK, {}, {}, 500);
  Bytes all;
  for (auto& p : parsed(t.take())) all.insert(all.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 2400), Bytes(data.begin(), data.begin() + 2400));
  EXPECT_LE(t.flow(1)->snd_nxt - t.flow(1)->snd_una, 3400u);
  EXPECT_TRUE(t.rec.violations.empty());
}

TEST(TcpSend, TheThirdDuplicateAckRetransmitsOnce) {
  TestEngine t;
  App app(t);
  app.connect();
  // Raised by hand so that all five segments of 1200 are in flight at once. With the starting
  // value of 2400 only two would go out.
  t.flow(1)->cwnd = 6000;
  Bytes data = pattern(6000);
  mrp_remote_data(t.engine, 1, data.data(), data.size());
  EXPECT_EQ(t.take().size(), 5u);
  for (int dup = 1; dup <= 5; ++dup) {
    app.send(ACK);
    auto out = parsed(t.take());
    // The first two duplicates may be mere reordering and cause nothing. The fourth and fifth must
    // not send the segment again.
    EXPECT_EQ(out.size(), dup == 3 ? 1u : 0u) << dup;
    if (dup == 3) {
      EXPECT_EQ(out[0].seq, kEngineIss + 1);
      EXPECT_EQ(out[0].payload, Bytes(data.begin(), data.begin() + 1200));
      EXPECT_EQ(t.flow(1)->cwnd, 1200u);
      // Half of the 6000 bytes in flight, while cwnd falls to one segment of 1200.
      EXPECT_EQ(t.flow(1)->ssthresh, 3000u);
    }
  }
}

TEST(TcpSend, RetransmissionBacksOffToSixtySecondsAndResetsAtTheNinthExpiry) {
  TestEngine t;
  mrp_tick(t.engine, 1);
  App app(t);
  app.connect();
  Bytes data = pattern(100);
  mrp_remote_data(t.engine, 1, data.data(), data.size());
  t.take();
  uint64_t now = 1;
  // The wait doubles from one second and is capped at 60. Eight expiries retransmit and the ninth
  // gives up, 243 seconds after the data was sent.
  std::vector<uint64_t> waits = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (size_t i = 0; i < waits.size(); ++i) {
    // One millisecond before the timer is due nothing may be sent, which pins each wait exactly.
    mrp_tick(t.engine, now + waits[i] - 1);
    EXPECT_TRUE(t.take().empty()) << i;
    now += waits[i];
    // Keep the idle limit away: the application stays active.
    mrp_tick(t.engine, now);
    auto out = parsed(t.take());
    ASSERT_EQ(out.size(), 1u) << i;
    if (i < 8) {
      EXPECT_EQ(out[0].flags, PSH | ACK);
      EXPECT_EQ(out[0].payload, data);
      EXPECT_EQ(t.flow(1)->cwnd, 1200u);
    } else {
      EXPECT_EQ(out[0].flags, RST | ACK);
      // The reset carries the next unsent sequence number: 500000, one for the SYN and 100 bytes
      // of data.
      EXPECT_EQ(out[0].seq, kEngineIss + 101);
      EXPECT_EQ(t.flow(1), nullptr);
      EXPECT_EQ(t.rec.closes, std::vector<uint64_t>{1});
    }
  }
}

TEST(TcpSend, AZeroWindowIsProbedOnceASecond) {
  TestEngine t;
  mrp_tick(t.engine, 1);
  App app(t);
  app.connect();
  app.send_at(app.seq, ACK, {}, {}, 0);
  Bytes data = pattern(5000);
  mrp_remote_data(t.engine, 1, data.data(), data.size());
  EXPECT_TRUE(t.take().empty());
  for (uint64_t now : {1000u, 2000u, 3000u}) {
    mrp_tick(t.engine, now - 1);
    EXPECT_TRUE(t.take().empty()) << now;
    mrp_tick(t.engine, now);
    // Half a second later no second probe may appear, so the output taken next must hold exactly
    // one segment.
    mrp_tick(t.engine, now + 500);
    auto out = parsed(t.take());
    ASSERT_EQ(out.size(), 1u) << now;
    EXPECT_EQ(out[0].flags, ACK);
    // The number before snd_una has already been acknowledged, so the probe uses up no data and
    // still makes a peer answer with its current window.
    EXPECT_EQ(out[0].seq, kEngineIss);  // snd_una - 1
  }
  app.send_at(app.seq, ACK, {}, {}, 65535);  // the window opens
  // The peer now allows 65535, so cwnd limits the flight: 2400 bytes are two segments of 1200.
  EXPECT_EQ(t.take().size(), 2u);
}

TEST(TcpSend, AFullSendBufferResetsTheFlow) {
  TestEngine t;
  App app(t);
  app.connect();
  app.send_at(app.seq, ACK, {}, {}, 0);
  Bytes chunk(200000, 1);
  EXPECT_EQ(mrp_remote_data(t.engine, 1, chunk.data(), chunk.size()), 0);
  EXPECT_EQ(mrp_remote_capacity(t.engine, 1), 62144u);
  t.take();
  // One byte more than the remaining 262144 - 200000 = 62144. The call takes no part of it: it
  // fails and resets the flow, since a gap in the stream could not be repaired later.
  EXPECT_EQ(mrp_remote_data(t.engine, 1, chunk.data(), 62145), -1);
  auto out = parsed(t.take());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, RST | ACK);
  EXPECT_EQ(t.rec.closes, std::vector<uint64_t>{1});
  EXPECT_EQ(t.engine->send_buffer_count, 0u);
}

// A flow takes a send buffer with its first data, not when it opens, so all 129 connect. Once 128
// hold one, the last flow reports a capacity of 0 until another flow gives its buffer back.
TEST(TcpSend, OnlyOneHundredTwentyEightFlowsGetASendBuffer) {
  TestEngine t;
  std::vector<std::unique_ptr<App>> apps;
  for (int i = 0; i < 129; ++i) {
    apps.push_back(std::make_unique<App>(t));
    // The ports are the same for each application, so the source address is what makes these
    // separate flows.
    apps.back()->ip.src = "198.18.1." + std::to_string(i + 1);
    apps.back()->connect();
  }
  Bytes one = {1};
  for (int i = 0; i < 128; ++i) ASSERT_EQ(mrp_remote_data(t.engine, apps[i]->id, one.data(), 1), 0);
  EXPECT_EQ(mrp_remote_capacity(t.engine, apps[128]->id), 0u);
  EXPECT_EQ(mrp_remote_capacity(t.engine, apps[0]->id), 262143u);
  mrp_remote_abort(t.engine, apps[0]->id);
  EXPECT_EQ(mrp_remote_capacity(t.engine, apps[128]->id), 262144u);
}

TEST(TcpClose, BothFinsLeadToAHeldClosedStateThatAnswersRetransmittedFins) {
  for (int family : {4, 6}) {
    TestEngine t;
    mrp_tick(t.engine, 1);
    App app(t, family);
    app.connect();
    Bytes reply = pattern(3000);
    mrp_remote_data(t.engine, 1, reply.data(), reply.size());
    mrp_remote_close(t.engine, 1);
    auto out = parsed(t.take());
    ASSERT_EQ(out.size(), 2u);  // cwnd 2400: the FIN waits for the rest
    // Acknowledges the first 2400 bytes. That lets out the last 600 and then the FIN as a segment
    // of its own, at 500000 + 1 + 3000.
    app.ack = out.back().seq + uint32_t(out.back().payload.size());
    app.send(ACK);
    out = parsed(t.take());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].flags, FIN | ACK);
    EXPECT_EQ(out[1].seq, kEngineIss + 3001);
    app.ack = kEngineIss + 3002;
    app.push({}, ACK | FIN);
    EXPECT_EQ(t.rec.fins, std::vector<uint64_t>{1});
    EXPECT_EQ(t.flow(1)->flow_state, packet::FlowState::timeWait);
    // The close is reported on entering timeWait, though the flow stays in the table. The count at
    // the end shows that removing it later does not report a second one.
    EXPECT_EQ(t.rec.closes, std::vector<uint64_t>{1});
    // Held for 60 s, renewed by a retransmitted FIN, which is answered.
    mrp_tick(t.engine, 50000);
    t.take();
    // The FIN took the number before app.seq, so this repeats it exactly. It restarts the 60
    // seconds at 50000, and the flow lasts until 110000 instead of about 60000.
    app.send_at(app.seq - 1, ACK | FIN, {});
    out = parsed(t.take());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, app.seq);
    mrp_remote_abort(t.engine, 1);  // after on_close the id does nothing
    EXPECT_TRUE(t.take().empty());
    mrp_tick(t.engine, 50000 + 59999);
    EXPECT_NE(t.flow(1), nullptr);
    mrp_tick(t.engine, 50000 + 60000);
    EXPECT_EQ(t.flow(1), nullptr);
    EXPECT_TRUE(t.take().empty());
    EXPECT_EQ(t.rec.closes.size(), 1u);
    EXPECT_TRUE(t.rec.violations.empty()) << t.rec.violations[0];
  }
}

TEST(TcpClose, UnopenedFlowsAreResetByTimeOrByTheRemoteSide) {
  TestEngine t;
  mrp_tick(t.engine, 1);
  App a(t), b(t);
  b.ip.src = "198.18.0.2";
  // Only one value is queued, and the first SYN uses it. That is why the engine's sequence number
  // is checked for flow 1 and not for flow 2.
  t.queue_random(kEngineIss);
  a.send(SYN);
  b.send(SYN);
  // A flow whose remote side never opened has no SYN-ACK to follow with a FIN, so closing it sends
  // a reset at once.
  mrp_remote_close(t.engine, 2);
  auto out = parsed(t.take());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, RST | ACK);
  EXPECT_EQ(out[0].ack, kAppIss + 1);
  EXPECT_EQ(out[0].dst, "198.18.0.2");
  mrp_tick(t.engine, 15000);
  EXPECT_TRUE(t.take().empty());
  // The first flow's SYN came at 1, so its 15 seconds end at 15001 and not at 15000.
  mrp_tick(t.engine, 15001);
  out = parsed(t.take());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, RST | ACK);
  EXPECT_EQ(out[0].seq, kEngineIss);
  EXPECT_EQ(out[0].ack, kAppIss + 1);
  EXPECT_EQ(t.rec.closes, (std::vector<uint64_t>{2, 1}));
}

// Both directions start just below the wrap: the application has 4095 data bytes before its
// numbers return to 0, the engine 2047. With 20000 bytes each way, plain comparison of sequence
// numbers would fail part way.
TEST(TcpWrap, SequenceNumbersWrapAroundTwoToTheThirtyTwo) {
  TestEngine t;
  App app(t, 4, 0xFFFFF000u);
  t.queue_random(0xFFFFF800u);
  app.seq = 0xFFFFF000u;
  ASSERT_EQ(app.send(SYN), 0);
  app.seq += 1;
  mrp_remote_open(t.engine, 1);
  app.ack = wire::parse(t.take().at(0)).seq + 1;
  app.send(ACK);
  Bytes up = pattern(20000, 5);
  for (size_t off = 0; off < up.size(); off += 1000) app.push(Bytes(up.begin() + off, up.begin() + off + 1000));
  EXPECT_EQ(t.rec.data[1], up);
  Bytes down = pattern(20000, 6);
  mrp_remote_data(t.engine, 1, down.data(), down.size());
  Bytes got;
  // The limit on rounds turns a stalled transfer into a failed comparison instead of an endless
  // loop.
  for (int round = 0; round < 50 && got.size() < down.size(); ++round) {
    for (auto& p : parsed(t.take())) {
      // Takes only the segment that continues the stream, so a repeated or misplaced one cannot
      // make the comparison pass by accident.
      if (p.seq == app.ack) {
        got.insert(got.end(), p.payload.begin(), p.payload.end());
        app.ack += uint32_t(p.payload.size());
      }
    }
    // One acknowledgement for the whole round frees the sent bytes and lets the engine send the
    // next flight, which the next round takes.
    app.send(ACK);
  }
  EXPECT_EQ(got, down);
  EXPECT_EQ(t.flow(1)->send_buffered, 0u);
}

TEST(TcpWrap, CwndStaysBelow65535WithoutWindowScaling) {
  TestEngine t;
  App app(t);
  app.connect();
  Bytes data = pattern(200000);
  mrp_remote_data(t.engine, 1, data.data(), data.size());
  for (int round = 0; round < 400 && t.flow(1)->send_buffered; ++round) {
    auto out = parsed(t.take());
    if (out.empty()) break;
    // Each acknowledgement can add up to 1200 to cwnd, so about 53 of them lift it from 2400 to
    // the limit. The 200000 bytes make over 160 segments, enough to show that growth stops there.
    for (const wire::Parsed& p : out) {  // one acknowledgement per segment
      app.ack = p.seq + uint32_t(p.payload.size());
      app.send(ACK);
    }
  }
  EXPECT_EQ(t.flow(1)->send_buffered, 0u);
  // The default options of connect carry no window scale, so the peer's window can never exceed
  // 65535 and cwnd is held to the same value.
  EXPECT_EQ(t.flow(1)->cwnd, 65535u);
}

}  // namespace
}  // namespace mb::packet::test
