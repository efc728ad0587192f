/*
 * Checks the client side of the Shadowsocks, Trojan, VLESS and VMess proxy sessions, and the byte
 * helpers under them, against exact wire bytes and exact error texts. A session is driven in one
 * order: openingBytes() once, then encoded() and decoded() for traffic, with transportEnded()
 * asking whether the stream may stop at that point. Two small server structs seal replies with the
 * same keys, so decoding is tested on real ciphertext. Their nonce counters advance with each
 * chunk, so chunks must reach a session in the order they were made. The replay cache and the
 * random source are shared by the whole process and outlive a single test.
 */
#include <gtest/gtest.h>

#include "proxy/bytes.h"
#include "proxy/crypto.h"
#include "proxy/error.h"
#include "proxy/shadowsocks.h"
#include "proxy/trojan_vless.h"
#include "proxy/vmess.h"
#include "proxy/vmess_crypto.h"
#include "test_util.h"

namespace mb::proxy {
namespace {

using test::decoded;
using test::encoded;
using test::errorOf;
using test::hex;
using test::unhex;


Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds bytes one at a time and joins what the session gives.
Bytes feedByteByByte(ProxySession& session, const Bytes& stream) {
  // The pieces are joined, so this shows that no byte is lost or repeated but hides where pieces
  // begin and end. An empty datagram leaves no trace here; tests that care about boundaries count
  // the pieces of decoded() instead.
  Bytes out;
  for (std::uint8_t b : stream) {
    for (const Bytes& piece : decoded(session, Bytes{b})) out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(ByteHelpers, SocksAddressesAndStripping) {
  // The layout is a type byte, the address bytes and a big-endian port: 443 is 0x01bb.
  EXPECT_EQ(hex(socks::address("1.2.3.4", 443)), "0101020304" "01bb");
  // The first half of the pair is the address type, 4 for IPv6 and 3 for a domain. Only domains
  // get a length byte in front of their bytes, so "abc" becomes 03 61 62 63.
  EXPECT_EQ(socks::hostBytes("::1").first, 4);
  EXPECT_EQ(socks::hostBytes("::1").second.size(), 16u);
  EXPECT_EQ(hex(socks::hostBytes("abc").second), "03616263");
  // glibc's inet_pton refuses these, so they are domains.
  for (const char* name : {"1.2.3", "01.2.3.4", "0x1.2.3.4", "1.2.3.04", "fe80::1%lo"}) {
    EXPECT_EQ(socks::hostBytes(name).first, 3) << name;
  }
  const char* bad = "Destination must be an IP address or an ASCII DNS name";
  EXPECT_EQ(errorOf([] { socks::hostBytes(""); }), bad);
  // The domain length must fit one byte: 256 characters are refused, while 255 pass and give 256
  // bytes with the length in front.
  EXPECT_EQ(errorOf([] { socks::hostBytes(std::string(256, 'a')); }), bad);
  EXPECT_EQ(errorOf([] { socks::hostBytes("a b"); }), bad);
  EXPECT_EQ(errorOf([] { socks::hostBytes("\xc3\xa9"); }), bad);
  EXPECT_EQ(socks::hostBytes(std::string(255, 'a')).second.size(), 256u);

  // The domain errors cover a length of zero and a length byte that has not come. In the last row
  // the one-letter name is complete but only one of the two port bytes is there, so the address
  // counts as truncated.
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"", "Missing UDP source address"},
      {"0300", "Invalid UDP domain address"},
      {"03", "Invalid UDP domain address"},
      {"02aa", "Invalid UDP source address type"},
      {"010102", "Truncated UDP source address"},
      {"03016100", "Truncated UDP source address"},
  };
  for (const auto& [packet, message] : strip) {
    EXPECT_EQ(errorOf([&] { socks::addressLength(unhex(packet)); }), message) << packet;
  }
  // The result covers type, address and port: 1 + 4 + 2 = 7. The domain form is 1 + 1 + 1 + 2 = 5,
  // and the trailing 99 is payload that must not be counted.
  EXPECT_EQ(socks::addressLength(unhex("01010203040050")), 7u);
  EXPECT_EQ(socks::addressLength(unhex("030161005099")), 5u);
}

TEST(ByteHelpers, RecordReaderGathersOnlyRecordsThatSpanReads) {
  RecordReader reader;
  const Bytes first = toBytes("abcdef");
  reader.begin(first);
  EXPECT_EQ(reader.take(2), first.data());  // a whole record is used where it lies
  // A take that cannot be met consumes nothing, so the same four bytes are still available
  // afterwards and end() holds them for the next read.
  EXPECT_EQ(reader.take(5), nullptr);       // four bytes wait for the rest
  EXPECT_EQ(reader.available(), 4u);
  reader.end();
  EXPECT_EQ(reader.held(), 4u);

  const Bytes second = toBytes("gh");
  reader.begin(second);
  // The held "cdef" and the "g" of this read lie in different memory, so the reader has to gather
  // them into one run. After that it is back in the read's own storage, which is why peek(1)
  // points at the "h".
  const std::uint8_t* spanning = reader.take(5);
  ASSERT_NE(spanning, nullptr);
  EXPECT_EQ(std::string(spanning, spanning + 5), "cdefg");
  EXPECT_EQ(reader.peek(1), second.data() + 1);
  // Only "h" is left, so two bytes cannot be given and end() carries it into the next read.
  EXPECT_EQ(reader.take(2), nullptr);
  reader.end();
  // Keeping the rest of a read moves no run given during it.
  EXPECT_EQ(std::string(spanning, spanning + 5), "cdefg");

  const Bytes third = toBytes("ijk");
  reader.begin(third);
  const std::uint8_t* kept = reader.take(2);  // "hi": a kept byte, then one of this read
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::string(kept, kept + 2), "hi");
  // Unlike take(), takeUpTo() settles for what there is: ten are asked for and the remaining "jk"
  // is given.
  EXPECT_EQ(reader.takeUpTo(10).size(), 2u);
  EXPECT_TRUE(reader.empty());
  reader.end();

