#!/usr/bin/env bash
# A whole self-update of the real app. Version 1.0.0, installed in a private
# folder, starts under Xvfb, finds the release on the loopback server eight
# seconds later, downloads, checks, stages and hands it to the installer, and
# quits; the installer swaps the bundles and starts the new version.
#   update:   2.0.0 loads its interface and confirms; the swap stays.
#   rollback: 3.0.0's interface lacks the bridge, so it never confirms; after
#             the installer's 90 s it is killed, 1.0.0 is back and reopened,
#             takes up the installer's report, and is not offered 3.0.0
#             again.
# Runs in network and mount namespaces of its own: nginx on 127.0.0.1-3, and
# the test CA bind-mounted over the system's certificate bundle, so the app
# uses its production trust path.
#   update_e2e.sh update|rollback APP SEAL_TOOL KEYS RESOURCES
# APP is the app built with this test's release settings, KEYS the folder of
# its release and seal keys, RESOURCES the interface to put in the bundles.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$top/tests/support/time_scale.sh"

if [[ "${1:-}" == --scenario ]]; then
  # Inside the private X server and session bus, with HOME and the XDG
  # folders of run_under_xvfb.sh.
  scenario=$2 T=$3 release=$4
  installed=$T/Applications/Marrowby.app
  exe=$installed/Contents/MacOS/Marrowby
  updates=$XDG_CONFIG_HOME/Marrowby/updates
  marker=$updates/staging/$release/launched.marker
  fail() { echo "FAIL: $*" >&2; tail -n 40 "$T/v1.log" "$updates/update.log" >&2 2>/dev/null || true; exit 1; }
  # The processes running the installed program: "PID ARGUMENTS...".
  running() {
    local p
    for p in /proc/[0-9]*; do
      [[ "$(readlink "$p/exe" 2>/dev/null)" == "$exe" ]] && echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
    done
    return 0
  }
  trap 'running | while read -r pid _; do kill -9 "$pid"; done' EXIT
  logged() { grep -qxF -- "$1" <(cut -d' ' -f2- "$updates/update.log" 2>/dev/null); }
  installedVersion() {
    python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["CFBundleShortVersionString"])' \
      "$installed/Contents/Info.plist"
  }

  # Version 1 quits by itself once it has handed the update over; `timeout`
  # is its parent and reaps it, so the installer sees it gone.
  timeout "$(mb_scaled 120)" "$exe" --autostart >"$T/v1.log" 2>&1 || fail "version 1.0.0 did not hand over and quit (status $?)"

  # Every log line is stamped in UTC.
  stamped() {
    ! grep -Evq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z [a-z-]+: ' "$updates/update.log" \
      || fail "a log line has another form: $(grep -Ev '^[0-9-]{10}T[0-9:]{8}Z ' "$updates/update.log" | head -1)"
  }
  inOrder() {  # inOrder ENTRY... : the log holds these entries in this order
    local at=1 line
    while IFS= read -r line; do
      if (( at <= $# )) && [[ "${line#* }" == "${!at}" ]]; then at=$((at + 1)); fi
    done <"$updates/update.log"
    (( at > $# )) || fail "update.log lacks \"${!at}\" in order: $(cut -d' ' -f2- "$updates/update.log" | uniq | head -20)"
  }

  case $scenario in
  update)
    # The installer confirms the new app's marker and then drops the backup.
    confirmed() { [[ -f "$marker" ]] && ! compgen -G "$T/Applications/.Marrowby-*" >/dev/null; }
    mb_wait_until 120 confirmed || true
    [[ "$(installedVersion)" == 2.0.0 ]] || fail "the installed version is $(installedVersion)"
    left=$(cd "$T/Applications" && ls -A)
    [[ "$left" == Marrowby.app ]] || fail "left beside the app: $left"
    [[ "$(cat "$marker")" == ready && "$(stat -c %s "$marker")" == 6 ]] || fail "the marker holds: $(cat "$marker" 2>&1)"
    [[ "$(stat -c %a "$marker")" == 600 ]] || fail "the marker's mode is $(stat -c %a "$marker")"
    running | grep -qF -- "--marrowby-update-marker=$marker" || fail "no process runs the installed program with the marker"
    [[ ! -e "$updates/install-result.json" ]] || fail "the installer reported: $(cat "$updates/install-result.json")"
    stamped
    inOrder "checking: Checking for updates…" "downloading: Downloading Marrowby 2.0.0…" \
      "installing: Installing Marrowby 2.0.0…" "installing: Installing the verified update…"
    for uri in /api/latest /download/v2.0.0/update-manifest.json?via=direct /download/v2.0.0/Marrowby-2.0.0-x64.zip?via=direct; do
      grep -qF "GET $uri 200" "$T/access.log" || fail "the server's log lacks $uri"
    done
    echo "updated from 1.0.0 to 2.0.0; the new app confirmed"
    ;;
  rollback)
    # 90 s for the marker, then the restore and the reopened 1.0.0. The new
    # version checked too while it ran (and found itself current), so what
    # counts is the check after the restore.
    mb_wait_until 150 test -f "$updates/failed-versions.json" || true
    before=$(wc -l <"$updates/update.log")
    checkedAgain() { tail -n +$((before + 1)) "$updates/update.log" | grep -q ' up-to-date: Marrowby is up to date.$'; }
    mb_wait_until 30 checkedAgain || true
    [[ "$(installedVersion)" == 1.0.0 ]] || fail "the installed version is $(installedVersion)"
    left=$(cd "$T/Applications" && ls -A)
    [[ "$left" == Marrowby.app ]] || fail "left beside the app: $left"
    [[ "$(cat "$updates/failed-versions.json" 2>&1)" == '["3.0.0"]' ]] \
      || fail "failed-versions.json holds $(cat "$updates/failed-versions.json" 2>&1)"
    # The reopened app took the installer's report as its status and deleted it.
    [[ ! -e "$updates/install-result.json" ]] || fail "the reopened app left install-result.json"
    ! running | grep -qF -- "--marrowby-update-marker=" || fail "the new version still runs: $(running)"
    [[ -n "$(running)" ]] || fail "the old version was not reopened"
    tail -n +$((before + 1)) "$updates/update.log" | grep -q ' up-to-date: Marrowby is up to date.$' \
      || fail "the reopened app did not find itself current: $(tail -n +$((before + 1)) "$updates/update.log")"
    stamped
    echo "3.0.0 never confirmed; 1.0.0 is back, reopened, and no longer offered 3.0.0"
    ;;
  esac
  exit 0
fi

scenario=$1 app=$2 seal=$3 keys=$4 resources=$5
if [[ -z "${MB_UPDATE_E2E_PRIVATE:-}" ]]; then
  MB_UPDATE_E2E_PRIVATE=1 exec unshare -n -m --propagation private bash "$0" "$@"
fi
ip link set lo up
T=$(mktemp -d /tmp/marrowby-update-e2e-XXXXXX)
nginx=
cleanup() {
  [[ -n "$nginx" ]] && kill "$nginx" 2>/dev/null && wait "$nginx" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

# TLS for the release server, trusted through the system's bundle path.
mkdir "$T/pki"
sh "$here/fixtures/mkpki.sh" "$T/pki"
mount --bind "$T/pki/ca.pem" /etc/ssl/certs/ca-certificates.crt

# Version 1.0.0 installed and the new one published, both sealed by key A;
# for the rollback, the new interface lacks the page end of the bridge.
python3 "$here/fixtures/make_bundle.py" --version 1.0.0 --dir "$T/Applications" --exe "$app" --seal-tool "$seal" \
  --seal-key "$keys/seal-a.pem" --resources "$resources"
case $scenario in
update) release=2.0.0 new_resources=$resources ;;
rollback)
  release=3.0.0 new_resources=$T/broken-interface
  cp -R "$resources" "$new_resources"
  sed -i '/<script src="app.js"><\/script>/d' "$new_resources/index.html"
  if grep -q 'app.js' "$new_resources/index.html"; then echo "the bridge script is still loaded" >&2; exit 1; fi
  ;;
*) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
download=$T/www/service/download/v$release
package=$download/Marrowby-$release-x64.zip
mkdir -p "$download" "$T/www/service/api" "$T/www/mirror1" "$T/www/mirror2" "$T/tmp"
python3 "$here/fixtures/make_bundle.py" --version "$release" --dir "$T/new" --exe "$app" --seal-tool "$seal" \
  --seal-key "$keys/seal-a.pem" --resources "$new_resources" --zip "$package"
MARROWBY_UPDATE_ED25519_KEY=$(cat "$keys/release.pem") "$app" --make-manifest --version "$release" \
  --out "$download/update-manifest.json" --file "x64=$package" >/dev/null
"$app" --validate-archive "$package" >/dev/null
printf '{"tag_name":"v%s"}' "$release" >"$T/www/service/api/latest"

sed "s|@DIR@|$T|g; s|@PKI@|$T/pki|g" "$here/fixtures/nginx.conf.in" >"$T/nginx.conf"
nginx -p "$T" -c "$T/nginx.conf" &
nginx=$!
mb_wait_until 5 curl -s -o /dev/null https://127.0.0.1:8443/api/latest || true

bash "$top/tests/support/run_under_xvfb.sh" bash "$0" --scenario "$scenario" "$T" "$release"
