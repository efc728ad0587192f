#!/usr/bin/env bash
# Sign-in wall time against the fake portal with no think time, with the real
# parser in WebKitGTK under Xvfb, against the anchor: curl making the same requests (the sign-in page, the form POST and
# its redirect, then the three pages in parallel), in the same network
# namespaces and the same run. Prints both, the ratio of the client's own
# time (parser excluded) to curl's, and the parser's share of a sign-in.
#   bench/school/run.sh BUILD_DIR [ITERATIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
n=${2:-20}
bench="$build/bench/school/school_signin_bench"
[[ -x "$bench" ]] || { echo "school: $bench is not built"; exit 0; }

"$here/../../tests/peers/school/portal_netns.sh" bash -c '
  set -euo pipefail
  bench=$1 n=$2 xvfb=$3
  out=$("$xvfb" "$bench" "$n" 2>/dev/null)
  work=$(mktemp -d)
  trap "rm -rf $work" EXIT
  signin() {
    curl -s -c "$work/jar" -b "$work/jar" -o "$work/login.html" https://portal.test/public/
    tok=$(grep -o "name=\"pstoken\" value=\"[^\"]*\"" "$work/login.html" | cut -d\" -f4)
    curl -s -c "$work/jar" -b "$work/jar" -L -o /dev/null \
      --data "account=student&contextData=ctx-$tok&dbpw=pass%20word&pstoken=$tok&pw=pass%20word" \
      https://portal.test/guardian/home.html
    curl -s --no-progress-meter -b "$work/jar" --parallel --parallel-immediate -o /dev/null -o /dev/null -o /dev/null \
      https://portal.test/guardian/myschedule.html https://portal.test/guardian/myschedulematrix.html \
      https://portal.test/guardian/attendance.html
  }
  signin
  began=$(date +%s%N)
  for _ in $(seq 1 "$n"); do signin; done
  curl_ms=$(( ($(date +%s%N) - began) / n / 1000 ))
  client=$(echo "$out" | awk "/client_ms_per_signin/ {print \$2}")
  parser=$(echo "$out" | awk "/parser_ms_per_signin/ {print \$2}")
  awk -v c="$client" -v p="$parser" -v a="$curl_ms" "BEGIN {
    a = a / 1000;
    printf \"school sign-in: client %.1f ms + parser %.1f ms per sign-in; curl anchor %.1f ms\n\", c, p, a;
    printf \"school sign-in: client/curl ratio %.2f; parser share of a sign-in %.0f%%\n\", c / a, 100 * p / (c + p) }"
' bash "$bench" "$n" "$here/../../tests/support/run_under_xvfb.sh"
