#include "helper/control_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/core/app_error.h"
#include "vpn/helper_command.h"

namespace mb::helper {
namespace {
// After running out of descriptors, accepting resumes this much later.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The folder: anyone may enter it, only its owner (root) may create files.
constexpr mode_t kFolderMode = 0755;
// The lock file: root's alone, so no other user can open it to take the lock.
constexpr mode_t kLockMode = 0600;
// The socket: the session's user's, and only its owner (and root) may
// connect, so the kernel turns every other user away before the listen
// backlog; the peer check still decides whom to serve.
constexpr mode_t kSocketMode = 0600;
// A file's name within its folder: the path's text after its last '/'.
constexpr const char* nameIn(const char* path) { return path + std::string_view(path).rfind('/') + 1; }
// The folder part of a path: the text before its last '/'.
constexpr std::string_view folderOf(std::string_view path) { return path.substr(0, path.rfind('/')); }

// The server reaches the socket and the lock through the folder's
// descriptor, by their names in it.
static_assert(folderOf(vpn::kControlSocket) == vpn::kControlDirectory);
static_assert(folderOf(vpn::kControlLock) == vpn::kControlDirectory);
constexpr const char* kSocketName = nameIn(vpn::kControlSocket);
constexpr const char* kLockName = nameIn(vpn::kControlLock);

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Opens the control folder, making it first, and refuses one that is not a
// real folder of this (root) process that only its owner may write.
UniqueFd openControlFolder() {
  if (::mkdir(vpn::kControlDirectory, kFolderMode) != 0 && errno != EEXIST) fail("mkdir");
  UniqueFd folder(::open(vpn::kControlDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOTDIR || errno == ELOOP) throw AppError(kControlFolderUnsafe);
    fail("open");
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) fail("fstat");
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) throw AppError(kControlFolderUnsafe);
  if ((info.st_mode & 07777) != kFolderMode && ::fchmod(folder.get(), kFolderMode) != 0) fail("fchmod");
  return folder;
}

// Opens the lock file in the folder without following a link and takes the
// exclusive lock, or throws kHelperAlreadyRunning while another helper holds it.
UniqueFd takeControlLock(int folder) {
  UniqueFd lock(::openat(folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
  if (!lock) fail("open");
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0) fail("fstat");
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) throw AppError(kControlFolderUnsafe);
  if ((info.st_mode & 07777) != kLockMode && ::fchmod(lock.get(), kLockMode) != 0) fail("fchmod");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw AppError(kHelperAlreadyRunning);
    fail("flock");
  }
  return lock;
}

// The peer's user as the kernel recorded it at connect(); nothing when unknown.
std::optional<std::uint32_t> peerUid(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return std::nullopt;
  return peer.uid;
}
}  // namespace

// One accepted connection: receive one head, answer once, close.
class ControlServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ControlServer& server, std::uint64_t id, asio::local::stream_protocol::socket socket)
      : server_(server), id_(id), socket_(std::move(socket)), deadline_(server.queue_.executor()) {}

  void start() {
    deadline_.expires_after(kControlDeadline);
    deadline_.async_wait(asio::bind_executor(server_.queue_.executor(), [weak = weak_from_this()](const std::error_code& e) {
      if (auto self = weak.lock(); self && !e) self->close();
    }));
    receive();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    std::error_code ignored;
    socket_.shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_.controls_.erase(id_);  // may drop the last owner; nothing follows
  }

  // Neither answered nor holding a complete request: the one to evict.
  bool waitingForRequest() const { return !finished_ && !requested_; }

 private:
  void receive() {
    socket_.async_read_some(asio::buffer(chunk_),
                            asio::bind_executor(server_.queue_.executor(),
                                                [self = shared_from_this()](const std::error_code& e, std::size_t n) {
                                                  self->received(e, n);
                                                }));
  }

  void received(const std::error_code& error, std::size_t n) {
    if (finished_ || closed_) return;
    buffer_.append(chunk_.data(), n);
    switch (frame(buffer_)) {
      case Framing::tooLarge: return respond(413, Json{{"message", kRequestTooLarge}}, nullptr);
      case Framing::hasBody: return respond(400, Json{{"message", kBodiesRefused}}, nullptr);
      case Framing::needMore:
        if (error) return close();  // the end of input, or a failure
        return receive();
      case Framing::complete: break;
    }
    requested_ = true;
    ParsedRequest parsed = parseRequest(buffer_, server_.token_);
    if (!parsed.request) return respond(parsed.refusal.code, Json{{"message", parsed.refusal.message}}, nullptr);
    server_.handler_.handleControl(*parsed.request, [weak = weak_from_this()](int code, Json body, std::function<void()> after) {
      if (auto self = weak.lock()) {
        self->respond(code, std::move(body), std::move(after));
      } else if (after) {
        after();
      }
    });
  }

  void respond(int code, const Json& body, std::function<void()> after) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    response_ = responseBytes(code, body);
    auto& executor = server_.queue_.executor();
    if (after) {
      // The after-action runs even if the send never completes.
      auto fallback = std::make_shared<asio::steady_timer>(executor, kAfterFallback);
      fallback->async_wait([fallback, after](const std::error_code&) { after(); });
    }
    asio::async_write(socket_, asio::buffer(response_),
                      asio::bind_executor(executor, [self = shared_from_this(), after](const std::error_code&, std::size_t) {
                        self->close();
                        if (after) after();
                      }));
  }

  ControlServer& server_;
  std::uint64_t id_;
  asio::local::stream_protocol::socket socket_;
  asio::steady_timer deadline_;           // closes the connection unanswered
  std::array<char, kMaxRequestHead> chunk_{};  // one read
  std::string buffer_;                    // the head so far
  std::string response_;                  // kept alive while it is written
  bool finished_ = false;                 // a response has been started
  bool requested_ = false;                // a complete request went to the handler
  bool closed_ = false;
};

