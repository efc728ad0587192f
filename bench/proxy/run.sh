#!/usr/bin/env bash
# Throughput of one TCP stream (iperf3) through our ProxyConnection, against
# the reference clients on the same servers and against direct loopback,
# inside a network namespace of its own beside the real peers.
#   bench/proxy/run.sh <build-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
if [[ ! -x "$build/bench/proxy/proxy-forward" || ! -x "$build/bench/proxy/proxy-probe-latency" ]]; then
  cmake --build "$build" --target proxy-forward proxy-probe-latency
fi
exec "$here/../../tests/peers/proxy/run.sh" bash "$here/measure.sh" "$build/bench/proxy"
