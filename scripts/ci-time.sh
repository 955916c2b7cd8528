#!/usr/bin/env bash
# Times `.ci/run` as CI's smallest machine sees it: a fresh clone of HEAD, pinned to a few cores,
# with no compiler cache (or, with --warm, with the shared cache, to see what a second run costs).
# Prints each phase, then the twenty slowest build steps of both builds and the twenty slowest
# tests. Run it as root on a quiet machine; it leaves the clone behind for a closer look.
#
#   scripts/ci-time.sh [--cores 0,1] [--warm] [--dir DIR]
#   scripts/ci-time.sh --report DIR     only the report of an earlier run
set -euo pipefail

cores=0,1
warm=0
dir=""
report_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --warm) warm=1; shift ;;
    --dir) dir="$2"; shift 2 ;;
    --report) report_only=1; dir="$2"; shift 2 ;;
    *) echo "usage: scripts/ci-time.sh [--cores LIST] [--warm] [--dir DIR] | --report DIR" >&2; exit 2 ;;
  esac
done

# The slowest steps of a Ninja build: .ninja_log holds start and end in milliseconds.
slowest_steps() {
  local log="$1/.ninja_log"
  [ -f "$log" ] || return 0
  echo "-- $1: $(awk 'NR > 1 { n++; s += $2 - $1 } END { printf "%d steps, %.0f s in all", n, s / 1000 }' "$log")"
  # head ends the pipe early; under pipefail that would end the script.
  awk 'NR > 1 { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$log" | sort -rn | head -n 20 || true
}

# The slowest tests of the last CTest run, from the lines CTest prints as each test ends.
slowest_tests() {
  local log="$1"
  echo "-- tests: $(grep -cE '^ *[0-9]+/[0-9]+ Test +#' "$log" || true) run"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ *[A-Za-z*]+.* ([0-9.]+) sec$/\2 \1/p' "$log" \
    | sort -rn | head -n 20 | awk '{ printf "%8.1f s  %s\n", $1, $2 }' || true
}

report() {
  local d="$1" log="$1/ci-time.log"
  echo "== phases ($(cat "$d/ci-time.cores" 2>/dev/null || echo "?") cores)"
  grep -E '^(ci|test\.sh): .* took' "$log" || true
  [ -f "$d/ci-time.total" ] && echo "ci-time: the whole run took $(cat "$d/ci-time.total") s"
  echo "== slowest build steps"
  slowest_steps "$d/build"
  slowest_steps "$d/build-release"
  echo "== slowest tests"
  slowest_tests "$log"
}

if [ "$report_only" = 1 ]; then
  report "$dir"
  exit 0
fi

src="$(cd "$(dirname "$0")/.." && pwd)"
[ -n "$dir" ] || dir="$(mktemp -d /tmp/ci-time.XXXXXX)/corsanth"
git clone -q --no-hardlinks "$src" "$dir"
# CI finds the shared folder beside the clone; give it the same.
if [ -d "$src/../shared" ] && [ ! -e "$dir/../shared" ]; then ln -s "$src/../shared" "$dir/../shared"; fi

ncores=$(awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { if (split($i, r, "-") == 2) n += r[2] - r[1] + 1; else n++ } print n }' <<<"$cores")
echo "$ncores" >"$dir/ci-time.cores"
cache_env=(CCACHE_DISABLE=1)
[ "$warm" = 1 ] && cache_env=()
start=$(date +%s)
status=0
(cd "$dir" && taskset -c "$cores" env "${cache_env[@]}" CI=true CMAKE_BUILD_PARALLEL_LEVEL="$ncores" \
  bash .ci/run </dev/null) >"$dir/ci-time.log" 2>&1 || status=$?
echo $(( $(date +%s) - start )) >"$dir/ci-time.total"
report "$dir"
echo "ci-time: .ci/run exited $status; the clone is $dir"
exit "$status"
