#!/usr/bin/env bash
# /health latency of the real backend on loopback while 32 macro progress
# watches are open (each holds a server thread and polls every 0.32 s).
# Reports wrk's percentiles (budget: p99 ≤ 50 ms); asserts nothing.
set -euo pipefail
build=${BUILD_DIR:-build-bench}
binary="$build/bin/vellumor-backend"
[[ -x "$binary" ]] || { echo "no backend binary at $binary"; exit 0; }
command -v wrk >/dev/null || { echo "wrk is not installed (tools/bootstrap.sh installs it)"; exit 0; }

work=$(mktemp -d)
watchers=()
cleanup() {
  for watcher in "${watchers[@]}"; do kill "$watcher" 2>/dev/null || true; done
  kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
VELLUMOR_API_TOKEN=$token VELLUMOR_PROD_DATA_DIR="$work/data" LOG_FILE="$work/backend.log" LOG_LEVEL=WARNING DISABLE_AUTO_DAEMON=1 \
  "$binary" "$port" 2>/dev/null &
pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
for index in $(seq 1 32); do
  # A watch of a book that does not exist ends at once with 404.
  curl -sf -o /dev/null -H "X-Vellumor-Token: $token" -H "Content-Type: application/json" \
    -d "{\"novel_id\":\"bench-$index\",\"title\":\"书$index\",\"author\":\"测\"}" "http://127.0.0.1:$port/api/v1/novels/"
  curl -sN --max-time 60 -H "X-Vellumor-Token: $token" \
    "http://127.0.0.1:$port/api/v1/planning/novels/bench-$index/macro/progress/stream" \
    >/dev/null 2>&1 &
  watchers+=("$!")
done
sleep 1
wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$port/health"
