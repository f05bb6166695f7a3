# The installed unit passes systemd-analyze verify without a word, carries
# the settings an operator relies on, takes the same defaults as
# /etc/default/vantor, and its command line, composed from the environment
# file as systemd composes it, starts the node, which stops in an orderly way
# on the unit's kill signal well within TimeoutStopSec.
source "$(dirname "$0")/lib.sh"
P=$TMP/prefix
install_prefix "$P"
unit=$P/lib/systemd/system/vantor.service
env_file=$P/etc/default/vantor

# Settings the service must keep.
for line in "User=vantor" "WorkingDirectory=/var/lib/vantor" "Restart=on-failure" "KillSignal=SIGTERM" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "PrivateTmp=yes" \
            "ReadWritePaths=/var/lib/vantor /var/cache/vantor /var/log/vantor" \
            "RestrictAddressFamilies=AF_INET AF_UNIX" "EnvironmentFile=-/etc/default/vantor"; do
  grep -qx "$line" "$unit" && ok "$line" || fail "unit lacks '$line'"
done
grep -q "^ExecStart=$P/bin/vantor-server " "$unit" && ok "ExecStart names the installed binary" \
  || fail "ExecStart does not name $P/bin/vantor-server"

# The unit's Environment= defaults and the environment file agree.
unit_defaults=$(sed -n 's/^Environment=//p' "$unit" | tr ' ' '\n' | sort)
file_defaults=$(grep -E '^VANTOR_[A-Z_]+=' "$env_file" | sort)
[ "$unit_defaults" = "$file_defaults" ] && ok "same defaults in the unit and the environment file" \
  || fail "defaults differ: $(diff <(echo "$unit_defaults") <(echo "$file_defaults") | tr '\n' ' ')"

if command -v systemd-analyze > /dev/null; then
  out=$(systemd-analyze verify "$unit" 2>&1) && rc=0 || rc=$?
  if [ "$rc" -eq 0 ] && [ -z "$out" ]; then ok "systemd-analyze verify is clean"
  else fail "systemd-analyze verify (status $rc): $out"; fi
else
  echo "NOTE: systemd-analyze is not installed: the unit was not verified"
fi

# The command line as systemd builds it: ${VAR} from the environment file,
# $VANTOR_OPTS split into words; the node's directories moved below $TMP.
set -a; source "$env_file"; set +a
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
exec_line=${exec_line//\/var\/cache\/vantor/$TMP/cache}
exec_line=${exec_line//\/var\/log\/vantor/$TMP/log}
cmd=$(eval "echo $exec_line")
echo "command: $cmd"
stop_timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
kill_sig=$(sed -n 's/^KillSignal=SIG//p' "$unit")
mkdir -p "$TMP/state"
# The node runs in a private network namespace in its working directory; the
# stop is timed against the unit's TimeoutStopSec (the node must not be killed).
cat > "$TMP/run.sh" <<RUN
cd "$TMP/state"
$cmd > "$TMP/node.out" 2>&1 &
pid=\$!
for i in \$(seq 1 100); do
  grep -q "vantor-server is running" "$TMP/node.out" && ls "$TMP"/log/vantor-server_*.log > /dev/null 2>&1 && break
  sleep 0.1
done
sleep 1
kill -$kill_sig \$pid
for i in \$(seq 1 $((stop_timeout * 10))); do
  kill -0 \$pid 2> /dev/null || break
  sleep 0.1
done
if kill -0 \$pid 2> /dev/null; then kill -KILL \$pid; echo "still running after ${stop_timeout}s"; exit 3; fi
wait \$pid
RUN
if "$SRC/scripts/netns-run" bash "$TMP/run.sh"; then ok "node started from the unit's command line and stopped with status 0"
else fail "node run or stop failed (status $?)"; fi
cat "$TMP/node.out"
grep -q "vantor-server is running" "$TMP/node.out" || fail "the node did not start (usage text?)"
grep -q "vantor-server is exit normal" "$TMP/node.out" || fail "no orderly stop"
[ -d "$TMP/cache" ] && ok "cache directory created" || fail "no cache directory"
ls "$TMP"/log/vantor-server_*.log > /dev/null 2>&1 && ok "log file in the log directory" || fail "no log file"
finish
