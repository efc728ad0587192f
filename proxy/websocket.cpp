#include "proxy/websocket.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "base/core/unicode.h"
#include "proxy/crypto.h"
#include "proxy/error.h"
#include "proxy/internal.h"

namespace mb::proxy {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The upgrade gets at least one slow HTTP round trip and at most half a
// minute, so that a server that never answers does not hold the dial.
constexpr double kMinUpgradeSeconds = 3;
constexpr double kMaxUpgradeSeconds = 30;
constexpr std::uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
// RFC 6455 caps control frames at 125 bytes, the length that fits the
// frame's first length field.
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaskBytes = 4;

std::string trimAscii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

bool hasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& value : values) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      const std::string piece = asciiLower(trimAscii(value.substr(start, comma - start)));
      if (piece == token) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

bool validCloseStatus(ByteView payload) {
  if (payload.size() == 1) return false;
  if (payload.empty()) return true;
  const unsigned code = static_cast<unsigned>(payload[0]) << 8 | payload[1];
  if (code < 1000 || code >= 5000 || code == 1004 || code == 1005 || code == 1006 || code == 1015) return false;
  return isValidUtf8(std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2));
}

}  // namespace

namespace websocket {

std::string acceptValue(std::string_view key) {
  std::string material(key);
  material += kGuid;
  return base64(digest::sha1(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
}

void validateUpgrade(ByteView head, std::string_view key) {
  const std::string text(head.begin(), head.end());
  if (!isValidUtf8(text)) throw ProxyError::malformed("Invalid WebSocket HTTP response");
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (lines.empty()) throw ProxyError::malformed("Missing WebSocket HTTP status");
  const std::vector<std::string> pieces = statusLineWords(lines[0]);
  if (pieces.size() < 2 || pieces[0].rfind("HTTP/1.", 0) != 0) {
    throw ProxyError::malformed("Missing or unsupported WebSocket HTTP version");
  }
  if (pieces[1] != "101") {
    throw ProxyError::malformed("The server refused the WebSocket upgrade (HTTP " + pieces[1] + ")");
  }
  std::map<std::string, std::vector<std::string>> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line[0] == ' ' || line[0] == '\t') {
      throw ProxyError::malformed("Invalid WebSocket HTTP header");
    }
    headers[asciiLower(line.substr(0, colon))].push_back(trimWhitespace(line.substr(colon + 1)));
  }
  const auto accepted = headers.find("sec-websocket-accept");
  const bool ok = hasToken(headers["upgrade"], "websocket") && hasToken(headers["connection"], "upgrade") &&
                  accepted != headers.end() && accepted->second.size() == 1 &&
                  accepted->second[0] == acceptValue(key) && !headers.contains("sec-websocket-extensions") &&
                  !headers.contains("sec-websocket-protocol");
  if (!ok) throw ProxyError::authentication();
}

std::size_t clientHeaderSize(std::size_t size) {
  const std::size_t length = size <= 125 ? 2 : size <= 65535 ? 4 : 10;
  return length + kMaskBytes;
}

void writeClientFrame(ByteView payload, std::uint8_t opcode, std::uint8_t* frame, const std::optional<Bytes>& mask) {
  if (payload.size() > kMaxFramePayload || (opcode >= 8 && payload.size() > kMaxControlPayload)) {
    throw ProxyError::bufferLimit();
  }
  const Bytes key = mask ? *mask : secureRandom(kMaskBytes);
  if (key.size() != kMaskBytes) throw ProxyError::randomness();
  std::uint8_t* at = frame;
  *at++ = static_cast<std::uint8_t>(0x80 | opcode);
  if (payload.size() <= 125) {
    *at++ = static_cast<std::uint8_t>(0x80 | payload.size());
  } else if (payload.size() <= 65535) {
    *at++ = 0xFE;
    putBe16(at, static_cast<std::uint16_t>(payload.size()));
    at += 2;
  } else {
    *at++ = 0xFF;
    for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(payload.size() >> shift);
  }
  at = std::copy(key.begin(), key.end(), at);
  maskCopy(at, payload.data(), payload.size(), key.data());
}

Bytes clientFrame(ByteView payload, std::uint8_t opcode, const std::optional<Bytes>& mask) {
  Bytes frame(clientHeaderSize(payload.size()) + payload.size());
  writeClientFrame(payload, opcode, frame.data(), mask);
  return frame;
}

namespace {

// One vector of the payload, masked: the mask repeats in every 4 bytes of
// the vector, and every vector starts at a multiple of 4 from the payload's
// start, where the mask starts again.
template <typename Vector>
[[gnu::always_inline]] inline void maskOne(std::uint8_t* to, const std::uint8_t* from, const Vector& mask) {
  Vector v;
  std::memcpy(&v, from, sizeof v);
  v ^= mask;
  std::memcpy(to, &v, sizeof v);
}

using Vector16 = std::uint32_t __attribute__((vector_size(16)));
using Vector32 = std::uint32_t __attribute__((vector_size(32)));

// Masks whole vectors, four at a time and then one at a time, then the last
// bytes one by one.
template <typename Vector>
[[gnu::always_inline]] inline void maskCopyIn(std::uint8_t* to, const std::uint8_t* from, std::size_t size,
                                             const std::uint8_t* mask) {
  constexpr std::size_t kWidth = sizeof(Vector);
  std::uint32_t key;
  std::memcpy(&key, mask, 4);
  Vector repeated;
  for (std::size_t lane = 0; lane < kWidth / 4; ++lane) repeated[lane] = key;
  std::size_t i = 0;
  for (; i + 4 * kWidth <= size; i += 4 * kWidth) {
    maskOne(to + i, from + i, repeated);
    maskOne(to + i + kWidth, from + i + kWidth, repeated);
    maskOne(to + i + 2 * kWidth, from + i + 2 * kWidth, repeated);
    maskOne(to + i + 3 * kWidth, from + i + 3 * kWidth, repeated);
  }
  for (; i + kWidth <= size; i += kWidth) maskOne(to + i, from + i, repeated);
  for (; i < size; ++i) to[i] = from[i] ^ mask[i & 3];
}

#if defined(__x86_64__)
// 32-byte registers where the processor has them.
__attribute__((target("avx2"))) void maskCopyAvx2(std::uint8_t* to, const std::uint8_t* from, std::size_t size,
                                                  const std::uint8_t* mask) {
  maskCopyIn<Vector32>(to, from, size, mask);
}
#endif

}  // namespace

void maskCopy(std::uint8_t* to, const std::uint8_t* from, std::size_t size, const std::uint8_t* mask) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return maskCopyAvx2(to, from, size, mask);
#endif
  // 16-byte registers, which every x86-64 processor has (SSE2).
  maskCopyIn<Vector16>(to, from, size, mask);
}

}  // namespace websocket

