#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a fixed time (default 20 s, in parallel).
# Longer runs by hand:  FUZZ_SECONDS=600 fuzz/run-fuzzers.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX_FUZZ=ON -DKX_BUILD_SHELL=OFF -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
mkdir -p "$build/fuzz-logs"
pids=()
names=()
for exe in "$build"/bin/*_fuzz; do
  name=$(basename "$exe" _fuzz)
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds="$top/fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" $seeds >"$build/fuzz-logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$build/fuzz-logs/${names[$i]}.log" | awk '{print $2}')
    echo "fuzz ${names[$i]}: ok, ${execs:-?} executions in ${seconds}s"
  else
    echo "fuzz ${names[$i]}: FAILED (see $build/fuzz-logs/${names[$i]}.log)"
    tail -40 "$build/fuzz-logs/${names[$i]}.log"
    status=1
  fi
done
exit $status
