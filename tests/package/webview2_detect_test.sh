#!/usr/bin/env bash
# The installer's WebView2 Runtime check (packaging/windows/webview2.nsh) under Wine, in a
# prefix of its own: compiles tests/package/webview2_probe.nsi, which runs the very macro the
# installer runs, and feeds it the EdgeUpdate keys a machine may hold (per machine, per user,
# none, and what an uninstalled runtime leaves: 0.0.0.0 or an empty version), one case at a
# time. About 10 s, most of it creating the prefix; a ctest of the windows preset
# (windows_installer_webview2).
#   webview2_detect_test.sh
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
client='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
# The runtime's key is a 32-bit one: on 64-bit Windows the machine's lies under WOW6432Node.
machine_key="HKLM\\SOFTWARE\\WOW6432Node\\$client"
user_key="HKCU\\Software\\$client"

# shellcheck source=tests/package/lib.sh
. "$here/lib.sh"

for tool in makensis "$wine" "$wineserver"; do
  command -v "$tool" >/dev/null || die "$tool is missing (packages nsis, wine64)"
done

private_wine_prefix

w() { timeout 120 "$wine" "$@"; }

timeout 300 makensis -V2 -DOUTFILE="$work/probe.exe" "$here/webview2_probe.nsi" >"$work/makensis.log" 2>&1 || {
  cat "$work/makensis.log" >&2
  die "makensis failed for the probe"
}
timeout 120 "$wine" wineboot -i >/dev/null 2>&1 || die "could not create the Wine prefix"
# One server for all the cases, so that each start costs well under a second.
"$wineserver" -p

set_key() {  # key, what: - no key, "key" the key without pv, "=<text>" pv set to <text>
  w reg delete "$1" /f >/dev/null 2>&1
  case "$2" in
    -) ;;
    key) w reg add "$1" /f >/dev/null 2>&1 || die "could not create $1" ;;
    =*) w reg add "$1" /v pv /t REG_SZ /d "${2#=}" /f >/dev/null 2>&1 || die "could not set $1 pv" ;;
  esac
}

# machine's pv | user's pv | what the check finds ("none": no runtime)
cases=(
  "-|-|none"
  "=120.0.2210.91|-|120.0.2210.91"
  "-|=121.0.2277.83|121.0.2277.83"
  "key|key|none"
  "=0.0.0.0|-|none"
  "-|=|none"
  "=|=0.0.0.0|none"
  "=0.0.0.0|=121.0.2277.83|121.0.2277.83"
  "=|=121.0.2277.83|121.0.2277.83"
)
for c in "${cases[@]}"; do
  IFS='|' read -r machine user expected <<<"$c"
  set_key "$machine_key" "$machine"
  set_key "$user_key" "$user"
  rm -f "$work/detected.txt"
  w "$work/probe.exe" || fail "machine $machine, user $user: the probe failed"
  got="$(cat "$work/detected.txt" 2>/dev/null)" || {
    fail "machine $machine, user $user: the probe wrote nothing"
    continue
  }
  [ "$got" = "$expected" ] || fail "machine $machine, user $user: found '$got', expected '$expected'"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "webview2 detection checks passed (${#cases[@]} cases)"
