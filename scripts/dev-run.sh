#!/usr/bin/env bash
# The first run: builds Corsanth's programs (build-dev, the default optimised configuration,
# no sanitizers, no test hooks), stages a throw-away install under /tmp/corsanth-dev.XXXXXX
# for the invoking user and runs its helper in the console, as LocalSystem (root with no
# login uid). The helper starts the owner's ct-agent in the owner's graphical session as a
# real install does; once the agent is connected the commands to use it are printed. Ctrl+C
# (or SIGTERM) ends the helper and everything it started, and removes the staged install.
#
# usage: sudo scripts/dev-run.sh [--owner USER] [--build-dir DIR] [--no-build]
#   --owner USER     the vault's owner (a name or a uid); default: the user who ran sudo
#   --build-dir DIR  build in DIR (default build-dev) and take the programs from there
#   --no-build       take the programs already built in the build folder
set -euo pipefail
start_dir="$PWD"
cd "$(dirname "$0")/.."
me="dev-run"
usage="usage: sudo scripts/dev-run.sh [--owner USER] [--build-dir DIR] [--no-build]"

refuse() { echo "$me: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  refuse "must be run as root (it stages a root-owned install and runs the helper as root): sudo scripts/dev-run.sh"
fi

owner=""
build_dir="$PWD/build-dev"
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --owner) [ $# -ge 2 ] || refuse "$usage"; owner="$2"; shift 2 ;;
    --owner=*) owner="${1#--owner=}"; shift ;;
    --build-dir) [ $# -ge 2 ] || refuse "$usage"; build_dir="$2"; shift 2 ;;
    --build-dir=*) build_dir="${1#--build-dir=}"; shift ;;
    --no-build) build=0; shift ;;
    *) refuse "unknown argument '$1'; $usage" ;;
  esac
done
build_dir="$(cd "$start_dir" && realpath -m -- "$build_dir")"

# The owner: the named user, else the one who ran sudo. Root cannot own the vault: the
# helper starts the owner's programs unelevated.
if [ -z "$owner" ]; then
  if [ -z "${SUDO_UID:-}" ] || [ "$SUDO_UID" = 0 ]; then
    refuse "no user to own the vault: run it with sudo from your own account, or name one: sudo scripts/dev-run.sh --owner USER"
  fi
  owner="$SUDO_UID"
fi
entry="$(getent passwd -- "$owner" || true)"
[ -n "$entry" ] || refuse "no account '$owner' to own the vault: name an existing user with --owner USER"
IFS=: read -r owner_name _ owner_uid owner_gid _ _ _ <<<"$entry"
if [ "$owner_uid" = 0 ]; then
  refuse "root cannot own the vault: run it with sudo from your own account, or name one: sudo scripts/dev-run.sh --owner USER"
fi

# logind's records, read as sd-login reads them (the helper reads the same ones).
session_field() {  # SESSION KEY
  if [[ "$1" =~ ^[0-9]+$ ]] && [ -f "/run/systemd/sessions/$1" ]; then
    sed -n "s/^$2=//p" "/run/systemd/sessions/$1" | head -n 1
  fi
}
owners_graphical_session() {  # SESSION
  local type
  type="$(session_field "$1" TYPE)"
  [ "$(session_field "$1" UID)" = "$owner_uid" ] && { [ "$type" = x11 ] || [ "$type" = wayland ]; }
}
# The PIN prompt and the confirmations are windows in the owner's desktop. The helper
# starts the agent by itself in the owner's session at the console; from another
# graphical session of the owner (this terminal's), the owner's ct-agent asks for it, as
# it does at log-in.
console_session="$(sed -n 's/^ACTIVE=//p' /run/systemd/seats/seat0 2>/dev/null | head -n 1 || true)"
own_session="$(cat /proc/self/sessionid)"
launch_from_here=0
if owners_graphical_session "$console_session"; then
  agent_session="$console_session"
elif owners_graphical_session "$own_session"; then
  agent_session="$own_session"
  launch_from_here=1
else
  refuse "$owner_name has no graphical session here for the PIN prompt and confirmations: log in to a desktop as $owner_name and run sudo scripts/dev-run.sh in a terminal there"
fi

