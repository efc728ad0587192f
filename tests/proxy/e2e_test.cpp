// End-to-end tests against the real peers that tests/peers/proxy/run.sh
// starts in the test's own network namespace (ss-server, v2ray, trojan,
// socat TLS echo peers and the destination servers).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "tests/support/run_until.h"
#include "tests/support/time_scale.h"
#include "proxy/app_probe.h"
#include "proxy/error.h"
#include "proxy/net_transport.h"
#include "proxy/probe.h"
#include "proxy/proxy.h"
#include "proxy/websocket.h"

namespace mb::proxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVMessUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kVLESSUuid = "27848739-7e62-4138-9fd3-098a63964b6b";
// A well-formed UUID, so that it gets through parsing and is turned down only by the peer.
constexpr const char* kWrongUuid = "00000000-0000-4000-8000-000000000000";
constexpr std::uint16_t kHangingPort = 9555;  // a listener that never accepts
constexpr std::uint16_t kEchoPort = 7007;
constexpr std::uint16_t kUdpEchoPort = 5353;

// Runs `io` until `done` holds or `limit` (stretched by the tests' time
// scale) passes.
void runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Returns nothing when the time runs out, so each caller has to check its own condition
  // afterwards. With a condition that is never true, it simply runs the context for the given
  // time.
  const auto deadline = std::chrono::steady_clock::now() + mb::test::scaled(limit);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Short slices let the condition be checked again even while no handler is due.
    io.run_for(5ms);
    // A context that runs out of work stops, and later calls would return at once without running
    // anything posted since.
    if (io.stopped()) io.restart();
  }
}

// The base of every node here: a server on loopback with UDP allowed. The helpers below add only
// what their protocol needs.
ProxyNode node(const std::string& type, std::uint16_t port) {
  ProxyNode n;
  n.id = n.name = type + std::to_string(port);
  n.type = type;
  n.server = "127.0.0.1";
  n.port = port;
  n.udp = true;
  return n;
}

ProxyNode ss(std::uint16_t port, const std::string& cipher, const std::string& password = "ss-pw") {
  ProxyNode n = node("ss", port);
  n.cipher = cipher;
  n.password = password;
  return n;
}

// The rows called aead pass an alterId of 0, and those called legacy pass 4. This number is all
// that separates the two forms on the client side.
ProxyNode vmess(std::uint16_t port, std::int64_t alterId, const std::string& cipher, const char* uuid = kVMessUuid) {
  ProxyNode n = node("vmess", port);
  n.uuid = uuid;
  n.alterId = alterId;
  n.cipher = cipher;
  return n;
}

ProxyNode vless(std::uint16_t port, const char* uuid = kVLESSUuid) {
  ProxyNode n = node("vless", port);
  n.uuid = uuid;
  return n;
}

// Leaves tls unset. Rows that want TLS use the node as it is, while the plain ones have to set tls
// to false themselves.
ProxyNode trojan(std::uint16_t port, const std::string& password = "trojan-pw") {
  ProxyNode n = node("trojan", port);
  n.password = password;
  n.serverName = "proxy.test";
  return n;
}

// Takes the node by value and returns it, so the wrappers nest, as in withTls(withWs(vless(10017),
// "/vlx")). The default name is replaced where a test needs a mismatch or an empty name.
ProxyNode withTls(ProxyNode n, const std::string& serverName = "proxy.test") {
  n.tls = true;
  n.serverName = serverName;
  return n;
}

ProxyNode withWs(ProxyNode n, const std::string& path) {
  n.network = "ws";
  n.wsPath = path;
  return n;
}

// A probe's own limit, in seconds, for a probe that should answer: stretched
// by the tests' time scale. (A probe that should end by its limit keeps a
// short one.)
double answerLimit(double seconds) { return seconds * mb::test::timeScale(); }

// Every probe of the list at once on one context; the outcome of each is
// "204" or the error's sentence.
std::map<std::string, std::string> probeAll(const std::vector<std::pair<std::string, ProxyNode>>& rows, double limit,
                                            const std::string& host = "127.0.0.1") {
  // This setting outlives the call, so it is written every time and no test inherits the host of
  // the one before.
  setConnectivityCheckHostForTesting(host);
  asio::io_context io;
  std::map<std::string, std::string> outcomes;
  for (const auto& [label, n] : rows) {
    // The label is copied into the callback, because the loop variable is gone by the time a probe
    // finishes.
    probeEgress(io, n, limit, [&outcomes, label = label](ProbeOutcome outcome) {
      outcomes[label] = outcome.error ? errorText(outcome.error) : "204";
    });
  }
  // Waits 5 seconds longer than the probes' own limit, so that they report their timeouts
  // themselves: a limit of 1.5 gives 6500 ms before scaling. Labels must be unique, since two
  // equal ones would keep the map smaller than the list and use up the whole wait.
  runUntil(io, [&] { return outcomes.size() == rows.size(); },
           std::chrono::milliseconds(static_cast<int>(limit * 1000) + 5000));
  return outcomes;
}

// What one connection reported. Pieces are kept apart as they arrived, which lets the UDP test
// check datagram boundaries, and closes is a counter so that a second onClose would be noticed.
struct Exchange {
  std::vector<Bytes> received;
  std::string error;
  bool ready = false;
  int closes = 0;
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const Bytes& b : received) n += b.size();
    return n;
  }
  std::string text() const {
    std::string s;
    for (const Bytes& b : received) s.append(b.begin(), b.end());
    return s;
  }
};

// With no enough function, the exchange runs until the connection closes or the limit passes.
struct ExchangeOptions {
  bool udp = false;
  bool finish = false;                          // finishWriting after the writes
  std::function<bool(const Exchange&)> enough;  // stop waiting once true
  std::chrono::milliseconds limit = 10s;
};

Exchange exchange(const ProxyNode& n, const std::string& host, std::uint16_t port, const std::vector<Bytes>& writes,
                  ExchangeOptions options = {}) {
  asio::io_context io;
  SerialQueue queue(io);
  Exchange result;
  auto connection = ProxyConnection::create(n, host, port, options.udp, queue);
  connection->onReady = [&] { result.ready = true; };
  connection->onData = [&](ByteView data) { result.received.push_back(toBytes(data)); };
  connection->onError = [&](std::exception_ptr e) { result.error = errorText(e); };
  connection->onClose = [&] { ++result.closes; };
  connection->start();
  // Sent straight after start, before the connection can be ready, so each exchange also relies on
  // early writes being held and delivered later.
  for (const Bytes& w : writes) connection->send(w);
  if (options.finish) connection->finishWriting();
  runUntil(io, [&] { return result.closes > 0 || (options.enough && options.enough(result)); }, options.limit);
  // Called even if the connection has already closed; tests that expect closes to be 1 thereby
  // also check that this adds no second onClose.
  connection->close();
  // The callbacks refer to locals of this function, so the close is given time to come through
  // before they go out of scope.
  runUntil(io, [&] { return result.closes > 0; }, 1s);
  return result;
}

