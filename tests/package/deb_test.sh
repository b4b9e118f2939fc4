#!/usr/bin/env bash
# The Debian packages end to end: builds them (scripts/package deb) twice in the same folder,
# with the development stand-in and then with a product supervisor (NESTORA_SUPERVISOR_EXE, a
# copy of /bin/true; the folder is set back to the stand-in after), runs lintian (an E: line
# fails, W: lines are shown), checks their control data and contents, and, only as root,
# installs the shell and the stand-in, starts /usr/bin/nestora-desktop headless in a scratch
# HOME (and a network namespace of its own, so a running copy of the program does not matter),
# checks from its log that it found the supervisor beside the real file, stops it with SIGTERM,
# has the in-place updater offered a signed newer supervisor for the installed one (it must
# step aside, and dpkg --verify must find the package unchanged), installs the product's
# supervisor package in the stand-in's place, and removes and purges the packages again.
#   deb_test.sh <source folder> <deb build folder> [<inplace_shell test helper>]
set -uo pipefail

src="$1"
build="$2"
inplace="${3:-}"
lib=/usr/lib/nestora-desktop
shell_pkg=zav-nestora-desktop
dev_pkg=zav-nestora-desktop-dev-supervisor
sup_pkg=zav-nestora-desktop-supervisor

# shellcheck source=tests/package/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

