#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build-fuzz/ and runs each of them:
#   scripts/fuzz.sh [SECONDS]   each target for SECONDS (default 300)
#   scripts/fuzz.sh --runs N    each target for N inputs (what CI does)
# The checked-in seeds (fuzz/corpus/<target>/) are read, never written; what
# a run learns goes to build-fuzz/corpus/<target>/, and an input that breaks
# an invariant or trips a sanitizer to build-fuzz/artifacts/<target>/. The
# last line of each target's log gives its number of executions.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

limit=(-max_total_time=300)
if [ "${1:-}" = "--runs" ]; then
  limit=(-runs="${2:?--runs needs a number}")
elif [ -n "${1:-}" ]; then
  limit=(-max_total_time="$1")
fi

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DWD_BUILD_FUZZ=ON -DWD_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzzers

status=0
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  program="$dir/fuzz/${target}_fuzz"
  [ -x "$program" ] || { echo "no fuzz target for $seeds" >&2; status=1; continue; }
  mkdir -p "$dir/corpus/$target" "$dir/artifacts/$target"
  echo "=== fuzz $target (${limit[*]})"
  log="$dir/artifacts/$target/log"
  if "$program" "${limit[@]}" -max_len=8192 -timeout=60 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$target/" "$dir/corpus/$target" "$seeds" >"$log" 2>&1; then
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$log" | tail -2
  else
    tail -40 "$log"
    echo "fuzz $target FAILED; the input is in $dir/artifacts/$target/" >&2
    status=1
  fi
done
exit $status
