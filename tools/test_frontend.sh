#!/usr/bin/env bash
# Runs the web UI's unit tests when the UI exists, and closes with a plain
# "N passed, N failed" line so the count shows beside the backend's.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[[ -f package.json ]] || exit 0
[[ -d node_modules ]] || { npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.bootstrap-stamp; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
npm run --silent test -- --reporter=default --reporter=json --outputFile.json="$report" || status=$?
if [[ -s "$report" ]]; then
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const skipped = r.numPendingTests + r.numTodoTests;
    console.log(`vitest: ${r.numPassedTests} passed, ${r.numFailedTests} failed` + (skipped ? `, ${skipped} skipped` : ""));
  ' "$report"
fi
exit "$status"
