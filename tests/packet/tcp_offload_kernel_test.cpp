// The kernel's own TCP stack as the application, through the offloading TUN:
// its large frames reach the engine as segments, and the engine's bursts
// reach the kernel as large frames, in a namespace each test creates.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/packet/kernel_peer.h"

namespace mb::packet::test {
namespace {

using std::chrono::seconds;

constexpr uint16_t kSink = 9;
constexpr uint16_t kBoth = 20;
constexpr uint16_t kEcho = 7;
constexpr uint16_t kBothSmall = 21;
constexpr uint64_t kSmall = 1 << 20;

std::map<uint16_t, Behaviour> behaviours(uint64_t bulk) {
  std::map<uint16_t, Behaviour> b;
  b[kSink] = Behaviour{};
  b[kEcho].echo = true;
  b[kBoth].source_bytes = bulk;
  b[kBothSmall].source_bytes = kSmall;
  return b;
}

// Both directions at once on one connection; the digests must match.
std::string both_ways(EngineHost& host, int family, uint16_t port_to, uint64_t bytes, uint64_t seed) {
  Socket s = tcp_socket(family, 120);
  PB_CHECK(tcp_connect(s, family, port_to) == 0, "connect");
  uint16_t port = local_port(s);
  std::string sent, got;
  long long n = -1;
  std::thread reader([&] { n = receive_all(s, &got); });
  bool ok = send_pattern(s, bytes, &sent, seed);
  ::shutdown(s.fd(), SHUT_WR);
  reader.join();
  PB_CHECK(ok && n == static_cast<long long>(bytes), "transfer: " + std::to_string(n));
  FlowRecord r = host.record(port);
  PB_CHECK(r.received_sha == sent && r.sent_sha == got, "digests");
  return "";
}

class TcpOffload : public ::testing::TestWithParam<int> {};

TEST_P(TcpOffload, BulkBothWaysAndManyFlowsArriveIntact) {
  int fam = GetParam();
  PB_EXPECT_CHILD(run_in_netns([&] {
    return with_engine(behaviours(32 << 20), {}, [&](EngineHost& host) -> std::string {
      auto before = kernel_counters();
      if (auto e = both_ways(host, fam, kBoth, 32 << 20, 5); !e.empty()) return "bulk: " + e;
      // Without loss the kernel had nothing to send again: the segments cut
      // from its frames and the frames joined from ours were all taken.
      auto after = kernel_counters();
      PB_CHECK(after["Tcp.RetransSegs"] == before["Tcp.RetransSegs"], "the kernel retransmitted");
      // Interleaved flows: each flow's runs stay its own.
      std::vector<std::string> errors(32);
      std::vector<std::thread> threads;
      for (size_t i = 0; i < errors.size(); ++i) {
        threads.emplace_back([&, i] { errors[i] = both_ways(host, fam, kBothSmall, kSmall, 100 + i); });
      }
      for (auto& t : threads) t.join();
      for (const std::string& e : errors) PB_CHECK(e.empty(), "flow: " + e);
      return "";
    }, false, Device::offload);
  }, seconds(200)));
}

TEST_P(TcpOffload, LossDuplicationAndReorderingAreRepaired) {
  int fam = GetParam();
  Impairment impairment{.drop = 0.01, .duplicate = 0.01, .reorder = 0.01, .reorder_ms = 3, .seed = 21};
  PB_EXPECT_CHILD(run_in_netns([&] {
    return with_engine(behaviours(2 << 20), impairment, [&](EngineHost& host) -> std::string {
      if (auto e = both_ways(host, fam, kBoth, 2 << 20, 7); !e.empty()) return e;
      PB_CHECK(host.packets_dropped_by_shim() > 0, "the shim dropped packets");
      PB_CHECK(kernel_counters()["Tcp.RetransSegs"] > 0, "the kernel retransmitted");
      return "";
    }, false, Device::offload);
  }, seconds(200)));
}

TEST_P(TcpOffload, SmallExchangesKeepTheirOrder) {
  int fam = GetParam();
  PB_EXPECT_CHILD(run_in_netns([&] {
    return with_engine(behaviours(0), {}, [&](EngineHost&) -> std::string {
      Socket s = tcp_socket(fam);
      PB_CHECK(tcp_connect(s, fam, kEcho) == 0, "connect");
      for (int i = 0; i < 200; ++i) {
        std::string message = "message " + std::to_string(i);
        PB_CHECK(::send(s.fd(), message.data(), message.size(), 0) == static_cast<ssize_t>(message.size()),
                 "send");
        std::string echoed(message.size(), '\0');
        PB_CHECK(::recv(s.fd(), echoed.data(), echoed.size(), MSG_WAITALL) ==
                     static_cast<ssize_t>(echoed.size()),
                 "receive");
        PB_CHECK(echoed == message, "echo of " + message);
      }
      return "";
    }, false, Device::offload);
  }, seconds(60)));
}

INSTANTIATE_TEST_SUITE_P(Families, TcpOffload, ::testing::Values(4, 6),
                         [](const auto& info) { return "IPv" + std::to_string(info.param); });

}  // namespace
}  // namespace mb::packet::test
