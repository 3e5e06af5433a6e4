#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer with leak
# detection, UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one
# for SECONDS (default 60) on its seeds in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [SECONDS] [TARGET ...]      default: every target
#
# Exit status 0 when no target found anything; otherwise 1, with the
# fuzzer's report on standard error and the input that caused it in
# build-fuzz/artifacts/. New inputs the fuzzer finds go to a scratch
# directory, so the seeds in the repository stay as they are.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
mapfile -t all < "$build/fuzz_targets.txt"
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null

artifacts="$build/artifacts"
mkdir -p "$artifacts"
scratch="$(mktemp -d /tmp/fuzzrun.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
failed=()
for t in "${targets[@]}"; do
  echo "== fuzz_$t, ${seconds} s"
  mkdir -p "$scratch/$t"
  if ! "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "$scratch/$t" "$root/fuzz/corpus/$t" \
      > "$scratch/$t.log" 2>&1; then
    tail -n 60 "$scratch/$t.log" >&2
    failed+=("$t")
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ +DONE)' \
      "$scratch/$t.log" || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: found a fault in: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzz: no fault found"
