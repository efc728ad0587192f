// The control server over real loopback sockets, in a private network:
// framing across reads, the size limit, the idle deadline, the connection
// cap, the after-action of a stop, the reference client's view of the bytes,
// and the listener's address reuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "helper/control_server.h"
#include "tests/helper/private_network.h"
#include "tests/support/child_process.h"

namespace mb::helper {
namespace {

const std::string kToken(64, 'c');

class StubHandler : public ControlHandler {
 public:
  void handleControl(const ControlRequest& request, Complete complete) override {
    if (request.method == "GET" && request.path == "/status") return complete(200, Json{{"state", "connected"}}, nullptr);
    if (request.method == "POST" && request.path == "/stop") {
      return complete(200, Json{{"state", "stopped"}}, [this] { ++afters; });
    }
    complete(404, Json{{"message", kUnknownRequest}}, nullptr);
  }
  void listenerFailed() override { ++failures; }
  std::atomic<int> afters{0};
  std::atomic<int> failures{0};
};

class ControlServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::enterPrivateNetwork(); }
  void SetUp() override {
    server_ = std::make_unique<ControlServer>(queue_, kToken, handler_);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(queue_.executor(), [this] { server_->cancel(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  static int connectControl() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kControlPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // Everything the server sends until it closes (or `timeout` passes).
  static std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out + "<timeout>";
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  static std::string exchange(const std::vector<std::string>& pieces) {
    const int fd = connectControl();
    for (const std::string& piece : pieces) {
      EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string reply = readAll(fd);
    ::close(fd);
    return reply;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  proxy::SerialQueue queue_{io_};
  StubHandler handler_;
  std::unique_ptr<ControlServer> server_;
  std::thread thread_;
};

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(ControlServerTest, AnswersWhatArrivesInPiecesAndRefusesWhatIsTooLarge) {
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  EXPECT_EQ(statusLine(exchange({"GET /sta", "tus HTTP/1.1\r\n", auth, "\r\n"})), "HTTP/1.1 200 OK");
  // 8192 bytes in pieces, ending with the blank line, are served.
  const std::string filler = "X-Fill: " + std::string(8192 - 22 - auth.size() - 12, 'f') + "\r\n";
  const std::string exact = "GET /status HTTP/1.1\r\n" + auth + filler + "\r\n";
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_EQ(statusLine(exchange({exact.substr(0, 5000), exact.substr(5000)})), "HTTP/1.1 200 OK");
  const std::string reply = exchange({std::string(8193, 'a')});
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Error");
  EXPECT_NE(reply.find("{\"message\":\"Request too large.\"}"), std::string::npos);
  EXPECT_EQ(statusLine(exchange({"GET /status HTTP/1.1\r\n" + auth + "\r\nbody"})), "HTTP/1.1 400 Error");
  // A peer that ends before its blank line gets no answer.
  const int fd = connectControl();
  ASSERT_EQ(::write(fd, "GET /status", 11), 11);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
}

TEST_F(ControlServerTest, MatchesTheReferenceClientByteForByte) {
  const test::ProcessResult r = test::runProcess(
      {"/usr/bin/curl", "-s", "-i", "--noproxy", "*", "-H", "Authorization: Bearer " + kToken,
       "http://127.0.0.1:19098/status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{\"state\":\"connected\"}");
  const test::ProcessResult stop = test::runProcess(
      {"/usr/bin/curl", "-s", "-X", "POST", "--noproxy", "*", "-H", "Authorization: Bearer " + kToken,
       "http://127.0.0.1:19098/stop"});
  EXPECT_EQ(stop.out, "{\"state\":\"stopped\"}");
  for (int i = 0; i < 100 && handler_.afters < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handler_.afters, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(handler_.afters, 2);  // the fallback runs it again; the first exit would have ended the process
}

TEST_F(ControlServerTest, ClosesIdleConnectionsAndCapsOpenOnes) {
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(connectControl());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int extra = connectControl();  // accepted by the kernel, closed at once by the server
  EXPECT_EQ(readAll(extra, std::chrono::milliseconds(2000)), "");
  ::close(extra);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(idle[0], std::chrono::seconds(10)), "");  // closed without an answer
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GT(waited, std::chrono::seconds(7));
  EXPECT_LT(waited, std::chrono::seconds(9));
  for (int fd : idle) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(statusLine(exchange({"GET /status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n"})),
            "HTTP/1.1 200 OK");
}

TEST_F(ControlServerTest, ASecondLiveListenerCannotBindButAClosedOnesPortIsFree) {
  asio::io_context other;
  proxy::SerialQueue otherQueue(other);
  StubHandler otherHandler;
  EXPECT_THROW(ControlServer(otherQueue, kToken, otherHandler), std::system_error);
  // Leave connections in TIME_WAIT (the server closes first), close the
  // listener, and bind again at once.
  for (int i = 0; i < 3; ++i) {
    exchange({"GET /status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n"});
  }
  std::atomic<bool> cancelled{false};
  asio::post(queue_.executor(), [&] {
    server_->cancel();
    cancelled = true;
  });
  while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const test::ProcessResult ss = test::runProcess({"/usr/bin/ss", "-tan", "state", "time-wait"});
  EXPECT_NE(ss.out.find("127.0.0.1:19098"), std::string::npos) << ss.out;
  EXPECT_NO_THROW(ControlServer(otherQueue, kToken, otherHandler));
}

}  // namespace
}  // namespace mb::helper
