#!/usr/bin/env bash
# Builds Corsanth with its tests (AddressSanitizer and UndefinedBehaviorSanitizer, test hooks on)
# and runs every suite with CTest. BUILD_DIR moves the build folder (default: build).
# --build-only stops after the build; any other arguments go to CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi

bash scripts/install-deps.sh
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DBUILD_TESTING=ON -DCT_SANITIZE=ON -DCT_TEST_HOOKS=ON
fi
build_start=$(date +%s)
cmake --build "$build_dir" -j"$jobs"
echo "test.sh: building took $(( $(date +%s) - build_start )) s"
if [ "$build_only" = 1 ]; then exit 0; fi

if [ "$(id -u)" -eq 0 ] && { [ -n "${CI:-}" ] || [ "${CT_TEST_ACCOUNTS:-${CT_TEST_CREATE_ACCOUNTS:-}}" = 1 ]; }; then
  bash scripts/test-accounts.sh
fi

test_start=$(date +%s)
status=0
# A test spends part of its time waiting on a child program, a socket or a timer: on a few cores
# one test more than there are cores keeps them busy meanwhile. On many cores the whole-program
# tests already share the disk and the machine's memory, and more of them at once only makes
# each slower. CT_TEST_JOBS sets the number.
test_jobs="$jobs"
if [ "$jobs" -le 4 ]; then test_jobs=$((jobs + 1)); fi
# The whole-program tests share the disk most: at most CT_WHOLE_PROGRAM_TESTS of them run at once
# (default 6, never more than the test jobs), the other jobs meanwhile taking the unit tests.
whole_programs="${CT_WHOLE_PROGRAM_TESTS:-6}"
if [ "$whole_programs" -gt "${CT_TEST_JOBS:-$test_jobs}" ]; then whole_programs="${CT_TEST_JOBS:-$test_jobs}"; fi
# Each of them stages installs under /tmp, a copy of the programs each (over a gigabyte in this
# build, and a test of two or three machines stages as many): on a disk with little room left
# fewer run at once, since a full disk fails every test that writes.
tmp_free_gb=$(df --output=avail -BG /tmp | tail -n 1 | tr -dc '0-9')
if [ -n "$tmp_free_gb" ] && [ $((tmp_free_gb / 4)) -lt "$whole_programs" ]; then
  whole_programs=$((tmp_free_gb / 4))
  if [ "$whole_programs" -lt 1 ]; then whole_programs=1; fi
  echo "test.sh: /tmp has ${tmp_free_gb} GB free: at most $whole_programs whole-program tests at once"
fi
resource_spec="$(cd "$build_dir" && pwd)/ct-test-resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"whole_program":[{"id":"disk","slots":%d}]}]}\n' \
  "$whole_programs" >"$resource_spec"
ctest --test-dir "$build_dir" --output-on-failure -j"${CT_TEST_JOBS:-$test_jobs}" \
  --resource-spec-file "$resource_spec" "$@" || status=$?
echo "test.sh: testing took $(( $(date +%s) - test_start )) s"
if [ "$status" -ne 0 ]; then
  # A long run's failures scroll far out of its end: repeat why each failed, and the room the
  # tests had on disk.
  echo "test.sh: why each failed test failed (its whole output is above):"
  python3 scripts/failure-digest.py "$build_dir/Testing/Temporary/LastTest.log" || true
  df -h "$build_dir" /tmp || true
fi
exit "$status"
