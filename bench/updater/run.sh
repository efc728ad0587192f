#!/usr/bin/env bash
# The updater's hot paths against their anchors, on the same files in the
# same run:
# - SHA-256 of a page-cached 1 GiB file against `openssl dgst -sha256`
#   (the same library; goal: within 5%);
# - the check of a 19999-entry archive from Python's zipfile against
#   `unzip -l` listing it (goal: under 100 ms, no quadratic step);
# - downloading the 1 GiB file from nginx over loopback TLS against
#   `curl -o` (goal: within 10%), with the main loop's worst delay meanwhile.
#   bench/updater/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
bench="$build/bench/updater/updater_bench"
[[ -x "$bench" ]] || { echo "updater: $bench is not built"; exit 0; }
work=$(mktemp -d "$build/updater-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); awk -v n=$((e - s)) 'BEGIN { printf "%.3f", n / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# SHA-256: both read the file twice; the second, page-cached run counts.
head -c $((1 << 30)) /dev/urandom >"$work/big.bin"
"$bench" hash "$work/big.bin" >/dev/null
ours=$("$bench" hash "$work/big.bin" | awk '{print $3}')
openssl dgst -sha256 "$work/big.bin" >/dev/null
anchor=$(seconds openssl dgst -sha256 "$work/big.bin")
grep -q sha_ni /proc/cpuinfo && ni="with SHA-NI" || ni="without SHA-NI"
echo "updater sha256 1 GiB: ours ${ours} s, openssl ${anchor} s, ratio $(ratio "$ours" "$anchor") ($ni)"

# The archive check.
python3 "$top/tests/updater/fixtures/zips.py" "$work/zips" >/dev/null
zip19999="$work/zips/zipfile-19999.zip"
ours=$("$bench" validate "$zip19999" 5 | awk '{print $4}')
unzip -l "$zip19999" >/dev/null
best=999
for _ in 1 2 3 4 5; do best=$(awk -v a="$best" -v b="$(seconds unzip -l "$zip19999")" 'BEGIN { print (b < a ? b : a) }'); done
echo "updater archive check, 19999 entries: ours ${ours} ms, unzip -l $(awk -v b="$best" 'BEGIN { print b * 1000 }') ms"

# The download, inside a network namespace of its own.
sh "$top/tests/updater/fixtures/mkpki.sh" "$work" >/dev/null
mkdir -p "$work/www/service/download" "$work/tmp"
ln "$work/big.bin" "$work/www/service/download/big.bin"
sed "s|@DIR@|$work|g; s|@PKI@|$work|g" "$top/tests/updater/fixtures/nginx.conf.in" >"$work/nginx.conf"
unshare -n bash -c '
  set -euo pipefail
  work=$1 bench=$2
  ip link set lo up
  nginx -p "$work" -c "$work/nginx.conf" &
  nginx=$!
  trap "kill $nginx; wait $nginx 2>/dev/null || true" EXIT
  for _ in $(seq 100); do curl -s -o /dev/null --cacert "$work/ca.pem" https://127.0.0.1:8443/ && break; sleep 0.05; done
  url=https://127.0.0.1:8443/download/big.bin
  size=$(stat -c %s "$work/big.bin")
  curl -s -o "$work/curl.bin" --cacert "$work/ca.pem" "$url"
  rm -f "$work/curl.bin"
  s=$(date +%s%N); curl -s -o "$work/curl.bin" --cacert "$work/ca.pem" "$url"; e=$(date +%s%N)
  anchor=$(awk -v n=$((e - s)) "BEGIN { printf \"%.3f\", n / 1e9 }")
  rm -f "$work/curl.bin"
  out=$("$bench" download "$url" "$work/ca.pem" "$size" "$work/ours.bin")
  ours=$(echo "$out" | awk "{print \$2}")
  echo "updater download 1 GiB: $out"
  rm -f "$work/ours.bin"
  logged=$("$bench" download "$url" "$work/ca.pem" "$size" "$work/ours.bin" "$work/updates")
  echo "updater download 1 GiB with a log line per report: $logged"
  echo "updater download 1 GiB: curl ${anchor} s, ratio $(awk -v a="$ours" -v b="$anchor" "BEGIN { printf \"%.2f\", a / b }")"
' bash "$work" "$bench"
