#!/usr/bin/env bash
# The suites of `make test`, side by side: the browser scenarios and the UI's
# unit tests spend most of their time waiting on a browser, a page or a
# program, so they run while CTest keeps the cores busy with the backend's
# suites instead of after them; so does the formatters' check. CTest prints as it goes; the other two write
# to build/test-logs/ (follow one with `tail -f`) and are printed in full once
# done. Exits non-zero when any suite failed, after all three have run.
#
#   tools/run_tests.sh <build-dir> <ctest-jobs>
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(( $(nproc) * 2 ))}
logs="$build/test-logs"
mkdir -p "$logs"

setsid tools/test_frontend.sh >"$logs/frontend.log" 2>&1 &
frontend=$!
setsid tools/format.sh --check >"$logs/format.log" 2>&1 &
format=$!
VELLUMOR_BACKEND_BIN="$build/bin/vellumor-backend" setsid tools/test_e2e.sh >"$logs/e2e.log" 2>&1 &
e2e=$!
# Ctrl-C or a stopped CI job ends the two in the background too.
trap 'kill -- "-$frontend" "-$format" "-$e2e" 2>/dev/null; exit 130' INT TERM

ctest --test-dir "$build" --output-on-failure -j "$jobs"
backend_status=$?

wait "$frontend"
frontend_status=$?
echo
echo "=== UI unit tests ($logs/frontend.log)"
cat "$logs/frontend.log"

wait "$format"
format_status=$?
if (( format_status != 0 )); then
  echo
  echo "=== formatting ($logs/format.log)"
  cat "$logs/format.log"
fi

if kill -0 "$e2e" 2>/dev/null; then echo; echo "(waiting for the browser scenarios: tail -f $logs/e2e.log)"; fi
wait "$e2e"
e2e_status=$?
echo
echo "=== browser scenarios ($logs/e2e.log)"
cat "$logs/e2e.log"

verdict() { if [[ $1 == 0 ]]; then echo passed; else echo "FAILED (status $1)"; fi; }
echo
echo "backend suites: $(verdict $backend_status); UI unit tests: $(verdict $frontend_status); formatting: $(verdict $format_status); browser scenarios: $(verdict $e2e_status)"
(( backend_status == 0 && frontend_status == 0 && format_status == 0 && e2e_status == 0 ))
