// The flow bridge driven by a scripted engine and scripted proxy
// connections, over the batched tunnel device on sockets and pipes that
// fail as a device would: the escape check, both directions' limits and
// back-pressure, the FIN's place, and every tunnel failure's sentence and
// reason. Needs no root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "helper/flow_bridge.h"
#include "packet/internal.h"
#include "tests/support/time_scale.h"

namespace mb::helper {
namespace {

// ---- A scripted engine -------------------------------------------------------

// Stands in for the packet engine: it answers capacity from a budget that
// its writes use up, and records what the bridge asked of it. The test
// plays the applications through its callbacks.
struct ScriptedEngine {
  void* ctx = nullptr;
  mrp_callbacks callbacks{};
  std::size_t capacity = std::numeric_limits<std::size_t>::max();  // bytes remoteData takes from now on
  std::map<std::uint64_t, std::size_t> delivered;                   // bytes taken per flow
  std::vector<std::string> log;                                     // "open 1", "abort 1", "close 1"
  std::vector<std::vector<std::uint8_t>> inputs;                    // packets read from the tunnel
  bool freed = false;
};

ScriptedEngine* scripted = nullptr;  // the engine the next create() returns

ScriptedEngine& engineOf(mrp_engine* engine) { return *reinterpret_cast<ScriptedEngine*>(engine); }

const EngineCalls kScriptedEngine{
    [](void* ctx, mrp_callbacks callbacks) {
      scripted->ctx = ctx;
      scripted->callbacks = callbacks;
      return reinterpret_cast<mrp_engine*>(scripted);
    },
    [](mrp_engine* e, const std::uint8_t* packet, std::size_t length) {
      engineOf(e).inputs.emplace_back(packet, packet + length);
      return 0;
    },
    [](mrp_engine*, std::uint64_t) {},
    [](mrp_engine* e, std::uint64_t id) { engineOf(e).log.push_back("open " + std::to_string(id)); },
    [](mrp_engine* e, std::uint64_t id, const std::uint8_t*, std::size_t length) {
      ScriptedEngine& s = engineOf(e);
      if (length > s.capacity) return -1;
      s.capacity -= length;
      s.delivered[id] += length;
      return 0;
    },
    [](mrp_engine* e, std::uint64_t) { return engineOf(e).capacity; },
    [](mrp_engine* e, std::uint64_t id) { engineOf(e).log.push_back("close " + std::to_string(id)); },
    [](mrp_engine* e, std::uint64_t id) { engineOf(e).log.push_back("abort " + std::to_string(id)); },
    [](mrp_engine* e) { engineOf(e).freed = true; },
};

// ---- Scripted proxy connections ----------------------------------------------

// What one scripted connection saw; it outlives the connection.
struct LinkRecord {
  std::string host;
  std::uint16_t port = 0;
  bool udp = false;
  bool started = false;
  bool closed = false;
  std::vector<std::string> log;   // "send <n>" and "fin", in order
  std::vector<bool> reading;      // every setReadEnabled
  std::size_t unsent = 0;         // what unsentBytes() answers
  FlowLink* link = nullptr;       // while the connection exists
  std::size_t sentBytes() const {
    std::size_t total = 0;
    for (const std::string& entry : log) {
      if (entry.rfind("send ", 0) == 0) total += std::stoul(entry.substr(5));
    }
    return total;
  }
};

class ScriptedLink final : public FlowLink {
 public:
  explicit ScriptedLink(std::shared_ptr<LinkRecord> record) : record_(std::move(record)) { record_->link = this; }
  ~ScriptedLink() override { record_->link = nullptr; }
  void start() override { record_->started = true; }
  void send(proxy::Bytes data) override { record_->log.push_back("send " + std::to_string(data.size())); }
  void finishWriting() override { record_->log.push_back("fin"); }
  void setReadEnabled(bool enabled) override { record_->reading.push_back(enabled); }
  void close() override { record_->closed = true; }
  std::size_t unsentBytes() const override { return record_->unsent; }

