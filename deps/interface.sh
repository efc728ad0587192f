#!/usr/bin/env bash
# Installs playwright-core for the web interface's Chromium tests from the
# committed lock file (only when the lock file changed). It drives Debian's
# chromium (deps/interface.apt) and downloads no browser of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/npm_ci.sh" "$top/tests/resources"