work="$(mktemp -d)"
installed_here=0
shell_pid=""
host_pid=""
cleanup() {
  if [ -n "$shell_pid" ] && kill -0 "$shell_pid" 2>/dev/null; then kill -KILL "$shell_pid" 2>/dev/null; fi
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; fi
  if [ "$installed_here" = 1 ]; then
    dpkg_retry --purge "$sup_pkg" "$dev_pkg" "$shell_pkg" >/dev/null || echo "could not remove the packages" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg waits for no one: another install on this machine holds its lock for a while.
dpkg_retry() {
  local i
  for i in $(seq 1 60); do
    if dpkg "$@" >"$work/dpkg.out" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.out" || { cat "$work/dpkg.out" >&2; return 1; }
    sleep 2
  done
  cat "$work/dpkg.out" >&2
  return 1
}

# A signed release of a newer supervisor on loopback (a copy of /bin/true, signed with a key
# made here), with a control plane that answers stop-all, offered to the in-place updater for
# the supervisor the package installed.
inplace_check() {
  local site="$work/site" port="" pub out
  mkdir -p "$site"
  cp /bin/true "$site/zav-nestora"
  minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null 2>&1 || { fail "minisign -G failed"; return; }
  minisign -S -s "$work/release.key" -m "$site/zav-nestora" -x "$work/zav-nestora.minisig" >/dev/null 2>&1 ||
    { fail "minisign -S failed"; return; }
  python3 -c '
import http.server, sys
site, port_file = sys.argv[1:3]
class Host(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=site, **k)
    def do_POST(self):
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
__import__("os").rename(port_file + ".tmp", port_file)
server.serve_forever()
' "$site" "$work/port" &
  host_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port="$(cat "$work/port" 2>/dev/null)"
  [ -n "$port" ] || { fail "the release host did not start"; return; }
  printf '{"version":"9.9.9","supervisor":{"platforms":{"linux-x86_64":{"url":"http://127.0.0.1:%s/zav-nestora","signature":"%s"}}}}' \
    "$port" "$(base64 -w0 "$work/zav-nestora.minisig")" >"$site/latest.json"
  pub="$(base64 -w0 "$work/release.pub")"
  out="$(timeout 120 "$inplace" "http://127.0.0.1:$port" "$pub" "$lib/zav-nestora" 2>&1)"
  [ "$out" = "NotApplicable: installed by the system package manager; update it there" ] ||
    fail "the in-place updater did not step aside for the package's supervisor: $out"
  out="$(dpkg --verify "$dev_pkg" 2>&1)"
  [ -z "$out" ] || fail "dpkg --verify $dev_pkg after the in-place check: $out"
  kill "$host_pid" 2>/dev/null
  wait "$host_pid" 2>/dev/null
  host_pid=""
}

# ---- build: one build of the folder at a time ----
# Both runs take one time stamp, so the shell package must come out the same bytes from each.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(date +%s)}"
fake_supervisor="$work/product-supervisor"
cp /bin/true "$fake_supervisor"
mkdir -p "$(dirname "$build")"
# A folder left naming a product supervisor (a run stopped halfway) is set back first.
flock -w 1500 "$build.lock" bash -c '
  src=$1 build=$2 out=$3 fake=$4
  reset() { cmake -S "$src" -B "$build" -DNESTORA_SUPERVISOR_EXE= >/dev/null; }
  if [ -f "$build/CMakeCache.txt" ]; then reset || exit 1; fi
  "$src/scripts/package" deb "$build" "$out/dev" >"$out/dev.debs" || exit 1
  cmake -S "$src" -B "$build" -DNESTORA_SUPERVISOR_EXE="$fake" >/dev/null &&
    "$src/scripts/package" deb "$build" "$out/product" >"$out/product.debs"
  status=$?
  reset || exit 1
  exit "$status"
' sh "$src" "$build" "$work" "$fake_supervisor" 2>"$work/build.log" ||
  { tail -n 40 "$work/build.log" >&2; die "scripts/package deb failed"; }
# find_deb <list of package paths> <package name>: the one path of that package.
find_deb() {
  local found
  found="$(grep -E "/$2_[^/]*\.deb\$" "$1")"
  [ -n "$found" ] && [ "$(wc -l <<<"$found")" = 1 ] || die "no single $2 package among: $(tr '\n' ' ' <"$1")"
  echo "$found"
}
shell_deb="$(find_deb "$work/dev.debs" "$shell_pkg")" || exit 1
dev_deb="$(find_deb "$work/dev.debs" "$dev_pkg")" || exit 1
sup_deb="$(find_deb "$work/product.debs" "$sup_pkg")" || exit 1
[ "$(wc -l <"$work/dev.debs")" = 2 ] || fail "the stand-in build made other packages: $(tr '\n' ' ' <"$work/dev.debs")"
[ "$(wc -l <"$work/product.debs")" = 2 ] || fail "the product build made other packages: $(tr '\n' ' ' <"$work/product.debs")"
cmp -s "$shell_deb" "$(find_deb "$work/product.debs" "$shell_pkg")" ||
  fail "$shell_pkg differs between the stand-in and the product build (or between two runs)"
version="$(sed -n 's/^NESTORA_VERSION:STRING=//p' "$build/CMakeCache.txt")"
revision="$(sed -n 's/^NESTORA_DEB_REVISION:STRING=//p' "$build/CMakeCache.txt")"
echo "packages: $shell_deb $dev_deb $sup_deb (version $version-$revision)"

# ---- lintian ----
command -v lintian >/dev/null || die "lintian is missing (scripts/deps installs it)"
lintian --tag-display-limit 0 "$shell_deb" "$dev_deb" "$sup_deb" >"$work/lintian.out" 2>&1
grep '^W: ' "$work/lintian.out"
if grep -q '^E: ' "$work/lintian.out"; then
  grep '^E: ' "$work/lintian.out" >&2
  fail "lintian reports errors"
fi

# ---- control data ----
field() { dpkg-deb -f "$1" "$2"; }
expect_field() {  # package, field, expected value
  local got
  got="$(field "$1" "$2")"
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is '$got', expected '$3'"
}
for deb in "$shell_deb" "$dev_deb" "$sup_deb"; do
  expect_field "$deb" Version "$version-$revision"
  expect_field "$deb" Architecture amd64
  expect_field "$deb" Priority optional
  [ -n "$(field "$deb" Section)" ] || fail "$(basename "$deb"): no Section"
  [[ "$(field "$deb" Maintainer)" =~ ^ZAV\ Nestora\ \<[^@\>]+@zav\.dev\>$ ]] || fail "$(basename "$deb"): Maintainer '$(field "$deb" Maintainer)'"
  [[ "$(field "$deb" Depends)" == *"libc6"* ]] || fail "$(basename "$deb"): Depends not computed: '$(field "$deb" Depends)'"
done
expect_field "$shell_deb" Package "$shell_pkg"
# Loaded at run time, so not computed: declared by hand.
for dep in libcurl4 libarchive13; do
  [[ ", $(field "$shell_deb" Depends)" == *", $dep "* ]] || fail "$shell_pkg: Depends lacks $dep: '$(field "$shell_deb" Depends)'"
done
expect_field "$dev_deb" Package "$dev_pkg"
[[ "$(field "$shell_deb" Description)" == *"desktop wrapper (tray + auto-update)"* ]] || fail "$shell_pkg: Description"
expect_field "$sup_deb" Package "$sup_pkg"
for deb in "$dev_deb" "$sup_deb"; do
  [[ "$(field "$deb" Depends)" == *"$shell_pkg (= $version-$revision)"* ]] || fail "$(basename "$deb"): does not depend on its shell package"
done
# The product's supervisor takes the stand-in's place (the same file).
expect_field "$sup_deb" Conflicts "$dev_pkg"
expect_field "$sup_deb" Replaces "$dev_pkg"
[[ "$(field "$sup_deb" Description)" == "ZAV Nestora supervisor"* ]] || fail "$sup_pkg: Description"
dpkg-deb --info "$shell_deb" conffiles >"$work/conffiles" 2>/dev/null || true
grep -qx /etc/xdg/autostart/zav-nestora.desktop "$work/conffiles" || fail "$shell_pkg: the autostart entry is not a conffile"

# ---- contents ----
dpkg-deb -c "$shell_deb" | awk '{ p = $6; for (i = 7; i <= NF; i++) p = p " " $i; print substr($1, 1, 1) " " p }' >"$work/shell.list"
dpkg-deb -c "$dev_deb" | awk '{ print substr($1, 1, 1) " " $6 }' >"$work/dev.list"
dpkg-deb -c "$sup_deb" | awk '{ print substr($1, 1, 1) " " $6 }' >"$work/sup.list"
expect_entry() {  # list, type (- l d), path as dpkg-deb shows it
  grep -qxF -e "$2 ./$3" "$1" || fail "$(basename "$1" .list) package lacks $2 /$3"
}
expect_entry "$work/shell.list" - "usr/lib/nestora-desktop/nestora-desktop"
expect_entry "$work/shell.list" l "usr/bin/nestora-desktop -> ../lib/nestora-desktop/nestora-desktop"
expect_entry "$work/shell.list" - "usr/share/applications/zav-nestora.desktop"
expect_entry "$work/shell.list" - "etc/xdg/autostart/zav-nestora.desktop"
for size in 16 22 24 32 48 64 128 256; do
  expect_entry "$work/shell.list" - "usr/share/icons/hicolor/${size}x${size}/apps/zav-nestora.png"
done
expect_entry "$work/shell.list" - "usr/share/icons/hicolor/scalable/apps/zav-nestora.svg"
expect_entry "$work/shell.list" - "usr/share/doc/$shell_pkg/copyright"
expect_entry "$work/shell.list" - "usr/share/doc/$shell_pkg/changelog.Debian.gz"
expect_entry "$work/shell.list" - "usr/share/man/man1/nestora-desktop.1.gz"
if [ -x "$build/bin/nestora-webview" ]; then
  expect_entry "$work/shell.list" - "usr/lib/nestora-desktop/nestora-webview"
fi
expect_entry "$work/dev.list" - "usr/lib/nestora-desktop/zav-nestora"
expect_entry "$work/dev.list" - "usr/share/doc/$dev_pkg/copyright"
expect_entry "$work/dev.list" - "usr/share/doc/$dev_pkg/changelog.Debian.gz"
for doc in copyright changelog.Debian.gz; do
  expect_entry "$work/sup.list" - "usr/share/doc/$sup_pkg/$doc"
done
# Each supervisor package carries its program in the slot and no other program.
for list in dev sup; do
  programs="$(grep -E '^[-l] \./usr/(lib|bin|sbin)/' "$work/$list.list")"
  [ "$programs" = "- ./usr/lib/nestora-desktop/zav-nestora" ] || fail "$list package's programs: $programs"
done
# The shell package never carries a supervisor, and no package marks a folder as one the
# program may replace itself.
grep -q 'zav-nestora$' <(grep '^- ./usr/lib/' "$work/shell.list") && fail "$shell_pkg carries a supervisor"
grep -q 'nestora-install' "$work/shell.list" "$work/dev.list" "$work/sup.list" && fail "a package carries the self-update marker"

dpkg-deb -x "$sup_deb" "$work/product-root"
cmp -s "$work/product-root$lib/zav-nestora" "$fake_supervisor" || fail "$sup_pkg: the slot does not hold NESTORA_SUPERVISOR_EXE as it is"
dpkg-deb -x "$shell_deb" "$work/root"
dpkg-deb -x "$dev_deb" "$work/root"
# This build's programs ship without debug information, each linking to its own file in
# <build>/debug (name and CRC, as gdb checks them).
for exe in "$work/root$lib"/*; do
  [ -L "$exe" ] && continue
  name="$(basename "$exe")"
  readelf -S "$exe" | grep -qE '\.symtab|\.debug_' && fail "$name is not stripped"
  objcopy --dump-section .gnu_debuglink="$work/debuglink" "$exe" "$work/scratch" 2>/dev/null ||
    { fail "$name has no debug link"; continue; }
  python3 -c '
import struct, sys, zlib
link, debug_dir, name = sys.argv[1:4]
data = open(link, "rb").read()
target = data.split(b"\0")[0].decode()
if target != name + ".debug":
    sys.exit(f"{name} links to {target}")
try:
    crc = zlib.crc32(open(f"{debug_dir}/{target}", "rb").read())
except OSError as e:
    sys.exit(f"{name}: {e}")
if struct.unpack("<I", data[-4:])[0] != crc:
    sys.exit(f"{name}: its debug link does not match {debug_dir}/{target}")
' "$work/debuglink" "$build/debug" "$name" || fail "$name: debug link"
done
if command -v desktop-file-validate >/dev/null; then
  for entry in usr/share/applications/zav-nestora.desktop etc/xdg/autostart/zav-nestora.desktop; do
    desktop-file-validate "$work/root/$entry" || fail "/$entry does not validate"
  done
fi
grep -qx 'X-GNOME-Autostart-enabled=true' "$work/root/etc/xdg/autostart/zav-nestora.desktop" ||
  fail "the autostart entry lacks X-GNOME-Autostart-enabled=true"
zcat "$work/root/usr/share/doc/$shell_pkg/changelog.Debian.gz" | head -n 1 | grep -qF "$shell_pkg ($version-$revision)" ||
  fail "the changelog's first entry is not this version"

# ---- install, start, stop, remove (root only) ----
if [ "$(id -u)" != 0 ]; then
  echo "not root: the install check is skipped"
elif dpkg-query -W -f='${Status}' "$shell_pkg" 2>/dev/null | grep -q 'ok installed'; then
  echo "$shell_pkg is already installed on this machine: the install check is skipped"
else
  installed_here=1
  dpkg_retry -i "$shell_deb" "$dev_deb" || die "dpkg -i failed"
  [ "$(readlink -f /usr/bin/nestora-desktop)" = "$lib/nestora-desktop" ] ||
    fail "/usr/bin/nestora-desktop resolves to '$(readlink -f /usr/bin/nestora-desktop)'"

  # The installed shell is the product as shipped: its supervisor binds the services' fixed
  # ports, which a copy of the program running on this machine may hold. It runs in a network
  # namespace of its own (root may make one), with only its loopback, brought up; where none
  # can be made the start check is skipped, since it could not tell a fault from a port taken.
  if unshare -n ip link set lo up 2>/dev/null; then
    home="$work/home"
    mkdir -p "$home"
    (cd "$home" && exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
      env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" NO_COLOR=1 PATH=/usr/bin:/bin \
      nestora-desktop </dev/null >"$work/shell.out" 2>&1) &
    shell_pid=$!
    log="$home/.zav/data/nestora/desktop/desktop.log.$(date -u +%F)"
    up=0
    for _ in $(seq 1 300); do  # 30 s
      if grep -q ' INFO supervisor: zav-nestora: services running' "$log" 2>/dev/null; then up=1; break; fi
      kill -0 "$shell_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ "$up" = 1 ] || fail "the services did not come up"
    grep -qF "spawning supervisor path=$lib/zav-nestora" "$log" 2>/dev/null ||
      fail "the shell did not start the supervisor beside its real file"
    grep -qF "in-place update target verified — spawn and replace point to the same binary path=$lib/zav-nestora" "$log" 2>/dev/null ||
      fail "spawn and replace targets differ"

    kill -TERM "$shell_pid" 2>/dev/null
    code=""
    for _ in $(seq 1 300); do  # 30 s
      if ! kill -0 "$shell_pid" 2>/dev/null; then
        wait "$shell_pid"
        code=$?
        break
      fi
      sleep 0.1
    done
    if [ -z "$code" ]; then
      fail "nestora-desktop did not end within 30 s of SIGTERM"
    elif [ "$code" != 0 ]; then
      fail "nestora-desktop ended with code $code after SIGTERM"
    fi
    shell_pid=""
    pgrep -f "^$lib/zav-nestora" >/dev/null && fail "the supervisor outlived the shell"
    if [ "$failures" -gt 0 ]; then
      echo "--- log ---" >&2
      cat "$log" >&2 2>/dev/null || cat "$work/shell.out" >&2
    fi
  else
    echo "no network namespace could be made (unshare -n, ip): the start check is skipped"
  fi
  if [ -n "$inplace" ]; then
    inplace_check
  else
    echo "no inplace_shell helper given: the in-place check is skipped"
  fi

  # The product's supervisor installed over the stand-in: dpkg removes the stand-in.
  if dpkg_retry -i "$sup_deb"; then
    dpkg-query -W -f='${Status}' "$dev_pkg" 2>/dev/null | grep -q 'ok installed' &&
      fail "$dev_pkg is still installed beside $sup_pkg"
    cmp -s "$lib/zav-nestora" "$fake_supervisor" || fail "the slot does not hold $sup_pkg's supervisor"
    out="$(dpkg --verify "$sup_pkg" 2>&1)"
    [ -z "$out" ] || fail "dpkg --verify $sup_pkg: $out"
  else
    fail "dpkg -i $sup_pkg over $dev_pkg failed"
  fi

  # Removal keeps the autostart entry (a conffile) until purge: it must then start nothing.
  dpkg_retry -r "$sup_pkg" "$dev_pkg" "$shell_pkg" || fail "dpkg -r failed"
  [ -e /usr/bin/nestora-desktop ] && fail "/usr/bin/nestora-desktop is left after removal"
  [ -e "$lib" ] && fail "$lib is left after removal"
  autostart=/etc/xdg/autostart/zav-nestora.desktop
  if [ -e "$autostart" ]; then
    try_exec="$(sed -n 's/^TryExec=//p' "$autostart")"
    if [ -z "$try_exec" ] || PATH=/usr/local/bin:/usr/bin:/bin command -v "$try_exec" >/dev/null; then
      fail "after removal $autostart still starts a program with every session"
    fi
  fi
  installed_here=0
  dpkg_retry --purge "$sup_pkg" "$dev_pkg" "$shell_pkg" || fail "dpkg --purge failed"
  [ -e "$autostart" ] && fail "$autostart is left after purge"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
