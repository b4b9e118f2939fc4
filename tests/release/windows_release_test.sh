#!/usr/bin/env bash
# A release set's Windows files under Wine, as a user gets them, in a Wine prefix of its own:
#   1. the release installer (latest.json's platforms.windows-x86_64) installs silently into a
#      folder of the test, with the files it carries (7-Zip unpacks it to tell; without 7-Zip
#      only the supervisor is compared, with the set's in-place supervisor), its marker and
#      the version the shell reports;
#   2. the installed shell starts on the console, starts the supervisor beside it (its lines
#      reach the log), and Quit ends both: exit code 0, no process left;
#   3. a newer release signed with another minisign key is refused on both update paths: the
#      in-place path downloads the supervisor and refuses it ("verify: …", naming both keys),
#      the installer path, answered y, downloads the installer and refuses it; the install
#      folder is unchanged, the services were not stopped, the shell runs on and quits cleanly;
#   4. an older build (OLD_SETUP, built to trust the set's key and to read BASE_URL) installed
#      in the default folder updates itself from the set: answered y, it runs the set's
#      installer and ends, the files are replaced, the new shell starts and logs the set's
#      version, and exactly one shell runs. Skipped for a set that changes only the supervisor
#      (desktop_changed false): an older build takes the in-place path there.
#
#   windows_release_test.sh SET BASE_URL OLD_SETUP
#
# SET is the folder scripts/release made, BASE_URL the --base-url it was made with (http on
# 127.0.0.1 with a port: the address is baked into the builds, and the test serves the set
# there). The release builds use the services' fixed ports and that fixed address, so the test
# runs in a network namespace of its own (as root, `unshare -n`; package iproute2), where every
# port is free whatever runs on the machine.
# Exit codes: 0 passed, 1 a check failed, 2 wrong arguments or a missing tool, 77 skipped (no
# network namespace could be made). Takes about half a minute.
set -uo pipefail