 private:
  std::shared_ptr<LinkRecord> record_;
};

// ---- The lab -----------------------------------------------------------------

constexpr const char* kServer = "192.0.2.10";
constexpr std::uint16_t kServerPort = 8388;

// An IPv4 UDP packet of `length` bytes whose payload starts with `mark`.
std::vector<std::uint8_t> udpPacket(std::size_t length, std::uint32_t mark = 0) {
  std::vector<std::uint8_t> p(length, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
  p[9] = 17;
  if (length >= 32) std::memcpy(p.data() + 28, &mark, sizeof mark);
  return p;
}

class BridgeLab : public ::testing::Test, public FlowBridge::Host {
 protected:
  BridgeLab() : queue_(io_), bridge_(queue_, fairUse_, *this, kScriptedEngine) { scripted = &engine_; }

  // Starts the bridge over `fd` as its tunnel device (taken).
  void start(int fd, bool ring = false) {
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    mr_tun_io* device = packet::adopt_tun_io(fd, ring);
    ASSERT_NE(device, nullptr);
    bridge_.start(FlowBridge::Tunnel(device), kServer, kServerPort);
  }
  // Over one end of a datagram socket pair; the test holds the other.
  void startOnSocketPair(bool ring = false) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    peer_ = pair[1];
    ASSERT_EQ(::fcntl(peer_, F_SETFL, O_NONBLOCK), 0);
    start(pair[0], ring);
  }
  ~BridgeLab() override {
    bridge_.stop();
    bridge_.closeTunnel();
    if (peer_ >= 0) ::close(peer_);
  }

  void bridgeFailed(const std::string& message, vpn::FailureReason reason) override {
    if (failure_) return;
    failure_ = {message, vpn::reasonWord(reason)};
    bridge_.stop();  // as the runtime's clean-up does
  }
  std::unique_ptr<FlowLink> connect(const std::string& host, std::uint16_t port, bool udp) override {
    auto record = std::make_shared<LinkRecord>();
    record->host = host;
    record->port = port;
    record->udp = udp;
    links_.push_back(record);
    return std::make_unique<ScriptedLink>(record);
  }

  // Runs what is queued, including what that queues.
  void settle() {
    io_.restart();
    io_.poll();
  }
  // The applications' side, as the engine reports it within one call.
  void appOpens(std::uint64_t id, const char* host, std::uint16_t port, bool udp = false) {
    engine_.callbacks.on_open(engine_.ctx, id, host, port, udp ? 1 : 0);
    settle();
  }
  void appSends(std::uint64_t id, std::size_t length) {
    std::vector<std::uint8_t> bytes(length, 0x61);
    engine_.callbacks.on_data(engine_.ctx, id, bytes.data(), bytes.size());
  }
  void appFinishes(std::uint64_t id) { engine_.callbacks.on_fin(engine_.ctx, id); }
  void engineOutputs(const std::vector<std::uint8_t>& packet) {
    engine_.callbacks.on_output(engine_.ctx, packet.data(), packet.size());
  }
  // The proxy's side of the latest connection.
  void proxyDelivers(LinkRecord& record, std::size_t length) {
    ASSERT_NE(record.link, nullptr);
    std::vector<std::uint8_t> bytes(length, 0x62);
    auto call = record.link->onData;
    call(proxy::ByteView(bytes.data(), bytes.size()));
    settle();
  }
  LinkRecord& openReadyFlow(std::uint64_t id, bool udp = false) {
    appOpens(id, "198.51.100.7", 443, udp);
    LinkRecord& record = *links_.back();
    auto ready = record.link->onReady;
    ready();
    settle();
    return record;
  }
  // Fills the peer's receive queue until the device's writes would block.
  void blockDevice(int fd) {
    const std::vector<std::uint8_t> filler(64, 0);
    while (::send(fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  asio::io_context io_;
  proxy::SerialQueue queue_;
  FairUse fairUse_;
  ScriptedEngine engine_;
  FlowBridge bridge_;
  int peer_ = -1;
  std::vector<std::shared_ptr<LinkRecord>> links_;
  struct Failure {
    std::string message;
    std::string reason;
  };
  std::optional<Failure> failure_;
};

// ---- The escape check ----------------------------------------------------------

TEST_F(BridgeLab, AFlowTowardsTheProxyServerItselfFailsTheSessionAndNothingElseDoes) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool escapes;
  };
  const Case cases[] = {
      {"192.0.2.10", kServerPort, true},
      {"192.0.2.10", 443, false},            // the server, another port
      {"192.0.2.11", kServerPort, false},    // another address, the server's port
      {"::ffff:192.0.2.10", kServerPort, false},  // an IPv6 form is another address
  };
  startOnSocketPair();
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    if (c.escapes) continue;
    SCOPED_TRACE(c.host);
    const std::size_t before = links_.size();
    appOpens(id++, c.host, c.port);
    EXPECT_EQ(links_.size(), before + 1);
    EXPECT_TRUE(links_.back()->started);
    EXPECT_FALSE(failure_);
  }
  const std::size_t before = links_.size();
  appOpens(id, kServer, kServerPort);
  EXPECT_EQ(links_.size(), before);  // no connection for it
  ASSERT_TRUE(failure_);
  EXPECT_EQ(failure_->message, "The proxy escape route changed. Reconnect the VPN.");
  EXPECT_EQ(failure_->reason, "proxy-escape");
}

TEST_F(BridgeLab, TheEscapeCheckComparesAddressesNotTheirSpelling) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  peer_ = pair[1];
  ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
  bridge_.start(FlowBridge::Tunnel(packet::adopt_tun_io(pair[0], false)), "2001:db8::1", 443);
  appOpens(1, "2001:db8:0:0::1", 443);
  ASSERT_TRUE(failure_);
  EXPECT_EQ(failure_->reason, "proxy-escape");
}

// ---- Downloads -----------------------------------------------------------------

TEST_F(BridgeLab, AFlowWithMoreDownloadWaitingThanItsLimitIsAbortedAlone) {
  startOnSocketPair();
  engine_.capacity = 0;  // the applications read nothing
  LinkRecord& stuck = openReadyFlow(1);
  LinkRecord& other = openReadyFlow(2);
  for (int i = 0; i < 256; ++i) proxyDelivers(stuck, 65536);  // exactly 16,777,216 waiting
  EXPECT_FALSE(stuck.closed);
  proxyDelivers(stuck, 1);
  EXPECT_TRUE(stuck.closed);
  EXPECT_EQ(engine_.log, (std::vector<std::string>{"open 1", "open 2", "abort 1"}));
  EXPECT_FALSE(other.closed);
  EXPECT_EQ(bridge_.flowCount(), 1u);
  EXPECT_FALSE(failure_);
}

TEST_F(BridgeLab, ATcpFlowPausesItsProxyReadingAtThePauseMarkAndResumesAtTheResumeMark) {
  startOnSocketPair();
  engine_.capacity = 0;
  LinkRecord& flow = openReadyFlow(1);
  for (int i = 0; i < 13; ++i) proxyDelivers(flow, 10000);
  proxyDelivers(flow, 1072);  // 131,072 waiting
  EXPECT_EQ(flow.reading, std::vector<bool>{false});
  for (int i = 0; i < 6; ++i) proxyDelivers(flow, 10000);  // 191,072 waiting; paused once
  EXPECT_EQ(flow.reading, std::vector<bool>{false});

  engine_.capacity = 191072 - 65536;  // the application takes all but 65,536
  bridge_.tick();
  EXPECT_EQ(engine_.delivered[1], 191072u - 65536u);
  EXPECT_EQ(flow.reading, std::vector<bool>{false});
  engine_.capacity = 1;  // ...and one byte more
  bridge_.tick();
  EXPECT_EQ(flow.reading, (std::vector<bool>{false, true}));
}

TEST_F(BridgeLab, AUdpDatagramLargerThanTheEngineTakesAbortsItsFlowAndOthersEnterWhole) {
  struct Case {
    std::size_t datagram;
    bool aborted;
  };
  const Case cases[] = {{65507, false}, {65508, true}, {70000, true}};
  startOnSocketPair();
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    engine_.capacity = 65507;  // what an IPv4 flow takes
    LinkRecord& flow = openReadyFlow(id, true);
    proxyDelivers(flow, c.datagram);
    EXPECT_EQ(flow.closed, c.aborted);
    EXPECT_EQ(engine_.log.back(), (c.aborted ? "abort " : "open ") + std::to_string(id));
    EXPECT_EQ(engine_.delivered[id], c.aborted ? 0 : c.datagram);
    ++id;
  }
  EXPECT_FALSE(failure_);
}

