# What the package tests share; sourced, never run.
#   fail TEXT   counts a failed check and goes on ($failures)
#   die TEXT    a check after which nothing else can be tried
#   private_wine_prefix   a new temporary folder $work with a Wine prefix of its own inside;
#                         on exit the prefix's server ends and the folder goes
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
private_wine_prefix() {
  work="$(mktemp -d)"
  # No Mono or Gecko installer, no desktop menu entries for what gets installed.
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
  trap '[ -d "$WINEPREFIX" ] && timeout 30 /usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
}
