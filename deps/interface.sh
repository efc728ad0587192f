#!/usr/bin/env bash
# Installs the web interface tests' npm packages from the committed lock
# file (only when the lock file changed): playwright-core, which drives
# Debian's chromium (deps/interface.apt) and downloads no browser of its own,
# and acorn, which parses the page's school parser for its sentences.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/npm_ci.sh" "$top/tests/resources"