// Gives 0 until the blank line that ends the headers has arrived, then counts the bytes after its
// 4 characters. No transfer encoding is decoded, so it fits only bodies sent as they are.
std::size_t httpBodyLength(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? 0 : response.size() - end - 4;
}

// The udp flag describes the peer's side of the row. It is separate from the node's own udp
// setting, which node() turns on for all of them.
struct Row {
  std::string label;
  ProxyNode node;
  bool udp;  // the peer carries UDP for this row
};

// The port chooses the peer, and the rest of the node has to agree with how that peer is set up.
// Every row must work as a TCP proxy; three tests walk this list, so a new row is probed, used for
// a download and, if marked, for UDP. Labels have to stay unique because probeAll uses them as
// keys.
std::vector<Row> matrix() {
  return {
      {"ss-server aes-256-gcm tcp", ss(8388, "aes-256-gcm"), true},
      {"ss-server chacha20 tcp", ss(8389, "chacha20-ietf-poly1305"), true},
      {"ss-server aes-128-gcm tcp", ss(8390, "aes-128-gcm"), true},
      {"v2ray ss tcp", ss(10008, "aes-128-gcm"), true},
      {"v2ray ss tls", withTls(ss(10013, "aes-128-gcm")), false},
      {"v2ray ss ws", withWs(ss(10009, "chacha20-poly1305"), "/ss"), false},
      {"v2ray ss ws+tls", withTls(withWs(ss(10014, "aes-256-gcm"), "/ssx")), false},
      {"vmess aead aes tcp", vmess(10001, 0, "aes-128-gcm"), true},
      {"vmess aead chacha tcp", vmess(10001, 0, "chacha20-poly1305"), true},
      {"vmess legacy aes tcp", vmess(10002, 4, "auto"), true},
      {"vmess legacy chacha tcp", vmess(10002, 4, "chacha20-ietf-poly1305"), false},
      {"vmess tls", withTls(vmess(10015, 0, "auto")), false},
      {"vmess ws", withWs(vmess(10016, 0, "chacha20-poly1305"), "/vmw"), false},
      {"vmess aead ws+tls", withTls(withWs(vmess(10010, 0, "aes-128-gcm"), "/vm")), true},
      {"vmess legacy ws+tls", withTls(withWs(vmess(10010, 4, "chacha20-poly1305"), "/vm")), false},
      {"vless tcp", vless(10003), true},
      {"vless tls", withTls(vless(10004)), false},
      {"vless ws with query", withWs(vless(10005), "/vl?ed=2048"), false},
      {"vless ws+tls", withTls(withWs(vless(10017), "/vlx")), true},
      {"vless tls self-signed skipCertVerify",
       [] {
         // The certificate on this port is self-signed, and TlsNamesAndSelfSignedCertificates
         // shows the same node failing without skipCertVerify.
         ProxyNode n = withTls(vless(10012), "other.test");
         n.skipCertVerify = true;
         return n;
       }(),
       false},
      {"trojan tcp", [] { ProxyNode n = trojan(10011); n.tls = false; return n; }(), false},
      {"trojan tls", trojan(10006), true},
      {"trojan ws", [] { ProxyNode n = withWs(trojan(10018), "/tjw"); n.tls = false; return n; }(), false},
      {"trojan ws+tls", withWs(trojan(10007), "/tj"), false},
      {"trojan-gfw tls", trojan(10443), true},
  };
}

TEST(ProxyEndToEnd, EveryProtocolAndTransportProbesHttp204) {
  std::vector<std::pair<std::string, ProxyNode>> rows;
  for (const Row& row : matrix()) rows.emplace_back(row.label, row.node);
  const auto outcomes = probeAll(rows, answerLimit(8));
  // A probe that never reported has no entry, and at() then throws, so a missing outcome cannot
  // pass unnoticed.
  for (const Row& row : matrix()) EXPECT_EQ(outcomes.at(row.label), "204") << row.label;
}

TEST(ProxyEndToEnd, EveryProtocolAndTransportDownloadsOneMebibyte) {
  const Bytes request = toBytes("GET /bytes/1048576 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  for (const Row& row : matrix()) {
    ExchangeOptions options;
    // Stops at 1 MiB or more, while the check below wants exactly 1048576, so surplus bytes that
    // came with the last piece still fail the row.
    options.enough = [](const Exchange& e) { return httpBodyLength(e.text()) >= 1048576; };
    const Exchange e = exchange(row.node, "127.0.0.1", 80, {request}, options);
    EXPECT_EQ(httpBodyLength(e.text()), 1048576u) << row.label << ": " << e.error;
    EXPECT_EQ(e.error, "") << row.label;
  }
}

TEST(ProxyEndToEnd, UdpRoundTripsWherePeersCarryThem) {
  for (const Row& row : matrix()) {
    if (!row.udp) continue;
    ExchangeOptions options;
    options.udp = true;
    // Each onData call adds one entry, so two entries mean two datagrams. Had they been merged
    // into one piece, the wait would run out and the count would be wrong.
    options.enough = [](const Exchange& e) { return e.received.size() >= 2; };
    const Exchange e = exchange(row.node, "127.0.0.1", kUdpEchoPort,
                                {toBytes("first datagram"), Bytes(1200, 0x42)}, options);
    // Must be an assertion, since the lines after it index both entries. A failure ends the test,
    // and later rows are not tried.
    ASSERT_EQ(e.received.size(), 2u) << row.label << ": " << e.error;
    EXPECT_EQ(e.received[0], toBytes("first datagram")) << row.label;
    EXPECT_EQ(e.received[1], Bytes(1200, 0x42)) << row.label;
  }
}

// Finishing the write side right after the request must not cut off the answer still on its way.
// No enough function is given, so each row runs until the peer ends the connection.
TEST(ProxyEndToEnd, HalfCloseStillDeliversTheResponseFromV2ray) {
  const Bytes request = toBytes("GET /generate_204 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::vector<std::pair<std::string, ProxyNode>> rows = {
      {"vmess end chunk", vmess(10001, 0, "aes-128-gcm")},
      {"vless", vless(10003)},
      {"trojan over tls", trojan(10006)},
  };
  for (const auto& [label, n] : rows) {
    ExchangeOptions options;
    options.finish = true;
    const Exchange e = exchange(n, "127.0.0.1", 80, {request}, options);
    EXPECT_EQ(e.text().substr(0, 12), "HTTP/1.1 204") << label << ": " << e.error;
    // exchange() calls close() once more after the peer's close, and that must not be reported
    // again.
    EXPECT_EQ(e.closes, 1) << label;
  }
}