  // A run taken from kept bytes stays put while the read's rest is kept
  // behind it.
  const Bytes fourth = toBytes("lmno");
  // The four bytes arrive as "lmn" and then "o". Taking "lm" leaves "n" in the kept bytes and "o"
  // in the read, so end() must append behind storage that lm still points into. An append that
  // moved that storage would leave lm dangling.
  reader.begin(ByteView(fourth.data(), 3));
  EXPECT_EQ(reader.take(4), nullptr);
  reader.end();
  reader.begin(ByteView(fourth.data() + 3, 1));
  const std::uint8_t* lm = reader.take(2);
  ASSERT_NE(lm, nullptr);
  EXPECT_EQ(reader.take(9), nullptr);
  reader.end();
  EXPECT_EQ(std::string(lm, lm + 2), "lm");
  EXPECT_EQ(reader.held(), 2u);
}

TEST(ByteHelpers, BufferPoolReusesStorageAndBoundsWhatItKeeps) {
  BufferPool pool;
  Bytes first = pool.take(1000);
  EXPECT_EQ(first.size(), 1000u);
  // The address of the storage is the only sign of reuse, so the test compares data() pointers and
  // not contents.
  const std::uint8_t* storage = first.data();
  pool.give(std::move(first));
  Bytes again = pool.take(600);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 600u);
  pool.give(std::move(again));
  Bytes larger = pool.take(2000);  // the kept buffer is too small to serve
  EXPECT_NE(larger.data(), storage);
  EXPECT_EQ(larger.size(), 2000u);
  // A small request takes the smallest buffer that fits.
  const std::uint8_t* largeStorage = larger.data();
  pool.give(std::move(larger));
  // The pool now keeps both buffers. The temporary taken here is destroyed without being given
  // back, so the same request on the next line can only be served by the larger one.
  EXPECT_EQ(pool.take(10).data(), storage);
  EXPECT_EQ(pool.take(10).data(), largeStorage);
  // A buffer to append to: kept storage, emptied, with the room asked for.
  Bytes kept(3000, 1);
  const std::uint8_t* keptStorage = kept.data();
  pool.give(std::move(kept));
  Bytes appendTo = pool.takeEmpty(2500);
  EXPECT_EQ(appendTo.data(), keptStorage);
  EXPECT_TRUE(appendTo.empty());
  const Bytes fresh = pool.takeEmpty(5000);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 5000u);

  BufferPool many;
  // Two separate limits are tested. Here the number of buffers is the bound: five more than
  // kMaxBuffers are given and the surplus is dropped. Below, one buffer of kMaxBytes uses up the
  // byte limit, so even a single further byte is not kept.
  for (std::size_t i = 0; i < BufferPool::kMaxBuffers + 5; ++i) many.give(Bytes(16));
  EXPECT_EQ(many.keptBytes(), BufferPool::kMaxBuffers * 16);
  BufferPool large;
  large.give(Bytes(BufferPool::kMaxBytes));
  large.give(Bytes(1));
  EXPECT_EQ(large.keptBytes(), BufferPool::kMaxBytes);
}

TEST(ByteHelpers, RandomFailureIsReported) {
  // The replacement source applies to the whole process, so it must be taken out again with
  // nullptr or later tests could not get a salt. EXPECT_EQ does not leave the test when it fails,
  // so a mismatch still reaches the reset.
  setRandomSourceForTesting([](std::uint8_t*, std::size_t) { return false; });
  EXPECT_EQ(errorOf([] { secureRandom(4); }), "The system could not generate secure random bytes");
  setRandomSourceForTesting(nullptr);
  EXPECT_EQ(secureRandom(32).size(), 32u);
}

// --- Shadowsocks -----------------------------------------------------------

// The server's half of a Shadowsocks TCP stream.
struct ShadowsocksServer {
  ShadowsocksCipher cipher;
  Bytes master;
  // Must stay declared before sealer: members are initialised in declaration order, and the
  // sealer's subkey is derived from this salt.
  Bytes salt;
  std::unique_ptr<AeadContext> sealer;
  ShadowsocksNonce nonce;

  ShadowsocksServer(ShadowsocksCipher c, const Bytes& m)
      : cipher(c), master(m), salt(secureRandom(keyLength(c))),
        sealer(std::make_unique<AeadContext>(aeadAlgorithm(c), shadowsocksSubkey(m, salt), true)) {}

  // Seals the two length bytes and the payload separately, using two nonces per chunk, in that
  // order. The announced length can differ from the real one, which lets a test send a correctly
  // sealed length that the client must still refuse.
  Bytes chunk(const Bytes& payload, std::size_t announced) {
    Bytes out;
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
    sealer->seal(nonce.next().data(), length, 2, out);
    sealer->seal(nonce.next().data(), payload.data(), payload.size(), out);
    return out;
  }
  Bytes chunk(const Bytes& payload) { return chunk(payload, payload.size()); }
};

// Uses one fixed password and destination, so a test can derive the same master key from "ss-pw"
// and expect the same seven address bytes.
ShadowsocksSession ssSession(ShadowsocksCipher cipher, bool udp = false) {
  return ShadowsocksSession(cipher, shadowsocksMasterKey("ss-pw", keyLength(cipher)),
                            socks::address("1.2.3.4", 80), udp);
}

