#!/usr/bin/env bash
# Builds the web UI into frontend/dist when its sources are newer than the build.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[[ -f package.json ]] || exit 0
[[ -d node_modules ]] || { npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.bootstrap-stamp; }
if [[ -f dist/index.html ]] && [[ -z "$(find src public index.html package.json package-lock.json tsconfig*.json vite.config.* \
      -newer dist/index.html 2>/dev/null | head -n 1)" ]]; then
  exit 0
fi
npm run --silent build
