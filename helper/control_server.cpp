#include "helper/control_server.h"

#include <array>

#include <asio/bind_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace mb::helper {
namespace {
// After running out of descriptors, accepting resumes this much later.
constexpr std::chrono::milliseconds kAcceptRetry{100};
}  // namespace

// One accepted connection: receive one head, answer once, close.
class ControlServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ControlServer& server, std::uint64_t id, asio::ip::tcp::socket socket)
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
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_.controls_.erase(id_);  // may drop the last owner; nothing follows
  }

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
  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;           // closes the connection unanswered
  std::array<char, kMaxRequestHead> chunk_{};  // one read
  std::string buffer_;                    // the head so far
  std::string response_;                  // kept alive while it is written
  bool finished_ = false;                 // a response has been started
  bool closed_ = false;
};

ControlServer::ControlServer(proxy::SerialQueue& queue, std::string token, ControlHandler& handler, std::uint16_t port)
    : queue_(queue), token_(std::move(token)), handler_(handler), acceptor_(queue.executor()) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

ControlServer::~ControlServer() = default;

void ControlServer::start() { accept(); }

void ControlServer::cancel() {
  cancelled_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
}

void ControlServer::accept() {
  acceptor_.async_accept(asio::bind_executor(queue_.executor(), [this](const std::error_code& error,
                                                                         asio::ip::tcp::socket socket) {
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
    if (controls_.size() >= kMaxControlConnections) {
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

}  // namespace mb::helper
