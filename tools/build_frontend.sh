#!/usr/bin/env bash
# Builds the web UI into frontend/dist when its sources are newer than the build.
# `tools/build_frontend.sh debug` builds the debug UI into frontend/dist-debug instead: the AI review panel is
# mounted with its Variable Hub cards and AI sessions are not advanced automatically. The shipped build never
# takes the debug switches from the environment. `tools/build_frontend.sh unchecked` builds the shipped UI without
# the type check, for a caller that runs tools/check_frontend_types.sh itself (`make build`, beside the C++ build).
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[[ -f package.json ]] || exit 0
[[ -d node_modules ]] || { npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.bootstrap-stamp; }
debug_flags=(VITE_AI_INVOCATION_DEBUG VITE_VARIABLE_CENTER_DEBUG_PANELS)
# The debug build compiles the sources the shipped build has type-checked
# already (the browser scenarios build both), so it skips the check.
if [[ "${1:-}" == debug ]]; then
  out=dist-debug
  build_env=()
  for flag in "${debug_flags[@]}"; do build_env+=("$flag=1"); done
  build=(npx --no-install vite build)
else
  out=dist
  build_env=()
  for flag in "${debug_flags[@]}"; do build_env+=(-u "$flag"); done
  if [[ "${1:-}" == unchecked ]]; then
    build=(npx --no-install vite build)
  else
    build=(npm run --silent build --)
  fi
fi
if [[ -f $out/index.html ]] && [[ -z "$(find src public index.html package.json package-lock.json tsconfig*.json vite.config.* \
      -newer $out/index.html 2>/dev/null | head -n 1)" ]]; then
  exit 0
fi
env "${build_env[@]}" "${build[@]}" --outDir "$out"
