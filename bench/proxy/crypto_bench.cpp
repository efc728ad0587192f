// Per-core speed of the protocol hot paths, for comparison with
// `openssl speed -evp <cipher> -bytes 16384` and memcpy (run.sh prints the
// ratios): AEAD seal and open of one Shadowsocks chunk, VMess chunks of a
// 64 KiB write, and the WebSocket masking pass.
#include <benchmark/benchmark.h>

#include <cstring>

#include "proxy/crypto.h"
#include "proxy/shadowsocks.h"
#include "proxy/vmess.h"
#include "proxy/websocket.h"

using namespace mb::proxy;

namespace {

// 16 KiB, the chunk `openssl speed -bytes 16384` measures.
constexpr std::size_t kChunk = 16384;

void sealChunk(benchmark::State& state, AeadAlgorithm algorithm, std::size_t keyBytes) {
  AeadContext sealer(algorithm, Bytes(keyBytes, 7), true);
  const Bytes plain(kChunk, 1);
  ShadowsocksNonce nonce;
  Bytes out(kChunk + kAeadTagBytes);
  for (auto _ : state) {
    sealer.seal(nonce.next().data(), plain.data(), plain.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void openChunk(benchmark::State& state, AeadAlgorithm algorithm, std::size_t keyBytes) {
  AeadContext sealer(algorithm, Bytes(keyBytes, 7), true);
  AeadContext opener(algorithm, Bytes(keyBytes, 7), false);
  const Bytes plain(kChunk, 1);
  const Bytes nonce(12, 0);
  Bytes sealed;
  sealer.seal(nonce.data(), plain.data(), plain.size(), sealed);
  Bytes out(kChunk);
  for (auto _ : state) {
    opener.open(nonce.data(), sealed.data(), sealed.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_SealAes128Gcm(benchmark::State& s) { sealChunk(s, AeadAlgorithm::aes128gcm, 16); }
void BM_OpenAes128Gcm(benchmark::State& s) { openChunk(s, AeadAlgorithm::aes128gcm, 16); }
void BM_SealAes256Gcm(benchmark::State& s) { sealChunk(s, AeadAlgorithm::aes256gcm, 32); }
void BM_OpenAes256Gcm(benchmark::State& s) { openChunk(s, AeadAlgorithm::aes256gcm, 32); }
void BM_SealChaCha20Poly1305(benchmark::State& s) { sealChunk(s, AeadAlgorithm::chacha20poly1305, 32); }
void BM_OpenChaCha20Poly1305(benchmark::State& s) { openChunk(s, AeadAlgorithm::chacha20poly1305, 32); }

// A 64 KiB write through the session as a connection makes it: the write's
// buffer and the sealed buffer both come from and go back to the pool.
void BM_VMessEncode64KiB(benchmark::State& state) {
  constexpr std::size_t kWrite = 65536;
  BufferPool pool;
  std::vector<Bytes> out;
  std::int64_t bytes = 0;
  while (state.KeepRunningBatch(1000)) {
    // A fresh session per batch stays below the 65536-chunk limit.
    VMessSession session("b831381d-6324-4d53-ad4f-8cda48b30811", 0, "1.2.3.4", 80, false, VMessSecurity::aes128gcm);
    session.openingBytes();
    for (int i = 0; i < 1000; ++i) {
      session.encode(pool.take(kWrite), pool, out);
      benchmark::DoNotOptimize(out.front().data());
      pool.give(std::move(out.front()));
      out.clear();
    }
    bytes += 1000 * static_cast<std::int64_t>(kWrite);
  }
  state.SetBytesProcessed(bytes);
}

// Header, mask key and the masked copy of a 64 KiB payload into a buffer
// that is reused, as the WebSocket transport frames a write.
void BM_WebSocketMask64KiB(benchmark::State& state) {
  const Bytes payload(65536, 5);
  const Bytes mask = {1, 2, 3, 4};
  Bytes frame(websocket::clientHeaderSize(payload.size()) + payload.size());
  for (auto _ : state) {
    websocket::writeClientFrame(payload, 2, frame.data(), mask);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_Memcpy64KiB(benchmark::State& state) {
  const Bytes from(65536, 5);
  Bytes to(65536);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}

}  // namespace

BENCHMARK(BM_SealAes128Gcm);
BENCHMARK(BM_OpenAes128Gcm);
BENCHMARK(BM_SealAes256Gcm);
BENCHMARK(BM_OpenAes256Gcm);
BENCHMARK(BM_SealChaCha20Poly1305);
BENCHMARK(BM_OpenChaCha20Poly1305);
BENCHMARK(BM_VMessEncode64KiB);
BENCHMARK(BM_WebSocketMask64KiB);
BENCHMARK(BM_Memcpy64KiB);
BENCHMARK_MAIN();
