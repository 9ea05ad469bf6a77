#!/usr/bin/env bash
# Runs the browser scenarios of the web UI against the freshly built backend
# binary and the built UI. Screenshots land in e2e/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${VELLUMOR_BACKEND_BIN:-build/bin/vellumor-backend}
[[ -x "$binary" ]] || { echo "test_e2e: backend binary $binary not found; build it first" >&2; exit 1; }
[[ -x "${CHROMIUM_BIN:-/usr/bin/chromium}" ]] || { echo "test_e2e: Chromium not found; run tools/bootstrap.sh" >&2; exit 1; }
tools/build_frontend.sh
[[ -f frontend/dist/index.html ]] || { echo "test_e2e: the UI build is missing" >&2; exit 1; }
# The AI review scenario runs against a debug build of the UI, served from its own backend root.
tools/build_frontend.sh debug
if [[ ! -f e2e/node_modules/.bootstrap-stamp || e2e/package-lock.json -nt e2e/node_modules/.bootstrap-stamp ]]; then
  (cd e2e && npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.bootstrap-stamp)
fi
# An absolute path stays as given; a relative one is taken from the repository root.
[[ "$binary" = /* ]] || binary="$PWD/$binary"
export VELLUMOR_BACKEND_BIN="$binary"
cd e2e
# Every scenario starts its own backend (own data folder, own port), model
# gateway and browser profile, so two run side by side; E2E_JOBS=1 runs them
# one after another. The run closes with each scenario's time.
# The longest scenarios (support/slow_scenarios.txt, from a measured run) start
# first, so that the run does not end on one of them alone.
mapfile -t slow < <(grep -v '^#' support/slow_scenarios.txt)
scenarios=("${slow[@]}")
for file in scenarios/*.test.mjs; do
  [[ " ${slow[*]} " == *" $file "* ]] || scenarios+=("$file")
done
# One Chromium serves every scenario, each in a fresh context of its own
# (support/runScenarios.mjs).
exec node support/runScenarios.mjs --test-concurrency="${E2E_JOBS:-2}" \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=./support/scenarioTimes.mjs --test-reporter-destination=stdout \
  "${scenarios[@]}"
