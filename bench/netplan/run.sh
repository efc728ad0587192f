#!/usr/bin/env bash
# Times apply, verifyActive and restore against one `ip route show`, inside
# a fresh network namespace, with resolv.conf and the journal in a temporary
# directory (nothing outside them is touched).
#   bench/netplan/run.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bench/netplan/netplan_bench"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
unshare --net bash -euo pipefail -c '
  ip link set lo up
  ip link add eth0 type veth peer name gw0
  ip link set eth0 addrgenmode none
  ip link set gw0 addrgenmode none
  ip addr add 192.0.2.2/24 dev eth0
  ip addr add 192.0.2.1/24 dev gw0
  ip -6 addr add fe80::2/64 dev eth0 nodad
  ip -6 addr add fe80::1/64 dev gw0 nodad
  ip link set eth0 up
  ip link set gw0 up
  ip route add default via 192.0.2.1 dev eth0 proto dhcp metric 100
  ip -6 route add default via fe80::1 dev eth0 proto dhcp metric 100
  printf "nameserver 192.0.2.53\nsearch lan\noptions edns0\n" > "$2/resolv.conf"
  chmod 0644 "$2/resolv.conf"
  "$1" "$2"
' bench "$bench" "$root"
