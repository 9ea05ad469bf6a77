#!/usr/bin/env bash
# /health and a small read while long work fills the server, against the real
# backend on loopback: a long book (CHAPTERS, default 2,000, of 2,000
# characters) exported as PDF 8 times at once; 8 model calls against a model
# that takes MODEL_SECONDS (default 10) to answer; 20 readers of the long book
# that never read their answer. For each mix it probes /health and one chapter
# of a short book every 50 ms and prints the probes' p50, p99 and maximum and
# how many took over 100 ms (the target: none). Asserts nothing.
#
#   bench/long_work_health.sh [build-dir]       (default: build-bench)
#   CHAPTERS=500 bench/long_work_health.sh build
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build-bench}}
chapters=${CHAPTERS:-2000}
model_seconds=${MODEL_SECONDS:-10}
backend="$build_dir/bin/vellumor-backend"
[[ -x "$backend" ]] || { echo "long_work_health: $backend not found; build first"; exit 0; }

work=$(mktemp -d)
backend_pid=""
helpers=()
cleanup() {
  for helper in "${helpers[@]}"; do kill "$helper" 2>/dev/null || true; done
  if [[ -n "$backend_pid" ]] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/support/backend.bash
source bench/support/backend.bash
start_backend long_work_health "$backend"
base="http://127.0.0.1:$port"

cat >"$work/tools.py" <<'PY'
import http.client, json, os, socket, statistics, sys, threading, time

TOKEN = os.environ["VELLUMOR_API_TOKEN"]

def call(conn, method, path, body=None):
    conn.request(method, path, body=json.dumps(body).encode() if body is not None else None,
                 headers={"Content-Type": "application/json", "X-Vellumor-Token": TOKEN})
    answer = conn.getresponse()
    payload = answer.read()
    if answer.status >= 300:
        sys.exit(f"{method} {path}: {answer.status} {payload[:200]!r}")
    return payload

def seed(port, novel, chapters, size):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    text = ("夜色沉沉，舟行江上。" * (size // 10 + 1))[:size]
    call(conn, "POST", "/api/v1/novels/", {"novel_id": novel, "title": novel, "author": "压测"})
    for n in range(1, chapters + 1):
        call(conn, "POST", f"/api/v1/novels/{novel}/chapters",
             {"chapter_id": f"{novel}-c{n}", "number": n, "title": f"第{n}章", "content": text})

# Probes /health and a small read every 50 ms until the file `stop` exists;
# prints one line per target.
def probe(port, stop, label):
    targets = {"/health": [], "/api/v1/novels/short/chapters/1": []}
    while not os.path.exists(stop):
        for path, times in targets.items():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            started = time.monotonic()
            conn.request("GET", path, headers={"X-Vellumor-Token": TOKEN})
            conn.getresponse().read()
            times.append((time.monotonic() - started) * 1000)
            conn.close()
        time.sleep(0.05)
    for path, times in targets.items():
        times.sort()
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        slow = sum(1 for t in times if t > 100)
        print(f"{label:<34} {path:<34} {len(times):4d} probes  p50 {statistics.median(times):6.1f} ms"
              f"  p99 {p99:7.1f} ms  max {times[-1]:7.1f} ms  over 100 ms: {slow}")

# A model endpoint that answers its model list after `delay` seconds.
def slow_model(port_file, delay):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    with open(port_file, "w") as out:
        out.write(str(server.getsockname()[1]))
    def answer(conn):
        conn.recv(65536)
        time.sleep(delay)
        body = json.dumps({"object": "list", "data": [{"id": "m-1", "object": "model"}]}).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        conn.close()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()

# Readers that ask for the long book and never read a byte of it.
def stalled_readers(port, count):
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(f"GET /api/v1/novels/long HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"X-Vellumor-Token: {TOKEN}\r\n\r\n".encode())
        held.append(s)
    while True:
        time.sleep(60)

if __name__ == "__main__":
    what = sys.argv[1]
    if what == "seed":
        seed(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif what == "probe":
        probe(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif what == "slow-model":
        slow_model(sys.argv[2], float(sys.argv[3]))
    elif what == "stalled":
        stalled_readers(int(sys.argv[2]), int(sys.argv[3]))
PY

started=$(date +%s)
python3 "$work/tools.py" seed "$port" short 3 2000
python3 "$work/tools.py" seed "$port" long "$chapters" 2000
echo "seeded a book of $chapters chapters x 2,000 characters in $(($(date +%s) - started)) s"

# Probes while `$@` runs in the background, until it ends.
probe_while() {
  local label=$1
  shift
  rm -f "$work/stop"
  python3 "$work/tools.py" probe "$port" "$work/stop" "$label" &
  local prober=$!
  local started_ms
  started_ms=$(date +%s%3N)
  "$@"
  touch "$work/stop"
  wait "$prober"
  echo "  ($label: the long work took $(($(date +%s%3N) - started_ms)) ms)"
}

quiet() { sleep 3; }
probe_while "quiet" quiet

exports() {
  local pids=()
  for _ in $(seq 1 8); do
    curl -fs -H "X-Vellumor-Token: $api_token" -o /dev/null "$base/api/v1/export/novel/long?format=pdf" &
    pids+=($!)
  done
  wait "${pids[@]}" || echo "  some exports failed"
}
probe_while "8 PDF exports of the long book" exports

python3 "$work/tools.py" slow-model "$work/model_port" "$model_seconds" &
helpers+=($!)
for _ in $(seq 1 50); do [[ -s "$work/model_port" ]] && break; sleep 0.1; done
model_calls() {
  local pids=()
  local body="{\"provider\":\"openai\",\"api_key\":\"k\",\"base_url\":\"http://127.0.0.1:$(cat "$work/model_port")/v1\"}"
  for _ in $(seq 1 8); do
    curl -fs -H "X-Vellumor-Token: $api_token" -H "Content-Type: application/json" -o /dev/null -d "$body" \
      "$base/api/v1/settings/llm-configs/fetch-models" &
    pids+=($!)
  done
  wait "${pids[@]}" || echo "  some model calls failed"
}
probe_while "8 model calls of ${model_seconds} s" model_calls

python3 "$work/tools.py" stalled "$port" 20 &
helpers+=($!)
hold() { sleep 10; }
probe_while "20 readers that never read" hold