TEST(ShadowsocksSession, OpeningChunkCarriesTheAddressAlone) {
  auto session = ssSession(ShadowsocksCipher::aes128gcm);
  const Bytes opening = *session.openingBytes();
  // The sum is a 16-byte salt, a sealed length of 2 + 16 bytes, and the seven address bytes with
  // their 16-byte tag: 57 in all, with no payload.
  EXPECT_EQ(opening.size(), 16u + 18u + (7u + 16u));
  EXPECT_EQ(errorOf([&] { session.openingBytes(); }), "Shadowsocks header already sent");
  // A write is sealed into one buffer, in chunks of at most 16383 bytes.
  const auto one = encoded(session, Bytes(16383, 1));
  ASSERT_EQ(one.size(), 1u);
  // One byte over the chunk limit gives two chunks, 16383 and 1, still joined in a single buffer.
  // An empty write gives no buffer at all, not an empty chunk.
  const auto two = encoded(session, Bytes(16384, 2));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(encoded(session, Bytes{}).empty());
  // What the server opens: the address alone, then the chunks in order.
  AeadContext opener(AeadAlgorithm::aes128gcm,
                     shadowsocksSubkey(shadowsocksMasterKey("ss-pw", 16), Bytes(opening.begin(), opening.begin() + 16)),
                     false);
  // Counting starts at zero for the address chunk and runs on through the later writes. Opening
  // everything with one counter therefore also proves that the session never restarts or skips a
  // nonce.
  ShadowsocksNonce nonce;
  std::vector<Bytes> chunks;
  const Bytes stream = concat({Bytes(opening.begin() + 16, opening.end()), one[0], two[0]});
  // Each turn opens an 18-byte sealed length first, since only that tells how far the payload and
  // its tag reach. A payload of 16383 moves the position by 18 + 16383 + 16 = 16417.
  for (std::size_t at = 0; at < stream.size();) {
    const Bytes length = opener.open(nonce.next().data(), stream.data() + at, 18);
    const std::size_t size = static_cast<std::size_t>(length[0]) << 8 | length[1];
    chunks.push_back(opener.open(nonce.next().data(), stream.data() + at + 18, size + 16));
    at += 18 + size + 16;
  }
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(hex(chunks[0]), "01010203040050");
  EXPECT_EQ(chunks[1], Bytes(16383, 1));
  EXPECT_EQ(chunks[2], Bytes(16383, 2));
  EXPECT_EQ(chunks[3], Bytes(1, 2));
  // The salt travels in the opening bytes, so a write before them is refused.
  auto fresh = ssSession(ShadowsocksCipher::aes128gcm);
  EXPECT_EQ(errorOf([&] { encoded(fresh, Bytes{1}); }), "Missing Shadowsocks stream header");
}

TEST(ShadowsocksSession, DecodesByteByByteForEveryCipher) {
  for (auto cipher : {ShadowsocksCipher::aes128gcm, ShadowsocksCipher::aes256gcm, ShadowsocksCipher::chacha20poly1305}) {
    auto session = ssSession(cipher);
    session.openingBytes();
    ShadowsocksServer server(cipher, shadowsocksMasterKey("ss-pw", keyLength(cipher)));
    Bytes stream = server.salt;
    // A braced list is evaluated from left to right, so the chunks get their nonces in stream
    // order. The empty chunk in the middle must use up its two nonces without ending the stream or
    // adding output.
    for (const Bytes& c : {server.chunk(toBytes("hello ")), server.chunk({}), server.chunk(toBytes("world"))}) {
      stream.insert(stream.end(), c.begin(), c.end());
    }
    EXPECT_EQ(feedByteByByte(session, stream), toBytes("hello world"));
    EXPECT_NO_THROW(session.transportEnded());
  }
}

TEST(ShadowsocksSession, RefusesBadStreams) {
  const auto cipher = ShadowsocksCipher::aes128gcm;
  const Bytes master = shadowsocksMasterKey("ss-pw", 16);
  const char* early = "The Shadowsocks stream ended before a complete authenticated chunk";
  {
    auto session = ssSession(cipher);
    session.openingBytes();
    // The same error is expected at three points: before the salt, after the salt alone, and
    // inside a chunk. The 20 bytes fed last are the full 18-byte length and two bytes of payload.
    EXPECT_EQ(errorOf([&] { session.transportEnded(); }), early);
    ShadowsocksServer server(cipher, master);
    decoded(session, server.salt);
    EXPECT_EQ(errorOf([&] { session.transportEnded(); }), early);
    const Bytes c = server.chunk(toBytes("abc"));
    decoded(session, Bytes(c.begin(), c.begin() + 20));
    EXPECT_EQ(errorOf([&] { session.transportEnded(); }), early);
  }
  {
    auto session = ssSession(cipher);
    session.openingBytes();
    ShadowsocksServer server(cipher, master);
    Bytes stream = server.salt;
    // The length 16384 is one above the limit but is sealed correctly, so the refusal comes from
    // the length check and not from a failed tag.
    const Bytes c = server.chunk(Bytes(1), 16384);
    stream.insert(stream.end(), c.begin(), c.end());
    EXPECT_EQ(errorOf([&] { decoded(session, stream); }), "Invalid Shadowsocks chunk length");
  }
  {
    // The client's own salt reflected back.
    auto session = ssSession(cipher);
    const Bytes opening = *session.openingBytes();
    // Only the salt is fed, so the session has to refuse it as soon as it is complete, before any
    // chunk could fail.
    EXPECT_EQ(errorOf([&] { decoded(session, Bytes(opening.begin(), opening.begin() + 16)); }),
              "The proxy response failed authentication");
  }
  {
    // A recorded server reply replayed on a second connection.
    ShadowsocksServer server(cipher, master);
    Bytes stream = server.salt;
    const Bytes c = server.chunk(toBytes("x"));
    stream.insert(stream.end(), c.begin(), c.end());
    auto first = ssSession(cipher);
    first.openingBytes();
    // This decode must succeed first, because it is what makes the server's salt known. The second
    // session has the same master key and finds the salt already used.
    EXPECT_EQ(decoded(first, stream).size(), 1u);
    auto second = ssSession(cipher);
    second.openingBytes();
    EXPECT_EQ(errorOf([&] { decoded(second, stream); }), "The proxy response failed authentication");
  }
  {
    auto session = ssSession(cipher);
    session.openingBytes();
    // 0x100001 is one byte more than 1 MiB. The bytes are no valid stream either, so getting the
    // limit error shows that size is checked before anything is opened.
    EXPECT_EQ(errorOf([&] { decoded(session, Bytes(0x100001)); }), "The proxy exceeded its bounded buffering limit");
  }
}

TEST(ShadowsocksSession, ReplayCacheForgetsAfterCapacity) {
  // This is the cache of the whole process, so random keys and salts keep the entries of this test
  // apart from those of other tests. An entry is the pair of master key and salt.
  SaltReplayCache& cache = SaltReplayCache::shared();
  const Bytes master = secureRandom(32);
  const Bytes salt = secureRandom(32);
  cache.insert(master, salt);
  EXPECT_THROW(cache.insert(master, salt), ProxyError);
  cache.insert(secureRandom(32), salt);  // another password: another entry
  // Together with the entry for the other password, this adds more than kCapacity newer entries,
  // enough to push out the first pair. The final insert then counts as new.
  for (std::size_t i = 0; i < SaltReplayCache::kCapacity; ++i) cache.insert(master, secureRandom(16));
  EXPECT_NO_THROW(cache.insert(master, salt));
}

