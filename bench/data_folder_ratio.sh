#!/usr/bin/env bash
# The data folder beside the book it holds, after the writing an author does:
# a CHAPTERS-chapter autopilot book (default 100) at WORDS 字 a chapter
# (default 1000), written by the real binary with its worker against
# tools/fake_model_server writing the asked length (`--mock-answers
# --asked-length`: each chapter its own prose, every structured call valid
# JSON), then EDITS edits (default 100) of the first EDITED chapters (default
# 20), each saved after the last one's after-save work had its quiet interval.
# Then, once the model calls stop, prints the data folder (database, WAL and
# vectors) against the chapters' UTF-8 text, the chapter rows past the
# target, the WAL's largest size on the way, and the five largest tables.
# Target: the data folder <= 10x the chapters' text, no row past the target.
#
#   CHAPTERS=100 bench/data_folder_ratio.sh [build-dir]     (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-bench}}
chapters=${CHAPTERS:-100}
words=${WORDS:-1000}
edits=${EDITS:-100}
edited=${EDITED:-20}
for binary in "$build/bin/vellumor-backend" "$build/bin/fake_model_serve"; do
  [[ -x "$binary" ]] || { echo "data_folder_ratio: $binary not found; build it first"; exit 0; }
done
source bench/support/backend.bash

work=$(mktemp -d)
backend_pid="" model_pid=""
finish() {
  if [[ -n "$backend_pid" ]]; then kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null; fi
  if [[ -n "$model_pid" ]]; then kill "$model_pid" 2>/dev/null; fi
  if [[ -n "${RATIO_KEEP_DATA:-}" ]]; then
    mkdir -p "$RATIO_KEEP_DATA" && cp -a "$work/data/." "$RATIO_KEEP_DATA/" && echo "data folder kept in $RATIO_KEEP_DATA"
  fi
  rm -rf "$work"
}
trap finish EXIT
coproc MODEL_GATEWAY { "$build/bin/fake_model_serve" --key sk-bench-0123456789 --mock-answers --asked-length; }
model_pid=$MODEL_GATEWAY_PID
read -r model_port <&"${MODEL_GATEWAY[0]}"
# The worker runs (the autopilot needs it); the after-save work waits a
# second of quiet, so that each edit below is digested as it would be at a
# desk where saves come minutes apart.
DISABLE_AUTO_DAEMON=0 VELLUMOR_AUTOPILOT_POLL_SECONDS=0.2 CHAPTER_AFTERMATH_QUIET_SECONDS=1 \
  start_backend data_folder_ratio "$build/bin/vellumor-backend"

python3 - "$port" "$model_port" "$chapters" "$words" "$edits" "$edited" "$work/data" <<'PY'
import http.client, json, os, sys, threading, time
port, model_port, chapters, words, edits, edited, data = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                                          int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                                                          sys.argv[7])
token = os.environ["VELLUMOR_API_TOKEN"]
novel = "ratio"

def call(method, path, body=None, where=port, check=True):
    conn = http.client.HTTPConnection("127.0.0.1", where, timeout=300)
    conn.request(method, path, json.dumps(body, ensure_ascii=False).encode() if body is not None else None,
                 {"Content-Type": "application/json", "X-Vellumor-Token": token})
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    if check and answer.status >= 300:
        sys.exit(f"data_folder_ratio: {method} {path} answered {answer.status}: {data[:300]!r}")
    return json.loads(data) if data else None

def model_calls():
    return sum(1 for r in call("GET", "/__requests", where=model_port) if r["path"].endswith("/chat/completions"))

def settle(quiet_seconds=15, longest=900):
    """Waits until the model gateway got no call for `quiet_seconds`."""
    last, since, start = model_calls(), time.monotonic(), time.monotonic()
    while time.monotonic() - since < quiet_seconds and time.monotonic() - start < longest:
        time.sleep(1)
        now = model_calls()
        if now != last:
            last, since = now, time.monotonic()

# The WAL's largest size while the book is written and edited, sampled twice a second.
wal_peak = [0]
def sample_wal():
    while True:
        try:
            wal_peak[0] = max(wal_peak[0], os.path.getsize(os.path.join(data, "vellumor.db-wal")))
        except OSError:
            pass
        time.sleep(0.5)
