// The kernel's own TCP stack as the application, through a real TUN, in a
// namespace each test creates. Every case runs on both devices: the plain
// TUN, and the offloading one whose large frames reach the engine as
// segments and whose bursts reach the kernel as large frames.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/packet/kernel_peer.h"
#include "tests/support/time_scale.h"

namespace mb::packet::test {

// The device's name in the test names and messages.
void PrintTo(Device device, std::ostream* out) { *out << (device == Device::offload ? "offload" : "plain"); }

namespace {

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

// Ports that set neither echo nor source_bytes only take data in. The bulk argument reaches just
// the source and both-ways ports, so the 2 MiB of the half-close and slow-reader ports can be
// written as fixed numbers in their tests.
std::map<uint16_t, Behaviour> behaviours(uint64_t bulk = kBulk) {
  std::map<uint16_t, Behaviour> b;
  b[kEcho].echo = true;
  b[kSink] = Behaviour{};
  b[kSource].source_bytes = bulk;
  b[kSource].close_when_sent = true;
  b[kBoth].source_bytes = bulk;
  b[kDelayed].open_delay_ms = 2500;
  b[kDelayed].echo = true;
  // A negative delay stands for a remote side that never opens; the test on this port expects the
  // connect to be refused.
  b[kNeverOpened].open_delay_ms = -1;
  b[kAbort].abort_after = 100000;
  b[kHalfClose].source_bytes = 2 << 20;
  b[kSlowReader].source_bytes = 2 << 20;
  b[kSlowReader].close_when_sent = true;
  return b;
}

// Measured on the steady clock, since the handshake tests compare the result with bounds of a few
// tenths of a second.
double elapsed_s(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Upload to the sink: the bytes the remote side got match what was sent.
std::string upload(EngineHost& host, int family, uint64_t n, uint64_t seed = 1) {
  Socket s = tcp_socket(family);
  PB_CHECK(tcp_connect(s, family, kSink) == 0, "connect");
  // The local port is the key for every lookup in the host's records, IPv4 and IPv6 alike.
  uint16_t port = local_port(s);
  std::string sent;
  PB_CHECK(send_pattern(s, n, &sent, seed), "send");
  ::shutdown(s.fd(), SHUT_WR);
  // A return of 0 means the stream ended without a byte. Waiting for that end puts the record
  // lookup below after the remote side's close, so fin and the full count can be demanded without
  // polling.
  PB_CHECK(receive_all(s, nullptr) == 0, "the sink closes without data");
  FlowRecord r = host.record(port);
  PB_CHECK(r.fin && r.received == n, "received " + std::to_string(r.received));
  PB_CHECK(r.received_sha == sent, "upload digest");
  return "";
}

// Reads until the source closes, then compares digests. The length is checked against kBulk, so
// this works only with a host whose behaviours use the default size.
std::string download(EngineHost& host, int family) {
  Socket s = tcp_socket(family);
  PB_CHECK(tcp_connect(s, family, kSource) == 0, "connect");
  uint16_t port = local_port(s);
  std::string got;
  long long n = receive_all(s, &got);
  PB_CHECK(n == static_cast<long long>(kBulk), "downloaded " + std::to_string(n));
  // The app may have the last byte before the remote side has recorded its digest, so an immediate
  // comparison could see an empty string.
  PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return !r.sent_sha.empty(); }, 5000), "source digest");
  PB_CHECK(host.record(port).sent_sha == got, "download digest");
  return "";
}

// Capitalised for use inside parameterised test names, where only letters, digits and underscores
// are allowed.
const char* device_name(Device device) { return device == Device::offload ? "Offload" : "Plain"; }

// The address family and the device.
class TcpKernel : public ::testing::TestWithParam<std::tuple<int, Device>> {
 protected:
  int family() const { return std::get<0>(GetParam()); }
  Device device() const { return std::get<1>(GetParam()); }
};

