/*
 * Carries bytes to and from one server over TCP, TLS on TCP, or UDP, trying the candidate
 * addresses one after another until one is ready. dialNext starts an attempt, attemptFailed moves
 * to the next, and becameReady ends the dialling; from then on errors are final. Reads loop from
 * issueRead through a completion handler to onData and back, and writes loop between pumpWrites
 * and writeDone. Handlers hold weak pointers to the transport and owning ones to the sockets and
 * buffers they use. Failures go to onError and the peer's orderly end to onClose, while close()
 * itself calls neither.
 */
#include "proxy/net_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <cmath>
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
// Sends per gathered write: far below the kernel's IOV_MAX of 1024, and
// more than a busy writer queues while one call is in flight.
constexpr std::size_t kMaxGather = 64;

std::exception_ptr systemError(const std::error_code& error) {
  return std::make_exception_ptr(std::system_error(error));
}

}  // namespace

std::shared_ptr<NetworkByteTransport> NetworkByteTransport::create(std::vector<std::string> addresses,
                                                                   std::uint16_t port, const TransportPlan& plan,
                                                                   SerialQueue& queue, double perAttemptSeconds) {
  double seconds = perAttemptSeconds;
  // NaN needs its own test, since it compares false with both limits and would pass them. A value
  // of 0.5 becomes 2, 6 stays 6 and 60 becomes 20.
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
      batchTimer_(queue),
      readBuffer_(std::make_shared<Bytes>(kReadBytes)) {}

NetworkByteTransport::~NetworkByteTransport() { dropSockets(); }

void NetworkByteTransport::start() {
  if (started_ || closed_) return;
  started_ = true;
  dialNext(nullptr);
}

// Closing cancels the operations in flight, whose handlers still run later. They hold their own
// reference to the socket, so the object outlives this reset.
void NetworkByteTransport::dropSockets() {
  tls_.reset();
  std::error_code ignored;
  if (tcp_) tcp_->close(ignored);
  if (udp_) udp_->close(ignored);
  tcp_.reset();
  udp_.reset();
}

// Runs for the first address and again after each failed one.
void NetworkByteTransport::dialNext(std::exception_ptr reason) {
  if (closed_ || ready_) return;
  attemptTimer_.cancel();
  batchTimer_.cancel();
  dropSockets();
  // Handlers and timers remember the number of their attempt; raising it makes everything still on
  // its way from the old socket be ignored.
  ++attempt_;
  batching_ = waiting_ = false;
  writing_ = false;  // a handshake's write went with its socket
  if (reason) lastDialError_ = reason;
  if (candidateIndex_ < candidates_.size()) {
    const std::string& text = candidates_[candidateIndex_++];
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(text, error);
    if (error) {
      const std::uint64_t attempt = attempt_;
      // The failure is posted instead of handled here, so a list of unparsable addresses does not
      // nest one call per entry.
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
  // With an empty candidate list there is no error to show: the text then reports 0 addresses and
  // "unknown".
  const std::exception_ptr last = lastDialError_ ? lastDialError_ : reason;
  fail(std::make_exception_ptr(ProxyError::dial("TCP dial failed after " + std::to_string(candidates_.size()) +
                                                " address(es) (IPv4 preferred); last error: " + errorText(last))));
}

// Each socket option is set only if the steps before it succeeded, so error holds the first
// failure, which counts against this address like a refused connection.
void NetworkByteTransport::dialTcp(const asio::ip::address& address) {
  const std::uint64_t attempt = attempt_;
  const asio::ip::tcp::endpoint endpoint(address, port_);
  tcp_ = std::make_shared<asio::ip::tcp::socket>(queue_.executor());
  std::error_code error;
  tcp_->open(endpoint.protocol(), error);
  // Batched TLS reads take what is there without blocking.
  if (!error && plan_.tls) tcp_->non_blocking(true, error);
  if (!error) tcp_->set_option(asio::ip::tcp::no_delay(true), error);
  if (!error) tcp_->set_option(asio::socket_base::keep_alive(true), error);
  if (!error) {
    const int idle = kKeepAliveIdleSeconds;
    if (setsockopt(tcp_->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
      error = std::error_code(errno, std::system_category());
    }
  }
  if (error) {
    queue_.post([weak = weak_from_this(), attempt, e = systemError(error)] {
      if (auto self = weak.lock()) self->attemptFailed(attempt, e);
    });
    return;
  }
  // The timer covers the TLS handshake as well as the connection, because only becameReady, the
  // next dial or close() cancels it.
  attemptTimer_.arm(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(perAttemptSeconds_)),
                    [weak = weak_from_this(), attempt] {
                      if (auto self = weak.lock()) {
                        self->attemptFailed(attempt, std::make_exception_ptr(ProxyError::timeout()));
                      }
                    });
  tcp_->async_connect(endpoint, [weak = weak_from_this(), attempt, keep = tcp_](const std::error_code& e) {
    auto self = weak.lock();
    // A timeout may already have started another address, or the owner may have closed; the result
    // of this connection is then no longer wanted.
    if (!self || self->closed_ || attempt != self->attempt_) return;
    if (e) return self->attemptFailed(attempt, systemError(e));
    if (!self->plan_.tls) return self->becameReady(attempt);
    // A channel that cannot be set up fails this attempt and lets the dial go on to the next
    // address.
    try {
      self->tls_ = std::make_unique<TlsChannel>(self->plan_);
    } catch (...) {
      return self->attemptFailed(attempt, std::current_exception());
    }
    self->continueHandshake(attempt);
  });
}

// Advances the handshake by one step; cipherRead calls it again for each piece the server sends,
// until OpenSSL reports an outcome.
void NetworkByteTransport::continueHandshake(std::uint64_t attempt) {
  if (closed_ || attempt != attempt_ || !tls_) return;
  const TlsChannel::Progress progress = tls_->handshake();
  // Whatever the step produced is sent before its result is looked at, since the server may be
  // waiting for it. Sending can fail and close the transport, which also resets tls_, hence the
  // check that follows.
  pumpWrites();
  if (closed_ || !tls_) return;
  switch (progress) {
    case TlsChannel::Progress::done: return becameReady(attempt);
    case TlsChannel::Progress::wantRead: return readCipher();
    case TlsChannel::Progress::failed: return attemptFailed(attempt, tls_->error());
    case TlsChannel::Progress::ended:
      return attemptFailed(attempt, std::make_exception_ptr(std::system_error(asio::ssl::error::stream_truncated)));
  }
}

void NetworkByteTransport::readCipher() {
  // Batching applies only after readiness; handshake messages are small and must be read as they
  // come.
  if (batching_ && ready_) return waitCipher();
  // The handler shares the input buffer, so the memory stays valid for the socket even if the
  // transport is destroyed during the read.
  const std::shared_ptr<Bytes> input = tls_->input();
  const MutableByteView space = tls_->inputSpace();
  tcp_->async_read_some(asio::buffer(space.data(), space.size()),
                        [weak = weak_from_this(), attempt = attempt_, input, keep = tcp_](const std::error_code& error,
                                                                                          std::size_t size) {
                          auto self = weak.lock();
                          if (!self || self->closed_ || attempt != self->attempt_ || !self->tls_) return;
                          self->cipherRead(error, size);
                        });
}

void NetworkByteTransport::cipherRead(const std::error_code& error, std::size_t size) {
  // The count is recorded before the error is examined, so that bytes arriving with it are not
  // lost.
  tls_->received(size);
  // The end of the stream is OpenSSL's to judge: after a close_notify it
  // is orderly, without one the stream was cut.
  if (error == asio::error::eof) {
    tls_->inputEnded();
  } else if (error) {
    return attemptFailed(attempt_, systemError(error));
  }
  // During the handshake the end of the stream takes this way too, and the handshake step then
  // reports how it ended.
  if (!ready_) return continueHandshake(attempt_);
  if (!batching_ && !error) noteReceived(size);
  readTls();
}

// A stream that brought kBatchBytes within kBatchDelay is busy enough to
// read in batches.
void NetworkByteTransport::noteReceived(std::size_t size) {
  const auto now = std::chrono::steady_clock::now();
  // The window starts anew with the first read after it has expired, so a slow stream never adds
  // up to a batch.
  if (now - windowStart_ > kBatchDelay) {
    windowStart_ = now;
    windowBytes_ = 0;
  }
  windowBytes_ += size;
  if (windowBytes_ < kBatchBytes) return;
  windowBytes_ = 0;
  // If the socket refuses the option, batching_ stays false and ordinary reads go on.
  batching_ = setLowWater(static_cast<int>(kBatchBytes));
}

// Sets how many bytes must wait in the socket before the kernel calls it readable.
bool NetworkByteTransport::setLowWater(int bytes) {
  return setsockopt(tcp_->native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

// The wait is not a read: a read would take the few records that are there
// at once. The socket reports readiness when a batch waits (or at its end,
// or on an error); the timer ends batching when a batch is slow to come.
void NetworkByteTransport::waitCipher() {
  const std::uint64_t attempt = attempt_;
  batchTimer_.arm(kBatchDelay, [weak = weak_from_this(), attempt] {
    auto self = weak.lock();
    if (self && !self->closed_ && attempt == self->attempt_) self->batchLate();
  });
  // Only one wait is outstanding at a time; a repeated call merely restarts the timer.
  if (waiting_) return;
  waiting_ = true;
  tcp_->async_wait(asio::socket_base::wait_read,
                   [weak = weak_from_this(), attempt, keep = tcp_](const std::error_code& error) {
                     auto self = weak.lock();
                     if (!self || self->closed_ || attempt != self->attempt_ || !self->tls_) return;
                     self->waiting_ = false;
                     // Errors of the wait share the path of read errors, with no bytes received.
                     if (error) return self->cipherRead(error, 0);
                     self->cipherReady();
                   });
}

// Lowering the mark to one byte makes the kernel report what is waiting.
void NetworkByteTransport::batchLate() {
  if (!batching_ || !tcp_) return;
  // The wait stays pending and completes with the first byte available. Clearing the window means
  // that the stream has to show a full batch again before batching resumes.
  batching_ = false;
  windowStart_ = std::chrono::steady_clock::now();
  windowBytes_ = 0;
  setLowWater(1);
}

void NetworkByteTransport::cipherReady() {
  // The batch came (or the stream ended) before the timer.
  batchTimer_.cancel();
  if (!receiving_) return;
  const MutableByteView space = tls_->inputSpace();
  std::error_code error;
  const std::size_t size = tcp_->read_some(asio::buffer(space.data(), space.size()), error);
  // Readiness is only a hint. The socket is non-blocking, so an empty one returns here instead of
  // holding up the queue, and the wait is repeated.
  if (error == asio::error::would_block || error == asio::error::try_again) return waitCipher();
  cipherRead(error, size);
}

void NetworkByteTransport::dialUdp(const asio::ip::address& address) {
  const std::uint64_t attempt = attempt_;
  udp_ = std::make_shared<asio::ip::udp::socket>(queue_.executor());
  const asio::ip::udp::endpoint endpoint(address, port_);
  std::error_code error;
  udp_->open(endpoint.protocol(), error);
  // Connecting a UDP socket only fixes its peer and sends nothing, so readiness here does not show
  // that the server answers. No attempt timer is needed for the same reason.
  if (!error) udp_->connect(endpoint, error);
  // Both outcomes are posted, so that onReady does not run inside the caller's start().
  queue_.post([weak = weak_from_this(), attempt, e = error ? systemError(error) : nullptr] {
    auto self = weak.lock();
    if (!self) return;
    if (e) return self->attemptFailed(attempt, e);
    if (!self->closed_ && attempt == self->attempt_) self->becameReady(attempt);
  });
}

// The common end of failed operations: stale ones are dropped, a failure while dialling tries the
// next address, and one after readiness ends the transport.
void NetworkByteTransport::attemptFailed(std::uint64_t attempt, std::exception_ptr error) {
  if (closed_ || attempt != attempt_) return;
  if (ready_) return fail(error);
  dialNext(error);
}

void NetworkByteTransport::becameReady(std::uint64_t attempt) {
  if (closed_ || attempt != attempt_) return;
  attemptTimer_.cancel();
  if (ready_) return;
  // Set before the callback, so that onReady may call send() directly. Reading starts after it,
  // which puts onReady ahead of the first onData; if the callback closes the transport, issueRead
  // does nothing.
  ready_ = true;
  auto self = shared_from_this();
  if (auto callback = onReady) callback();
  issueRead();
}

void NetworkByteTransport::fail(std::exception_ptr error) {
  if (closed_) return;
  // The callback may release the last outside reference, so the transport keeps itself alive until
  // close() has run.
  auto self = shared_from_this();
  auto callback = onError;
  if (callback) callback(error);
  close();
}

// Disabling does not cancel a read in flight: its data is still delivered once, and issueRead then
// stops the loop. Enabling starts it again.
void NetworkByteTransport::setReadEnabled(bool enabled) {
  readEnabled_ = enabled;
  if (enabled && ready_ && !closed_) issueRead();
}

void NetworkByteTransport::issueRead() {
  // One read at a time, because every delivery uses the same readBuffer_. For TLS, receiving_
  // stays set through the socket read or wait until readTls clears it.
  if (closed_ || !readEnabled_ || receiving_ || (!tcp_ && !udp_)) return;
  receiving_ = true;
  if (tls_) {
    // Ciphertext already read is opened at once (but never within the
    // caller's own call); otherwise read the socket.
    if (!tls_->buffered()) return readCipher();
    asio::post(queue_.executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->readTls();
    });
    return;
  }
  // No attempt number is needed here: plain reads begin after readiness, and no other address is
  // dialled from then on.
  auto handler = [weak = weak_from_this(), buffer = readBuffer_, keepTcp = tcp_, keepUdp = udp_](
                     const std::error_code& error, std::size_t size) {
    if (auto self = weak.lock()) self->readDone(error, size);
  };
  const auto buffer = asio::buffer(*readBuffer_);
  if (udp_) {
    udp_->async_receive(buffer, std::move(handler));
  } else {
    tcp_->async_read_some(buffer, std::move(handler));
  }
}

void NetworkByteTransport::readDone(const std::error_code& error, std::size_t size) {
  if (closed_) return;
  auto self = shared_from_this();
  receiving_ = false;
  // An empty datagram is a real message and is delivered; an empty TCP read is not.
  if (size > 0 || (datagram_ && !error)) {
    if (auto callback = onData) callback(ByteView(readBuffer_->data(), size));
    if (closed_) return;
  }
  if (error == asio::error::eof && !datagram_) {
    // The peer's end of stream ends both directions. Closing comes first, so that onClose finds
    // the transport already shut.
    close();
    if (auto callback = onClose) callback();
    return;
  }
  if (error) return fail(systemError(error));
  issueRead();
}

// Every read of a TLS transport: one delivery carries up to kReadBytes of
// the records OpenSSL can open now.
void NetworkByteTransport::readTls() {
  if (closed_ || !tls_) return;
  auto self = shared_from_this();
  receiving_ = false;
  const TlsChannel::Opened opened = tls_->open(readBuffer_->data(), kReadBytes);
  // OpenSSL may have answered the server (a key update, for one).
  if (!tls_->output().empty()) pumpWrites();
  if (closed_) return;
  // Delivered before the progress is examined, so that the last bytes ahead of an orderly end or a
  // failure still reach the caller.
  if (opened.size > 0) {
    if (auto callback = onData) callback(ByteView(readBuffer_->data(), opened.size));
    if (closed_) return;
  }
  switch (opened.progress) {
    case TlsChannel::Progress::ended:
      close();
      if (auto callback = onClose) callback();
      return;
    case TlsChannel::Progress::failed: return fail(tls_->error());
    case TlsChannel::Progress::done:
    // If opened data remains, issueRead posts the next round instead of looping, which gives other
    // work on the queue a turn.
    case TlsChannel::Progress::wantRead: return issueRead();
  }
}

// Takes ownership of the data and never waits: a writer that exceeds a limit fails the whole
// transport, as does one that writes before readiness.
void NetworkByteTransport::send(Bytes data) {
  if (closed_) return;
  if (!ready_ || (!tcp_ && !udp_)) return fail(std::make_exception_ptr(ProxyError::closed()));
  // pendingBytes_ counts queued bytes and those in the current write until it completes. Reaching
  // the byte limit exactly is allowed; the send count includes the new one, so with
  // kMaxInFlightSends already held the next is refused.
  if (pendingBytes_ + data.size() > kMaxInFlightBytes || outgoing_.size() + inFlightPackets_ > kMaxInFlightSends - 1) {
    return fail(std::make_exception_ptr(ProxyError::bufferLimit()));
  }
  pendingBytes_ += data.size();
  outgoing_.push_back(std::move(data));
  pumpWrites();
}

// One write at a time. Plain TCP gathers the queued sends into one call;
// TLS seals them into records in one buffer; UDP sends one datagram. Each
// write owns its buffers, since the transport may be gone before the socket
// is done with them, and gives them back to the queue's pool at the end.
void NetworkByteTransport::pumpWrites() {
  if (closed_ || writing_) return;
  const std::uint64_t attempt = attempt_;
  // Builds the completion for one write, remembering its attempt and the number of caller's bytes
  // to take off pendingBytes_; TLS overhead is not counted.
  auto done = [weak = weak_from_this(), attempt](std::size_t plainBytes) {
    return [weak, attempt, plainBytes](const std::error_code& error) {
      if (auto self = weak.lock()) self->writeDone(attempt, plainBytes, error);
    };
  };
  const std::shared_ptr<BufferPool> pool = queue_.sharedBuffers();
  if (tls_) {
    std::size_t plainBytes = 0, sends = 0;
    try {
      // The limit is tested before each piece, so a batch may exceed it by part of its last piece;
      // pieces are not split here.
      while (!outgoing_.empty() && plainBytes < kTlsBatchBytes) {
        Bytes piece = std::move(outgoing_.front());
        outgoing_.pop_front();
        // Counted before sealing, so that a piece whose sealing throws is also taken off
        // pendingBytes_ below.
        plainBytes += piece.size();
        ++sends;
        tls_->seal(piece);
        pool->give(std::move(piece));
      }
    } catch (...) {
      pendingBytes_ -= plainBytes;
      return fail(std::current_exception());
    }
    Bytes& records = tls_->output();
    // Records can be present without any sends, as handshake messages or answers to the server.
    // With neither and no write in flight, a requested finish can be carried out.
    if (records.empty()) {
      if (finishRequested_ && outgoing_.empty()) shutdownSending();
      return;
    }
    // The records move into a buffer of their own, because a read may make OpenSSL produce more
    // output while this write is running. The channel continues in an empty buffer from the pool.
    auto batch = std::make_shared<Bytes>(std::move(records));
    records = pool->takeEmpty(kTlsRecordsBytes);
    writing_ = true;
    inFlightPackets_ = sends;
    asio::async_write(*tcp_, asio::buffer(*batch),
                      [finish = done(plainBytes), batch, pool, keep = tcp_](const std::error_code& error, std::size_t) {
                        pool->give(std::move(*batch));
                        finish(error);
                      });
    return;
  }
  if (outgoing_.empty()) {
    if (finishRequested_) shutdownSending();
    return;
  }
  auto batch = std::make_shared<std::vector<Bytes>>();
  // UDP takes a single send, since gathering several would join them into one datagram.
  const std::size_t count = udp_ ? 1 : std::min(outgoing_.size(), kMaxGather);
  std::size_t plainBytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    plainBytes += outgoing_.front().size();
    batch->push_back(std::move(outgoing_.front()));
    outgoing_.pop_front();
  }
  writing_ = true;
  inFlightPackets_ = batch->size();
  auto finish = [finish = done(plainBytes), batch, pool, keepTcp = tcp_, keepUdp = udp_](
                    const std::error_code& error, std::size_t) {
    for (Bytes& item : *batch) pool->give(std::move(item));
    finish(error);
  };
  if (udp_) {
    udp_->async_send(asio::buffer(batch->front()), std::move(finish));
    return;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(batch->size());
  // These only point into the batch, which the completion handler keeps alive until the write is
  // done.
  for (const Bytes& item : *batch) buffers.emplace_back(asio::buffer(item));
  asio::async_write(*tcp_, buffers, std::move(finish));
}

void NetworkByteTransport::writeDone(std::uint64_t attempt, std::size_t plainBytes, const std::error_code& error) {
  // A write of an earlier attempt (a handshake's) was cut off with its socket.
  if (attempt != attempt_) return;
  // The accounting is settled even after close(), before any early return.
  pendingBytes_ -= plainBytes;
  writing_ = false;
  inFlightPackets_ = 0;
  if (closed_) return;
  if (error) return attemptFailed(attempt, systemError(error));
  // Sends queued in the meantime go out now; with none left, this call performs a pending finish.
  pumpWrites();
}

// Only records the request; the sending side is shut once the queue is empty and no write is
// running. Datagrams have no end of stream, so UDP ignores it.
void NetworkByteTransport::finishWriting() {
  if (closed_ || !ready_ || (!tcp_ && !udp_) || datagram_) return;
  finishRequested_ = true;
  pumpWrites();
}

void NetworkByteTransport::shutdownSending() {
  finishRequested_ = false;
  std::error_code error;
  // Closes the sending direction alone, so the server's remaining data can still be read.
  if (tcp_) tcp_->shutdown(asio::socket_base::shutdown_send, error);
  if (error) fail(systemError(error));
}

// May be called repeatedly and from within callbacks. closed_ is set first and stops later
// handlers; sends still queued are not written.
void NetworkByteTransport::close() {
  if (closed_) return;
  closed_ = true;
  ready_ = false;
  attemptTimer_.cancel();
  batchTimer_.cancel();
  dropSockets();
}

}  // namespace mb::proxy
