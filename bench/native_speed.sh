#!/usr/bin/env bash
# Speed and memory of the novel routes against the real backend on loopback,
# with wrk. Prints for each load the answers per second, the 99th percentile
# latency, the backend's CPU time per answer (process CPU time ÷ answers: the
# figure that holds on a machine shared with other work), the context switches
# per answer and its RSS.
#
#   1. 20 books of 10 chapters of 300 characters: novel read, book list and
#      chapter save (2,000 characters) with `wrk -t2 -c32`.
#   2. 200 concurrent clients reading and saving, then a soak of 50 clients
#      (SOAK_SECONDS, default 60; the full check is 600): peak RSS, and RSS
#      SETTLE_SECONDS (default 60) after the load.
#   3. The long book: 1,500 chapters of 2,000 characters seeded through the
#      chapter route (time, RSS), then 1,000 reads of it at 64 connections
#      (curl; the record is 9 MB).
#
#   bench/native_speed.sh [build-dir]     (default: build-bench)
#   DURATION=10 SOAK_SECONDS=600 bench/native_speed.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build-bench}}
duration=${DURATION:-10}
soak_seconds=${SOAK_SECONDS:-60}
settle_seconds=${SETTLE_SECONDS:-60}
backend="$build_dir/bin/vellumor-backend"
if [[ ! -x "$backend" ]]; then
  echo "native_speed: $backend not found; build first" >&2
  exit 2
fi
command -v wrk >/dev/null || { echo "native_speed: wrk is missing (tools/bootstrap.sh installs it)" >&2; exit 2; }

work=$(mktemp -d)
backend_pid=""
sampler_pid=""
cleanup() {
  [[ -n "$sampler_pid" ]] && kill "$sampler_pid" 2>/dev/null || true
  if [[ -n "$backend_pid" ]] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/support/backend.bash
source bench/support/backend.bash
start_backend native_speed "$backend"
base="http://127.0.0.1:$port"

rss_mb() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$backend_pid/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$backend_pid/stat"; }
# Context switches of all the backend's threads: each is a thread put to
# sleep and woken again, what hand-offs between threads cost.
context_switches() { cat "/proc/$backend_pid/task/"*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
ticks_per_second=$(getconf CLK_TCK)

# Highest RSS seen since the last reset, sampled five times a second.
start_sampler() {
  : >"$work/rss_samples"
  (while kill -0 "$backend_pid" 2>/dev/null; do rss_mb >>"$work/rss_samples"; echo >>"$work/rss_samples"; sleep 0.2; done) &
  sampler_pid=$!
}
stop_sampler() {
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
  sort -n "$work/rss_samples" | tail -1
}

# wrk run with CPU accounting: name, then wrk's arguments.
measure() {
  local name=$1
  shift
  local before after switches_before switches_after
  before=$(cpu_ticks)
  switches_before=$(context_switches)
  wrk --latency "$@" >"$work/wrk.out" 2>&1
  after=$(cpu_ticks)
  switches_after=$(context_switches)
  local requests rate p99 errors
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
  rate=$(awk '/^Requests\/sec/ { print $2 }' "$work/wrk.out")
  p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }' "$work/wrk.out")
  local cpu_us=$(((after - before) * 1000000 / ticks_per_second / (requests > 0 ? requests : 1)))
  local switches
  switches=$(awk -v a="$switches_before" -v b="$switches_after" -v n="$requests" 'BEGIN { printf "%.1f", (b - a) / (n > 0 ? n : 1) }')
  printf '%-34s %9s req/s  p99 %-9s  CPU %5d us/answer  %4s switches/answer  RSS %4s MB  %s\n' "$name" "$rate" \
    "$p99" "$cpu_us" "$switches" "$(rss_mb)" "${errors:-}"
}

cat >"$work/client.py" <<'PY'
import http.client, json, os, sys, time

_buffer = bytearray(0)

def connect(port):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=600)

