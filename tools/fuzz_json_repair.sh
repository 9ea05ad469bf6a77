#!/usr/bin/env bash
# Builds the libFuzzer target of the tolerant JSON reader with clang
# (address and undefined-behaviour sanitizers) and runs it for a bounded time.
#
#   tools/fuzz_json_repair.sh [seconds]      default 60
#
# Not part of `make test`: run it by hand or from a separate CI step.
# Needs clang with libFuzzer (Debian: clang, libclang-rt-dev) and libicu-dev.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-60}"
OUT="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
CXX="${FUZZ_CXX:-clang++}"

if ! command -v "$CXX" >/dev/null; then
  echo "fuzz_json_repair: $CXX not found (apt-get install clang libclang-rt-dev)" >&2
  exit 2
fi

mkdir -p "$OUT/corpus" "$OUT/artifacts"
SOURCES=(
  "$ROOT/backend/tests/infrastructure/llm_json/fuzz_json_repair.cpp"
  "$ROOT/backend/infrastructure/llm_json/json_repairer.cpp"
  "$ROOT/backend/infrastructure/llm_json/json_extraction.cpp"
  "$ROOT/backend/infrastructure/llm_json/reasoning_cleanup.cpp"
  "$ROOT/backend/infrastructure/llm_json/llm_json_parse.cpp"
  "$ROOT/backend/infrastructure/json_stream/json_stream.cpp"
  "$ROOT/backend/common/text/unicode.cpp"
  "$ROOT/backend/common/text/code_points.cpp"
)

"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT/backend" "${SOURCES[@]}" $(pkg-config --libs icu-uc icu-i18n) -o "$OUT/fuzz_json_repair"

# A few answers as models write them, so the fuzzer starts from the shapes
# that matter.
seed() { printf '%s' "$2" > "$OUT/corpus/$1"; }
seed fenced $'```json\n{"a": [1, 2,], "b": "x"}\n```'
seed smart_quotes '{“name”: “林晚”, “traits”: [“冷静”]}'
seed truncated '{"characters": [{"name": "甲"}, {"name": "乙", "bio": "出生'
seed think $'<think>先想想</think>\n分析：\n{\'a\': undefined, // note\n b: 1}'
seed nested '[[{"a": {"b": [1, {"c": "\u00e9\\"}]}]]]'
seed stream '{"k": {"title": "雪", "body": "写到一\\"半'

cd "$OUT"
exec ./fuzz_json_repair -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=5 \
  -artifact_prefix="$OUT/artifacts/" "$OUT/corpus"
