#!/bin/bash
# Runs a command as a client of the fake portal, in network namespaces made
# for this run:
#   server namespace: the fake portal on 10.213.0.1:443 (portal.test) and
#                     10.213.0.3:443 (other.test), and the user services'
#                     fake hosts on 10.213.0.4:443 (forum.test,
#                     forum.xn--fiqs8s, translate.test, mymemory.test,
#                     service.test; see tests/peers/services/fake_hosts.py)
#   client namespace: 10.213.0.2, joined by a veth pair; the command runs in
#                     a private mount namespace where /etc/hosts names the
#                     fakes and the system CA bundle also trusts the test CA.
# Nothing outside these namespaces changes; both are removed at the end.
#
#   portal_netns.sh COMMAND [ARGS...]
# The command finds the portal's request log, control file and test CA in
# PORTAL_LOG, PORTAL_CONTROL and PORTAL_CA.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../support/time_scale.sh"
[[ $(id -u) -eq 0 ]] || { echo "portal_netns.sh needs root" >&2; exit 1; }

id=$$
srv=mbschool-s-$id
cli=mbschool-c-$id
work=$(mktemp -d /tmp/marrowby-portal-XXXXXX)
portal_pid=
child=

cleanup() {
  set +e
  if [[ -n "$child" ]]; then
    kill "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  if [[ -n "$portal_pid" ]]; then
    kill "$portal_pid" 2>/dev/null
    wait "$portal_pid" 2>/dev/null
  fi
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A time-out of the test runner ends us with a signal: clean up then too.
trap 'exit 143' TERM INT HUP

ip netns add "$srv"
ip netns add "$cli"
ip link add "mbs$id" type veth peer name "mbc$id"
ip link set "mbs$id" netns "$srv"
ip link set "mbc$id" netns "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip -n "$srv" addr add 10.213.0.1/29 dev "mbs$id"
ip -n "$srv" addr add 10.213.0.3/29 dev "mbs$id"
ip -n "$srv" addr add 10.213.0.4/29 dev "mbs$id"
ip -n "$cli" addr add 10.213.0.2/29 dev "mbc$id"
ip -n "$srv" link set "mbs$id" up
ip -n "$cli" link set "mbc$id" up
# GLib's network monitor (WebKit) wants a default route to call the network
# available; it points at the server side, inside the namespace.
ip -n "$cli" route add default via 10.213.0.1

"$here/make_test_ca.sh" "$work"
printf '127.0.0.1 localhost\n::1 localhost\n10.213.0.1 portal.test\n10.213.0.3 other.test\n' > "$work/hosts"
for name in forum.test forum.xn--fiqs8s translate.test mymemory.test service.test; do
  printf '10.213.0.4 %s\n' "$name" >> "$work/hosts"
done
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/ca-bundle.crt"
echo '{}' > "$work/control.json"
: > "$work/requests.jsonl"

ip netns exec "$srv" /usr/bin/python3 "$here/fake_portal.py" --cert "$work/leaf.pem" --key "$work/leaf.key" \
  --log "$work/requests.jsonl" --control "$work/control.json" --pages "$here/pages" \
  --listen 10.213.0.1:443 --listen 10.213.0.3:443 --listen 10.213.0.4:443 --ready-file "$work/ready" &
portal_pid=$!
mb_wait_until 10 test -e "$work/ready" || { echo "the fake portal did not start" >&2; exit 1; }

export PORTAL_LOG="$work/requests.jsonl" PORTAL_CONTROL="$work/control.json" PORTAL_CA="$work/ca.pem"
# In the background, so that a signal to this script is handled at once.
ip netns exec "$cli" unshare -m /bin/sh -c '
  mount --make-rprivate / &&
  mount --bind "$0/hosts" /etc/hosts &&
  mount --bind "$0/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt &&
  exec "$@"' "$work" "$@" &
child=$!
status=0
wait "$child" || status=$?
child=
exit $status