TEST_P(TcpKernel, UploadDownloadAndBothAtOnceArriveIntact) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              return with_engine(behaviours(), {}, [&](EngineHost& host) -> std::string {
                auto start = std::chrono::steady_clock::now();
                // Taken before the first transfer, so the check at the end covers the upload, the
                // download and the two-way connection together.
                auto before = kernel_counters();
                if (auto e = upload(host, fam, kBulk); !e.empty()) return "upload: " + e;
                if (auto e = download(host, fam); !e.empty()) return "download: " + e;
                // Both directions on one connection.
                Socket s = tcp_socket(fam);
                PB_CHECK(tcp_connect(s, fam, kBoth) == 0, "connect");
                uint16_t port = local_port(s);
                std::string sent, got;
                long long n = -1;
                // The reader runs beside the sender so that data flows both ways at once; sending
                // first and reading later would leave the download stalled behind a full receive
                // buffer.
                std::thread reader([&] { n = receive_all(s, &got); });
                bool ok = send_pattern(s, kBulk, &sent, 2);
                ::shutdown(s.fd(), SHUT_WR);
                // Joining comes before every check: n and got belong to the reader until then, and
                // destroying a joinable std::thread terminates the process.
                reader.join();
                PB_CHECK(ok, "send");
                PB_CHECK(n == static_cast<long long>(kBulk), "downloaded " + std::to_string(n));
                FlowRecord r = host.record(port);
                PB_CHECK(r.received_sha == sent && r.sent_sha == got, "digests");
                // The record is read without waiting for the close, so both "not yet" and "once"
                // are valid; only a repeated callback fails.
                PB_CHECK(r.closes == 0 || r.closes == 1, "on_close at most once");
                // Without loss the kernel had nothing to send again: on the
                // offloading device, the segments cut from its frames and the
                // frames joined from ours were all taken.
                if (dev == Device::offload) {
                  PB_CHECK(kernel_counters()["Tcp.RetransSegs"] == before["Tcp.RetransSegs"],
                           "the kernel retransmitted");
                }
                std::fprintf(stderr, "bulk transfers took %.2f s\n", elapsed_s(start));
                return "";
              }, false, dev);
            }, seconds(200)));
}

TEST_P(TcpKernel, ManyConcurrentConnections) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              return with_engine(behaviours(kPerConnection), {}, [&](EngineHost& host) -> std::string {
                // One slot per connection, allocated up front. The threads return nothing, so a
                // failure is left here and turned into the test's result after all of them have
                // been joined.
                std::vector<std::string> errors(kConnections);
                std::vector<std::thread> threads;
                for (int i = 0; i < kConnections; ++i) {
                  // Copying i gives each thread its own index; by reference it would see the
                  // loop's later values and write into another thread's slot.
                  threads.emplace_back([&, i] {
                    Socket s = tcp_socket(fam);
                    if (tcp_connect(s, fam, kBoth) != 0) {
                      errors[i] = "connect";
                      return;
                    }
                    std::string sent, got;
                    long long n = -1;
                    std::thread reader([&] { n = receive_all(s, &got); });
                    // Seeding with the index gives the connections different patterns, so data
                    // crossing between flows cannot pass the digest comparison below.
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
                // All threads are joined before any error is returned, because they hold
                // references to errors, fam and host.
                for (auto& t : threads) t.join();
                for (const auto& e : errors) PB_CHECK(e.empty(), e);
                // Every flow closes exactly once.
                mb::test::pollUntil(
                    [&] {
                      // Sums over all records, so the wait ends only when the total is exactly
                      // 256. Running out of time is not reported here; the recount below decides.
                      int closed = 0;
                      for (auto& [p, r] : host.records()) closed += r.closes;
                      return closed == kConnections;
                    },
                    std::chrono::seconds(5), std::chrono::milliseconds(50));
                int closed = 0;
                for (auto& [p, r] : host.records()) {
                  // The per-flow limit matters as well as the total: one flow closing twice and
                  // another not at all would also add up to 256.
                  PB_CHECK(r.closes <= 1 && r.callbacks_after_close == 0, "callbacks per flow");
                  closed += r.closes;
                }
                PB_CHECK(closed == kConnections, "closed " + std::to_string(closed));
                return "";
              }, false, dev);
            }, seconds(200)));
}

