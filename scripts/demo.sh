#!/usr/bin/env bash
# The demo: a small vantor network on loopback, inside a private network
# namespace (scripts/netns-run puts us there), in one command:
#
#   1. an HTTP origin (nginx) with three generated video files, the local
#      tracker and hotpush service, the local punch service and a STUN server
#      (coturn on 127.0.0.1 and 127.0.0.2);
#   2. two nodes, A and B, each in its own folder: each detects its NAT type,
#      learns its outer address from the punch service and keeps its port
#      open with time-to-live 6 datagrams, logs in to the tracker and asks
#      the hotpush service which files to hold;
#   3. the hot list arriving and each node fetching the files from the origin
#      into its cache; node A's cache is nearly full of old files, so it
#      evicts one;
#   4. a peer downloading from each node, byte for byte (MD5 against the
#      origin's files), 8 peers at once, and a refused request;
#   5. each node's report of its cached keyids reaching the tracker, 60 s
#      after its login;
#   6. vantor-get downloading a file from the network (nodes A and B, found
#      through the tracker) with its progress bar and MD5 check;
#   7. the whole network in the NAT lab, started in the background at step 1
#      so that its minute of waiting overlaps the steps above: three serving
#      nodes behind emulated routers (one open, one port-restricted, one full
#      cone) and a node in P2P hotpush mode behind a restricted router, whose
#      download child fetches the hot file from the three of them (through a
#      punch relay where the NATs need one), with its progress and each
#      serving node's share, and caches it byte for byte;
#   8. a clean stop of everything the demo started on loopback;
#   9. NAT detection behind each kind of emulated router of the NAT lab;
#  10. the P2P node's report of the fetched file reaching the lab's tracker,
#      and the stop of the P2P node, its child and the lab.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/src/server/vantor-server"
peer="$root/$build/tools/testpeer/vantor-testpeer"
cachetool="$root/$build/tools/cachetool/vantor-cachetool"
tracker="$root/$build/tools/tracker_service/vantor-tracker-service"
punch="$root/$build/tools/punch_service/vantor-punch-service"
get="$root/$build/tools/get/vantor-get"
natlab="$root/scripts/natlab"
work="$root/demo-run"
origin_port=8080
files=("/movies/big-buck.mp4:3" "/movies/sintel-trailer.mp4:5" "/clips/intro.ts:1")
range_size=$((1024 * 1024))

t_start=$(date +%s)
say() { printf '\n\033[1m== %s\033[0m  [%ds]\n' "$*" $(($(date +%s) - t_start)); }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
wait_for() {  # file pattern tenths-of-seconds
  for _ in $(seq 1 "$3"); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The service's lines, the token shortened as the node logs it.
tracker_lines() {
  grep -E "$1" "$work/tracker.txt" | sed -E 's/token=[0-9a-f]{30}([0-9a-f]{2})/token=(..\1)/; s/^/   service: /' || true
}
punch_lines() { grep -E "$1" "$work/punch.txt" | sed 's/^/   punch:   /' || true; }
node_lines() {  # node pattern
  grep -E "$2" "$work/$1/stdout.txt" | sed -E "s/^.*\]\[[A-Za-z_:]*\] /   node $1: /" || true
}

rm -rf "$work"
mkdir -p "$work/origin/movies" "$work/origin/clips" "$work/nginx/logs" "$work/nginx/temp"
cd "$work"

say "vantor-server $("$bin" --version | sed 's/^vantor server version //')"

say "1. the origin (nginx on 127.0.0.1:$origin_port) with ${#files[@]} files, the services and coturn"
i=0
: >hotlist.txt
for entry in "${files[@]}"; do
  keyid=${entry%:*}
  mib=${entry##*:}
  head -c $((mib * 1024 * 1024 + i * 4099)) /dev/urandom >"origin$keyid"
  printf '   http://127.0.0.1:%d%-26s %8d bytes  md5 %s\n' "$origin_port" "$keyid" "$(stat -c %s "origin$keyid")" \
    "$(md5sum <"origin$keyid" | cut -c1-32)"
  echo "hot http://127.0.0.1:$origin_port$keyid" >>hotlist.txt
  i=$((i + 1))
done
echo "cool http://127.0.0.1:$origin_port/movies/last-year.mp4" >>hotlist.txt
cat >nginx/nginx.conf <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/logs/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  log_format plain '\$request \$status \$body_bytes_sent bytes';
  access_log $work/nginx/logs/access.log plain;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server { listen 127.0.0.1:$origin_port; root $work/origin; }
}
EOF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >nginx/stdout.txt 2>&1 &
pids+=($!)
"$tracker" --hotlist="$work/hotlist.txt" >tracker.txt 2>&1 &
pids+=($!)
"$punch" >punch.txt 2>&1 &
pids+=($!)
/usr/bin/turnserver -n --stun-only --no-cli --no-tls --no-dtls --listening-port 3478 --alt-listening-port 3479 \
  -L 127.0.0.1 -L 127.0.0.2 --pidfile "$work/turnserver.pid" --log-file stdout --simple-log >coturn.txt 2>&1 &
pids+=($!)
wait_for tracker.txt "listening on" 50
wait_for punch.txt "listening on" 50
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/$origin_port) 2>/dev/null && break
  sleep 0.1