TEST(ProxyEndToEnd, IPv6DestinationThroughVless) {
  const Exchange e = exchange(vless(10003), "::1", 80,
                              {toBytes("GET /generate_204 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")});
  EXPECT_EQ(e.text().substr(0, 12), "HTTP/1.1 204") << e.error;
}

TEST(ProxyEndToEnd, WrongCredentialsFailAsEachPeerBehaves) {
  const char* closedEarly = "The proxy closed before a valid HTTP egress response.";
  const char* timeout = "The proxy connection timed out";
  // The error depends on what the peer does with a bad login. One that keeps the connection open
  // and silent is seen as a timeout, one that hangs up as an early close, and one that answers
  // with a page of its own as a wrong response. The remaining rows fail before or during the
  // connection setup.
  const std::vector<std::tuple<std::string, ProxyNode, std::string>> rows = {
      {"ss-server drains", ss(8390, "aes-128-gcm", "wrong"), timeout},
      {"v2ray ss drains", ss(10008, "aes-128-gcm", "wrong"), timeout},
      {"vmess aead drains", vmess(10001, 0, "auto", kWrongUuid), timeout},
      {"vmess legacy drains", vmess(10002, 4, "auto", kWrongUuid), timeout},
      {"vless closes", vless(10003, kWrongUuid), closedEarly},
      {"v2ray trojan closes", trojan(10006, "wrong"), closedEarly},
      {"trojan-gfw answers from its fallback", trojan(10443, "wrong"),
       "The proxy did not return the expected HTTP egress response."},
      {"wrong ws path", withWs(vless(10005), "/nope"), "The server refused the WebSocket upgrade (HTTP 404)"},
      {"refused port", ss(9, "aes-128-gcm"),
       "TCP dial failed after 1 address(es) (IPv4 preferred); last error: Connection refused"},
      {"hanging connect", ss(kHangingPort, "aes-128-gcm"), timeout},
      {"unsupported type sends nothing", node("http", 9), "Unsupported proxy protocol"},
      {"unresolvable server",
       [] {
         ProxyNode n = vless(10003);
         n.server = "nothing.invalid";
         return n;
       }(),
       "The proxy server name could not be resolved"},
  };
  // Rows that end by the deadline get a short one; the others answer at once.
  std::vector<std::pair<std::string, ProxyNode>> draining, answering;
  // The expected text decides the group, so a new row that should time out is sorted correctly
  // without a further flag.
  for (const auto& [label, n, expected] : rows) (expected == timeout ? draining : answering).emplace_back(label, n);
  auto outcomes = probeAll(draining, 1.5);
  // merge moves over only labels that are not there yet, so these must be unique across both
  // groups.
  outcomes.merge(probeAll(answering, answerLimit(5)));
  for (const auto& [label, n, expected] : rows) EXPECT_EQ(outcomes.at(label), expected) << label;
}

TEST(ProxyEndToEnd, TlsNamesAndSelfSignedCertificates) {
  const auto outcomes = probeAll(
      {
          {"wrong name", withTls(vless(10004), "wrong.test")},
          {"self-signed", withTls(vless(10012), "other.test")},
          {"ip san", withTls(vless(10004), "")},
          {"name through hosts", [] { ProxyNode n = withTls(vless(10004)); n.server = "proxy.test"; return n; }()},
      },
      answerLimit(5));
  EXPECT_EQ(outcomes.at("wrong name"),
            "TCP dial failed after 1 address(es) (IPv4 preferred); last error: certificate verify failed (hostname "
            "mismatch)");
  EXPECT_EQ(outcomes.at("self-signed"),
            "TCP dial failed after 1 address(es) (IPv4 preferred); last error: certificate verify failed "
            "(self-signed certificate)");
  EXPECT_EQ(outcomes.at("ip san"), "204");
  EXPECT_EQ(outcomes.at("name through hosts"), "204");
}

// Each loopback address stands for a server with its own kind of bad answer, so changing the
// destination host is enough to select the case. The proxy in between is a working one throughout.
TEST(EgressProbe, JudgesTheStatusLineStrictly) {
  const std::vector<std::pair<std::string, std::string>> destinations = {
      {"127.0.0.2", "The proxy did not return the expected HTTP egress response."},
      {"127.0.0.3", "The proxy did not return the expected HTTP egress response."},
      {"127.0.0.4", "The proxy did not return the expected HTTP egress response."},
      {"127.0.0.5", "The proxy exceeded its bounded buffering limit"},
      {"127.0.0.6", "The proxy closed before a valid HTTP egress response."},
      {"127.0.0.7", "The proxy connection timed out"},
  };
  for (const auto& [host, expected] : destinations) {
    // Only the silent server waits for the limit; the others answer at once.
    const double limit = host == "127.0.0.7" ? 0.5 : answerLimit(5);
    EXPECT_EQ(probeAll({{"x", vless(10003)}}, limit, host).at("x"), expected) << host;
  }
  // Taken before the probe exists, so the elapsed time covers everything the probe does. A correct
  // latency is above zero and below this figure.
  const auto started = std::chrono::steady_clock::now();
  setConnectivityCheckHostForTesting("127.0.0.1");
  asio::io_context io;
  std::optional<ProbeOutcome> outcome;
  // The test keeps no handle on the probe, so it has to stay alive by itself until it has
  // reported.
  HTTPProxyProbe::create(io, vless(10003), answerLimit(5), [&](ProbeOutcome o) { outcome = o; })->start();
  runUntil(io, [&] { return outcome.has_value(); }, 6s);
  ASSERT_TRUE(outcome && !outcome->error);
  EXPECT_GT(outcome->latencyMs, 0);
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(outcome->latencyMs, elapsedMs);
}

