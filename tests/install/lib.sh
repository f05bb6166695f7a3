# Helpers of the install tests: failures, temporary directories, the install
# into a temporary prefix. Sourced; $1 build directory, $2 source directory.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
TMP=$(mktemp -d /tmp/vantor-install-test.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
FAILS=0

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }
skip() { echo "SKIPPED: $*"; exit 77; }
finish() {
  if [ "$FAILS" -ne 0 ]; then echo "$FAILS check(s) failed"; exit 1; fi
  echo "all checks passed"
}
# expect_mode PATH MODE: the file exists with exactly that octal mode.
expect_mode() {
  if [ ! -e "$1" ]; then fail "$1 missing"; return; fi
  local m; m=$(stat -c %a "$1")
  [ "$m" = "$2" ] && ok "$1 mode $2" || fail "$1 has mode $m, want $2"
}
# Stripped, as the package installs it (binaries, shared library, and the
# static archive's debug sections).
install_prefix() {
  cmake --install "$BUILD" --strip --prefix "$1" > "$TMP/install.log" 2>&1 || { cat "$TMP/install.log"; fail "cmake --install"; finish; }
}