done
wait_for coturn.txt "listener opened on|Total General servers" 50 || true
echo "   tracker and hotpush service on 127.0.0.1:13500, punch service on 127.0.0.1:13501 (UDP),"
echo "   coturn on 127.0.0.1 and 127.0.0.2 (3478, 3479); the hot list the service hands out:"
sed 's/^/     /' hotlist.txt

say "   the NAT lab starts in the background: three serving nodes behind routers, one node in P2P mode"
# Sites (scripts/natlab): 1 = the P2P node behind a restricted router (10.0.1.2, outside 198.18.1.1); 2 = S1 open
# (198.18.2.2); 3 = S2 behind a port-restricted router (outside 198.18.3.1); 4 = S3 behind a full-cone router
# (outside 198.18.4.1). The tracker, hotpush and punch services and coturn are on 198.18.0.1. The serving nodes
# hold the hot file already; the P2P node starts once the tracker has their reports (a minute after their login).
lab="$work/p2p"
lab_keyid=/movies/hot-premiere.mp4
mkdir -p "$lab"
head -c $((8 * 1024 * 1024 + 4321)) /dev/urandom >"$lab/source.bin"
lab_md5=$(md5sum <"$lab/source.bin" | cut -c1-32)
echo "hot http://198.18.0.1:$origin_port$lab_keyid" >"$lab/hotlist.txt"
site_args=()
n=0
for spec in open:0 portrestricted:3 fullcone:1; do
  n=$((n + 1))
  mkdir -p "$lab/S$n/log"
  "$cachetool" "$lab/S$n/cache" "$lab_keyid" "$lab/source.bin" >/dev/null
  printf '[*]\nguid=DEMO-LAB-S%d\n' $n >"$lab/S$n/user.ini"
  site_args+=(--site "${spec%:*}" "cd '$lab/S$n' && exec '$bin' --path=cache --storage_total=64 --log=log --log_level=1 \
--nat=${spec#*:} >stdout.txt 2>&1")
done
mkdir -p "$lab/P/log"
printf '[*]\nguid=DEMO-LAB-P2P\n' >"$lab/P/user.ini"
p_cmd="cd '$lab/P' && until [ \"\$(grep -c 'recv TRACKER_CMD_REPORT_REQ' '$lab/tracker.txt' 2>/dev/null)\" -ge 3 ] \
2>/dev/null; do sleep 0.2; done; exec '$bin' --path=cache --storage_total=64 --log=log --log_level=1 --nat=2 \
--hotpush_mode=2 >stdout.txt 2>&1"
"$natlab" --serve "exec '$tracker' --bind=198.18.0.1 --keepalive-interval=5 --hotlist='$lab/hotlist.txt' \
>'$lab/tracker.txt' 2>&1" --serve "exec '$punch' --bind=198.18.0.1 >'$lab/punch.txt' 2>&1" "${site_args[@]}" \
  restricted -- /bin/sh -c "$p_cmd" >"$lab/natlab.txt" 2>&1 &
