#include "proxy/vmess.h"

#include <algorithm>
#include <chrono>

#include "proxy/error.h"
#include "proxy/internal.h"
#include "proxy/trojan_vless.h"
#include "proxy/vmess_crypto.h"

namespace mb::proxy {
namespace {

constexpr std::size_t kTag = kAeadTagBytes;
// What a body chunk adds to its payload: the length and the tag.
constexpr std::size_t kChunkOverhead = 2 + kTag;
// A body chunk is at least its tag and at most the largest piece with it.
constexpr std::size_t kMinBodyLength = 16;
constexpr std::size_t kMaxBodyLength = VMessSession::kMaxPiece + kTag;
// The response header: 4 fixed bytes, then a command of at most 255 bytes;
// 1024 bounds a sealed length that claims more.
constexpr std::size_t kMinResponseHeader = 4;
constexpr std::size_t kMaxResponseHeader = 1024;
// The legacy header's time is drawn within 30 seconds either side of now:
// the exact clock stays hidden, well inside the two minutes either way that
// servers accept.
constexpr int kLegacyTimeWindow = 30;

Bytes first16(Bytes digest) {
  digest.resize(16);
  return digest;
}

Bytes bodyKey(VMessSecurity security, const Bytes& key) {
  if (security == VMessSecurity::aes128gcm) return key;
  Bytes out = digest::md5(key);
  const Bytes second = digest::md5(out);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

AeadAlgorithm bodyAlgorithm(VMessSecurity security) {
  return security == VMessSecurity::aes128gcm ? AeadAlgorithm::aes128gcm : AeadAlgorithm::chacha20poly1305;
}

// The chunk nonce: a 16-bit counter, then bytes 2 to 11 of the IV. The
// counter wraps from 65535 to 0 and the stream goes on, as every VMess
// server does: ending it there would cut every transfer of more than 65536
// chunks. The repeated nonces are the protocol's own weakness.
std::array<std::uint8_t, 12> bodyNonce(const Bytes& iv, std::uint16_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  nonce[0] = static_cast<std::uint8_t>(counter >> 8);
  nonce[1] = static_cast<std::uint8_t>(counter);
  std::copy(iv.begin() + 2, iv.begin() + 12, nonce.begin() + 2);
  return nonce;
}

Bytes given(const std::optional<Bytes>& value, std::size_t size) {
  if (!value) return secureRandom(size);
  if (value->size() != size) throw ProxyError::authentication();
  return *value;
}

Bytes gcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& plain, const Bytes& aad) {
  AeadContext ctx(AeadAlgorithm::aes128gcm, key, true);
  Bytes out;
  ctx.seal(nonce.data(), plain.data(), plain.size(), out, aad);
  return out;
}

Bytes gcmOpen(const Bytes& key, const Bytes& nonce, const std::uint8_t* sealed, std::size_t size) {
  AeadContext ctx(AeadAlgorithm::aes128gcm, key, false);
  return ctx.open(nonce.data(), sealed, size);
}

}  // namespace

std::optional<VMessSecurity> vmessSecurity(std::optional<std::string_view> name) {
  const std::string text = asciiLower(trimSpacesAndTabs(name.value_or("auto")));
  if (text.empty() || text == "auto" || text == "aes-128-gcm") return VMessSecurity::aes128gcm;
  if (text == "chacha20-poly1305" || text == "chacha20-ietf-poly1305") return VMessSecurity::chacha20poly1305;
  return std::nullopt;
}

VMessSession::VMessSession(std::string_view uuid, std::int64_t alterId, std::string_view host, std::uint16_t port,
                           bool udp, VMessSecurity security, VMessSeeds seeds)
    : aead_(alterId == 0), udp_(udp), security_(security), seeds_(std::move(seeds)) {
  if (alterId < 0 || alterId > kMaxVMessAlterId) throw ProxyError::configuration("Invalid VMess alterId");
  identity_ = vmess::uuidBytes(uuid);
  Bytes material = identity_;
  material.insert(material.end(), vmess::kCommandSalt.begin(), vmess::kCommandSalt.end());
  commandKey_ = digest::md5(material);
  address_ = portFirstAddress(host, port);
  requestIV_ = given(seeds_.requestIV, 16);
  requestKey_ = given(seeds_.requestKey, 16);
  responseAuth_ = seeds_.responseAuth ? *seeds_.responseAuth : secureRandom(1)[0];
  responseIV_ = aead_ ? first16(digest::sha256(requestIV_)) : digest::md5(requestIV_);
  responseKey_ = aead_ ? first16(digest::sha256(requestKey_)) : digest::md5(requestKey_);
  requestBody_ = std::make_unique<AeadContext>(bodyAlgorithm(security), bodyKey(security, requestKey_), true);
  responseBody_ = std::make_unique<AeadContext>(bodyAlgorithm(security), bodyKey(security, responseKey_), false);
  if (!aead_) legacyResponseCipher_ = std::make_unique<AesCfb128Stream>(responseKey_, responseIV_, true);
}

VMessSession::~VMessSession() = default;

Bytes VMessSession::commandSection() const {
  Bytes section;
  section.reserve(45 + address_.size());
  section.push_back(1);
  section.insert(section.end(), requestIV_.begin(), requestIV_.end());
  section.insert(section.end(), requestKey_.begin(), requestKey_.end());
  section.push_back(responseAuth_);
  section.push_back(0x01);
  section.push_back(static_cast<std::uint8_t>(security_));
  section.push_back(0);
  section.push_back(udp_ ? 2 : 1);
  section.insert(section.end(), address_.begin(), address_.end());
  appendBe32(section, vmess::fnv1a(section.data(), section.size()));
  return section;
}

std::optional<Bytes> VMessSession::openingBytes() {
  if (headerSent_) throw ProxyError::malformed("VMess header already sent");
  headerSent_ = true;
  const Bytes section = commandSection();
  std::uint64_t timestamp = 0;
  if (seeds_.timestamp) {
    timestamp = *seeds_.timestamp;
  } else {
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (!aead_) {
      std::uint8_t draw = 0;
      do {
        draw = secureRandom(1)[0];
      } while (draw >= 244);
      now += static_cast<std::int64_t>(draw % 61) - kLegacyTimeWindow;
    }
    timestamp = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  }
  return aead_ ? aeadHeader(timestamp, section) : legacyHeader(timestamp, section);
}

Bytes VMessSession::aeadHeader(std::uint64_t timestamp, const Bytes& section) {
  Bytes plain;
  appendBe64(plain, timestamp);
  const Bytes random = given(seeds_.authRandom, 4);
  plain.insert(plain.end(), random.begin(), random.end());
  appendBe32(plain, vmess::crc32(plain.data(), plain.size()));
  const Bytes authId = aes128Block(plain, vmess::derive(commandKey_, "AES Auth ID Encryption", 16));
  const Bytes nonce = given(seeds_.nonce, 8);
  const std::vector<Bytes> extra = {authId, nonce};
  Bytes length;
  appendBe16(length, static_cast<std::uint16_t>(section.size()));
  const Bytes sealedLength =
      gcmSeal(vmess::derive(commandKey_, "VMess Header AEAD Key_Length", 16, extra),
              vmess::derive(commandKey_, "VMess Header AEAD Nonce_Length", 12, extra), length, authId);
  const Bytes sealedSection =
      gcmSeal(vmess::derive(commandKey_, "VMess Header AEAD Key", 16, extra),
              vmess::derive(commandKey_, "VMess Header AEAD Nonce", 12, extra), section, authId);
  Bytes out = authId;
  out.insert(out.end(), sealedLength.begin(), sealedLength.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealedSection.begin(), sealedSection.end());
  return out;
}

Bytes VMessSession::legacyHeader(std::uint64_t timestamp, const Bytes& section) {
  Bytes time;
  appendBe64(time, timestamp);
  Bytes out = hmacMd5(identity_, time);
  Bytes ivMaterial;
  for (int i = 0; i < 4; ++i) ivMaterial.insert(ivMaterial.end(), time.begin(), time.end());
  AesCfb128Stream cfb(commandKey_, digest::md5(ivMaterial), false);
  const Bytes encrypted = cfb.update(section);
  out.insert(out.end(), encrypted.begin(), encrypted.end());
  return out;
}

void VMessSession::sealChunk(const std::uint8_t* data, std::size_t size, std::uint8_t* at) {
  putBe16(at, static_cast<std::uint16_t>(size + kTag));
  requestBody_->seal(bodyNonce(requestIV_, requestCount_).data(), data, size, at + 2);
  ++requestCount_;
}

void VMessSession::encode(Bytes&& data, BufferPool& buffers, std::vector<Bytes>& out) {
  if (!headerSent_ || requestEnded_) throw ProxyError::malformed("VMess request is not writable");
  if (udp_) {
    if (data.empty()) {
      throw ProxyError::unsupported("VMess standard framing cannot represent an empty UDP datagram");
    }
    if (data.size() > kMaxPiece) throw ProxyError::bufferLimit();
  }
  if (data.empty()) return buffers.give(std::move(data));
  // Every chunk is sealed straight into one buffer for the whole write.
  const std::size_t chunks = (data.size() + kMaxPiece - 1) / kMaxPiece;
  Bytes sealed = buffers.take(data.size() + chunks * kChunkOverhead);
  std::uint8_t* at = sealed.data();
  for (std::size_t offset = 0; offset < data.size(); offset += kMaxPiece) {
    const std::size_t size = std::min(kMaxPiece, data.size() - offset);
    sealChunk(data.data() + offset, size, at);
    at += size + kChunkOverhead;
  }
  out.push_back(std::move(sealed));
  buffers.give(std::move(data));
}

std::optional<Bytes> VMessSession::closingBytes() {
  if (!headerSent_ || requestEnded_) throw ProxyError::closed();
  Bytes chunk(kChunkOverhead);
  sealChunk(nullptr, 0, chunk.data());
  requestEnded_ = true;
  return chunk;
}

void VMessSession::decode(ByteView data, std::vector<ByteView>& out) {
  if (responseEnded_ && !data.empty()) throw ProxyError::malformed("Data after VMess termination");
  if (incoming_.held() + data.size() > kMaxIncoming) throw ProxyError::bufferLimit();
  incoming_.begin(data);
  if (!responseHeaderComplete_ && !decodeHeader()) return incoming_.end();
  // Payloads are opened end to end into plain_, which never outgrows what
  // arrived, so it is sized once, before the first view is taken.
  if (plain_.size() < incoming_.available()) plain_.resize(incoming_.available());
  std::size_t at = 0;
  while (!responseEnded_) {
    if (!payloadLength_) {
      const std::uint8_t* prefix = incoming_.take(2);
      if (prefix == nullptr) break;
      const std::size_t length = static_cast<std::size_t>(prefix[0]) << 8 | prefix[1];
      if (length < kMinBodyLength || length > kMaxBodyLength) {
        throw ProxyError::malformed("Invalid VMess body length");
      }
      payloadLength_ = length;
    }
    if (incoming_.available() < *payloadLength_) break;
    const std::uint8_t* sealed = incoming_.take(*payloadLength_);
    const std::size_t size =
        responseBody_->open(bodyNonce(responseIV_, responseCount_).data(), sealed, *payloadLength_, plain_.data() + at);
    ++responseCount_;
    payloadLength_.reset();
    if (size == 0) {
      // The end chunk: the server ends its stream in-band.
      responseEnded_ = true;
      if (!incoming_.empty()) throw ProxyError::malformed("Data after VMess termination");
      break;
    }
    // Over UDP each chunk is one datagram; a stream's chunks join.
    const ByteView payload(plain_.data() + at, size);
    if (udp_) {
      out.push_back(payload);
    } else {
      appendStreamView(out, payload);
    }
    at += size;
  }
  incoming_.end();
}

bool VMessSession::decodeHeader() {
  if (aead_) {
    if (!responseHeaderLength_) {
      const std::uint8_t* sealedLength = incoming_.take(2 + kTag);
      if (sealedLength == nullptr) return false;
      const Bytes plain = gcmOpen(vmess::derive(responseKey_, "AEAD Resp Header Len Key", 16),
                                  vmess::derive(responseIV_, "AEAD Resp Header Len IV", 12), sealedLength, 2 + kTag);
      const std::size_t length = static_cast<std::size_t>(plain[0]) << 8 | plain[1];
      if (length < kMinResponseHeader || length > kMaxResponseHeader) {
        throw ProxyError::malformed("Invalid VMess response header length");
      }
      responseHeaderLength_ = length;
    }
    const std::uint8_t* sealedHeader = incoming_.take(*responseHeaderLength_ + kTag);
    if (sealedHeader == nullptr) return false;
    checkHeader(gcmOpen(vmess::derive(responseKey_, "AEAD Resp Header Key", 16),
                        vmess::derive(responseIV_, "AEAD Resp Header IV", 12), sealedHeader,
                        *responseHeaderLength_ + kTag));
    return true;
  }
  auto decryptUpTo = [this](std::size_t wanted) {
    while (legacyResponseHeader_.size() < wanted && !incoming_.empty()) {
      const ByteView part = incoming_.takeUpTo(wanted - legacyResponseHeader_.size());
      const Bytes plain = legacyResponseCipher_->update(part.data(), part.size());
      legacyResponseHeader_.insert(legacyResponseHeader_.end(), plain.begin(), plain.end());
    }
  };
  if (legacyResponseHeader_.size() < kMinResponseHeader) {
    decryptUpTo(kMinResponseHeader);
    if (legacyResponseHeader_.size() < kMinResponseHeader) return false;
    if (legacyResponseHeader_[0] != responseAuth_) throw ProxyError::authentication();
    responseHeaderLength_ = kMinResponseHeader + legacyResponseHeader_[3];
  }
  decryptUpTo(*responseHeaderLength_);
  if (legacyResponseHeader_.size() < *responseHeaderLength_) return false;
  checkHeader(legacyResponseHeader_);
  return true;
}

void VMessSession::checkHeader(const Bytes& header) {
  if (header.size() < kMinResponseHeader || header[0] != responseAuth_) throw ProxyError::authentication();
  const std::uint8_t options = header[1];
  const std::uint8_t command = header[2];
  const std::size_t commandLength = header[3];
  const bool knownCommand = (command == 0 && commandLength == 0) || (command == 1 && commandLength == 23);
  if (header.size() != commandLength + 4 || options > 1 || !knownCommand) {
    throw ProxyError::malformed("Unsupported VMess response command");
  }
  responseHeaderComplete_ = true;
  legacyResponseCipher_.reset();
}

void VMessSession::transportEnded() {
  if (!responseHeaderComplete_ || !incoming_.empty() || payloadLength_) {
    throw ProxyError::malformed("The VMess stream ended within a header or authenticated chunk");
  }
}

}  // namespace mb::proxy
