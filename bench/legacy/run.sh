#!/usr/bin/env bash
# The old-data read of a 64 MiB localStorage store (written by libleveldb
# through tools/leveldb_fixture: half in tables, half in the log) beside
# libleveldb iterating a copy of it, in the same run.
set -euo pipefail
build=${1:?build directory}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/tools/leveldb_fixture/leveldb_fixture" write "$scratch/leveldb" 64
"$build/bench/legacy/legacy_bench" "$scratch/leveldb"
