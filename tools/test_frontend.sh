#!/usr/bin/env bash
# Runs the web UI's unit tests when the UI exists.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[[ -f package.json ]] || exit 0
npm run --silent test
