#!/bin/sh
# Rebuilds the theme node writer and rewrites the 77 theme nodes of the prompt
# packages from the genre agent tables. Run after editing a table, bump
# backend/prompt_packages/bundle_meta.yaml, and commit what it writes.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake --build "$root/build" --target write_theme_nodes -j3
"$root/build/bin/write_theme_nodes" "$root/backend/prompt_packages/nodes"
