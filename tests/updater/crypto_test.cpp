// The cryptography of releases against published vectors and the system's
// own tools.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/core/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "updater/crypto.h"

namespace mb::updater {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million "a" fed in uneven pieces.
  Sha256 hash;
  const std::string piece(999, 'a');
  for (int i = 0; i < 1001; ++i) hash.update(piece);  // 999999 bytes
  hash.update("a");
  EXPECT_EQ(hexLower(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FilesAroundTheReadSizeAgreeWithSha256sumAndOpenssl) {
  test::TempDir dir;
  for (std::size_t size : {std::size_t{0}, kHashChunkBytes - 1, kHashChunkBytes, kHashChunkBytes + 1}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    const std::filesystem::path file = dir / ("f" + std::to_string(size));
    test::writeFile(file, bytes);
    UniqueFd fd(::open(file.c_str(), O_RDONLY));
    const FileDigest digest = hashDescriptor(fd.get());
    EXPECT_EQ(digest.size, size);
    EXPECT_EQ(test::runProcess({"/usr/bin/sha256sum", file.string()}).out.substr(0, 64), digest.sha256) << size;
    EXPECT_EQ(test::runProcess({"/usr/bin/openssl", "dgst", "-sha256", "-r", file.string()}).out.substr(0, 64),
              digest.sha256)
        << size;
  }
}

TEST(Ed25519, SignsAndVerifiesTheRfc8032Vectors) {
  struct Vector {
    const char *secret, *publicKey, *message, *signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const Vector& v : vectors) {
    const std::string secret = unhex(v.secret), publicKey = unhex(v.publicKey), message = unhex(v.message);
    EXPECT_EQ(hexLower(ed25519PublicKey(secret)), v.publicKey);
    EXPECT_EQ(hexLower(ed25519Sign(secret, message)), v.signature);
    EXPECT_TRUE(ed25519Verify(publicKey, message, unhex(v.signature)));
    EXPECT_FALSE(ed25519Verify(publicKey, message + "x", unhex(v.signature)));
  }
}

TEST(Ed25519, RefusesFlippedMalleableAndMisSizedSignatures) {
  const std::string secret = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string publicKey = ed25519PublicKey(secret);
  const std::string message = "payload";
  const std::string signature = ed25519Sign(secret, message);
  ASSERT_TRUE(ed25519Verify(publicKey, message, signature));
  for (std::size_t bit = 0; bit < 512; bit += 37) {
    std::string flipped = signature;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(ed25519Verify(publicKey, message, flipped)) << bit;
  }
  // S + L, the group order, is the same point but not canonical.
  static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  std::string malleable = signature;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(malleable[32 + i]) + kOrder[i] + carry;
    malleable[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519Verify(publicKey, message, malleable));
  EXPECT_FALSE(ed25519Verify(publicKey, message, signature.substr(0, 63)));
  EXPECT_FALSE(ed25519Verify(publicKey.substr(1), message, signature));
  EXPECT_FALSE(ed25519Verify(ed25519PublicKey(std::string(32, '\x01')), message, signature));
}

TEST(Base64, DecodesOnlyTheOneStrictForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},        // no padding
      {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},      // bits left over
      {"Zm9=", std::nullopt},
      {"Zm9v\n", std::nullopt},    // a line break
      {"Zm 9v", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Z===", std::nullopt},
      {"-_-_", std::nullopt},      // the URL alphabet
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(decodeBase64(encodeBase64(all.substr(n))), all.substr(n));
}

TEST(PrivateKeyPem, TakesOnlyPkcs8Ed25519KeysInAnyLineLayout) {
  test::TempDir dir;
  ASSERT_EQ(test::runProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir / "k.pem").string()})
                .status,
            0);
  const std::string pem = test::readFile(dir / "k.pem");
  const std::optional<std::string> key = ed25519PrivateKeyFromPem(pem);
  ASSERT_TRUE(key);
  // The same key's public half, as openssl prints it.
  const std::string spki =
      test::runProcess({"/usr/bin/openssl", "pkey", "-in", (dir / "k.pem").string(), "-pubout", "-outform", "DER"}).out;
  EXPECT_EQ(ed25519PublicKey(*key), spki.substr(spki.size() - 32));

  std::string crlf, split;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::size_t body = pem.find('\n') + 1;
  split = pem.substr(0, body) + pem.substr(body, 20) + "\n" + pem.substr(body + 20);
  EXPECT_EQ(ed25519PrivateKeyFromPem(crlf), key);
  EXPECT_EQ(ed25519PrivateKeyFromPem(split), key);

  // The longer PKCS#8 v2 form that also carries the public key.
  const std::string v2 = std::string("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) + *key +
                         std::string("\x81\x21\x00", 3) + ed25519PublicKey(*key);
  EXPECT_FALSE(ed25519PrivateKeyFromPem("-----BEGIN PRIVATE KEY-----\n" + encodeBase64(v2) + "\n-----END PRIVATE KEY-----\n"));
  ASSERT_EQ(test::runProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-out", (dir / "ec.pem").string()})
                .status,
            0);
  EXPECT_FALSE(ed25519PrivateKeyFromPem(test::readFile(dir / "ec.pem")));
  EXPECT_FALSE(ed25519PrivateKeyFromPem(pem.substr(0, pem.size() - 40)));
}

}  // namespace
}  // namespace mb::updater
