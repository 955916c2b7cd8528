#!/usr/bin/env bash
# Signs a staged install with a throw-away CA, for tests and development installs only:
# release signing keys never enter the repository.
#
#   sign-install.sh ROOT [--cn NAME]
#
# Makes a CA and a code-signing leaf whose common name is the expected publisher (default
# "Corsanth Test Build", the name a build with test hooks expects; --cn or CT_SIGN_CN
# change it), writes ROOT/opt/corsanth/share/signing-roots.pem (root, 0644) and a detached
# DER CMS signature "<program>.sig" (root, 0644) beside every program in
# ROOT/opt/corsanth/bin, and checks each. The CA key is deleted before the script exits.
set -euo pipefail

die() { echo "sign-install: $*" >&2; exit 1; }

root=""
cn="${CT_SIGN_CN:-Corsanth Test Build}"
while [ $# -gt 0 ]; do
  case "$1" in
    --cn) [ $# -ge 2 ] || die "--cn needs a value"; cn="$2"; shift 2 ;;
    --cn=*) cn="${1#--cn=}"; shift ;;
    -*) die "unknown option $1" ;;
    *) [ -z "$root" ] || die "one ROOT only"; root="$1"; shift ;;
  esac
done
[ -n "$root" ] || die "usage: sign-install.sh ROOT [--cn NAME]"
[ -n "$cn" ] || die "the common name is empty"
[ "$(id -u)" -eq 0 ] || die "must run as root (the signatures must be root-owned)"
root="$(cd "$root" && pwd -P)" || die "no such folder"
# Signing a real install with a throw-away CA would replace its trust anchor. By file
# identity: "//", "/." and links to / all name the real root.
if [ "$root" -ef / ]; then die "refusing to sign the real install at /"; fi

bin="$root/opt/corsanth/bin"
share="$root/opt/corsanth/share"
[ -d "$bin" ] || die "$bin does not exist"
command -v openssl >/dev/null || die "openssl is not installed"

work="$(mktemp -d)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
umask 077

# "/" and "\" would end or escape a component of -subj.
subject_cn="$(printf '%s' "$cn" | sed -e 's/[\\/]/\\&/g')"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
  -keyout "$work/ca.key" -out "$work/ca.pem" -days 3650 \
  -subj "/CN=Corsanth throw-away test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
  -keyout "$work/leaf.key" -out "$work/leaf.csr" -subj "/CN=$subject_cn" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" >"$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 3650 -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null
rm -f "$work/ca.key" "$work/ca.srl"

install -d -m 0755 -o 0 -g 0 "$share"
install -m 0644 -o 0 -g 0 "$work/ca.pem" "$share/signing-roots.pem"

count=0
for program in "$bin"/*; do
  [ -f "$program" ] && [ ! -L "$program" ] || continue
  case "$program" in *.sig) continue ;; esac
  openssl cms -sign -binary -in "$program" -signer "$work/leaf.pem" -inkey "$work/leaf.key" \
    -outform DER -out "$work/program.sig" -md sha256 -nosmimecap
  openssl cms -verify -binary -purpose any -inform DER -in "$work/program.sig" \
    -content "$program" -CAfile "$share/signing-roots.pem" -out /dev/null 2>/dev/null \
    || die "the signature of $program does not verify"
  install -m 0644 -o 0 -g 0 "$work/program.sig" "$program.sig"
  count=$((count + 1))
done
echo "sign-install: signed $count program(s) in $bin as \"$cn\""
