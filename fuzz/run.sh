#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for a bounded time (seconds per
# target: the first argument, else $ZCR_FUZZ_SECONDS, else 320 s shared evenly by all targets),
# starting from its seed corpus and kept regressions. Fails when any target crashes, hangs on an input, leaks or trips a
# sanitizer; the input that did is left in build-fuzz/artifacts/. Inputs the fuzzer finds go to a
# working corpus in build-fuzz, never into the committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${ZCR_FUZZ_SECONDS:-}}

bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZCR_FUZZ=ON -DZCR_BUILD_TESTS=OFF -DZCR_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzzers

scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/zcr-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export ZCR_FUZZ_TMP=$scratch
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
symbolizer=$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -1 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

mkdir -p build-fuzz/artifacts build-fuzz/logs
fuzzers=(build-fuzz/fuzzers/*)
# The whole run keeps its length as targets are added.
[ -n "$seconds" ] || seconds=$(( 320 / ${#fuzzers[@]} ))
failed=()
for fuzzer in "${fuzzers[@]}"; do
  target=$(basename "$fuzzer")
  work=build-fuzz/corpus/$target
  rm -rf "$work"
  mkdir -p "$work"
  inputs=("$work")
  for kept in fuzz/corpus/$target fuzz/regressions/$target; do
    [ -d "$kept" ] && inputs+=("$kept")
  done
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
           -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-")
  [ -f "fuzz/dicts/$target.dict" ] && options+=(-dict="fuzz/dicts/$target.dict")
  log=build-fuzz/logs/$target.log
  if "$fuzzer" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    echo "fuzz: $target: ${runs:-?} inputs in ${seconds} s, no crash"
  else
    echo "fuzz: $target FAILED (log: $log)"
    tail -40 "$log"
    failed+=("$target")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: failed: ${failed[*]}"; exit 1; }