ControlServer::ControlServer(proxy::SerialQueue& queue, std::string token, ControlHandler& handler,
                             std::uint32_t clientUid)
    : queue_(queue), token_(std::move(token)), handler_(handler), clientUid_(clientUid), acceptor_(queue.executor()) {
  const UniqueFd folder = openControlFolder();
  lock_ = takeControlLock(folder.get());
  // Only the lock holder removes a socket: it can only be a dead helper's.
  if (::unlinkat(folder.get(), kSocketName, 0) != 0 && errno != ENOENT) fail("unlink");
  const asio::local::stream_protocol::endpoint endpoint(vpn::kControlSocket);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  // Before it listens: until then nobody's connect reaches it.
  if (::fchownat(folder.get(), kSocketName, clientUid_, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) fail("chown");
  if (::fchmodat(folder.get(), kSocketName, kSocketMode, 0) != 0) fail("chmod");
  acceptor_.listen();
}

ControlServer::~ControlServer() {
  // Still the lock holder: the socket is this server's own.
  std::error_code ignored;
  acceptor_.close(ignored);
  ::unlink(vpn::kControlSocket);
}

void ControlServer::start() { accept(); }

void ControlServer::cancel() {
  cancelled_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
}

void ControlServer::accept() {
  acceptor_.async_accept(asio::bind_executor(queue_.executor(), [this](const std::error_code& error,
                                                                         asio::local::stream_protocol::socket socket) {
    if (cancelled_) return;
    if (error == asio::error::connection_aborted) return accept();
    if (error == asio::error::no_descriptors) {
      // Running out of descriptors passes: try again a little later.
      auto pause = std::make_shared<asio::steady_timer>(queue_.executor(), kAcceptRetry);
      pause->async_wait([this, pause](const std::error_code&) {
        if (!cancelled_) accept();
      });
      return;
    }
    if (error) return handler_.listenerFailed();
    const std::optional<std::uint32_t> uid = peerUid(socket.native_handle());
    const bool served = uid && (*uid == 0 || *uid == clientUid_);
    if (!served || (controls_.size() >= kMaxControlConnections && !makeRoom())) {
      // Another user's peer never counts against the cap.
      std::error_code ignored;
      socket.close(ignored);
    } else {
      const std::uint64_t id = ++lastId_;
      auto connection = std::make_shared<Connection>(*this, id, std::move(socket));
      controls_.emplace(id, connection);
      connection->start();
    }
    accept();
  }));
}

bool ControlServer::makeRoom() {
  for (const auto& [id, connection] : controls_) {
    if (connection->waitingForRequest()) {
      const std::shared_ptr<Connection> oldest = connection;  // close() erases it from the map
      oldest->close();
      return true;
    }
  }
  return false;
}

}  // namespace mb::helper
