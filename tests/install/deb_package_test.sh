# The Debian package built by cpack from this build: its files and modes, its
# control data, and the package installed, reinstalled, removed and purged by
# dpkg itself into a throwaway root (dpkg --root with --force-script-chrootless:
# the maintainer scripts run on the host with DPKG_ROOT set, which they honour;
# dependencies are not installed in that root, hence --force-depends).
# Configure creates the user and the directories, remove keeps cache, state
# and logs, a reinstall keeps them, purge deletes them.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "the maintainer scripts set owners: run as root"
for tool in cpack dpkg dpkg-deb useradd; do command -v $tool > /dev/null || skip "$tool is not installed"; done

(cd "$TMP" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/pkg") > "$TMP/cpack.log" 2>&1 \
  || { cat "$TMP/cpack.log"; fail "cpack"; finish; }
deb=$(ls "$TMP"/pkg/vantor_*.deb)
echo "package: $deb"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb" > "$TMP/contents"

# path and mode as tar lists them (-rwxr-xr-x root/root ... ./usr/bin/x)
expect_entry() {
  if grep -qE "^$2 root/root +[0-9]+ [0-9-]+ [0-9:]+ \.$1( |\$)" "$TMP/contents"; then ok "$2 $1"
  else fail "$1 not in the package as $2 root/root"; fi
}
expect_entry /usr/bin/vantor-server -rwxr-xr-x
expect_entry /usr/bin/vantor-get -rwxr-xr-x
expect_entry /usr/bin/vantor-cachetool -rwxr-xr-x
expect_entry /usr/lib/libvantor-client.so.1.0.3.22 -rw-r--r--
expect_entry /usr/lib/libvantor-client.so.1 lrwxrwxrwx
expect_entry /usr/lib/libvantor-client.so lrwxrwxrwx
expect_entry /usr/lib/libvantor-client.a -rw-r--r--
expect_entry /usr/include/vantor/vantor_sdk.h -rw-r--r--
expect_entry /usr/lib/pkgconfig/vantor-client.pc -rw-r--r--
expect_entry /lib/systemd/system/vantor.service -rw-r--r--
expect_entry /etc/default/vantor -rw-r--r--
if grep -qE '\./(usr/)?(local|tmp|var|home)' "$TMP/contents"; then fail "files outside the package layout: $(grep -E '\./(usr/)?(local|tmp|var|home)' "$TMP/contents")"; fi

mkdir -p "$TMP/ctl"
dpkg-deb -e "$deb" "$TMP/ctl"
[ "$(cat "$TMP/ctl/conffiles")" = "/etc/default/vantor" ] && ok "conffiles: /etc/default/vantor" || fail "conffiles: $(cat "$TMP/ctl/conffiles" 2>&1)"
for s in postinst prerm postrm; do expect_mode "$TMP/ctl/$s" 755; done
# libcurl is loaded at run time (no shlibdeps entry): its least version, the
# one with CURLOPT_PROTOCOLS_STR, is stated for both package names.
grep -qF "libcurl4 (>= 7.85.0) | libcurl4t64 (>= 7.85.0)" "$TMP/ctl/control" \
  && ok "depends on libcurl4 >= 7.85.0" || fail "no libcurl4 (>= 7.85.0) in Depends: $(grep '^Depends:' "$TMP/ctl/control")"
grep -q "^Depends:.*libprotobuf" "$TMP/ctl/control" && ok "depends on libprotobuf" || fail "no libprotobuf in Depends"

R=$TMP/root
# A minimal root: an empty dpkg database and the account files.
mkdir -p "$R/etc" "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates"
touch "$R/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$R/etc/passwd"
printf 'root:x:0:\n' > "$R/etc/group"
printf 'root:*:19000:0:99999:7:::\n' > "$R/etc/shadow"
printf 'root:*::\n' > "$R/etc/gshadow"
chmod 0640 "$R/etc/shadow" "$R/etc/gshadow"
dpkg_root() {
  dpkg --root="$R" --log="$TMP/dpkg.log" --force-script-chrootless --force-depends "$@" < /dev/null > "$TMP/dpkg.out" 2>&1 \
    || { cat "$TMP/dpkg.out"; fail "dpkg $* exited with status $?"; }
}

dpkg_root -i "$deb"
for f in usr/bin/vantor-server usr/bin/vantor-get usr/bin/vantor-cachetool; do expect_mode "$R/$f" 755; done
for f in usr/lib/libvantor-client.a usr/include/vantor/vantor_sdk.h usr/lib/pkgconfig/vantor-client.pc \
         lib/systemd/system/vantor.service etc/default/vantor; do expect_mode "$R/$f" 644; done
grep -q "^ExecStart=/usr/bin/vantor-server " "$R/lib/systemd/system/vantor.service" && ok "unit runs /usr/bin/vantor-server" \
  || fail "unit ExecStart: $(grep ExecStart "$R/lib/systemd/system/vantor.service")"
[ "$(PKG_CONFIG_PATH=$R/usr/lib/pkgconfig pkg-config --variable=prefix vantor-client | xargs realpath)" = "$R/usr" ] \
  && ok "pkg-config prefix resolves to the package's /usr" || fail "pkg-config prefix"

uid=$(awk -F: '$1 == "vantor" { print $3 }' "$R/etc/passwd")
gid=$(awk -F: '$1 == "vantor" { print $4 }' "$R/etc/passwd")
if [ -n "$uid" ] && [ "$uid" -lt 1000 ] && [ "$uid" -gt 0 ]; then ok "system user vantor ($uid)"; else fail "no system user vantor: $(cat "$R/etc/passwd")"; fi
grep -q '^vantor:x:[0-9]*:[0-9]*:[^:]*:/var/lib/vantor:/usr/sbin/nologin$' "$R/etc/passwd" && ok "home /var/lib/vantor, no login shell" \
  || fail "vantor's passwd line: $(grep '^vantor:' "$R/etc/passwd")"
grep -q "^vantor:x:$gid:" "$R/etc/group" && ok "group vantor" || fail "no group vantor"
for d in var/lib/vantor var/cache/vantor var/log/vantor; do
  expect_mode "$R/$d" 750
  [ "$(stat -c %u:%g "$R/$d")" = "$uid:$gid" ] && ok "/$d owned by vantor" || fail "/$d owned by $(stat -c %u:%g "$R/$d")"
done

# The node's data: a cache file, the state file, a log.
mkdir -p "$R/var/cache/vantor/ab"
echo cached > "$R/var/cache/vantor/ab/clip.mp4"
echo "[*]" > "$R/var/lib/vantor/user.ini"
echo line > "$R/var/log/vantor/vantor-server_20260101-000000.log"
keep_check() {
  for f in var/cache/vantor/ab/clip.mp4 var/lib/vantor/user.ini var/log/vantor/vantor-server_20260101-000000.log; do
    [ -f "$R/$f" ] && ok "$1 keeps /$f" || fail "$1 removed /$f"
  done
}
# Reinstall over itself (the upgrade path: prerm upgrade, postinst configure
# with the old version), then remove: nothing of the node's data is lost.
echo "VANTOR_STORAGE_TOTAL=4096" >> "$R/etc/default/vantor"
dpkg_root -i "$deb"
keep_check "reinstall"
[ "$(grep -c '^vantor:' "$R/etc/passwd")" = 1 ] && ok "one vantor user after reinstall" || fail "vantor user created twice"
grep -qx "VANTOR_STORAGE_TOTAL=4096" "$R/etc/default/vantor" && ok "reinstall keeps the edited /etc/default/vantor" \
  || fail "reinstall lost the edit of /etc/default/vantor"
dpkg_root -r vantor
keep_check "remove"
[ ! -e "$R/usr/bin/vantor-server" ] && ok "remove deletes the binaries" || fail "remove left /usr/bin/vantor-server"
[ -f "$R/etc/default/vantor" ] && ok "remove keeps the conffile" || fail "remove deleted /etc/default/vantor"
dpkg_root -P vantor
for d in var/lib/vantor var/cache/vantor var/log/vantor; do
  [ ! -e "$R/$d" ] && ok "purge removed /$d" || fail "purge left /$d"
done
[ ! -e "$R/etc/default/vantor" ] && ok "purge removed /etc/default/vantor" || fail "purge left /etc/default/vantor"
finish
