#!/usr/bin/env bash
# Type-checks the web UI (vue-tsc) when its sources are newer than the last
# check that passed, whose time the stamp file (first argument) keeps.
#
#   tools/check_frontend_types.sh <stamp-file>
set -euo pipefail
stamp=$(realpath -m "${1:?usage: check_frontend_types.sh <stamp-file>}")
cd "$(dirname "$0")/../frontend"
[[ -f package.json ]] || exit 0
if [[ -f $stamp ]] && [[ -z "$(find src index.html package.json package-lock.json tsconfig*.json vite.config.* \
      -newer "$stamp" 2>/dev/null | head -n 1)" ]]; then
  exit 0
fi
rm -f "$stamp"
npx --no-install vue-tsc --noEmit -p tsconfig.json
mkdir -p "$(dirname "$stamp")"
touch "$stamp"
