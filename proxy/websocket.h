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
void validateUpgrade(ByteView head, std::string_view key);
// The header of a client frame carrying `size` bytes: 2, 4 or 10 bytes,
// and the 4-byte mask key.
std::size_t clientHeaderSize(std::size_t size);
// Writes one final client frame of `payload` at `frame`, which holds
// clientHeaderSize(payload.size()) + payload.size() bytes: header, mask key,
// and the payload copied and masked in one pass. A fresh random mask unless
// one is given.
void writeClientFrame(ByteView payload, std::uint8_t opcode, std::uint8_t* frame,
                      const std::optional<Bytes>& mask = std::nullopt);
// The same frame in a new byte string.
Bytes clientFrame(ByteView payload, std::uint8_t opcode, const std::optional<Bytes>& mask = std::nullopt);
// Copies `size` bytes from `from` to `to`, XOR-ed with the 4-byte `mask`
// repeating from its first byte, in vector registers.
void maskCopy(std::uint8_t* to, const std::uint8_t* from, std::size_t size, const std::uint8_t* mask);
}  // namespace websocket

struct WebSocketEvent {
  enum class Kind { binary, ping, close, pong };
  Kind kind;
  ByteView payload;  // the message, the ping payload or the close payload
};

class WebSocketFrameDecoder {
 public:
  // Undecoded bytes held: one largest frame with its 14-byte header, and
  // one more read of the transport behind it.
  static constexpr std::size_t kMaxBuffered = websocket::kMaxFramePayload + 65536 + 14;
  // Appends to `events` the events of the frames `data` completes, in
  // order. Payloads are views valid until the next receive().
  void receive(ByteView data, std::vector<WebSocketEvent>& events);
  // Throws "Truncated WebSocket frame" inside a frame or a message.
  void finish() const;

 private:
  RecordReader buffer_;
  std::optional<Bytes> fragments_;  // the open fragmented message
  std::vector<Bytes> messages_;     // fragmented messages completed by the latest read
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
  void baseData(ByteView data);
  void frames(ByteView data);
  // Frames the payload into a buffer of the queue's pool and sends it.
  void sendFrame(ByteView payload, std::uint8_t opcode);
  void endOfStream();
  void fail(std::exception_ptr error);

  std::shared_ptr<ByteTransport> base_;
  Bytes request_;
  std::string key_;
  double upgradeSeconds_;
  Bytes handshake_;  // bytes received before the upgrade completed
  bool upgraded_ = false, closed_ = false;
  SerialQueue& queue_;
  WebSocketFrameDecoder decoder_;
  std::vector<WebSocketEvent> events_;  // events of the latest read
  QueueTimer upgradeTimer_;
};

}  // namespace mb::proxy