TEST_P(TcpKernel, TheHandshakeWaitsForTheRemoteOpen) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              return with_engine(behaviours(), {}, [&](EngineHost& host) -> std::string {
                Socket s = tcp_socket(fam);
                // The clock starts before the connect because the blocking call itself is what is
                // being timed.
                auto start = std::chrono::steady_clock::now();
                PB_CHECK(tcp_connect(s, fam, kDelayed) == 0, "connect");
                double t = elapsed_s(start);
                // The port opens after 2500 ms. The lower bound leaves 0.1 s for timer inaccuracy
                // and fails if the engine answers before the remote side is open; the upper one
                // leaves room for a slow machine.
                PB_CHECK(t >= 2.4 && t < 4.5, "connected after " + std::to_string(t) + " s");
                FlowRecord r = host.record(local_port(s));
                // Linux repeats an unanswered SYN after about one second, so at least two have
                // been sent by the time the remote side opens at 2.5 s.
                PB_CHECK(r.syns_seen >= 2, "the kernel retransmitted its SYN while the engine was silent");
                // 28 bytes are the 20 of the plain TCP header, 4 for the MSS option, 3 for window
                // scale and 1 of padding. Any further option, such as timestamps, would make it
                // longer.
                PB_CHECK(r.syn_ack_header == 28, "SYN-ACK with MSS and window scale");
                PB_CHECK(r.window_scaling == 1 && r.mss == 1200, "negotiated options");
                const char msg[] = "late but fine";
                // sizeof counts the terminating zero, so 14 bytes go out and the same 14 are
                // expected back.
                PB_CHECK(::send(s.fd(), msg, sizeof msg, 0) == sizeof msg, "send");
                char back[sizeof msg];
                // TCP keeps no message boundaries, so MSG_WAITALL makes the call wait for the
                // whole reply instead of returning a first part.
                PB_CHECK(::recv(s.fd(), back, sizeof back, MSG_WAITALL) == sizeof msg, "echo");
                PB_CHECK(std::memcmp(back, msg, sizeof msg) == 0, "echo content");
                return "";
              }, false, dev);
            }, seconds(60)));
}

TEST_P(TcpKernel, AFlowNeverOpenedIsRefusedAfterFifteenSeconds) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              return with_engine(behaviours(), {}, [&](EngineHost& host) -> std::string {
                Socket s = tcp_socket(fam);
                auto start = std::chrono::steady_clock::now();
                // The helper returns the error number itself, with 0 for success, so the result
                // can be compared with ECONNREFUSED directly.
                int err = tcp_connect(s, fam, kNeverOpened);
                double t = elapsed_s(start);
                PB_CHECK(err == ECONNREFUSED, std::string("connect: ") + std::strerror(err));
                // The fifteen seconds get half a second of slack below and two and a half above.
                PB_CHECK(t >= 14.5 && t < 17.5, "refused after " + std::to_string(t) + " s");
                uint16_t port = local_port(s);
                // The reset reaches the kernel just before the engine reports the close.
                PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return r.closes == 1; }, 2000), "on_close");
                FlowRecord r = host.record(port);
                // A SYN-ACK header length of 0 means none was recorded: the app got its refusal
                // without the handshake ever being answered.
                PB_CHECK(r.closes == 1 && r.syn_ack_header == 0, "closed once, never answered");
                return "";
              }, false, dev);
            }, seconds(60)));
}

