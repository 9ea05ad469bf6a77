#!/usr/bin/env bash
# Runs every benchmark program of a bench build and the load scripts in bench/.
set -euo pipefail
build=${1:-build-bench}
shopt -s nullglob
for exe in "$build"/bin/bench_*; do
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done
for script in bench/*.sh; do
  echo "== $(basename "$script")"
  BUILD_DIR="$build" bash "$script"
done
