#!/usr/bin/env bash
# The proxy client's speed against its anchors, each pair run alternately for
# PROXY_BENCH_ROUNDS rounds (default 5), printing the median ratio with its
# min-max: AEAD seal and open against `openssl speed`, WebSocket masking
# against memcpy, and one TCP stream (iperf3) through our client against the
# reference clients on the same servers (measure.py, inside a network
# namespace of its own beside the real peers). PROXY_BENCH_BASELINE names the
# bench/proxy folder of an earlier build, whose forwarder then joins every
# round of the stream benchmark (before and after in one run).
#   bench/proxy/run.sh <build-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
cmake --build "$build" --target proxy-forward proxy-probe-latency proxy-crypto-bench >/dev/null

python3 - "$build/bench/proxy/proxy-crypto-bench" "${PROXY_BENCH_ROUNDS:-5}" <<'PY'
import json, statistics, subprocess, sys
bench, rounds = sys.argv[1], int(sys.argv[2])

def ours(*names):
    """Bytes per second of our benchmarks, one process run."""
    out = subprocess.run([bench, "--benchmark_filter=^(" + "|".join("BM_" + n for n in names) + ")$",
                          "--benchmark_min_time=0.5", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    return {b["name"][3:]: b["bytes_per_second"] for b in json.loads(out)["benchmarks"]}

def speed(cipher, decrypt):
    command = ["openssl", "speed", "-evp", cipher, "-bytes", "16384", "-seconds", "1"]
    if decrypt:
        command.insert(2, "-decrypt")
    last = subprocess.run(command, capture_output=True, text=True).stdout.strip().splitlines()[-1]
    return float(last.split()[-1].rstrip("k")) * 1000

def spread(values):
    return f"{statistics.median(values):5.2f}x [{min(values):.2f}-{max(values):.2f}]"

load = open("/proc/loadavg").read().split()[:3]
print(f"crypto and framing per core, {rounds} rounds each, ours and the anchor alternately; load average {' '.join(load)}")
print("goals: seal and open >= 0.9x openssl speed (16 KiB records); masking >= 0.5x memcpy")
rows = [("SealAes128Gcm", "aes-128-gcm", False), ("OpenAes128Gcm", "aes-128-gcm", True),
        ("SealAes256Gcm", "aes-256-gcm", False), ("OpenAes256Gcm", "aes-256-gcm", True),
        ("SealChaCha20Poly1305", "chacha20-poly1305", False), ("OpenChaCha20Poly1305", "chacha20-poly1305", True),
        ("VMessEncode64KiB", "aes-128-gcm", False)]
for name, cipher, decrypt in rows:
    ratios, mine = [], []
    for r in range(rounds):
        if r % 2:
            anchor = speed(cipher, decrypt)
            value = ours(name)[name]
        else:
            value = ours(name)[name]
            anchor = speed(cipher, decrypt)
        mine.append(value)
        ratios.append(value / anchor)
    what = "decrypt" if decrypt else "encrypt"
    print(f"{name:22s} {statistics.median(mine) / 1e9:5.2f} GB/s  {spread(ratios)} of openssl speed {what} {cipher}")
ratios, mine = [], []
for r in range(rounds):
    both = ours("WebSocketMask64KiB", "Memcpy64KiB")
    mine.append(both["WebSocketMask64KiB"])
    ratios.append(both["WebSocketMask64KiB"] / both["Memcpy64KiB"])
print(f"{'WebSocketMask64KiB':22s} {statistics.median(mine) / 1e9:5.2f} GB/s  {spread(ratios)} of memcpy")
print()
PY

exec "$here/../../tests/peers/proxy/run.sh" python3 "$here/measure.py" "$build/bench/proxy"
