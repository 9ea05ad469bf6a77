#!/usr/bin/env bash
# The autopilot's watches under load, on the real binary with the worker on
# and a slow model gateway writing two books (tools/fake_model_server's
# program answering like the keyless mock, streamed pieces PIECE_MS apart,
# default 50: the keyless mock itself writes a book before the watches open,
# so no prose would be watched): 40 log-stream watchers and 10
# chapter streams open while the status route is polled at RATE per second
# (default 50) for SECONDS_SPAN seconds (default 30). Reports:
#   - status p50 / p99 / max (target p99 < 10 ms) and any refused request;
#   - the first replay of a log stream (connected + ring replay + file tail;
#     target < 20 ms);
#   - the backend's CPU time per log-stream tick (target < 2 ms) and per
#     chapter-stream second (the prose fan-out; target < 5 % of one core for
#     5 streams);
#   - the backend's resident memory at the start and the end (the per-book
#     buffers are bounded: latest snapshot + at most 1,000 messages);
#   - the machine's load (uptime) before and after: the CPU figures are upper
#     bounds on a busy machine (bench_autopilot_log_tick measures a tick alone).
#
#   bench/autopilot_streams_load.sh [build-dir]      (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-bench}}
binary="$build/bin/vellumor-backend"
rate=${RATE:-50}
seconds=${SECONDS_SPAN:-30}
piece_ms=${PIECE_MS:-50}
[[ -x "$build/bin/fake_model_serve" ]] || { echo "autopilot_streams_load: $build/bin/fake_model_serve not found; build it first"; exit 0; }
echo "load before: $(uptime)"

work=$(mktemp -d)
coproc MODEL_GATEWAY { "$build/bin/fake_model_serve" --key sk-bench-0123456789 --mock-answers --piece-delay-ms "$piece_ms"; }
model_pid=$MODEL_GATEWAY_PID
read -r model_port <&"${MODEL_GATEWAY[0]}"
port=$((20000 + RANDOM % 40000))
export VELLUMOR_API_TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
VELLUMOR_PROD_DATA_DIR="$work/data" LOG_FILE="$work/backend.log" LOG_LEVEL=INFO \
  VELLUMOR_AUTOPILOT_POLL_SECONDS=0.2 "$binary" "$port" >"$work/backend.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; kill "$model_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 120); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.5
done

python3 - "$port" "$pid" "$rate" "$seconds" "$model_port" <<'PY'
import http.client, json, os, sys, threading, time
port, pid, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
model_port = int(sys.argv[5])
token = os.environ["VELLUMOR_API_TOKEN"]
headers = {"Content-Type": "application/json", "X-Vellumor-Token": token}
ticks_per_second = os.sysconf("SC_CLK_TCK")

def call(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    answer = conn.getresponse()
    return answer.status, answer.read()

def cpu_seconds():
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks_per_second

def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

status, body = call("PUT", "/api/v1/llm-control", {"active_profile_id": "bench", "profiles": [{
    "id": "bench", "name": "压测", "base_url": f"http://127.0.0.1:{model_port}/v1", "api_key": "sk-bench-0123456789",
    "model": "fake-writer-1", "use_legacy_chat_completions": True}]})
if status != 200:
    sys.exit(f"pointing the model at the gateway answered {status}: {body[:200]!r}")
books = ["bench-a", "bench-b"]
for book in books:
    call("POST", "/api/v1/novels/", {"novel_id": book, "title": book, "author": "bench", "target_chapters": 3})
    call("PATCH", f"/api/v1/novels/{book}/auto-approve-mode", {"auto_approve_mode": True})
    call("POST", f"/api/v1/autopilot/{book}/start", {"target_chapters": 3, "target_words_per_chapter": 2500})

stop = threading.Event()
refused = []
frames = {"log": 0, "chapter": 0, "chunks": 0, "largest": 0}
replays = []
lock = threading.Lock()

def watch(path, kind):
    began = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", path, headers=headers)
    answer = conn.getresponse()
    if answer.status != 200:
        with lock:
            refused.append((path, answer.status))
        return
    first_tick_seen = False
    while not stop.is_set():
        line = answer.fp.readline()
        if not line:
            return
        if not line.startswith(b"data: "):
            continue
        frame = json.loads(line[6:])
        with lock:
            frames[kind] += 1
            if frame.get("type") == "chapter_chunk":
                frames["chunks"] += 1
                metadata = frame.get("metadata", {})
                frames["largest"] = max(frames["largest"], len(metadata.get("content") or metadata.get("chunk") or ""))
        # The replay ends where the first frame that is no replayed line arrives.
        if kind == "log" and not first_tick_seen and not frame.get("metadata", {}).get("replay") and frame.get("type") != "connected":
            first_tick_seen = True
            with lock:
                replays.append((time.perf_counter() - began) * 1000)

cpu_start, rss_start = cpu_seconds(), rss_kib()
threads = []
for i in range(40):
    threads.append(threading.Thread(target=watch, args=(f"/api/v1/autopilot/{books[i % 2]}/stream", "log"), daemon=True))
for i in range(10):
    threads.append(threading.Thread(target=watch, args=(f"/api/v1/autopilot/{books[i % 2]}/chapter-stream", "chapter"), daemon=True))
for thread in threads:
    thread.start()

times = []
start = time.monotonic()
for i in range(int(rate * seconds)):
    due = start + i / rate
    wait = due - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    began = time.perf_counter()
    status, _ = call("GET", f"/api/v1/autopilot/{books[i % 2]}/status")
    times.append((time.perf_counter() - began) * 1000)
    if status != 200:
        refused.append(("status", status))
elapsed = time.monotonic() - start
stop.set()
cpu_used = cpu_seconds() - cpu_start
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
log_ticks = 40 * elapsed / 2.0
print(f"status: {len(times)} requests, p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {times[-1]:.2f} ms")
print(f"refused or failed: {len(refused)} {refused[:5]}")
if replays:
    replays.sort()
    print(f"first replay (connect to first live frame, includes the first 2 s tick wait): median {replays[len(replays) // 2]:.1f} ms")
print(f"frames: {frames['log']} log, {frames['chapter']} chapter ({frames['chunks']} prose chunks, largest {frames['largest']} characters)")
print(f"backend CPU {cpu_used:.2f} s over {elapsed:.1f} s: {cpu_used * 1000 / log_ticks:.3f} ms per log-stream tick (upper bound: all work counted)")
print(f"backend RSS {rss_start} KiB -> {rss_kib()} KiB")
PY
echo "load after: $(uptime)"