p2p_lab_pid=$!
pids+=($p2p_lab_pid)
printf '   hot file http://198.18.0.1:%d%s  %d bytes  md5 %s, held by S1, S2 and S3\n' "$origin_port" "$lab_keyid" \
  "$(stat -c %s "$lab/source.bin")" "$lab_md5"

say "2. node A (UDP 18000, cache 19 MB, two old files in it) and node B (UDP 18001, cache 64 MB)"
mkdir -p A/log A/cache B/log B/cache
for n in 1 2; do
  head -c $((5 * 1024 * 1024)) /dev/urandom >"old-$n.bin"
  "$cachetool" A/cache "/archive/old-$n.mp4" "old-$n.bin" >/dev/null
done
# Unread for hours: written 3 hours ago, last read 2 hours ago.
find A/cache -type f -exec touch -m -d '3 hours ago' {} + -exec touch -a -d '2 hours ago' {} +
printf '[*]\nguid=DEMO-NODE-A-6c3d2f0e\n' >A/user.ini
printf '[*]\nguid=DEMO-NODE-B-91e4b7a2\n' >B/user.ini
(cd A && exec "$bin" --path=cache --storage_total=19 --log=log --log_level=1 --upnp_port=18000 >stdout.txt 2>&1) &
pid_a=$!
pids+=($pid_a)
(cd B && exec "$bin" --path=cache --storage_total=64 --log=log --log_level=1 --upnp_port=18001 >stdout.txt 2>&1) &
pid_b=$!
pids+=($pid_b)
for n in A B; do
  wait_for "$n/stdout.txt" "stun thread is exit" 100
  wait_for "$n/stdout.txt" "login punch server ok" 50
  wait_for "$n/stdout.txt" "\[TRACKER\] login rsp ok" 50
done
node_lines A "total files|my address is|login punch server ok|\[TRACKER\] login rsp ok"
printf '   node A: user.ini: %s %s %s\n' "$(grep '^nat=' A/user.ini)" "$(grep '^outer_ip=' A/user.ini)" \
  "$(grep '^uid=' A/user.ini)"
node_lines B "my address is|\[TRACKER\] login rsp ok"
punch_lines "recv PUNCH_CMD_LOGIN_REQ|send PUNCH_CMD_LOGIN_RSP"
wait_for punch.txt "KEEPALIVE_RAW" 40
sleep 2.1
punch_lines "recv KEEPALIVE_RAW" | head -4

say "3. the hot list arrives and each node fetches its files from the origin"
for n in A B; do wait_for "$n/stdout.txt" "download file ${files[2]%:*} ok" 150 || true; done
tracker_lines "recv HOTPUSH_CMD_GET_VIDEO_REQ|send HOTPUSH_CMD_GET_VIDEO_RSP" | cut -c1-200
for n in A B; do
  node_lines $n "start to get hotpush file|download file .* ok, total|delete url"
done
echo "   origin (nginx access log):"
sed 's/^/     /' nginx/logs/access.log
echo "   node A's cache is now over 95 % of its 19 MB: the eviction pass (every 10 s) removes unread files,"
echo "   lowest keyid first, until it is below"
wait_for A/stdout.txt "delete no upload file" 150 || true
node_lines A "start delete no upload file|delete no upload file\(|delete cache\("

say "4. a peer (uid 1001) downloads from each node, byte for byte"
ok=0
checks=0
check_file() {  # node port keyid source
  local uid size start end want got t0 t1
  uid=$(sed -n 's/^uid=//p' "$1/user.ini")
  size=$(stat -c %s "$4")
  : >got.bin
  start=0
  t0=$(date +%s%N)
  while [ "$start" -lt "$size" ]; do
    end=$((start + range_size - 1))
    [ "$end" -ge "$size" ] && end=$((size - 1))
    "$peer" --server=127.0.0.1:"$2" --node-uid="$uid" --uid=1001 --keyid="$3" --range="$start-$end" --out=part \
      >peer.txt || true
    cat part >>got.bin
    start=$((end + 1))
  done
  t1=$(date +%s%N)
  want=$(md5sum <"$4" | cut -c1-32)
  got=$(md5sum <got.bin | cut -c1-32)
  checks=$((checks + 1))
  if [ "$want" = "$got" ]; then
    printf '   node %s %-27s \033[32mmd5 %s matches the origin\033[0m (%d bytes in %d ms)\n' "$1" "$3" "$got" "$size" \
      $(((t1 - t0) / 1000000))
    ok=$((ok + 1))
  else
    printf '   node %s %-27s \033[31mmd5 %s differs from the origin %s\033[0m\n' "$1" "$3" "$got" "$want"
  fi
}
for entry in "${files[@]}"; do check_file A 18000 "${entry%:*}" "origin${entry%:*}"; done
for entry in "${files[@]}"; do check_file B 18001 "${entry%:*}" "origin${entry%:*}"; done

