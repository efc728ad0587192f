/*
 * Checks the ciphers, digests and key derivations behind the proxy protocols, mostly against fixed
 * answers. Where the derivation is specific to Shadowsocks or VMess, the expected value is
 * computed while the test runs, by the openssl and python3 commands, so both must be installed.
 * Alongside the right answers, the tests cover refusals: altered or short ciphertext, keys and
 * blocks of the wrong length, and malformed UUIDs must throw ProxyError. The tests share no state
 * and can run in any order.
 */
#include "proxy/crypto.h"

#include <gtest/gtest.h>

#include <random>

#include "proxy/error.h"
#include "proxy/shadowsocks.h"
#include "proxy/trojan_vless.h"
#include "proxy/vmess_crypto.h"
#include "test_util.h"

namespace mb::proxy {
namespace {

using test::hex;
using test::unhex;

TEST(CryptoVectors, ChaCha20Poly1305MatchesRfc8439) {
  const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = unhex("070000004041424344454647");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
  // The last argument picks the direction, true to seal and false to open, so a round trip needs
  // two contexts with the same key.
  AeadContext sealer(AeadAlgorithm::chacha20poly1305, key, true);
  Bytes sealed;
  sealer.seal(nonce.data(), plain.data(), plain.size(), sealed, aad);
  // The sealed bytes are the ciphertext with a 16-byte tag behind it. Only the first 16 bytes and
  // the tag are compared here; the open below covers the rest.
  EXPECT_EQ(hex(Bytes(sealed.begin(), sealed.begin() + 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(Bytes(sealed.end() - 16, sealed.end())), "1ae10b594f09e26a7e902ecbd0600691");
  AeadContext opener(AeadAlgorithm::chacha20poly1305, key, false);
  EXPECT_EQ(opener.open(nonce.data(), sealed.data(), sealed.size(), aad), plain);
  // One flipped bit must fail the tag check and throw, not return altered text.
  sealed[3] ^= 1;
  EXPECT_THROW(opener.open(nonce.data(), sealed.data(), sealed.size(), aad), ProxyError);
  // 15 bytes cannot even hold the tag, so the length has to be checked before the tag's position
  // is worked out.
  EXPECT_THROW(opener.open(nonce.data(), sealed.data(), 15, aad), ProxyError);
}

TEST(CryptoVectors, AesGcmMatchesMcGrewViegaTestCase2) {
  const Bytes zero16(16, 0);
  const Bytes nonce(12, 0);
  AeadContext sealer(AeadAlgorithm::aes128gcm, zero16, true);
  Bytes sealed;
  sealer.seal(nonce.data(), zero16.data(), 16, sealed);
  // 16 bytes of ciphertext followed by the 16-byte tag.
  EXPECT_EQ(hex(sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  // The same context seals again with the key it was given once.
  Bytes again;
  // The nonce is repeated only to make the two results comparable. In real traffic a nonce used
  // twice under one key breaks GCM.
  sealer.seal(nonce.data(), zero16.data(), 16, again);
  EXPECT_EQ(again, sealed);
}

TEST(CryptoVectors, HkdfSha1MatchesRfc5869A4) {
  // SHA-1 gives 20 bytes a round, so 42 bytes take three rounds, with only 2 bytes used from the
  // last.
  const Bytes okm = hkdfSha1(Bytes(11, 0x0b), unhex("000102030405060708090a0b0c"),
                             std::string_view("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10), 42);
  EXPECT_EQ(hex(okm), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(CryptoVectors, DigestsAndBlockCiphers) {
  EXPECT_EQ(hex(digest::sha224(toBytes("abc"))), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  // The token is the SHA-224 digest written as 56 hex characters, so it must equal the text on the
  // line above. The temporary lives until the end of the full expression, which keeps data() valid
  // for the copy.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(TrojanSession::token("abc").data()), 56),
            "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  // The block comes first and the key second. Both have the same type and length, so swapping them
  // would compile and give a different result.
  EXPECT_EQ(hex(aes128Block(unhex("00112233445566778899aabbccddeeff"), unhex("000102030405060708090a0b0c0d0e0f"))),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_THROW(aes128Block(Bytes(15), Bytes(16)), ProxyError);
  EXPECT_EQ(vmess::crc32(toBytes("123456789").data(), 9), 0xCBF43926u);
  // With a length of 0 the pointer must not be read, and the result is the FNV offset basis
  // unchanged.
  EXPECT_EQ(vmess::fnv1a(nullptr, 0), 0x811C9DC5u);
  EXPECT_EQ(vmess::fnv1a(toBytes("a").data(), 1), 0xE40C292Cu);
  EXPECT_EQ(base64(toBytes("foobar")), "Zm9vYmFy");
}

// Cipher feedback carries state from byte to byte, so the output must not depend on how the input
// is cut. The fixed seed makes the cuts the same on every run.
TEST(CryptoVectors, AesCfb128MatchesSp80038aInAnySplit) {
  const Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string cipher = "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b";
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    AesCfb128Stream encrypt(key, iv, false);
    AesCfb128Stream decrypt(key, iv, true);
    Bytes encrypted, decrypted;
    for (std::size_t at = 0; at < plain.size();) {
      // Pieces are 0 to 6 bytes long, always shorter than the 16-byte block, so the position
      // inside a block has to survive between calls. A length of 0 also tests an empty update, and
      // the loop simply draws again.
      const std::size_t n = std::min<std::size_t>(plain.size() - at, random() % 7);
      const Bytes part = encrypt.update(plain.data() + at, n);
      encrypted.insert(encrypted.end(), part.begin(), part.end());
      const Bytes back = decrypt.update(part);
      decrypted.insert(decrypted.end(), back.begin(), back.end());
      at += n;
    }
    EXPECT_EQ(hex(encrypted), cipher);
    EXPECT_EQ(decrypted, plain);
  }
  EXPECT_THROW(AesCfb128Stream(Bytes(15), iv, false), ProxyError);
}

TEST(ShadowsocksKeyDerivation, MasterKeyMatchesOpensslBytesToKey) {
  // MD5 yields 16 bytes, so the 32-byte key needs a second, chained round that the 16-byte key
  // never reaches.
  for (const auto& [cipher, length] : {std::pair{"aes-128-cbc", 16}, std::pair{"aes-256-cbc", 32}}) {
    const std::string out =
        test::shell(std::string("openssl enc -") + cipher + " -md md5 -nosalt -P -pass pass:ss-pw 2>/dev/null");
    const auto at = out.find("key=");
    ASSERT_NE(at, std::string::npos) << out;
    // Skips the four characters of "key=" and takes two hex digits a byte: 32 characters for a
    // 16-byte key.
    std::string expected = out.substr(at + 4, static_cast<std::size_t>(length) * 2);
    // openssl prints the key in upper case, while the fixed strings compared with hex() here are
    // in lower case.
    for (char& c : expected) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(hex(shadowsocksMasterKey("ss-pw", static_cast<std::size_t>(length))), expected);
  }
  EXPECT_EQ(hex(shadowsocksMasterKey("ss-pw", 32)).substr(0, 8), "75c75567");
}

// An independent KDF in Python's hmac module, nested the same way.
std::string pythonKdf(const std::string& keyHex, const std::vector<std::string>& path) {
  // Each label is pasted into a Python bytes literal without escaping, so it must not contain
  // quotes or backslashes.
  std::string list;
  for (const std::string& p : path) list += "b'" + p + "',";
  // Each layer is an HMAC whose hash function is the layer before it, starting from HMAC-SHA256
  // under a fixed key. The first label therefore ends up innermost and the last one outermost.
  // Keys are padded to 64 bytes, the block size of SHA-256.
  const std::string program =
      "import hashlib,hmac\n"
      "def layer(key, inner):\n"
      "    def h(m):\n"
      "        k = key if len(key) <= 64 else inner(key)\n"
      "        k = k.ljust(64, b'\\0')\n"
      "        return inner(bytes(x ^ 0x5c for x in k) + inner(bytes(x ^ 0x36 for x in k) + m))\n"
      "    return h\n"
      "h = lambda m: hmac.new(b'VMess AEAD KDF', m, hashlib.sha256).digest()\n"
      "for p in [" + list + "]:\n"
      "    h = layer(p, h)\n"
      "print(h(bytes.fromhex('" + keyHex + "')).hex())\n";
  // The quotes around PYEOF stop the shell from expanding anything inside the program, which
  // reaches python3 as one argument.
  std::string out = test::shell("python3 -c \"$(cat <<'PYEOF'\n" + program + "PYEOF\n)\"");
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

TEST(VMessKdf, MatchesAnIndependentImplementation) {
  const Bytes key = unhex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(hex(vmess::kdf(key, {})), pythonKdf(hex(key), {}));
  EXPECT_EQ(hex(vmess::kdf(key, {toBytes("AES Auth ID Encryption")})),
            pythonKdf(hex(key), {"AES Auth ID Encryption"}));
  EXPECT_EQ(hex(vmess::kdf(key, {toBytes("VMess Header AEAD Key"), toBytes("abcd"), toBytes("01234567")})),
            pythonKdf(hex(key), {"VMess Header AEAD Key", "abcd", "01234567"}));
  // derive must be kdf with a single label, cut to the length asked for: here the first 12 bytes.
  const Bytes derived = vmess::derive(key, "AEAD Resp Header Len IV", 12);
  const Bytes full = vmess::kdf(key, {toBytes("AEAD Resp Header Len IV")});
  EXPECT_EQ(derived, Bytes(full.begin(), full.begin() + 12));
  // Upper and lower case are both accepted, but the dashes are required, as the next check shows.
  EXPECT_EQ(hex(vmess::uuidBytes("B831381D-6324-4d53-ad4f-8cda48b30811")), "b831381d63244d53ad4f8cda48b30811");
  EXPECT_THROW(vmess::uuidBytes("b831381d63244d53ad4f8cda48b30811"), ProxyError);
}

}  // namespace
}  // namespace mb::proxy