void WebSocketFrameDecoder::receive(ByteView data, std::vector<WebSocketEvent>& events) {
  if (ended_) {
    if (!data.empty()) throw ProxyError::malformed("WebSocket data after close");
    return;
  }
  if (buffer_.held() + data.size() > kMaxBuffered) throw ProxyError::bufferLimit();
  messages_.clear();
  buffer_.begin(data);
  while (const std::uint8_t* head = buffer_.peek(2)) {
    const std::uint8_t first = head[0];
    const std::uint8_t second = head[1];
    if ((first & 0x70) != 0 || (second & 0x80) != 0) throw ProxyError::malformed("Invalid WebSocket server frame flags");
    const std::uint8_t opcode = first & 0x0F;
    const bool final = (first & 0x80) != 0;
    std::size_t length = second & 0x7F;
    std::size_t header = 2;
    if (length == 127) {
      const std::uint8_t* wide = buffer_.peek(10);
      if (wide == nullptr) break;
      std::uint64_t value = 0;
      for (int i = 2; i < 10; ++i) value = value << 8 | wide[i];
      if (value < 65536 || (value >> 63) != 0) throw ProxyError::malformed("Invalid WebSocket length");
      if (value > websocket::kMaxFramePayload) throw ProxyError::bufferLimit();
      length = static_cast<std::size_t>(value);
      header = 10;
    } else if (length == 126) {
      const std::uint8_t* medium = buffer_.peek(4);
      if (medium == nullptr) break;
      length = static_cast<std::size_t>(medium[2]) << 8 | medium[3];
      if (length <= 125) throw ProxyError::malformed("Noncanonical WebSocket length");
      header = 4;
    }
    if (opcode >= 8 && (!final || length >= 126)) throw ProxyError::malformed("Invalid WebSocket control frame");
    if (buffer_.available() < header + length) break;
    buffer_.take(header);
    const ByteView payload = length == 0 ? ByteView() : ByteView(buffer_.take(length), length);
    switch (opcode) {
      case kOpContinuation:
        if (!fragments_) throw ProxyError::malformed("Unexpected WebSocket continuation");
        if (fragments_->size() + payload.size() > websocket::kMaxFramePayload) throw ProxyError::bufferLimit();
        fragments_->insert(fragments_->end(), payload.begin(), payload.end());
        if (final) {
          // Moving the message keeps its bytes where they are.
          messages_.push_back(std::move(*fragments_));
          fragments_.reset();
          events.push_back({WebSocketEvent::Kind::binary, messages_.back()});
        }
        break;
      case kOpBinary:
        if (fragments_) throw ProxyError::malformed("Overlapping WebSocket messages");
        if (final) {
          events.push_back({WebSocketEvent::Kind::binary, payload});
        } else {
          fragments_ = toBytes(payload);
        }
        break;
      case kOpClose:
        if (payload.size() == 1) throw ProxyError::malformed("Invalid WebSocket close payload");
        if (!validCloseStatus(payload)) throw ProxyError::malformed("Invalid WebSocket close status");
        ended_ = true;
        events.push_back({WebSocketEvent::Kind::close, payload});
        if (!buffer_.empty()) throw ProxyError::malformed("WebSocket data after close");
        return buffer_.end();
      case kOpPing: events.push_back({WebSocketEvent::Kind::ping, payload}); break;
      case kOpPong: events.push_back({WebSocketEvent::Kind::pong, {}}); break;
      case kOpText:
      default: throw ProxyError::malformed("Unsupported WebSocket frame opcode");
    }
  }
  buffer_.end();
}

