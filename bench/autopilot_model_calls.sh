#!/usr/bin/env bash
# The model calls the autopilot makes for each chapter, counted on a short
# run of the real binary with the worker on and the keyless mock as the
# model: a book of CHAPTERS chapters (default 4) in auto-approve mode, from
# its macro plan to its last audit. Prints each call's prompt (the start of
# its system text) with how often it ran, from the book's AI traces. The
# traces get room for every span: within their usual budget (as many bytes
# as the chapters' text, at least 256 KiB) a short book's first chapters'
# spans are trimmed before its last is written, and the count falls short.
#
#   bench/autopilot_model_calls.sh [build-dir]      (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build-bench}}
binary="$build/bin/vellumor-backend"
chapters=${CHAPTERS:-4}
[[ -x "$binary" ]] || { echo "autopilot_model_calls: $binary not found; build it first"; exit 0; }
command -v sqlite3 >/dev/null || { echo "autopilot_model_calls: sqlite3 not found"; exit 0; }

work=$(mktemp -d)
port=$((20000 + RANDOM % 40000))
export VELLUMOR_API_TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
VELLUMOR_PROD_DATA_DIR="$work/data" LOG_FILE="$work/backend.log" LOG_LEVEL=INFO AI_TRACE_MAX_BYTES=$((1 << 30)) \
  VELLUMOR_AUTOPILOT_POLL_SECONDS=0.2 "$binary" "$port" >"$work/backend.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 120); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.5
done
call() {
  curl -fs -X "$1" "http://127.0.0.1:$port$2" -H "X-Vellumor-Token: $VELLUMOR_API_TOKEN" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} >/dev/null
}
call POST /api/v1/novels/ "{\"novel_id\":\"calls\",\"title\":\"计数\",\"author\":\"bench\",\"target_chapters\":$chapters,\"premise\":\"渡口边的一桩旧案\"}"
call PATCH /api/v1/novels/calls/auto-approve-mode '{"auto_approve_mode":true}'
call POST /api/v1/autopilot/calls/start "{\"target_chapters\":$chapters,\"target_words_per_chapter\":2000}"
for _ in $(seq 1 240); do
  stage=$(curl -fs "http://127.0.0.1:$port/api/v1/autopilot/calls/status" -H "X-Vellumor-Token: $VELLUMOR_API_TOKEN" |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get("current_stage",""))')
  [[ "$stage" == completed ]] && break
  sleep 0.5
done
[[ "$stage" == completed ]] || { echo "autopilot_model_calls: the book did not finish (stage $stage)"; exit 1; }
kill "$pid"; wait "$pid" 2>/dev/null || true
trimmed=$(sqlite3 "$work/data/vellumor.db" "
  SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'ai_trace_spans') - COUNT(*) FROM ai_trace_spans")
[[ "$trimmed" == 0 ]] || { echo "autopilot_model_calls: $trimmed spans were trimmed; the count would fall short"; exit 1; }
bookless=$(sqlite3 "$work/data/vellumor.db" "SELECT COUNT(*) FROM ai_trace_spans WHERE novel_id = ''")
[[ "$bookless" == 0 ]] || echo "autopilot_model_calls: $bookless spans were traced under no book and are not counted"
echo "model calls of a $chapters-chapter book (keyless mock):"
# Two prompts may share their first line (the two tension scorings): the
# start of the text, its line breaks as spaces, tells them apart.
sqlite3 "$work/data/vellumor.db" "
  SELECT printf('%5d  %s', COUNT(*), replace(substr(json_extract(prompt_preview, '\$.system'), 1, 48), char(10), ' '))
  FROM ai_trace_spans WHERE novel_id = 'calls' AND phase = 'llm_request'
  GROUP BY json_extract(prompt_preview, '\$.system') IS NULL, substr(json_extract(prompt_preview, '\$.system'), 1, 48)
  ORDER BY MIN(id);
  SELECT printf('%5d  in all, %.1f a chapter', COUNT(*), COUNT(*) * 1.0 / $chapters)
  FROM ai_trace_spans WHERE novel_id = 'calls' AND phase = 'llm_request';"
