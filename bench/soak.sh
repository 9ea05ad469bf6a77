#!/usr/bin/env bash
# Hours of writing in minutes: CLIENTS authors (default 50) for MINUTES minutes
# (default 2; the full check is MINUTES=10) against the real backend with a model configured
# (tools/fake_model_server). Each author has a book of three chapters with
# props; it saves its chapters (each save a new opening, so the model would
# have something new to read), now and then creates a prop and reads the book
# list. After the load it waits for the quiet interval of the prop sync, then
# checks that the newest text of every chapter and every created prop is
# stored, and prints:
#   requests, errors, lost keys, peak and final RSS, the data folder beside
#   the stored text, model calls (and per chapter), the CPU of the idle
#   minute after the load.
# Targets: 0 lost, <= 2 extraction calls per chapter, data folder <= 10x the
# text, RSS <= 150 MB, idle CPU within a minute of the load's end. Then where
# the data folder's bytes go (files, and pages per table and index); with
# SOAK_KEEP_DATA=<folder> the data folder is copied there before it is removed.
# With AUTOPILOT=1 one more book is written by the autopilot all the while
# (its worker on, the gateway answering every call as the keyless mock does,
# prose of the asked length: AUTOPILOT_WORDS 字 a chapter, default 1000, up to
# AUTOPILOT_CHAPTERS chapters, default 5000, more than it writes in 25 minutes)
# and stopped when the load ends;
# its chapters count in the stored text, and the chapters it wrote are printed.
#
#   CLIENTS=50 MINUTES=10 [AUTOPILOT=1] bench/soak.sh [build-dir]     (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-bench}}
clients=${CLIENTS:-50}
minutes=${MINUTES:-2}
quiet=${PROP_SYNC_QUIET_SECONDS:-30}
autopilot=${AUTOPILOT:-0}
source bench/support/model_gateway.bash
export PROP_SYNC_QUIET_SECONDS=$quiet
if [[ $autopilot == 1 ]]; then
  export DISABLE_AUTO_DAEMON=0 VELLUMOR_AUTOPILOT_POLL_SECONDS=${VELLUMOR_AUTOPILOT_POLL_SECONDS:-0.2}
  export MODEL_GATEWAY_FLAGS="--mock-answers --asked-length"
fi
serve_with_model_gateway soak "$build"
api() {
  curl -fsS -X "$1" "http://127.0.0.1:$port$2" -H 'Content-Type: application/json' \
    -H "X-Vellumor-Token: $api_token" ${3:+-d "$3"}
}
if [[ $autopilot == 1 ]]; then
  api POST /api/v1/novels/ '{"novel_id":"soakpilot","title":"渡口旧案","author":"压测","premise":"渡口边的一桩旧案，牵出三代人的账"}' >/dev/null
  api PATCH /api/v1/novels/soakpilot/auto-approve-mode '{"auto_approve_mode":true}' >/dev/null
  api POST /api/v1/autopilot/soakpilot/start \
    "{\"target_chapters\":${AUTOPILOT_CHAPTERS:-5000},\"target_words_per_chapter\":${AUTOPILOT_WORDS:-1000}}" >/dev/null
  echo "autopilot started on book soakpilot"
fi

# Peak RSS, sampled once a second.
( peak=0
  while kill -0 "$backend_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$backend_pid/status" 2>/dev/null || echo 0)
    (( rss > peak )) && peak=$rss && echo "$peak" >"$work/peak_rss_kb"
    sleep 1
  done ) &

python3 - "$port" "$clients" "$minutes" "$work/load.json" <<'PY'
import http.client, json, os, random, sys, threading, time
port, clients, minutes, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
CHAPTERS = 3
lock = threading.Lock()
totals = {"requests": 0, "errors": 0, "saves": 0, "prop_creates": 0, "list_reads": 0}
first_errors = []

class Author:
    def __init__(self, index):
        self.novel = f"soak{index:03d}"
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.last_text = {}      # chapter -> newest acknowledged text
        self.props = []          # ids of created props
        self.rng = random.Random(index)

    def call(self, method, path, body=None):
        with lock:
            totals["requests"] += 1
        try:
            self.conn.request(method, path, json.dumps(body, ensure_ascii=False).encode() if body is not None else None,
                              {"Content-Type": "application/json", "X-Vellumor-Token": os.environ["VELLUMOR_API_TOKEN"]})
            answer = self.conn.getresponse()
            data = answer.read()
        except Exception as error:  # a connection closed without an answer counts as an error
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            status, data = 0, str(error).encode()
        else:
            status = answer.status
        if status == 0 or status >= 300:
            with lock:
                totals["errors"] += 1
                if len(first_errors) < 10:
                    first_errors.append(f"{method} {path}: {status} {data[:200]!r}")
            return None
        return json.loads(data) if data else {}

    def prepare(self):
        self.call("POST", "/api/v1/novels/", {"novel_id": self.novel, "title": "压测" + self.novel, "author": "压测"})
        for number in range(1, CHAPTERS + 1):
            text = f"第{number}章开篇。"
            if self.call("POST", f"/api/v1/novels/{self.novel}/chapters",
                         {"chapter_id": f"{self.novel}-c{number}", "number": number, "title": f"第{number}章",
                          "content": text}) is not None:
                self.last_text[number] = text
        for index in range(5):
            self.create_prop(index)

    def create_prop(self, index):
        answer = self.call("POST", f"/api/v1/novels/{self.novel}/props", {"name": f"{self.novel}道具{index}"})
        if answer is not None:
            self.props.append(answer["id"])
            with lock:
                totals["prop_creates"] += 1

    def save(self, seq):
        number = self.rng.randint(1, CHAPTERS)
        body = "夜色沉沉，古镜在案上泛着幽光，他握紧了手中的剑。" * 250
        text = f"键{self.novel}-{seq}：" + body
        if self.call("PUT", f"/api/v1/novels/{self.novel}/chapters/{number}", {"content": text}) is not None:
            self.last_text[number] = text
            with lock:
                totals["saves"] += 1

    def run(self, until):
        seq = 0
        while time.monotonic() < until:
            seq += 1
            roll = self.rng.random()
            if roll < 0.80:
                self.save(seq)
            elif roll < 0.85:
                self.create_prop(len(self.props))
            else:
                if self.call("GET", "/api/v1/novels/") is not None:
                    with lock:
                        totals["list_reads"] += 1