TEST(ShadowsocksSession, DatagramsRoundTripWithinTheirBounds) {
  const auto cipher = ShadowsocksCipher::chacha20poly1305;
  const Bytes master = shadowsocksMasterKey("ss-pw", 32);
  auto session = ssSession(cipher, true);
  // There is no stream header in UDP mode: each packet carries its own salt and address, so there
  // is nothing to send first.
  EXPECT_FALSE(session.openingBytes().has_value());
  const Bytes packet = encoded(session, toBytes("ping"))[0];
  // What the server sees: salt, then the sealed address and payload.
  const Bytes salt(packet.begin(), packet.begin() + 32);
  AeadContext opener(aeadAlgorithm(cipher), shadowsocksSubkey(master, salt), false);
  // Since a new salt gives each packet its own subkey, the nonce stays at zero for packets instead
  // of counting as it does in a stream.
  const Bytes zero(12, 0);
  EXPECT_EQ(hex(opener.open(zero.data(), packet.data() + 32, packet.size() - 32)), "01010203040050" + hex(toBytes("ping")));
  // The server's reply.
  const Bytes replySalt = secureRandom(32);
  AeadContext sealer(aeadAlgorithm(cipher), shadowsocksSubkey(master, replySalt), true);
  Bytes reply = replySalt;
  // The reply names another source than the session's destination and is still accepted. The
  // session strips those seven bytes and hands on the payload alone.
  const Bytes body = unhex("01050607080035" + hex(toBytes("pong")));
  sealer.seal(zero.data(), body.data(), body.size(), reply);
  EXPECT_EQ(decoded(session, reply)[0], toBytes("pong"));
  // Replay is refused for single packets too: the same bytes, and so the same salt, fail the
  // second time.
  EXPECT_EQ(errorOf([&] { decoded(session, reply); }), "The proxy response failed authentication");
  // A packet needs at least 32 bytes of salt and a 16-byte tag, 48 together, so 47 is too short.
  // 65508 is one above the largest packet accepted.
  EXPECT_EQ(errorOf([&] { decoded(session, Bytes(47)); }), "Invalid Shadowsocks UDP packet length");
  EXPECT_EQ(errorOf([&] { decoded(session, Bytes(65508)); }), "Invalid Shadowsocks UDP packet length");
  // The largest payload is what 65507 leaves after salt, address and tag: 65507 - 32 - 7 - 16 =
  // 65452. One byte more is refused, and the exact size fills the packet to 65507.
  EXPECT_EQ(errorOf([&] { encoded(session, Bytes(65507 - 32 - 7 - 16 + 1)); }),
            "The proxy exceeded its bounded buffering limit");
  EXPECT_EQ(encoded(session, Bytes(65507 - 32 - 7 - 16))[0].size(), 65507u);
}

TEST(ShadowsocksNonce, CountsLittleEndianAndHandsOutTheLastValueOnce) {
  ShadowsocksNonce nonce;
  EXPECT_EQ(nonce.next()[0], 0);
  EXPECT_EQ(nonce.next()[0], 1);
  std::array<std::uint8_t, 12> start{};
  // Starting at ff 00, the first next() hands out the start value itself and the second gives 00
  // 01, so the carry goes into the following byte.
  start[0] = 0xFF;
  ShadowsocksNonce carry(start);
  carry.next();
  const auto carried = carry.next();
  EXPECT_EQ(carried[0], 0);
  EXPECT_EQ(carried[1], 1);
  start.fill(0xFF);
  // From fe ff ... ff two values are left. The one with every byte ff may be used once, and the
  // call after it must throw, because wrapping to zero would repeat a nonce under the same key.
  start[0] = 0xFE;
  ShadowsocksNonce last(start);
  last.next();
  const auto final = last.next();
  EXPECT_EQ(Bytes(final.begin(), final.end()), Bytes(12, 0xFF));
  EXPECT_EQ(errorOf([&] { last.next(); }), "The encrypted session reached its nonce limit; reconnect");
}

TEST(ShadowsocksCipherNames, AreTrimmedAndLowerCased) {
  // The trailing space and the capitals are accepted. An unsupported or missing name gives nullopt
  // and no exception, so the caller has to decide what that means.
  EXPECT_EQ(shadowsocksCipher(std::string_view("CHACHA20-POLY1305 ")), ShadowsocksCipher::chacha20poly1305);
  EXPECT_EQ(shadowsocksCipher(std::string_view("aes-192-gcm")), std::nullopt);
  EXPECT_EQ(shadowsocksCipher(std::nullopt), std::nullopt);
}

// --- Trojan and VLESS ----------------------------------------------------

