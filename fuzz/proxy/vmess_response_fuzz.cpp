// The VMess response decoder: raw bytes in fuzzer-chosen reads (both header
// forms), or a valid AEAD header followed by fuzzer chunk lengths and data.
#include "fuzz_input.h"
#include "proxy/crypto.h"
#include "proxy/error.h"
#include "proxy/vmess.h"
#include "proxy/vmess_crypto.h"

using namespace mb::proxy;

namespace {
// These constants must match the ones the sealed mode below works from: it hashes sixteen 2s and
// sixteen 1s for the key and IV and puts 7 first in its header. Change one side alone and the
// session's decoder no longer fits the stream built for it.
VMessSeeds seeds() {
  VMessSeeds s;
  s.requestIV = Bytes(16, 1);
  s.requestKey = Bytes(16, 2);
  s.responseAuth = 7;
  return s;
}

Bytes sealed(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  AeadContext ctx(AeadAlgorithm::aes128gcm, key, true);
  Bytes out;
  ctx.seal(nonce.data(), plain.data(), plain.size(), out);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  try {
    // Modes 0 and 1 both feed raw reads but pass 0 and 4 here; mode 2 passes 0, which goes with
    // the AEAD header it builds.
    VMessSession session("b831381d-6324-4d53-ad4f-8cda48b30811", mode % 3 == 1 ? 4 : 0, "1.2.3.4", 80, false,
                         VMessSecurity::aes128gcm, seeds());
    session.openingBytes();
    if (mode % 3 != 2) {
      while (!in.empty()) fuzz::decode(session, in.take(in.byte()));
    } else {
      Bytes key = digest::sha256(Bytes(16, 2));
      Bytes iv = digest::sha256(Bytes(16, 1));
      key.resize(16);
      iv.resize(16);
      const Bytes header = {7, 0, 0, 0};
      // The sealed length {0, 4} is big-endian and must equal the size of the four-byte header
      // sealed after it.
      Bytes stream = sealed(vmess::derive(key, "AEAD Resp Header Len Key", 16),
                            vmess::derive(iv, "AEAD Resp Header Len IV", 12), {0, 4});
      const Bytes body = sealed(vmess::derive(key, "AEAD Resp Header Key", 16),
                                vmess::derive(iv, "AEAD Resp Header IV", 12), header);
      stream.insert(stream.end(), body.begin(), body.end());
      std::uint16_t count = 0;
      AeadContext chunks(AeadAlgorithm::aes128gcm, key, true);
      while (!in.empty()) {
        const Bytes payload = in.take(in.byte());
        // The 12-byte nonce is the big-endian chunk count and then iv bytes 2 to 11: count 258
        // gives 1, 2 and those ten bytes. The first chunk uses count 0.
        Bytes nonce = {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
        nonce.insert(nonce.end(), iv.begin() + 2, iv.begin() + 12);
        ++count;
        // The length covers the 16-byte GCM tag too, so a 5-byte payload is announced as 21.
        appendBe16(stream, static_cast<std::uint16_t>(payload.size() + 16));
        chunks.seal(nonce.data(), payload.data(), payload.size(), stream);
      }
      fuzz::decode(session, stream);
    }
    session.transportEnded();
  } catch (const ProxyError&) {
  }
  return 0;
}
