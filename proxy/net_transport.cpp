#include "proxy/net_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/connect.hpp>
#include <asio/ssl/context.hpp>
#include <asio/write.hpp>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "proxy/bytes.h"
#include "proxy/error.h"
#include "proxy/resolver.h"

namespace mb::proxy {
namespace {

// One attempt gets at least 2 seconds, which leaves room for one SYN
// retransmission (the kernel's first comes after 1 second), and at most 20,
// so that a dead address cannot hold the dial for long.
constexpr double kMinAttemptSeconds = 2;
constexpr double kMaxAttemptSeconds = 20;
// Buffers per gathered write: far below the kernel's IOV_MAX of 1024, and
// enough to carry the records of a 256 KiB write in one call.
constexpr std::size_t kMaxGather = 64;

// One client context for the process: TLS 1.2 at least, the system's trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
asio::ssl::context& clientContext() {
  static asio::ssl::context* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    return ctx;
  }();
  return *context;
}

std::exception_ptr systemError(const std::error_code& error) {
  return std::make_exception_ptr(std::system_error(error));
}

}  // namespace

std::shared_ptr<NetworkByteTransport> NetworkByteTransport::create(std::vector<std::string> addresses,
                                                                   std::uint16_t port, const TransportPlan& plan,
                                                                   SerialQueue& queue, double perAttemptSeconds) {
  double seconds = perAttemptSeconds;
  if (std::isnan(seconds) || seconds < kMinAttemptSeconds) seconds = kMinAttemptSeconds;
  if (seconds > kMaxAttemptSeconds) seconds = kMaxAttemptSeconds;
  if (port == 0) throw ProxyError::configuration("Invalid proxy port");
  if (addresses.size() > kMaxCandidates) addresses.resize(kMaxCandidates);
  return std::shared_ptr<NetworkByteTransport>(
      new NetworkByteTransport(port, plan, queue, seconds, std::move(addresses)));
}

NetworkByteTransport::NetworkByteTransport(std::uint16_t port, TransportPlan plan, SerialQueue& queue,
                                           double perAttemptSeconds, std::vector<std::string> candidates)
    : queue_(queue),
      datagram_(plan.dial == TransportPlan::Dial::udp),
      port_(port),
      plan_(std::move(plan)),
      candidates_(std::move(candidates)),
      perAttemptSeconds_(perAttemptSeconds),
      attemptTimer_(queue),
      readBuffer_(std::make_shared<Bytes>(kReadBytes)) {}

NetworkByteTransport::~NetworkByteTransport() { dropSockets(); }

void NetworkByteTransport::start() {
  if (started_ || closed_) return;
  started_ = true;
  dialNext(nullptr);
}

void NetworkByteTransport::dropSockets() {
  std::error_code ignored;
  if (tcp_) tcp_->close(ignored);
  if (tls_) tls_->next_layer().close(ignored);
  if (udp_) udp_->close(ignored);
  tcp_.reset();
  tls_.reset();
  udp_.reset();
}

void NetworkByteTransport::dialNext(std::exception_ptr reason) {
  if (closed_ || ready_) return;
  attemptTimer_.cancel();
  dropSockets();
  ++attempt_;
  if (reason) lastDialError_ = reason;
  if (candidateIndex_ < candidates_.size()) {
    const std::string& text = candidates_[candidateIndex_++];
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(text, error);
    if (error) {
      const std::uint64_t attempt = attempt_;
      queue_.post([weak = weak_from_this(), attempt, e = systemError(error)] {
        if (auto self = weak.lock()) self->attemptFailed(attempt, e);
      });
      return;
    }
    if (datagram_) {
      dialUdp(address);
    } else {
      dialTcp(address);
    }
    return;
  }
  const std::exception_ptr last = lastDialError_ ? lastDialError_ : reason;
  fail(std::make_exception_ptr(ProxyError::dial("TCP dial failed after " + std::to_string(candidates_.size()) +
                                                " address(es) (IPv4 preferred); last error: " + errorText(last))));
}

