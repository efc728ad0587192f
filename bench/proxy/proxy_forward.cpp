// proxy-forward: a local TCP forwarder for the throughput benchmark. Every
// connection accepted on 127.0.0.1:<port> becomes one ProxyConnection through
// the node to <host>:<port>, all on one serial queue on one thread. It reads
// into buffers of the queue's pool, as a caller of ProxyConnection should.
//   proxy-forward <listen-port> <node.json> <destination-host> <destination-port>
#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>

#include "proxy/error.h"
#include "proxy/proxy.h"

using namespace mb::proxy;
using asio::ip::tcp;

namespace {

// One read of the local side: a bulk upload becomes one write per 256 KiB.
constexpr std::size_t kReadBytes = 262144;
// Reading the local side stops above this backlog, half the transport's
// 4 MiB in-flight limit, so the forwarder never makes the connection fail.
constexpr std::size_t kMaxUnsent = 2 << 20;
// Reading the proxy stops above this many bytes queued for the local side.
constexpr std::size_t kMaxToLocal = 1 << 20;
// A paused reader looks again this often: a small part of the time 2 MiB
// takes to leave at a few Gbit/s.
constexpr auto kPacingPoll = std::chrono::microseconds(200);

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(tcp::socket socket, SerialQueue& queue, const ProxyNode& node, const std::string& host, std::uint16_t port)
      : local_(std::move(socket)), queue_(queue), pacing_(queue.executor()),
        connection_(ProxyConnection::create(node, host, port, false, queue)) {}

  void start() {
    local_.set_option(tcp::no_delay(true));
    local_.non_blocking(true);
    std::weak_ptr<Pipe> weak = weak_from_this();
    connection_->onData = [weak](ByteView data) {
      if (auto self = weak.lock()) self->toLocal(data);
    };
    connection_->onError = [weak](std::exception_ptr e) {
      std::cerr << "proxy-forward: " << errorText(e) << "\n";
      if (auto self = weak.lock()) self->shutdown();
    };
    connection_->onClose = [weak] {
      if (auto self = weak.lock()) self->shutdown();
    };
    connection_->start();
    readLocal();
  }

 private:
  // Reads into a buffer of the queue's pool and hands it to the
  // connection, which gives it back once its bytes have left.
  void readLocal() {
    auto buffer = std::make_shared<Bytes>(queue_.buffers().take(kReadBytes));
    local_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](std::error_code e, std::size_t n) {
      if (e) {
        self->connection_->finishWriting();
        return;
      }
      buffer->resize(n);
      self->connection_->send(std::move(*buffer));
      // The send is queued; judge the backlog after it has run.
      self->queue_.post([self] { self->paceThenRead(); });
    });
  }

  void paceThenRead() {
    if (closed_) return;
    if (connection_->unsentBytes() <= kMaxUnsent) return readLocal();
    pacing_.expires_after(kPacingPoll);
    pacing_.async_wait([self = shared_from_this()](std::error_code) { self->paceThenRead(); });
  }

  // Writes at once what the socket takes; only the rest is copied and queued.
  void toLocal(ByteView data) {
    if (closed_) return;
    if (!writing_ && outgoing_.empty()) {
      std::error_code e;
      const std::size_t written = local_.write_some(asio::buffer(data.data(), data.size()), e);
      if (e && e != asio::error::would_block) return shutdown();
      data = data.subspan(e ? 0 : written);
      if (data.empty()) return;
    }
    Bytes copy = queue_.buffers().take(data.size());
    std::copy(data.begin(), data.end(), copy.begin());
    outgoing_.push_back(std::move(copy));
    outgoingBytes_ += data.size();
    if (outgoingBytes_ > kMaxToLocal) connection_->setReadEnabled(false);
    writeLocal();
  }

  // One gathered write of everything queued; the write owns its pieces.
  void writeLocal() {
    if (writing_ || outgoing_.empty()) return;
    writing_ = true;
    auto batch = std::make_shared<std::vector<Bytes>>(std::make_move_iterator(outgoing_.begin()),
                                                      std::make_move_iterator(outgoing_.end()));
    outgoing_.clear();
    std::vector<asio::const_buffer> buffers;
    for (const Bytes& piece : *batch) buffers.emplace_back(asio::buffer(piece));
    asio::async_write(local_, buffers, [self = shared_from_this(), batch](std::error_code e, std::size_t) {
      self->writing_ = false;
      for (Bytes& piece : *batch) {
        self->outgoingBytes_ -= piece.size();
        self->queue_.buffers().give(std::move(piece));
      }
      if (e) return self->shutdown();
      if (self->outgoingBytes_ <= kMaxToLocal / 2) self->connection_->setReadEnabled(true);
      self->writeLocal();
      if (self->closing_ && !self->writing_) self->local_.close();
    });
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    connection_->close();
    closing_ = true;
    if (!writing_) local_.close();
  }

  tcp::socket local_;
  SerialQueue& queue_;
  asio::steady_timer pacing_;
  std::shared_ptr<ProxyConnection> connection_;
  std::deque<Bytes> outgoing_;
  std::size_t outgoingBytes_ = 0;
  bool writing_ = false, closed_ = false, closing_ = false;
};

void accept(tcp::acceptor& acceptor, SerialQueue& queue, const ProxyNode& node, std::string host,
            std::uint16_t port) {
  acceptor.async_accept(queue.executor(), [&acceptor, &queue, &node, host, port](std::error_code e, tcp::socket socket) {
    if (!e) std::make_shared<Pipe>(std::move(socket), queue, node, host, port)->start();
    accept(acceptor, queue, node, host, port);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: proxy-forward <listen-port> <node.json> <destination-host> <destination-port>\n";
    return 2;
  }
  try {
    std::ifstream file(argv[2]);
    std::stringstream text;
    text << file.rdbuf();
    const ProxyNode node = nodeFromJson(mb::parseJson(text.str()));
    asio::io_context io;
    SerialQueue queue(io);
    // Accepted on the queue, like everything else here: a pipe takes its
    // buffers from the queue's pool.
    tcp::acceptor acceptor(queue.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                           static_cast<std::uint16_t>(std::stoi(argv[1]))));
    accept(acceptor, queue, node, argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])));
    std::cout << "ready" << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "proxy-forward: " << e.what() << "\n";
    return 1;
  }
}
