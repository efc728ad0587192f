#include "proxy/trojan_vless.h"

#include <algorithm>

#include "proxy/crypto.h"
#include "proxy/error.h"
#include "proxy/internal.h"
#include "proxy/vmess_crypto.h"

namespace mb::proxy {
namespace {
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
}  // namespace

Bytes TrojanSession::token(std::string_view password) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Bytes hash = digest::sha224(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  Bytes out;
  out.reserve(56);
  for (std::uint8_t b : hash) {
    out.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kHex[b & 0xF]));
  }
  return out;
}

TrojanSession::TrojanSession(Bytes token, Bytes destination, bool udp)
    : token_(std::move(token)), destination_(std::move(destination)), udp_(udp) {}

std::optional<Bytes> TrojanSession::openingBytes() {
  if (headerSent_) throw ProxyError::malformed("Trojan header already sent");
  headerSent_ = true;
  Bytes out = token_;
  out.push_back(kCr);
  out.push_back(kLf);
  out.push_back(udp_ ? 3 : 1);
  out.insert(out.end(), destination_.begin(), destination_.end());
  out.push_back(kCr);
  out.push_back(kLf);
  return out;
}

void TrojanSession::encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) {
  if (!udp_) return out.push_back(std::move(data));
  if (!headerSent_) throw ProxyError::malformed("Trojan UDP association is not open");
  if (data.size() > kMaxDatagram) throw ProxyError::bufferLimit();
  // Address, length and CRLF, then the payload.
  Bytes packet = buffers.take(destination_.size() + 4 + data.size());
  std::uint8_t* at = std::copy(destination_.begin(), destination_.end(), packet.data());
  putBe16(at, static_cast<std::uint16_t>(data.size()));
  at[2] = kCr;
  at[3] = kLf;
  std::copy(data.begin(), data.end(), at + 4);
  out.push_back(std::move(packet));
  buffers.give(std::move(data));
}

void TrojanSession::decode(ByteView data, std::vector<ByteView>& out) {
  if (!udp_) return appendStreamView(out, data);
  if (incoming_.held() + data.size() > kMaxFramingBuffer) throw ProxyError::bufferLimit();
  incoming_.begin(data);
  while (!incoming_.empty()) {
    // Address, length and CRLF: the address kind fixes where they end.
    std::size_t header = 0;
    switch (*incoming_.peek(1)) {
      case 1: header = 11; break;
      case 4: header = 23; break;
      case 3: {
        const std::uint8_t* kind = incoming_.peek(2);
        if (kind == nullptr) return incoming_.end();
        if (kind[1] == 0) throw ProxyError::malformed("Invalid Trojan UDP domain address");
        header = static_cast<std::size_t>(kind[1]) + 8;
        break;
      }
      default: throw ProxyError::malformed("Invalid Trojan UDP address type");
    }
    const std::uint8_t* head = incoming_.peek(header);
    if (head == nullptr) break;
    if (head[header - 2] != kCr || head[header - 1] != kLf) throw ProxyError::malformed("Missing Trojan UDP CRLF");
    const std::size_t length = static_cast<std::size_t>(head[header - 4]) << 8 | head[header - 3];
    if (incoming_.available() < header + length) break;
    incoming_.take(header);
    out.push_back(length == 0 ? ByteView() : ByteView(incoming_.take(length), length));
  }
  incoming_.end();
}

void TrojanSession::transportEnded() {
  if (udp_ && !incoming_.empty()) throw ProxyError::malformed("The Trojan stream ended within a UDP packet");
}

Bytes portFirstAddress(std::string_view host, std::uint16_t port) {
  auto [kind, address] = socks::hostBytes(host);
  Bytes out;
  out.reserve(address.size() + 3);
  appendBe16(out, port);
  out.push_back(kind == 1 ? 1 : kind == 3 ? 2 : 3);
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

VLESSSession::VLESSSession(std::string_view uuid, std::string_view host, std::uint16_t port, bool udp) : udp_(udp) {
  if (!isUuid(uuid)) throw ProxyError::configuration("Invalid VLESS UUID");
  const Bytes id = vmess::uuidBytes(uuid);
  const Bytes address = portFirstAddress(host, port);
  request_.push_back(0);
  request_.insert(request_.end(), id.begin(), id.end());
  request_.push_back(0);
  request_.push_back(udp ? 2 : 1);
  request_.insert(request_.end(), address.begin(), address.end());
}

std::optional<Bytes> VLESSSession::openingBytes() {
  if (headerSent_) throw ProxyError::malformed("VLESS header already sent");
  headerSent_ = true;
  return request_;
}

void VLESSSession::encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) {
  if (!udp_) return out.push_back(std::move(data));
  if (!headerSent_) throw ProxyError::malformed("VLESS UDP association is not open");
  if (data.size() > kMaxDatagram) throw ProxyError::bufferLimit();
  Bytes packet = buffers.take(data.size() + 2);
  putBe16(packet.data(), static_cast<std::uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), packet.begin() + 2);
  out.push_back(std::move(packet));
  buffers.give(std::move(data));
}

void VLESSSession::decode(ByteView data, std::vector<ByteView>& out) {
  if (incoming_.held() + data.size() > kMaxFramingBuffer) throw ProxyError::bufferLimit();
  incoming_.begin(data);
  if (!responseHeaderDone_) {
    // Version 0, then the length of the add-ons and the add-ons.
    const std::uint8_t* head = incoming_.peek(2);
    if (head == nullptr) return incoming_.end();
    if (head[0] != 0) throw ProxyError::malformed("Unsupported VLESS response version");
    if (incoming_.take(2 + static_cast<std::size_t>(head[1])) == nullptr) return incoming_.end();
    responseHeaderDone_ = true;
  }
  if (!udp_) {
    while (!incoming_.empty()) appendStreamView(out, incoming_.takeUpTo(incoming_.available()));
    return incoming_.end();
  }
  while (const std::uint8_t* prefix = incoming_.peek(2)) {
    const std::size_t length = static_cast<std::size_t>(prefix[0]) << 8 | prefix[1];
    if (incoming_.available() < 2 + length) break;
    incoming_.take(2);
    out.push_back(length == 0 ? ByteView() : ByteView(incoming_.take(length), length));
  }
  incoming_.end();
}

void VLESSSession::transportEnded() {
  if (!responseHeaderDone_ && !incoming_.empty()) {
    throw ProxyError::malformed("The VLESS stream ended within its response header");
  }
  if (!incoming_.empty()) throw ProxyError::malformed("The VLESS stream ended within a UDP packet");
}

}  // namespace mb::proxy
