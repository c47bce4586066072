#!/usr/bin/env bash
# The ask pipeline's commands through tarvik-ipc against a loopback stand-in
# for the providers (tests/cli/provider_stub.py): the model test on the local
# Ollama port, the provider model lists, and what a signed-out user gets.
# Needs TARVIK_IPC and TARVIK_SOURCE_DIR; takes the local port 11434 (in a
# network namespace of its own when something else holds it here).
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"
: "${TARVIK_SOURCE_DIR:?TARVIK_SOURCE_DIR must name the source tree}"
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_loopback_port 11434

scratch=$(mktemp -d /tmp/tarvik-ask.XXXXXX)
stub_pids=()
cleanup() {
  for pid in "${stub_pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=/home/tester
export XDG_CONFIG_HOME="$scratch/config"
failures=0
passes=0

check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

ipc() {
  out=$(timeout 60 "$TARVIK_IPC" --timeout 20 "$@" 2>"$scratch/stderr")
  status=$?
}

# start_stub PORT NAME: starts the stand-in, waits for its port line.
start_stub() {
  : >"$scratch/$2.requests"
  python3 "$TARVIK_SOURCE_DIR/tests/cli/provider_stub.py" "$1" "$scratch/$2.requests" \
    >"$scratch/$2.port" 2>"$scratch/$2.log" &
  stub_pids+=($!)
  for _ in $(seq 1 100); do [ -s "$scratch/$2.port" ] && break; sleep 0.05; done
  port=$(head -1 "$scratch/$2.port")
  [ -n "$port" ] || { echo "the $2 stand-in did not start"; cat "$scratch/$2.log"; exit 1; }
}

start_stub 11434 ollama
start_stub 0 providers
providers_base="http://127.0.0.1:$port"
export TARVIK_TEST_GROQ_BASE="$providers_base/groq" TARVIK_TEST_OPENAI_BASE="$providers_base/openai"
export TARVIK_TEST_ANTHROPIC_BASE="$providers_base/anthropic"

# --- The model test talks to the local port, whatever the settings say.
ipc --window settings test_model '{"model":"llama3.2"}'
check "test_model of a present model" "OK null" "$out"
body=$(tail -1 "$scratch/ollama.requests" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["path"], r["body"])')
check "test_model request" '/api/chat {"messages":[{"content":"Hi","role":"user"}],"model":"llama3.2","options":{"num_predict":3},"stream":false}' "$body"
ipc --window settings test_model '{"model":"missing"}'
check "test_model of a missing model" 'ERR model "missing" not found, try pulling it first' "$out"
check "test_model failure exit status" 1 "$status"

# --- Provider lists: Groq's in byte order, Ollama's as the server lists them.
ipc --window settings list_provider_models '{"provider":"groq","apiKey":"gk","baseUrl":""}'
check "groq list" 'OK ["Llama-3","gemma2","mixtral"]' "$out"
auth=$(tail -1 "$scratch/providers.requests" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["path"], r["headers"].get("authorization"))')
check "groq list request" "/groq/openai/v1/models Bearer gk" "$auth"
ipc --window settings list_provider_vision_models '{"provider":"ollama","apiKey":"","baseUrl":"http://127.0.0.1:11434///"}'
check "ollama vision list" 'OK ["llava:13b"]' "$out"

# --- Signed out: asking and speaking say so and emit nothing.
ipc stream_query '{"prompt":"p","model":"m","query":"q","contentType":"text","contextPreview":""}'
check "stream_query signed out" "ERR Sign in to Tarvik first." "$out"
ipc transcribe_audio '{"audioBase64":"not base64!","mimeType":"audio/webm"}'
check "transcribe_audio signed out" "ERR Sign in to Tarvik first." "$out"

echo "ask_providers: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
