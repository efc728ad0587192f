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

// The master key: EVP_BytesToKey with MD5 and no salt, `count` bytes.
Bytes shadowsocksMasterKey(std::string_view password, std::size_t count);
// A connection's key for one direction: HKDF-SHA1(master, salt, "ss-subkey").
Bytes shadowsocksSubkey(const Bytes& master, const Bytes& salt);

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
  // Salts remembered: a few hours of a busy helper's new connections and
  // datagrams, at 32 bytes of fingerprint each (about 1 MiB with the index).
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
  // Largest payload of one TCP chunk: the protocol's length field keeps
  // its top two bits clear.
  static constexpr std::size_t kMaxChunkPayload = 0x3FFF;
  // Undecoded inbound bytes held: many whole chunks (each at most 16 KiB
  // and 34 bytes), so only a server that stops mid-chunk meets it.
  static constexpr std::size_t kMaxIncoming = 0x100000;
  // Largest packet of the association: the largest UDP payload over IPv4.
  static constexpr std::size_t kMaxUdpPacket = 65507;

  ShadowsocksSession(ShadowsocksCipher cipher, Bytes master, Bytes destination, bool udp);

  bool usesDatagramSocket() const override { return true; }
  std::optional<Bytes> openingBytes() override;
  void encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) override;
  void decode(ByteView data, std::vector<ByteView>& out) override;
  void transportEnded() override;

 private:
  // Seals one chunk (length block, then payload) at `at`; returns its size.
  std::size_t sealChunk(const std::uint8_t* data, std::size_t size, std::uint8_t* at);
  // The outbound salt and cipher, made with the first chunk.
  Bytes startOutbound();
  void decodeStream(ByteView data, std::vector<ByteView>& out);
  Bytes encodeDatagram(ByteView payload, BufferPool& buffers);
  ByteView decodeDatagram(ByteView packet);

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
  RecordReader incoming_;
  Bytes plain_;  // payloads opened from the latest read, end to end
  std::optional<std::size_t> payloadLength_;
  bool headerSent_ = false;
};

}  // namespace mb::proxy