threading.Thread(target=sample_wal, daemon=True).start()

call("PUT", "/api/v1/llm-control",
     {"active_profile_id": "bench", "profiles": [{"id": "bench", "name": "压测", "base_url":
      f"http://127.0.0.1:{model_port}/v1", "api_key": "sk-bench-0123456789", "model": "fake-writer-1",
      "use_legacy_chat_completions": True}]})
call("POST", "/api/v1/novels/", {"novel_id": novel, "title": "渡口旧案", "author": "bench",
                                 "target_chapters": chapters, "premise": "渡口边的一桩旧案，牵出三代人的账"})
call("PATCH", f"/api/v1/novels/{novel}/auto-approve-mode", {"auto_approve_mode": True})
started = time.monotonic()
call("POST", f"/api/v1/autopilot/{novel}/start", {"target_chapters": chapters, "target_words_per_chapter": words})
stage, progress, progressed = "", None, time.monotonic()
while True:
    status = call("GET", f"/api/v1/autopilot/{novel}/status")
    stage = status.get("current_stage", "")
    if stage == "completed":
        break
    now = [status.get(key) for key in ("current_stage", "current_act", "current_chapter_in_act",
                                       "current_beat_index", "writing_substep")]
    if now != progress:
        progress, progressed = now, time.monotonic()
    if status.get("autopilot_status") not in ("running", None) or time.monotonic() - progressed > 600:
        sys.exit(f"data_folder_ratio: the book did not finish: {json.dumps(status, ensure_ascii=False)[:600]}")
    time.sleep(2)
written = time.monotonic() - started
settle()

def chapter_list():
    return call("GET", f"/api/v1/novels/{novel}/chapters")

# Each edit reorders one paragraph of a chapter and adds a sentence to it, as an author revises.
for index in range(edits):
    number = 1 + index % edited
    chapter = call("GET", f"/api/v1/novels/{novel}/chapters/{number}")
    paragraphs = chapter["content"].split("\n\n")
    at = (index * 7) % len(paragraphs)
    sentences = [part for part in paragraphs[at].split("。") if part]
    sentences = sentences[1:] + sentences[:1] + [f"这是第{index + 1}次改动时添上的一句"]
    paragraphs[at] = "。".join(sentences) + "。"
    call("PUT", f"/api/v1/novels/{novel}/chapters/{number}", {"content": "\n\n".join(paragraphs)})
    time.sleep(1.5 * 20 / max(edited, 1))
settle()

listed = chapter_list()
listed = listed.get("chapters", listed) if isinstance(listed, dict) else listed
text_bytes = sum(len((c.get("content") or "").encode()) for c in listed)
numbers = sorted(c.get("chapter_number", c.get("number", 0)) for c in listed)
past = [n for n in numbers if n > chapters]
empty = sum(1 for c in listed if not (c.get("content") or "").strip())
sizes = {}
for root, _, names in os.walk(data):
    for name in names:
        path = os.path.join(root, name)
        kind = "database" if name.endswith(".db") else "WAL" if name.endswith("-wal") else \
            "vectors" if "vector" in path else "other"
        sizes[kind] = sizes.get(kind, 0) + os.path.getsize(path)
total = sum(sizes.values())
print(f"{len(listed)} chapters ({empty} empty, {len(past)} past the target of {chapters}), "
      f"{text_bytes / 2**20:.2f} MB of text, written in {written:.0f} s; {edits} edits of {edited} chapters; "
      f"{model_calls()} model calls")
print("data folder " + ", ".join(f"{kind} {size / 2**20:.2f} MB" for kind, size in sorted(sizes.items())))
print(f"WAL at most {wal_peak[0] / 2**20:.2f} MB while the book was written and edited")
print(f"data folder {total / 2**20:.2f} MB for {text_bytes / 2**20:.2f} MB of chapter text: "
      f"{total / max(text_bytes, 1):.1f}x (target <= 10x)")
PY
python3 bench/support/data_folder_breakdown.py "$work/data" 5
