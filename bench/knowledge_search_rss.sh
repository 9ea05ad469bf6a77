#!/usr/bin/env bash
# Memory of the real backend after searching 10 long books: BOOKS books
# (default 10) of 20,000 facts each, indexed by the built-in embedder, are
# prepared in a fresh data folder; the backend (no embedding key: its
# built-in embedder) then runs the knowledge search of every book twice, and
# its resident memory is read once the searches and their background index
# comparison are over. Target: at most 150 MB. Exits 1 above it.
# Measured: 76 MB before the search read only the wanted fact rows and
# scanned the vectors with its own loop, 75 MB after.
#
#   bench/knowledge_search_rss.sh [build-dir]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build}}
books=${BOOKS:-10}
limit_mb=${LIMIT_MB:-150}
backend="$build_dir/bin/vellumor-backend"
prepare="$build_dir/bin/bench_knowledge_search"
for program in "$backend" "$prepare"; do
  if [[ ! -x "$program" ]]; then
    echo "knowledge_search_rss: $program not found; build first" >&2
    exit 2
  fi
done

work=$(mktemp -d)
backend_pid=""
cleanup() {
  if [[ -n "$backend_pid" ]] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
source bench/support/backend.bash

"$prepare" --prepare-books "$work/data" "$books"
unset EMBEDDING_API_KEY OPENAI_API_KEY EMBEDDING_SERVICE
start_backend knowledge_search_rss "$backend"

query=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("角色12敌对角色19"))')
for round in 1 2; do
  for book in $(seq 1 "$books"); do
    curl -fs -o /dev/null -H "X-Vellumor-Token: $api_token" "http://127.0.0.1:$port/api/v1/novels/n$book/knowledge/search?k=6&q=$query"
  done
  # Each book's first search compares the book with its index in the background.
  sleep 5
done
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$backend_pid/status")
rss_mb=$((rss_kb / 1024))
echo "knowledge_search_rss: backend RSS after searching $books books of 20,000 facts: ${rss_mb} MB (target <= ${limit_mb} MB)"
if ((rss_mb > limit_mb)); then exit 1; fi
