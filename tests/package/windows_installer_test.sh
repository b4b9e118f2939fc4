#!/usr/bin/env bash
# The Windows installer end to end under Wine, in a prefix of its own: builds the installer
# from a program folder with makensis, installs it silently and checks the files, the
# Start-menu shortcut, the sign-in start and the uninstall entry; installs again while the
# shell's mutex is held (let go after a few seconds: it waits and succeeds; held throughout:
# it gives up after its wait and fails) and while a program file is locked (fails); installs a
# stand-in shell with /RUN and sees it started, and, with a program file locked, sees a failed
# /RUN install start the installed shell again with its reason in the data folder; refuses
# install folders too long for the program and installs into the longest allowed; uninstalls
# beside a locked program file (fails, removes nothing, keeps the registration) and silently,
# then checks that only the user's data folder is left.
#   windows_installer_test.sh <program folder> [<installer_hold.exe> [<setup.exe>]]
# The program folder holds nestora-desktop.exe and zav-nestora.exe, maybe WebView2Loader.dll
# and doc\. installer_shell.exe, the stand-in shell, sits beside installer_hold.exe; without
# installer_hold.exe the script compiles both (tests/platform/windows/helpers/) with
# mingw-w64. Without setup.exe it builds the installer of the program folder with makensis
# (the build's own is build/windows/installer/, made from its payload/ folder).
# NESTORA_VERSION overrides the version built in.
# Takes about two minutes, 30 s of it the installer's wait on a shell that does not
# quit; a ctest of the windows preset (tests/windows.cmake).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
[ $# -ge 1 ] && [ -d "$1" ] || {
  echo "usage: $0 <program folder> [<installer_hold.exe> [<setup.exe>]]" >&2
  exit 2
}
payload="$(cd "$1" && pwd)"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
product="ZAV Nestora"
mutex="ZAV.Nestora.Desktop.Running"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
# The installer's exit codes (installer.nsi).
exit_still_running=3
exit_file_write=4
exit_folder_too_long=6
# The longest install folder the installer accepts, in UTF-16 units.
max_folder_chars=200

# shellcheck source=tests/package/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
holders=()
cleanup() {
  local pid
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
  [ -d "$WINEPREFIX" ] && timeout 30 "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

for tool in makensis "$wine" "$wineserver"; do
  command -v "$tool" >/dev/null || die "$tool is missing (packages nsis, wine64)"
done

w() { timeout 120 "$wine" "$@"; }
now_ms() { date +%s%3N; }
# Prints a command's output without the CR of Windows line ends.
unix_lines() { tr -d '\r'; }

hold="${2:-}"
if [ -z "$hold" ]; then
  hold="$work/installer_hold.exe"
  for helper in installer_hold installer_shell; do
    flags=()
    [ "$helper" = installer_shell ] && flags=(-mwindows)
    x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -DUNICODE -D_UNICODE -municode -static "${flags[@]}" \
      "$src/tests/platform/windows/helpers/$helper.cpp" -o "$work/$helper.exe" ||
      die "could not build $helper.exe"
  done
fi
[ -f "$hold" ] || die "no helper at $hold"
shell_standin="$(dirname "$hold")/installer_shell.exe"
[ -f "$shell_standin" ] || die "no stand-in shell beside $hold"

version="${NESTORA_VERSION:-$(sed -n 's/^project(nestora_desktop VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")}"
[ -n "$version" ] || die "no version: set NESTORA_VERSION"

# ---- build: the real program and a stand-in shell that shows whether it was started ----
build_installer() {  # program folder, version, output
  timeout 300 makensis -V2 -DVERSION="$2" -DPAYLOAD="$1" -DOUTFILE="$3" \
    "$src/packaging/windows/installer.nsi" >"$3.log" 2>&1 || {
    cat "$3.log" >&2
    die "makensis failed for $1"
  }
}
standin="$work/standin"
mkdir -p "$standin"
cp "$shell_standin" "$standin/nestora-desktop.exe"
cp "$hold" "$standin/zav-nestora.exe"
next_version="$version.1"  # any other version will do; this one builds as x.y.z.0
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+) ]] &&
  next_version="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"
setup="${3:-}"
if [ -z "$setup" ]; then
  setup="$work/zav-nestora-setup.exe"
  build_installer "$payload" "$version" "$setup"
fi
[ -f "$setup" ] || die "no installer at $setup"
build_installer "$standin" "$next_version" "$work/standin-setup.exe"

