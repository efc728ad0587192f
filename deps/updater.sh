#!/usr/bin/env bash
# Installs npm semver for the version-order comparison test from the
# committed lock file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/npm_ci.sh" "$top/tests/updater/semver"
