#!/usr/bin/env bash
# The VPN's benchmarks:
# - the fair-use ledger's per-call cost, walk, rebuild and largest load
#   (goals: record+pace under 200 ns, load under 50 ms);
# - the whole path (TUN, engine, bridge, proxy, server) against the
#   shadowsocks-libev client on the same server and cipher, and the bare
#   veth, in the end-to-end lab (needs root; see path_bench.py).
#   bench/vpn/run.sh <build-dir> [rounds] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build-dir> [rounds] [seconds]}" && pwd)
cmake --build "$build" --target vpn_driver vpn_ledger_bench >/dev/null
"$build/bench/vpn/vpn_ledger_bench" --benchmark_min_time=0.2
python3 "$here/path_bench.py" "$build/tests/vpn/vpn_driver" "${2:-5}" "${3:-5}"
