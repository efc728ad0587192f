#!/usr/bin/env bash
# Shell benchmarks with their anchors, measured in the same run under Xvfb:
# - cold start: the verify-only run of Marrowby (start, first page load,
#   interface verification, exit) against a bare web view loading an empty
#   page from the same scheme (goal: within 1.2 x);
# - bridge round trips through the web host (the mean sequential call, a
#   burst of 64 in flight, a 1 MiB payload) against a raw WebKitGTK echo handler;
# - the interface's first meaningful paint (navigation to the first frame
#   showing the app's state) against an empty page from the same scheme
#   (goal: within 150 ms of it), and the size of its scripts and styles
#   (goal: under 300 KB uncompressed).
set -euo pipefail
build=${1:?build directory}
top=$(cd "$(dirname "$0")/../.." && pwd)
bench=$build/bench/app-shell/shell_bench
paint=$build/bench/app-shell/first_paint
marrowby=$build/Marrowby.app/Contents/MacOS/Marrowby
resources=$build/Marrowby.app/Contents/Resources
if [[ ! -x "$bench" ]]; then
  echo "shell_bench is not built (bench/app-shell is not part of this build)"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cat >"$scratch/inner.sh" <<INNER
set -euo pipefail
hyperfine -N -w 2 -r 10 --export-json "$scratch/start.json" \
  "$marrowby --marrowby-update-verify-only" "$bench start-anchor" >/dev/null 2>&1
"$bench" bridge host "$scratch/host" >"$scratch/host.json"
"$bench" bridge raw "$scratch/raw" >"$scratch/raw.json"
"$paint" "$resources" 15 >"$scratch/paint.json"
INNER
XDG_CONFIG_HOME=$scratch/config "$top/tests/support/run_under_xvfb.sh" bash "$scratch/inner.sh" >/dev/null 2>&1

python3 - "$scratch" "$resources" <<'PY'
import json, sys
d = sys.argv[1]
runs = json.load(open(d + "/start.json"))["results"]
app, anchor = runs[0]["median"] * 1000, runs[1]["median"] * 1000
print("cold start to verified page: %.0f ms; bare view to empty page: %.0f ms; ratio %.2f (goal <= 1.2)"
      % (app, anchor, app / anchor))
host, raw = json.load(open(d + "/host.json")), json.load(open(d + "/raw.json"))
for key, label in (("sequential", "sequential call (mean)"), ("burst64", "64 in flight"), ("mib", "1 MiB payload")):
    print("bridge %s: %.2f ms; raw echo: %.2f ms; ratio %.2f (goal <= 1.5)"
          % (label, host[key], raw[key], host[key] / raw[key] if raw[key] else float("nan")))
import os
paint = json.load(open(d + "/paint.json"))
print("first meaningful paint: %.0f ms; empty page: %.0f ms; difference %.0f ms (goal <= 150)"
      % (paint["page"], paint["anchor"], paint["page"] - paint["anchor"]))
size = sum(os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(sys.argv[2])
           for f in files if f.endswith((".js", ".css")))
print("interface scripts and styles: %.1f KB (goal < 300 KB)" % (size / 1024))
PY