TEST_P(TcpKernel, HalfCloseAbortAndLingerReset) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              return with_engine(behaviours(), {}, [&](EngineHost& host) -> std::string {
                {  // The app's FIN reaches the remote side; the download goes on.
                  Socket s = tcp_socket(fam);
                  PB_CHECK(tcp_connect(s, fam, kHalfClose) == 0, "connect");
                  uint16_t port = local_port(s);
                  // Three bytes before the FIN let the check at the end show that data sent just
                  // ahead of a half-close is still delivered, as r.received == 3.
                  PB_CHECK(::send(s.fd(), "bye", 3, 0) == 3, "send");
                  PB_CHECK(::shutdown(s.fd(), SHUT_WR) == 0, "shutdown");
                  // Waiting for the FIN before reading proves it arrives while the download is
                  // still unread, not as a result of the app finishing.
                  PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return r.fin; }, 5000), "on_fin");
                  std::string got;
                  long long n = receive_all(s, &got);
                  // The shift binds tighter than the comparison, so this tests n against 2 << 20 =
                  // 2097152, the fixed size set for this port.
                  PB_CHECK(n == 2 << 20, "downloaded after the half-close: " + std::to_string(n));
                  PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return r.closes == 1; }, 5000), "on_close");
                  FlowRecord r = host.record(port);
                  PB_CHECK(r.sent_sha == got && r.received == 3, "content");
                }
                {  // The remote side fails: the app sees a reset.
                  Socket s = tcp_socket(fam, 10);
                  PB_CHECK(tcp_connect(s, fam, kAbort) == 0, "connect");
                  // Sends exactly the 100000 bytes set as this port's abort_after. The reset may
                  // arrive while the app is still sending, so a failed send is not an error by
                  // itself.
                  bool sent = send_pattern(s, 100000, nullptr);
                  int err = 0;
                  long long n = receive_all(s, nullptr, &err);
                  PB_CHECK(sent || errno == ECONNRESET || errno == EPIPE, "send");
                  // The read must fail with ECONNRESET; an orderly end of stream would return a
                  // count of 0 or more and hide the abort from the app.
                  PB_CHECK(n == -1 && err == ECONNRESET, std::string("read: ") + std::strerror(err));
                }
                {  // The app resets (SO_LINGER 0): the flow closes.
                  Socket s = tcp_socket(fam);
                  PB_CHECK(tcp_connect(s, fam, kSink) == 0, "connect");
                  uint16_t port = local_port(s);
                  PB_CHECK(send_pattern(s, 5000, nullptr), "send");
                  // Waits until the flow has a non-zero id, so that the reset that follows hits a
                  // flow the remote side already knows about.
                  PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return r.id != 0; }, 5000), "open");
                  // Linger switched on with a time of zero makes closing the socket send a RST and
                  // drop unsent data, instead of the usual FIN.
                  linger l{1, 0};
                  ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                  // Closes the descriptor here rather than at the end of the scope, so the wait
                  // for on_close below can see the effect.
                  s.reset();
                  PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return r.closes == 1; }, 5000), "on_close");
                  PB_CHECK(host.record(port).callbacks_after_close == 0, "nothing after on_close");
                }
                return "";
              }, false, dev);
            }, seconds(60)));
}

TEST_P(TcpKernel, AZeroWindowIsProbedAndTheTransferResumes) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              return with_engine(behaviours(), {}, [&](EngineHost& host) -> std::string {
                Socket s = tcp_socket(fam);
                // Set before connecting so that the window offered from the handshake on is
                // already small. Linux doubles the value to 8192 for its own overhead, still tiny
                // beside the 2 MiB the remote side wants to send.
                int small = 4096;
                ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                PB_CHECK(tcp_connect(s, fam, kSlowReader) == 0, "connect");
                uint16_t port = local_port(s);
                // Not reading: the window closes and the engine probes once a second.
                PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return r.probes >= 3; }, 8000),
                         "probes: " + std::to_string(host.record(port).probes));
                std::string got;
                // Reading at last opens the window again. Getting the full 2 MiB shows that the
                // transfer resumes by itself after the stall.
                long long n = receive_all(s, &got);
                PB_CHECK(n == 2 << 20, "downloaded " + std::to_string(n));
                PB_CHECK(host.wait_for(port, [](const FlowRecord& r) { return !r.sent_sha.empty(); }, 5000), "sent");
                PB_CHECK(host.record(port).sent_sha == got, "content");
                return "";
              }, false, dev);
            }, seconds(60)));
}

// Per-namespace stack settings of the application side.
struct StackCase {
  const char* name;
  // Pairs of path and value, written inside the child's own namespace before the socket is
  // created, so one case's settings do not carry over into the next.
  std::vector<std::pair<std::string, std::string>> sysctls;
  int maxseg;          // TCP_MAXSEG on the socket, 0 for none
  bool advmss_route;   // the test route carries advmss 536
  uint16_t mss;        // the engine's send MSS
  int syn_ack_header;  // 24 without window scaling, else 28
};

