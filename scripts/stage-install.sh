#!/usr/bin/env bash
# Stages a root-owned Corsanth install under ROOT for whole-program tests and dev runs:
#   ROOT/opt/corsanth/bin/      the built programs found in $BUILD_DIR/bin (default build)
#   ROOT/opt/corsanth/share/
#   ROOT/opt/corsanth/templates/catalog.json   the bundled template catalogue (0644), which
#                               ct-mcp and the scan read; an n8n catalogue is never shipped
#   ROOT/var/lib/corsanth/      0700, with owner.sid naming the owner (S-1-22-1-<UID>)
#   ROOT/run/corsanth/          0755, where the helper's sockets go
#   ROOT/usr/local/bin/corsanth a relative link to the staged bin/ct-cli, so that "corsanth"
#                               on PATH runs the installed command line
# Programs run there with CORSANTH_ROOT=ROOT. Every folder from ROOT down is root-owned and
# writable by root alone, so the installed-file trust rule holds as on a real install.
#
# usage: stage-install.sh ROOT --owner-uid UID [--marker] [--sign] [--fake-agent] [--fake-mcp] [--test-cli]
#                         [--test-relay-client]
#   --marker      also stage the marker opt/corsanth/allow-unsigned-agent
#   --sign        sign the staged programs with a throw-away CA (scripts/sign-install.sh)
#   --fake-agent  install the scripted fake agent as bin/ct-agent, with ROOT/fake-agent/
#                 (the owner's, 0700) for its script and pid files
#   --fake-mcp    install the MCP worker stub as bin/ct-mcp, with ROOT/fake-mcp/ (the
#                 owner's, 0700) for its script and records
#   --test-cli    install the test client as bin/ct-cli
#   --test-relay-client
#                 install the test client as bin/ct-relay-client (with --sign: the relay socket
#                 admits only the signed relay client), so that a test speaks on the relay
#                 socket as the relay client does
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
me="stage-install"

die() { echo "$me: $*" >&2; exit 1; }
usage() {
  die "usage: stage-install.sh ROOT --owner-uid UID [--marker] [--sign] [--fake-agent] [--fake-mcp] [--test-cli]" \
    "[--test-relay-client]"
}

root=""
owner_uid=""
marker=0 sign=0 fake_agent=0 fake_mcp=0 test_cli=0 test_relay_client=0
while [ $# -gt 0 ]; do
  case "$1" in
    --owner-uid)
      [ $# -ge 2 ] || usage
      owner_uid="$2"; shift 2 ;;
    --owner-uid=*) owner_uid="${1#--owner-uid=}"; shift ;;
    --marker) marker=1; shift ;;
    --sign) sign=1; shift ;;
    --fake-agent) fake_agent=1; shift ;;
    --fake-mcp) fake_mcp=1; shift ;;
    --test-cli) test_cli=1; shift ;;
    --test-relay-client) test_relay_client=1; shift ;;
    -*) usage ;;
    *)
      [ -z "$root" ] || usage
      root="$1"; shift ;;
  esac
done
[ -n "$root" ] && [ -n "$owner_uid" ] || usage

# A uid is a decimal number below 4294967295 (that value means "no user").
if ! [[ "$owner_uid" =~ ^[0-9]{1,10}$ ]] || [ "$((10#$owner_uid))" -ge 4294967295 ]; then
  die "--owner-uid must be a decimal uid, got '$owner_uid'"
fi
owner_uid="$((10#$owner_uid))"

[ "$(id -u)" -eq 0 ] || die "must be run as root: the staged install has to be root-owned"

mkdir -p -- "$root"
root="$(cd -- "$root" && pwd -P)"
# By file identity: "//", "/." and links to / all name the real root.
if [ "$root" -ef / ]; then
  # A marker or a fake agent on the real install would waive its signature checks.
  [ "$marker" -eq 0 ] || die "refusing --marker on the real root /"
  [ "$fake_agent" -eq 0 ] || die "refusing --fake-agent on the real root /"
  [ "$fake_mcp" -eq 0 ] || die "refusing --fake-mcp on the real root /"
  [ "$test_cli" -eq 0 ] || die "refusing --test-cli on the real root /"
  [ "$test_relay_client" -eq 0 ] || die "refusing --test-relay-client on the real root /"
fi
if [ "$sign" -eq 1 ] && [ ! -f "$repo/scripts/sign-install.sh" ]; then
  die "--sign needs scripts/sign-install.sh, which is not in this tree"
fi

