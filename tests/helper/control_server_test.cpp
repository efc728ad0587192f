// The control server over its real socket, in private network and mount
// namespaces with a /run of their own: framing across reads, the size limit,
// the idle deadline, the connection cap and its eviction, the after-action
// of a stop, the reference client's view of the bytes, the peers it serves,
// and the lock that keeps a second server off the socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/core/app_error.h"
#include "helper/control_server.h"
#include "tests/helper/private_network.h"
#include "tests/support/child_process.h"
#include "tests/support/time_scale.h"
#include "vpn/helper_command.h"

namespace mb::helper {
namespace {

const std::string kToken(64, 'c');
const std::string kStatusRequest = "GET /status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
// The session's user, and a user who is neither it nor root.
constexpr std::uint32_t kSessionUid = 65534;
constexpr std::uint32_t kOtherUid = 4242;

// Opens `count` connections to the socket and prints how many the kernel
// refused (no permission) and how many the server closed without a word
// within a second, or, given a request, sends it on each and prints the
// status lines.
constexpr const char* kPeerScript = R"(
import socket, sys
path, count, request = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
peers, denied = [], 0
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
    except PermissionError:
        denied += 1
        s.close()
        continue
    peers.append(s)
    try:
        s.sendall(request)
    except OSError:
        pass  # already closed
closed, lines = 0, []
for s in peers:
    s.settimeout(1.0)
    try:
        data = s.recv(4096)
    except socket.timeout:
        continue
    except OSError:
        data = b""  # closed with the request unread
    if data:
        lines.append(data.split(b"\r\n")[0].decode())
    else:
        closed += 1
print(denied, closed)
print(*lines, sep="\n")
)";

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

// The peer script run as `uid`; with `overridesPermissions`, the user keeps
// the one capability that lets it past the socket's mode, so only the
// server's own peer check stands in its way.
test::ProcessResult peersAs(std::uint32_t uid, int count, const std::string& request = "",
                            bool overridesPermissions = false) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(uid), "--clear-groups"};
  if (overridesPermissions) argv.insert(argv.end(), {"--inh-caps=+dac_override", "--ambient-caps=+dac_override"});
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", kPeerScript, vpn::kControlSocket, std::to_string(count), request});
  return test::runProcess(argv);
}

class ControlServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::enterPrivateNetwork();
    test::mountPrivateRun();
  }
  void SetUp() override {
    server_ = std::make_unique<ControlServer>(queue_, kToken, handler_, kSessionUid);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(queue_.executor(), [this] {
      if (server_) server_->cancel();
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  static int connectControl() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, vpn::kControlSocket);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // Everything the server sends until it closes (or `timeout`, stretched by
  // the time scale, passes between two reads).
  static std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(test::scaled(timeout).count())) <= 0) return out + "<timeout>";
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
      {"/usr/bin/curl", "-s", "-i", "--unix-socket", vpn::kControlSocket, "-H", "Authorization: Bearer " + kToken,
       "http://localhost/status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{\"state\":\"connected\"}");
  const test::ProcessResult stop = test::runProcess(
      {"/usr/bin/curl", "-s", "-X", "POST", "--unix-socket", vpn::kControlSocket, "-H",
       "Authorization: Bearer " + kToken, "http://localhost/stop"});
  EXPECT_EQ(stop.out, "{\"state\":\"stopped\"}");
  // The after-action runs once the reply is sent, and the fallback runs it
  // again kAfterFallback later; the first exit would have ended the process.
  test::pollUntil([&] { return handler_.afters >= 1; }, std::chrono::seconds(1), std::chrono::milliseconds(10));
  EXPECT_EQ(handler_.afters, 1);
  test::pollUntil([&] { return handler_.afters >= 2; }, kAfterFallback + std::chrono::seconds(1));
  EXPECT_EQ(handler_.afters, 2);
}

TEST_F(ControlServerTest, ClosesIdleConnectionsAndEvictsTheOldestWaitingOneAtTheCap) {
  std::vector<int> idle;
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) idle.push_back(connectControl());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A 33rd peer takes the place of the oldest one that sent nothing.
  const int extra = connectControl();
  EXPECT_EQ(readAll(idle[0], std::chrono::milliseconds(2000)), "");
  ASSERT_EQ(::write(extra, kStatusRequest.data(), kStatusRequest.size()), static_cast<ssize_t>(kStatusRequest.size()));
  EXPECT_EQ(statusLine(readAll(extra)), "HTTP/1.1 200 OK");
  ::close(extra);
  // A peer that sent half a request is evicted like one that sent nothing.
  idle.push_back(connectControl());
  ASSERT_EQ(::write(idle[1], "GET /sta", 8), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(statusLine(exchange({kStatusRequest})), "HTTP/1.1 200 OK");
  EXPECT_EQ(readAll(idle[1], std::chrono::milliseconds(2000)), "");
  // Closed without an answer at the deadline counted from its acceptance,
  // which came after `opened`: never sooner, and no later than a busy
  // machine's delay after it.
  EXPECT_EQ(readAll(idle[2], kControlDeadline + std::chrono::seconds(1)), "");
  const auto waited = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(waited, kControlDeadline);
  EXPECT_LT(waited, kControlDeadline + test::scaled(std::chrono::seconds(1)));
  for (int fd : idle) ::close(fd);
}

