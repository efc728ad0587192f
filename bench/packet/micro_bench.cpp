// Micro benchmarks of the engine's hot paths, with memcpy as the anchor of
// the checksum.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "packet/checksum.h"
#include "tests/packet/engine_harness.h"

namespace mb::packet::test {
namespace {

mrp_callbacks quiet() {
  mrp_callbacks c{};
  c.on_open = [](void*, uint64_t, const char*, uint16_t, int) {};
  c.on_data = [](void*, uint64_t, const uint8_t*, size_t) {};
  c.on_close = [](void*, uint64_t) {};
  c.on_output = [](void*, const uint8_t*, size_t) {};
  return c;
}

void BM_Checksum(benchmark::State& state) {
  std::vector<uint8_t> b(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(packet::checksum(b.data(), b.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(1200)->Arg(65535);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> a(static_cast<size_t>(state.range(0)), 0x5a), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(1200)->Arg(65535);

// An established flow among 1023 others; each iteration is one in-order
// 1200-byte data segment from the application (lookup, ring, delivery, ACK).
void BM_InputDataSegment(benchmark::State& state) {
  TestEngine t(quiet());
  for (int i = 0; i < 1023; ++i) {
    wire::Tcp s;
    s.sport = static_cast<uint16_t>(20000 + i);
    s.flags = wire::SYN;
    t.input(wire::tcp_packet(wire::Ip{}, s));
  }
  wire::Tcp syn;
  syn.flags = wire::SYN;
  syn.seq = 1000;
  t.input(wire::tcp_packet(wire::Ip{}, syn));
  uint64_t id = t.engine->last_id;
  mrp_remote_open(t.engine, id);
  uint32_t ack = t.flow(id)->iss + 1;
  wire::Tcp seg;
  seg.flags = wire::ACK | wire::PSH;
  seg.seq = 1001;
  seg.ack = ack;
  seg.payload.assign(1200, 0x42);
  // Segments are built ahead in batches, outside the timing.
  uint32_t next_seq = 1001;
  std::vector<wire::Bytes> packets(4096);
  auto refill = [&] {
    for (wire::Bytes& p : packets) {
      seg.seq = next_seq;
      next_seq += 1200;
      p = wire::tcp_packet(wire::Ip{}, seg);
    }
  };
  refill();
  size_t i = 0;
  for (auto _ : state) {
    if (i == packets.size()) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    if (t.input(packets[i++]) != 0) state.SkipWithError("segment refused");
  }
  state.SetBytesProcessed(state.iterations() * 1200);
}
BENCHMARK(BM_InputDataSegment);

// Download segmentation: 64 KiB through the send buffer, acknowledged as
// it goes (the acknowledgements are built inside the timing); items are
// segments.
void BM_Segmentation(benchmark::State& state) {
  TestEngine t(quiet());
  wire::Tcp syn;
  syn.flags = wire::SYN;
  syn.options = wire::ws_option(7);
  t.input(wire::tcp_packet(wire::Ip{}, syn));
  mrp_remote_open(t.engine, 1);
  packet::Flow* f = t.flow(1);
  wire::Tcp ack;
  ack.flags = wire::ACK;
  ack.seq = 1;
  ack.ack = f->iss + 1;
  ack.window = 65535;
  t.input(wire::tcp_packet(wire::Ip{}, ack));
  std::vector<uint8_t> data(65535, 1);  // 55 segments of at most 1200 bytes
  for (auto _ : state) {
    mrp_remote_data(t.engine, 1, data.data(), data.size());
    while (f->send_buffered) {
      ack.ack = f->snd_nxt;
      t.input(wire::tcp_packet(wire::Ip{}, ack));
    }
  }
  state.SetItemsProcessed(state.iterations() * 55);
}
BENCHMARK(BM_Segmentation);

// Reassembly of an 8000-byte UDP datagram from 7 fragments.
void BM_Reassembly(benchmark::State& state) {
  TestEngine t(quiet());
  wire::Udp u;
  u.payload.assign(8000, 3);
  std::vector<wire::Bytes> frags = wire::fragment4(wire::udp_packet(wire::Ip{}, u), 1232);
  uint16_t ident = 0;
  for (auto _ : state) {
    ++ident;
    for (wire::Bytes& f : frags) {
      wire::put16(f.data() + 4, ident);
      wire::put16(f.data() + 10, 0);
      wire::put16(f.data() + 10, wire::csum(f.data(), 20));
      t.input(f);
    }
  }
  state.SetBytesProcessed(state.iterations() * 8000);
}
BENCHMARK(BM_Reassembly);

}  // namespace
}  // namespace mb::packet::test

BENCHMARK_MAIN();
