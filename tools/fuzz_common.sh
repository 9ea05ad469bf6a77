#!/usr/bin/env bash
# What the fuzz scripts share: sourced by tools/fuzz_*.sh, never run alone.
#
#   fuzz_build NAME SOURCE...        builds $OUT/NAME with clang and libFuzzer
#                                    (address and undefined-behaviour sanitizers)
#   fuzz_seed NAME FILE TEXT         a start input in $OUT/corpus-NAME
#   fuzz_run NAME SECONDS MAX_LEN    runs it for a bounded time (replaces the shell)
#
# Needs clang with libFuzzer (Debian: clang, libclang-rt-dev) and libicu-dev.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
CXX="${FUZZ_CXX:-clang++}"

fuzz_build() {
  local name="$1"
  shift
  if ! command -v "$CXX" >/dev/null; then
    echo "$name: $CXX not found (apt-get install clang libclang-rt-dev)" >&2
    exit 2
  fi
  mkdir -p "$OUT/corpus-$name" "$OUT/artifacts"
  # The whole JSON library up front, as the precompiled header of the build gives it.
  "$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -include nlohmann/json.hpp \
    -I"$ROOT/backend" "$@" $(pkg-config --libs icu-uc icu-i18n) -o "$OUT/$name"
}

fuzz_seed() { printf '%s' "$3" > "$OUT/corpus-$1/$2"; }

fuzz_run() {
  cd "$OUT"
  exec "./$1" -max_total_time="$2" -max_len="$3" -timeout=5 -artifact_prefix="$OUT/artifacts/" "$OUT/corpus-$1"
}
