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
#include "proxy/serial_queue.h"
#include "proxy/session.h"

namespace mb::proxy {

namespace StreamCoalescer {
// Merges consecutive writes into buffers of at most `limit` bytes without
// splitting any write; a write of `limit` bytes or more stays one piece.
std::vector<Bytes> coalesce(std::vector<Bytes> items, std::size_t limit);
}  // namespace StreamCoalescer

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  static constexpr std::size_t kMaxPendingWrites = 1024;
  static constexpr std::size_t kMaxPendingBytes = 524288;
  static constexpr std::size_t kCoalesceLimit = 262144;
  static constexpr double kPerAttemptSeconds = 6;
  static constexpr double kUpgradeSeconds = 12;
  static constexpr std::chrono::seconds kReadinessTimeout{28};

  // Callbacks, all run on the queue; each is read when it is to be called.
  std::function<void()> onReady;
  std::function<void(const Bytes&)> onData;
  std::function<void(std::exception_ptr)> onError;  // always followed by onClose
  std::function<void()> onClose;                    // exactly once

  static std::shared_ptr<ProxyConnection> create(ProxyNode node, std::string host, std::uint16_t port, bool udp,
                                                 SerialQueue& queue);
  ~ProxyConnection();

  // These four always run later on the queue, even when called on it.
  void start();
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
  void doSend(Bytes data);
  void doFinishWriting();
  void doClose();
  void fail(std::exception_ptr error);
  void finishTransportWriting();
  void transportReady();
  void transportData(const Bytes& data);
  void transportClosed();
  void sendPieces(std::vector<Bytes> pieces);

  ProxyNode node_;
  std::string host_;
  std::uint16_t port_;
  bool datagram_;
  SerialQueue& queue_;
  std::shared_ptr<ByteTransport> transport_;
  std::unique_ptr<ProxySession> session_;
  TransportPlan plan_;
  bool started_ = false, ready_ = false, closed_ = false, writeEnded_ = false, finishPending_ = false;
  std::vector<Bytes> pending_;  // writes made before readiness
  std::size_t pendingBytes_ = 0;
  std::chrono::steady_clock::duration readiness_ = kReadinessTimeout;
  QueueTimer timeout_;
};

}  // namespace mb::proxy
