#!/bin/sh
# clang-tidy over every source file of src/ that the build compiles, with the checks of .clang-tidy,
# several files at a time; any finding fails.
#   scripts/check-tidy.sh [BUILD_DIR] [JOBS]
set -e
build=${1:-build}
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "check-tidy: run-clang-tidy not found (Debian: clang-tidy-14)" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-tidy: $build/compile_commands.json missing: configure the build first" >&2
  exit 1
fi
# Only the sources' own findings: the files generated into the build (the page table) are left out.
"$tidy" -quiet -p "$build" -j "$jobs" "^$root/src/.*\.cpp\$" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u >&2 || true
  echo "check-tidy: findings above (whole output: $build/clang-tidy.log)" >&2
  exit 1
}
echo "check-tidy: no findings"