me="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
usage() {
  echo "usage: $0 SET BASE_URL OLD_SETUP" >&2
  exit 2
}
[ $# -eq 3 ] || usage
set_dir="$1" base_url="${2%/}" old_setup="$3"
[ -f "$set_dir/latest.json" ] || { echo "$0: $set_dir has no latest.json" >&2; exit 2; }
[ -f "$old_setup" ] || { echo "$0: no installer at $old_setup" >&2; exit 2; }
[[ "$base_url" =~ ^http://127\.0\.0\.1:([0-9]+)(/[A-Za-z0-9._~/-]*)?$ ]] || {
  echo "$0: BASE_URL $base_url: the test serves the set on loopback, so it takes http://127.0.0.1:PORT[/PATH]" >&2
  exit 2
}
port="${BASH_REMATCH[1]}" url_path="${BASH_REMATCH[2]:-}"
url_path="${url_path%/}"

# ---- a network namespace of our own: the builds' fixed ports and address are free there ----
if [ -z "${NESTORA_RELEASE_TEST_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: only root may make the network namespace the release builds need (their ports and release address are fixed)"
    exit 77
  fi
  command -v ip >/dev/null || { echo "skipped: no ip command to bring loopback up in a network namespace (package iproute2)"; exit 77; }
  if ! why="$(unshare -n true 2>&1)"; then
    echo "skipped: no network namespace could be made (unshare -n: $why)"
    exit 77
  fi
  set_dir="$(cd "$set_dir" && pwd)"
  old_setup="$(cd "$(dirname "$old_setup")" && pwd)/$(basename "$old_setup")"
  # unshare runs the script in place of itself: signals and the exit code are the script's.
  NESTORA_RELEASE_TEST_NETNS=1 exec unshare -n -- bash "$me" "$set_dir" "$base_url" "$old_setup"
fi
if ! why="$(ip link set lo up 2>&1)"; then
  echo "skipped: loopback could not be brought up in the network namespace: $why"
  exit 77
fi

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
for tool in "$wine" "$wineserver" minisign python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (packages wine64, minisign, python3)" >&2; exit 2; }
done
sevenzip=""
for tool in 7zz 7z; do
  if command -v "$tool" >/dev/null; then sevenzip="$tool"; break; fi
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all NO_COLOR=1
# No Mono or Gecko installer, no desktop menu entries for what gets installed.
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
# No display: the shells run their tray on the console. No proxy: the release host is on
# loopback, and a proxy would be out of reach in this namespace anyway.
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

server_pid=""
shell_pids=()
cleanup() {
  local pid
  for pid in "${shell_pids[@]}" $server_pid; do kill "$pid" 2>/dev/null; done
  if [ -d "$WINEPREFIX" ]; then
    timeout 30 "$wineserver" -k 2>/dev/null
    timeout 30 "$wineserver" -w 2>/dev/null
  fi
  # Whatever of this prefix outlived its server (nothing should).
  for pid in $(prefix_processes); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- helpers ----
cat >"$work/helper.py" <<'PY'
import base64, json, os, struct, sys

def key_id(path):
    """The key id of a minisign public key or signature file, as minisign and the program write it."""
    lines = open(path, encoding="utf-8").read().splitlines()
    raw = base64.b64decode(lines[1])
    print("%016X" % struct.unpack("<Q", raw[2:10])[0])

def release(set_dir, base):
    """What latest.json offers Windows: version, desktop_changed, installer and supervisor file names."""
    m = json.load(open(os.path.join(set_dir, "latest.json"), encoding="utf-8"))
    try:
        entries = (m["platforms"]["windows-x86_64"], m["supervisor"]["platforms"]["windows-x86_64"])
    except (KeyError, TypeError):
        sys.exit("latest.json offers no windows-x86_64 installer and supervisor")
    names = []
    for entry in entries:
        url = entry["url"]
        if not url.startswith(base + "/") or "/" in url[len(base) + 1:]:
            sys.exit(f"latest.json: {url} is not a file under {base}")
        names.append(url[len(base) + 1:])
    print(m["version"], "true" if m["desktop_changed"] else "false", *names)

def offer(out, version, base, installer, supervisor):
    """A latest.json for `version` offering both files, each signed by its .minisig beside it."""
    def entry(name):
        sig = open(os.path.join(os.path.dirname(out), name + ".minisig"), "rb").read()
        return {"url": f"{base}/{name}", "signature": base64.b64encode(sig).decode()}
    m = {"version": version, "notes": f"ZAV Nestora {version}", "desktop_changed": False,
         "supervisor": {"platforms": {"windows-x86_64": entry(supervisor)}},
         "platforms": {"windows-x86_64": entry(installer)}}
    json.dump(m, open(out, "w"), indent=2)

def processes(prefix, name=""):
    """pid and program of every process of this Wine prefix, or of those whose program is `name`."""
    want = "WINEPREFIX=" + prefix
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
            argv0 = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if want.encode() not in env:
            continue
        program = argv0.replace("\\", "/").rsplit("/", 1)[-1]
        if not name or program.lower() == name.lower():
            print(pid, argv0)

def fetch(url):
    import urllib.request
    sys.stdout.buffer.write(urllib.request.urlopen(url, timeout=5).read())

commands = {"key-id": key_id, "release": release, "offer": offer, "processes": processes, "fetch": fetch}
commands[sys.argv[1]](*sys.argv[2:])
PY
helper() { python3 "$work/helper.py" "$@"; }
prefix_processes() { [ -f "$work/helper.py" ] && helper processes "$WINEPREFIX" | cut -d' ' -f1; }
# pid and program of this prefix's processes running `name` (from any folder).
processes_of() { helper processes "$WINEPREFIX" "$1"; }

w() { timeout 120 "$wine" "$@"; }
unix_lines() { tr -d '\r'; }
now_ms() { date +%s%3N; }
step_started=0
step() {
  echo "== $*"
  step_started="$(now_ms)"
}
step_done() {
  local ds=$((($(now_ms) - step_started) / 100))
  echo "   ($((ds / 10)).$((ds % 10)) s)"
}

# Waits up to `seconds` for a command to succeed.
wait_until() {  # seconds command...
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
show() {  # title file: the file's last lines, for a failure
  echo "--- $1 (last lines of $(basename "$2")) ---" >&2
  tail -n "${3:-40}" "$2" 2>/dev/null | unix_lines >&2
  echo "---" >&2
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

# The shell's log, every day's file in order (a test that runs past midnight UTC writes two).
# Not desktop.log, a second name of the day's file, nor what is left beside it: under Wine a
# move of one hard link over another of the same file does nothing, so each start leaves its
# desktop.log.new-<pid> there.
log_text() { cat "$log_dir"/desktop.log.[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] 2>/dev/null | unix_lines; }
log_size() { log_text | wc -c; }
log_since() { log_text | tail -c +"$(($1 + 1))"; }
# Greps on the log read all of it (no -q, no -m): under pipefail, a grep that stops at its match
# would leave the commands before it to die of SIGPIPE, and the pipeline would fail on a match.
log_has_since() { log_since "$1" | grep -F -- "$2" >/dev/null; }
# Waits for the first log line since `offset` that matches an extended regular expression,
# and prints it: the step's outcome, whichever it is, ends the wait.
first_log_line() {  # offset seconds regex
  local deadline=$(($(now_ms) + $2 * 1000)) line
  until line="$(log_since "$1" | { grep -E -- "$3" || true; } | sed -n 1p)" && [ -n "$line" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
  printf '%s\n' "$line"
}
inplace_outcome='in-place update (failed|not applicable|succeeded|: already on latest)'
check_outcome='update available|update check failed|already on latest version|updater plugin not available'
install_outcome='update install failed|installer started|user declined update'
show_log() {  # offset
  echo "--- the shell's log from this step ---" >&2
  log_since "$1" | tail -n 60 >&2
  echo "---" >&2
}

# A shell on the console: its input a fifo held open here (end of input would answer every
# question with Cancel), its output in $work/NAME.out, its exit code in $work/NAME.code.
start_shell() {  # name exe (Unix path)
  local name="$1" fifo="$work/$1.in"
  mkfifo "$fifo"
  (
    timeout -k 5 150 "$wine" "$2" --console <"$fifo" >"$work/$name.out" 2>&1
    echo $? >"$work/$name.code"
  ) &
  shell_pids+=($!)
  exec {shell_in}<>"$fifo"
}
say() { printf '%s\r\n' "$1" >&"$shell_in"; }
out_has() { grep -qF -- "$2" "$work/$1.out" 2>/dev/null; }
out_count() { grep -cF -- "$2" "$work/$1.out" 2>/dev/null; }
exited() { [ -s "$work/$1.code" ]; }
# Waits for the shell to end; prints its exit code, or nothing when it did not end in time.
wait_exit() {  # name seconds
  wait_until "$2" exited "$1" && cat "$work/$1.code"
}
none_running() { [ -z "$(processes_of nestora-desktop.exe)$(processes_of zav-nestora.exe)" ]; }
pids_gone() {
  local pid
  for pid in "$@"; do [ -d "/proc/$pid" ] && return 1; done
  return 0
}

# The release host at BASE_URL, serving `folder` as BASE_URL's path.
serve() {  # folder
  stop_serving
  local root="$1"
  if [ -n "$url_path" ]; then
    root="$work/www-$(now_ms)"
    mkdir -p "$root$(dirname "$url_path")"
    ln -s "$1" "$root$url_path"
  fi
  timeout 600 python3 -m http.server --bind 127.0.0.1 "$port" --directory "$root" >>"$work/http.log" 2>&1 &
  server_pid=$!
  wait_until 10 sh -c 'python3 "$1" fetch "$2" >"$3" 2>/dev/null' sh "$work/helper.py" "$base_url/latest.json" "$work/served.json" &&
    cmp -s "$work/served.json" "$1/latest.json" || { show "release host" "$work/http.log"; die "the release host at $base_url did not come up"; }
}
stop_serving() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}

# Every file and folder under a folder, with the files' hashes.
tree_state() {  # folder
  (cd "$1" && find . -printf '%y %p\n' | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# The installed program against what the installer carries (its files, not NSIS's own
# plug-ins or the uninstaller it writes at install time).
payload=""
check_installed_files() {  # install folder, what
  local inst="$1" f rel
  cmp -s "$set_dir/$supervisor_name" "$inst/zav-nestora.exe" ||
    fail "$2: zav-nestora.exe is not the set's in-place supervisor $supervisor_name"
  [ -n "$payload" ] || return 0
  while IFS= read -r -d '' f; do
    rel="${f#"$payload"/}"
    cmp -s "$f" "$inst/$rel" || fail "$2: $rel is not installed as the installer carries it"
  done < <(find "$payload" -type f ! -path "$payload/\$PLUGINSDIR/*" ! -path "$payload/uninstall.exe" -print0)
  # Nothing beside them but the uninstaller and the marker.
  while IFS= read -r -d '' f; do
    rel="${f#"$inst"/}"
    case "$rel" in uninstall.exe | .nestora-install) continue ;; esac
    [ -e "$payload/$rel" ] || fail "$2: $rel is installed but the installer does not carry it"
  done < <(find "$inst" -type f -print0)
}

# ---- the release set ----
started_all="$(now_ms)"
read -r version desktop_changed installer_name supervisor_name < <(helper release "$set_dir" "$base_url") ||
  die "latest.json of $set_dir could not be read"
for f in "$installer_name" "$supervisor_name"; do
  [ -f "$set_dir/$f" ] || die "latest.json names $f, which is not in $set_dir"
done
echo "release $version (desktop_changed $desktop_changed): $installer_name, $supervisor_name; served at $base_url"

step "Wine prefix"
# A server that stays a few seconds past its last program, so the test's many short Wine
# starts do not each start one; -k ends it early. A first wineboot has been seen to fail at
# once with nothing to say, on a loaded machine: a second try in a fresh prefix, with Wine's
# error messages kept for the report.
boot_prefix() {
  local attempt status
  for attempt in 1 2; do
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p5
    WINEDEBUG=err+all timeout 180 "$wine" wineboot -i >>"$work/wineboot.log" 2>&1 && return 0
    status=$?
    echo "wineboot -i ended with $status (try $attempt)" >>"$work/wineboot.log"
    timeout 30 "$wineserver" -k 2>/dev/null
    timeout 30 "$wineserver" -w 2>/dev/null
    rm -rf "$WINEPREFIX"
  done
  return 1
}
boot_prefix || { show wineboot "$work/wineboot.log"; die "could not create the Wine prefix"; }
mapfile -t folders < <(w cmd /c 'echo %USERPROFILE%& echo %LOCALAPPDATA%' | unix_lines)
[ "${#folders[@]}" -eq 2 ] || die "could not read the user's folders: ${folders[*]}"
unix_path() { w winepath -u "$1" | unix_lines; }
win_path() { w winepath -w "$1" | unix_lines; }
log_dir="$(unix_path "${folders[0]}\\.zav\\data\\nestora\\desktop")"
downloads="$(unix_path "${folders[1]}\\nestora\\installers")"
[ -n "$log_dir" ] && [ -n "$downloads" ] || die "winepath gave no Unix paths"
step_done

# ---- 1. the release installer ----
step "1. silent install of $installer_name"
if [ -n "$sevenzip" ]; then
  payload="$work/payload"
  "$sevenzip" x -y -o"$payload" "$set_dir/$installer_name" >"$work/7z.log" 2>&1 ||
    { show 7-Zip "$work/7z.log"; die "7-Zip could not unpack $installer_name"; }
  [ -f "$payload/nestora-desktop.exe" ] || die "$installer_name carries no nestora-desktop.exe"
else
  echo "   no 7-Zip (package 7zip): of the installed files only the supervisor is compared"
fi
inst="$work/inst"
inst_win="$(win_path "$inst")"
w "$set_dir/$installer_name" /S "/D=$inst_win" >"$work/install.log" 2>&1
code=$?
[ "$code" = 0 ] || { show install "$work/install.log"; die "the silent install ended with $code"; }
grep -q "^nestora-desktop.exe $version: " "$inst/.nestora-install" 2>/dev/null ||
  fail "the install marker does not name $version: '$(cat "$inst/.nestora-install" 2>/dev/null)'"
check_installed_files "$inst" "the release install"
reported="$(w "$inst/nestora-desktop.exe" --version 2>/dev/null | unix_lines)"
[ "$reported" = "nestora-desktop $version" ] || fail "the installed shell says '$reported', expected 'nestora-desktop $version'"
[ "$failures" = 0 ] || die "the release install is not right"
step_done

# ---- 2. the installed shell, its supervisor, Quit ----
# Starts a shell of the release install and waits for its tray and its supervisor's first
# relayed line; sets $mark (the log's size before it started).
start_release_shell() {  # name
  mark="$(log_size)"
  start_shell "$1" "$inst/nestora-desktop.exe"
  wait_until 60 out_has "$1" "Quit ZAV Nestora" || { show "$1 console" "$work/$1.out"; die "$1: no tray menu on the console"; }
  out_has "$1" "Version $version  [version]" || fail "$1: the menu does not show Version $version"
  # Any line the supervisor writes is relayed under its own target.
  wait_until 30 supervisor_spoke || { show_log "$mark"; die "$1: no line of the supervisor reached the log"; }
  log_has_since "$mark" "spawning supervisor path=$inst_win\\zav-nestora.exe" ||
    fail "$1: the shell did not start the supervisor beside it ($inst_win\\zav-nestora.exe)"
}
supervisor_spoke() { log_since "$mark" | grep -E ' (INFO|WARN) supervisor: ' >/dev/null; }
# Quit from the menu: the shell ends with 0 and takes its supervisor with it.
quit_shell() {  # name
  say quit
  local code
  code="$(wait_exit "$1" 30)"
  if [ -z "$code" ]; then
    fail "$1: still running 30 s after quit"
  elif [ "$code" != 0 ]; then
    fail "$1: ended with $code after quit"
  fi
  wait_until 15 none_running || fail "$1: left running after quit: $(processes_of nestora-desktop.exe; processes_of zav-nestora.exe)"
  # The supervisor ran until the shell stopped it. (Its end is logged as "terminated
  # unexpectedly" even then, and under Wine taskkill /T fails, so the job ends it.)
  log_has_since "$mark" "shutdown_supervisor: SIGTERM → supervisor" || fail "$1: did not stop its supervisor"
  log_since "$mark" | sed '/shutdown_supervisor: SIGTERM/,$d' | grep ' supervisor: terminated unexpectedly' >/dev/null &&
    fail "$1: its supervisor ended before the shell stopped it"
  exec {shell_in}>&-
}

step "2. the installed shell starts its supervisor; quit ends both"
start_release_shell shell
[ -n "$(processes_of zav-nestora.exe)" ] || fail "shell: no zav-nestora.exe runs"
quit_shell shell
[ "$failures" = 0 ] || { show "shell console" "$work/shell.out"; show_log "$mark"; die "the installed shell did not run and quit cleanly"; }
step_done

# ---- 3. a release signed with another key ----
step "3. a newer release signed with another key is refused"
next="$version"
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+) ]] && next="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"
other="$work/other"
mkdir -p "$other"
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null 2>&1 || die "minisign -G failed"
other_installer="zav-nestora-$next-setup.exe" other_supervisor="zav-nestora-$next-windows-x86_64.exe"
cp "$set_dir/$installer_name" "$other/$other_installer"
cp "$set_dir/$supervisor_name" "$other/$other_supervisor"
for f in "$other_installer" "$other_supervisor"; do
  minisign -S -s "$work/other.key" -m "$other/$f" -x "$other/$f.minisig" >/dev/null 2>&1 || die "minisign -S failed"
done
helper offer "$other/latest.json" "$next" "$base_url" "$other_installer" "$other_supervisor" || die "could not write the other release's latest.json"
other_id="$(helper key-id "$work/other.pub")"
set_id="$(helper key-id "$set_dir/$supervisor_name.minisig")"
serve "$other"
before="$(tree_state "$inst")"
start_release_shell other-key
supervisors_before="$(processes_of zav-nestora.exe | cut -d' ' -f1 | sort)"
: >"$work/http.log"
say check_updates
refusal="verify: signature key id $other_id does not match public key id $set_id"
line="$(first_log_line "$mark" 60 "$inplace_outcome")" || { show_log "$mark"; die "other-key: the in-place path came to no end"; }
# The refusal names the key the build trusts: it must be the one the set is signed with.
if [[ "$line" =~ "in-place update failed".*"err=\"signature verify: verify: signature key id $other_id does not match public key id "([0-9A-F]{16}) ]] &&
  [ "${BASH_REMATCH[1]}" != "$set_id" ]; then
  fail "the release's shell trusts key ${BASH_REMATCH[1]}, but the set is signed with key $set_id: its own updates would be refused"
elif [[ "$line" != *"in-place update failed"*"err=\"signature verify: $refusal"* ]]; then
  fail "other-key: the in-place path did not refuse the other key's signature ('$refusal' expected): $line"
fi
grep -qF "GET ${url_path}/$other_supervisor " "$work/http.log" || fail "other-key: the in-place path did not download the supervisor"
line="$(first_log_line "$mark" 30 "$check_outcome")" || { show_log "$mark"; die "other-key: the installer path's check came to no end"; }
[[ "$line" == *"update available version=$next"* ]] || fail "other-key: the installer path did not offer $next: $line"
wait_until 10 out_has other-key "ZAV Nestora $next is available. Install and restart now?" ||
  { show "other-key console" "$work/other-key.out"; die "other-key: the offer was not asked on the console"; }
say y
line="$(first_log_line "$mark" 60 "$install_outcome")" || { show_log "$mark"; die "other-key: the installer path came to no end"; }
[[ "$line" == *"update install failed"*"err=\"installer verify: $refusal"* ]] ||
  fail "other-key: the installer path did not refuse the other key's signature ('$refusal' expected): $line"
grep -qF "GET ${url_path}/$other_installer " "$work/http.log" || fail "other-key: the installer path did not download the installer"
wait_until 10 out_has other-key "Update failed: installer verify: $refusal" || fail "other-key: the user was not told why the update failed"
[ "$(tree_state "$inst")" = "$before" ] || fail "other-key: the install folder changed: $(diff <(echo "$before") <(tree_state "$inst") | head -n 10)"
# Refused before anything was stopped; the refused download is not kept.
[ "$(processes_of zav-nestora.exe | cut -d' ' -f1 | sort)" = "$supervisors_before" ] || fail "other-key: the supervisor was stopped or restarted"
[ -z "$(ls -A "$downloads" 2>/dev/null)" ] || fail "other-key: the refused download was left in $downloads: $(ls -A "$downloads")"
# Still the tray: it answers the console.
menus="$(out_count other-key "choose a number or an id")"
say menu
wait_until 10 sh -c '[ "$(grep -cF "choose a number or an id" "$1")" -gt "$2" ]' sh "$work/other-key.out" "$menus" ||
  fail "other-key: the shell no longer answers after the refused update"
quit_shell other-key
[ "$failures" = 0 ] || { show "other-key console" "$work/other-key.out"; show_log "$mark"; die "the other key's release was not refused cleanly"; }
stop_serving
step_done

# ---- 4. an older build updates itself from the set ----
if [ "$desktop_changed" != true ]; then
  echo "== 4. skipped: this release changes only the supervisor (desktop_changed false), which an older build replaces in place"
else
  step "4. an older build updates itself from the release"
  serve "$set_dir"
  w "$old_setup" /S >"$work/old-install.log" 2>&1
  code=$?
  [ "$code" = 0 ] || { show install "$work/old-install.log"; die "the silent install of $(basename "$old_setup") ended with $code"; }
  # The default folder ("ZAV Nestora", with a space the updater passes on to the installer).
  old_inst_win="${folders[1]}\\Programs\\ZAV Nestora"
  old_inst="$(unix_path "$old_inst_win")"
  old_version="$(sed -n 's/^nestora-desktop.exe \([^:]*\): .*/\1/p' "$old_inst/.nestora-install" 2>/dev/null | unix_lines)"
  [ -n "$old_version" ] || die "$(basename "$old_setup") left no install marker in $old_inst"
  [ "$old_version" != "$version" ] || die "OLD_SETUP installs $old_version, the release's own version"
  mark="$(log_size)"
  start_shell old "$old_inst/nestora-desktop.exe"
  wait_until 60 out_has old "Quit ZAV Nestora" || { show "old console" "$work/old.out"; die "old: no tray menu on the console"; }
  out_has old "Version $old_version  [version]" || fail "old: the menu does not show Version $old_version"
  wait_until 30 supervisor_spoke || { show_log "$mark"; die "old: no line of the supervisor reached the log"; }
  old_tree="$(processes_of nestora-desktop.exe; processes_of zav-nestora.exe)"
  : >"$work/http.log"
  say check_updates
  # The desktop changed: the in-place path leaves it to the installer, fetching nothing.
  line="$(first_log_line "$mark" 60 "$inplace_outcome")" || { show_log "$mark"; die "old: the in-place path came to no end"; }
  [[ "$line" == *"in-place update not applicable"*"desktop binary changed"* ]] ||
    fail "old: the in-place path did not step aside for a release whose desktop changed: $line"
  grep -qF "GET ${url_path}/$supervisor_name " "$work/http.log" && fail "old: the in-place path downloaded the supervisor"
  line="$(first_log_line "$mark" 30 "$check_outcome")" || { show_log "$mark"; die "old: the update check came to no end"; }
  [[ "$line" == *"update available version=$version"* ]] || { show_log "$mark"; die "old: $version was not offered: $line"; }
  wait_until 10 out_has old "ZAV Nestora $version is available. Install and restart now?" ||
    { show "old console" "$work/old.out"; die "old: the offer was not asked on the console"; }
  say y
  line="$(first_log_line "$mark" 60 "$install_outcome")" || { show_log "$mark"; die "old: the update came to no end"; }
  [[ "$line" == *"installer started; this process ends so that it can replace the installation"* ]] ||
    { show_log "$mark"; die "old: the release's installer was not started: $line"; }
  code="$(wait_exit old 30)"
  [ "$code" = 0 ] || { show "old console" "$work/old.out"; show_log "$mark"; die "old: did not end with 0 once it started the installer (${code:-still running})"; }
  grep -qF "GET ${url_path}/$installer_name " "$work/http.log" || fail "old: did not download $installer_name"
  # shellcheck disable=SC2046 # one pid a word
  wait_until 15 pids_gone $(cut -d' ' -f1 <<<"$old_tree") || fail "old: its processes outlived it: $old_tree"
  # The installer waits for the old shell, replaces the files and starts the new shell.
  wait_until 90 grep -q "^nestora-desktop.exe $version: " "$old_inst/.nestora-install" ||
    { show_log "$mark"; die "the install marker never named $version: '$(cat "$old_inst/.nestora-install" 2>/dev/null)'"; }
  new_label() { log_since "$mark" | grep -E "tray version label updated label=(Version ${version//./\\.}\$|Tray ${version//./\\.} )" >/dev/null; }
  wait_until 60 new_label || { show_log "$mark"; die "the new shell never logged Version $version"; }
  check_installed_files "$old_inst" "the update"
  # Once the installer has ended nothing else starts a shell: then exactly one runs.
  installer_gone() { ! helper processes "$WINEPREFIX" | grep -qiF '\nestora\installers\'; }
  wait_until 30 installer_gone || fail "the installer still runs: $(helper processes "$WINEPREFIX" | grep -iF '\nestora\installers\')"
  one_shell() { [ "$(processes_of nestora-desktop.exe | wc -l)" = 1 ]; }
  wait_until 10 one_shell || fail "after the update $(processes_of nestora-desktop.exe | wc -l) shells run, expected one: $(processes_of nestora-desktop.exe)"
  new_shell="$(processes_of nestora-desktop.exe)"
  [[ "${new_shell,,}" == *"${old_inst_win,,}\\nestora-desktop.exe"* ]] || fail "the shell that runs is not the installed one: $new_shell"
  [ "$(log_since "$mark" | grep -cF "spawning supervisor path=$old_inst_win\\zav-nestora.exe")" = 2 ] ||
    fail "the new shell did not start the supervisor beside it"
  [ -n "$(processes_of zav-nestora.exe)" ] || fail "no supervisor runs beside the new shell"
  log_has_since "$mark" "update install failed" && fail "the update reported a failure"
  [ "$failures" = 0 ] || { show "old console" "$work/old.out"; show_log "$mark"; }
  exec {shell_in}>&-
  # The new shell has no console of ours to quit from: the prefix's end takes it.
  timeout 30 "$wineserver" -k 2>/dev/null
  wait_until 15 none_running || fail "the new shell or its supervisor outlived the Wine prefix's end"
  step_done
fi

echo "== $(( ($(now_ms) - started_all) / 1000 )) s in all"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "release checks under Wine passed"
