#!/usr/bin/env bash
# Installs a test folder's npm packages from its committed lock file, for
# the deps/*.sh hooks. Idempotent: runs npm ci only when the lock file
# changed since the last install.
#   scripts/npm_ci.sh DIR
set -euo pipefail
dir=${1:?folder with package-lock.json}

want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
stamp="$dir/node_modules/.marrowby-lock-sha256"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" > "$stamp"
