#!/usr/bin/env bash
# Runs a test program beside the real proxy peers, inside a network and mount
# namespace of its own: loopback only, the test hosts file bind-mounted over
# /etc/hosts there, a resolv.conf naming the held-answer DNS peer over
# /etc/resolv.conf, and every peer stopped by pid at the end.
#   run.sh <program> [arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../support/time_scale.sh"
if [[ -z "${MB_PROXY_PEERS_NS:-}" ]]; then
  exec env MB_PROXY_PEERS_NS=$$ unshare --net --mount "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d "/tmp/mb-proxy-peers.$MB_PROXY_PEERS_NS.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mount --bind "$here/hosts" /etc/hosts
# One try per lookup with a long wait, so that an answer the DNS peer holds
# back is not asked for again.
printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

# A test certificate authority, a leaf it signs for proxy.test, 127.0.0.1 and
# ::1, and a self-signed leaf for other.test.
(
  cd "$work"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -days 3650 -subj "/CN=Test Proxy CA" -keyout ca.key -out ca.crt \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req "${ec[@]}" -subj "/CN=proxy.test" -keyout server.key -out server.csr
  printf 'subjectAltName=DNS:proxy.test,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > ext.cnf
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 -extfile ext.cnf -out server.crt
  openssl req -x509 "${ec[@]}" -days 3650 -subj "/CN=other.test" -keyout self.key -out self.crt \
    -addext "subjectAltName=DNS:other.test"
) >"$work/certs.log" 2>&1
sed "s|@CERTS@|$work|g" "$here/v2ray-server.json" >"$work/v2ray.json"
sed "s|@CERTS@|$work|g" "$here/trojan-server.json" >"$work/trojan.json"
v2ray -test -config "$work/v2ray.json" >"$work/v2ray-test.log" 2>&1 || { cat "$work/v2ray-test.log"; exit 1; }

start() {  # start <log> <command...>
  local log=$1; shift
  "$@" >"$work/$log" 2>&1 &
  pids+=($!)
}
start destinations.log python3 "$here/destinations.py"
start ws-script.log python3 "$here/ws_script.py"
start held-dns.log python3 "$here/held_dns.py"
start ss-aes256.log ss-server -s 127.0.0.1 -p 8388 -k ss-pw -m aes-256-gcm -u
start ss-chacha.log ss-server -s 127.0.0.1 -p 8389 -k ss-pw -m chacha20-ietf-poly1305 -u
start ss-aes128.log ss-server -s 127.0.0.1 -p 8390 -k ss-pw -m aes-128-gcm -u
start v2ray.log v2ray -config "$work/v2ray.json"
start trojan.log trojan -c "$work/trojan.json"
start socat-ca.log socat "OPENSSL-LISTEN:9443,reuseaddr,fork,cert=$work/server.crt,key=$work/server.key,verify=0" EXEC:cat
start socat-self.log socat "OPENSSL-LISTEN:9444,reuseaddr,fork,cert=$work/self.crt,key=$work/self.key,verify=0" EXEC:cat

# Every peer listens within 10 s (stretched by the time scale), or the run fails.
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 80 7007 9600 8388 8389 8390 9443 9444 10443 $(seq 10001 10018); do
  mb_wait_until 10 listens "$port" && continue
  echo "peer on port $port did not start" >&2
  tail -n 20 "$work"/*.log >&2
  exit 1
done
mb_wait_until 10 grep -q ready "$work/held-dns.log" || true

status=0
SSL_CERT_FILE="$work/ca.crt" MB_PROXY_PEERS_DIR="$work" "$@" || status=$?
# ss-server must never have seen one of our salts twice.
if grep -h "repeat salt" "$work"/ss-*.log >&2; then status=1; fi
exit $status
