#!/usr/bin/env bash
# Runs every benchmark binary of a Release build; each prints its own table.
set -euo pipefail
dir=${1:-build-release}
shopt -s nullglob
found=0
for b in "$dir"/bench/*/*_bench "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "=== $(basename "$b") ==="
  "$b"
  echo
done
[ $found -eq 1 ] || echo "no benchmarks built"
