// The kernel's own TCP stack as the application, through a real TUN, in a
// namespace each test creates.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <chrono>
#include <thread>

#include "tests/packet/kernel_peer.h"

namespace {

using namespace pbt;
using std::chrono::seconds;

// Remote-side behaviours by port.
constexpr uint16_t kEcho = 7;
constexpr uint16_t kSink = 9;
constexpr uint16_t kSource = 19;
constexpr uint16_t kBoth = 20;
constexpr uint16_t kDelayed = 21;
constexpr uint16_t kNeverOpened = 22;
constexpr uint16_t kAbort = 23;
constexpr uint16_t kHalfClose = 24;
constexpr uint16_t kSlowReader = 25;

// Bulk sizes.
constexpr uint64_t kBulk = 64ull << 20;
constexpr uint64_t kPerConnection = 1ull << 20;
constexpr int kConnections = 256;

// Only the source and both-ways ports take their size from bulk; the half-close and slow-reader
// ports stay at 2 << 20 = 2097152 bytes. A test that passes its own bulk must expect that same
// count when it reads.
std::map<uint16_t, Behaviour> behaviours(uint64_t bulk = kBulk) {
  std::map<uint16_t, Behaviour> b;
  b[kEcho].echo = true;
  b[kSink] = Behaviour{};
  b[kSource].source_bytes = bulk;
  b[kSource].close_when_sent = true;
  b[kBoth].source_bytes = bulk;
  b[kDelayed].open_delay_ms = 2500;
  b[kDelayed].echo = true;
  b[kNeverOpened].open_delay_ms = -1;
  b[kAbort].abort_after = 100000;
  b[kHalfClose].source_bytes = 2 << 20;
  b[kSlowReader].source_bytes = 2 << 20;
  b[kSlowReader].close_when_sent = true;
  return b;
}

// The steady clock never goes backwards, so a change of the wall clock during a long transfer
// cannot distort the result.
double elapsed_s(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Upload to the sink: the bytes the remote side got match what was sent.
std::string upload(EngineHost& host, int family, uint64_t n, uint64_t seed = 1) {
  Socket s = tcp_socket(family);
  PB_CHECK(tcp_connect(s, family, kSink) == 0, "connect");
  // Flow records are looked up by the app's local port, so it is taken while the socket is
  // connected.
  uint16_t port = local_port(s);
  std::string sent;
  PB_CHECK(send_pattern(s, n, &sent, seed), "send");
  ::shutdown(s.fd(), SHUT_WR);
  // Reading to the end of the stream also waits for the remote side to close, so the record is
  // fetched only after the sink has dealt with the upload.
  PB_CHECK(receive_all(s, nullptr) == 0, "the sink closes without data");
  FlowRecord r = host.record(port);
  PB_CHECK(r.fin && r.received == n, "received " + std::to_string(r.received));
  PB_CHECK(r.received_sha == sent, "upload digest");
  return "";
}

// The expected length is fixed at kBulk, so the host must have been built with the default
// behaviours(); with a smaller bulk the count check fails.
std::string download(EngineHost& host, int family) {
  Socket s = tcp_socket(family);
  PB_CHECK(tcp_connect(s, family, kSource) == 0, "connect");
  uint16_t port = local_port(s);
  std::string got;
  long long n = receive_all(s, &got);
  PB_CHECK(n == static_cast<long long>(kBulk), "downloaded " + std::to_string(n));
  // The last byte can reach the app before the digest appears in the record, so the comparison
  // waits up to 5 seconds for a non-empty one.
  PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return !r.sent_sha.empty(); }, 5000), "source digest");
  PB_CHECK(host.record(port).sent_sha == got, "download digest");
  return "";
}

class TcpKernel : public ::testing::TestWithParam<int> {
 protected:
  int family() const { return GetParam(); }
};