// Thousands of salts through ss-server: run.sh fails the suite if ss-server
// ever logs a repeated salt.
TEST(ProxyEndToEnd, ManyShadowsocksConnectionsAndPacketsNeverRepeatASalt) {
  std::vector<std::pair<std::string, ProxyNode>> probes;
  for (int i = 0; i < 600; ++i) {
    // The remainder spreads the probes evenly: i = 0, 1, 2 give ports 8388, 8389 and 8390. The
    // cipher has to follow the port, since each of them serves only one.
    const std::uint16_t port = static_cast<std::uint16_t>(8388 + i % 3);
    const char* cipher = port == 8388 ? "aes-256-gcm" : port == 8389 ? "chacha20-ietf-poly1305" : "aes-128-gcm";
    probes.emplace_back(std::to_string(i), ss(port, cipher));
  }
  // 200 connections at a time. The end of each part is computed without a check, so the total has
  // to stay a multiple of 200, as 600 is.
  for (std::size_t batch = 0; batch < probes.size(); batch += 200) {
    const std::vector<std::pair<std::string, ProxyNode>> part(probes.begin() + static_cast<std::ptrdiff_t>(batch),
                                                              probes.begin() + static_cast<std::ptrdiff_t>(batch + 200));
    for (const auto& [label, outcome] : probeAll(part, answerLimit(8))) EXPECT_EQ(outcome, "204") << label;
  }
  // 2000 datagrams, each with a fresh salt, paced in rounds of 50 so that
  // loopback buffers do not overflow.
  for (const std::uint16_t port : {8389, 8390}) {
    asio::io_context io;
    SerialQueue queue(io);
    std::size_t received = 0;
    std::string error;
    bool ready = false;
    auto connection = ProxyConnection::create(
        ss(port, port == 8389 ? "chacha20-ietf-poly1305" : "aes-128-gcm"), "127.0.0.1", kUdpEchoPort, true, queue);
    connection->onReady = [&] { ready = true; };
    connection->onData = [&](ByteView) { ++received; };
    connection->onError = [&](std::exception_ptr e) { error = errorText(e); };
    connection->start();
    // Waits for readiness first, so that the datagrams go out as they are sent instead of piling
    // up in the buffer for early writes.
    runUntil(io, [&] { return ready; }, 5s);
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 50; ++i) connection->send(toBytes("datagram " + std::to_string(i)));
      // The target is cumulative: 50 after the first round, 100 after the second. Once a datagram
      // is lost, later rounds may miss their target too and wait the full 500 ms, which slows the
      // test but does not fail it.
      const std::size_t wanted = static_cast<std::size_t>(round + 1) * 50;
      runUntil(io, [&] { return received >= wanted; }, 500ms);
    }
    EXPECT_EQ(error, "");
    // 20 rounds of 50 make 1000 datagrams a port. UDP may lose some, so more than half is enough
    // to show that the flow kept working.
    EXPECT_GT(received, 500u);
    connection->close();
    // Lets the handlers queued by close() run while the variables they refer to still exist.
    runUntil(io, [] { return false; }, 20ms);
  }
}

TEST(ProxyConnectionRules, ReadingPausesAndResumes) {
  asio::io_context io;
  SerialQueue queue(io);
  std::string received;
  bool ready = false;
  auto connection = ProxyConnection::create(vless(10003), "127.0.0.1", kEchoPort, false, queue);
  connection->onReady = [&] {
    ready = true;
    connection->setReadEnabled(false);  // on the connection's queue: takes effect at once
  };
  connection->onData = [&](ByteView d) { received.append(d.begin(), d.end()); };
  connection->start();
  runUntil(io, [&] { return ready; }, 5s);
  connection->send(toBytes("echo me"));
  // Long enough for the echo to have come back if reading were still on.
  runUntil(io, [] { return false; }, 300ms);
  EXPECT_EQ(received, "");
  connection->setReadEnabled(true);  // off the queue: queued
  // The text held back during the pause must arrive now, which shows that pausing delays data and
  // does not drop it.
  runUntil(io, [&] { return received == "echo me"; }, 5s);
  EXPECT_EQ(received, "echo me");
  connection->close();
  runUntil(io, [] { return false; }, 20ms);
}

TEST(EgressProbe, AppTaskResumesOnTheMainContext) {
  setConnectivityCheckHostForTesting("127.0.0.1");
  // The qualified name is another function than the runUntil above: it runs a task to its end and
  // returns the result or throws its error.
  EXPECT_GT(mb::test::runUntil(probeEgressLatency(vless(10003), answerLimit(5)), 10s), 0);
  try {
    // This limit is not stretched, because an unsupported type has to fail without waiting for
    // anything.
    mb::test::runUntil(probeEgressLatency(node("http", 9), 5), 10s);
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.description(), "Unsupported proxy protocol");
  }
}

// --- The connection's own rules against real sockets ----------------------

TEST(ProxyConnectionRules, WritesBeforeReadinessArriveInOrder) {
  std::vector<Bytes> writes;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string piece = "piece-" + std::to_string(i) + ";";
    writes.push_back(toBytes(piece));
    expected += piece;
  }
  writes.push_back({});  // an empty write on a stream is dropped
  ExchangeOptions options;
  options.enough = [&](const Exchange& e) { return e.bytes() >= expected.size(); };
  for (const ProxyNode& n : {vless(10003), vmess(10001, 0, "auto"), ss(8389, "chacha20-ietf-poly1305")}) {
    const Exchange e = exchange(n, "127.0.0.1", kEchoPort, writes, options);
    EXPECT_EQ(e.text(), expected) << n.name << ": " << e.error;
  }
}

// Large writes exercise what small ones do not: a write sealed into many
// chunks, TLS records batched into one send, WebSocket frames masked in
// vector registers, and records that span the reads of the way back.
TEST(ProxyConnectionRules, LargeWritesEchoBackIntactThroughEveryFraming) {
  // 2097152 + 12345 bytes make eight full writes of 262144 and a ninth of 12345, so the last one
  // ends on no round boundary.
  Bytes payload(2 * 1048576 + 12345);
  // A fixed start value gives the same bytes on every run. The top 8 bits are used because the low
  // bits of such a generator repeat after a short period.
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : payload) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const std::vector<std::pair<std::string, ProxyNode>> rows = {
      {"shadowsocks tcp", ss(8389, "chacha20-ietf-poly1305")},
      {"vmess aead tcp", vmess(10001, 0, "aes-128-gcm")},
      {"vless tls", withTls(vless(10004))},
      {"trojan tls", trojan(10006)},
      {"vless ws+tls", withTls(withWs(vless(10017), "/vlx"))},
      {"vmess ws", withWs(vmess(10016, 0, "chacha20-poly1305"), "/vmw")},
  };
  for (const auto& [label, n] : rows) {
    asio::io_context io;
    SerialQueue queue(io);
    Bytes received;
    std::string error;
    auto connection = ProxyConnection::create(n, "127.0.0.1", kEchoPort, false, queue);
    // Sending starts only here because the payload is larger than the 512 KiB a connection holds
    // before it is ready.
    connection->onReady = [&] {
      // Writes of 256 KiB and one odd tail, each in a buffer of the pool.
      for (std::size_t at = 0; at < payload.size(); at += 262144) {
        const std::size_t size = std::min<std::size_t>(262144, payload.size() - at);
        Bytes write = queue.buffers().take(size);
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), size, write.begin());
        connection->send(std::move(write));
      }
    };
    connection->onData = [&](ByteView d) { received.insert(received.end(), d.begin(), d.end()); };
    connection->onError = [&](std::exception_ptr e) { error = errorText(e); };
    connection->start();
    // An error also ends the wait, so a broken row fails at once and not after 20 seconds.
    runUntil(io, [&] { return received.size() >= payload.size() || !error.empty(); }, 20s);
    EXPECT_EQ(error, "") << label;
    EXPECT_TRUE(received == payload) << label << ": " << received.size() << " of " << payload.size() << " bytes";
    connection->close();
    runUntil(io, [] { return false; }, 20ms);
  }
}

