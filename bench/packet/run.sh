#!/usr/bin/env bash
# Packet engine benchmark. iperf3 through a utun device and the engine, whose
# flows are relayed to real sockets in a second namespace, in two builds of
# the relay: "offload" (the batched device with segmentation offload) and
# "plain" (one packet per syscall). Anchors: slirp4netns and pasta on the
# same kind of topology, and the TUN write ceiling; they swing between runs,
# so each round runs ours and the anchors in turn, and the ratios are the
# median over the rounds with their min-max. Then, once: more streams, loss,
# ping-pong, a veth pair at MTU 1280, and micro benchmarks. Prints the
# relay's syscalls per MB (perf) and CPU seconds per GB. Everything happens
# in namespaces this script creates.
#   bench/packet/run.sh BUILD_DIR [SECONDS_PER_RUN] [ROUNDS]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
secs=${2:-5}
rounds=${3:-5}
bench=$build/bench/packet/packet_bench
[[ -x $bench ]] || { echo "missing $bench (build with tests and benchmarks)"; exit 1; }

if [[ ${MRP_BENCH_INNER:-} != 1 ]]; then
  exec env MRP_BENCH_INNER=1 unshare --net --mount --propagation private -- bash "$0" "$build" "$secs" "$rounds"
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

hz=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'cleanup; umount -l "$work/ns" 2>/dev/null; rm -rf "$work" 2>/dev/null || true' EXIT

