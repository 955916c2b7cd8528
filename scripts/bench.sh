#!/usr/bin/env bash
# Builds the benchmarks in Release (folder build-bench, or BUILD_DIR) with the test hooks, which
# the gateway benchmark needs, and the test tools, which the whole-program benchmarks stage an
# install with, and runs ct-bench, then ct-program-bench: each figure is the median of
# repetitions. Arguments go to both, for example --benchmark_filter=Vault to run the vault's only.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build-bench}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=ON -DCT_BENCHMARKS=ON -DCT_TEST_HOOKS=ON
fi
cmake --build "$build_dir" -j"$jobs" --target ct-bench ct-program-bench

# The machine the figures come from: they mean little without its size and how busy it was.
echo "bench.sh: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for bench in ct-bench ct-program-bench; do
  "$build_dir/bin/$bench" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_report_aggregates_only=true "$@"
done
