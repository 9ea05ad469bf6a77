#!/usr/bin/env bash
# Layout and include order are the formatters' own: clang-format for the C++
# (.clang-format), Prettier and ESLint for the UI (frontend/).
#
#   tools/format.sh          rewrites every file the formatters would change
#   tools/format.sh --check  changes nothing; fails naming each such file
set -uo pipefail
cd "$(dirname "$0")/.."
check=false
[[ "${1:-}" == --check ]] && check=true

status=0
cpp_files() { git ls-files -z '*.cpp' '*.cc' '*.h' '*.hpp'; }
if $check; then
  cpp_files | xargs -0 -P "$(nproc)" -n 100 clang-format --dry-run --Werror || status=1
else
  cpp_files | xargs -0 -P "$(nproc)" -n 100 clang-format -i || status=1
fi

cd frontend
[[ -d node_modules ]] || { npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.bootstrap-stamp; }
if $check; then
  npx --no-install prettier --check --log-level warn . || status=1
  npx --no-install eslint --max-warnings 0 . || status=1
else
  # Lint fixes first: Prettier lays out whatever they leave.
  npx --no-install eslint --fix . || status=1
  npx --no-install prettier --write --log-level warn . || status=1
fi

if $check && (( status != 0 )); then
  echo "format: the files above are not laid out as the formatters would; run \`make format\`" >&2
fi
exit $status