TEST_P(TcpKernel, UploadDownloadAndBothAtOnceArriveIntact) {
  int fam = family();
  EXPECT_EQ(run_in_netns([&] {
              return with_engine(behaviours(), {}, [&](EngineHost& host) -> std::string {
                auto start = std::chrono::steady_clock::now();
                // An empty string means success all the way up: the helpers return one, and the
                // expectation compares the child's result with "".
                if (auto e = upload(host, fam, kBulk); !e.empty()) return "upload: " + e;
                if (auto e = download(host, fam); !e.empty()) return "download: " + e;
                // Both directions on one connection.
                Socket s = tcp_socket(fam);
                PB_CHECK(tcp_connect(s, fam, kBoth) == 0, "connect");
                uint16_t port = local_port(s);
                std::string sent, got;
                long long n = -1;
                // Reading on a second thread while this one sends keeps both directions busy on
                // the same connection.
                std::thread reader([&] { n = receive_all(s, &got); });
                bool ok = send_pattern(s, kBulk, &sent, 2);
                ::shutdown(s.fd(), SHUT_WR);
                // The thread writes n and got, so they may be read only after the join. The check
                // of ok waits too, since leaving with a joinable thread would end the process
                // through std::terminate.
                reader.join();
                PB_CHECK(ok, "send");
                PB_CHECK(n == static_cast<long long>(kBulk), "downloaded " + std::to_string(n));
                FlowRecord r = host.record(port);
                PB_CHECK(r.received_sha == sent && r.sent_sha == got, "digests");
                // Nothing here waits for the close, so the callback may still be outstanding and a
                // count of zero is accepted.
                PB_CHECK(r.closes == 0 || r.closes == 1, "on_close at most once");
                std::fprintf(stderr, "bulk transfers took %.2f s\n", elapsed_s(start));
                return "";
              });
            }, seconds(200)),
            "");
}

TEST_P(TcpKernel, ManyConcurrentConnections) {
  int fam = family();
  EXPECT_EQ(run_in_netns([&] {
              return with_engine(behaviours(kPerConnection), {}, [&](EngineHost& host) -> std::string {
                // Sized before any thread starts and never resized, so each thread can write its
                // own element without a lock.
                std::vector<std::string> errors(kConnections);
                std::vector<std::thread> threads;
                for (int i = 0; i < kConnections; ++i) {
                  // The index is captured by value because the loop changes i while earlier
                  // threads still run.
                  threads.emplace_back([&, i] {
                    Socket s = tcp_socket(fam);
                    if (tcp_connect(s, fam, kBoth) != 0) {
                      errors[i] = "connect";
                      return;
                    }
                    std::string sent, got;
                    long long n = -1;
                    std::thread reader([&] { n = receive_all(s, &got); });
                    // The seed differs per connection, so that bytes delivered to the wrong flow
                    // show up as a digest mismatch.
                    bool ok = send_pattern(s, kPerConnection, &sent, uint64_t(i));
                    ::shutdown(s.fd(), SHUT_WR);
                    reader.join();
                    FlowRecord r = host.record(local_port(s));
                    if (!ok || n != static_cast<long long>(kPerConnection) || r.received_sha != sent ||
                        r.sent_sha != got) {
                      errors[i] = "transfer " + std::to_string(i);
                    }
                  });
                }
                for (auto& t : threads) t.join();
                for (const auto& e : errors) PB_CHECK(e.empty(), e);
                // Every flow closes exactly once.
                for (int tries = 0; tries < 100; ++tries) {
                  int closed = 0;
                  for (auto& [p, r] : host.records()) closed += r.closes;
                  if (closed == kConnections) break;
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                // Counted afresh because the loop above also ends when its tries run out. At most
                // one close per flow together with a total of 256 rules out a double close hiding
                // a missing one.
                int closed = 0;
                for (auto& [p, r] : host.records()) {
                  PB_CHECK(r.closes <= 1 && r.callbacks_after_close == 0, "callbacks per flow");
                  closed += r.closes;
                }
                PB_CHECK(closed == kConnections, "closed " + std::to_string(closed));
                return "";
              });
            }, seconds(200)),
            "");
}

INSTANTIATE_TEST_SUITE_P(Families, TcpKernel, ::testing::Values(4, 6),
                         [](const auto& info) { return "IPv" + std::to_string(info.param); });

}  // namespace