void WebSocketFrameDecoder::finish() const {
  if (!buffer_.empty() || fragments_) throw ProxyError::malformed("Truncated WebSocket frame");
}

std::shared_ptr<WebSocketByteTransport> WebSocketByteTransport::create(std::shared_ptr<ByteTransport> base,
                                                                       const std::string& path,
                                                                       const std::string& host, SerialQueue& queue,
                                                                       double upgradeSeconds) {
  double seconds = upgradeSeconds;
  if (std::isnan(seconds) || seconds < kMinUpgradeSeconds) seconds = kMinUpgradeSeconds;
  if (seconds > kMaxUpgradeSeconds) seconds = kMaxUpgradeSeconds;
  std::shared_ptr<WebSocketByteTransport> transport(new WebSocketByteTransport(std::move(base), queue, seconds));
  transport->key_ = base64(secureRandom(16));
  transport->request_ = toBytes("GET " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                transport->key_ + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  transport->base_->forwardTo(transport, &WebSocketByteTransport::baseReady, &WebSocketByteTransport::baseData,
                              &WebSocketByteTransport::fail, &WebSocketByteTransport::endOfStream);
  return transport;
}

WebSocketByteTransport::WebSocketByteTransport(std::shared_ptr<ByteTransport> base, SerialQueue& queue,
                                               double upgradeSeconds)
    : base_(std::move(base)), upgradeSeconds_(upgradeSeconds), queue_(queue), upgradeTimer_(queue) {}

void WebSocketByteTransport::start() { base_->start(); }

void WebSocketByteTransport::setReadEnabled(bool enabled) { base_->setReadEnabled(enabled); }

void WebSocketByteTransport::baseReady() {
  if (closed_) return;
  upgradeTimer_.arm(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(upgradeSeconds_)),
                    [weak = weak_from_this()] {
                      auto self = weak.lock();
                      if (!self || self->closed_ || self->upgraded_) return;
                      self->fail(std::make_exception_ptr(
                          ProxyError::dial("WebSocket upgrade timed out waiting for HTTP 101")));
                    });
  base_->send(request_);
}

