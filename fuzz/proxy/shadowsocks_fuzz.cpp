// The Shadowsocks stream and datagram decoders over server bytes: raw input
// in fuzzer-chosen reads, or records sealed with the session's own key so
// that the length checks and the SOCKS stripping are reached.
#include <array>

#include "fuzz_input.h"
#include "proxy/error.h"
#include "proxy/shadowsocks.h"

using namespace mb::proxy;

namespace {
const Bytes& master() {
  static const Bytes key = shadowsocksMasterKey("fuzz", 16);
  return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  try {
    if (mode % 4 == 0) {
      ShadowsocksSession session(ShadowsocksCipher::aes128gcm, master(), socks::address("1.2.3.4", 80), false);
      session.openingBytes();
      while (!in.empty()) fuzz::decode(session, in.take(in.byte()));
      session.transportEnded();
    } else if (mode % 4 == 1) {
      // A server stream whose records carry fuzzer lengths and payloads.
      ShadowsocksSession session(ShadowsocksCipher::aes128gcm, master(), socks::address("1.2.3.4", 80), false);
      session.openingBytes();
      const Bytes salt = secureRandom(16);
      AeadContext sealer(AeadAlgorithm::aes128gcm, shadowsocksSubkey(master(), salt), true);
      ShadowsocksNonce nonce;
      Bytes stream = salt;
      while (!in.empty()) {
        const std::uint8_t length[2] = {in.byte(), in.byte()};
        sealer.seal(nonce.next().data(), length, 2, stream);
        const Bytes payload = in.take(static_cast<std::size_t>(length[0] & 0x3F) << 8 | length[1]);
        sealer.seal(nonce.next().data(), payload.data(), payload.size(), stream);
      }
      fuzz::decode(session, stream);
      session.transportEnded();
    } else if (mode % 4 == 2) {
      ShadowsocksSession session(ShadowsocksCipher::chacha20poly1305, shadowsocksMasterKey("fuzz", 32),
                                 socks::address("1.2.3.4", 80), true);
      fuzz::decode(session, in.rest());
    } else {
      // A datagram sealed properly around a fuzzer body (address and payload).
      ShadowsocksSession session(ShadowsocksCipher::aes128gcm, master(), socks::address("1.2.3.4", 80), true);
      const Bytes salt = secureRandom(16);
      AeadContext sealer(AeadAlgorithm::aes128gcm, shadowsocksSubkey(master(), salt), true);
      Bytes packet = salt;
      const Bytes body = in.rest();
      const std::array<std::uint8_t, 12> zero{};
      sealer.seal(zero.data(), body.data(), body.size(), packet);
      fuzz::decode(session, packet);
    }
  } catch (const ProxyError&) {
  }
  return 0;
}
