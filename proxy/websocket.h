// The client side of RFC 6455 over a base transport: upgrade request, a
// strict 101 check, masked binary frames out, server frames in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/serial_queue.h"
#include "proxy/session.h"

namespace mb::proxy {

// The RFC 6455 wire rules of the client side.
namespace websocket {
// Largest payload of one frame or one reassembled message, either way: far
// above what servers send and what our writes make (merged writes stay at
// most 256 KiB), while bounding what one connection holds.
inline constexpr std::size_t kMaxFramePayload = 2097152;
// Base64(SHA-1(key ‖ RFC 6455 GUID)).
std::string acceptValue(std::string_view key);
// Checks the response head (through the blank line); throws on any defect.
void validateUpgrade(const Bytes& head, std::string_view key);
// One final client frame; a fresh random mask unless one is given.
Bytes clientFrame(const Bytes& payload, std::uint8_t opcode, const std::optional<Bytes>& mask = std::nullopt);
}  // namespace websocket

struct WebSocketEvent {
  enum class Kind { binary, ping, close, pong };
  Kind kind;
  Bytes payload;  // the message, the ping payload or the close payload
};

class WebSocketFrameDecoder {
 public:
  // Undecoded bytes held: one largest frame with its 14-byte header, and
  // one more read of the transport behind it.
  static constexpr std::size_t kMaxBuffered = websocket::kMaxFramePayload + 65536 + 14;
  std::vector<WebSocketEvent> receive(const Bytes& data);
  // Throws "Truncated WebSocket frame" inside a frame or a message.
  void finish() const;

 private:
  ByteQueue buffer_;
  std::optional<Bytes> fragments_;  // the open fragmented message
  bool ended_ = false;              // a close frame arrived
};

class WebSocketByteTransport : public ByteTransport, public std::enable_shared_from_this<WebSocketByteTransport> {
 public:
  // Bytes received before the upgrade completes: a 16 KiB head and the
  // first frames a server may send in the same reads.
  static constexpr std::size_t kMaxHandshakeBytes = 81920;
  // The 101 response head: a server's upgrade answer is a few hundred
  // bytes, and 16 KiB is the header limit of common HTTP servers.
  static constexpr std::size_t kMaxHeadBytes = 16384;

  // `upgradeSeconds` is clamped to 3...30; throws randomness for the key.
  static std::shared_ptr<WebSocketByteTransport> create(std::shared_ptr<ByteTransport> base, const std::string& path,
                                                        const std::string& host, SerialQueue& queue,
                                                        double upgradeSeconds);

  void start() override;
  void send(Bytes data) override;
  void finishWriting() override {}
  void setReadEnabled(bool enabled) override;
  void close() override;
  std::size_t unsentBytes() const override { return base_->unsentBytes(); }

  const std::string& key() const { return key_; }
  const Bytes& request() const { return request_; }

 private:
  WebSocketByteTransport(std::shared_ptr<ByteTransport> base, SerialQueue& queue, double upgradeSeconds);
  void baseReady();
  void baseData(const Bytes& data);
  void frames(const Bytes& data);
  void endOfStream();
  void fail(std::exception_ptr error);

  std::shared_ptr<ByteTransport> base_;
  Bytes request_;
  std::string key_;
  double upgradeSeconds_;
  Bytes handshake_;  // bytes received before the upgrade completed
  bool upgraded_ = false, closed_ = false;
  WebSocketFrameDecoder decoder_;
  QueueTimer upgradeTimer_;
};

}  // namespace mb::proxy