TEST(TrojanSession, OpeningBytesAndDatagramFraming) {
  TrojanSession tcp(TrojanSession::token("pw"), socks::address("1.2.3.4", 80), false);
  const Bytes opening = *tcp.openingBytes();
  // The 68 bytes are a 56-character token, CRLF, one command byte, the seven address bytes and a
  // second CRLF.
  ASSERT_EQ(opening.size(), 68u);
  EXPECT_EQ(hex(Bytes(opening.begin() + 56, opening.end())), "0d0a01010102030400500d0a");
  EXPECT_EQ(errorOf([&] { tcp.openingBytes(); }), "Trojan header already sent");
  // Trojan has no response header, so the first bytes received in TCP mode are already payload.
  EXPECT_EQ(decoded(tcp, toBytes("raw"))[0], toBytes("raw"));

  TrojanSession udp(TrojanSession::token("pw"), socks::address("1.2.3.4", 80), true);
  EXPECT_EQ(errorOf([&] { encoded(udp, Bytes{1}); }), "Trojan UDP association is not open");
  // Offset 58 is the command byte, behind the token and CRLF: 3 for UDP where the TCP header has
  // 1.
  EXPECT_EQ((*udp.openingBytes())[58], 3);
  EXPECT_EQ(hex(encoded(udp, toBytes("ab"))[0]), "01010203040050" "0002" "0d0a" "6162");
  // The frame adds 11 bytes: seven of address, two of length and two of CRLF.
  EXPECT_EQ(encoded(udp, Bytes(65507))[0].size(), 65507u + 11u);
  EXPECT_EQ(errorOf([&] { encoded(udp, Bytes(65508)); }), "The proxy exceeded its bounded buffering limit");

  // Two packets, split everywhere, one of them empty, one from a domain.
  const Bytes replies = unhex("01010203040050" "0002" "0d0a" "6162" "0301610050" "0000" "0d0a");
  EXPECT_EQ(feedByteByByte(udp, replies), toBytes("ab"));
  // The earlier bytewise pass ended on a packet boundary, so the same session can read the replies
  // again. This time the pieces are counted, which shows that the empty datagram is delivered and
  // not dropped.
  const auto both = decoded(udp, replies);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[1].empty());
  // Leaves the start of an address pending, so that the end of the transport now falls inside a
  // packet.
  decoded(udp, unhex("0101"));
  EXPECT_EQ(errorOf([&] { udp.transportEnded(); }), "The Trojan stream ended within a UDP packet");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"0300", "Invalid Trojan UDP domain address"},
      {"02", "Invalid Trojan UDP address type"},
      {"010102030400500002aaaa", "Missing Trojan UDP CRLF"},
  };
  // A new session per row is needed because bytes left from one bad packet would be read as the
  // start of the next.
  for (const auto& [bytes, message] : bad) {
    TrojanSession s(TrojanSession::token("pw"), socks::address("1.2.3.4", 80), true);
    s.openingBytes();
    EXPECT_EQ(errorOf([&] { decoded(s, unhex(bytes)); }), message) << bytes;
  }
  // The size that is too much for Shadowsocks passes here, because raw TCP payload is handed on
  // without waiting for a complete record. errorOf() gives "no error" when nothing is thrown.
  EXPECT_EQ(errorOf([&] { TrojanSession tcp(TrojanSession::token("pw"), {}, false); decoded(tcp, Bytes(0x100001)); }), "no error");
}

TEST(VLESSSession, RequestResponseAndDatagrams) {
  const char* uuid = "27848739-7e62-4138-9fd3-098a63964b6b";
  VLESSSession tcp(uuid, "1.2.3.4", 80, false);
  // The port comes before the address type here, the reverse of the socks layout. The command byte
  // behind the UUID and a zero byte is 1 for TCP.
  EXPECT_EQ(hex(*tcp.openingBytes()), "00" "278487397e6241389fd3098a63964b6b" "00" "01" "0050" "01" "01020304");
  EXPECT_EQ(errorOf([&] { tcp.openingBytes(); }), "VLESS header already sent");
  // The second response byte counts extra header bytes, here the two bytes aa bb, which are
  // skipped before the payload starts.
  EXPECT_EQ(feedByteByByte(tcp, unhex("0002aabb" "6869")), toBytes("hi"));

  VLESSSession domain(uuid, "ab.c", 443, false);
  // Character 36 of the hex text is byte 18, the command. A domain has type 2 in this protocol,
  // not 3 as in the socks form, so the two encoders cannot share their type numbers.
  EXPECT_EQ(hex(*domain.openingBytes()).substr(36), "01" "01bb" "02" "04" + hex(toBytes("ab.c")));

  VLESSSession sameRead(uuid, "::1", 80, false);
  sameRead.openingBytes();
  // Payload that arrives in the same read as the response header must come out of that same call.
  EXPECT_EQ(decoded(sameRead, unhex("0000" "6869"))[0], toBytes("hi"));

  VLESSSession wrongVersion(uuid, "1.2.3.4", 80, false);
  EXPECT_EQ(errorOf([&] { decoded(wrongVersion, unhex("0100")); }), "Unsupported VLESS response version");

  VLESSSession early(uuid, "1.2.3.4", 80, false);
  // A server may close without sending anything, but once one header byte has arrived the header
  // must be complete.
  EXPECT_NO_THROW(early.transportEnded());
  decoded(early, unhex("00"));
  EXPECT_EQ(errorOf([&] { early.transportEnded(); }), "The VLESS stream ended within its response header");

  VLESSSession udp(uuid, "1.2.3.4", 53, true);
  EXPECT_EQ(errorOf([&] { encoded(udp, Bytes{1}); }), "VLESS UDP association is not open");
  EXPECT_EQ((*udp.openingBytes())[18], 2);
  // The frame is a two-byte length and the payload, so 65535 is the largest size the length can
  // express.
  EXPECT_EQ(encoded(udp, Bytes(65535))[0].size(), 65537u);
  EXPECT_EQ(errorOf([&] { encoded(udp, Bytes(65536)); }), "The proxy exceeded its bounded buffering limit");
  // After the two header bytes come "ab", an empty datagram, and a length of one whose byte never
  // arrives. That last part gives no datagram but makes the end of the transport an error.
  const Bytes replies = unhex("0000" "0002" "6162" "0000" "0001");
  const auto datagrams = decoded(udp, replies);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0], toBytes("ab"));
  EXPECT_TRUE(datagrams[1].empty());
  EXPECT_EQ(errorOf([&] { udp.transportEnded(); }), "The VLESS stream ended within a UDP packet");
  EXPECT_EQ(errorOf([] { VLESSSession("nope", "1.2.3.4", 80, false); }), "Invalid VLESS UUID");
}

// --- VMess -----------------------------------------------------------------

constexpr const char* kVMessUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Fixes all values a session would otherwise choose for itself, so its output can be repeated and
// VMessServer can derive the matching response keys. The response header must start with the
// responseAuth value 0x5a.
VMessSeeds fixedSeeds() {
  VMessSeeds seeds;
  seeds.requestIV = unhex("000102030405060708090a0b0c0d0e0f");
  seeds.requestKey = unhex("101112131415161718191a1b1c1d1e1f");
  seeds.responseAuth = 0x5a;
  seeds.timestamp = 1700000000;
  seeds.authRandom = unhex("01020304");
  seeds.nonce = unhex("0102030405060708");
  return seeds;
}