TEST_F(ControlServerTest, ServesOnlyRootAndTheSessionsUser) {
  // Another user's connects are refused by the kernel (the socket is the
  // session user's, 0600), so they never reach the listen backlog.
  const test::ProcessResult others = peersAs(kOtherUid, 40);
  ASSERT_EQ(others.status, 0) << others.err;
  EXPECT_EQ(others.out, "40 0\n\n");
  // One that gets past the mode is closed at once by the peer check and
  // takes no place: 40 of them leave room for the token holder.
  const test::ProcessResult privileged = peersAs(kOtherUid, 40, "", true);
  ASSERT_EQ(privileged.status, 0) << privileged.err;
  EXPECT_EQ(privileged.out, "0 40\n\n");
  std::vector<int> held;
  for (int i = 0; i < 31; ++i) held.push_back(connectControl());
  const test::ProcessResult session = peersAs(kSessionUid, 1, kStatusRequest);
  EXPECT_EQ(session.out, "0 0\nHTTP/1.1 200 OK\n") << session.err;
  EXPECT_EQ(peersAs(kOtherUid, 1, kStatusRequest).out, "1 0\n\n");
  EXPECT_EQ(peersAs(kOtherUid, 1, kStatusRequest, true).out, "0 1\n\n");
  for (int fd : held) ::close(fd);
}

TEST_F(ControlServerTest, TheLockKeepsASecondServerOffTheSocket) {
  struct stat folder {}, lock {}, socket {};
  ASSERT_EQ(::lstat(vpn::kControlDirectory, &folder), 0);
  ASSERT_EQ(::lstat(vpn::kControlLock, &lock), 0);
  ASSERT_EQ(::lstat(vpn::kControlSocket, &socket), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0600u);
  EXPECT_EQ(socket.st_uid, kSessionUid);

  asio::io_context other;
  proxy::SerialQueue otherQueue(other);
  StubHandler otherHandler;
  auto second = [&] { ControlServer(otherQueue, kToken, otherHandler, kSessionUid); };
  try {
    second();
    ADD_FAILURE() << "a second server bound the socket";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), kHelperAlreadyRunning);
  }
  // The live server's socket was left alone.
  EXPECT_EQ(statusLine(exchange({kStatusRequest})), "HTTP/1.1 200 OK");

  // A helper that died left its socket (still on disk, nobody listening)
  // and freed its lock: the next server removes the socket and binds.
  std::atomic<bool> cancelled{false};
  asio::post(queue_.executor(), [&] {
    server_->cancel();
    cancelled = true;
  });
  while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the cancelled accept has returned
  server_.reset();
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, vpn::kControlSocket);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_NO_THROW(second());
  // Whoever holds the lock (a helper still starting) keeps the next out.
  const int held = ::open(vpn::kControlLock, O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_THROW(second(), AppError);
  ::close(held);
  EXPECT_NO_THROW(second());
}

TEST_F(ControlServerTest, AFolderThatIsNotRootsOwnIsRefused) {
  asio::io_context io;
  proxy::SerialQueue queue(io);
  StubHandler handler;
  const auto refusal = [&] {
    try {
      ControlServer(queue, kToken, handler, kSessionUid);
    } catch (const AppError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  ASSERT_EQ(::chown(vpn::kControlDirectory, kOtherUid, kOtherUid), 0);
  EXPECT_EQ(refusal(), kControlFolderUnsafe);
  ASSERT_EQ(::chown(vpn::kControlDirectory, 0, 0), 0);
  ASSERT_EQ(::rename(vpn::kControlDirectory, "/run/marrowby-moved"), 0);
  ASSERT_EQ(::symlink("/run/marrowby-moved", vpn::kControlDirectory), 0);
  EXPECT_EQ(refusal(), kControlFolderUnsafe);
  ASSERT_EQ(::unlink(vpn::kControlDirectory), 0);
  ASSERT_EQ(::rename("/run/marrowby-moved", vpn::kControlDirectory), 0);
  EXPECT_EQ(refusal(), kHelperAlreadyRunning);  // the folder passes; the fixture's server holds the lock
}

}  // namespace
}  // namespace mb::helper
