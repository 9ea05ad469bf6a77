#!/usr/bin/env bash
# Chapter saves while the after-chapter pipelines of the same book run,
# against the real backend and tools/fake_model_server: SAVES saves (default
# 400) cycling over CHAPTERS chapters (default 40) of one book, with the
# pipeline's quiet interval at 0.1 s so that digests of earlier saves run
# during later ones. Reports the save latency (target: p99 < 20 ms; the save
# never waits on a pipeline).
#
#   bench/after_save_latency.sh [build-dir]      (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-bench}}
saves=${SAVES:-400}
chapters=${CHAPTERS:-40}
source bench/support/model_gateway.bash
export CHAPTER_AFTERMATH_QUIET_SECONDS=0.1
serve_with_model_gateway after_save_latency "$build"

python3 - "$port" "$saves" "$chapters" <<'PY'
import http.client, json, os, sys, time
port, saves, chapters = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None):
    conn.request(method, path, json.dumps(body) if body is not None else None, {"Content-Type": "application/json", "X-Vellumor-Token": os.environ["VELLUMOR_API_TOKEN"]})
    answer = conn.getresponse()
    answer.read()
    if answer.status >= 300:
        sys.exit(f"{method} {path}: {answer.status}")
call("POST", "/api/v1/novels/", {"novel_id": "latency", "title": "保存延迟", "author": "压测"})
for number in range(1, chapters + 1):
    call("POST", "/api/v1/novels/latency/chapters", {"chapter_id": f"latency-c{number}", "number": number, "title": f"第{number}章", "content": "开篇。"})
body = "夜里起了雾。守塔人点亮灯，望向海面。“今晚会有船吗？”少年问。" * 60
timings = []
for save in range(saves):
    number = save % chapters + 1
    start = time.perf_counter()
    call("PUT", f"/api/v1/novels/latency/chapters/{number}", {"content": f"第{save}稿。" + body})
    timings.append((time.perf_counter() - start) * 1000)
    time.sleep(0.02)
timings.sort()
p50 = timings[len(timings) // 2]
p99 = timings[min(len(timings) - 1, int(len(timings) * 0.99))]
print(f"saves {saves} over {chapters} chapters while their pipelines run")
print(f"save latency p50 {p50:.1f} ms, p99 {p99:.1f} ms (target p99 < 20 ms)")
PY
