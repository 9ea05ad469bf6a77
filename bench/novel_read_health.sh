#!/usr/bin/env bash
# A novel read against /health, with the backend's default settings (the
# access log at INFO): answers per second of `GET /novels/{id}` (the whole
# record of a book of 10 chapters of 300 characters), of its light form
# (`?include_chapters=false`, what the workbench asks for) and of /health,
# each under `wrk -t2 -c32`, one after the other in one run, and each read's
# share of /health's rate. Target: both reads at 95 % or more.
#
#   bench/novel_read_health.sh [build-dir]     (default: build-bench)
#   DURATION=10 ROUNDS=3 bench/novel_read_health.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build-bench}}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
backend="$build_dir/bin/vellumor-backend"
[[ -x "$backend" ]] || { echo "novel_read_health: $backend not found; build first" >&2; exit 2; }
command -v wrk >/dev/null || { echo "novel_read_health: wrk is missing (tools/bootstrap.sh installs it)" >&2; exit 2; }

work=$(mktemp -d)
backend_pid=""
cleanup() {
  if [[ -n "$backend_pid" ]] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The default settings but for the data folder and the worker: the access
# log writes at its default level, to its default file under the data folder.
# shellcheck source=support/backend.bash
source bench/support/backend.bash
BENCH_DEFAULT_LOGGING=1 start_backend novel_read_health "$backend"
base="http://127.0.0.1:$port"

text=$(python3 -c 'print(("夜色沉沉，舟行江上。" * 30)[:300])')
curl -fs -o /dev/null -H "X-Vellumor-Token: $api_token" -H 'Content-Type: application/json' \
  -d '{"novel_id":"b1","title":"书","author":"压测"}' "$base/api/v1/novels/"
for n in $(seq 1 10); do
  curl -fs -o /dev/null -H "X-Vellumor-Token: $api_token" -H 'Content-Type: application/json' \
    -d "{\"chapter_id\":\"b1-c$n\",\"number\":$n,\"title\":\"第${n}章\",\"content\":\"$text\"}" "$base/api/v1/novels/b1/chapters"
done

rate() {
  wrk -t2 -c32 -d"${duration}s" "$@" 2>&1 | awk '/^Requests\/sec/ { print $2 }'
}
for round in $(seq 1 "$rounds"); do
  health=$(rate "$base/health")
  full=$(rate -H "X-Vellumor-Token: $api_token" "$base/api/v1/novels/b1")
  light=$(rate -H "X-Vellumor-Token: $api_token" "$base/api/v1/novels/b1?include_chapters=false")
  awk -v r="$round" -v h="$health" -v f="$full" -v l="$light" 'BEGIN {
    printf "round %d: /health %8.0f req/s   novel read %8.0f (%3.0f %%)   light form %8.0f (%3.0f %%)\n",
           r, h, f, 100 * f / h, l, 100 * l / h }'
done
