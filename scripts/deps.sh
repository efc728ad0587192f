#!/usr/bin/env bash
# Installs what the build, the app and the tests need on Debian 12.
# Idempotent: it installs only the apt packages that are missing, then runs
# the per-subsystem set-up hooks (deps/*.sh), which must be idempotent too.
#   scripts/deps.sh          everything (build, run and test)
#   scripts/deps.sh app      only what building and running the app needs
#                            (deps/build.apt and deps/app.apt; no hooks, no npm)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

case "${1:-all}" in
  all) lists=("$top"/deps/*.apt) ;;
  app) lists=("$top/deps/build.apt" "$top/deps/app.apt") ;;
  *) echo "usage: scripts/deps.sh [app]" >&2; exit 2 ;;
esac

packages=()
for list in "${lists[@]}"; do
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done < "$list"
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "Installing packages needs root or sudo: ${missing[*]}" >&2; exit 1; fi
}

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[[ "${1:-all}" == app ]] && exit 0

# The hooks install test tools from npm lock files. npm normally comes with
# the machine's Node.js; Debian's nodejs needs its npm package.
if ! command -v npm >/dev/null; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

for hook in "$top"/deps/*.sh; do
  [[ -e "$hook" ]] || continue
  bash "$hook"
done
