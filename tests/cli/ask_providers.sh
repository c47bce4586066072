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

# --- A list whose server falls silent ends at the silence limit, in words.
TARVIK_TEST_SILENCE_LIMIT_MS=500 ipc --window settings list_provider_models \
  "{\"provider\":\"ollama\",\"apiKey\":\"\",\"baseUrl\":\"$providers_base/stall\"}"
check "stalled list" \
  "ERR Nothing arrived for 500 ms, so the reply was stopped. Check your connection and try again." "$out"

# --- White space pasted around a key or an address is no part of it; a key
# that cannot be a header is named, and never sent.
ipc --window settings list_provider_models '{"provider":"groq","apiKey":" gk\r\n","baseUrl":""}'
check "groq list with a pasted key" 'OK ["Llama-3","gemma2","mixtral"]' "$out"
auth=$(tail -1 "$scratch/providers.requests" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["headers"].get("authorization"))')
check "pasted key sent trimmed" "Bearer gk" "$auth"
ipc --window settings list_provider_vision_models '{"provider":"ollama","apiKey":"","baseUrl":"http://127.0.0.1:11434/ \n"}'
check "ollama address with a trailing space" 'OK ["llava:13b"]' "$out"
requests_before=$(wc -l <"$scratch/providers.requests")
ipc --window settings list_provider_models '{"provider":"openai","apiKey":"sk-a\nsk-b","baseUrl":""}'
check "unsendable key named" \
  "ERR The OpenAI API key in Settings holds a line break or another control character, so it cannot be sent. Paste the key again." "$out"
check "unsendable key not sent" "$requests_before" "$(wc -l <"$scratch/providers.requests")"

# --- Saving such a key is refused with the same sentence; a clean one is kept trimmed.
ipc --window settings get_config
settings_json=${out#OK }
save_with_key() {  # save_with_key KEY: saves groq_api_key = KEY (a JSON string)
  ipc --window settings save_config_cmd "$(python3 -c 'import json,sys; c=json.loads(sys.argv[1]); c["groq_api_key"]=json.loads(sys.argv[2]); print(json.dumps({"config":c,"keys":["groq_api_key"]}))' "$settings_json" "$1")"
}
save_with_key '"gsk_a\ngsk_b"'
check "save of an unsendable key" \
  "ERR The Groq API key in Settings holds a line break or another control character, so it cannot be sent. Paste the key again." "$(printf '%s' "$out" | grep -v '^EVENT')"
save_with_key '" gsk_clean\n"'
check "save of a pasted key" "OK null" "$(printf '%s' "$out" | grep -v '^EVENT')"
stored=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["groq_api_key"])' "$XDG_CONFIG_HOME/tarvik/config.json")
check "pasted key stored trimmed" "gsk_clean" "$stored"

# --- Signed out: asking and speaking say so and emit nothing.
ipc stream_query '{"prompt":"p","model":"m","query":"q","contentType":"text","contextPreview":""}'
check "stream_query signed out" "ERR Sign in to Tarvik first." "$out"
ipc transcribe_audio '{"audioBase64":"not base64!","mimeType":"audio/webm"}'
check "transcribe_audio signed out" "ERR Sign in to Tarvik first." "$out"

echo "ask_providers: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