authors = [Author(index) for index in range(clients)]
for author in authors:
    author.prepare()
until = time.monotonic() + minutes * 60
threads = [threading.Thread(target=author.run, args=(until,)) for author in authors]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
json.dump({"totals": totals, "first_errors": first_errors,
           "authors": [{"novel": a.novel, "texts": a.last_text, "props": a.props} for a in authors]},
          open(out, "w"), ensure_ascii=False)
PY
load_end=$(date +%s)
if [[ $autopilot == 1 ]]; then
  api GET /api/v1/autopilot/soakpilot/status |
    python3 -c 'import json,sys; s=json.load(sys.stdin); print("autopilot at the end of the load:", s.get("autopilot_status"), s.get("current_stage"), "completed chapters", s.get("completed_chapters"))'
  api POST /api/v1/autopilot/soakpilot/stop >/dev/null
fi
cpu_of() { awk '{print $14 + $15}' "/proc/$backend_pid/stat"; }
echo "load done; waiting for the prop sync's quiet interval ($quiet s) and the work after it"
sleep "$(python3 -c "print($quiet + 20)")"
idle_start=$(cpu_of)
sleep 10
idle_end=$(cpu_of)
ticks=$(getconf CLK_TCK)

python3 - "$port" "$work/load.json" "$(model_calls)" "$work" "$(cat "$work/peak_rss_kb" 2>/dev/null || echo 0)" \
  "$(awk '/^VmRSS/ {print $2}' "/proc/$backend_pid/status")" "$idle_start" "$idle_end" "$ticks" \
  "$(( $(date +%s) - load_end ))" "$autopilot" <<'PY'
import http.client, json, os, sys
port, load, calls, work = int(sys.argv[1]), json.load(open(sys.argv[2])), int(sys.argv[3]), sys.argv[4]
peak_kb, final_kb, idle_start, idle_end, ticks, after = (int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]),
                                                         int(sys.argv[8]), int(sys.argv[9]), int(sys.argv[10]))
autopilot = sys.argv[11] == "1"
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
def get(path):
    conn.request("GET", path, headers={"X-Vellumor-Token": os.environ["VELLUMOR_API_TOKEN"]})
    answer = conn.getresponse()
    data = answer.read()
    return answer.status, (json.loads(data) if data else None)
lost, text_bytes, chapters = 0, 0, 0
for author in load["authors"]:
    for number, text in author["texts"].items():
        chapters += 1
        text_bytes += len(text.encode())
        status, chapter = get(f"/api/v1/novels/{author['novel']}/chapters/{number}")
        if status != 200 or chapter.get("content") != text:
            lost += 1
    for prop in author["props"]:
        if get(f"/api/v1/novels/{author['novel']}/props/{prop}")[0] != 200:
            lost += 1
if autopilot:
    status, listed = get("/api/v1/novels/soakpilot/chapters")
    listed = listed.get("chapters", listed) if isinstance(listed, dict) else (listed or [])
    written = [c for c in listed if (c.get("content") or "").strip()]
    pilot_bytes = sum(len(c["content"].encode()) for c in written)
    text_bytes += pilot_bytes
    print(f"autopilot book: {len(written)} chapters written ({len(listed) - len(written)} rows without text), "
          f"{pilot_bytes / 2**20:.2f} MB of text")
data_bytes = sum(os.path.getsize(os.path.join(root, name))
                 for root, _, names in os.walk(os.path.join(work, "data")) for name in names)
totals = load["totals"]
print(f"requests {totals['requests']} (saves {totals['saves']}, prop creates {totals['prop_creates']}, "
      f"list reads {totals['list_reads']}), errors {totals['errors']}")
for line in load["first_errors"]:
    print("  error:", line)
print(f"lost keys {lost}")
print(f"RSS peak {peak_kb / 1024:.0f} MB, now {final_kb / 1024:.0f} MB (target <= 150 MB)")
print(f"data folder {data_bytes / 2**20:.1f} MB for {text_bytes / 2**20:.2f} MB of stored text: "
      f"{data_bytes / max(text_bytes, 1):.1f}x (target <= 10x)")
print(f"model calls {calls}, {calls / max(chapters, 1):.2f} per chapter (target <= 2)")
print(f"CPU {((idle_end - idle_start) / ticks) / 10 * 100:.1f} % of a core over 10 s, {after - 10} s after the load")
PY
python3 bench/support/data_folder_breakdown.py "$work/data"
if [[ -n "${SOAK_KEEP_DATA:-}" ]]; then
  mkdir -p "$SOAK_KEEP_DATA" && cp -a "$work/data/." "$SOAK_KEEP_DATA/" && echo "data folder kept in $SOAK_KEEP_DATA"
fi