# The engine and its relay into S, in the given mode; sets relay_pid and tun.
start_relay() {
  coproc RELAY { exec "$bench" relay "$S" "$1"; }
  relay_pid=$RELAY_PID
  pids+=("$relay_pid")
  read -r tun <&"${RELAY[0]}"
  sleep 0.3
}
stop_relay() {
  exec {RELAY[1]}>&-
  wait "$relay_pid" 2>/dev/null || true
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$relay_pid/stat"; }

# iperf3 client: prints Gbit/s and the bytes received.
iperf() {
  local json
  json=$(iperf3 -c "$@" -t "$secs" -J 2>/dev/null) || { echo "0 0"; return; }
  echo "$json" | jq -r '.end.sum_received.bits_per_second / 1e9, .end.sum_received.bytes' | paste -sd' '
}
# Same, run inside the namespace of pid $1.
iperf_in() { local pid=$1; shift; nsenter -t "$pid" -n -- bash -c "$(declare -f iperf); secs=$secs; iperf $*"; }

# One engine run through the running relay: prints Gbit/s, relay syscalls
# per MB and relay CPU seconds per GB.
engine_run() {
  perf stat -x, -e raw_syscalls:sys_enter -p "$relay_pid" -o "$work/perf" >/dev/null 2>&1 &
  local perf_pid=$! t0 t1 g bytes calls
  sleep 0.2
  t0=$(cpu_ticks)
  read -r g bytes < <(iperf "$@")
  t1=$(cpu_ticks)
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  calls=$(awk -F, '/raw_syscalls/ {print $1}' "$work/perf")
  awk -v g="$g" -v b="$bytes" -v c="${calls:-0}" -v t=$((t1 - t0)) -v hz="$hz" \
    'BEGIN { if (b > 0) printf "%s %.0f %.2f\n", g, c / (b / 1e6), t / hz / (b / 1e9); else print "0 0 0" }'
}

# Anchor namespaces, kept for every round: slirp4netns and pasta reach an
# iperf3 server on this namespace's loopback (slirp4netns through 10.0.2.2)
# or on the veth address (pasta, whose template route is the veth).
ip link add mbv0 type veth peer name mbv1
ip link set mbv1 netns "$S"
ip addr add 10.88.0.1/24 dev mbv0
ip link set mbv0 mtu 1280 up
in_s ip addr add 10.88.0.2/24 dev mbv1
in_s ip link set mbv1 mtu 1280 up
iperf3 -s -p 5202 >/dev/null 2>&1 &
pids+=($!)
slirp_ns=
if command -v slirp4netns >/dev/null; then
  new_ns
  slirp_ns=$ns_pid
  slirp4netns --configure --mtu=1280 --disable-dns "$slirp_ns" tap0 >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do nsenter -t "$slirp_ns" -n ip -o addr show tap0 2>/dev/null | grep -q 10.0.2 && break; sleep 0.05; done
fi
pasta_ns=
if command -v pasta >/dev/null; then
  ip route add default via 10.88.0.2 dev mbv0 2>/dev/null || true
  new_ns
  touch "$work/ns"
  mount --bind "/proc/$ns_pid/ns/net" "$work/ns"
  if pasta -4 --runas 0 -m 1280 --config-net -t none -u none -T none -U none \
       -P "$work/pasta.pid" --netns "$work/ns" >/dev/null 2>&1; then
    pids+=("$(cat "$work/pasta.pid")")
    pasta_ns=$ns_pid
  fi
fi
# The anchors' devices queue as much as the engine's TUN (txqueuelen 4096):
# with the default 1000, pasta's uploads lose packets on this machine and
# fall to a few Mbit/s.
for ns in $slirp_ns $pasta_ns; do
  for dev in $(nsenter -t "$ns" -n ip -o link show | awk -F': ' '$2 != "lo" {print $2}'); do
    nsenter -t "$ns" -n ip link set "$dev" txqueuelen 4096
  done
done
sleep 0.5

# Lists of one figure per round, by name.
declare -A runs
add() { runs[$1]="${runs[$1]:-} $2"; }
echo "packet engine, $rounds rounds of $secs s per run; load $(cat /proc/loadavg)"
for r in $(seq "$rounds"); do
  line="  round $r:"
  for mode in offload plain; do
    start_relay "$mode"
    for dir in up down; do
      flags=(10.77.0.5 -P 1)
      [[ $dir == down ]] && flags+=(-R)
      read -r g per_mb per_gb < <(engine_run "${flags[@]}")
      add "${mode}_$dir" "$g"; add "${mode}_${dir}_calls" "$per_mb"; add "${mode}_${dir}_cpu" "$per_gb"
      line+=" $mode $dir $g ($per_mb calls/MB, $per_gb s/GB);"
    done
    stop_relay
  done
  for dir in up down; do
    flags=()
    [[ $dir == down ]] && flags+=(-R)
    g=0; [[ -n $pasta_ns ]] && read -r g _ < <(iperf_in "$pasta_ns" 10.88.0.2 -p 5202 "${flags[@]}")
    add "pasta_$dir" "$g"; line+=" pasta $dir $g;"
    g=0; [[ -n $slirp_ns ]] && read -r g _ < <(iperf_in "$slirp_ns" 10.0.2.2 -p 5202 "${flags[@]}")
    add "slirp_$dir" "$g"; line+=" slirp4netns $dir $g;"
  done
  g=$(unshare --net -- "$bench" ceiling 2 | awk '/ceiling_gbps/ {print $2}')
  add ceiling "$g"; line+=" tun ceiling $g"
  echo "$line"
done

# Median and min-max of a list, or of the per-round ratios of two lists.
stats() {
  tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g |
    awk '{v[NR] = $1} END { if (NR == 0) { print "n/a"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
ratios() {
  paste <(tr ' ' '\n' <<<"$1" | awk 'NF') <(tr ' ' '\n' <<<"$2" | awk 'NF') |
    awk '$2 > 0 { printf "%s ", $1 / $2 }'
}
ratio() { stats "$(ratios "${runs[$1]}" "${runs[$2]}")"; }
echo "medians over $rounds rounds (min-max)"
for k in offload_up offload_down plain_up plain_down pasta_up pasta_down slirp_up slirp_down ceiling; do
  printf '  %-14s %s Gbit/s\n' "$k" "$(stats "${runs[$k]}")"
done
for mode in offload plain; do
  for dir in up down; do
    printf '  %-7s %-4s relay syscalls per MB %s, CPU s per GB %s\n' "$mode" "$dir" \
      "$(stats "${runs[${mode}_${dir}_calls]}")" "$(stats "${runs[${mode}_${dir}_cpu]}")"
  done
done
echo "ratios, per round (median, min-max)"
echo "  engine up / pasta up:            $(ratio offload_up pasta_up)  (goal >= 1.0)"
echo "  engine down / pasta down:        $(ratio offload_down pasta_down)  (goal >= 1.0)"
echo "  engine up / slirp4netns up:      $(ratio offload_up slirp_up)  (goal >= 1.5)"
echo "  engine down / slirp4netns down:  $(ratio offload_down slirp_down)"
echo "  engine up / tun ceiling:         $(ratio offload_up ceiling)  (goal >= 0.40)"
echo "  offload / plain relay, up:       $(ratio offload_up plain_up)"
echo "  offload / plain relay, down:     $(ratio offload_down plain_down)"
echo "  relay CPU s per GB, offload:     up $(stats "${runs[offload_up_cpu]}"), down $(stats "${runs[offload_down_cpu]}")  (goal <= 2)"

# Once, through the offloading relay: more streams, IPv6, loss, ping-pong.
start_relay offload
for dir in up down; do
  for p in 4 8; do
    flags=(-P "$p")
    [[ $dir == down ]] && flags+=(-R)
    read -r g _ < <(iperf 10.77.0.5 "${flags[@]}")
    printf '  engine  %-4s %d streams: %7.3f Gbit/s\n' "$dir" "$p" "$g"
  done
done
read -r g _ < <(iperf fd00:77::5 -P 1)
printf '  engine  up   1 stream  IPv6: %7.3f Gbit/s\n' "$g"
read -r g _ < <(iperf fd00:77::5 -P 1 -R)
printf '  engine  down 1 stream  IPv6: %7.3f Gbit/s\n' "$g"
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
stop_relay

# Anchor: the veth pair at MTU 1280 between the same namespaces.
for p in 1 8; do
  read -r g _ < <(iperf 10.88.0.2 -P "$p")
  printf '  veth    up   %d stream(s): %7.3f Gbit/s\n' "$p" "$g"
done
pingpong=$("$bench" pingpong 10.88.0.2 7 20000)
echo "$pingpong" | sed 's/^/  veth    /'
veth_max_rtt=$(echo "$pingpong" | awk '/rtt_max_us/ {print $2}')

# Micro benchmarks: checksum against memcpy, per-segment costs, reassembly.
micro=$("$build/bench/packet/packet_micro_bench" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null)
echo "$micro" | jq -r '.benchmarks[] | "  micro   \(.name): \(.real_time | floor) ns" +
  (if .bytes_per_second then ", \(.bytes_per_second / 1e9 * 100 | floor / 100) GB/s" else "" end) +
  (if .items_per_second then ", \(.items_per_second / 1e6 * 100 | floor / 100) M items/s" else "" end)'
checksum_ratio=$(echo "$micro" | jq -r '[.benchmarks[] | select(.name == "BM_Checksum/1200" or .name == "BM_Memcpy/1200") | .bytes_per_second] | .[0] / .[1] * 100 | floor / 100')
"$bench" tick 1000 | sed 's/^/  engine  /'
echo "  checksum / memcpy (1200 bytes):  $checksum_ratio"
ms() { awk -v u="$1" 'BEGIN { printf "%.1f ms", u / 1000 }'; }
echo "  engine ping-pong max RTT:        $(ms "$engine_max_rtt")  (goal <= 20 ms; veth $(ms "$veth_max_rtt"))"
echo "load at the end: $(cat /proc/loadavg)"
