/*
 * Checks the bytes and decisions that carry proxy traffic: WebSocket client frames, the upgrade
 * reply, decoding of server frames, the transport plan made from a node, the order of endpoints
 * and the merging of writes. Frames are written in hex through the shared test helpers, and
 * failures are compared by the exact description that errorOf returns. The decoder has its own
 * wrapper, which prints events as text so that good and bad frames fit one table.
 */
#include <gtest/gtest.h>

#include "proxy/connection.h"
#include "proxy/error.h"
#include "proxy/plan.h"
#include "proxy/resolver.h"
#include "proxy/websocket.h"
#include "test_util.h"

namespace mb::proxy {
namespace {

using test::errorOf;
using test::hex;
using test::unhex;


TEST(WebSocketWire, Rfc6455Vectors) {
  EXPECT_EQ(websocket::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // 0x82 is a final binary frame, and 0x85 is the mask bit plus length 5; the four key bytes
  // follow. The first payload byte is 'H' masked: 0x48 ^ 0x37 = 0x7f.
  EXPECT_EQ(hex(websocket::clientFrame(toBytes("Hello"), 2, unhex("37fa213d"))), "828537fa213d7f9f4d5158");
  // 125 is the last length that fits the second header byte. 126 moves to a 16-bit field, marked
  // fe (0x80 + 126), and 65536 to a 64-bit one, marked ff.
  EXPECT_EQ(websocket::clientFrame(Bytes(125), 2).size(), 2u + 4u + 125u);
  const Bytes medium = websocket::clientFrame(Bytes(126), 2);
  EXPECT_EQ(hex(Bytes(medium.begin(), medium.begin() + 4)), "82fe007e");
  const Bytes large = websocket::clientFrame(Bytes(65536), 2);
  EXPECT_EQ(hex(Bytes(large.begin(), large.begin() + 10)), "82ff0000000000010000");
  EXPECT_EQ(errorOf([] { websocket::clientFrame(Bytes(2097153), 2); }), "The proxy exceeded its bounded buffering limit");
  // Opcode 9 is a ping, and control frames stop at 125 bytes. The message is the same as for a
  // payload one byte over 2 MiB.
  EXPECT_EQ(errorOf([] { websocket::clientFrame(Bytes(126), 9); }), "The proxy exceeded its bounded buffering limit");
  // Longer payloads are masked with the key repeating every 4 bytes.
  Bytes payload(1003);
  // The pattern does not repeat every four bytes, so a key applied at the wrong offset would show.
  // 1003 = 4 * 250 + 3 also leaves a tail shorter than the key.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes frame = websocket::clientFrame(payload, 2, unhex("a1b2c3d4"));
  // Must hold before the loop, which indexes the frame up to byte 8 + 1002.
  ASSERT_EQ(frame.size(), 4u + 4u + payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    ASSERT_EQ(frame[8 + i] ^ frame[4 + (i & 3)], payload[i]) << i;
  }
  // Every frame draws a fresh mask.
  EXPECT_NE(websocket::clientFrame(Bytes(16), 2), websocket::clientFrame(Bytes(16), 2));
}

// Header names and the websocket token ignore case and Connection may be a list, but the accept
// value is compared exactly, so a capital S fails. A repeated accept header and a blank before the
// colon are refused too. The 403 and 404 rows carry no headers, which shows that the status is
// judged before them.
TEST(WebSocketWire, UpgradeCheckIsStrict) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const char* auth = "The proxy response failed authentication";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", "no error"},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + accept + "\r\n", "no error"},
      {"HTTP/1.0 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", "no error"},
      {"HTTP/2 101\r\n\r\n", "Missing or unsupported WebSocket HTTP version"},
      {"HTTP/1.1\r\n\r\n", "Missing or unsupported WebSocket HTTP version"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "The server refused the WebSocket upgrade (HTTP 403)"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "The server refused the WebSocket upgrade (HTTP 404)"},
      {"HTTP/1.1 101 x\r\nUpgrade : websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", auth},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + accept + "\r\n", auth},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", auth},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: a\r\n\r\n", auth},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Extensions: a\r\n\r\n", auth},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\n folded\r\n\r\n", "Invalid WebSocket HTTP header"},
      {"HTTP/1.1 101 x\r\nno colon\r\n\r\n", "Invalid WebSocket HTTP header"},
      {"HTTP/1.1 101 \xff\r\n\r\n", "Invalid WebSocket HTTP response"},
  };
  for (const auto& [head, message] : cases) {
    EXPECT_EQ(errorOf([&] { websocket::validateUpgrade(toBytes(head), key); }), message) << head;
  }
}