void NetworkByteTransport::dialTcp(const asio::ip::address& address) {
  const std::uint64_t attempt = attempt_;
  const asio::ip::tcp::endpoint endpoint(address, port_);
  asio::ip::tcp::socket* socket = nullptr;
  if (plan_.tls) {
    tls_ = std::make_shared<TlsStream>(queue_.executor(), clientContext());
    socket = &tls_->next_layer();
  } else {
    tcp_ = std::make_shared<asio::ip::tcp::socket>(queue_.executor());
    socket = tcp_.get();
  }
  std::error_code error;
  socket->open(endpoint.protocol(), error);
  if (!error) socket->set_option(asio::ip::tcp::no_delay(true), error);
  if (!error) socket->set_option(asio::socket_base::keep_alive(true), error);
  if (!error) {
    const int idle = kKeepAliveIdleSeconds;
    if (setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
      error = std::error_code(errno, std::system_category());
    }
  }
  if (error) {
    queue_.post([weak = weak_from_this(), attempt, e = systemError(error)] {
      if (auto self = weak.lock()) self->attemptFailed(attempt, e);
    });
    return;
  }
  attemptTimer_.arm(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(perAttemptSeconds_)),
                    [weak = weak_from_this(), attempt] {
                      if (auto self = weak.lock()) {
                        self->attemptFailed(attempt, std::make_exception_ptr(ProxyError::timeout()));
                      }
                    });
  auto keepTcp = tcp_;
  auto keepTls = tls_;
  socket->async_connect(endpoint, [weak = weak_from_this(), attempt, keepTcp, keepTls](const std::error_code& e) {
    auto self = weak.lock();
    if (!self || self->closed_ || attempt != self->attempt_) return;
    if (e) return self->attemptFailed(attempt, systemError(e));
    if (!keepTls) return self->becameReady(attempt);
    SSL* ssl = keepTls->native_handle();
    const TransportPlan& plan = self->plan_;
    if (!endpoints::isLiteral(plan.serverName)) SSL_set_tlsext_host_name(ssl, plan.serverName.c_str());
    if (plan.insecure) {
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      SSL_set1_host(ssl, plan.serverName.c_str());
    }
    keepTls->async_handshake(asio::ssl::stream_base::client,
                             [weak, attempt, keepTls](const std::error_code& handshakeError) {
                               auto self = weak.lock();
                               if (!self || self->closed_ || attempt != self->attempt_) return;
                               if (!handshakeError) return self->becameReady(attempt);
                               const long verify = SSL_get_verify_result(keepTls->native_handle());
                               if (verify != X509_V_OK) {
                                 return self->attemptFailed(
                                     attempt, std::make_exception_ptr(std::runtime_error(
                                                  std::string("certificate verify failed (") +
                                                  X509_verify_cert_error_string(verify) + ")")));
                               }
                               self->attemptFailed(attempt, systemError(handshakeError));
                             });
  });
}

void NetworkByteTransport::dialUdp(const asio::ip::address& address) {
  const std::uint64_t attempt = attempt_;
  udp_ = std::make_shared<asio::ip::udp::socket>(queue_.executor());
  const asio::ip::udp::endpoint endpoint(address, port_);
  std::error_code error;
  udp_->open(endpoint.protocol(), error);
  if (!error) udp_->connect(endpoint, error);
  queue_.post([weak = weak_from_this(), attempt, e = error ? systemError(error) : nullptr] {
    auto self = weak.lock();
    if (!self) return;
    if (e) return self->attemptFailed(attempt, e);
    if (!self->closed_ && attempt == self->attempt_) self->becameReady(attempt);
  });
}

void NetworkByteTransport::attemptFailed(std::uint64_t attempt, std::exception_ptr error) {
  if (closed_ || attempt != attempt_) return;
  if (ready_) return fail(error);
  dialNext(error);
}

void NetworkByteTransport::becameReady(std::uint64_t attempt) {
  if (closed_ || attempt != attempt_) return;
  attemptTimer_.cancel();
  if (ready_) return;
  ready_ = true;
  auto self = shared_from_this();
  if (auto callback = onReady) callback();
  issueRead();
}

void NetworkByteTransport::fail(std::exception_ptr error) {
  if (closed_) return;
  auto self = shared_from_this();
  auto callback = onError;
  if (callback) callback(error);
  close();
}

void NetworkByteTransport::setReadEnabled(bool enabled) {
  readEnabled_ = enabled;
  if (enabled && ready_ && !closed_) issueRead();
}

void NetworkByteTransport::issueRead() {
  if (closed_ || !readEnabled_ || receiving_ || (!tcp_ && !tls_ && !udp_)) return;
  receiving_ = true;
  auto handler = [weak = weak_from_this(), buffer = readBuffer_, keepTcp = tcp_, keepTls = tls_, keepUdp = udp_](
                     const std::error_code& error, std::size_t size) {
    if (auto self = weak.lock()) self->readDone(error, size);
  };
  const auto buffer = asio::buffer(*readBuffer_);
  if (udp_) {
    udp_->async_receive(buffer, std::move(handler));
  } else if (tls_) {
    tls_->async_read_some(buffer, std::move(handler));
  } else {
    tcp_->async_read_some(buffer, std::move(handler));
  }
}

