#!/usr/bin/env bash
# The Authenticode signing of the Windows release and its check, with a throwaway certificate:
# packaging/windows/codesign signs reproducibly at SOURCE_DATE_EPOCH, keeps the password off
# every command line, and on each kind of bad input fails with its one-line reason, leaving the
# file as it was; an installer built the way the release build makes it (the shell signed in
# the payload, makensis signing the uninstaller and the installer) passes
# tests/package/authenticode_check.sh, and that check fails an unsigned installer, one changed
# after signing, one whose signature is damaged, an unsigned shell in the payload, an
# uninstaller left unsigned and a WebView2 loader that is not the payload's.
#   codesign_test.sh <program folder>
# The program folder holds nestora-desktop.exe and zav-nestora.exe, maybe WebView2Loader.dll
# and doc\ (the build's installer/payload/); it is copied, not changed. OSSLSIGNCODE names
# another osslsigncode (Debian 12 has 2.5). About a minute, most of it Wine.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
[ $# -eq 1 ] && [ -f "$1/nestora-desktop.exe" ] || {
  echo "usage: $0 <program folder>" >&2
  exit 2
}
programs="$(cd "$1" && pwd)"
codesign="$src/packaging/windows/codesign"
check="$here/authenticode_check.sh"
ossl="${OSSLSIGNCODE:-osslsigncode}"
export OSSLSIGNCODE="$ossl"

# shellcheck source=tests/package/lib.sh
. "$here/lib.sh"
for tool in "$ossl" openssl makensis; do
  command -v "$tool" >/dev/null || die "$tool is missing (packages osslsigncode, openssl, nsis)"
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
password='two words, and "quotes"'
p12="$("$here/make_codesign_cert.sh" "$work/cert" "$password")" || die "could not make a certificate"
open_p12="$("$here/make_codesign_cert.sh" "$work/open-cert" "")" || die "could not make a certificate without a password"
root="$work/cert/codesign.pem"
epoch=1700000000
unset NESTORA_CODESIGN_TIMESTAMP_URL
export NESTORA_CODESIGN_PKCS12="$p12" NESTORA_CODESIGN_PASSWORD="$password" SOURCE_DATE_EPOCH="$epoch"

