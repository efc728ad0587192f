// The control protocol's rules as one table: request line, headers, bodies
// and the bearer token, in their order; and the response bytes.
#include <gtest/gtest.h>

#include "helper/control_protocol.h"

namespace mb::helper {
namespace {

const std::string kToken(64, 'b');
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

TEST(ControlProtocol, ParsesInTheRulesOrder) {
  // The refusals as the app reads them.
  const std::string badRequest = "Invalid HTTP request.";
  const std::string badHeader = "Invalid HTTP header.";
  const std::string duplicate = "Duplicate HTTP header.";
  const std::string noBodies = "Control request bodies are not accepted.";
  const std::string unauthorized = "Unauthorized native VPN control request.";
  struct Case {
    std::string head;
    int code;  // 0: authenticated
    std::string messageOrPath;
  } cases[] = {
      {"GET /status HTTP/1.1\r\n" + kAuth + "\r\n", 0, "/status"},
      {"GET  /status  HTTP/1.1\r\n" + kAuth + "\r\n", 0, "/status"},
      {"get /status HTTP/1.1\r\n" + kAuth + "\r\n", 0, "/status"},
      {"GET /status?x=1 HTTP/1.1\r\n" + kAuth + "\r\n", 0, "/status?x=1"},
      {"GET /status HTTP/1.1\r\nauthorization:   Bearer " + kToken + "   \r\n\r\n", 0, "/status"},
      {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + kAuth + "\r\n", 0, "/stop"},
      {"GET /status HTTP/1.0\r\n" + kAuth + "\r\n", 400, badRequest},
      {"GET /status HTTP/1.1 extra\r\n" + kAuth + "\r\n", 400, badRequest},
      {"GET /status\r\n" + kAuth + "\r\n", 400, badRequest},
      {"\r\n\r\n", 400, badRequest},
      {"GET /status HTTP/1.1\r\nNoColon\r\n" + kAuth + "\r\n", 400, badHeader},
      {"GET /status HTTP/1.1\r\n" + kAuth + "AUTHORIZATION: Bearer x\r\n\r\n", 400, duplicate},
      {"GET /status HTTP/1.1\r\nContent-Length: 00\r\n" + kAuth + "\r\n", 400, noBodies},
      {"GET /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + kAuth + "\r\n", 400, noBodies},
      {"GET /status HTTP/1.1\r\nContent-Length: 00\r\nAuthorization: Bearer wrong\r\n\r\n", 400, noBodies},
      {"GET /nowhere HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n", 401, unauthorized},
      {"GET /status HTTP/1.1\r\nAuthorization : Bearer " + kToken + "\r\n\r\n", 401, unauthorized},
      {"GET /status HTTP/1.1\r\nAuthorization: Bearer " + std::string(63, 'b') + "\r\n\r\n", 401, unauthorized},
      {"GET /status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "b\r\n\r\n", 401, unauthorized},
      {"GET /status HTTP/1.1\r\nAuthorization: bearer " + kToken + "\r\n\r\n", 401, unauthorized},
      {"GET /status HTTP/1.1\r\n\r\n", 401, unauthorized},
      {"GET /status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\n\r\n", 401, unauthorized},
  };
  for (const Case& c : cases) {
    const ParsedRequest parsed = parseRequest(c.head, kToken);
    if (c.code == 0) {
      ASSERT_TRUE(parsed.request.has_value()) << c.head << " -> " << parsed.refusal.message;
      EXPECT_EQ(parsed.request->path, c.messageOrPath);
    } else {
      ASSERT_FALSE(parsed.request.has_value()) << c.head;
      EXPECT_EQ(parsed.refusal.code, c.code) << c.head;
      EXPECT_EQ(parsed.refusal.message, c.messageOrPath) << c.head;
    }
  }
  EXPECT_EQ(parseRequest("get /status HTTP/1.1\r\n" + kAuth + "\r\n", kToken).request->method, "get");
}

TEST(ControlProtocol, FramesTheHeadAndRefusesBodies) {
  const std::string head = "GET /status HTTP/1.1\r\n\r\n";
  EXPECT_EQ(frame("GET /status HTTP/1.1\r\n"), Framing::needMore);
  EXPECT_EQ(frame(head), Framing::complete);
  EXPECT_EQ(frame(head + "x"), Framing::hasBody);
  EXPECT_EQ(frame(std::string(8188, 'a') + "\r\n\r\n"), Framing::complete);
  EXPECT_EQ(frame(std::string(8189, 'a') + "\r\n\r\n"), Framing::tooLarge);
  EXPECT_EQ(frame(std::string(8193, 'a')), Framing::tooLarge);
}

TEST(ControlProtocol, ComparesTokensByEveryByte) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("ab", "abc"));
  EXPECT_FALSE(constantTimeEqual(std::string("ab\0", 3), "ab"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(ControlProtocol, WritesTheResponseExactly) {
  EXPECT_EQ(responseBytes(200, Json{{"url", "https://a/b"}, {"a", 1}}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{\"a\":1,\"url\":\"https://a/b\"}");
  EXPECT_EQ(responseBytes(404, Json{{"bad", std::string("\xff")}}),
            "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{}");
}

}  // namespace
}  // namespace mb::helper