// The server's half of a VMess stream for a session made with fixedSeeds().
struct VMessServer {
  bool aead;
  VMessSecurity security;
  Bytes key, iv;
  // Wider than the 16 bits that go into the nonce, so at 65536 the nonce carries zero again.
  std::uint32_t count = 0;

  VMessServer(bool aeadHeader, VMessSecurity s) : aead(aeadHeader), security(s) {
    const VMessSeeds seeds = fixedSeeds();
    if (aead) {
      // SHA-256 gives 32 bytes and has to be cut to the 16 that AES-128 uses; the MD5 of the
      // legacy form is already that long.
      key = digest::sha256(*seeds.requestKey);
      iv = digest::sha256(*seeds.requestIV);
      key.resize(16);
      iv.resize(16);
    } else {
      key = digest::md5(*seeds.requestKey);
      iv = digest::md5(*seeds.requestIV);
    }
  }

  Bytes header(const Bytes& plain) {
    // The legacy header is only encrypted, with no tag or separate length in front.
    if (!aead) return AesCfb128Stream(key, iv, false).update(plain);
    auto seal = [](const Bytes& k, const Bytes& n, const Bytes& p) {
      AeadContext ctx(AeadAlgorithm::aes128gcm, k, true);
      Bytes out;
      ctx.seal(n.data(), p.data(), p.size(), out);
      return out;
    };
    // The header length is sealed on its own, under its own key and nonce, so the client can open
    // these 18 bytes before it knows how much follows. A four-byte header then takes 20 more.
    Bytes out = seal(vmess::derive(key, "AEAD Resp Header Len Key", 16),
                     vmess::derive(iv, "AEAD Resp Header Len IV", 12),
                     Bytes{static_cast<std::uint8_t>(plain.size() >> 8), static_cast<std::uint8_t>(plain.size())});
    const Bytes sealed = seal(vmess::derive(key, "AEAD Resp Header Key", 16),
                              vmess::derive(iv, "AEAD Resp Header IV", 12), plain);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  }

  Bytes chunk(const Bytes& payload) {
    Bytes bodyKey = key;
    AeadAlgorithm algorithm = AeadAlgorithm::aes128gcm;
    if (security == VMessSecurity::chacha20poly1305) {
      // ChaCha20-Poly1305 needs 32 key bytes but only 16 are at hand, so the key is MD5(key)
      // followed by the MD5 of that result.
      bodyKey = digest::md5(key);
      const Bytes second = digest::md5(bodyKey);
      bodyKey.insert(bodyKey.end(), second.begin(), second.end());
      algorithm = AeadAlgorithm::chacha20poly1305;
    }
    // The 12-byte nonce is the big-endian chunk count followed by ten bytes of the IV, from offset
    // 2 on.
    Bytes nonce = {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    nonce.insert(nonce.end(), iv.begin() + 2, iv.begin() + 12);
    ++count;
    AeadContext ctx(algorithm, bodyKey, true);
    Bytes out;
    // The length is sent in the clear and includes the tag: six bytes of payload are announced as
    // 22.
    appendBe16(out, static_cast<std::uint16_t>(payload.size() + 16));
    ctx.seal(nonce.data(), payload.data(), payload.size(), out);
    return out;
  }
};

TEST(VMessSession, HeaderFormFollowsAlterId) {
  VMessSession aead(kVMessUuid, 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm);
  // An alterId of zero selects the AEAD form. Its 107 bytes are a 16-byte id, an 18-byte sealed
  // length, an 8-byte nonce and 49 header bytes with a tag. The legacy form has a 16-byte
  // authenticator and the same 49 bytes, so 65.
  EXPECT_EQ(aead.openingBytes()->size(), 107u);
  EXPECT_EQ(errorOf([&] { aead.openingBytes(); }), "VMess header already sent");
  VMessSession legacy(kVMessUuid, 4, "1.2.3.4", 80, false, VMessSecurity::aes128gcm);
  EXPECT_EQ(legacy.openingBytes()->size(), 65u);
  EXPECT_EQ(errorOf([] { VMessSession(kVMessUuid, 65536, "1.2.3.4", 80, false, VMessSecurity::aes128gcm); }),
            "Invalid VMess alterId");
  EXPECT_EQ(errorOf([] { VMessSession("x", 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm); }), "Invalid VMess UUID");
}

// An independent build of the AEAD header in Python from the same seeds.
TEST(VMessSession, AeadHeaderMatchesAnIndependentImplementation) {
  VMessSession session(kVMessUuid, 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm, fixedSeeds());
  const Bytes ours = *session.openingBytes();
  // Equal output from two sessions shows that the seeds cover every random choice; otherwise the
  // comparison with Python could not work.
  VMessSession twin(kVMessUuid, 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm, fixedSeeds());
  EXPECT_EQ(*twin.openingBytes(), ours);
  // The seeds, UUID, destination and options are written out again as literals, so a change to
  // fixedSeeds() has to be repeated here. The result is printed in wire order: id, sealed length,
  // nonce, sealed header.
  const std::string program = R"PY(
import hashlib, hmac, struct, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def kdf(key, path):
    h = lambda m: hmac.new(b'VMess AEAD KDF', m, hashlib.sha256).digest()
    for p in path:
        def layer(m, p=p, inner=h):
            k = p.ljust(64, b'\0')
            return inner(bytes(x ^ 0x5c for x in k) + inner(bytes(x ^ 0x36 for x in k) + m))
        h = layer
    return h(key)
uid = bytes.fromhex('b831381d63244d53ad4f8cda48b30811')
cmd = hashlib.md5(uid + b'c48619fe-8f02-49e0-b9e9-edf763e17e21').digest()
sec = bytes([1]) + bytes(range(16)) + bytes(range(16, 32)) + bytes([0x5a, 1, 3, 0, 1]) + bytes.fromhex('00500101020304')
h = 0x811c9dc5
for b in sec:
    h = ((h ^ b) * 0x01000193) & 0xffffffff
sec += struct.pack('>I', h)
plain = struct.pack('>Q', 1700000000) + bytes.fromhex('01020304')
plain += struct.pack('>I', zlib.crc32(plain))
enc = Cipher(algorithms.AES(kdf(cmd, [b'AES Auth ID Encryption'])[:16]), modes.ECB()).encryptor()
aid = enc.update(plain) + enc.finalize()
nonce = bytes.fromhex('0102030405060708')
ln = AESGCM(kdf(cmd, [b'VMess Header AEAD Key_Length', aid, nonce])[:16]).encrypt(
    kdf(cmd, [b'VMess Header AEAD Nonce_Length', aid, nonce])[:12], struct.pack('>H', len(sec)), aid)
body = AESGCM(kdf(cmd, [b'VMess Header AEAD Key', aid, nonce])[:16]).encrypt(
    kdf(cmd, [b'VMess Header AEAD Nonce', aid, nonce])[:12], sec, aid)
print((aid + ln + nonce + body).hex())
)PY";
  // The quoted heredoc delimiter keeps the shell from expanding anything in the program text.
  // Running it needs python3 with the cryptography package.
  std::string out = test::shell("python3 -c \"$(cat <<'PYEOF'\n" + std::string(program) + "PYEOF\n)\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(hex(ours), out);
}

TEST(VMessSession, LegacyHeaderWithAGivenTimeHasNoOffset) {
  VMessSession a(kVMessUuid, 4, "1.2.3.4", 80, false, VMessSecurity::aes128gcm, fixedSeeds());
  VMessSession b(kVMessUuid, 4, "1.2.3.4", 80, false, VMessSecurity::aes128gcm, fixedSeeds());
  const Bytes header = *a.openingBytes();
  EXPECT_EQ(header, *b.openingBytes());
  Bytes time;
  appendBe64(time, 1700000000);
  // The first 16 bytes are an HMAC-MD5 keyed with the UUID over the time as eight big-endian
  // bytes. They match only if the session uses the given time unchanged.
  const Bytes expectedAuth = hmacMd5(vmess::uuidBytes(kVMessUuid), time);
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 16), expectedAuth);
}