TEST_P(TcpKernel, StackVariationsNegotiateAsExpected) {
  int fam = family();
  Device dev = device();
  // Turning window scaling off removes its 3 option bytes and the padding byte, so the SYN-ACK
  // shrinks from 28 to 24. The last two rows make the app announce an MSS of 536 by different
  // means, and the engine's send MSS must drop from 1200 to match.
  std::vector<StackCase> cases = {
      {"no window scaling", {{"net/ipv4/tcp_window_scaling", "0"}}, 0, false, 1200, 24},
      {"timestamps off", {{"net/ipv4/tcp_timestamps", "0"}}, 0, false, 1200, 28},
      {"timestamps on", {{"net/ipv4/tcp_timestamps", "1"}}, 0, false, 1200, 28},
      {"ECN", {{"net/ipv4/tcp_ecn", "1"}}, 0, false, 1200, 28},
      {"TCP_MAXSEG 536", {}, 536, false, 536, 28},
      {"route advmss 536", {}, 0, true, 536, 28},
  };
  for (const StackCase& c : cases) {
    PB_EXPECT_CHILD(run_in_netns([&] {
                // The size 4 << 20 = 4194304 appears here, in the send and in the length check;
                // the three must change together.
                return with_engine(behaviours(4 << 20), {}, [&](EngineHost& host) -> std::string {
                  for (auto& [k, v] : c.sysctls) PB_CHECK(write_sysctl(k, v), "sysctl " + k);
                  if (c.advmss_route) {
                    // This string hides the outer dev, which names the kind of device; here it is
                    // the interface name that the ip command needs.
                    std::string dev;
                    // Tries utun0 to utun3 and keeps the first for which ip prints anything. If
                    // none does, dev stays empty and the route change below reports the failure.
                    for (int i = 0; i < 4 && dev.empty(); ++i) {
                      std::string out;
                      run_program({"/sbin/ip", "-o", "link", "show", "utun" + std::to_string(i)}, &out);
                      if (!out.empty()) dev = "utun" + std::to_string(i);
                    }
                    PB_CHECK(run_program({"/sbin/ip", fam == 4 ? "-4" : "-6", "route", "change",
                                          fam == 4 ? "10.77.0.0/16" : "fd00:77::/64", "dev", dev, "advmss", "536"}) == 0,
                             "advmss route");
                  }
                  Socket s = tcp_socket(fam);
                  // The MSS is announced in the SYN, so the option has to be set before connecting
                  // to affect what the engine negotiates.
                  if (c.maxseg) ::setsockopt(s.fd(), IPPROTO_TCP, TCP_MAXSEG, &c.maxseg, sizeof c.maxseg);
                  PB_CHECK(tcp_connect(s, fam, kBoth) == 0, "connect");
                  uint16_t port = local_port(s);
                  std::string sent, got;
                  long long n = -1;
                  std::thread reader([&] { n = receive_all(s, &got); });
                  bool ok = send_pattern(s, 4 << 20, &sent);
                  ::shutdown(s.fd(), SHUT_WR);
                  reader.join();
                  PB_CHECK(ok && n == 4 << 20, "transfer");
                  FlowRecord r = host.record(port);
                  PB_CHECK(r.received_sha == sent && r.sent_sha == got, "digests");
                  PB_CHECK(r.mss == c.mss, "mss " + std::to_string(r.mss));
                  PB_CHECK(r.syn_ack_header == c.syn_ack_header, "SYN-ACK header " + std::to_string(r.syn_ack_header));
                  // Without window scaling the 16-bit window field can offer at most 65535 bytes,
                  // so the congestion window is expected to stay within that. With scaling the
                  // limit does not apply.
                  PB_CHECK(r.window_scaling || r.max_cwnd <= 65535, "cwnd " + std::to_string(r.max_cwnd));
                  return "";
                }, false, dev);
              }, seconds(60)), c.name);
  }
}

