#!/usr/bin/env bash
# The web UI's entry script size (raw and gzip), the time from navigation to
# the library frame, and the time from the prompt plaza's answer to its cards,
# in headless Chromium against the real backend. Reports figures; asserts
# nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build_frontend.sh
entry=$(grep -o '/assets/index-[^"]*\.js' frontend/dist/index.html | head -n 1)
[[ -n "$entry" ]] || { echo "ui_entry: no entry script in frontend/dist/index.html"; exit 0; }
file="frontend/dist$entry"
raw=$(stat -c %s "$file")
gz=$(gzip -9 -c "$file" | wc -c)
echo "entry script $entry: $((raw / 1024)) KB raw, $((gz / 1024)) KB gzip (budget 250 KB gzip)"
build=${BUILD_DIR:-build}
[[ -x "$build/bin/vellumor-backend" ]] || build=build
if [[ -x "$build/bin/vellumor-backend" && -x /usr/bin/chromium && -d e2e/node_modules ]]; then
  (cd e2e && VELLUMOR_BACKEND_BIN="$PWD/../$build/bin/vellumor-backend" \
     node --test --test-reporter=spec scenarios/boot.test.mjs 2>&1 | grep -E 'library frame shown|first contentful paint' || true)
  VELLUMOR_BACKEND_BIN="$PWD/$build/bin/vellumor-backend" node bench/ui_plaza.mjs || true
  VELLUMOR_BACKEND_BIN="$PWD/$build/bin/vellumor-backend" node bench/ui_wizard.mjs || true
  VELLUMOR_BACKEND_BIN="$PWD/$build/bin/vellumor-backend" node bench/ui_dag_canvas.mjs || true
fi
