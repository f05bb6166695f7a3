# cmake --install into a temporary prefix gives the binaries, the SDK (shared
# library with its SONAME and a self-contained static archive, both exposing
# only the C functions; the header, a pkg-config file) and the unit; the example program
# builds against it through pkg-config, shared and static, and runs.
source "$(dirname "$0")/lib.sh"
P=$TMP/prefix
install_prefix "$P"

for f in bin/vantor-server bin/vantor-get bin/vantor-cachetool; do
  [ -x "$P/$f" ] && ok "$f" || fail "$f missing or not executable"
done
for f in lib/libvantor-client.a include/vantor/vantor_sdk.h lib/pkgconfig/vantor-client.pc \
         lib/systemd/system/vantor.service etc/default/vantor; do
  [ -f "$P/$f" ] && ok "$f" || fail "$f missing"
done
[ "$(readlink "$P/lib/libvantor-client.so")" = libvantor-client.so.1 ] && ok "libvantor-client.so -> .so.1" \
  || fail "libvantor-client.so does not point to libvantor-client.so.1"
so=$(readlink -f "$P/lib/libvantor-client.so")
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvantor-client.so.1 ] && ok "SONAME $soname" || fail "SONAME is '$soname'"

# The shared library exports exactly the header's functions and needs none of
# the tree's libraries (they are linked in).
exported=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBVWR]$/ { print $3 }' | sed 's/@.*//' | sort -u)
declared=$(grep -o 'vantor_[a-z_]*(' "$P/include/vantor/vantor_sdk.h" | tr -d '(' | sort -u)
[ "$exported" = "$declared" ] && ok "exports: $(echo $exported)" \
  || fail "exported symbols differ from the header's functions: $(diff <(echo "$exported") <(echo "$declared") | tr '\n' ' ')"
if readelf -d "$so" | grep NEEDED | grep -q vantor; then fail "the shared SDK needs a vantor library"; fi
# The static archive likewise defines only those globally (apart from the
# unique guard symbols of template function statics, which cannot be local).
archived=$(nm -g --defined-only "$P/lib/libvantor-client.a" | awk 'NF == 3 && $2 != "u" { print $3 }' | sort -u)
[ "$archived" = "$declared" ] && ok "the static archive defines only the header's functions" \
  || fail "the static archive's global symbols differ: $(diff <(echo "$archived") <(echo "$declared") | head -20 | tr '\n' ' ')"

export PKG_CONFIG_PATH=$P/lib/pkgconfig
flags=$(pkg-config --cflags --libs vantor-client) || fail "pkg-config --cflags --libs vantor-client"
echo "pkg-config: $flags"
cp -r "$SRC/examples/sdk_get" "$TMP/example"
make -C "$TMP/example" sdk_get static CFLAGS="-O2 -Wall -Wextra -Werror" > "$TMP/make.log" 2>&1 \
  || { cat "$TMP/make.log"; fail "the example does not build against the installed SDK"; finish; }
cat "$TMP/make.log"
if readelf -d "$TMP/example/sdk_get_static" | grep NEEDED | grep -q vantor-client; then
  fail "the static example still needs the shared SDK"
fi

# Both run against the installed tree only (the dynamic one through
# LD_LIBRARY_PATH), in a private network namespace (the SDK opens sockets),
# from a working directory of their own (state file and log). No tracker
# answers there: the shared one waits for the task to fail ("query peer
# failed", exit status 2, about 10 s), the static one for its own 2 s limit
# (exit status 3).
for exe in sdk_get sdk_get_static; do
  wd=$TMP/run-$exe; mkdir -p "$wd"
  url="http://cdn.example/movies/$exe.mp4"
  if [ $exe = sdk_get ]; then args=("$url" clip.out 60); want=2; result="result: failed: -1 query peer failed"
  else args=("$url" clip.out 2); want=3; result="result: timeout after 2 s (status 2), 0 bytes kept in clip.out"; fi
  status=0
  (cd "$wd" && LD_LIBRARY_PATH=$P/lib timeout 120 "$SRC/scripts/netns-run" "$TMP/example/$exe" "${args[@]}") \
    > "$wd/out.txt" 2>&1 || status=$?
  [ $status -eq $want ] && ok "$exe ran (exit status $status)" || fail "$exe exited with status $status, not $want"
  cat "$wd/out.txt"
  grep -qx "sdk version: 1.0.3.22" "$wd/out.txt" || fail "$exe: no version line"
  grep -q "^task stat: {\"$url\":{" "$wd/out.txt" || fail "$exe: the task's statistics text is missing"
  grep -qx "released" "$wd/out.txt" || fail "$exe: did not release"
  grep -qxF "$result" "$wd/out.txt" || fail "$exe: no line \"$result\""
  ls "$wd"/log/vantor-sdk_*.log > /dev/null 2>&1 || fail "$exe: no SDK log file in its log directory"
done
if [ "$(cd "$TMP/example" && LD_LIBRARY_PATH=$P/lib ldd sdk_get | awk '/libvantor-client/ { print $3 }')" \
     = "$P/lib/libvantor-client.so.1" ]; then
  ok "sdk_get loads the installed libvantor-client.so.1"
else
  fail "sdk_get does not load the installed library"
fi
finish
