// One proxied TCP stream or UDP association to one destination through one
// node: session + transport + the caller's callbacks, all on one queue.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/node.h"
#include "proxy/plan.h"
#include "proxy/resolver.h"
#include "proxy/serial_queue.h"
#include "proxy/session.h"

namespace mb::proxy {

// Merges consecutive writes into buffers of at most `limit` bytes without
// splitting any write; a write of `limit` bytes or more stays one piece.
std::vector<Bytes> coalesceWrites(std::vector<Bytes> items, std::size_t limit);

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  // Writes held until the transport is ready: an app's opening burst (a
  // TLS hello and a few requests) fits many times over, while a writer that
  // never waits for the server is stopped early.
  static constexpr std::size_t kMaxPendingWrites = 1024;
  // Bytes held until the transport is ready: 512 KiB is a generous TCP
  // window of early data, bounded for each of the helper's many flows.
  static constexpr std::size_t kMaxPendingBytes = 524288;
  // Over TLS or WebSocket, the pieces of one write (the opening bytes and
  // the writes made before readiness) are merged into records or frames of
  // at most 256 KiB: few headers, and no merged buffer outgrows a socket's
  // send buffer.
  static constexpr std::size_t kCoalesceLimit = 262144;
  // Each of the server's addresses gets 6 seconds: a TCP handshake with two
  // SYN retransmissions, or a slow mobile link.
  static constexpr double kPerAttemptSeconds = 6;
  // The WebSocket upgrade gets 12 seconds once the socket is up: an HTTP
  // round trip through a front server that may first wake its origin.
  static constexpr double kUpgradeSeconds = 12;
  // Dialling, TLS and the upgrade together: four 6-second attempts and a
  // few seconds for the handshakes of the last, after which the caller
  // learns that the server cannot be reached. Name resolution comes first
  // and is not counted.
  static constexpr std::chrono::seconds kReadinessTimeout{28};

  // Callbacks, all run on the queue; each is read when it is to be called.
  std::function<void()> onReady;
  // Received payload (one datagram each for UDP); the bytes are valid
  // during the call only.
  std::function<void(ByteView)> onData;
  std::function<void(std::exception_ptr)> onError;  // always followed by onClose
  std::function<void()> onClose;                    // exactly once

  static std::shared_ptr<ProxyConnection> create(ProxyNode node, std::string host, std::uint16_t port, bool udp,
                                                 SerialQueue& queue);
  ~ProxyConnection();

  // These four always run later on the queue, even when called on it.
  // start() resolves the server's name without holding the queue; the
  // readiness timer starts once the addresses are known.
  void start();
  // Takes the buffer; once its bytes have left (or were sealed into others)
  // it goes back to the queue's pool, where the caller may take its next
  // buffers (SerialQueue::buffers()).
  void send(Bytes data);
  void finishWriting();
  void close();
  // Runs at once when called on the connection's own queue.
  void setReadEnabled(bool enabled);
  // Bytes written and not yet handed to the kernel (buffered before
  // readiness, or queued in the transport); call on the queue. A writer
  // that can outpace the proxy server paces itself with it, since the
  // transport fails beyond 4 MiB in flight.
  std::size_t unsentBytes() const { return pendingBytes_ + (transport_ ? transport_->unsentBytes() : 0); }

  // The session for a node and destination; throws ProxyError.
  static std::unique_ptr<ProxySession> makeSession(const ProxyNode& node, const std::string& host,
                                                   std::uint16_t port, bool udp);

  // Tests shorten the readiness timer.
  void setReadinessTimeoutForTesting(std::chrono::steady_clock::duration timeout) { readiness_ = timeout; }

 private:
  ProxyConnection(ProxyNode node, std::string host, std::uint16_t port, bool udp, SerialQueue& queue);
  void doStart();
  void openTransport(std::vector<std::string> addresses);
  void doSend(Bytes data);
  void doFinishWriting();
  void doClose();
  void fail(std::exception_ptr error);
  void finishTransportWriting();
  void transportReady();
  void transportData(ByteView data);
  void transportClosed();
  // Sends pieces_ in order and empties it.
  void sendPieces();

  ProxyNode node_;
  std::string host_;
  std::uint16_t port_;
  bool datagram_;
  SerialQueue& queue_;
  std::shared_ptr<ByteTransport> transport_;
  std::unique_ptr<ProxySession> session_;
  TransportPlan plan_;
  std::unique_ptr<EndpointLookup> lookup_;  // while the server's name is being resolved
  bool started_ = false, ready_ = false, closed_ = false, writeEnded_ = false, finishPending_ = false;
  std::vector<Bytes> pending_;  // writes made before readiness
  std::vector<Bytes> pieces_;   // the encoded form of the write being sent
  std::vector<ByteView> views_;  // the payloads of the latest delivery
  std::size_t pendingBytes_ = 0;
  std::chrono::steady_clock::duration readiness_ = kReadinessTimeout;
  QueueTimer timeout_;
};

}  // namespace mb::proxy
