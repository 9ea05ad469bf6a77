#!/usr/bin/env bash
# Builds the libFuzzer target of the tolerant JSON reader and runs it for a
# bounded time.
#
#   tools/fuzz_json_repair.sh [seconds]      default 60
#
# Not part of `make test`: run it by hand or from a separate CI step.
source "$(dirname "$0")/fuzz_common.sh"

fuzz_build fuzz_json_repair \
  "$ROOT/backend/tests/infrastructure/llm_json/fuzz_json_repair.cpp" \
  "$ROOT/backend/infrastructure/llm_json/json_repairer.cpp" \
  "$ROOT/backend/infrastructure/llm_json/json_extraction.cpp" \
  "$ROOT/backend/infrastructure/llm_json/reasoning_cleanup.cpp" \
  "$ROOT/backend/infrastructure/llm_json/llm_json_parse.cpp" \
  "$ROOT/backend/infrastructure/json_stream/json_stream.cpp" \
  "$ROOT/backend/common/text/unicode.cpp" \
  "$ROOT/backend/common/text/code_points.cpp" \
  "$ROOT/backend/common/text/utf8_scan.cpp"

# A few answers as models write them, so the fuzzer starts from the shapes
# that matter.
fuzz_seed fuzz_json_repair fenced $'```json\n{"a": [1, 2,], "b": "x"}\n```'
fuzz_seed fuzz_json_repair smart_quotes '{“name”: “林晚”, “traits”: [“冷静”]}'
fuzz_seed fuzz_json_repair truncated '{"characters": [{"name": "甲"}, {"name": "乙", "bio": "出生'
fuzz_seed fuzz_json_repair think $'<think>先想想</think>\n分析：\n{\'a\': undefined, // note\n b: 1}'
fuzz_seed fuzz_json_repair nested '[[{"a": {"b": [1, {"c": "\u00e9\\"}]}]]]'
fuzz_seed fuzz_json_repair stream '{"k": {"title": "雪", "body": "写到一\\"半'

fuzz_run fuzz_json_repair "${1:-60}" 4096
