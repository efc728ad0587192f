#!/usr/bin/env bash
# Packet engine benchmark. iperf3 through a utun device and the engine, whose
# flows are relayed to real sockets in a second namespace; anchors in the
# same run: a veth pair at MTU 1280 between the same namespaces, the TUN
# write ceiling, and slirp4netns and pasta on the same kind of topology.
# Everything happens in namespaces this script creates.
#   bench/packet/run.sh BUILD_DIR [SECONDS_PER_RUN]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
secs=${2:-10}
bench=$build/bench/packet/packet_bench
[[ -x $bench ]] || { echo "missing $bench (build with tests and benchmarks)"; exit 1; }

if [[ ${MRP_BENCH_INNER:-} != 1 ]]; then
  exec env MRP_BENCH_INNER=1 unshare --net --mount --propagation private -- bash "$0" "$build" "$secs"
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

ip link set lo up

# A fresh namespace held open by a sleeping process; its pid goes into ns_pid.
new_ns() {
  unshare --net -- sleep 100000 >/dev/null 2>&1 &
  ns_pid=$!
  pids+=("$ns_pid")
  until [[ $(readlink /proc/$ns_pid/ns/net 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]]; do sleep 0.01; done
}
new_ns
S=$ns_pid
in_s() { nsenter -t "$S" -n -- "$@"; }
in_s ip link set lo up
in_s ip addr add 10.77.0.5/32 dev lo
in_s ip -6 addr add fd00:77::5/128 dev lo nodad
# Started by nsenter directly, so that $! is the server's own pid.
nsenter -t "$S" -n -- iperf3 -s >/dev/null 2>&1 &
pids+=($!)
nsenter -t "$S" -n -- "$bench" echo-server 7 >/dev/null 2>&1 &
pids+=($!)

# The engine and its relay into S.
coproc RELAY { exec "$bench" relay "$S"; }
relay_pid=$RELAY_PID
pids+=("$relay_pid")
read -r tun <&"${RELAY[0]}"
sleep 0.5

cpu_ticks() { awk '{print $14 + $15}' "/proc/$relay_pid/stat"; }
hz=$(getconf CLK_TCK)
engine_bytes=0
engine_ticks=0

# iperf3 client: prints Gbit/s and adds the bytes to engine_bytes when asked.
iperf() {
  local json
  json=$(iperf3 -c "$@" -t "$secs" -J 2>/dev/null) || { echo 0; return; }
  echo "$json" | jq -r '.end.sum_received.bits_per_second / 1e9, .end.sum_received.bytes' | paste -sd' '
}

declare -A gbps
echo "packet engine, $secs s per run"
for dir in up down; do
  for p in 1 4 8; do
    flags=(-P "$p")
    [[ $dir == down ]] && flags+=(-R)
    t0=$(cpu_ticks)
    read -r g bytes < <(iperf 10.77.0.5 "${flags[@]}")
    t1=$(cpu_ticks)
    engine_ticks=$((engine_ticks + t1 - t0))
    engine_bytes=$(awk -v a="$engine_bytes" -v b="${bytes:-0}" 'BEGIN{printf "%.0f", a + b}')
    gbps[engine_${dir}_$p]=$g
    printf '  engine  %-4s %d stream(s): %7.3f Gbit/s\n' "$dir" "$p" "$g"
  done
done
read -r g _ < <(iperf fd00:77::5 -P 1)
printf '  engine  up   1 stream  IPv6: %7.3f Gbit/s\n' "$g"
# Loss between the TUN and the engine: recovery is Tahoe-like, so a second
# loss in one window waits for the 1 s retransmission time-out.
for loss in 0.001 0.01 0.03; do
  echo "loss $loss" >&"${RELAY[1]}"
  read -r up _ < <(iperf 10.77.0.5 -P 1)
  read -r down _ < <(iperf 10.77.0.5 -P 1 -R)
  printf '  engine  %4.1f%% loss, 1 stream: up %7.3f Gbit/s, down %7.3f Gbit/s\n' \
    "$(awk -v l="$loss" 'BEGIN{print l * 100}')" "$up" "$down"
done
echo "loss 0" >&"${RELAY[1]}"
pingpong=$("$bench" pingpong 10.77.0.5 7 20000)
echo "$pingpong" | sed 's/^/  engine  /'
engine_max_rtt=$(echo "$pingpong" | awk '/rtt_max_us/ {print $2}')
ip -s -j link show "$tun" | jq -r '.[0].stats64 | "  tun drops: rx \(.rx.dropped) tx \(.tx.dropped)"'

# Anchor: a veth pair at MTU 1280 between the same namespaces.
ip link add mbv0 type veth peer name mbv1
ip link set mbv1 netns "$S"
ip addr add 10.88.0.1/24 dev mbv0
ip link set mbv0 mtu 1280 up
in_s ip addr add 10.88.0.2/24 dev mbv1
in_s ip link set mbv1 mtu 1280 up
sleep 0.5
for p in 1 8; do
  read -r g _ < <(iperf 10.88.0.2 -P "$p")
  gbps[veth_$p]=$g
  printf '  veth    up   %d stream(s): %7.3f Gbit/s\n' "$p" "$g"
done
pingpong=$("$bench" pingpong 10.88.0.2 7 20000)
echo "$pingpong" | sed 's/^/  veth    /'
veth_max_rtt=$(echo "$pingpong" | awk '/rtt_max_us/ {print $2}')

# Anchor: the TUN write ceiling, in a namespace of its own.
ceiling=$(unshare --net -- "$bench" ceiling 3)
echo "$ceiling" | sed 's/^/  tun     /'
ceiling_gbps=$(echo "$ceiling" | awk '/ceiling_gbps/ {print $2}')

# Anchor: slirp4netns, its namespace reaching an iperf3 server on this
# namespace's loopback through 10.0.2.2.
iperf3 -s -p 5202 >/dev/null 2>&1 &
pids+=($!)
slirp=0
if command -v slirp4netns >/dev/null; then
  new_ns
  C=$ns_pid
  slirp4netns --configure --mtu=1280 --disable-dns "$C" tap0 >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do nsenter -t "$C" -n ip -o addr show tap0 2>/dev/null | grep -q 10.0.2 && break; sleep 0.05; done
  read -r slirp _ < <(nsenter -t "$C" -n -- iperf3 -c 10.0.2.2 -p 5202 -t "$secs" -J 2>/dev/null |
                      jq -r '.end.sum_received.bits_per_second / 1e9, .end.sum_received.bytes' | paste -sd' ')
  printf '  slirp4netns up 1 stream: %7.3f Gbit/s\n' "${slirp:-0}"
fi

# Anchor: pasta, with the veth address as its template route; the gateway
# address is mapped to this namespace's loopback. pasta joins a namespace
# by path, so the sleeper's namespace is bound to a temporary file.
pasta_g=0
if command -v pasta >/dev/null; then
  ip route add default via 10.88.0.2 dev mbv0 2>/dev/null || true
  new_ns
  P=$ns_pid
  work=$(mktemp -d)
  touch "$work/ns"
  mount --bind "/proc/$P/ns/net" "$work/ns"
  if pasta -4 --runas 0 -m 1280 --config-net -t none -u none -T none -U none \
       -P "$work/pid" --netns "$work/ns" >/dev/null 2>&1; then
    pids+=("$(cat "$work/pid")")
    read -r pasta_g _ < <(nsenter -t "$P" -n -- iperf3 -c 10.88.0.2 -p 5202 -t "$secs" -J 2>/dev/null |
                          jq -r '.end.sum_received.bits_per_second / 1e9, .end.sum_received.bytes' | paste -sd' ')
    kill "$(cat "$work/pid")" 2>/dev/null || true
    sleep 0.2
  fi
  umount "$work/ns" 2>/dev/null || umount -l "$work/ns" || true
  rm -rf "$work"
  printf '  pasta   up   1 stream: %7.3f Gbit/s\n' "${pasta_g:-0}"
fi

# Micro benchmarks: checksum against memcpy, per-segment costs, reassembly.
micro=$("$build/bench/packet/packet_micro_bench" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null)
echo "$micro" | jq -r '.benchmarks[] | "  micro   \(.name): \(.real_time | floor) ns" +
  (if .bytes_per_second then ", \(.bytes_per_second / 1e9 * 100 | floor / 100) GB/s" else "" end) +
  (if .items_per_second then ", \(.items_per_second / 1e6 * 100 | floor / 100) M items/s" else "" end)'
checksum_ratio=$(echo "$micro" | jq -r '[.benchmarks[] | select(.name == "BM_Checksum/1200" or .name == "BM_Memcpy/1200") | .bytes_per_second] | .[0] / .[1] * 100 | floor / 100')

# Engine bookkeeping.
exec {RELAY[1]}>&-
"$bench" tick 1000 | sed 's/^/  engine  /'
awk -v t="$engine_ticks" -v hz="$hz" -v b="$engine_bytes" \
  'BEGIN { if (b > 0) printf "  engine  CPU %.2f s per GB relayed\n", t / hz / (b / 1e9) }'

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "ratios"
echo "  engine 1 stream / slirp4netns:   $(ratio "${gbps[engine_up_1]}" "${slirp:-0}")  (goal >= 1.5)"
echo "  engine 1 stream / pasta:         $(ratio "${gbps[engine_up_1]}" "${pasta_g:-0}")"
echo "  engine 1 stream / tun ceiling:   $(ratio "${gbps[engine_up_1]}" "$ceiling_gbps")  (goal >= 0.40)"
echo "  engine 1 stream / veth 1280:     $(ratio "${gbps[engine_up_1]}" "${gbps[veth_1]}")"
echo "  engine 8 streams / veth 1280:    $(ratio "${gbps[engine_up_8]}" "${gbps[veth_8]}")"
echo "  engine download / upload:        $(ratio "${gbps[engine_down_1]}" "${gbps[engine_up_1]}")"
echo "  checksum / memcpy (1200 bytes):  $checksum_ratio"
ms() { awk -v u="$1" 'BEGIN { printf "%.1f ms", u / 1000 }'; }
echo "  engine ping-pong max RTT:        $(ms "$engine_max_rtt")  (goal <= 20 ms; veth $(ms "$veth_max_rtt"))"
