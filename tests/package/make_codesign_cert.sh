#!/usr/bin/env bash
# Makes a throwaway self-signed code-signing certificate for trying the signed release build
# (NESTORA_CODESIGN) and its checks: RSA 3072, extended key usage codeSigning, valid for ten
# years, in OUTDIR/codesign.p12 under PASSWORD (may be empty), its certificate alone in
# OUTDIR/codesign.pem. Prints the path of the .p12 file. Nothing it makes is fit to publish with.
#   make_codesign_cert.sh OUTDIR PASSWORD
set -euo pipefail

[ $# -eq 2 ] || {
  echo "usage: $0 OUTDIR PASSWORD" >&2
  exit 2
}
out="$1"
password="$2"
command -v openssl >/dev/null || {
  echo "make_codesign_cert.sh: openssl is missing" >&2
  exit 1
}
mkdir -p "$out"
out="$(cd "$out" && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Our own configuration, not the system's: its v3_ca section would make a CA certificate.
cat >"$work/req.cnf" <<'EOF'
[req]
distinguished_name = subject
prompt = no
x509_extensions = codesign
[subject]
CN = ZAV Nestora test code signing (throwaway)
[codesign]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
EOF
umask 077
openssl req -x509 -config "$work/req.cnf" -newkey rsa:3072 -nodes -sha256 -days 3650 \
  -keyout "$work/key.pem" -out "$out/codesign.pem" 2>"$work/log" || {
  cat "$work/log" >&2
  exit 1
}
# The password reaches openssl through a pipe, never on its command line.
if [ -n "$password" ]; then
  openssl pkcs12 -export -inkey "$work/key.pem" -in "$out/codesign.pem" -name codesign \
    -out "$out/codesign.p12" -passout fd:3 3< <(printf '%s\n' "$password") 2>"$work/log"
else
  openssl pkcs12 -export -inkey "$work/key.pem" -in "$out/codesign.pem" -name codesign \
    -out "$out/codesign.p12" -passout pass: 2>"$work/log"
fi || {
  cat "$work/log" >&2
  exit 1
}
echo "$out/codesign.p12"
