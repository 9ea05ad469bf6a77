#!/usr/bin/env bash
# Latency of the graph status route and /health on the real backend on
# loopback while 32 graph event streams are open over 8 books (each stream
# holds a server thread and projects its book once a second), and the
# backend's idle CPU share meanwhile. Reports wrk's percentiles (budget: p99
# <= 20 ms) and the CPU share (budget: <= 5 % of one core); asserts nothing.
set -euo pipefail
build=${BUILD_DIR:-build-bench}
binary="$build/bin/vellumor-backend"
[[ -x "$binary" ]] || { echo "no backend binary at $binary"; exit 0; }
command -v wrk >/dev/null || { echo "wrk is not installed (tools/bootstrap.sh installs it)"; exit 0; }

work=$(mktemp -d)
streams=()
cleanup() {
  for stream in "${streams[@]}"; do kill "$stream" 2>/dev/null || true; done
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
  book="bench-$(( index % 8 ))"
  curl -sN --max-time 120 -H "X-Vellumor-Token: $token" \
    "http://127.0.0.1:$port/api/v1/dag/events?novel_id=$book" >/dev/null 2>&1 &
  streams+=("$!")
done
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
echo "backend CPU while idle with 32 streams: $(( (after - before) * 100 / ($(getconf CLK_TCK) * 10) )) % of one core"
echo "status route:"
wrk -t2 -c16 -d10s --latency -H "X-Vellumor-Token: $token" "http://127.0.0.1:$port/api/v1/dag/bench-1/status"
echo "/health:"
wrk -t2 -c16 -d10s --latency "http://127.0.0.1:$port/health"