TEST_P(TcpKernel, AFastOpenSynWithDataFallsBackToAPlainHandshake) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              return with_engine(behaviours(), {}, [&](EngineHost& host) -> std::string {
                // The value 5 combines bit 1, which enables the client side, with bit 4, which
                // allows data in the SYN without a cookie. Without the second the first connection
                // would only ask for a cookie.
                PB_CHECK(write_sysctl("net/ipv4/tcp_fastopen", "5"), "fastopen sysctl");  // client, no cookie
                Socket s = tcp_socket(fam);
                socklen_t len;
                // Also fills in len, which has no value before this call and is needed by sendto
                // below.
                sockaddr_storage to = remote_address(fam, kEcho, &len);
                const char msg[] = "data in the SYN";
                // MSG_FASTOPEN makes sendto connect and send in one step, so there is no separate
                // connect here; doing one first would leave no SYN to carry the data.
                ssize_t w = ::sendto(s.fd(), msg, sizeof msg, MSG_FASTOPEN, reinterpret_cast<sockaddr*>(&to), len);
                PB_CHECK(w == sizeof msg, std::string("sendto: ") + std::strerror(errno));
                char back[sizeof msg];
                PB_CHECK(::recv(s.fd(), back, sizeof back, MSG_WAITALL) == sizeof msg, "echo");
                PB_CHECK(std::memcmp(back, msg, sizeof msg) == 0, "echo content");
                FlowRecord r = host.record(local_port(s));
                PB_CHECK(r.syn_had_data, "the SYN carried data");
                // After a plain handshake the kernel sends the unacknowledged SYN data again as
                // normal data. The message is 16 bytes with its terminating zero, so a count of 32
                // would mean both copies were delivered.
                PB_CHECK(r.received == sizeof msg, "delivered once: " + std::to_string(r.received));
                return "";
              }, false, dev);
            }, seconds(60)));
}

TEST_P(TcpKernel, SmallExchangesKeepTheirOrder) {
  int fam = family();
  Device dev = device();
  PB_EXPECT_CHILD(run_in_netns([&] {
              // The echo port does not use the bulk size, so it can be 0 here.
              return with_engine(behaviours(0), {}, [&](EngineHost&) -> std::string {
                Socket s = tcp_socket(fam);
                PB_CHECK(tcp_connect(s, fam, kEcho) == 0, "connect");
                // Each message waits for its echo before the next is sent, so every round is a
                // short exchange of its own. Lengths run from 9 bytes for "message 0" to 11 for
                // "message 199", and the changing number exposes a stale or swapped reply.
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
              }, false, dev);
            }, seconds(60)));
}

INSTANTIATE_TEST_SUITE_P(Devices, TcpKernel,
                         ::testing::Combine(::testing::Values(4, 6), ::testing::Values(Device::plain, Device::offload)),
                         [](const auto& info) {
                           // Joins the two parameters into names such as IPv4_Plain and
                           // IPv6_Offload, which keeps all four combinations distinct.
                           return "IPv" + std::to_string(std::get<0>(info.param)) + "_" +
                                  device_name(std::get<1>(info.param));
                         });

// Loss, duplication, reordering and bit flips from the seeded shim between
// the TUN and the engine, in both directions.
struct ImpairCase {
  const char* name;
  Impairment impairment;
  // The amount sent in each direction: it sizes the remote source as well as the app's upload.
  uint64_t bytes;
};

// The address family, the device and the case.
class TcpImpaired : public ::testing::TestWithParam<std::tuple<int, Device, int>> {};