TEST_F(BridgeLab, TheProxysCloseReachesTheEngineAfterEverythingWaiting) {
  startOnSocketPair();
  engine_.capacity = 0;
  LinkRecord& flow = openReadyFlow(1);
  proxyDelivers(flow, 50000);
  auto closed = flow.link->onClose;
  closed();
  settle();
  EXPECT_EQ(engine_.log.back(), "open 1");  // bytes still wait
  engine_.capacity = 50000;
  bridge_.tick();
  EXPECT_EQ(engine_.delivered[1], 50000u);
  EXPECT_EQ(engine_.log.back(), "close 1");
  EXPECT_TRUE(flow.closed);
}

// ---- Uploads -------------------------------------------------------------------

TEST_F(BridgeLab, TheApplicationsFinLeavesAfterItsQueuedChunksOrAtOnce) {
  startOnSocketPair();
  LinkRecord& idle = openReadyFlow(1);
  appFinishes(1);
  settle();
  EXPECT_EQ(idle.log, std::vector<std::string>{"fin"});

  LinkRecord& busy = openReadyFlow(2);
  busy.unsent = kMaxUnsentPerFlow;  // its connection holds the chunks back
  for (int i = 0; i < 3; ++i) appSends(2, 70000);
  appFinishes(2);
  settle();
  EXPECT_TRUE(busy.log.empty());
  busy.unsent = 0;
  bridge_.tick();
  ASSERT_FALSE(busy.log.empty());
  EXPECT_EQ(busy.log.back(), "fin");
  EXPECT_EQ(std::count(busy.log.begin(), busy.log.end(), "fin"), 1);
  EXPECT_EQ(busy.sentBytes(), 210000u);
}