build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$repo/$build_dir" ;; esac
bin="$build_dir/bin"
[ -x "$bin/ct-helper" ] || die "$bin/ct-helper not found; build first"
[ "$fake_agent" -eq 0 ] || [ -x "$bin/ct-fake-agent" ] || die "$bin/ct-fake-agent not found; build first"
[ "$fake_mcp" -eq 0 ] || [ -x "$bin/ct-fake-mcp" ] || die "$bin/ct-fake-mcp not found; build first"
[ "$test_cli" -eq 0 ] || [ -x "$bin/ct-test-client" ] || die "$bin/ct-test-client not found; build first"
[ "$test_relay_client" -eq 0 ] || [ -x "$bin/ct-test-client" ] || die "$bin/ct-test-client not found; build first"

dir() { install -d -o root -g root -m "$1" -- "$2"; chown root:root -- "$2"; chmod "$1" -- "$2"; }

dir 0755 "$root"
dir 0755 "$root/opt"
dir 0755 "$root/opt/corsanth"
dir 0755 "$root/opt/corsanth/bin"
dir 0755 "$root/opt/corsanth/share"
dir 0755 "$root/opt/corsanth/templates"
dir 0755 "$root/var"
dir 0755 "$root/var/lib"
dir 0700 "$root/var/lib/corsanth"
dir 0755 "$root/run"
dir 0755 "$root/run/corsanth"

# Programs the helper starts for the owner are execute-only: exec of an unreadable file
# leaves the process non-dumpable, out of reach of the owner's other programs.
for program in ct-helper ct-cli ct-mcp ct-hook ct-agent ct-relay-client ct-pin-prompt; do
  [ -f "$bin/$program" ] || continue
  case "$program" in
    ct-helper|ct-cli) mode=0755 ;;
    *) mode=0711 ;;
  esac
  install -o root -g root -m "$mode" -- "$bin/$program" "$root/opt/corsanth/bin/$program"
done

if [ "$fake_agent" -eq 1 ]; then
  install -o root -g root -m 0711 -- "$bin/ct-fake-agent" "$root/opt/corsanth/bin/ct-agent"
  # The owner's own folder, outside the install, where tests script the fake agent.
  owner_gid="$(getent passwd "$owner_uid" | cut -d: -f4)"
  rm -rf -- "$root/fake-agent"
  install -d -o "$owner_uid" -g "${owner_gid:-$owner_uid}" -m 0700 -- "$root/fake-agent"
fi
if [ "$fake_mcp" -eq 1 ]; then
  install -o root -g root -m 0711 -- "$bin/ct-fake-mcp" "$root/opt/corsanth/bin/ct-mcp"
  owner_gid="$(getent passwd "$owner_uid" | cut -d: -f4)"
  rm -rf -- "$root/fake-mcp"
  install -d -o "$owner_uid" -g "${owner_gid:-$owner_uid}" -m 0700 -- "$root/fake-mcp"
fi
if [ "$test_cli" -eq 1 ]; then
  install -o root -g root -m 0755 -- "$bin/ct-test-client" "$root/opt/corsanth/bin/ct-cli"
fi
if [ "$test_relay_client" -eq 1 ]; then
  install -o root -g root -m 0711 -- "$bin/ct-test-client" "$root/opt/corsanth/bin/ct-relay-client"
fi

# The template catalogue the helper embeds, so that every program describes the same services.
install -o root -g root -m 0644 -- "$repo/src/ct-protocols/data/catalog.json" "$root/opt/corsanth/templates/catalog.json"

# Folders that already exist (on the real root) are left as they are.
for folder in usr usr/local usr/local/bin; do
  [ -d "$root/$folder" ] || dir 0755 "$root/$folder"
done
ln -sfn -- ../../../opt/corsanth/bin/ct-cli "$root/usr/local/bin/corsanth"

owner_sid="$root/var/lib/corsanth/owner.sid"
rm -f -- "$owner_sid"
(umask 077 && printf 'S-1-22-1-%s' "$owner_uid" > "$owner_sid")
chown root:root -- "$owner_sid"
chmod 0600 -- "$owner_sid"

if [ "$marker" -eq 1 ]; then
  marker_file="$root/opt/corsanth/allow-unsigned-agent"
  rm -f -- "$marker_file"
  : > "$marker_file"
  chown root:root -- "$marker_file"
  chmod 0644 -- "$marker_file"
fi

if [ "$sign" -eq 1 ]; then
  bash "$repo/scripts/sign-install.sh" "$root"
fi
