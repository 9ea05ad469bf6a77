#!/usr/bin/env bash
# Installs every Debian package and npm dependency the build and the tests
# need. Idempotent and quiet when nothing is missing; uses sudo only when not
# running as root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git lld clang-format
  # backend libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev libsqlite3-dev sqlite3
  libpcre2-dev libicu-dev libssl-dev libboost-dev libboost-filesystem-dev libsodium-dev
  libcurl4-openssl-dev libyaml-cpp-dev libzip-dev libpugixml-dev libbrotli-dev zlib1g-dev
  # the vector store's flat L2 index
  libfaiss-dev
  # book export: PDF pages with an embedded CJK font subset
  libcairo2-dev libpango1.0-dev libfontconfig-dev libharfbuzz-dev
  # desktop program and its window tests under Xvfb
  libgtk-3-dev libwebkit2gtk-4.1-dev liblzma-dev libzstd-dev xvfb xauth fonts-noto-cjk
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl wrk python3
  # exported books judged by the tools readers trust, and a second CJK font
  epubcheck poppler-utils libreoffice-writer-nogui fonts-wqy-microhei
  # web UI
  nodejs npm
  # web UI browser scenarios: Chromium driven headless, and CJK glyphs for its screenshots
  chromium fonts-noto-cjk fonts-noto-color-emoji
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# A machine may carry its own Node.js outside Debian's packages; keep it.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for pkg in "${missing[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end dependencies: reinstall only when the lock file changed. The build
# tools need Node.js 20.19 or later (Debian 12's own nodejs is older).
if [[ -f frontend/package-lock.json ]]; then
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
    echo "bootstrap: the web UI needs Node.js 20.19 or later; found $(node --version)" >&2
    exit 1
  fi
  stamp=frontend/node_modules/.bootstrap-stamp
  if [[ ! -f "$stamp" || frontend/package-lock.json -nt "$stamp" ]]; then
    echo "bootstrap: installing front-end packages"
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
