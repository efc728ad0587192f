#include "proxy/shadowsocks.h"

#include <algorithm>
#include <string>

#include "proxy/error.h"
#include "proxy/internal.h"

namespace mb::proxy {
namespace {

// A sealed chunk length: two bytes and their tag.
constexpr std::size_t kLengthBlock = 2 + kAeadTagBytes;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

std::unique_ptr<AeadContext> context(ShadowsocksCipher cipher, const Bytes& master, const Bytes& salt,
                                     bool encrypt) {
  return std::make_unique<AeadContext>(aeadAlgorithm(cipher), shadowsocksSubkey(master, salt), encrypt);
}

}  // namespace

std::optional<ShadowsocksCipher> shadowsocksCipher(std::optional<std::string_view> name) {
  const std::string text = asciiLower(trimSpacesAndTabs(name.value_or("")));
  if (text == "aes-128-gcm") return ShadowsocksCipher::aes128gcm;
  if (text == "aes-256-gcm") return ShadowsocksCipher::aes256gcm;
  if (text == "chacha20-ietf-poly1305" || text == "chacha20-poly1305") return ShadowsocksCipher::chacha20poly1305;
  return std::nullopt;
}

std::size_t keyLength(ShadowsocksCipher cipher) { return cipher == ShadowsocksCipher::aes128gcm ? 16 : 32; }

AeadAlgorithm aeadAlgorithm(ShadowsocksCipher cipher) {
  switch (cipher) {
    case ShadowsocksCipher::aes128gcm: return AeadAlgorithm::aes128gcm;
    case ShadowsocksCipher::aes256gcm: return AeadAlgorithm::aes256gcm;
    case ShadowsocksCipher::chacha20poly1305: return AeadAlgorithm::chacha20poly1305;
  }
  return AeadAlgorithm::aes128gcm;
}

Bytes shadowsocksMasterKey(std::string_view password, std::size_t count) {
  Bytes key;
  Bytes previous;
  while (key.size() < count) {
    Bytes input = previous;
    input.insert(input.end(), password.begin(), password.end());
    previous = digest::md5(input);
    key.insert(key.end(), previous.begin(), previous.end());
  }
  key.resize(count);
  return key;
}

Bytes shadowsocksSubkey(const Bytes& master, const Bytes& salt) {
  return hkdfSha1(master, salt, kSubkeyInfo, master.size());
}

std::array<std::uint8_t, 12> ShadowsocksNonce::next() {
  if (exhausted_) throw ProxyError::nonceExhausted();
  const auto current = bytes_;
  std::size_t i = 0;
  for (; i < bytes_.size(); ++i) {
    if (++bytes_[i] != 0) break;
  }
  if (i == bytes_.size()) exhausted_ = true;
  return current;
}

SaltReplayCache& SaltReplayCache::shared() {
  static SaltReplayCache cache;
  return cache;
}

void SaltReplayCache::insert(const Bytes& master, const Bytes& salt) {
  Bytes material = master;
  material.insert(material.end(), salt.begin(), salt.end());
  const Bytes hash = digest::sha256(material);
  std::string fingerprint(hash.begin(), hash.end());
  std::lock_guard guard(lock_);
  if (!entries_.insert(fingerprint).second) throw ProxyError::authentication();
  order_.push_back(std::move(fingerprint));
  if (order_.size() > kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

ShadowsocksSession::ShadowsocksSession(ShadowsocksCipher cipher, Bytes master, Bytes destination, bool udp)
    : cipher_(cipher), master_(std::move(master)), destination_(std::move(destination)), udp_(udp) {}

std::optional<Bytes> ShadowsocksSession::openingBytes() {
  if (udp_) return std::nullopt;
  if (headerSent_) throw ProxyError::malformed("Shadowsocks header already sent");
  headerSent_ = true;
  Bytes out;
  encodeChunk(destination_.data(), destination_.size(), out);
  return out;
}

void ShadowsocksSession::encodeChunk(const std::uint8_t* data, std::size_t size, Bytes& out) {
  if (size > kMaxChunkPayload) throw ProxyError::bufferLimit();
  if (!outbound_) {
    Bytes salt = secureRandom(keyLength(cipher_));
    SaltReplayCache::shared().insert(master_, salt);
    outbound_ = context(cipher_, master_, salt, true);
    out.insert(out.end(), salt.begin(), salt.end());
    outboundSalt_ = std::move(salt);
  }
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  outbound_->seal(outboundNonce_.next().data(), length, 2, out);
  outbound_->seal(outboundNonce_.next().data(), data, size, out);
}

std::vector<Bytes> ShadowsocksSession::encode(const Bytes& data) {
  if (udp_) return {encodeDatagram(data)};
  if (!headerSent_) throw ProxyError::malformed("Missing Shadowsocks stream header");
  std::vector<Bytes> chunks;
  for (std::size_t offset = 0; offset < data.size(); offset += kMaxChunkPayload) {
    const std::size_t size = std::min(kMaxChunkPayload, data.size() - offset);
    Bytes chunk;
    chunk.reserve(size + kLengthBlock + kAeadTagBytes);
    encodeChunk(data.data() + offset, size, chunk);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::vector<Bytes> ShadowsocksSession::decode(const Bytes& data) {
  if (udp_) return {decodeDatagram(data)};
  return decodeStream(data);
}

std::vector<Bytes> ShadowsocksSession::decodeStream(const Bytes& data) {
  if (incoming_.size() + data.size() > kMaxIncoming) throw ProxyError::bufferLimit();
  incoming_.append(data);
  std::vector<Bytes> out;
  if (!inbound_) {
    const std::size_t saltLength = keyLength(cipher_);
    if (incoming_.size() < saltLength) return out;
    Bytes salt = incoming_.take(saltLength);
    if (outboundSalt_ && *outboundSalt_ == salt) throw ProxyError::authentication();
    inbound_ = context(cipher_, master_, salt, false);
    inboundSalt_ = std::move(salt);
  }
  for (;;) {
    if (!payloadLength_) {
      if (incoming_.size() < kLengthBlock) break;
      const Bytes length = inbound_->open(inboundNonce_.next().data(), incoming_.data(), kLengthBlock);
      incoming_.skip(kLengthBlock);
      if (length[0] > 0x3F) throw ProxyError::malformed("Invalid Shadowsocks chunk length");
      if (!saltRegistered_) {
        SaltReplayCache::shared().insert(master_, *inboundSalt_);
        saltRegistered_ = true;
      }
      payloadLength_ = static_cast<std::size_t>(length[0]) << 8 | length[1];
    }
    const std::size_t sealed = *payloadLength_ + kAeadTagBytes;
    if (incoming_.size() < sealed) break;
    Bytes plain = inbound_->open(inboundNonce_.next().data(), incoming_.data(), sealed);
    incoming_.skip(sealed);
    payloadLength_.reset();
    if (!plain.empty()) out.push_back(std::move(plain));
  }
  return out;
}

void ShadowsocksSession::transportEnded() {
  if (udp_) return;
  if (!incoming_.empty() || payloadLength_ || !inbound_ || !saltRegistered_) {
    throw ProxyError::malformed("The Shadowsocks stream ended before a complete authenticated chunk");
  }
}

Bytes ShadowsocksSession::encodeDatagram(const Bytes& payload) {
  const std::size_t saltLength = keyLength(cipher_);
  if (saltLength + destination_.size() + payload.size() + kAeadTagBytes > kMaxUdpPacket) {
    throw ProxyError::bufferLimit();
  }
  Bytes salt = secureRandom(saltLength);
  SaltReplayCache::shared().insert(master_, salt);
  AeadContext sealer(aeadAlgorithm(cipher_), shadowsocksSubkey(master_, salt), true);
  Bytes body = destination_;
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes packet = std::move(salt);
  const std::array<std::uint8_t, 12> zero{};
  sealer.seal(zero.data(), body.data(), body.size(), packet);
  return packet;
}

Bytes ShadowsocksSession::decodeDatagram(const Bytes& packet) {
  const std::size_t saltLength = keyLength(cipher_);
  if (packet.size() < saltLength + kAeadTagBytes || packet.size() > kMaxUdpPacket) {
    throw ProxyError::malformed("Invalid Shadowsocks UDP packet length");
  }
  const Bytes salt(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(saltLength));
  AeadContext opener(aeadAlgorithm(cipher_), shadowsocksSubkey(master_, salt), false);
  const std::array<std::uint8_t, 12> zero{};
  const Bytes plain = opener.open(zero.data(), packet.data() + saltLength, packet.size() - saltLength);
  SaltReplayCache::shared().insert(master_, salt);
  return socks::stripAddress(plain);
}

}  // namespace mb::proxy
