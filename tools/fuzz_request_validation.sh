#!/usr/bin/env bash
# Builds the libFuzzer target of request validation (the schemas and the
# bounds of request input) and runs it for a bounded time.
#
#   tools/fuzz_request_validation.sh [seconds]      default 60
#
# Not part of `make test`: run it by hand or from a separate CI step.
source "$(dirname "$0")/fuzz_common.sh"

fuzz_build fuzz_request_validation \
  "$ROOT/backend/tests/common/fuzz_request_validation.cpp" \
  "$ROOT/backend/common/schema/validation.cpp" \
  "$ROOT/backend/common/schema/schema.cpp" \
  "$ROOT/backend/common/schema/messages.cpp" \
  "$ROOT/backend/common/schema/input_bounds.cpp" \
  "$ROOT/backend/common/text/value_text.cpp" \
  "$ROOT/backend/common/text/unicode.cpp" \
  "$ROOT/backend/common/text/code_points.cpp" \
  "$ROOT/backend/common/text/utf8_scan.cpp"

# Bodies as the author's pages send them, and the shapes that were let through.
fuzz_seed fuzz_request_validation novel '{"novel_id": "n1", "title": "雪夜", "tags": ["武侠"], "chapter": "12"}'
fuzz_seed fuzz_request_validation wide '{"chapter": 9223372036854775808, "count": 4294967297, "weight": 1e308}'
fuzz_seed fuzz_request_validation free '{"attributes": {"来历": ["古剑", {"注": "x"}]}, "raw": [[[null, true]]]}'
fuzz_seed fuzz_request_validation items '{"items": [{"id": "a", "order": 1.0}, {"id": 5}], "mode": "gaps", "done": "yes"}'

fuzz_run fuzz_request_validation "${1:-60}" 8192
