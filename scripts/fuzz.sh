#!/usr/bin/env bash
# Runs every libFuzzer target built in BUILD_DIR/fuzz for SECONDS_PER_TARGET
# seconds each, over a copy of its seed corpus fuzz/corpus/<name>/ (the
# committed corpus never grows). Prints, per target, the executions and the
# result; exits non-zero when any target crashed, leaked, timed out or ran out
# of memory. Crash inputs and logs stay in BUILD_DIR/fuzz-results/<name>/.
#
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS_PER_TARGET" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz: SECONDS_PER_TARGET must be a whole number" >&2; exit 2 ;;
esac
src=$(cd "$(dirname "$0")/.." && pwd)
results="$build/fuzz-results"
mkdir -p "$results"

targets=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] && targets+=("$bin")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz target built in $build/fuzz" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=0
summary=()
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  out="$results/$name"
  rm -rf "$out"
  mkdir -p "$out/corpus"
  if [ -d "$src/fuzz/corpus/$name" ]; then
    cp -R "$src/fuzz/corpus/$name/." "$out/corpus/"
  fi
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" >"$out/log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$out/log" | tail -n 1)
  execs=${execs:-0}
  if [ $rc -eq 0 ]; then
    result="ok"
  else
    failed=1
    if grep -q 'ERROR: libFuzzer: timeout' "$out/log"; then
      result="TIMEOUT"
    elif grep -q 'ERROR: LeakSanitizer' "$out/log"; then
      result="LEAK"
    elif grep -q 'ERROR: libFuzzer: out-of-memory' "$out/log"; then
      result="OUT OF MEMORY"
    else
      result="CRASH"
    fi
    result="$result (exit $rc; inputs and log in $out)"
    echo "---- $name: last lines of its log ----"
    tail -n 60 "$out/log"
    echo "----"
  fi
  summary+=("$(printf '%-22s %12s execs  %s' "$name" "$execs" "$result")")
done

echo "fuzz summary (${seconds}s per target):"
for line in "${summary[@]}"; do echo "  $line"; done
exit $failed
