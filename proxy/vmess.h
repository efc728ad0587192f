// VMess: the AEAD request header (alterId 0) or the legacy header, sealed
// body chunks both ways, the in-band end chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "proxy/crypto.h"
#include "proxy/session.h"

namespace mb::proxy {

enum class VMessSecurity : std::uint8_t { aes128gcm = 3, chacha20poly1305 = 4 };

// The largest alterId: servers keep it in 16 bits.
inline constexpr std::int64_t kMaxVMessAlterId = 65535;

// "auto" when absent; lower-cased and trimmed of spaces and tabs.
std::optional<VMessSecurity> vmessSecurity(std::optional<std::string_view> name);

// Values a test fixes instead of drawing them; production passes none.
struct VMessSeeds {
  std::optional<Bytes> requestIV;   // 16 bytes
  std::optional<Bytes> requestKey;  // 16 bytes
  std::optional<std::uint8_t> responseAuth;
  std::optional<std::uint64_t> timestamp;  // seconds since 1970, used unchanged
  std::optional<Bytes> authRandom;         // 4 bytes
  std::optional<Bytes> nonce;              // 8 bytes
};

class VMessSession : public ProxySession {
 public:
  // Largest payload of one body chunk: with its 16-byte tag it fills the
  // 16 KiB that servers read one chunk into.
  static constexpr std::size_t kMaxPiece = 16368;
  // Undecoded inbound bytes held: many whole chunks, so only a server that
  // stops mid-chunk meets it.
  static constexpr std::size_t kMaxIncoming = 0x100000;

  VMessSession(std::string_view uuid, std::int64_t alterId, std::string_view host, std::uint16_t port, bool udp,
               VMessSecurity security, VMessSeeds seeds = {});
  ~VMessSession() override;

  bool usesDatagramSocket() const override { return false; }
  std::optional<Bytes> openingBytes() override;
  void encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) override;
  void decode(ByteView data, std::vector<ByteView>& out) override;
  std::optional<Bytes> closingBytes() override;
  void transportEnded() override;
  bool remoteEnded() const override { return responseEnded_; }

 private:
  Bytes commandSection() const;
  Bytes aeadHeader(std::uint64_t timestamp, const Bytes& section);
  Bytes legacyHeader(std::uint64_t timestamp, const Bytes& section);
  // Seals one chunk (length, then the sealed payload) at `at`.
  void sealChunk(const std::uint8_t* data, std::size_t size, std::uint8_t* at);
  bool decodeHeader();
  void checkHeader(const Bytes& header);

  Bytes identity_;    // the UUID's 16 bytes
  Bytes commandKey_;  // MD5(identity ‖ command salt)
  bool aead_;
  bool udp_;
  Bytes address_;     // port-first destination
  Bytes requestIV_, requestKey_, responseIV_, responseKey_;
  std::uint8_t responseAuth_;
  VMessSecurity security_;
  std::unique_ptr<AeadContext> requestBody_, responseBody_;
  VMessSeeds seeds_;
  std::uint16_t requestCount_ = 0;   // the next chunk's nonce counter; wraps from 65535 to 0
  std::uint16_t responseCount_ = 0;  // likewise for the server's chunks
  bool headerSent_ = false;
  bool requestEnded_ = false;
  RecordReader incoming_;
  Bytes plain_;  // payloads opened from the latest read, end to end
  std::optional<std::size_t> responseHeaderLength_;
  std::unique_ptr<AesCfb128Stream> legacyResponseCipher_;
  Bytes legacyResponseHeader_;
  bool responseHeaderComplete_ = false;
  std::optional<std::size_t> payloadLength_;
  bool responseEnded_ = false;
};

}  // namespace mb::proxy
