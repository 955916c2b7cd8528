#!/usr/bin/env bash
# Builds the readers' libFuzzer harnesses (tests/fuzz) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a given time, starting from its seed inputs.
#
#   scripts/fuzz.sh [SECONDS_EACH] [NAME...]     default: 60 seconds, every harness
#
# BUILD_DIR moves the build folder (default: build-fuzz); new inputs land in
# BUILD_DIR/corpus/NAME, findings in BUILD_DIR/findings/NAME. Exit status 1 when a harness
# found something.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build-fuzz}"
seconds="${1:-60}"
shift || true
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"

all=(json_strict canonical_json base64 vault_document encrypted_file ipc_records settings audit_query detector url)
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then names=("${all[@]}"); fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: needs clang (apt-get install clang)" >&2
  exit 2
fi

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DCT_SANITIZE=ON -DCT_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link"
fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build_dir" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=0
for name in "${names[@]}"; do
  corpus="$build_dir/corpus/$name"
  findings="$build_dir/findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "fuzz.sh: $name for ${seconds} s"
  if ! "$build_dir/bin/fuzz_$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -artifact_prefix="$findings/" "$corpus" "tests/fuzz/seeds/$name"; then
    echo "fuzz.sh: $name found something: see $findings" >&2
    failed=1
  fi
done
exit "$failed"