// Lists each event as its kind number, a colon and the payload in hex. An exception discards what
// was listed, so a row gives either events or a message.
std::string decodeOutcome(const std::string& frames) {
  WebSocketFrameDecoder decoder;
  try {
    std::string out;
    const Bytes bytes = unhex(frames);
    std::vector<WebSocketEvent> events;
    decoder.receive(bytes, events);
    for (const auto& event : events) {
      out += std::to_string(static_cast<int>(event.kind)) + ":" + hex(event.payload) + ";";
    }
    // Must follow receive(): the end of input is what makes an incomplete frame or fragmented
    // message an error.
    decoder.finish();
    return out;
  } catch (const ProxyError& e) {
    return e.description();
  }
}

TEST(WebSocketFrameDecoder, ParsesServerFramesWithExactErrors) {
  // The length 0x200000 is 2097152, and each zero byte takes two hex digits. The row
  // 827f0000000000200001 announces one byte more and is refused.
  const std::string big = "827f" "0000000000200000" + std::string(2 * 2097152, '0');
  // In 020161800162 the first frame lacks the final bit and the second continues it, so one event
  // with 6162 results. 827e007d writes 125 in the 16-bit form although the short form holds it.
  // Close status 0x03e8 is 1000 and passes; 0x03e7, 999, and the reserved 0x03ed, 1005, do not. A
  // pong's payload is dropped, so 8a0161 gives 3:;.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"820261", "Truncated WebSocket frame"},
      {"82026162", "0:6162;"},
      {"8200", "0:;"},
      {"020161800162", "0:6162;"},
      {"020161000162", "Truncated WebSocket frame"},
      {"800161", "Unexpected WebSocket continuation"},
      {"020161020162", "Overlapping WebSocket messages"},
      {"810161", "Unsupported WebSocket frame opcode"},
      {"830161", "Unsupported WebSocket frame opcode"},
      {"8b00", "Unsupported WebSocket frame opcode"},
      {"c20161", "Invalid WebSocket server frame flags"},
      {"82816161616161", "Invalid WebSocket server frame flags"},
      {"827e007d", "Noncanonical WebSocket length"},
      {"827f000000000000ffff", "Invalid WebSocket length"},
      {"827f8000000000010000", "Invalid WebSocket length"},
      {"827f0000000000200001", "The proxy exceeded its bounded buffering limit"},
      {"890161", "1:61;"},
      {"8a0161", "3:;"},
      {"090161", "Invalid WebSocket control frame"},
      {"887e0080", "Invalid WebSocket control frame"},
      {"8800", "2:;"},
      {"880203e8", "2:03e8;"},
      {"880103", "Invalid WebSocket close payload"},
      {"880203ed", "Invalid WebSocket close status"},
      {"880203e7", "Invalid WebSocket close status"},
      {"880403e8ff", "Truncated WebSocket frame"},
      {"880303e8ff", "Invalid WebSocket close status"},
      {"8800820161", "WebSocket data after close"},
  };
  for (const auto& [frames, expected] : cases) {
    EXPECT_EQ(decodeOutcome(frames), expected) << frames;
  }
  // The prefix is enough, since an error text would not begin with 0:.
  EXPECT_EQ(decodeOutcome(big).substr(0, 2), "0:");
}

