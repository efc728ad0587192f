/*
 * Encrypts and decrypts one client connection to a Shadowsocks server, as a TCP stream or as UDP
 * datagrams. For TCP, openingBytes() must come first: it creates the outbound salt and key and
 * seals the destination address as the first chunk, after which encode() adds payload chunks.
 * decode() reads the server's salt, then alternates between length blocks and payloads, keeping
 * its place across reads. Each UDP packet instead carries its own salt and stands alone. Both
 * modes record salts in one process-wide cache, which refuses repeats.
 */
#include "proxy/shadowsocks.h"

#include <algorithm>
#include <string>

#include "proxy/error.h"
#include "proxy/internal.h"

namespace mb::proxy {
namespace {

// A sealed chunk length: two bytes and their tag.
constexpr std::size_t kLengthBlock = 2 + kAeadTagBytes;
// What a chunk adds to its payload: the length block and the payload's tag.
constexpr std::size_t kChunkOverhead = kLengthBlock + kAeadTagBytes;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

std::unique_ptr<AeadContext> context(ShadowsocksCipher cipher, const Bytes& master, const Bytes& salt,
                                     bool encrypt) {
  return std::make_unique<AeadContext>(aeadAlgorithm(cipher), shadowsocksSubkey(master, salt), encrypt);
}

}  // namespace

std::optional<ShadowsocksCipher> shadowsocksCipher(std::optional<std::string_view> name) {
  // A missing name becomes an empty text, matches no cipher and so yields nullopt.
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

// Each round hashes the previous digest followed by the password, adding 16 bytes. A 16-byte key
// takes one round; a 32-byte key takes two, the second over the first digest plus the password.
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
  // The subkey is as long as the master key, so the master must already have the cipher's key
  // length.
  return hkdfSha1(master, salt, kSubkeyInfo, master.size());
}

std::array<std::uint8_t, 12> ShadowsocksNonce::next() {
  if (exhausted_) throw ProxyError::nonceExhausted();
  const auto current = bytes_;
  std::size_t i = 0;
  for (; i < bytes_.size(); ++i) {
    // Adds one with carry from the lowest byte: FF 00 becomes 00 01. The loop stops at the first
    // byte that does not wrap; if all twelve wrap, the counter is spent, and the next call throws
    // rather than reuse a nonce under the same key.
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
  // Hashing happens before the lock is taken, so connections on other threads wait only for the
  // set and queue updates.
  const Bytes hash = digest::sha256(material);
  std::string fingerprint(hash.begin(), hash.end());
  std::lock_guard guard(lock_);
  // A repeat throws before order_ is touched, so the set and the queue keep holding the same
  // fingerprints.
  if (!entries_.insert(fingerprint).second) throw ProxyError::authentication();
  order_.push_back(std::move(fingerprint));
  // The queue remembers arrival order, so the 16385th salt pushes out the oldest, which would then
  // be accepted again.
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
  // The salt travels in clear ahead of the first chunk. With a 32-byte salt and a 7-byte IPv4
  // address, the opening is 32 + 34 + 7 = 73 bytes.
  Bytes out = startOutbound();
  const std::size_t base = out.size();
  out.resize(base + kChunkOverhead + destination_.size());
  sealChunk(destination_.data(), destination_.size(), out.data() + base);
  return out;
}

Bytes ShadowsocksSession::startOutbound() {
  if (outbound_) return {};
  Bytes salt = secureRandom(keyLength(cipher_));
  // Recording our own salt means a server stream or packet that reuses it under the same master
  // key is refused as a replay.
  SaltReplayCache::shared().insert(master_, salt);
  outbound_ = context(cipher_, master_, salt, true);
  outboundSalt_ = salt;
  return salt;
}

std::size_t ShadowsocksSession::sealChunk(const std::uint8_t* data, std::size_t size, std::uint8_t* at) {
  // Checked before any nonce is drawn, since a larger size would not fit the 14-bit length field.
  if (size > kMaxChunkPayload) throw ProxyError::bufferLimit();
  // Big-endian: a size of 300 is written as 01 2C.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  // A chunk uses two nonces, length first and payload second; decodeStream() draws them in the
  // same order, and any change here would break decryption at the other end.
  outbound_->seal(outboundNonce_.next().data(), length, 2, at);
  outbound_->seal(outboundNonce_.next().data(), data, size, at + kLengthBlock);
  return kChunkOverhead + size;
}

void ShadowsocksSession::encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) {
  if (udp_) {
    out.push_back(encodeDatagram(data, buffers));
    return buffers.give(std::move(data));
  }
  if (!headerSent_) throw ProxyError::malformed("Missing Shadowsocks stream header");
  // An empty write produces no chunk and uses up no nonce.
  if (data.empty()) return buffers.give(std::move(data));
  // Every chunk is sealed straight into one buffer for the whole write.
  const std::size_t chunks = (data.size() + kMaxChunkPayload - 1) / kMaxChunkPayload;
  // The size must match what sealChunk() writes in total: 40000 bytes need 3 chunks, so 40000 + 3
  // * 34 = 40102.
  Bytes sealed = buffers.take(data.size() + chunks * kChunkOverhead);
  std::size_t at = 0;
  for (std::size_t offset = 0; offset < data.size(); offset += kMaxChunkPayload) {
    const std::size_t size = std::min(kMaxChunkPayload, data.size() - offset);
    at += sealChunk(data.data() + offset, size, sealed.data() + at);
  }
  out.push_back(std::move(sealed));
  buffers.give(std::move(data));
}

void ShadowsocksSession::decode(ByteView data, std::vector<ByteView>& out) {
  if (udp_) {
    out.push_back(decodeDatagram(data));
    return;
  }
  decodeStream(data, out);
}

void ShadowsocksSession::decodeStream(ByteView data, std::vector<ByteView>& out) {
  if (incoming_.held() + data.size() > kMaxIncoming) throw ProxyError::bufferLimit();
  incoming_.begin(data);
  // Payloads are opened end to end into plain_, which never outgrows what
  // arrived, so it is sized once, before the first view is taken.
  if (plain_.size() < incoming_.available()) plain_.resize(incoming_.available());
  std::size_t at = 0;
  if (!inbound_) {
    const std::size_t saltLength = keyLength(cipher_);
    const std::uint8_t* saltBytes = incoming_.take(saltLength);
    if (saltBytes == nullptr) return incoming_.end();
    Bytes salt(saltBytes, saltBytes + saltLength);
    // The server must choose its own salt; getting ours back means our own stream was reflected.
    if (outboundSalt_ && *outboundSalt_ == salt) throw ProxyError::authentication();
    inbound_ = context(cipher_, master_, salt, false);
    inboundSalt_ = std::move(salt);
  }
  for (;;) {
    // A length opened in an earlier read is kept while its payload is incomplete. Opening the
    // block again would draw another nonce and lose step with the server.
    if (!payloadLength_) {
      const std::uint8_t* block = incoming_.take(kLengthBlock);
      if (block == nullptr) break;
      std::uint8_t length[2];
      inbound_->open(inboundNonce_.next().data(), block, kLengthBlock, length);
      if (length[0] > 0x3F) throw ProxyError::malformed("Invalid Shadowsocks chunk length");
      // The salt is recorded only once the first length block has opened, so bytes sent without
      // the key do not push real salts out of the cache.
      if (!saltRegistered_) {
        SaltReplayCache::shared().insert(master_, *inboundSalt_);
        saltRegistered_ = true;
      }
      payloadLength_ = static_cast<std::size_t>(length[0]) << 8 | length[1];
    }
    // The payload is followed by its tag, so a length of 300 waits for 316 bytes.
    const std::size_t sealedSize = *payloadLength_ + kAeadTagBytes;
    const std::uint8_t* sealed = incoming_.take(sealedSize);
    if (sealed == nullptr) break;
    const std::size_t size = inbound_->open(inboundNonce_.next().data(), sealed, sealedSize, plain_.data() + at);
    payloadLength_.reset();
    appendStreamView(out, ByteView(plain_.data() + at, size));
    at += size;
  }
  incoming_.end();
}

void ShadowsocksSession::transportEnded() {
  if (udp_) return;
  // An orderly end falls between chunks, after at least one length block. payloadLength_ is tested
  // separately because a length can be opened with no payload byte held yet. A stream that closes
  // before the server sent anything also throws.
  if (!incoming_.empty() || payloadLength_ || !inbound_ || !saltRegistered_) {
    throw ProxyError::malformed("The Shadowsocks stream ended before a complete authenticated chunk");
  }
}

Bytes ShadowsocksSession::encodeDatagram(ByteView payload, BufferPool& buffers) {
  const std::size_t saltLength = keyLength(cipher_);
  const std::size_t bodyLength = destination_.size() + payload.size();
  // With a 32-byte salt and a 7-byte address, the largest payload is 65507 - 32 - 7 - 16 = 65452
  // bytes.
  if (saltLength + bodyLength + kAeadTagBytes > kMaxUdpPacket) throw ProxyError::bufferLimit();
  const Bytes salt = secureRandom(saltLength);
  SaltReplayCache::shared().insert(master_, salt);
  AeadContext sealer(aeadAlgorithm(cipher_), shadowsocksSubkey(master_, salt), true);
  // Salt, then the address and payload sealed in place behind it.
  Bytes packet = buffers.take(saltLength + bodyLength + kAeadTagBytes);
  std::uint8_t* body = packet.data() + saltLength;
  std::copy(salt.begin(), salt.end(), packet.begin());
  std::copy(destination_.begin(), destination_.end(), body);
  std::copy(payload.begin(), payload.end(), body + destination_.size());
  // A fixed zero nonce is acceptable because the fresh salt gives every packet its own key, used
  // for one seal.
  const std::array<std::uint8_t, 12> zero{};
  sealer.seal(zero.data(), body, bodyLength, body);
  return packet;
}

ByteView ShadowsocksSession::decodeDatagram(ByteView packet) {
  const std::size_t saltLength = keyLength(cipher_);
  // The smallest accepted packet is a salt and a tag, 32 bytes for aes-128-gcm; this also keeps
  // the subtraction below from wrapping.
  if (packet.size() < saltLength + kAeadTagBytes || packet.size() > kMaxUdpPacket) {
    throw ProxyError::malformed("Invalid Shadowsocks UDP packet length");
  }
  const Bytes salt(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(saltLength));
  AeadContext opener(aeadAlgorithm(cipher_), shadowsocksSubkey(master_, salt), false);
  const std::array<std::uint8_t, 12> zero{};
  if (plain_.size() < packet.size()) plain_.resize(packet.size());
  const std::size_t size = opener.open(zero.data(), packet.data() + saltLength, packet.size() - saltLength, plain_.data());
  // As in the stream, the salt is recorded after opening, so a forged packet cannot claim a salt
  // that a real one will use.
  SaltReplayCache::shared().insert(master_, salt);
  const ByteView body(plain_.data(), size);
  // Drops the SOCKS address in front of the payload. The result points into plain_, so the next
  // decode overwrites it.
  return body.subspan(socks::addressLength(body));
}

}  // namespace mb::proxy