TEST(VMessSession, ChunksAndTheEndChunk) {
  VMessSession tcp(kVMessUuid, 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm);
  EXPECT_EQ(errorOf([&] { encoded(tcp, Bytes{1}); }), "VMess request is not writable");
  EXPECT_EQ(errorOf([&] { tcp.closingBytes(); }), "The proxy connection is closed");
  tcp.openingBytes();
  // A full chunk is 2 bytes of length, 16368 of payload and 16 of tag.
  EXPECT_EQ(encoded(tcp, Bytes(16368))[0].size(), 16386u);
  // Larger writes: chunks of at most 16368 bytes in one buffer.
  const auto two = encoded(tcp, Bytes(16369));
  ASSERT_EQ(two.size(), 1u);
  ASSERT_EQ(two[0].size(), 16386u + 19u);
  // The second chunk starts right behind the first and announces one byte of payload plus the tag:
  // 17, or 0x0011.
  EXPECT_EQ(hex(Bytes(two[0].begin() + 16386, two[0].begin() + 16388)), "0011");
  // The end of the stream is a chunk with no payload, so its length is just the tag, 0x0010. It
  // can be made once, and writing is refused from then on.
  const Bytes end = *tcp.closingBytes();
  EXPECT_EQ(end.size(), 18u);
  EXPECT_EQ(hex(Bytes(end.begin(), end.begin() + 2)), "0010");
  EXPECT_EQ(errorOf([&] { tcp.closingBytes(); }), "The proxy connection is closed");
  EXPECT_EQ(errorOf([&] { encoded(tcp, Bytes{1}); }), "VMess request is not writable");

  VMessSession udp(kVMessUuid, 0, "1.2.3.4", 53, true, VMessSecurity::chacha20poly1305);
  udp.openingBytes();
  EXPECT_EQ(encoded(udp, Bytes(16368)).size(), 1u);
  // An empty chunk means the end of the stream, so an empty datagram cannot be sent. One above
  // 16368 bytes is refused as well, since splitting it would turn it into two datagrams.
  EXPECT_EQ(errorOf([&] { encoded(udp, Bytes{}); }), "VMess standard framing cannot represent an empty UDP datagram");
  EXPECT_EQ(errorOf([&] { encoded(udp, Bytes(16369)); }), "The proxy exceeded its bounded buffering limit");
}

TEST(VMessSession, DecodesResponsesByteByByteInBothForms) {
  for (bool aead : {true, false}) {
    for (auto security : {VMessSecurity::aes128gcm, VMessSecurity::chacha20poly1305}) {
      SCOPED_TRACE(std::to_string(aead) + "/" + std::to_string(static_cast<int>(security)));
      VMessSession session(kVMessUuid, aead ? 0 : 4, "1.2.3.4", 80, false, security, fixedSeeds());
      session.openingBytes();
      VMessServer server(aead, security);
      Bytes commandData(23, 7);
      // The four bytes are the authentication value, a zero option byte, command 1 and the size of
      // its data. The 23 bytes that follow must be skipped and not reach the payload.
      Bytes head = {0x5a, 0, 1, 23};
      head.insert(head.end(), commandData.begin(), commandData.end());
      const Bytes stream =
          concat({server.header(head), server.chunk(toBytes("hello ")), server.chunk(toBytes("world"))});
      EXPECT_EQ(feedByteByByte(session, stream), toBytes("hello world"));
      EXPECT_NO_THROW(session.transportEnded());
      // Stopping between chunks is allowed without an end chunk, but remoteEnded() becomes true
      // only once the empty chunk has been opened.
      EXPECT_FALSE(session.remoteEnded());
      decoded(session, server.chunk({}));
      EXPECT_TRUE(session.remoteEnded());
      // An empty read after the end is harmless; a single byte is an error.
      EXPECT_TRUE(decoded(session, Bytes{}).empty());
      EXPECT_EQ(errorOf([&] { decoded(session, Bytes{1}); }), "Data after VMess termination");
    }
  }
}