say "   8 peers download a file from node B at once"
first=${files[0]%:*}
want=$(md5sum <"origin$first" | cut -c1-32)
"$peer" --server=127.0.0.1:18001 --node-uid="$(sed -n 's/^uid=//p' B/user.ini)" --uid=2000 --peers=8 \
  --keyid="$first" --range=0-$(($(stat -c %s "origin$first") - 1)) >peers.txt || true
matched=$(grep -c "^md5: $want\$" peers.txt || true)
grep -m1 '^total' peers.txt | sed 's/^/   /' || true
if [ "$matched" -eq 8 ]; then
  printf '   \033[32mall 8 peers got md5 %s, the origin\047s\033[0m\n' "$want"
  peers_ok=1
else
  printf '   \033[31monly %d of 8 peers got the origin\047s md5 %s\033[0m\n' "$matched" "$want"
  peers_ok=0
fi
say "   and a request node A refuses: a range past the end of a file"
"$peer" --server=127.0.0.1:18000 --node-uid="$(sed -n 's/^uid=//p' A/user.ini)" --uid=1001 \
  --keyid="${files[2]%:*}" --range=0-999999999 | grep -E '^(status|ErrMsg)' | sed 's/^/   /' || true

say "5. each node reports its cached keyids to the tracker (60 s after its login)"
reported=1
for _ in $(seq 1 700); do
  [ "$(grep -c 'recv TRACKER_CMD_REPORT_REQ' tracker.txt)" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -c 'recv TRACKER_CMD_REPORT_REQ' tracker.txt)" -ge 2 ] || reported=0
tracker_lines "recv TRACKER_CMD_REPORT_REQ" | sed -E 's/ platform=[0-9]+ version=[0-9]+ client_ver=[^ ]+ token_len=[0-9]+//'
echo "   the tracker's view of node A (its latest keepalive):"
grep 'recv TRACKER_CMD_KEEPALIVE_REQ' tracker.txt | grep "uid=$(sed -n 's/^uid=//p' A/user.ini) " | tail -1 |
  grep -oE 'punch_ip=[^ ]* punch_port=[0-9]*|udp_host_ip=[^ ]* udp_host_port=[0-9]*|udp_real_ip=[^ ]* udp_real_port=[0-9]*|nat_type=[0-9]' |
  tr '\n' ' ' | sed 's/^/     /'
echo

say "6. vantor-get downloads a file from the network: the tracker names nodes A and B, both serve ranges"
mkdir -p get
second=${files[1]%:*}
want=$(md5sum <"origin$second" | cut -c1-32)
echo "   \$ vantor-get --md5 $want -o $(basename "$second") http://cdn.example$second"
get_rc=0
(cd get && exec "$get" --nat 0 --log get.log --md5 "$want" -o "$(basename "$second")" "http://cdn.example$second") \
  >get/stdout.txt || get_rc=$?
sed 's/^/   /' get/stdout.txt
if [ "$get_rc" -eq 0 ]; then
  printf '   \033[32mvantor-get: exit status 0, md5 %s matches the origin\033[0m\n' "$want"
else
  printf '   \033[31mvantor-get: exit status %d\033[0m\n' "$get_rc"
fi

say "   node A's metrics file A/vantor.prom (Prometheus text for the node exporter, rewritten every 10 s)"
# The samples (each family also has its # HELP and # TYPE lines); state sets show their current state only.
metrics_ok=0
if [ -f A/vantor.prom ]; then
  grep -vE '^#|_state\{.*\} 0$' A/vantor.prom | sed 's/^/   /'
  served=$(sed -n 's/^vantor_served_bytes_total //p' A/vantor.prom)
  [ "$(grep -c '^# HELP ' A/vantor.prom)" -eq "$(grep -c '^# TYPE ' A/vantor.prom)" ] && [ "${served:-0}" -gt 0 ] &&
    metrics_ok=1
