#!/usr/bin/env bash
# The demo: runs vantor-server on loopback inside a private network namespace
# (scripts/netns-run puts us there), shows what it logs, and stops it cleanly.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/src/server/vantor-server"
work="$root/demo-run"

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

rm -rf "$work"
mkdir -p "$work/log" "$work/cache"
cd "$work"

say "vantor-server $("$bin" --version | sed 's/^vantor server version //')"
say "starting the node: cache ./cache (64 MB), log ./log, UDP on 127.0.0.1"
"$bin" --path=cache --storage_total=64 --log=log --log_level=1 >"$work/stdout.txt" 2>&1 &
pid=$!
trap 'kill -9 $pid 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  grep -q "platform: " "$work/stdout.txt" 2>/dev/null && break
  sleep 0.05
done
sleep 2
say "what the node logged while running"
cat "$work/stdout.txt"

say "stopping it with SIGTERM"
kill -TERM $pid
status=0
wait $pid || status=$?
trap - EXIT
tail -n +"$(($(grep -n '^sig: ' "$work/stdout.txt" | head -1 | cut -d: -f1)))" "$work/stdout.txt"
say "exit status $status; state file ./user.ini:"
cat "$work/user.ini"
say "log file: $(ls "$work"/log/*.log)"
[ $status -eq 0 ]