TEST(TransportPlanTable, FollowsTheNode) {
  ProxyNode node;
  node.type = "trojan";
  node.server = "proxy.example";
  node.port = 443;
  // Each call changes a fresh copy of the base node, so one case cannot affect the next.
  auto plan = [&](auto change, bool datagram = false) {
    ProxyNode n = node;
    change(n);
    return TransportPlan::make(n, datagram);
  };
  auto none = [](ProxyNode&) {};
  const TransportPlan trojan = plan(none);
  EXPECT_TRUE(trojan.tls);
  EXPECT_EQ(trojan.serverName, "proxy.example");
  EXPECT_FALSE(trojan.insecure);
  // An explicit false overrides the TLS that trojan has by default; vmess has none unless asked.
  EXPECT_FALSE(plan([](ProxyNode& n) { n.tls = false; }).tls);
  EXPECT_FALSE(plan([](ProxyNode& n) { n.type = "vmess"; }).tls);
  const TransportPlan udp = plan([](ProxyNode& n) { n.network = "ws"; }, true);
  EXPECT_EQ(udp.dial, TransportPlan::Dial::udp);
  EXPECT_FALSE(udp.tls);
  EXPECT_FALSE(udp.webSocket);
  EXPECT_EQ(plan([](ProxyNode& n) { n.serverName = ""; }).serverName, "proxy.example");
  EXPECT_TRUE(plan([](ProxyNode& n) { n.skipCertVerify = true; }).insecure);
  EXPECT_EQ(plan([](ProxyNode& n) { n.server = "2001:db8::1"; }).serverName, "2001:db8::1");
  const TransportPlan ws = plan([](ProxyNode& n) { n.network = "WS"; });
  EXPECT_TRUE(ws.webSocket);
  EXPECT_EQ(ws.wsPath, "/");
  // The default Host includes the port, so an IPv6 server needs brackets to keep its colons apart
  // from the port's. A configured wsHost is used as given.
  EXPECT_EQ(ws.wsHost, "proxy.example:443");
  EXPECT_EQ(plan([](ProxyNode& n) {
              n.network = "ws";
              n.server = "2001:db8::1";
            }).wsHost,
            "[2001:db8::1]:443");
  EXPECT_EQ(plan([](ProxyNode& n) {
              n.network = "ws";
              n.wsHost = "cdn.example";
              n.wsPath = "/ws?ed=2048";
            }).wsHost,
            "cdn.example");
  const char* tlsName = "Invalid TLS server name";
  const char* wsBad = "Invalid WebSocket Host or path";
  EXPECT_EQ(errorOf([&] { plan([](ProxyNode& n) { n.serverName = "a b"; }); }), tlsName);
  EXPECT_EQ(errorOf([&] { plan([](ProxyNode& n) { n.serverName = "b\xc3\xbc.example"; }); }), tlsName);
  EXPECT_EQ(errorOf([&] { plan([](ProxyNode& n) { n.network = "ws"; n.wsPath = "ws"; }); }), wsBad);
  EXPECT_EQ(errorOf([&] { plan([](ProxyNode& n) { n.network = "ws"; n.wsHost = "a b"; }); }), wsBad);
  // Name and path are both wrong here; the TLS message shows that the name is checked first.
  EXPECT_EQ(errorOf([&] {
              plan([](ProxyNode& n) {
                n.network = "ws";
                n.wsPath = "x";
                n.serverName = "a b";
              });
            }),
            tlsName);
}

TEST(EndpointOrder, IPv4FirstInTextOrderWithoutScopesOrRepeats) {
  EXPECT_EQ(endpoints::order({"::2", "9.0.0.1", "10.0.0.2", "fe80::1%lo", "9.0.0.1", "::1"}),
            (std::vector<std::string>{"10.0.0.2", "9.0.0.1", "::1", "::2"}));
  EXPECT_EQ(errorOf([] { endpoints::order({"fe80::1%eth0"}); }),
            "The proxy server has no usable IP endpoint");
  std::vector<std::string> many;
  for (int i = 1; i <= 12; ++i) many.push_back("10.0.0." + std::to_string(i));
  EXPECT_EQ(endpoints::order(many).size(), 8u);
  EXPECT_EQ(endpoints::resolve("192.0.2.7", 1), (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_EQ(endpoints::resolve("2001:db8::7", 1), (std::vector<std::string>{"2001:db8::7"}));
}

// A write joins the current block only while the sum stays within the limit. Writes are kept whole
// and in order, and empty ones disappear.
TEST(WriteCoalescing, MergesWithoutSplittingWrites) {
  auto sizes = [](std::vector<std::size_t> items, std::size_t limit) {
    std::vector<Bytes> list;
    for (std::size_t n : items) list.push_back(Bytes(n, 1));
    std::vector<std::size_t> out;
    for (const Bytes& b : coalesceWrites(std::move(list), limit)) out.push_back(b.size());
    return out;
  };
  using V = std::vector<std::size_t>;
  EXPECT_EQ(sizes({}, 10), V{});
  EXPECT_EQ(sizes({0}, 10), V{});
  EXPECT_EQ(sizes({0, 3}, 10), V{3});
  // 60 + 100000 + 100000 = 200060 fits; a further 100000 would give 300060, over 262144, so it
  // starts a new block.
  EXPECT_EQ(sizes({60, 100000, 100000, 100000}, 262144), (V{200060, 100000}));
  EXPECT_EQ(sizes({3, 10, 3}, 10), (V{3, 10, 3}));
  EXPECT_EQ(sizes({4, 4, 4}, 10), (V{8, 4}));
  const std::vector<Bytes> ordered = coalesceWrites({toBytes("ab"), toBytes("c"), toBytes("de")}, 4);
  EXPECT_EQ(ordered, (std::vector<Bytes>{toBytes("abc"), toBytes("de")}));
}

}  // namespace
}  // namespace mb::proxy