TEST_F(BridgeLab, TheTunnelIsNotReadWhileMoreUploadBytesWaitThanItsLimit) {
  startOnSocketPair();
  LinkRecord& flow = openReadyFlow(1);
  flow.unsent = kMaxUnsentPerFlow;
  for (int i = 0; i < 10; ++i) appSends(1, 100000);  // exactly 1,000,000 held
  settle();
  EXPECT_FALSE(bridge_.tunnelReadSuspended());
  appSends(1, 1);
  settle();
  EXPECT_TRUE(bridge_.tunnelReadSuspended());

  // A packet that arrives meanwhile stays in the device.
  std::vector<std::uint8_t> frame(packet::kVnetHeader, 0);
  const std::vector<std::uint8_t> packet = udpPacket(60, 7);
  frame.insert(frame.end(), packet.begin(), packet.end());
  ASSERT_EQ(::send(peer_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  io_.restart();
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(engine_.inputs.empty());

  flow.unsent = 0;  // the connection takes the bytes; the tunnel is read again
  bridge_.tick();
  EXPECT_EQ(flow.sentBytes(), 1000001u);
  EXPECT_FALSE(bridge_.tunnelReadSuspended());
  io_.restart();
  const auto read = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(5));
  while (engine_.inputs.empty() && std::chrono::steady_clock::now() < read) io_.run_for(std::chrono::milliseconds(5));
  ASSERT_EQ(engine_.inputs.size(), 1u);
  EXPECT_EQ(engine_.inputs[0], packet);
}

// ---- The tunnel device's failures ----------------------------------------------

class TunnelFailures : public BridgeLab, public ::testing::WithParamInterface<bool> {
 protected:
  bool ring() const { return GetParam(); }
  // Runs the loop until the bridge reports a failure (or a busy machine's
  // bound passes), then checks it.
  void expectFailure(const char* message, const char* reason) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(5));
    while (!failure_ && std::chrono::steady_clock::now() < deadline) io_.run_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(failure_) << "expected: " << message;
    EXPECT_EQ(failure_->message, message);
    EXPECT_EQ(failure_->reason, reason);
  }
  // Over a socket pair whose receiver holds as much as it takes: the
  // device's writes would block until the test reads.
  void startBlocked() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    peer_ = pair[1];
    blockDevice(pair[0]);
    start(pair[0], ring());
  }
  void runFor(int milliseconds) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(milliseconds));
  }
};

