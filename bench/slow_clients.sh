#!/usr/bin/env bash
# /health under wrk while 500 slow clients are held: 250 send their head one
# line at a time, 250 announce a body and send none. Reports wrk's latency
# percentiles beside the same run without them; asserts nothing.
set -euo pipefail
build=${BUILD_DIR:-build-bench}
binary="$build/bin/vellumor-backend"
[[ -x "$binary" ]] || { echo "no backend binary at $binary"; exit 0; }
command -v wrk >/dev/null || { echo "wrk is not installed (tools/bootstrap.sh installs it)"; exit 0; }

work=$(mktemp -d)
holder=""
trap 'kill $holder "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
VELLUMOR_PROD_DATA_DIR="$work/data" LOG_FILE="$work/backend.log" LOG_LEVEL=WARNING DISABLE_AUTO_DAEMON=1 \
  "$binary" "$port" 2>/dev/null &
pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done

echo "-- without slow clients"
wrk -t2 -c8 -d5s --latency "http://127.0.0.1:$port/health" | grep -E "Requests/sec|50%|99%"

python3 - "$port" <<'EOF' &
import socket, sys, time
port = int(sys.argv[1])
host = f"Host: 127.0.0.1:{port}\r\n".encode()
dribbling, silent = [], []
for idx in range(500):
    s = socket.create_connection(("127.0.0.1", port))
    if idx % 2 == 0:
        s.sendall(b"GET /health HTTP/1.1\r\n" + host)
        dribbling.append(s)
    else:
        s.sendall(b"POST /api/v1/novels/ HTTP/1.1\r\n" + host + b"Content-Length: 100000\r\n\r\n{")
        silent.append(s)
while True:
    for s in dribbling:
        try:
            s.sendall(b"X-Slow: 1\r\n")
        except OSError:
            pass
    time.sleep(0.2)
EOF
holder=$!
sleep 1
echo "-- while 500 slow clients are held"
wrk -t2 -c8 -d5s --latency "http://127.0.0.1:$port/health" | grep -E "Requests/sec|50%|99%"
