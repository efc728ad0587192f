#!/usr/bin/env bash
# Installs the npm packages of DIR from its committed lock file, for the
# deps/*.sh hooks. Idempotent: runs npm ci only when the lock file changed.
#   scripts/npm_locked.sh DIR
set -euo pipefail
dir=$1
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
stamp="$dir/node_modules/.marrowby-lock-sha256"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" > "$stamp"
