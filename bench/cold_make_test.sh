#!/usr/bin/env bash
# Times a contributor's cold `make test`: a fresh clone of HEAD in a temporary
# folder, built and tested on two cores (COLD_CORES, default 0,1) without the
# compiler cache, each phase timed. Run it on a quiet machine; the clone is
# removed afterwards (COLD_KEEP=1 keeps it, e.g. to read .ninja_log).
set -euo pipefail
cores=${COLD_CORES:-0,1}
jobs=$(( $(tr -cd ',' <<<"$cores" | wc -c) + 1 ))
[[ "$cores" == *-* ]] && { echo "cold_make_test: list the cores one by one (e.g. 0,1)" >&2; exit 2; }
source_root=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d)
[[ "${COLD_KEEP:-0}" == 1 ]] || trap 'rm -rf "$work"' EXIT
git clone -q "$source_root" "$work/repo"
cd "$work/repo"
export CCACHE_DISABLE=1
times=()
phase() {
  local name=$1 start
  shift
  start=$(date +%s)
  local status=0
  taskset -c "$cores" "$@" || status=$?
  times+=("$(printf '%-10s %5d s%s' "$name" $(( $(date +%s) - start )) "$( ((status)) && echo "  (failed, status $status)")")")
}
total_start=$(date +%s)
phase build make build JOBS="$jobs"
# The suites run side by side (tools/run_tests.sh); the second `make` finds
# the build done.
phase tests make test JOBS="$jobs"
echo "cold make test on cores $cores ($jobs jobs), compiler cache off, commit $(git rev-parse --short HEAD):"
printf '%s\n' "${times[@]}"
printf '%-10s %5d s\n' total $(( $(date +%s) - total_start ))
if [[ "${COLD_KEEP:-0}" == 1 ]]; then echo "clone kept in $work/repo"; fi