TEST(VMessSession, UdpChunksOfOneReadStaySeparateDatagrams) {
  VMessSession udp(kVMessUuid, 0, "1.2.3.4", 53, true, VMessSecurity::aes128gcm, fixedSeeds());
  udp.openingBytes();
  VMessServer server(true, VMessSecurity::aes128gcm);
  const auto datagrams =
      decoded(udp, concat({server.header({0x5a, 0, 0, 0}), server.chunk(toBytes("one")), server.chunk(toBytes("two"))}));
  // In UDP mode each chunk stays a piece of its own. A TCP session joins the chunks of one read,
  // so this boundary would be lost there.
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0], toBytes("one"));
  EXPECT_EQ(datagrams[1], toBytes("two"));
}

TEST(VMessSession, RefusesBadResponses) {
  // A refused response leaves a session unfit for the next case, so each one gets a new session
  // with its request already sent.
  auto fresh = [] {
    auto s = std::make_unique<VMessSession>(kVMessUuid, 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm, fixedSeeds());
    s->openingBytes();
    return s;
  };
  // In order: a wrong authentication value, command 1 with 22 data bytes where 23 are accepted
  // elsewhere, an unknown command, a nonzero option byte, and a header shorter than four bytes.
  // All are sealed correctly, so the contents alone cause the refusal.
  const std::vector<std::pair<Bytes, std::string>> headers = {
      {{0x5b, 0, 0, 0}, "The proxy response failed authentication"},
      {{0x5a, 0, 1, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Unsupported VMess response command"},
      {{0x5a, 0, 2, 0}, "Unsupported VMess response command"},
      {{0x5a, 2, 0, 0}, "Unsupported VMess response command"},
      {{0x5a, 0, 0}, "Invalid VMess response header length"},
  };
  for (const auto& [head, message] : headers) {
    auto session = fresh();
    VMessServer server(true, VMessSecurity::aes128gcm);
    EXPECT_EQ(errorOf([&] { decoded(*session, server.header(head)); }), message) << hex(head);
  }
  {
    auto session = fresh();
    VMessServer server(true, VMessSecurity::aes128gcm);
    decoded(*session, server.header({0x5a, 0, 0, 0}));
    // 0x000f is 15, less than the tag alone. The two length bytes are enough for the refusal, so
    // the session does not wait for a body.
    EXPECT_EQ(errorOf([&] { decoded(*session, unhex("000f")); }), "Invalid VMess body length");
  }
  {
    auto session = fresh();
    VMessServer server(true, VMessSecurity::aes128gcm);
    decoded(*session, server.header({0x5a, 0, 0, 0}));
    // 0x4001 is 16385, one more than the largest body of 16368 + 16 = 16384.
    EXPECT_EQ(errorOf([&] { decoded(*session, unhex("4001")); }), "Invalid VMess body length");
  }
  {
    auto session = fresh();
    VMessServer server(true, VMessSecurity::aes128gcm);
    Bytes stream = concat({server.header({0x5a, 0, 0, 0}), server.chunk({}), Bytes{1}});
    EXPECT_EQ(errorOf([&] { decoded(*session, stream); }), "Data after VMess termination");
  }
  {
    auto session = fresh();
    // Here an end before any response is an error, unlike in a VLESS TCP session.
    EXPECT_EQ(errorOf([&] { session->transportEnded(); }),
              "The VMess stream ended within a header or authenticated chunk");
  }
}

// Both chunk counters wrap from 65535 to 0 and the stream goes on, as every
// VMess server's counters do: the 65537th chunk of each direction is sealed
// under the first one's nonce.
TEST(VMessSession, ChunkCountersWrapAndTheStreamGoesOn) {
  VMessSession session(kVMessUuid, 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm, fixedSeeds());
  session.openingBytes();
  const std::vector<Bytes> first = encoded(session, Bytes{7});
  // The first write used count 0 and this loop uses 1 to 65535. The next write has count 0 again,
  // and with the same key, nonce and payload it must give the same bytes as the first.
  for (int i = 1; i < 65536; ++i) encoded(session, Bytes{1});
  EXPECT_EQ(encoded(session, Bytes{7}), first);
  EXPECT_EQ(encoded(session, Bytes{8}).size(), 1u);

  VMessSession receiver(kVMessUuid, 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm, fixedSeeds());
  receiver.openingBytes();
  VMessServer server(true, VMessSecurity::aes128gcm);
  Bytes stream = server.header({0x5a, 0, 0, 0});
  std::size_t payloads = 0;
  for (int i = 0; i < 65536; ++i) {
    const Bytes c = server.chunk(Bytes{2});
    stream.insert(stream.end(), c.begin(), c.end());
    // A chunk here takes 2 + 1 + 16 = 19 bytes, so all of them in one read would be over 1.2
    // million bytes. Feeding in batches keeps single reads moderate.
    if (stream.size() > 500000) {
      // Counts the pieces returned, not the chunks, because a TCP session joins the chunks of a
      // read. That is why only a number above zero is expected at the end.
      payloads += decoded(receiver, stream).size();
      stream.clear();
    }
  }
  payloads += decoded(receiver, stream).size();
  EXPECT_GT(payloads, 0u);
  // The server's counter is at 65536 now: its nonce carries 0 again.
  const std::vector<Bytes> afterWrap = {Bytes{3, 4}};
  // Both chunks come back as one piece, and they open only if the receiver's counter has wrapped
  // at the same chunk as the server's.
  EXPECT_EQ(decoded(receiver, concat({server.chunk(Bytes{3}), server.chunk(Bytes{4})})), afterWrap);
  EXPECT_TRUE(decoded(receiver, server.chunk({})).empty());
  EXPECT_TRUE(receiver.remoteEnded());
}

TEST(VMessSecurityNames, FollowTheNodeRules) {
  // A missing name and "auto" in any case select AES-128-GCM, while "none" is not replaced by that
  // default but gives nullopt.
  EXPECT_EQ(vmessSecurity(std::nullopt), VMessSecurity::aes128gcm);
  EXPECT_EQ(vmessSecurity(std::string_view("")), VMessSecurity::aes128gcm);
  EXPECT_EQ(vmessSecurity(std::string_view("AUTO")), VMessSecurity::aes128gcm);
  EXPECT_EQ(vmessSecurity(std::string_view("ChaCha20-IETF-Poly1305")), VMessSecurity::chacha20poly1305);
  EXPECT_EQ(vmessSecurity(std::string_view("none")), std::nullopt);
}

}  // namespace
}  // namespace mb::proxy
