// The two layers a proxied connection joins: the proxy protocol as a byte
// transformer, and the byte pipe to the proxy server.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "proxy/bytes.h"

namespace mb::proxy {

// One object per connection; every call runs on the connection's queue.
class ProxySession {
 public:
  virtual ~ProxySession() = default;
  // True when a UDP association travels as UDP datagrams (Shadowsocks only).
  virtual bool usesDatagramSocket() const = 0;
  // Bytes that precede all payload; asked once, at readiness.
  virtual std::optional<Bytes> openingBytes() = 0;
  // One application write (one datagram) becomes byte strings appended to
  // `out`, in order. `data` is used up: a protocol that passes payload
  // unchanged moves it into `out`; the others seal it into a buffer taken
  // from `buffers` and give `data` back there.
  virtual void encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) = 0;
  // Received bytes become zero or more payloads appended to `out`, in order
  // (one per datagram for a UDP association), buffering partial input. The
  // payloads are views of `data` or of storage the session keeps, valid
  // until the next decode.
  virtual void decode(ByteView data, std::vector<ByteView>& out) = 0;
  // In-band end of the client's stream (VMess only).
  virtual std::optional<Bytes> closingBytes() { return std::nullopt; }
  // The transport ended in order; throws when a record was cut short.
  virtual void transportEnded() {}
  // True once the server ended its stream in-band (VMess only).
  virtual bool remoteEnded() const { return false; }
};

// A byte pipe to the proxy server. On a failure it calls onError once and
// closes itself without onClose; onClose reports only an orderly end.
// close() is idempotent and calls no callback.
class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  std::function<void()> onReady;
  // The bytes are valid during the call only.
  std::function<void(ByteView)> onData;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onClose;

  virtual void start() = 0;
  // Takes the buffer and gives it back to its queue's pool once the bytes
  // have left.
  virtual void send(Bytes data) = 0;
  virtual void finishWriting() = 0;
  virtual void setReadEnabled(bool enabled) = 0;
  virtual void close() = 0;
  // Bytes accepted by send() that have not yet reached the kernel.
  virtual std::size_t unsentBytes() const { return 0; }

  // Points the four callbacks at the owner's handlers. Each holds the owner
  // weakly: once the owner is gone, nothing reaches it.
  template <typename Owner>
  void forwardTo(const std::shared_ptr<Owner>& owner, void (Owner::*ready)(), void (Owner::*data)(ByteView),
                 void (Owner::*error)(std::exception_ptr), void (Owner::*closed)()) {
    const std::weak_ptr<Owner> weak = owner;
    onReady = [weak, ready] {
      if (auto self = weak.lock()) (self.get()->*ready)();
    };
    onData = [weak, data](ByteView bytes) {
      if (auto self = weak.lock()) (self.get()->*data)(bytes);
    };
    onError = [weak, error](std::exception_ptr e) {
      if (auto self = weak.lock()) (self.get()->*error)(std::move(e));
    };
    onClose = [weak, closed] {
      if (auto self = weak.lock()) (self.get()->*closed)();
    };
  }
};

}  // namespace mb::proxy
