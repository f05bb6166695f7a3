#!/usr/bin/env bash
# The demo: a vantor node serving its cache to downloading peers, on loopback
# inside a private network namespace (scripts/netns-run puts us there).
#
#   1. build a cache of a few generated video files in the cache format,
#      and a state file that gives the node a known identity;
#   2. start the local tracker and punch services and a STUN server (coturn,
#      on 127.0.0.1 and 127.0.0.2), then vantor-server on the cache: the node
#      detects its NAT type, logs in to the punch service (which tells it its
#      outer address) and keeps its port open with time-to-live 6 datagrams,
#      logs in to the tracker, keeps its uid in its state file and sends a
#      keepalive naming its punch server;
#   3. download every file in ranges with vantor-testpeer, the project's own
#      downloading peer, showing progress and throughput, and check each
#      file's MD5 against its source;
#   4. the node's first report of its cached keyids to the tracker, 60 s
#      after its login;
#   5. stop the node with SIGTERM and show its clean exit;
#   6. the same NAT detection behind each kind of emulated router of the NAT
#      lab (scripts/natlab).
#
# Later parts of the network (the hotpush service) plug in as more steps here.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/src/server/vantor-server"
peer="$root/$build/tools/testpeer/vantor-testpeer"
cachetool="$root/$build/tools/cachetool/vantor-cachetool"
tracker="$root/$build/tools/tracker_service/vantor-tracker-service"
punch="$root/$build/tools/punch_service/vantor-punch-service"
natlab="$root/scripts/natlab"
work="$root/demo-run"
files=("/movies/big-buck.mp4:3" "/movies/sintel-trailer.mp4:5" "/clips/intro.ts:1")
range_size=$((1024 * 1024))

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
pid=""
tracker_pid=""
punch_pid=""
stun_pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  for p in $tracker_pid $punch_pid $stun_pid; do kill -TERM "$p" 2>/dev/null || true; done
}
punch_lines() {
  grep -E "$1" "$work/punch.txt" | sed -E 's/^/   punch:   /' || true
}
# The tracker service's lines, the token shortened as the node logs it.
tracker_lines() {
  grep -E "$1" "$work/tracker.txt" | sed -E 's/token=[0-9a-f]{30}([0-9a-f]{2})/token=(..\1)/; s/^/   tracker: /' || true
}
wait_for() {  # file pattern tenths-of-seconds
  for _ in $(seq 1 "$3"); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work/log" "$work/src"
cd "$work"

say "vantor-server $("$bin" --version | sed 's/^vantor server version //')"

say "1. a cache of ${#files[@]} files and a state file with the node's identity"
i=0
for entry in "${files[@]}"; do
  keyid=${entry%:*}
  mib=${entry##*:}
  head -c $((mib * 1024 * 1024 + i * 4099)) /dev/urandom >"src/$i.bin"
  "$cachetool" cache "$keyid" "src/$i.bin" >/dev/null
  printf '   %-28s %8d bytes  md5 %s\n' "$keyid" "$(stat -c %s "src/$i.bin")" "$(md5sum <"src/$i.bin" | cut -c1-32)"
  i=$((i + 1))
done
printf '[*]\nguid=DEMONODE-6c3d2f0e\nplatform=500201\nnat=0\nouter_ip=\nuid=0\ntoken=\nhotpush=%s\n' "$(date +%s)" >user.ini

say "2. tracker (TCP 13500) and punch (UDP 13501) services, coturn on 127.0.0.1 and 127.0.0.2, then the node"
"$tracker" >"$work/tracker.txt" 2>&1 &
tracker_pid=$!
"$punch" >"$work/punch.txt" 2>&1 &
punch_pid=$!
/usr/bin/turnserver -n --stun-only --no-cli --no-tls --no-dtls --listening-port 3478 --alt-listening-port 3479 \
  -L 127.0.0.1 -L 127.0.0.2 --pidfile "$work/turnserver.pid" --log-file stdout --simple-log >"$work/coturn.txt" 2>&1 &
stun_pid=$!
wait_for "$work/tracker.txt" "listening on" 50
wait_for "$work/punch.txt" "listening on" 50
wait_for "$work/coturn.txt" "listener opened on|Total General servers" 50 || true
sleep 0.3
echo "   node: vantor-server --path=cache --storage_total=256 --log=log (no --nat: the NAT type is detected)"
"$bin" --path=cache --storage_total=256 --log=log --log_level=1 >"$work/stdout.txt" 2>&1 &
pid=$!
wait_for "$work/stdout.txt" "upload service is running" 100
grep -E "total files|upload service is running" "$work/stdout.txt" | sed 's/^.*\] /   node: /'
wait_for "$work/stdout.txt" "stun thread is exit" 100
grep -E "\[StunClient\] my address is|blocked" "$work/stdout.txt" | sed 's/^.*\] /   node: /'
printf '   user.ini: %s %s\n' "$(grep '^nat=' user.ini)" "$(grep '^outer_ip=' user.ini)"
wait_for "$work/punch.txt" "send PUNCH_CMD_LOGIN_RSP" 50
punch_lines "recv PUNCH_CMD_LOGIN_REQ|send PUNCH_CMD_LOGIN_RSP"
printf '   node: %s\n' "$(grep -m1 -o '\[PUNCH\] login punch server ok.*' "$work/stdout.txt")"
wait_for "$work/punch.txt" "(KEEPALIVE_RAW.*){1}" 40
sleep 2.2
punch_lines "recv KEEPALIVE_RAW" | head -3
wait_for "$work/tracker.txt" "recv TRACKER_CMD_KEEPALIVE_REQ" 100
tracker_lines "recv TRACKER_CMD_CONFIG_UPDATE_REQ|LOGIN_REQ|send TRACKER_CMD_LOGIN_RSP|recv TRACKER_CMD_KEEPALIVE_REQ"
wait_for user.ini '^uid=[1-9]' 50
node_uid=$(sed -n 's/^uid=//p' user.ini)
printf '   node: %s\n' "$(grep -m1 -o '\[TRACKER\] login rsp ok.*' "$work/stdout.txt")"
printf '   user.ini now holds uid=%s and a token of %d characters\n' "$node_uid" "$(sed -n 's/^token=//p' user.ini | tr -d '\n' | wc -c)"

say "3. a peer (uid 1001) downloads every file in ${range_size}-byte ranges"
ok=0
i=0
for entry in "${files[@]}"; do
  keyid=${entry%:*}
  size=$(stat -c %s "src/$i.bin")
  : >"got.$i"
  start=0
  t0=$(date +%s%N)
  while [ "$start" -lt "$size" ]; do
    end=$((start + range_size - 1))
    [ "$end" -ge "$size" ] && end=$((size - 1))
    "$peer" --node-uid=$node_uid --uid=1001 --keyid="$keyid" --range="$start-$end" --out=part >peer.txt
    cat part >>"got.$i"
    printf '   %-28s bytes %9d-%-9d %s, %s\n' "$keyid" "$start" "$end" \
      "$(grep '^status:' peer.txt | cut -d' ' -f2)" "$(grep '^throughput:' peer.txt | cut -d' ' -f2-3)"
    start=$((end + 1))
  done
  t1=$(date +%s%N)
  want=$(md5sum <"src/$i.bin" | cut -c1-32)
  got=$(md5sum <"got.$i" | cut -c1-32)
  ms=$(((t1 - t0) / 1000000))
  if [ "$want" = "$got" ]; then
    printf '   \033[32m%s: md5 %s matches the source\033[0m (%d bytes in %d ms)\n' "$keyid" "$got" "$size" "$ms"
    ok=$((ok + 1))
  else
    printf '   \033[31m%s: md5 %s differs from the source %s\033[0m\n' "$keyid" "$got" "$want"
  fi
  i=$((i + 1))
done

say "   8 peers download the first file at once"
want=$(md5sum <src/0.bin | cut -c1-32)
"$peer" --node-uid=$node_uid --uid=2000 --peers=8 --keyid="${files[0]%:*}" --range=0-$(($(stat -c %s src/0.bin) - 1)) \
  >peers.txt || true
matched=$(grep -c "^md5: $want\$" peers.txt || true)
grep -m1 '^total' peers.txt | sed 's/^/   /' || true
if [ "$matched" -eq 8 ]; then
  printf '   \033[32mall 8 peers got md5 %s, the source\047s\033[0m\n' "$want"
  peers_ok=1
else
  printf '   \033[31monly %d of 8 peers got the source\047s md5 %s\033[0m\n' "$matched" "$want"
  peers_ok=0
fi

say "   and a request the node refuses: a range past the end of a file"
"$peer" --node-uid=$node_uid --uid=1001 --keyid="${files[2]%:*}" --range=0-999999999 | grep -E '^(status|header:|ErrMsg)' | sed 's/^/   /' || true

say "what the node logged about it (excerpt)"
grep -m 8 -E "create upload channel|peer data req|send header: KNET/0.1 [0-9]+" "$work/stdout.txt" | sed 's/^.*\]\[/   [/'

say "4. the node's first report of its cached keyids (60 s after its login)"
if wait_for "$work/tracker.txt" "recv TRACKER_CMD_REPORT_REQ" 700; then
  tracker_lines "recv TRACKER_CMD_REPORT_REQ|send TRACKER_CMD_REPORT_RSP"
  reported=1
else
  printf '   \033[31mno report reached the tracker\033[0m\n'
  reported=0
fi

say "   the tracker's view of the node now (its latest keepalive)"
tracker_lines "recv TRACKER_CMD_KEEPALIVE_REQ" | tail -1 | grep -oE 'punch_ip=[^ ]* punch_port=[0-9]*|udp_host_ip=[^ ]* udp_host_port=[0-9]*|udp_real_ip=[^ ]* udp_real_port=[0-9]*|nat_type=[0-9]' | tr '\n' ' ' | sed 's/^/   tracker: /'
echo

say "5. stopping the node with SIGTERM"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
grep -E "join ok|exit normal" "$work/stdout.txt" | sed 's/^.*\] /   /'

say "6. NAT detection behind the routers of the NAT lab (coturn on its public side, 198.18.0.1 and .2)"
for type in open fullcone restricted portrestricted symmetric firewall blocked; do
  mkdir -p "$work/lab/$type/log"
  (cd "$work/lab/$type" && exec timeout -s TERM 30 "$natlab" "$type" -- "$bin" --path=cache --storage_total=16 \
    --log=log >out.txt 2>&1) &
  lab_pid=$!
  wait_for "$work/lab/$type/out.txt" "stun thread is exit" 200 || true
  kill -TERM "$lab_pid" 2>/dev/null || true
  wait "$lab_pid" 2>/dev/null || true
  found=$(grep -o 'my address is .*' "$work/lab/$type/out.txt" | head -1 || true)
  [ -z "$found" ] && found=$(grep -oiE 'udp is blocked.*|blocked.*' "$work/lab/$type/out.txt" | head -1 || true)
  printf '   %-15s %-48s user.ini: %s\n' "$type" "${found:-no result}" \
    "$(grep -h '^nat=' "$work/lab/$type/user.ini" 2>/dev/null || true)"
done

say "exit status $status; $ok of ${#files[@]} files matched; full log: $(ls "$work"/log/*.log)"
[ "$status" -eq 0 ] && [ "$ok" -eq "${#files[@]}" ] && [ "$peers_ok" -eq 1 ] && [ "$reported" -eq 1 ]