fi

say "7. the NAT lab: the node in P2P mode fetches the hot file from S1, S2 and S3 through its download child"
p2p_ok=0
for _ in $(seq 1 900); do
  grep -aqE "download file $lab_keyid by p2p (ok|failed)" "$lab/P/stdout.txt" 2>/dev/null && break
  kill -0 "$p2p_lab_pid" 2>/dev/null || break
  sleep 0.1
done
# Lines of a lab node, the download child's marked as such.
lab_lines() {
  grep -ahE "$2" "$lab/$1/stdout.txt" 2>/dev/null |
    sed -E "s/^.*\[vantor-sdk\].*\]\[[A-Za-z0-9_:~]*\] /   $1's child: /; s/^.*\]\[[A-Za-z0-9_:~]*\] /   node $1: /; s/^vantor-/   vantor-/" || true
}
lab_lines P "start to get hotpush file|download file .* by p2p$"
echo "   the child asks the tracker, which names the three serving nodes (inner and outer address, NAT type):"
grep -ahoE "keyid\($lab_keyid\)'s peer, uid: [0-9]+, inner ip: [^,]*, outer ip: [^,]*, nat: [0-9]" "$lab/P/stdout.txt" |
  sed -E 's/^.*peer, /     /' | head -3 || true
echo "   the punch service relays the child's punch requests to the nodes behind NATs:"
grep -E "PUNCH_CMD_PUNCH_REQ|PUNCH_CMD_PUNCH_RELAY_REQ" "$lab/punch.txt" | head -6 | sed 's/^/     /' || true
echo "   the child's progress (its task's debug text, polled once a second):"
grep -ahoE 'GetTaskDebugInfo\([^)]*\), debug: .*' "$lab/P/stdout.txt" 2>/dev/null |
  awk '{ n = 0; s = 0; line = $0
         while (match(line, /"received_bytes":[0-9]+/)) { n++; s += substr(line, RSTART + 17, RLENGTH - 17); line = substr(line, RSTART + RLENGTH) }
         printf "     %3d s  %6.2f MiB from %d peer(s)\n", NR, s / 1048576, n }' | head -20 || true
last=$(grep -ahoE 'GetTaskDebugInfo\([^)]*\), debug: .*' "$lab/P/stdout.txt" 2>/dev/null | tail -1 || true)
echo "   each serving node's share of the bytes:"
echo "$last" | grep -oE '"uid":[0-9]+, "ip":"[^"]*", "received_bytes":[0-9]+' |
  sed -E 's/"uid":([0-9]+), "ip":"([^"]*)", "received_bytes":([0-9]+)/\1 \2 \3/' |
  awk '{ u[NR] = $1; a[NR] = $2; b[NR] = $3; t += $3 } END { for (i = 1; i <= NR; i++)
         printf "     uid %s at %-20s %10d bytes  %3.0f %%\n", u[i], a[i], b[i], t ? 100 * b[i] / t : 0 }' || true
cached=$(find "$lab/P/cache" -type f ! -name '*.tmp' 2>/dev/null | head -1)
if [ -n "$cached" ] && [ "$(tail -c +21 "$cached" | md5sum | cut -c1-32)" = "$lab_md5" ] &&
  [ -z "$(find "$lab/P/cache" -name '*.tmp' 2>/dev/null)" ]; then
  printf '   \033[32mthe P2P node cached the file: md5 %s, the source\047s, no .tmp left\033[0m\n' "$lab_md5"
  p2p_ok=1
else
  printf '   \033[31mthe P2P node has no good copy of the hot file\033[0m\n'
fi
lab_lines P "download file .* by p2p ok|download file .* ok, total"

say "8. stopping the nodes with SIGTERM, then the services"
status=0
for p in $pid_a $pid_b; do
  kill -TERM "$p"
  wait "$p" || status=$?