TEST_P(TcpImpaired, TransfersCompleteIntact) {
  int fam = std::get<0>(GetParam());
  Device dev = std::get<1>(GetParam());
  // The order matters outside this function: impaired_name labels the cases by position, and
  // impaired_params leaves out index 2 as the one with bit flips. The fixed seeds feed the shim's
  // random choices.
  std::vector<ImpairCase> cases = {
      {"1% loss", {.drop = 0.01, .seed = 11}, 2 << 20},
      {"3% loss", {.drop = 0.03, .seed = 12}, 512 << 10},
      {"duplication, reordering and bit flips",
       {.duplicate = 0.02, .reorder = 0.02, .bit_flip = 0.005, .reorder_ms = 3, .seed = 13}, 2 << 20},
      {"loss, duplication and reordering",
       {.drop = 0.01, .duplicate = 0.01, .reorder = 0.01, .reorder_ms = 3, .seed = 21}, 2 << 20},
  };
  const ImpairCase& c = cases[static_cast<size_t>(std::get<2>(GetParam()))];
  bool flips = c.impairment.bit_flip > 0;
  PB_EXPECT_CHILD(run_in_netns([&] {
    return with_engine(behaviours(c.bytes), c.impairment, [&](EngineHost& host) -> std::string {
      auto start = std::chrono::steady_clock::now();
      Socket s = tcp_socket(fam, 120);
      PB_CHECK(tcp_connect(s, fam, kBoth) == 0, "connect");
      uint16_t port = local_port(s);
      std::string sent, got;
      long long n = -1;
      // With both directions running at once, the impairments meet data and acknowledgements
      // travelling each way on a single connection.
      std::thread reader([&] { n = receive_all(s, &got); });
      bool ok = send_pattern(s, c.bytes, &sent, 3);
      ::shutdown(s.fd(), SHUT_WR);
      reader.join();
      PB_CHECK(ok && n == static_cast<long long>(c.bytes), "transfer: " + std::to_string(n));
      FlowRecord r = host.record(port);
      PB_CHECK(r.received_sha == sent && r.sent_sha == got, "digests");
      auto k = kernel_counters();
      // Only the cases that drop packets can demand shim drops and retransmissions; the one
      // without loss may finish with neither.
      if (c.impairment.drop > 0) {
        PB_CHECK(host.packets_dropped_by_shim() > 0, "the shim dropped packets");
        // No earlier snapshot is subtracted here, unlike in the bulk test, so the check relies on
        // the counters belonging to the namespace made for this run.
        PB_CHECK(k["Tcp.RetransSegs"] > 0, "the kernel retransmitted");
      }
      if (flips) {
        // A flipped bit can damage the TCP checksum, an address, the protocol number or a length,
        // and the kernel counts each under a different name. The sum accepts a rejection at
        // whichever layer noticed it first.
        long long rejected = k["Tcp.InCsumErrors"] + k["Ip.InHdrErrors"] + k["Ip6InHdrErrors"] +
                             k["Ip.InAddrErrors"] + k["Ip6InAddrErrors"] + k["Ip.InUnknownProtos"] +
                             k["Ip6InUnknownProtos"] + k["Ip.InDiscards"] + k["Ip6InDiscards"] +
                             k["Ip6InTruncatedPkts"] + k["Ip.InTruncatedPkts"];
        PB_CHECK(rejected > 0, "the kernel rejected flipped packets");
      }
      std::fprintf(stderr, "%s: %.2f s, %llu shim drops, %lld kernel retransmissions\n", c.name,
                   elapsed_s(start), static_cast<unsigned long long>(host.packets_dropped_by_shim()),
                   k["Tcp.RetransSegs"]);
      return "";
    }, flips, dev);
  }, seconds(200)), c.name);
}

// Turns a parameter tuple into a name: 6, offload and 3 give IPv6_Offload_LossDuplicateReorder.
// The table must have an entry for every case index that impaired_params produces, in the same
// order as the cases.
std::string impaired_name(const ::testing::TestParamInfo<std::tuple<int, Device, int>>& info) {
  static const char* const names[] = {"Loss1", "Loss3", "DuplicateReorderFlip", "LossDuplicateReorder"};
  return "IPv" + std::to_string(std::get<0>(info.param)) + "_" + device_name(std::get<1>(info.param)) + "_" +
         names[std::get<2>(info.param)];
}

// Every case on both devices, but bit flips only on the plain one: frames
// from an offloading device carry a partial checksum that the kernel leaves
// for the far end to complete, so a flip between the kernel and the engine
// is as invisible to both ends as it would be on the kernel's own loopback.
std::vector<std::tuple<int, Device, int>> impaired_params() {
  constexpr int kFlipCase = 2;
  std::vector<std::tuple<int, Device, int>> params;
  // Two families, two devices and four cases make 16 combinations; leaving out the flip case on
  // the offloading device for both families gives 14.
  for (int family : {4, 6}) {
    for (Device device : {Device::plain, Device::offload}) {
      // The limit of 4 has to match the number of cases in the test and of names in impaired_name.
      // A larger one would index past the end of both.
      for (int c = 0; c < 4; ++c) {
        if (device == Device::offload && c == kFlipCase) continue;
        params.emplace_back(family, device, c);
      }
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Shim, TcpImpaired, ::testing::ValuesIn(impaired_params()), impaired_name);

}  // namespace
}  // namespace mb::packet::test