void WebSocketByteTransport::baseData(ByteView data) {
  if (closed_) return;
  auto self = shared_from_this();
  if (upgraded_) return frames(data);
  if (handshake_.size() + data.size() > kMaxHandshakeBytes) {
    return fail(std::make_exception_ptr(ProxyError::bufferLimit()));
  }
  handshake_.insert(handshake_.end(), data.begin(), data.end());
  const std::optional<std::size_t> head = httpHeadLength(handshake_);
  if (!head) {
    if (handshake_.size() > kMaxHeadBytes) fail(std::make_exception_ptr(ProxyError::bufferLimit()));
    return;
  }
  const std::size_t headEnd = *head;
  if (headEnd > kMaxHeadBytes) return fail(std::make_exception_ptr(ProxyError::bufferLimit()));
  try {
    websocket::validateUpgrade(ByteView(handshake_.data(), headEnd), key_);
  } catch (...) {
    return fail(std::current_exception());
  }
  const Bytes rest(handshake_.begin() + static_cast<std::ptrdiff_t>(headEnd), handshake_.end());
  handshake_.clear();
  upgradeTimer_.cancel();
  upgraded_ = true;
  if (auto callback = onReady) callback();
  if (!closed_ && !rest.empty()) frames(rest);
}

void WebSocketByteTransport::frames(ByteView data) {
  // Frames arrive only from the base transport's completions, never from
  // within one of this transport's callbacks, so events_ is not reentered.
  events_.clear();
  try {
    decoder_.receive(data, events_);
  } catch (...) {
    return fail(std::current_exception());
  }
  for (const WebSocketEvent& event : events_) {
    if (closed_) return;
    try {
      switch (event.kind) {
        case WebSocketEvent::Kind::binary:
          if (auto callback = onData) callback(event.payload);
          break;
        case WebSocketEvent::Kind::pong: break;
        case WebSocketEvent::Kind::ping: sendFrame(event.payload, kOpPong); break;
        case WebSocketEvent::Kind::close:
          sendFrame(event.payload, kOpClose);
          return endOfStream();
      }
    } catch (...) {
      return fail(std::current_exception());
    }
  }
}

void WebSocketByteTransport::endOfStream() {
  if (closed_) return;
  auto self = shared_from_this();
  if (!upgraded_) return fail(std::make_exception_ptr(ProxyError::malformed("WebSocket closed during upgrade")));
  try {
    decoder_.finish();
  } catch (...) {
    return fail(std::current_exception());
  }
  close();
  if (auto callback = onClose) callback();
}

void WebSocketByteTransport::send(Bytes data) {
  if (closed_) return;
  if (!upgraded_) return fail(std::make_exception_ptr(ProxyError::closed()));
  try {
    sendFrame(data, kOpBinary);
  } catch (...) {
    return fail(std::current_exception());
  }
  queue_.buffers().give(std::move(data));
}

void WebSocketByteTransport::sendFrame(ByteView payload, std::uint8_t opcode) {
  Bytes frame = queue_.buffers().take(websocket::clientHeaderSize(payload.size()) + payload.size());
  websocket::writeClientFrame(payload, opcode, frame.data());
  base_->send(std::move(frame));
}

void WebSocketByteTransport::fail(std::exception_ptr error) {
  if (closed_) return;
  auto self = shared_from_this();
  upgradeTimer_.cancel();
  if (auto callback = onError) callback(error);
  close();
}

void WebSocketByteTransport::close() {
  if (closed_) return;
  closed_ = true;
  upgradeTimer_.cancel();
  base_->close();
}

}  // namespace mb::proxy