// A busy TLS download is read in batches; the bytes that follow it, fewer
// than a batch, must still arrive at once rather than wait for more.
TEST(ProxyConnectionRules, SmallReplyAfterBulkTlsDownloadArrivesPromptly) {
  const Bytes bulk(2 * 1048576, 0x5a);
  const Bytes tail(100, 0x33);
  const std::vector<std::pair<std::string, ProxyNode>> rows = {{"vless tls", withTls(vless(10004))},
                                                               {"trojan tls", trojan(10006)}};
  for (const auto& [label, n] : rows) {
    asio::io_context io;
    SerialQueue queue(io);
    std::size_t received = 0;
    std::string error;
    auto connection = ProxyConnection::create(n, "127.0.0.1", kEchoPort, false, queue);
    connection->onReady = [&] {
      // 2 MiB is exactly eight pieces of 262144, so the end of each piece stays within the buffer.
      // Another bulk size would need the last piece shortened.
      for (std::size_t at = 0; at < bulk.size(); at += 262144) {
        connection->send(Bytes(bulk.begin() + static_cast<std::ptrdiff_t>(at),
                               bulk.begin() + static_cast<std::ptrdiff_t>(at + 262144)));
      }
    };
    connection->onData = [&](ByteView d) { received += d.size(); };
    connection->onError = [&](std::exception_ptr e) { error = errorText(e); };
    connection->start();
    runUntil(io, [&] { return received >= bulk.size() || !error.empty(); }, 20s);
    // The whole bulk has to be back before the clock starts, otherwise the time measured for the
    // tail would include the rest of the download.
    ASSERT_EQ(received, bulk.size()) << label << ": " << error;
    const auto sent = std::chrono::steady_clock::now();
    connection->send(tail);
    // The wait is far longer than the 250 ms allowed below, so a slow reply is reported by its
    // time and a missing one by the byte count.
    runUntil(io, [&] { return received >= bulk.size() + tail.size() || !error.empty(); }, 5s);
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(received, bulk.size() + tail.size()) << label << ": " << error;
    // Promptly: a reply that waited for more data would wait for good.
    EXPECT_LT(waited, mb::test::scaled(250ms)) << label;
    connection->close();
    runUntil(io, [] { return false; }, 20ms);
  }
}

// More than 65536 chunks each way through v2ray: both chunk counters wrap
// from 65535 to 0 and the stream goes on, byte for byte. Every write is one
// chunk up; v2ray seals what it reads from the echo server into chunks of at
// most 2 KiB (its buffer size), so the way back holds more chunks still.
TEST(ProxyEndToEnd, VMessStreamsGoOnPastTheChunkCounterWrap) {
  // The counter has 65536 values, so 70000 writes pass the wrap with 4464 chunks to spare. On the
  // way back, 168000000 bytes in pieces of at most 2048 make 82032 chunks or more.
  constexpr std::size_t kWrites = 70000;
  constexpr std::size_t kWriteSize = 2400;
  constexpr std::size_t kTotal = kWrites * kWriteSize;  // 168 MB each way
  constexpr std::size_t kWindow = 1048576;              // unechoed bytes in flight
  // Both ends draw the same byte stream.
  struct Stream {
    // The start value must not be zero, since shifts and exclusive-ors would then produce nothing
    // but zeros.
    std::uint32_t state = 2463534242u;
    std::uint8_t next() {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return static_cast<std::uint8_t>(state);
    }
  };
  asio::io_context io;
  SerialQueue queue(io);
  Stream outgoing;
  Stream expected;
  std::size_t writes = 0;
  std::size_t received = 0;
  std::optional<std::size_t> firstMismatch;
  std::string error;
  auto connection = ProxyConnection::create(vmess(10001, 0, "aes-128-gcm"), "127.0.0.1", kEchoPort, false, queue);
  auto fill = [&] {
    // Sending stops once a window is unechoed: after 436 writes 1046400 bytes are out, so one more
    // goes, and 1048800 ends the loop. This keeps the amount in flight well below the bound on
    // unacknowledged sends while the stream stays busy. The subtraction is unsigned and relies on
    // never receiving more than was sent.
    while (writes < kWrites && writes * kWriteSize - received < kWindow) {
      Bytes write = queue.buffers().take(kWriteSize);
      for (std::uint8_t& byte : write) byte = outgoing.next();
      connection->send(std::move(write));
      ++writes;
    }
  };
  // The copy stored here and the call in onData work on the same counters, because the lambda
  // holds references.
  connection->onReady = fill;
  connection->onData = [&](ByteView d) {
    for (std::size_t i = 0; i < d.size(); ++i) {
      // next() stands before the && so that it runs for every byte, even after a mismatch.
      // Otherwise the expected stream would fall behind the received one.
      if (d[i] != expected.next() && !firstMismatch) firstMismatch = received + i;
    }
    // Added after the loop, because a mismatch position is counted from the bytes that came before
    // this piece. fill() then needs the new total to see how much room the window has.
    received += d.size();
    fill();
  };
  connection->onError = [&](std::exception_ptr e) { error = errorText(e); };
  connection->start();
  runUntil(io, [&] { return received >= kTotal || !error.empty(); }, 180s);
  EXPECT_EQ(error, "");
  EXPECT_EQ(writes, kWrites);
  EXPECT_EQ(received, kTotal);
  EXPECT_FALSE(firstMismatch) << "first wrong byte at " << firstMismatch.value_or(0);
  connection->close();
  runUntil(io, [] { return false; }, 20ms);
}