TEST_P(TunnelFailures, AReadOfNoBytesIsATunnelThatClosed) {
  startOnSocketPair(ring());
  ASSERT_EQ(::send(peer_, "", 0, 0), 0);
  runFor(50);
  expectFailure("The native tunnel closed unexpectedly.", "tun-read");
}

TEST_P(TunnelFailures, AFailedReadKeepsItsSentence) {
  // A UDP socket towards a port nobody listens on: its read reports the
  // refusal.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);  // the port is free again
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  start(fd, ring());
  runFor(50);
  expectFailure("Reading the native tunnel failed.", "tun-read");
}

TEST_P(TunnelFailures, AFailedWriteKeepsItsSentence) {
  startOnSocketPair(ring());
  ::close(std::exchange(peer_, -1));  // nobody receives
  engineOutputs(udpPacket(100));
  runFor(20);
  expectFailure("Writing to the native tunnel failed.", "tun-write");
}

TEST_P(TunnelFailures, AShortWriteFails) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  peer_ = pipe[0];
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_EQ(::fcntl(pipe[1], F_SETPIPE_SZ, page), page);
  start(pipe[1], ring());
  engineOutputs(udpPacket(static_cast<std::size_t>(page) * 2));  // more than the pipe holds
  runFor(20);
  expectFailure("A native tunnel packet was only partially written.", "tun-write");
}

TEST_P(TunnelFailures, AWriteThatWouldBlockKeepsThePacketsInOrder) {
  startBlocked();
  for (std::uint32_t mark = 0; mark < 100; ++mark) engineOutputs(udpPacket(100, mark));
  runFor(20);
  EXPECT_FALSE(failure_);
  // The receiver drains its queue: the filler first, then every packet.
  std::vector<std::uint32_t> marks;
  std::vector<std::uint8_t> buffer(2048);
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(1));
  while (marks.size() < 100 && std::chrono::steady_clock::now() < deadline) {
    ssize_t n;
    while ((n = ::recv(peer_, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
      if (n == static_cast<ssize_t>(packet::kVnetHeader + 100)) {
        std::uint32_t mark;
        std::memcpy(&mark, buffer.data() + packet::kVnetHeader + 28, sizeof mark);
        marks.push_back(mark);
      }
    }
    runFor(5);
  }
  ASSERT_EQ(marks.size(), 100u);
  for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(marks[i], i);
  EXPECT_FALSE(failure_);
}

// A writer that cannot write keeps up to 4096 packets and 4194304 bytes;
// one packet past either bound fails the tunnel.
TEST_P(TunnelFailures, TheOutputQueueOverflowsPastEitherBound) {
  struct Case {
    const char* name;
    std::vector<std::size_t> fill;  // the sizes of the packets that fit exactly
  };
  std::vector<std::size_t> packets(4096, 40);
  std::vector<std::size_t> bytes(64, 65000);  // 4,160,000 bytes
  bytes.push_back(4194304 - 4160000);
  const Case cases[] = {{"4096 packets", packets}, {"4194304 bytes", bytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row on a tunnel of its own.
    bridge_.stop();
    bridge_.closeTunnel();
    if (peer_ >= 0) ::close(std::exchange(peer_, -1));
    failure_.reset();
    startBlocked();
    for (std::size_t i = 0; i < c.fill.size(); ++i) engineOutputs(udpPacket(c.fill[i], static_cast<std::uint32_t>(i)));
    runFor(20);
    EXPECT_FALSE(failure_);
    engineOutputs(udpPacket(20));
    runFor(20);
    expectFailure("The native tunnel's output queue overflowed.", "tun-write");
  }
}

INSTANTIATE_TEST_SUITE_P(Device, TunnelFailures, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithIoUring") : std::string("OneFramePerCall");
                         });

}  // namespace
}  // namespace mb::helper