timeout 120 "$wine" wineboot -i >/dev/null 2>&1 || die "could not create the Wine prefix"
mapfile -t folders < <(w cmd /c 'echo %LOCALAPPDATA%& echo %APPDATA%& echo %USERPROFILE%' | unix_lines)
[ "${#folders[@]}" -eq 3 ] || die "could not read the user's folders: ${folders[*]}"
# What an update that failed leaves for the shell it starts again.
report="$(w winepath -u "${folders[2]}\\.zav\\data\\nestora\\desktop\\update-failed" | unix_lines)"
[ -n "$report" ] || die "winepath gave no Unix path for the update report"
inst_win="${folders[0]}\\Programs\\$product"
unix_path() { w winepath -u "$1" | unix_lines; }
inst="$(unix_path "$inst_win")"
shortcut="$(unix_path "${folders[1]}\\Microsoft\\Windows\\Start Menu\\Programs\\$product.lnk")"
data="$(unix_path "${folders[2]}\\.zav")"
[ -n "$inst" ] && [ -n "$shortcut" ] && [ -n "$data" ] || die "winepath gave no Unix paths"

reg_value() {  # key, value name: prints the data, or fails when the value is missing
  w reg query "$1" /v "$2" 2>/dev/null | unix_lines | sed -n "s/^    $2    REG_[A-Z_]*    //p" | grep .
}
expect_reg() {  # key, value name, expected data
  local got
  got="$(reg_value "$1" "$2")" || {
    fail "$1 has no value '$2'"
    return
  }
  [ "$got" = "$3" ] || fail "$1 '$2' is '$got', expected '$3'"
}

# The processes of this test's Wine prefix: their ids, and their command lines.
prefix_pids() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${p#/proc/}"
  done
}
command_line() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null; }
# A line each, with their age, for a failure's report.
prefix_processes() {
  local pid
  for pid in $(prefix_pids); do
    printf '  %s (%s s): %s\n' "$pid" "$(ps -o etimes= -p "$pid" | tr -d ' ')" "$(command_line "$pid")"
  done
}