// A connection with its own context, for tests that look at errors and closes and not at data. io
// is declared before queue, so it is built first and destroyed last. Errors are collected in a
// list, so that one reported twice fails the comparison.
struct Pending {
  asio::io_context io;
  SerialQueue queue{io};
  std::shared_ptr<ProxyConnection> connection;
  std::vector<std::string> errors;
  int closes = 0;

  explicit Pending(const ProxyNode& n, bool udp = false, std::uint16_t port = 80) {
    connection = ProxyConnection::create(n, "127.0.0.1", port, udp, queue);
    connection->onError = [this](std::exception_ptr e) { errors.push_back(errorText(e)); };
    connection->onClose = [this] { ++closes; };
  }
  // Runs the context for a fixed time. It serves both to let something happen and to show that
  // nothing does.
  void settle() {
    runUntil(io, [] { return false; }, 50ms);
  }
};

TEST(ProxyConnectionRules, BuffersAtMost1024WritesAnd512KiBBeforeReadiness) {
  {
    // The peer never accepts, so the connection cannot become ready and every write stays in the
    // buffer.
    Pending p(vless(kHangingPort));
    p.connection->start();
    // 1024 bytes in all, far from the byte limit, so the next write can fail only through the
    // number of writes.
    for (int i = 0; i < 1024; ++i) p.connection->send(Bytes{1});
    p.settle();
    EXPECT_TRUE(p.errors.empty());
    p.connection->send(Bytes{1});
    p.settle();
    EXPECT_EQ(p.errors, std::vector<std::string>{"The proxy exceeded its bounded buffering limit"});
    EXPECT_EQ(p.closes, 1);
  }
  {
    Pending p(vless(kHangingPort));
    p.connection->start();
    // 524287 + 1 is exactly 512 KiB and is still accepted; one more byte is not. With three writes
    // the count limit plays no part.
    p.connection->send(Bytes(524287, 1));
    p.connection->send(Bytes(1, 1));
    p.settle();
    EXPECT_TRUE(p.errors.empty());
    p.connection->send(Bytes(1, 1));
    p.settle();
    EXPECT_EQ(p.errors, std::vector<std::string>{"The proxy exceeded its bounded buffering limit"});
  }
}

TEST(ProxyConnectionRules, LifecycleEdges) {
  {
    Pending p(vless(kHangingPort));
    // Set before start(), so that the shorter time is in place when the connection begins.
    p.connection->setReadinessTimeoutForTesting(300ms);
    p.connection->start();
    runUntil(p.io, [&] { return p.closes > 0; }, 3s);
    EXPECT_EQ(p.errors, std::vector<std::string>{"The proxy connection timed out"});
    EXPECT_EQ(p.closes, 1);
  }
  {
    // The destination is refused at the start, its port before the datagram
    // rule.
    ProxyNode noUdp = vless(10003);
    // The setting is cleared, not set to false: a node that says nothing about UDP is refused just
    // the same.
    noUdp.udp.reset();
    const struct {
      const char* name;
      ProxyNode node;
      bool datagram;
      std::uint16_t port;
      std::string error;
    } refusals[] = {
        {"datagrams on a node without UDP", noUdp, true, 80, "UDP is disabled for this server"},
        {"destination port 0", vless(10003), false, 0, "Missing destination port"},
        {"port 0 for datagrams on a node without UDP", noUdp, true, 0, "Missing destination port"},
    };
    for (const auto& r : refusals) {
      Pending p(r.node, r.datagram, r.port);
      p.connection->start();
      p.settle();
      EXPECT_EQ(p.errors, std::vector<std::string>{r.error}) << r.name;
      EXPECT_EQ(p.closes, 1) << r.name;
    }
  }
  {
    Pending p(vless(10003));
    // Closing before the start is final: both later starts do nothing, no error is raised, and
    // onClose still comes exactly once.
    p.connection->close();
    p.connection->start();
    p.connection->start();
    p.settle();
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(p.closes, 1);
  }
  {
    Pending p(vless(10003));
    p.connection->start();
    p.connection->finishWriting();
    // An empty write is dropped on an open stream, but after finishWriting() it is an error like
    // any other write.
    p.connection->send({});
    p.settle();
    EXPECT_EQ(p.errors, std::vector<std::string>{"The proxy connection is closed"});
  }
  {
    Pending p(vless(10003));
    p.connection->start();
    // A second start must neither fail nor disturb the first; the connection stays open until
    // close().
    p.connection->start();
    p.settle();
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(p.closes, 0);
    p.connection->close();
    p.settle();
    EXPECT_EQ(p.closes, 1);
  }
}

// The DNS peer holds every answer for held.test until a lookup of
// release.test (tests/peers/proxy/held_dns.py).
TEST(ProxyConnectionRules, NameLookupHoldsNeitherTheQueueNorTheReadinessTimer) {
  asio::io_context io;
  SerialQueue queue(io);
  ProxyNode heldNode = vless(10003);
  heldNode.server = "held.test";
  // One record for each of the three connections. The callbacks hold references to it, so it has
  // to outlive the connection it watches.
  struct Watch {
    bool ready = false;
    std::string error;
    int closes = 0;
    std::string received;
  };
  auto watch = [](const std::shared_ptr<ProxyConnection>& connection, Watch& w) {
    connection->onReady = [&w] { w.ready = true; };
    connection->onData = [&w](ByteView d) { w.received.append(d.begin(), d.end()); };
    connection->onError = [&w](std::exception_ptr e) { w.error = errorText(e); };
    connection->onClose = [&w] { ++w.closes; };
  };
  // Waits for its name with a readiness timer shorter than the wait.
  Watch held;
  auto waiting = ProxyConnection::create(heldNode, "127.0.0.1", kEchoPort, false, queue);
  watch(waiting, held);
  waiting->setReadinessTimeoutForTesting(300ms);
  waiting->start();
  // Sent while the name is still unknown. It has to wait through the lookup and come back as an
  // echo at the end.
  waiting->send(toBytes("late"));
  // Closed while its lookup is pending: one onClose, and the answer that
  // comes later changes nothing.
  Watch abandoned;
  auto dropped = ProxyConnection::create(heldNode, "127.0.0.1", kEchoPort, false, queue);
  watch(dropped, abandoned);
  dropped->start();
  // A connection on the same queue, by number, works meanwhile.
  Watch quick;
  auto other = ProxyConnection::create(vless(10003), "127.0.0.1", kEchoPort, false, queue);
  watch(other, quick);
  other->start();
  other->send(toBytes("ping"));
  // This echo can arrive only if the pending lookups leave the shared queue free.
  runUntil(io, [&] { return quick.received == "ping"; }, 10s);
  EXPECT_EQ(quick.received, "ping") << quick.error;
  dropped->close();
  runUntil(io, [] { return false; }, 600ms);  // twice the readiness time
  EXPECT_FALSE(held.ready);
  // The 300 ms readiness time has passed with no timeout reported, so the timer does not count the
  // time spent on the lookup.
  EXPECT_EQ(held.error, "");
  EXPECT_EQ(abandoned.closes, 1);

  // The lookup is made for its effect on the DNS peer, and it is expected to fail. It runs on this
  // thread, and the waiting connections see their answers only when the context runs again.
  EXPECT_THROW(endpoints::resolve("release.test", 80), ProxyError);  // the peer answers held.test now
  runUntil(io, [&] { return held.received == "late" || held.closes > 0; }, 10s);
  EXPECT_TRUE(held.ready);
  EXPECT_EQ(held.received, "late") << held.error;
  // Checked again after the late answer: the closed connection must not come back to life, report
  // an error or close twice.
  EXPECT_EQ(abandoned.closes, 1);
  EXPECT_FALSE(abandoned.ready);
  EXPECT_EQ(abandoned.error, "");
  for (const auto& connection : {waiting, other}) connection->close();
  runUntil(io, [] { return false; }, 20ms);
}

