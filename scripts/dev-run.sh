#!/usr/bin/env bash
# Builds Corsanth (build-dev: no sanitizers, no test hooks), stages a throw-away install
# under /tmp/corsanth-dev.XXXXXX for the invoking user and runs its helper in the console,
# as LocalSystem (root with no login uid). Ctrl+C ends it; the staged root is removed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "dev-run: must be run as root, for example: sudo scripts/dev-run.sh" >&2
  exit 1
fi

bash scripts/install-deps.sh

build_dir=build-dev
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DCT_SANITIZE=OFF -DCT_TEST_HOOKS=OFF
fi

# The programs that exist so far, and the login-uid tool; not the test suites.
targets=(ct-test-loginuid)
known="$(cmake --build "$build_dir" --target help)"
for program in ct-helper ct-cli ct-mcp ct-hook ct-agent ct-relay-client; do
  if grep -Eq "(^|[ ./])$program(:| |$)" <<<"$known"; then targets+=("$program"); fi
done
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"

root="$(mktemp -d /tmp/corsanth-dev.XXXXXX)"
trap 'rm -rf -- "$root"' EXIT
BUILD_DIR="$build_dir" bash scripts/stage-install.sh "$root" --owner-uid "${SUDO_UID:-65534}" --marker

echo "dev-run: helper staged under $root; Ctrl+C ends it" >&2
status=0
CORSANTH_ROOT="$root" "$build_dir/bin/ct-test-loginuid" unset -- \
  "$root/opt/corsanth/bin/ct-helper" --console || status=$?
exit "$status"
