#!/usr/bin/env bash
# /health throughput and latency of the real backend on loopback, under wrk.
# Reports requests/s and the latency percentiles; asserts nothing.
set -euo pipefail
build=${BUILD_DIR:-build-bench}
binary="$build/bin/vellumor-backend"
[[ -x "$binary" ]] || { echo "no backend binary at $binary"; exit 0; }
command -v wrk >/dev/null || { echo "wrk is not installed (tools/bootstrap.sh installs it)"; exit 0; }

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
VELLUMOR_PROD_DATA_DIR="$work/data" LOG_FILE="$work/backend.log" LOG_LEVEL=WARNING DISABLE_AUTO_DAEMON=1 \
  "$binary" "$port" 2>/dev/null &
pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$port/health"