// --- The network transport on its own -------------------------------------

struct TransportRun {
  asio::io_context io;
  SerialQueue queue{io};
  std::shared_ptr<NetworkByteTransport> transport;
  std::vector<Bytes> received;
  std::string error;
  bool ready = false;
  int closes = 0;

  TransportRun(const std::string& server, std::uint16_t port, TransportPlan plan, double seconds = 6) {
    transport = NetworkByteTransport::create(endpoints::resolve(server, port), port, plan, queue, seconds);
    transport->onReady = [this] { ready = true; };
    transport->onData = [this](ByteView d) { received.push_back(toBytes(d)); };
    transport->onError = [this](std::exception_ptr e) { error = errorText(e); };
    transport->onClose = [this] { ++closes; };
    // start() runs on the queue, and only when the context first runs, by which time all callbacks
    // are set. The captured pointer keeps the transport alive until then.
    queue.post([t = transport] { t->start(); });
  }
  void until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) { runUntil(io, done, limit); }
};

TransportPlan tlsPlan(const std::string& name, bool insecure = false) {
  TransportPlan plan;
  plan.tls = true;
  plan.serverName = name;
  plan.insecure = insecure;
  return plan;
}

TEST(NetworkTransport, TlsVerificationAgainstSocatEchoPeers) {
  struct Case {
    std::string label, server;
    std::uint16_t port;
    TransportPlan plan;
    std::string error;
  };
  const std::string prefix = "TCP dial failed after 1 address(es) (IPv4 preferred); last error: ";
  // Port 9443 holds a certificate that verifies by name and by address, port 9444 a self-signed
  // one. The second succeeds only in the row that passes insecure.
  const std::vector<Case> cases = {
      {"verified name", "proxy.test", 9443, tlsPlan("proxy.test"), ""},
      {"ip san", "127.0.0.1", 9443, tlsPlan("127.0.0.1"), ""},
      {"insecure self-signed", "127.0.0.1", 9444, tlsPlan("other.test", true), ""},
      {"wrong name", "127.0.0.1", 9443, tlsPlan("other.test"), prefix + "certificate verify failed (hostname mismatch)"},
      {"self-signed", "127.0.0.1", 9444, tlsPlan("other.test"), prefix + "certificate verify failed (self-signed certificate)"},
  };
  for (const Case& c : cases) {
    TransportRun run(c.server, c.port, c.plan);
    run.until([&] { return run.ready || !run.error.empty(); });
    EXPECT_EQ(run.error, c.error) << c.label;
    // A case that should fail has no connection to send on, and its error has already been
    // compared.
    if (!run.ready) continue;
    run.transport->send(toBytes("hello"));
    run.until([&] { return !run.received.empty(); });
    EXPECT_EQ(run.received.empty() ? Bytes{} : run.received[0], toBytes("hello")) << c.label;
    run.transport->close();
  }
}