def call(conn, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    conn.request(method, path, body=data,
                 headers={"Content-Type": "application/json", "X-Vellumor-Token": os.environ["VELLUMOR_API_TOKEN"]})
    answer = conn.getresponse()
    length = answer.length
    if answer.status >= 300 or length is None:
        payload = answer.read()
        if answer.status >= 300:
            sys.exit(f"{method} {path}: {answer.status} {payload[:200]!r}")
        return payload
    # A long book's answers are megabytes: read into one buffer kept across
    # requests, so the client's own memory churn stays out of the timing.
    global _buffer
    if len(_buffer) < length:
        _buffer = bytearray(length + length // 4)
    view = memoryview(_buffer)[:length]
    got = 0
    while got < length:
        n = answer.readinto(view[got:])
        if n == 0:
            sys.exit(f"{method} {path}: answer cut short")
        got += n
    return view

def seed(port, books, chapters, size, prefix):
    conn = connect(port)
    text = ("夜色沉沉，舟行江上。" * (size // 10 + 1))[:size]
    started = time.monotonic()
    for b in range(books):
        novel = f"{prefix}{b}"
        call(conn, "POST", "/api/v1/novels/", {"novel_id": novel, "title": f"书{b}", "author": "压测"})
        for n in range(1, chapters + 1):
            call(conn, "POST", f"/api/v1/novels/{novel}/chapters",
                 {"chapter_id": f"{novel}-c{n}", "number": n, "title": f"第{n}章", "content": text})
    return time.monotonic() - started

if __name__ == "__main__":
    port, books, chapters, size, prefix = int(sys.argv[1]), *map(int, sys.argv[2:5]), sys.argv[5]
    print(f"{seed(port, books, chapters, size, prefix):.1f}")
PY

save_text=$(python3 -c 'print(("夜色沉沉，舟行江上。" * 200)[:2000])')
cat >"$work/save.lua" <<LUA
wrk.method = "PUT"
wrk.headers["Content-Type"] = "application/json"
local chapter = 0
request = function()
  chapter = chapter % 10 + 1
  local book = math.random(0, 19)
  return wrk.format(nil, "/api/v1/novels/b" .. book .. "/chapters/" .. chapter, nil,
                    '{"content":"$save_text"}')
end
LUA
cat >"$work/mixed.lua" <<LUA
local saves = 0
request = function()
  local book = math.random(0, 19)
  if math.random() < 0.3 then
    saves = saves + 1
    return wrk.format("PUT", "/api/v1/novels/b" .. book .. "/chapters/" .. (saves % 10 + 1),
                      {["Content-Type"] = "application/json"}, '{"content":"$save_text"}')
  end
  return wrk.format("GET", "/api/v1/novels/b" .. book)
end
LUA
echo "native_speed: backend pid $backend_pid, idle RSS $(rss_mb) MB"
seeded=$(python3 "$work/client.py" "$port" 20 10 300 b)
echo "seeded 20 books x 10 chapters x 300 characters in ${seeded} s; RSS $(rss_mb) MB"

measure "novel read (10 chapters)" -H "X-Vellumor-Token: $api_token" -t2 -c32 -d"${duration}s" "$base/api/v1/novels/b7"
measure "book list (20 books)" -H "X-Vellumor-Token: $api_token" -t2 -c32 -d"${duration}s" "$base/api/v1/novels/"
measure "chapter save (2,000 characters)" -H "X-Vellumor-Token: $api_token" -t2 -c32 -d"${duration}s" -s "$work/save.lua" "$base"
measure "health" -t2 -c32 -d"${duration}s" "$base/health"

idle_rss=$(rss_mb)
start_sampler
measure "200 clients, 70/30 read/save" -H "X-Vellumor-Token: $api_token" -t2 -c200 -d"${duration}s" -s "$work/mixed.lua" "$base"
echo "200 clients: peak RSS $(stop_sampler) MB"
start_sampler
measure "soak: 50 clients, ${soak_seconds} s" -H "X-Vellumor-Token: $api_token" -t2 -c50 -d"${soak_seconds}s" -s "$work/mixed.lua" "$base"
echo "soak: peak RSS $(stop_sampler) MB; RSS $(rss_mb) MB at once"
sleep "$settle_seconds"
echo "soak: RSS $(rss_mb) MB ${settle_seconds} s after the load (idle before it: ${idle_rss} MB)"

seeded=$(python3 "$work/client.py" "$port" 1 1500 2000 long)
echo "long book: 1,500 chapters x 2,000 characters seeded through the route in ${seeded} s; RSS $(rss_mb) MB"
# 1,000 reads of the long book, 64 at a time (curl: the record is 9 MB, far
# beyond wrk's per-request timeout).
start_sampler
before=$(cpu_ticks)
started=$(date +%s.%N)
seq 1 1000 | xargs -P 64 -I{} curl -fs -H "X-Vellumor-Token: $api_token" -o /dev/null "$base/api/v1/novels/long0" || echo "long book: some reads failed"
elapsed=$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { print to - from }')
after=$(cpu_ticks)
printf 'long book read, 1,000 at 64 conn.: %.1f s (%.1f reads/s), CPU %d us/answer\n' "$elapsed" \
  "$(awk -v s="$elapsed" 'BEGIN { print 1000 / s }')" $(((after - before) * 1000000 / ticks_per_second / 1000))
echo "long book: peak RSS $(stop_sampler) MB during the reads; RSS $(rss_mb) MB after"
sleep "$settle_seconds"
echo "long book: RSS $(rss_mb) MB ${settle_seconds} s after the reads"
