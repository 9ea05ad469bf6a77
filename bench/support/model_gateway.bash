# Sourced by the load scripts of bench/ that need a model: the backend and
# tools/fake_model_server's program on loopback, the backend's active model
# profile pointed at the fake gateway.
#
#   serve_with_model_gateway <name> <build-dir>
#       exits 0 when a binary is missing; sets `work`, `port`, `backend_pid`,
#       `model_port`, `model_pid`; removes everything at exit. The gateway
#       takes the flags in MODEL_GATEWAY_FLAGS besides its key (e.g.
#       "--mock-answers --asked-length" for a book the autopilot writes).
#   model_calls      prints the model calls the gateway has answered so far
source "$(dirname "${BASH_SOURCE[0]}")/backend.bash"

serve_with_model_gateway() {
  local name=$1 build=$2
  local binary
  for binary in "$build/bin/vellumor-backend" "$build/bin/fake_model_serve"; do
    [[ -x "$binary" ]] || { echo "$name: $binary not found; build it first"; exit 0; }
  done
  work=$(mktemp -d)
  backend_pid="" model_pid=""
  trap stop_backend_and_gateway EXIT
  local flags
  read -r -a flags <<<"${MODEL_GATEWAY_FLAGS:-}"
  coproc MODEL_GATEWAY { "$build/bin/fake_model_serve" --key sk-bench-0123456789 "${flags[@]}"; }
  model_pid=$MODEL_GATEWAY_PID
  read -r model_port <&"${MODEL_GATEWAY[0]}"
  start_backend "$name" "$build/bin/vellumor-backend"
  curl -fs -o /dev/null -X PUT "http://127.0.0.1:$port/api/v1/llm-control" \
    -H 'Content-Type: application/json' -H "X-Vellumor-Token: $api_token" \
    -d "{\"active_profile_id\":\"bench\",\"profiles\":[{\"id\":\"bench\",\"name\":\"压测\",\"base_url\":\"http://127.0.0.1:$model_port/v1\",\"api_key\":\"sk-bench-0123456789\",\"model\":\"fake-writer-1\",\"use_legacy_chat_completions\":true}]}"
}

stop_backend_and_gateway() {
  if [[ -n "$backend_pid" ]]; then kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null; fi
  if [[ -n "$model_pid" ]]; then kill "$model_pid" 2>/dev/null; fi
  rm -rf "$work"
}

model_calls() {
  curl -fs "http://127.0.0.1:$model_port/__requests" |
    python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r["path"].endswith(("/chat/completions","/responses"))))'
}
