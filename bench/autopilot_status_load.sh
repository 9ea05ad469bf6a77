#!/usr/bin/env bash
# The autopilot status route under load: GET /api/v1/autopilot/{id}/status at
# RATE requests per second (default 50) for SECONDS_SPAN seconds (default 20)
# on a book of 2,000 chapters, twice: with the worker on and passing every
# 0.2 s (the shared record path; target p99 < 10 ms) and with the worker off
# (the database path, no shared record; target p99 < 20 ms). Reports p50,
# p99 and the slowest answer of each run.
#
#   bench/autopilot_status_load.sh [build-dir]      (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-bench}}
binary="$build/bin/vellumor-backend"
rate=${RATE:-50}
seconds=${SECONDS_SPAN:-20}

run_case() {
  local name=$1 worker_off=$2
  work=$(mktemp -d)
  local port=$((20000 + RANDOM % 40000))
  export VELLUMOR_API_TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  VELLUMOR_PROD_DATA_DIR="$work/data" LOG_FILE="$work/backend.log" DISABLE_AUTO_DAEMON=$worker_off LOG_LEVEL=WARNING \
    VELLUMOR_AUTOPILOT_POLL_SECONDS=0.2 "$binary" "$port" >"$work/backend.out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 120); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/health" && break
    sleep 0.5
  done
  python3 - "$port" "$work/data/vellumor.db" "$rate" "$seconds" "$name" <<'PY'
import http.client, json, os, sqlite3, sys, time
port, db_path, rate, seconds, name = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
headers = {"Content-Type": "application/json", "X-Vellumor-Token": os.environ["VELLUMOR_API_TOKEN"]}
conn = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None):
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    answer = conn.getresponse()
    return answer.status, answer.read()
call("POST", "/api/v1/novels/", {"novel_id": "load", "title": "load", "author": "bench"})
db = sqlite3.connect(db_path, timeout=30)
db.executemany("INSERT INTO chapters (id, novel_id, number, status, content) VALUES (?, 'load', ?, 'completed', ?)",
               [(f"load-c{n}", n, "字" * 3000) for n in range(1, 2001)])
# A running book waiting for review: the worker passes over it every 0.2 s.
db.execute("UPDATE novels SET autopilot_status = 'running', current_stage = 'reviewing' WHERE id = 'load'")
db.commit()
times = []
start = time.monotonic()
for i in range(int(rate * seconds)):
    due = start + i / rate
    wait = due - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    began = time.perf_counter()
    status, _ = call("GET", "/api/v1/autopilot/load/status")
    times.append((time.perf_counter() - began) * 1000)
    assert status == 200, status
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(f"{name}: {len(times)} requests, p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {times[-1]:.2f} ms")
PY
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}

run_case "worker on (shared record)" 0
run_case "worker off (database path)" 1