# One dev-run at a time: runs would share the owner's agent and Hello key folder.
lock=/run/corsanth-dev-run.lock
exec 9<>"$lock"
if ! flock -n 9; then
  other="$(head -c 32 "$lock" | tr -dc 0-9)"
  refuse "another dev-run is running${other:+ (pid $other)}; end it with Ctrl+C first"
fi
echo "$$" >"$lock"

if [ "$build" -eq 1 ]; then
  bash scripts/install-deps.sh
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=ON -DCT_SANITIZE=OFF -DCT_TEST_HOOKS=OFF
  fi
  # The programs and the login-uid tool; not the test suites.
  targets=(ct-test-loginuid)
  known="$(cmake --build "$build_dir" --target help)"
  for program in ct-helper ct-cli ct-mcp ct-hook ct-agent ct-pin-prompt ct-relay-client; do
    if grep -Eq "(^|[ ./])$program(:| |$)" <<<"$known"; then targets+=("$program"); fi
  done
  cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"
fi
for program in ct-test-loginuid ct-helper ct-cli ct-agent ct-mcp; do
  [ -x "$build_dir/bin/$program" ] || refuse "$build_dir/bin/$program is not built; run it without --no-build"
done

# From here on, whatever ends this script ends the helper (and with it the agent and the
# workers it started) and removes the staged install.
root=""
helper=""
cleanup() {
  trap '' INT TERM HUP
  if [ -n "$helper" ] && kill -0 "$helper" 2>/dev/null; then
    kill -INT "$helper" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$helper" 2>/dev/null || true
  fi
  if [ -n "$helper" ]; then wait "$helper" 2>/dev/null || true; fi
  if [ -n "$root" ]; then rm -rf -- "$root"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

root="$(mktemp -d /tmp/corsanth-dev.XXXXXX)"
BUILD_DIR="$build_dir" bash scripts/stage-install.sh "$root" --owner-uid "$owner_uid" --marker

run="$root/run/corsanth"
bin="$root/opt/corsanth/bin"
# In the background, so that this script takes SIGTERM at once; the helper ends on SIGINT.
CORSANTH_ROOT="$root" "$build_dir/bin/ct-test-loginuid" unset -- "$bin/ct-helper" --console 9>&- &
helper=$!

# Refuses once the helper has ended.
check_helper() {
  kill -0 "$helper" 2>/dev/null && return 0
  local status=0
  wait "$helper" || status=$?
  helper=""
  refuse "the helper ended (exit status $status); its messages are above"
}
# Bounded polls (300 x 0.1 s): the helper serves once its sockets are there; the agent is
# connected once the helper's status names the agent's session type.
for _ in $(seq 300); do
  check_helper
  [ -S "$run/corsanth-helper" ] && [ -S "$run/corsanth-agent" ] && [ -S "$run/corsanth-mcp" ] && break
  sleep 0.1
done
[ -S "$run/corsanth-mcp" ] || refuse "the helper did not serve within 30 s"

as_owner() { CORSANTH_ROOT="$root" setpriv --reuid="$owner_uid" --regid="$owner_gid" --init-groups "$@"; }
if [ "$launch_from_here" -eq 1 ]; then
  reply="$(as_owner "$bin/ct-agent" --launch 2>&1)" || refuse "the agent could not be started: $reply"
fi
connected=0
for _ in $(seq 300); do
  check_helper
  if as_owner "$bin/ct-cli" status 2>/dev/null | grep -Eq '"agent_session_type": "[a-z]'; then
    connected=1
    break
  fi
  sleep 0.1
done
[ "$connected" -eq 1 ] || refuse "$owner_name's ct-agent did not connect to the helper within 30 s"

corsanth="sudo env CORSANTH_ROOT=$root $root/usr/local/bin/corsanth"
cat <<EOF
$me: ready: the staged install $root, the helper's socket $run/corsanth-helper
$me: $owner_name's ct-agent runs in session $agent_session; Ctrl+C ends the helper and the agent and removes $root
Next, as $owner_name in a terminal of that desktop (the Corsanth Hello PIN is asked in a window there):
  $corsanth setup-hello
  $corsanth set api_key example
  $corsanth get api_key example
  $corsanth audit
An MCP client runs the staged ct-mcp with this entry in its "mcpServers":
  "corsanth": {"command": "$bin/ct-mcp", "args": [], "env": {"CORSANTH_ROOT": "$root"}}
EOF

status=0
wait "$helper" || status=$?
helper=""
exit "$status"