TEST(NetworkTransport, DialsAtMostFourAddressesAndTimesOutHangingAttempts) {
  {
    TransportRun run("six.test", 9, {});
    // The error text counts the addresses that were tried, so the 4 in it shows the cap directly.
    run.until([&] { return !run.error.empty(); });
    EXPECT_EQ(run.error, "TCP dial failed after 4 address(es) (IPv4 preferred); last error: Connection refused");
  }
  {
    const auto started = std::chrono::steady_clock::now();
    TransportRun run("127.0.0.1", kHangingPort, {}, 1);  // clamped to 2 s
    run.until([&] { return !run.error.empty(); }, 5s);
    EXPECT_EQ(run.error,
              "TCP dial failed after 1 address(es) (IPv4 preferred); last error: The proxy connection timed out");
    // The limit asked for was 1 second, so nearly 2 seconds show that it was raised. The 100 ms
    // less than the full time allow for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  }
  EXPECT_THROW(TransportRun("127.0.0.1", 0, {}), ProxyError);
}

TEST(NetworkTransport, BoundsUnacknowledgedSends) {
  // Two separate bounds, each tried at its edge: 4096 sends pass and 4097 fail, and 4 MiB pass
  // while a fifth piece of 1 MiB fails. The one-byte rows stay far below the byte bound, and the
  // large ones far below the count.
  for (const auto& [count, size, fails] : {std::tuple{4096, 1, false}, std::tuple{4097, 1, true},
                                           std::tuple{4, 1048576, false}, std::tuple{5, 1048576, true}}) {
    TransportRun run("127.0.0.1", kEchoPort, {});
    run.until([&] { return run.ready; });
    ASSERT_TRUE(run.ready);
    // All sends happen inside one handler, so no completion can run between them and lower the
    // count. Spread over several handlers, the limit might never be reached.
    run.queue.post([&, count = count, size = size] {
      for (int i = 0; i < count; ++i) run.transport->send(Bytes(static_cast<std::size_t>(size), 7));
    });
    // Rows that should succeed wait the full 300 ms, since only time can show that no error
    // follows.
    run.until([&] { return !run.error.empty(); }, 300ms);
    EXPECT_EQ(run.error, fails ? "The proxy exceeded its bounded buffering limit" : "") << count << "x" << size;
    run.transport->close();
  }
  {
    // A send before readiness fails the transport.
    TransportRun run("127.0.0.1", kHangingPort, {});
    // Queued behind the start from the constructor, so the transport has started but cannot be
    // connected. A ProxyConnection holds such early writes; the transport below it refuses them.
    run.queue.post([&] { run.transport->send(Bytes{1}); });
    run.until([&] { return !run.error.empty(); }, 1s);
    EXPECT_EQ(run.error, "The proxy connection is closed");
  }
}

// Dropping a transport while its write is still on its way through TLS
// must not leave the socket layer reading freed buffers (ASan run).
TEST(NetworkTransport, DroppedWhileWritesAreInFlight) {
  for (int round = 0; round < 10; ++round) {
    for (const bool tls : {true, false}) {
      TransportRun run("127.0.0.1", tls ? 9443 : kEchoPort, tls ? tlsPlan("127.0.0.1") : TransportPlan{});
      run.until([&] { return run.ready; });
      ASSERT_TRUE(run.ready);
      // 8 x 262144 bytes are 2 MiB, under the 4 MiB bound, so the drop happens with writes pending
      // and not after a failure.
      for (int i = 0; i < 8; ++i) run.transport->send(Bytes(262144, 9));
      // The time grows from 200 to 2000 microseconds over the rounds, so that the drop falls at
      // different stages of the writes.
      run.io.run_for(std::chrono::microseconds(200 * (round + 1)));
      run.io.restart();
      run.transport->close();
      // Gives up the test's reference right after close(), while completions may still be due. The
      // short run that follows lets them arrive.
      run.transport.reset();
      run.until([] { return false; }, 20ms);
    }
  }
}

TEST(NetworkTransport, PeerEndOfStreamDeliversDataThenCloses) {
  TransportRun run("127.0.0.1", kEchoPort, {});
  run.until([&] { return run.ready; });
  run.transport->send(toBytes("abc"));
  // The echo peer then sees the end of the stream and closes in turn. The three bytes must be
  // delivered before onClose, and the end must not be taken for an error.
  run.transport->finishWriting();
  run.until([&] { return run.closes > 0 || !run.error.empty(); });
  std::string text;
  for (const Bytes& b : run.received) text.append(b.begin(), b.end());
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(run.closes, 1);
  EXPECT_EQ(run.error, "");
}

TEST(NetworkTransport, UdpCarriesEmptyDatagrams) {
  TransportPlan plan;
  plan.dial = TransportPlan::Dial::udp;
  TransportRun run("127.0.0.1", kUdpEchoPort, plan);
  run.until([&] { return run.ready; });
  // On UDP an empty send is a real datagram and has to make the round trip, unlike an empty write
  // on a stream, which is dropped.
  run.transport->send({});
  run.transport->send(toBytes("x"));
  run.until([&] { return run.received.size() >= 2; });
  ASSERT_EQ(run.received.size(), 2u);
  EXPECT_TRUE(run.received[0].empty());
  EXPECT_EQ(run.received[1], toBytes("x"));
}

// The WebSocket transport against a scripted server (tests/peers/proxy/ws_script.py).
struct WebSocketRun {
  asio::io_context io;
  SerialQueue queue{io};
  std::shared_ptr<WebSocketByteTransport> transport;
  std::vector<Bytes> received;
  std::string error;
  bool ready = false;
  int closes = 0;

  explicit WebSocketRun(const std::string& path, double upgradeSeconds = 12) {
    auto base = NetworkByteTransport::create({"127.0.0.1"}, 9600, {}, queue, 6);
    transport = WebSocketByteTransport::create(base, path, "127.0.0.1:9600", queue, upgradeSeconds);
    transport->onReady = [this] { ready = true; };
    transport->onData = [this](ByteView d) { received.push_back(toBytes(d)); };
    transport->onError = [this](std::exception_ptr e) { error = errorText(e); };
    transport->onClose = [this] { ++closes; };
    // Only the WebSocket transport is started here; bringing up the connection below it is left to
    // that transport.
    queue.post([t = transport] { t->start(); });
  }
  void untilDone(std::chrono::milliseconds limit = 5s) {
    runUntil(io, [&] { return closes > 0 || !error.empty(); }, limit);
  }
};

TEST(WebSocketTransport, AnswersPingsAndCloses) {
  WebSocketRun run("/ping");
  run.untilDone();
  EXPECT_TRUE(run.ready);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.closes, 1);
  // "hi" came in the same read as the 101; the server saw our masked pong.
  EXPECT_EQ(run.received, (std::vector<Bytes>{toBytes("hi"), toBytes("pong:p")}));
}

TEST(WebSocketTransport, ScriptedServerFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/text", "Unsupported WebSocket frame opcode"},
      {"/open-close", "Truncated WebSocket frame"},
      {"/refuse", "The server refused the WebSocket upgrade (HTTP 403)"},
      {"/hang-up", "WebSocket closed during upgrade"},
      {"/close", ""},
  };
  for (const auto& [path, expected] : cases) {
    WebSocketRun run(path);
    run.untilDone();
    EXPECT_EQ(run.error, expected) << path;
    // When the wait ends, a failure has been reported by onError alone and an orderly close by
    // onClose alone. This differs from ProxyConnection, where the tests see both after a failure.
    EXPECT_EQ(run.closes, expected.empty() ? 1 : 0) << path;
  }
  const auto started = std::chrono::steady_clock::now();
  WebSocketRun silent("/silent", 1);  // clamped to 3 s
  silent.untilDone(6s);
  EXPECT_EQ(silent.error, "WebSocket upgrade timed out waiting for HTTP 101");
  // The limit of 1 second was raised to 3, and 2900 ms leaves some room for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
}

TEST(EndpointResolver, OrdersAddressesFromTheHostsFile) {
  std::vector<std::string> lowest = {"127.0.1.1", "127.0.1.10", "127.0.1.2", "127.0.1.3",
                                     "127.0.1.4", "127.0.1.5",  "127.0.1.6", "127.0.1.7"};
  EXPECT_EQ(endpoints::resolve("multi.test", 443), lowest);
  // IPv4 addresses come before IPv6 ones, in line with the "IPv4 preferred" of the dial errors.
  EXPECT_EQ(endpoints::resolve("mixed.test", 443),
            (std::vector<std::string>{"127.0.2.1", "127.0.2.2", "::1"}));
  EXPECT_EQ(endpoints::resolve("localhost", 443), (std::vector<std::string>{"127.0.0.1", "::1"}));
  try {
    endpoints::resolve("nothing.invalid", 443);
    ADD_FAILURE();
  } catch (const ProxyError& e) {
    EXPECT_EQ(e.description(), "The proxy server name could not be resolved");
  }
}

}  // namespace
}  // namespace mb::proxy
