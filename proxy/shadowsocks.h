// Shadowsocks AEAD: cipher choice, key derivation, nonce counter, the
// process-wide salt replay cache and the client session.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "proxy/crypto.h"
#include "proxy/session.h"

namespace mb::proxy {

enum class ShadowsocksCipher { aes128gcm, aes256gcm, chacha20poly1305 };

// Lower-cased and trimmed of spaces and tabs; nullopt for unknown names.
std::optional<ShadowsocksCipher> shadowsocksCipher(std::optional<std::string_view> name);
std::size_t keyLength(ShadowsocksCipher cipher);  // equals the salt length
AeadAlgorithm aeadAlgorithm(ShadowsocksCipher cipher);

namespace ShadowsocksKeys {
// EVP_BytesToKey with MD5 and no salt.
Bytes master(std::string_view password, std::size_t count);
// HKDF-SHA1(master, salt, "ss-subkey").
Bytes subkey(const Bytes& master, const Bytes& salt);
}  // namespace ShadowsocksKeys

// A 12-byte little-endian counter; the all-0xFF value is handed out once.
class ShadowsocksNonce {
 public:
  ShadowsocksNonce() = default;
  // Starts at a given counter value (tests reach the end this way).
  explicit ShadowsocksNonce(const std::array<std::uint8_t, 12>& start) : bytes_(start) {}
  // The current nonce, then advances; throws nonceExhausted after the last.
  std::array<std::uint8_t, 12> next();

 private:
  std::array<std::uint8_t, 12> bytes_{};
  bool exhausted_ = false;
};

// Fingerprints of the last 16384 salts under their master keys.
class SaltReplayCache {
 public:
  static constexpr std::size_t kCapacity = 16384;
  static SaltReplayCache& shared();
  // Throws ProxyError::authentication when the salt is already known.
  void insert(const Bytes& master, const Bytes& salt);

 private:
  std::mutex lock_;
  std::unordered_set<std::string> entries_;
  std::deque<std::string> order_;
};

class ShadowsocksSession : public ProxySession {
 public:
  // Largest payload of one TCP chunk and of the undecoded inbound bytes.
  static constexpr std::size_t kMaxChunkPayload = 0x3FFF;
  static constexpr std::size_t kMaxIncoming = 0x100000;
  static constexpr std::size_t kMaxUdpPacket = 65507;

  ShadowsocksSession(ShadowsocksCipher cipher, Bytes master, Bytes destination, bool udp);

  bool usesDatagramSocket() const override { return true; }
  std::optional<Bytes> openingBytes() override;
  std::vector<Bytes> encode(const Bytes& data) override;
  std::vector<Bytes> decode(const Bytes& data) override;
  void transportEnded() override;

 private:
  void encodeChunk(const std::uint8_t* data, std::size_t size, Bytes& out);
  std::vector<Bytes> decodeStream(const Bytes& data);
  Bytes encodeDatagram(const Bytes& payload);
  Bytes decodeDatagram(const Bytes& packet);

  ShadowsocksCipher cipher_;
  Bytes master_;
  Bytes destination_;  // SOCKS address of the destination
  bool udp_;
  std::optional<Bytes> outboundSalt_;
  std::unique_ptr<AeadContext> outbound_;  // set with the first TCP chunk
  ShadowsocksNonce outboundNonce_;
  std::optional<Bytes> inboundSalt_;
  std::unique_ptr<AeadContext> inbound_;   // set when the server's salt arrived
  ShadowsocksNonce inboundNonce_;
  bool saltRegistered_ = false;
  ByteQueue incoming_;
  std::optional<std::size_t> payloadLength_;
  bool headerSent_ = false;
};

}  // namespace mb::proxy
