#!/usr/bin/env bash
# Runs inside the peers' namespace (see run.sh). Prints Gbit/s and client
# CPU seconds per GiB for each path, then our ratio to each reference client.
set -euo pipefail
tools=$1
forward=$tools/proxy-forward
work=$MB_PROXY_PEERS_DIR
seconds=${PROXY_BENCH_SECONDS:-3}
pids=()
trap 'status=$?; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; [[ $status == 0 ]] || tail -n 20 "$work/bench-clients.log" >&2' EXIT

iperf3 -s -p 5201 >"$work/iperf3.log" 2>&1 &
pids+=($!)

node() {  # node <file> <json>
  printf '%s' "$2" >"$work/$1"
}
node ss.json '{"id":"b","name":"b","type":"ss","server":"127.0.0.1","port":8390,"cipher":"aes-128-gcm","password":"ss-pw"}'
node vmess.json '{"id":"b","name":"b","type":"vmess","server":"127.0.0.1","port":10001,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"aes-128-gcm"}'
node vless.json '{"id":"b","name":"b","type":"vless","server":"127.0.0.1","port":10004,"uuid":"27848739-7e62-4138-9fd3-098a63964b6b","tls":true,"serverName":"proxy.test"}'

cat >"$work/v2ray-client.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [
  {"tag": "vm", "listen": "127.0.0.1", "port": 20001, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": 5201, "network": "tcp"}},
  {"tag": "vl", "listen": "127.0.0.1", "port": 20003, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": 5201, "network": "tcp"}}],
 "outbounds": [
  {"tag": "vmess", "protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": 10001,
    "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "alterId": 0, "security": "aes-128-gcm"}]}]}},
  {"tag": "vless", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 10004,
    "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none"}]}]},
   "streamSettings": {"network": "tcp", "security": "tls",
    "tlsSettings": {"serverName": "proxy.test", "allowInsecure": true}}}],
 "routing": {"rules": [
  {"type": "field", "inboundTag": ["vm"], "outboundTag": "vmess"},
  {"type": "field", "inboundTag": ["vl"], "outboundTag": "vless"}]}}
JSON

start() {  # start <var> <command...>: runs it, stores its pid in <var>
  local var=$1; shift
  "$@" >>"$work/bench-clients.log" 2>&1 &
  pids+=($!)
  printf -v "$var" '%s' "$!"
}
start ss_tunnel ss-tunnel -s 127.0.0.1 -p 8390 -l 30390 -k ss-pw -m aes-128-gcm -L 127.0.0.1:5201
start v2ray_client v2ray -config "$work/v2ray-client.json"
start ours_ss "$forward" 31001 "$work/ss.json" 127.0.0.1 5201
start ours_vmess "$forward" 31002 "$work/vmess.json" 127.0.0.1 5201
start ours_vless "$forward" 31003 "$work/vless.json" 127.0.0.1 5201
# Listening sockets are checked without connecting: a stray connection
# through a client would reach iperf3 as a bogus test.
for port in 5201 30390 20001 20003 31001 31002 31003; do
  for ((i = 0; i < 200; i++)); do
    [[ -n $(ss -Hltn "sport = :$port") ]] && continue 2
    sleep 0.05
  done
  echo "bench: nothing listens on $port" >&2; exit 1
done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# measure <label> <port> <client-pid or -> [iperf3 args]: prints "gbps cpu_s_per_gib"
measure() {
  local label=$1 port=$2 pid=$3; shift 3
  local before=0 after=0
  [[ $pid != - ]] && before=$(cpu "$pid")
  local json
  json=$(iperf3 -c 127.0.0.1 -p "$port" -J "$@")
  [[ $pid != - ]] && after=$(cpu "$pid")
  python3 - "$label" "$before" "$after" "$ticks" <<PY "$json"
import json, sys
label, before, after, ticks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = json.loads(sys.stdin.read() if False else sys.argv[5])
end = data["end"]["sum_received"]
gbps = end["bits_per_second"] / 1e9
gib = end["bytes"] / 2**30
cpu = (after - before) / ticks / gib if gib else 0
print(f"{label:34s} {gbps:7.2f} Gbit/s  {cpu:6.3f} CPU s/GiB")
open("$work/result-" + label.replace(" ", "_"), "w").write(f"{gbps} {cpu}")
PY
}

echo "one TCP stream, ${seconds} s each (Gbit/s, client CPU seconds per GiB)"
# A VMess stream of ours ends after 65536 chunks rather than reuse chunk
# nonces: about 1 GiB up (our chunks hold 16368 bytes) but only about
# 128 MiB down, since v2ray sends chunks of 2 KiB. Both VMess rows of a
# direction therefore move a fixed amount: 400 MB up, 100 MB down.
for dir in up down; do
  args=(); [[ $dir == down ]] && args=(-R)
  timed=(-t "$seconds" "${args[@]}")
  sized=(-n 400M); [[ $dir == down ]] && sized=(-n 100M -R)
  measure "direct loopback $dir" 5201 - "${timed[@]}"
  measure "ss-tunnel aes-128-gcm $dir" 30390 "$ss_tunnel" "${timed[@]}"
  measure "ours ss aes-128-gcm $dir" 31001 "$ours_ss" "${timed[@]}"
  measure "v2ray vmess-aead-aes $dir" 20001 "$v2ray_client" "${sized[@]}"
  measure "ours vmess-aead-aes $dir" 31002 "$ours_vmess" "${sized[@]}"
  measure "v2ray vless+tls $dir" 20003 "$v2ray_client" "${timed[@]}"
  measure "ours vless+tls $dir" 31003 "$ours_vless" "${timed[@]}"
done

echo "ratios (ours / reference; goal: >= 1.5 against ss-libev, >= 1.0 against v2ray)"
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def get(label):
    g, c = open(f"{work}/result-{label.replace(' ', '_')}").read().split()
    return float(g), float(c)
for dir in ("up", "down"):
    direct = get(f"direct loopback {dir}")[0]
    for ours, ref in (("ours ss aes-128-gcm", "ss-tunnel aes-128-gcm"),
                      ("ours vmess-aead-aes", "v2ray vmess-aead-aes"),
                      ("ours vless+tls", "v2ray vless+tls")):
        og, oc = get(f"{ours} {dir}")
        rg, rc = get(f"{ref} {dir}")
        cpu = f"{oc / rc:5.2f}x" if rc else "  n/a"
        print(f"{ours + ' ' + dir:28s} throughput {og / rg:5.2f}x of {ref}, CPU/GiB {cpu}, {og / direct:5.2f}x of loopback")
PY

echo "egress probe latency over 200 probes (p50 / p99 ms; a p50 above 10 ms means Nagle or a timer fault)"
read -r p50 p99 < <("$tools/proxy-probe-latency" direct 200)
printf '%-34s %7s / %7s ms\n' "direct GET on loopback (anchor)" "$p50" "$p99"
for row in "ss aes-128-gcm:ss.json" "vmess-aead-aes:vmess.json" "vless+tls:vless.json"; do
  read -r p50 p99 < <("$tools/proxy-probe-latency" "$work/${row#*:}" 200)
  printf '%-34s %7s / %7s ms\n' "probe ${row%%:*}" "$p50" "$p99"
done