void NetworkByteTransport::readDone(const std::error_code& error, std::size_t size) {
  if (closed_) return;
  auto self = shared_from_this();
  receiving_ = false;
  if (tls_ && !error && size > 0) size += drainTls(size);
  if (size > 0 || (datagram_ && !error)) {
    const Bytes data(readBuffer_->begin(), readBuffer_->begin() + static_cast<std::ptrdiff_t>(size));
    if (auto callback = onData) callback(data);
    if (closed_) return;
  }
  if (error == asio::error::eof && !datagram_) {
    close();
    if (auto callback = onClose) callback();
    return;
  }
  if (error) return fail(systemError(error));
  issueRead();
}

// A TLS read completes with one record; records that already sit decrypted
// or buffered inside OpenSSL are taken too, so that one delivery carries up
// to kReadBytes. SSL_read here touches only the memory BIO (no socket I/O):
// it stops with SSL_ERROR_WANT_READ when the buffered input is used up, and
// any end or error it meets is met again by the next read.
std::size_t NetworkByteTransport::drainTls(std::size_t filled) {
  SSL* ssl = tls_->native_handle();
  std::size_t extra = 0;
  while (filled + extra < kReadBytes) {
    ERR_clear_error();
    const int n = SSL_read(ssl, readBuffer_->data() + filled + extra, static_cast<int>(kReadBytes - filled - extra));
    if (n <= 0) break;
    extra += static_cast<std::size_t>(n);
  }
  ERR_clear_error();
  return extra;
}

void NetworkByteTransport::send(Bytes data) {
  if (closed_) return;
  if (!ready_ || (!tcp_ && !tls_ && !udp_)) return fail(std::make_exception_ptr(ProxyError::closed()));
  if (pendingBytes_ + data.size() > kMaxInFlightBytes || outgoing_.size() + inFlightPackets_ > kMaxInFlightSends - 1) {
    return fail(std::make_exception_ptr(ProxyError::bufferLimit()));
  }
  pendingBytes_ += data.size();
  outgoing_.push_back(std::move(data));
  pumpWrites();
}

void NetworkByteTransport::pumpWrites() {
  if (closed_ || writing_) return;
  if (outgoing_.empty()) {
    if (finishRequested_) shutdownSending();
    return;
  }
  // The write owns its buffers: the transport may be gone before the
  // socket layer is done with them.
  auto batch = std::make_shared<std::vector<Bytes>>();
  const std::size_t count = udp_ ? 1 : std::min(outgoing_.size(), kMaxGather);
  for (std::size_t i = 0; i < count; ++i) {
    batch->push_back(std::move(outgoing_.front()));
    outgoing_.pop_front();
  }
  writing_ = true;
  inFlightPackets_ = batch->size();
  auto done = [weak = weak_from_this(), batch, keepTcp = tcp_, keepTls = tls_, keepUdp = udp_](
                  const std::error_code& error, std::size_t) {
    auto self = weak.lock();
    if (!self) return;
    for (const Bytes& item : *batch) self->pendingBytes_ -= item.size();
    self->writing_ = false;
    self->inFlightPackets_ = 0;
    if (self->closed_) return;
    if (error) return self->fail(systemError(error));
    self->pumpWrites();
  };
  if (udp_) {
    udp_->async_send(asio::buffer(batch->front()), std::move(done));
    return;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(batch->size());
  for (const Bytes& item : *batch) buffers.emplace_back(asio::buffer(item));
  if (tls_) {
    asio::async_write(*tls_, buffers, std::move(done));
  } else {
    asio::async_write(*tcp_, buffers, std::move(done));
  }
}

void NetworkByteTransport::finishWriting() {
  if (closed_ || !ready_ || (!tcp_ && !tls_ && !udp_) || datagram_) return;
  finishRequested_ = true;
  pumpWrites();
}

void NetworkByteTransport::shutdownSending() {
  finishRequested_ = false;
  std::error_code error;
  if (tls_) {
    tls_->next_layer().shutdown(asio::socket_base::shutdown_send, error);
  } else if (tcp_) {
    tcp_->shutdown(asio::socket_base::shutdown_send, error);
  }
  if (error) fail(systemError(error));
}

void NetworkByteTransport::close() {
  if (closed_) return;
  closed_ = true;
  ready_ = false;
  attemptTimer_.cancel();
  dropSockets();
}

}  // namespace mb::proxy
