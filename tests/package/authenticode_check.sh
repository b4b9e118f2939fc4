#!/usr/bin/env bash
# Checks the Authenticode signatures of a signed Windows release (NESTORA_CODESIGN): the
# installer and the shell in its payload carry a signature whose digest matches the file; then
# the installer is installed silently under Wine, in a Wine prefix of its own (which also
# shows that NSIS's integrity check passes on the signed installer), and the installed shell
# and the uninstaller it wrote must be signed too, the other program files exactly as in the
# payload (the WebView2 loader ships as Microsoft signed it); last the signed uninstaller
# removes the program.
#   authenticode_check.sh INSTALLER [PAYLOAD_DIR]
# PAYLOAD_DIR defaults to the payload folder beside the installer, as the build stages it
# (build/<preset>/installer/payload). A certificate that chains to a root this machine trusts
# passes as it is; a self-signed one (a test certificate) is accepted when that is the only
# complaint, and the signature then has to verify against the root it carries. OSSLSIGNCODE
# names another osslsigncode. About 20 s.
set -uo pipefail
# shellcheck source=tests/package/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Its own wording: the release check prints this script's lines among its own.
die() {
  echo "authenticode check: FAIL: $*" >&2
  exit 1
}
[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: $0 INSTALLER [PAYLOAD_DIR]" >&2
  exit 2
}
[ -f "$1" ] || die "no installer at $1"
setup="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
payload="${2:-$(dirname "$setup")/payload}"
[ -d "$payload" ] || die "no payload folder at $payload"
payload="$(cd "$payload" && pwd)"
[ -f "$payload/nestora-desktop.exe" ] || die "no nestora-desktop.exe in $payload"

ossl="${OSSLSIGNCODE:-osslsigncode}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
for tool in "$ossl" openssl "$wine" "$wineserver"; do
  command -v "$tool" >/dev/null || die "$tool is missing (packages osslsigncode, openssl, wine64)"
done

private_wine_prefix
trap 'exit 130' INT TERM

# What OpenSSL says of a chain that ends in a self-signed root nobody here trusts (1.1 wrote
# "self signed"). Nothing else is let through: a digest that does not match, no signature, an
# expired or revoked certificate, a bad time-stamp.
untrusted_root='^(self[- ]signed certificate|self[- ]signed certificate in certificate chain)$'

verify_signed() {  # file, what it is
  local out status reasons
  out="$("$ossl" verify -in "$1" 2>&1)"
  status=$?
  grep -q "No signature found" <<<"$out" && die "$2 is not signed ($1)"
  # What osslsigncode 2.5 says of a PE header that points at a signature which is not there
  # (an NSIS uninstaller written by an installer that was signed after makensis).
  grep -q "signature not at end of file" <<<"$out" && die "$2 is not signed: its PE header points at no signature ($1)"
  grep -q -e "MISMATCH" -e "invalid PE checksum" <<<"$out" &&
    die "$2 was changed after it was signed: $(grep -m 1 -e MISMATCH -e 'invalid PE checksum' <<<"$out" | tr -s ' ')"
  local current calculated
  current="$(sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$out" | head -n 1)"
  calculated="$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$out" | head -n 1)"
  [ -n "$current" ] && [ "$current" = "$calculated" ] ||
    die "$2: osslsigncode shows no matching message digest ($1): $(tail -n 3 <<<"$out" | tr '\n' ' ')"
  if [ "$status" = 0 ]; then
    echo "ok: $2 is signed, by a certificate this machine trusts"
    return
  fi
  # The reasons the chain failed: "Error: ..." (osslsigncode 2.9) or "Verify error: ..." (2.5).
  reasons="$(sed -n -e 's/^[[:space:]]*Error: //p' -e 's/.*Verify error: //p' <<<"$out" | sort -u)"
  [ -n "$reasons" ] || die "$2 does not verify ($1): $(grep -v -e '^[[:space:]]' -e '^$' <<<"$out" | tail -n 2 | tr '\n' ' ')"
  local reason
  while IFS= read -r reason; do
    [[ "$reason" =~ $untrusted_root ]] || die "$2 does not verify ($1): $reason"
  done <<<"$reasons"
  # With an untrusted root OpenSSL stops at the chain and never checks the signature itself:
  # it has to verify against the root the signature carries.
  local sig="$work/signature-$RANDOM.pem" chain="$work/chain-$RANDOM.pem"
  "$ossl" extract-signature -pem -in "$1" -out "$sig" >/dev/null 2>&1 &&
    openssl pkcs7 -in "$sig" -print_certs -out "$chain" 2>/dev/null ||
    die "could not take the certificates out of the signature of $2 ($1)"
  out="$("$ossl" verify -CAfile "$chain" -in "$1" 2>&1)" ||
    die "the signature of $2 is damaged: it does not verify against its own root ($1): $(grep -i -m 1 -e 'failure' -e 'error' <<<"$out")"
  echo "ok: $2 is signed ($(sed -n 's/^[[:space:]]*Subject: //p' <<<"$out" | head -n 1), a self-signed root this machine does not trust)"
}

verify_signed "$setup" "the installer"
verify_signed "$payload/nestora-desktop.exe" "the payload's nestora-desktop.exe"

timeout 120 "$wine" wineboot -i >/dev/null 2>&1 || die "could not create a Wine prefix"
inst_win='C:\nestora-authenticode'
inst="$WINEPREFIX/drive_c/nestora-authenticode"
# /D= has to come last, without quotes.
timeout 120 "$wine" "$setup" /S "/D=$inst_win"
code=$?
[ "$code" = 0 ] || die "the silent install ended with $code (a failed integrity check ends it too)"
verify_signed "$inst/nestora-desktop.exe" "the installed nestora-desktop.exe"
# The uninstaller's name: what the installer writes (installer.nsi, WriteUninstaller).
verify_signed "$inst/uninstall.exe" "the uninstaller the installer wrote"
cmp -s "$payload/nestora-desktop.exe" "$inst/nestora-desktop.exe" || die "nestora-desktop.exe is not installed as in the payload"
cmp -s "$payload/zav-nestora.exe" "$inst/zav-nestora.exe" || die "zav-nestora.exe is not installed as in the payload"
if [ -f "$payload/WebView2Loader.dll" ]; then
  cmp -s "$payload/WebView2Loader.dll" "$inst/WebView2Loader.dll" ||
    die "WebView2Loader.dll is not installed byte for byte as in the payload"
  echo "ok: WebView2Loader.dll is installed as it came"
fi

# The signed uninstaller has to pass NSIS's integrity check as well. It runs on from a copy
# in the temporary folder, so its work is seen only by its effects.
timeout 120 "$wine" "$inst/uninstall.exe" /S
for _ in $(seq 1 300); do  # 30 s
  [ -e "$inst/uninstall.exe" ] || break
  sleep 0.1
done
[ ! -e "$inst/uninstall.exe" ] || die "the signed uninstaller did not run"
echo "authenticode checks passed"
