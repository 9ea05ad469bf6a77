# Sourced by the load scripts of bench/: starts the backend on a free loopback
# port with a fresh data folder under $work and waits until it answers.
#
#   start_backend <name> <backend-binary>
# sets `port`, `backend_pid` and `api_token` (every route but /health wants
# it, in the X-Vellumor-Token header; VELLUMOR_API_TOKEN hands it to the
# backend and to clients started after); exits 2 when the backend ends at start.
# The autopilot worker stays off unless DISABLE_AUTO_DAEMON=0 is set. The log
# writes warnings only, to $work/backend.log, unless BENCH_DEFAULT_LOGGING=1
# keeps the backend's own default (the access log at INFO, in the data folder).
start_backend() {
  local name=$1 binary=$2
  port=0
  for _ in $(seq 1 50); do
    local candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      port=$candidate
      break
    fi
  done
  api_token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export VELLUMOR_API_TOKEN=$api_token
  local logging=(LOG_FILE="$work/backend.log" LOG_LEVEL=WARNING)
  [[ ${BENCH_DEFAULT_LOGGING:-0} == 1 ]] && logging=()
  env "${logging[@]}" VELLUMOR_PROD_DATA_DIR="$work/data" DISABLE_AUTO_DAEMON=${DISABLE_AUTO_DAEMON:-1} \
    "$binary" "$port" >"$work/backend.out" 2>&1 &
  backend_pid=$!
  for _ in $(seq 1 120); do
    if curl -fs -o /dev/null "http://127.0.0.1:$port/health"; then return 0; fi
    if ! kill -0 "$backend_pid" 2>/dev/null; then
      echo "$name: the backend exited at start" >&2
      tail -20 "$work/backend.out" >&2
      exit 2
    fi
    sleep 0.5
  done
}
