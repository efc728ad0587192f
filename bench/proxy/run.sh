#!/usr/bin/env bash
# Throughput of one TCP stream (iperf3) through our ProxyConnection, against
# the reference clients on the same servers and against direct loopback,
# inside a network namespace of its own beside the real peers.
#   bench/proxy/run.sh <build-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
cmake --build "$build" --target proxy-forward proxy-probe-latency proxy-crypto-bench >/dev/null

# Per-core crypto and framing against openssl speed and memcpy.
"$build/bench/proxy/proxy-crypto-bench" --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null \
  >"$build/proxy-crypto-bench.json"
python3 - "$build/proxy-crypto-bench.json" <<'PY'
import json, subprocess, sys
ours = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
def speed(cipher):
    out = subprocess.run(["openssl", "speed", "-evp", cipher, "-bytes", "16384", "-seconds", "1"],
                         capture_output=True, text=True).stdout.strip().splitlines()[-1]
    return float(out.split()[-1].rstrip("k")) * 1000
print("crypto per core (GB/s; goal: >= 0.8x of openssl speed, masking >= 0.5x of memcpy)")
for name, cipher in (("SealAes128Gcm", "aes-128-gcm"), ("OpenAes128Gcm", "aes-128-gcm"),
                     ("SealAes256Gcm", "aes-256-gcm"), ("SealChaCha20Poly1305", "chacha20-poly1305"),
                     ("OpenChaCha20Poly1305", "chacha20-poly1305"), ("VMessEncode64KiB", "aes-128-gcm")):
    anchor = speed(cipher)
    mine = ours["BM_" + name]
    print(f"{name:24s} {mine / 1e9:6.2f} GB/s  {mine / anchor:5.2f}x of openssl {cipher} ({anchor / 1e9:.2f} GB/s)")
mask, copy = ours["BM_WebSocketMask64KiB"], ours["BM_Memcpy64KiB"]
print(f"{'WebSocketMask64KiB':24s} {mask / 1e9:6.2f} GB/s  {mask / copy:5.2f}x of memcpy ({copy / 1e9:.2f} GB/s)")
PY

exec "$here/../../tests/peers/proxy/run.sh" bash "$here/measure.sh" "$build/bench/proxy"
