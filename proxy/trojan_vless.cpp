#include "proxy/trojan_vless.h"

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

std::vector<Bytes> TrojanSession::encode(const Bytes& data) {
  if (!udp_) return {data};
  if (!headerSent_) throw ProxyError::malformed("Trojan UDP association is not open");
  if (data.size() > kMaxDatagram) throw ProxyError::bufferLimit();
  Bytes packet = destination_;
  packet.reserve(destination_.size() + 4 + data.size());
  appendBe16(packet, static_cast<std::uint16_t>(data.size()));
  packet.push_back(kCr);
  packet.push_back(kLf);
  packet.insert(packet.end(), data.begin(), data.end());
  return {packet};
}

std::vector<Bytes> TrojanSession::decode(const Bytes& data) {
  if (!udp_) return {data};
  if (incoming_.size() + data.size() > kMaxFramingBuffer) throw ProxyError::bufferLimit();
  incoming_.append(data);
  std::vector<Bytes> out;
  while (!incoming_.empty()) {
    std::size_t header = 0;
    switch (incoming_[0]) {
      case 1: header = 11; break;
      case 4: header = 23; break;
      case 3:
        if (incoming_.size() < 2) return out;
        if (incoming_[1] == 0) throw ProxyError::malformed("Invalid Trojan UDP domain address");
        header = static_cast<std::size_t>(incoming_[1]) + 8;
        break;
      default: throw ProxyError::malformed("Invalid Trojan UDP address type");
    }
    if (incoming_.size() < header) return out;
    if (incoming_[header - 2] != kCr || incoming_[header - 1] != kLf) {
      throw ProxyError::malformed("Missing Trojan UDP CRLF");
    }
    const std::size_t length = static_cast<std::size_t>(incoming_[header - 4]) << 8 | incoming_[header - 3];
    if (incoming_.size() < header + length) return out;
    incoming_.skip(header);
    out.push_back(incoming_.take(length));
  }
  return out;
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

std::vector<Bytes> VLESSSession::encode(const Bytes& data) {
  if (!udp_) return {data};
  if (!headerSent_) throw ProxyError::malformed("VLESS UDP association is not open");
  if (data.size() > kMaxDatagram) throw ProxyError::bufferLimit();
  Bytes packet;
  packet.reserve(data.size() + 2);
  appendBe16(packet, static_cast<std::uint16_t>(data.size()));
  packet.insert(packet.end(), data.begin(), data.end());
  return {packet};
}

std::vector<Bytes> VLESSSession::decode(const Bytes& data) {
  std::vector<Bytes> out;
  if (!udp_ && responseHeaderDone_ && incoming_.empty()) {
    if (data.size() > kMaxFramingBuffer) throw ProxyError::bufferLimit();
    if (!data.empty()) out.push_back(data);
    return out;
  }
  if (incoming_.size() + data.size() > kMaxFramingBuffer) throw ProxyError::bufferLimit();
  incoming_.append(data);
  if (!responseHeaderDone_) {
    if (incoming_.size() < 2) return out;
    if (incoming_[0] != 0) throw ProxyError::malformed("Unsupported VLESS response version");
    const std::size_t addons = incoming_[1];
    if (incoming_.size() < 2 + addons) return out;
    incoming_.skip(2 + addons);
    responseHeaderDone_ = true;
  }
  if (!udp_) {
    if (!incoming_.empty()) out.push_back(incoming_.take(incoming_.size()));
    return out;
  }
  while (incoming_.size() >= 2) {
    const std::size_t length = static_cast<std::size_t>(incoming_[0]) << 8 | incoming_[1];
    if (incoming_.size() < 2 + length) break;
    incoming_.skip(2);
    out.push_back(incoming_.take(length));
  }
  return out;
}

void VLESSSession::transportEnded() {
  if (!responseHeaderDone_ && !incoming_.empty()) {
    throw ProxyError::malformed("The VLESS stream ended within its response header");
  }
  if (!incoming_.empty()) throw ProxyError::malformed("The VLESS stream ended within a UDP packet");
}

}  // namespace mb::proxy