# An uninstaller started without _?= runs on from a copy in the temporary folder
# (~nsu*.tmp) and its first process ends at once. This waits up to 30 s for the copy to end:
# it removes the folder before the shortcut and the registration.
wait_uninstaller() {
  local _ pid running
  for _ in $(seq 1 300); do
    running=0
    for pid in $(prefix_pids); do
      [[ "$(command_line "$pid")" == *'\~nsu'*'.tmp'* ]] && running=1
    done
    [ "$running" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

# Starts installer_hold in the background and returns once it holds.
start_hold() {  # name for its output, arguments...
  local out="$work/$1.out"
  shift
  timeout 120 "$wine" "$hold" "$@" >"$out" 2>&1 &
  holders+=($!)
  local i
  for i in $(seq 1 300); do  # 30 s
    grep -q holding "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$out" >&2
  echo "the prefix runs:" >&2
  prefix_processes >&2
  die "installer_hold $* did not take hold"
}

install() {  # installer, arguments...: sets $code and $took_ms
  local started
  started="$(now_ms)"
  w "$@"
  code=$?
  took_ms=$(($(now_ms) - started))
}

# ---- a fresh silent install ----
install "$setup" /S
[ "$code" = 0 ] || die "the silent install ended with $code"
installed=(nestora-desktop.exe zav-nestora.exe)
[ -f "$payload/WebView2Loader.dll" ] && installed+=(WebView2Loader.dll)
for f in "${installed[@]}"; do
  cmp -s "$payload/$f" "$inst/$f" || fail "$f is not installed as in the program folder"
done
[ -f "$payload/WebView2Loader.dll" ] || [ ! -e "$inst/WebView2Loader.dll" ] || fail "WebView2Loader.dll came from nowhere"
if [ -d "$payload/doc" ]; then
  diff -r "$payload/doc" "$inst/doc" >/dev/null || fail "doc\\ is not installed as in the program folder"
fi
# The marker that lets the program's updates run the installer over this folder again.
grep -q "^nestora-desktop.exe $version: " "$inst/.nestora-install" 2>/dev/null || fail "no install marker for $version"
[ -f "$inst/uninstall.exe" ] || fail "no uninstall.exe"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
expect_reg "$run_key" "$product" "\"$inst_win\\nestora-desktop.exe\""
expect_reg "$uninstall_key" DisplayName "$product"
expect_reg "$uninstall_key" DisplayVersion "$version"
expect_reg "$uninstall_key" Publisher "ZAV"
expect_reg "$uninstall_key" InstallLocation "$inst_win"
expect_reg "$uninstall_key" UninstallString "\"$inst_win\\uninstall.exe\""
expect_reg "$uninstall_key" QuietUninstallString "\"$inst_win\\uninstall.exe\" /S"
expect_reg "$uninstall_key" NoModify 0x1
expect_reg "$uninstall_key" NoRepair 0x1
[ -e "$data/started-by-installer" ] && fail "something wrote into the data folder"

# ---- the shell quits a few seconds late: the installer waits, then replaces ----
start_hold late-shell mutex "$mutex" 3000
install "$setup" /S
[ "$code" = 0 ] || fail "install after the shell let go ended with $code"
[ "$took_ms" -ge 2500 ] || fail "the installer did not wait for the shell (took $took_ms ms)"
wait "${holders[-1]}"

# ---- the shell does not quit: the installer gives up after about 30 s, touching nothing ----
start_hold stuck-shell mutex "$mutex" 90000
# The change time, which no writer can set back (the installer keeps the files' own times).
changed() { stat -c %z "$inst/$1"; }
before="$(changed nestora-desktop.exe)"
install "$setup" /S
[ "$code" = "$exit_still_running" ] || fail "install beside a shell that stays ended with $code, expected $exit_still_running"
[ "$took_ms" -ge 29000 ] && [ "$took_ms" -le 60000 ] || fail "the installer waited $took_ms ms, expected about 30 s"
[ "$(changed nestora-desktop.exe)" = "$before" ] || fail "the installer wrote files while the shell ran"
kill "${holders[-1]}" 2>/dev/null
wait "${holders[-1]}" 2>/dev/null

# ---- a program file that cannot be written fails even silently ----
# The mutex is abandoned now (its holder was killed): the installer must take that as let go.
# A locked program file is found before anything is written (a new shell beside an old
# supervisor would be worse than the old pair), the uninstaller too. A locked program file is
# tried again for a few seconds first (a program that was just let go).
locked=(zav-nestora.exe uninstall.exe)
for f in "${locked[@]}"; do
  start_hold locked-file file "$inst_win\\${f//\//\\}" 60000
  before="$(changed nestora-desktop.exe)"
  install "$setup" /S
  [ "$code" = "$exit_file_write" ] || fail "install over a locked $f ended with $code, expected $exit_file_write"
  [ "$(changed nestora-desktop.exe)" = "$before" ] || fail "the installer replaced the shell beside a locked $f"
  kill "${holders[-1]}" 2>/dev/null
  wait "${holders[-1]}" 2>/dev/null
done
[ -e "$report" ] && fail "a failed install without /RUN left an update report: $(cat "$report")"

# The stand-in shell the installer starts leaves a file in the data folder. A Wine start on a
# loaded machine has been seen to take well over 10 s, so the wait is long; it ends at once
# when the file is there. Without it, what still runs in the prefix goes to standard error.
wait_started() {
  local _
  for _ in $(seq 1 600); do  # 60 s
    [ -e "$data/started-by-installer" ] && return 0
    sleep 0.1
  done
  echo "no stand-in shell started within 60 s; the prefix runs:" >&2
  prefix_processes >&2
  return 1
}

# ---- an update with /RUN starts the new shell; without it nothing starts ----
install "$work/standin-setup.exe" /S
[ "$code" = 0 ] || fail "the stand-in install ended with $code"
sleep 1
[ -e "$data/started-by-installer" ] && fail "a silent install without /RUN started the shell"
install "$work/standin-setup.exe" /S /RUN
[ "$code" = 0 ] || fail "the install with /RUN ended with $code"
wait_started || fail "the install with /RUN did not start the shell"
expect_reg "$uninstall_key" DisplayVersion "$next_version"

# ---- an update with /RUN that fails starts the installed shell again, and says why ----
# The updating shell has ended before the installer runs: without this nothing would run.
rm -f "$data/started-by-installer"
start_hold locked-supervisor file "$inst_win\\zav-nestora.exe" 60000
install "$work/standin-setup.exe" /S /RUN
[ "$code" = "$exit_file_write" ] || fail "the update beside a locked supervisor ended with $code, expected $exit_file_write"
wait_started || fail "a failed update with /RUN did not start the installed shell again"
# UTF-8, naming the file that stood in the way.
grep -qF "$inst_win\\zav-nestora.exe" "$report" 2>/dev/null ||
  fail "the update report does not say why: '$(cat "$report" 2>/dev/null)'"
rm -f "$report"
kill "${holders[-1]}" 2>/dev/null
wait "${holders[-1]}" 2>/dev/null

# ---- install folders: the longest that is accepted works, a longer one is refused ----
# The program cannot start from a folder whose paths pass the Windows limit (MAX_PATH).
folder_of_length() {  # length: prints C:\L\xxx...\xxx with exactly that many characters
  local f='C:\L'
  while [ $((${#f} + 1)) -lt "$1" ]; do
    local room=$(($1 - ${#f} - 1))
    [ "$room" -gt 100 ] && room=100
    f+="\\$(printf 'x%.0s' $(seq 1 "$room"))"
  done
  printf '%s' "$f"
}
for n in $((max_folder_chars + 1)) 304; do
  long="$(folder_of_length "$n")"
  [ "${#long}" = "$n" ] || die "made a folder name of ${#long} characters, wanted $n"
  install "$work/standin-setup.exe" /S "/D=$long"
  [ "$code" = "$exit_folder_too_long" ] || fail "install into a $n-character folder ended with $code, expected $exit_folder_too_long"
  [ -e "$(unix_path "$long")" ] && fail "the refused $n-character folder was created"
done
long="$(folder_of_length "$max_folder_chars")"
rm -f "$data/started-by-installer"
install "$work/standin-setup.exe" /S /RUN "/D=$long"
[ "$code" = 0 ] || fail "install into a $max_folder_chars-character folder ended with $code"
wait_started || fail "the shell did not start from a $max_folder_chars-character folder"
long_unix="$(unix_path "$long")"
w "$long\\uninstall.exe" /S
wait_uninstaller || fail "the uninstaller from a $max_folder_chars-character folder still runs after 30 s"
[ -e "$long_unix/uninstall.exe" ] && fail "the uninstaller did not run from a $max_folder_chars-character folder"
# The long install took over the registration; the main folder's install takes it back.
install "$work/standin-setup.exe" /S
[ "$code" = 0 ] || fail "installing the stand-in again ended with $code"

# ---- an uninstall that cannot remove the program fails and keeps it registered ----
# _?= runs the uninstaller in place, so that its exit code comes back. It has to stand
# unquoted at the end of the command line, which only a batch file gets past Wine.
printf '@"%s\\uninstall.exe" /S _?=%s\r\n@exit /b %%errorlevel%%\r\n' "$inst_win" "$inst_win" \
  >"$WINEPREFIX/drive_c/uninstall-in-place.bat"
# Whichever program file is held, nothing is removed: the sign-in start and the uninstall
# entry must not point at a missing program.
for f in nestora-desktop.exe zav-nestora.exe; do
  start_hold locked-program file "$inst_win\\$f" 60000
  w cmd /c 'C:\uninstall-in-place.bat'
  code=$?
  [ "$code" = "$exit_file_write" ] || fail "uninstall beside a locked $f ended with $code, expected $exit_file_write"
  for kept in nestora-desktop.exe zav-nestora.exe uninstall.exe .nestora-install; do
    [ -f "$inst/$kept" ] || fail "an uninstall that failed on a locked $f removed $kept"
  done
  reg_value "$run_key" "$product" >/dev/null || fail "an uninstall that failed on a locked $f removed the sign-in start"
  w reg query "$uninstall_key" >/dev/null 2>&1 || fail "an uninstall that failed on a locked $f removed the uninstall entry"
  kill "${holders[-1]}" 2>/dev/null
  wait "${holders[-1]}" 2>/dev/null
done

# ---- silent uninstall: everything goes but the user's data ----
# What the program leaves beside its files: an in-place update's temporary file, the web
# view's cache; and a notice no release ships any more.
: >"$inst/.zav-nestora.exe-1234.tmp"
mkdir -p "$inst/nestora-desktop.exe.WebView2/EBWebView" "$inst/doc"
: >"$inst/nestora-desktop.exe.WebView2/EBWebView/Local State"
: >"$inst/doc/old-notice.txt"
w "$inst/uninstall.exe" /S
wait_uninstaller || fail "the uninstaller still runs after 30 s"
[ -e "$inst" ] && fail "the install folder is left after uninstall: $(ls -A "$inst" | tr '\n' ' ')"
[ -e "$shortcut" ] && fail "the Start-menu shortcut is left after uninstall"
reg_value "$run_key" "$product" >/dev/null && fail "the sign-in start is left after uninstall"
w reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is left after uninstall"
[ -e "$data/started-by-installer" ] || fail "the uninstaller removed the user's data folder"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "windows installer checks passed"
