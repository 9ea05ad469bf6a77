#!/usr/bin/env bash
# After-save work of one chapter of a book with 800 props, against the real
# backend and tools/fake_model_server: SAVES saves (default 1,000) of one
# chapter spread over SECONDS seconds (default 60), each changing the
# chapter's opening, then a wait for the prop sync's quiet interval. Reports
# the model (prop extraction) calls they caused and the backend's CPU time
# per save, the save itself included; PROPS=0 runs the same saves on a book
# without props, whose figure is the cost of the saves alone. Targets: at
# most 2 calls; at most 1 ms of CPU per save for the after-save work (the
# difference of the two figures).
#
#   bench/after_save_props.sh [build-dir]      (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-bench}}
saves=${SAVES:-1000}
props=${PROPS:-800}
seconds=${SECONDS_SPAN:-60}
quiet=${PROP_SYNC_QUIET_SECONDS:-30}
source bench/support/model_gateway.bash
export PROP_SYNC_QUIET_SECONDS=$quiet
serve_with_model_gateway after_save_props "$build"

saved=$(python3 - "$port" "$backend_pid" "$saves" "$seconds" "$props" <<'PY'
import http.client, json, os, sys, time
port, pid, saves, seconds, props = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
conn = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None):
    conn.request(method, path, json.dumps(body) if body is not None else None, {"Content-Type": "application/json", "X-Vellumor-Token": os.environ["VELLUMOR_API_TOKEN"]})
    answer = conn.getresponse()
    answer.read()
    if answer.status >= 300:
        sys.exit(f"{method} {path}: {answer.status}")
call("POST", "/api/v1/novels/", {"novel_id": "props800", "title": "八百件道具", "author": "压测"})
for index in range(props):
    call("POST", "/api/v1/novels/props800/props", {"name": f"道具{index:03d}号", "aliases": [f"别名{index}"]})
call("POST", "/api/v1/novels/props800/chapters", {"chapter_id": "props800-c1", "number": 1, "title": "第一章", "content": "开篇。"})
body = "".join(f"他拿起道具{index:03d}号，沉默片刻，又放下了。" for index in range(0, 800, 7))
def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0
start_cpu, start = cpu_seconds(), time.monotonic()
for save in range(saves):
    call("PUT", "/api/v1/novels/props800/chapters/1", {"content": f"第{save}稿。" + body})
    delay = start + (save + 1) * seconds / saves - time.monotonic()
    if delay > 0:
        time.sleep(delay)
print(start_cpu, len(body), props)
PY
)
read -r start_cpu text_chars props <<<"$saved"
echo "saves done; waiting $quiet s of quiet and 10 s more for the after-save work"
sleep "$(python3 -c "print($quiet + 10)")"
python3 - "$backend_pid" "$start_cpu" "$saves" "$(model_calls)" "$text_chars" "$props" <<'PY'
import sys
pid, start_cpu, saves, calls, chars, props = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
cpu = (int(fields[11]) + int(fields[12])) / 100.0 - start_cpu
print(f"saves {saves} of a {chars}-character chapter, book of {props} props")
print(f"prop extraction calls {calls} (target <= 2)")
print(f"backend CPU per save {cpu * 1000 / saves:.3f} ms, save and after-save work together (target <= 1 ms)")
PY