sample="$programs/zav-nestora.exe"
fresh() {  # name: a new unsigned copy of the sample in a folder of its own
  mkdir -p "$work/$1"
  cp "$sample" "$work/$1/program.exe"
  chmod 755 "$work/$1/program.exe"
  echo "$work/$1/program.exe"
}
leftovers() { find "$(dirname "$1")" -mindepth 1 -name '.codesign.*' | grep -q .; }
# Writes the PE checksum of the file as it is now: its 16-bit words summed with the carries
# folded in, the checksum field left out, plus its length.
fix_pe_checksum() {
  local lfanew offset sum
  lfanew="$(od -An -tu4 --endian=little -j60 -N4 "$1" | tr -d ' ')"
  offset=$((lfanew + 88))
  sum="$(od -An -v -tu2 --endian=little -w2 "$1" | awk -v skip=$((offset / 2)) '
    NR - 1 != skip && NR - 1 != skip + 1 { s += $1; s = s % 65536 + int(s / 65536) }
    END { print s % 65536 + int(s / 65536) }')"
  sum=$((sum + $(stat -c %s "$1")))
  printf "$(printf '\\x%02x' $((sum & 255)) $((sum >> 8 & 255)) $((sum >> 16 & 255)) $((sum >> 24 & 255)))" |
    dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

# ---- the same file signed twice, or signed again, gives the same bytes, at SOURCE_DATE_EPOCH ----
one="$(fresh twice-1)"
two="$(fresh twice-2)"
"$codesign" "$one" || fail "signing failed"
"$codesign" "$two" || fail "signing a second copy failed"
cmp -s "$one" "$two" || fail "the same file signed twice gave different bytes"
cp "$one" "$work/signed-once.exe"
"$codesign" "$one" || fail "signing a signed file failed"
cmp -s "$one" "$work/signed-once.exe" || fail "signing a signed file again changed it (a second signature?)"
verified="$("$ossl" verify -CAfile "$root" -in "$one" 2>&1)" || fail "the signature does not verify against its certificate: $verified"
# The time in the signature is SOURCE_DATE_EPOCH's, as OpenSSL prints it.
want_time="$(LC_ALL=C TZ=UTC date -d "@$epoch" '+%b %e %H:%M:%S %Y GMT')"
grep -q "Signing time: $want_time" <<<"$verified" ||
  fail "the signing time is not SOURCE_DATE_EPOCH ($want_time): $(grep 'Signing time' <<<"$verified")"
grep -q "Message digest algorithm *: *SHA256" <<<"$verified" || fail "the file digest is not SHA-256"
[ -x "$one" ] || fail "signing dropped the file's mode"
leftovers "$one" && fail "signing left a temporary file beside the program"
later="$(fresh later)"
SOURCE_DATE_EPOCH=$((epoch + 1)) "$codesign" "$later" || fail "signing at another time failed"
cmp -s "$later" "$two" && fail "another SOURCE_DATE_EPOCH gave the same bytes"
# No password: a certificate without one signs.
open="$(fresh open)"
NESTORA_CODESIGN_PKCS12="$open_p12" NESTORA_CODESIGN_PASSWORD="" "$codesign" "$open" ||
  fail "signing with a certificate without a password failed"
"$ossl" verify -CAfile "$work/open-cert/codesign.pem" -in "$open" >/dev/null 2>&1 ||
  fail "the signature made without a password does not verify"

# ---- the password reaches osslsigncode through a file it reads, never its command line ----
# The spy keeps what it read for the check and hands osslsigncode a copy.
cat >"$work/spy" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$*" >"$work/spy.args"
args=()
for a in "\$@"; do
  if [ "\${args[-1]:-}" = -readpass ]; then
    cat "\$a" >"$work/spy.readpass"
    a="$work/spy.readpass"
  fi
  args+=("\$a")
done
exec "$(command -v "$ossl")" "\${args[@]}"
EOF
chmod +x "$work/spy"
spied="$(fresh spied)"
OSSLSIGNCODE="$work/spy" "$codesign" "$spied" || fail "signing through the spy failed"
grep -qF "two words" "$work/spy.args" && fail "the password is on osslsigncode's command line"
[ "$(cat "$work/spy.readpass" 2>/dev/null)" = "$password" ] || fail "osslsigncode did not read the password from -readpass"

# ---- bad input: one line saying why, the file untouched, nothing left beside it ----
printf 'not a program\n' >"$work/text.exe"
# "MZ" and an offset to a header that is not "PE\0\0".
{ printf 'MZ'; head -c 58 /dev/zero; printf '\x40\x00\x00\x00'; printf 'NE\0\0'; head -c 200 /dev/zero; } >"$work/mz-only.exe"
no_epoch="env -u SOURCE_DATE_EPOCH"
# env assignments | file ('' a fresh copy of the sample) | what the message says
cases=(
  "NESTORA_CODESIGN_PKCS12=$work/missing.p12||no certificate at"
  "NESTORA_CODESIGN_PKCS12=$root||is not a PKCS#12 file"
  "NESTORA_CODESIGN_PASSWORD=not-it||wrong password for"
  "NESTORA_CODESIGN_PASSWORD=||wants a password"
  "NESTORA_CODESIGN_PASSWORD=$password"$'\n'"||ends in a line break"
  "NESTORA_CODESIGN_PKCS12=||NESTORA_CODESIGN_PKCS12 is not set"
  "NESTORA_CODESIGN_TIMESTAMP_URL=http://127.0.0.1:1/||no time-stamp from http://127.0.0.1:1/"
  "|$work/text.exe|is not a Windows program"
  "|$work/mz-only.exe|is not a Windows program"
  "|$work/missing.exe|no such file"
  "$no_epoch||set SOURCE_DATE_EPOCH"
)
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  IFS='|' read -r -d '' assign file want <<<"$c" || true
  want="${want%$'\n'}"
  [ -n "$file" ] || file="$(fresh "bad-$n")"
  before="$(sha256sum "$file" 2>/dev/null)"
  envs=()
  if [[ "$assign" == "env -u "* ]]; then
    envs=(-u "${assign#env -u }")
  elif [ -n "$assign" ]; then
    envs=("$assign")
  fi
  out="$(env "${envs[@]}" "$codesign" "$file" 2>&1)" && { fail "case $n ($want): signing succeeded"; continue; }
  [ "$(wc -l <<<"$out")" = 1 ] || fail "case $n ($want): more than one line: $out"
  grep -qF -- "$want" <<<"$out" || fail "case $n: expected '$want', got: $out"
  [ "$(sha256sum "$file" 2>/dev/null)" = "$before" ] || fail "case $n ($want): the file was changed"
  [ -e "$(dirname "$file")" ] && leftovers "$file" && fail "case $n ($want): a temporary file was left"
done

# ---- the installer the release build makes passes the check ----
if ! command -v /usr/lib/wine/wine64 >/dev/null; then
  echo "SKIP: the installer checks need Wine (package wine64)" >&2
else
  version="$(sed -n 's/^project(nestora_desktop VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
  nsi="$src/packaging/windows/installer.nsi"
  payload() {  # name, then whether the shell is signed: a copy of the program folder
    cp -r "$programs" "$work/$1"
    [ "$2" = signed ] && { "$codesign" "$work/$1/nestora-desktop.exe" || die "could not sign the payload"; }
    echo "$work/$1"
  }
  installer() {  # payload, output, extra makensis arguments...
    local p="$1" o="$2"
    shift 2
    TMPDIR="$work" timeout 300 makensis -V1 -DVERSION="$version" -DPAYLOAD="$p" -DOUTFILE="$o" "$@" "$nsi" >"$o.log" 2>&1 || {
      cat "$o.log" >&2
      die "makensis failed for $o"
    }
  }
  expect_check_fails() {  # what, message, installer, payload
    local out
    out="$("$check" "$3" "$4" 2>&1)" && { fail "the check passed $1"; return; }
    grep -qF "$2" <<<"$out" || fail "the check of $1 did not say '$2': $(tail -n 1 <<<"$out")"
  }
  good="$(payload good signed)"
  installer "$good" "$work/good-setup.exe" "-DCODESIGN=$codesign"
  out="$("$check" "$work/good-setup.exe" "$good" 2>&1)" || fail "the signed installer fails the check: $out"
  # Reproducible as a whole: makensis and the signatures of uninstaller and installer.
  installer "$good" "$work/good-setup-again.exe" "-DCODESIGN=$codesign"
  cmp -s "$work/good-setup.exe" "$work/good-setup-again.exe" || fail "the same payload gave two different signed installers"

  installer "$good" "$work/unsigned-setup.exe"
  expect_check_fails "an unsigned installer" "the installer is not signed" "$work/unsigned-setup.exe" "$good"
  # A byte of the packed data, after signing.
  cp "$work/good-setup.exe" "$work/changed-setup.exe"
  printf '\xff' | dd of="$work/changed-setup.exe" bs=1 seek=200000 conv=notrunc status=none
  expect_check_fails "an installer changed after signing" "was changed after it was signed" "$work/changed-setup.exe" "$good"
  # The last bytes of the signature are the RSA signature itself (the certificate table is
  # padded to 8 bytes, so 40 from the end is inside it); with the PE checksum made right
  # again, the digest matches and only the signature is wrong.
  cp "$work/good-setup.exe" "$work/damaged-setup.exe"
  size="$(stat -c %s "$work/damaged-setup.exe")"
  printf '\x00\x01' | dd of="$work/damaged-setup.exe" bs=1 seek=$((size - 40)) conv=notrunc status=none
  fix_pe_checksum "$work/damaged-setup.exe"
  expect_check_fails "a damaged signature" "is damaged" "$work/damaged-setup.exe" "$good"
  plain="$(payload plain unsigned)"
  installer "$plain" "$work/plain-setup.exe" "-DCODESIGN=$codesign"
  expect_check_fails "an unsigned shell in the payload" "the payload's nestora-desktop.exe is not signed" "$work/plain-setup.exe" "$plain"
  # Signed after makensis, without CODESIGN: the installer is, the uninstaller it writes not.
  installer "$good" "$work/late-setup.exe"
  "$codesign" "$work/late-setup.exe" || die "could not sign the installer"
  expect_check_fails "an unsigned uninstaller" "the uninstaller the installer wrote is not signed" "$work/late-setup.exe" "$good"
  if [ -f "$good/WebView2Loader.dll" ]; then
    other="$(payload other-loader signed)"
    printf 'x' >>"$other/WebView2Loader.dll"
    expect_check_fails "another WebView2 loader" "WebView2Loader.dll is not installed byte for byte" "$work/good-setup.exe" "$other"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "codesign checks passed"