done
node_lines A "upload service join ok|exit normal"
node_lines B "upload service join ok|exit normal"
# Everything on loopback; the NAT lab goes on until its P2P node has reported.
for p in "${pids[@]}"; do [ "$p" = "$p2p_lab_pid" ] || kill -TERM "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do [ "$p" = "$p2p_lab_pid" ] || wait "$p" 2>/dev/null || true; done
pids=("$p2p_lab_pid")
echo "   nginx, the tracker and punch services and coturn stopped"

say "9. NAT detection behind the routers of the NAT lab (coturn on its public side, 198.18.0.1 and .2)"
for type in open fullcone restricted portrestricted symmetric firewall blocked; do
  mkdir -p "$work/lab/$type/log"
  (cd "$work/lab/$type" && exec timeout -s TERM 30 "$natlab" "$type" -- "$bin" --path=cache --storage_total=16 \
    --log=log >out.txt 2>&1) &
  lab_pid=$!
  wait_for "$work/lab/$type/out.txt" "stun thread is exit" 200 || true
  kill -TERM "$lab_pid" 2>/dev/null || true
  wait "$lab_pid" 2>/dev/null || true
  found=$(grep -o 'my address is .*' "$work/lab/$type/out.txt" | head -1 || true)
  [ -z "$found" ] && found=$(grep -oiE 'blocked or could not reach STUN server' "$work/lab/$type/out.txt" | head -1 || true)
  printf '   %-15s %-40s user.ini: %s\n' "$type" "${found:-no result}" \
    "$(grep -h '^nat=' "$work/lab/$type/user.ini" 2>/dev/null || true)"
done

say "10. the P2P node reports the fetched file to the lab's tracker (a minute after its login), then stops"
# The three serving nodes reported it before; the fourth report of the keyid is the P2P node's.
p2p_reported=0
for _ in $(seq 1 700); do
  [ "$(grep -c "recv TRACKER_CMD_REPORT_REQ.* first_add=$lab_keyid" "$lab/tracker.txt" || true)" -ge 4 ] &&
    p2p_reported=1 && break
  sleep 0.1
done
grep "recv TRACKER_CMD_REPORT_REQ.* first_add=$lab_keyid" "$lab/tracker.txt" | sed -n 4p |
  sed -E 's/ platform=[0-9]+ version=[0-9]+ client_ver=[^ ]+ token_len=[0-9]+//; s/^/   service: /' || true
kill -TERM "$p2p_lab_pid" 2>/dev/null || true
lab_status=0
wait "$p2p_lab_pid" || lab_status=$?
# The child ends right after the node (it is told by the closed pipe and by its parent-death signal).
child_exit=0
wait_for "$lab/P/stdout.txt" "vantor-client is exit normal" 100 && child_exit=1
lab_lines P "is exit normal"
echo "   the lab stopped: the P2P node exited with status $lab_status, its child $([ "$child_exit" -eq 1 ] &&
  echo "with it" || echo "NOT cleanly")"

fetched=$(grep -c "download file .* ok, total" A/stdout.txt B/stdout.txt | awk -F: '{s+=$2} END {print s}')
evicted=$(grep -c "delete no upload file(" A/stdout.txt || true)
say "nodes exit status $status; $fetched of $((2 * ${#files[@]})) fetches; $evicted evicted; $ok of $checks downloads matched; vantor-get $get_rc; metrics $([ "$metrics_ok" -eq 1 ] && echo ok || echo MISSING); P2P node $([ "$p2p_ok" -eq 1 ] && echo ok || echo FAILED) (exit $lab_status); logs in $work/{A,B,p2p/*}/log"
[ "$status" -eq 0 ] && [ "$ok" -eq "$checks" ] && [ "$fetched" -eq $((2 * ${#files[@]})) ] && [ "$evicted" -ge 1 ] &&
  [ "$peers_ok" -eq 1 ] && [ "$reported" -eq 1 ] && [ "$get_rc" -eq 0 ] && [ "$p2p_ok" -eq 1 ] && [ "$p2p_reported" -eq 1 ] &&
  [ "$lab_status" -eq 0 ] && [ "$child_exit" -eq 1 ] && [ "$metrics_ok" -eq 1 ]
