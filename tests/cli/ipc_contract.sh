#!/usr/bin/env bash
# The page-command contract, driven through tarvik-ipc as a reviewer would:
# the settings record and its file, the window rules, the rejection texts,
# the history commands, and the tool's own --until and exit codes. Each case
# gets a fresh settings folder. Needs TARVIK_IPC.
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"

scratch=$(mktemp -d /tmp/tarvik-ipc-contract.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME=/home/tester
failures=0
passes=0

fresh() {
  export XDG_CONFIG_HOME="$scratch/config-$RANDOM$RANDOM"
  folder="$XDG_CONFIG_HOME/tarvik"
}

# ipc ARGS...: runs tarvik-ipc (bounded), leaving its output in $out and its
# exit status in $status.
ipc() {
  out=$(timeout 60 "$TARVIK_IPC" --timeout 20 "$@" 2>"$scratch/stderr")
  status=$?
}

check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

required='"default_model":"llama3.2","vision_model":"","system_prompt":"You are a helpful AI assistant. Be concise and direct.","reversal_threshold":3,"window_ms":600,"min_displacement":30,"cooldown_ms":2000,"capture_radius":350,"overlay_width":440,"overlay_height":520'
builtin='{"provider":"managed","ollama_base_url":"http://localhost:11434","openai_api_key":"","groq_api_key":"","anthropic_api_key":"","default_model":"llama3.2","vision_model":"","stt_model":"","system_prompt":"You are a helpful AI assistant. Be concise and direct.","reversal_threshold":3,"window_ms":600,"min_displacement":30,"cooldown_ms":2000,"capture_radius":350,"overlay_width":440,"overlay_height":520,"enable_tools":true,"allowed_tool_categories":["Screen","Clipboard","FileRead","FileWrite","Browser","Shell","UIControl"],"always_ask_before_ui_control":false,"max_tool_iterations":10,"auto_dismiss_short_responses":true,"auto_dismiss_word_threshold":40,"auto_dismiss_delay_ms":5000,"quick_actions_enabled":true,"history_max_entries":50,"read_allowed_roots":["/home/tester"],"clean_responses":false,"managed_endpoint":"https://hosted.tarvik.invalid/api","agent":"builtin","agent_folder":"","hermes_remote":false,"remote":{"host":"","port":22,"user":"","key_path":"","command":"hermes","folder":""},"agent_models":{}}'

# --- get_config: the built-in record, 33 keys in order, with no folder.
fresh
ipc get_config
check "get_config answers the built-in record" "OK $builtin" "$out"
check "get_config exit status" 0 "$status"
keys=$(printf '%s' "${out#OK }" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
check "get_config has 33 keys" 33 "$keys"
check "get_config creates no folder" "absent" "$([ -e "$folder" ] && echo present || echo absent)"

# --- A save from Settings writes the exact file and announces the model.
fresh
save_args='{"config":{'"${required/llama3.2/mistral}"',"agent_models":{"codex":"o3","claude":"sonnet"},"not_a_key":[1]}}'
ipc --window settings save_config_cmd "$save_args"
check "save from settings" $'EVENT config-updated {"default_model":"mistral"}\nOK null' "$out"
check "save exit status" 0 "$status"
expected_file=$(cat <<'JSON'
{
  "provider": "managed",
  "ollama_base_url": "http://localhost:11434",
  "openai_api_key": "",
  "groq_api_key": "",
  "anthropic_api_key": "",
  "default_model": "mistral",
  "vision_model": "",
  "stt_model": "",
  "system_prompt": "You are a helpful AI assistant. Be concise and direct.",
  "reversal_threshold": 3,
  "window_ms": 600,
  "min_displacement": 30,
  "cooldown_ms": 2000,
  "capture_radius": 350,
  "overlay_width": 440,
  "overlay_height": 520,
  "enable_tools": true,
  "allowed_tool_categories": [
    "Screen",
    "Clipboard",
    "FileRead",
    "FileWrite",
    "Browser",
    "Shell",
    "UIControl"
  ],
  "always_ask_before_ui_control": false,
  "max_tool_iterations": 10,
  "auto_dismiss_short_responses": true,
  "auto_dismiss_word_threshold": 40,
  "auto_dismiss_delay_ms": 5000,
  "quick_actions_enabled": true,
  "history_max_entries": 50,
  "read_allowed_roots": [
    "/home/tester"
  ],
  "clean_responses": false,
  "managed_endpoint": "https://hosted.tarvik.invalid/api",
  "agent": "builtin",
  "agent_folder": "",
  "hermes_remote": false,
  "remote": {
    "host": "",
    "port": 22,
    "user": "",
    "key_path": "",
    "command": "hermes",
    "folder": ""
  },
  "agent_models": {
    "claude": "sonnet",
    "codex": "o3"
  }
}
JSON
)
# The file has no final line break; compare byte for byte.
printf '%s' "$expected_file" >"$scratch/expected.json"
check "saved file is byte-exact" same "$(cmp -s "$scratch/expected.json" "$folder/config.json" && echo same || echo differs)"
ipc --window settings --until config-updated save_config_cmd "$save_args"
check "--until waits for the event" $'EVENT config-updated {"default_model":"mistral"}\nOK null' "$out"

# --- The same save from the overlay is refused: no file, no event.
fresh
ipc --window overlay save_config_cmd "$save_args"
check "save from overlay" "ERR Only Settings can do this." "$out"
check "refused save exit status" 1 "$status"
check "refused save writes nothing" "absent" "$([ -e "$folder/config.json" ] && echo present || echo absent)"

# --- Files that do not read as the record load as the built-in record.
while IFS='|' read -r what text; do
  fresh
  mkdir -p "$folder"
  printf '%s' "$text" >"$folder/config.json"
  ipc --window settings get_config
  check "stored file with $what loads as built-in" "OK $builtin" "$out"
done <<EOF2
a duplicate key|{${required/llama3.2/other},"default_model":"other"}
a fraction in window_ms|{${required/\"window_ms\":600/\"window_ms\":600.5},"agent":"builtin","provider":"groq"}
no vision_model|{${required/\"vision_model\":\"\",/},"agent":"builtin","provider":"groq"}
text after the object|{${required/llama3.2/other}} x
EOF2

# The same kind of file, readable, is taken as it is.
fresh
mkdir -p "$folder"
printf '{%s,"agent":"builtin","provider":"groq"}' "${required/llama3.2/other}" >"$folder/config.json"
ipc --window settings get_config
check "a readable stored file is used" 1 "$(grep -c '^OK {"provider":"groq",.*"default_model":"other"' <<<"$out")"

# --- The API keys go to Settings only.
fresh
mkdir -p "$folder"
printf '{%s,"agent":"builtin","provider":"groq","groq_api_key":"gsk-secret"}' "$required" >"$folder/config.json"
ipc --window settings get_config
check "settings sees the key" 1 "$(grep -c '"groq_api_key":"gsk-secret"' <<<"$out")"
ipc --window overlay get_config
check "overlay does not see the key" 1 "$(grep -c '"provider":"groq",.*"groq_api_key":""' <<<"$out")"

# --- History: listed as stored, newest first; a damaged file survives a delete.
fresh
mkdir -p "$folder"
entry() { printf '{"id":"%s","timestamp":"2025-03-01T08:15:30+00:00","content_type":"text","context_preview":"","query":"q","response":"r","tool_calls":[]}' "$1"; }
printf '[%s,%s,%s]' "$(entry new)" "$(entry twin)" "$(entry old)" >"$folder/history.json"
ipc get_history
check "history lists the entries newest first" "OK [$(entry new),$(entry twin),$(entry old)]" "$out"
ipc delete_session '{"id":"twin"}'
check "delete answers null" "OK null" "$out"
ipc get_history
check "delete removed the entry" "OK [$(entry new),$(entry old)]" "$out"
ipc clear_history
ipc get_history
check "clear empties the history" "OK []" "$out"

fresh
mkdir -p "$folder"
printf '[{"id":"x"}]' >"$folder/history.json"
ipc delete_session '{"id":"x"}'
check "delete on a damaged history fails" 1 "$status"
check "delete on a damaged history answers a sentence" "ERR " "${out:0:4}"
check "damaged history survives the delete" '[{"id":"x"}]' "$(cat "$folder/history.json")"
ipc get_history
check "a damaged history is said, not listed as empty" \
  "ERR The history file could not be read (missing field \`timestamp\`), so it is left as it is and nothing is saved into it. Repair or remove $folder/history.json to keep a history again." \
  "$out"

# --- Names, arguments and window rules.
fresh
while IFS='|' read -r window command args expected; do
  ipc --window "$window" "$command" "$args"
  check "$command from $window with $args" "$expected" "$out"
  case $expected in
    OK*) check "$command exit status" 0 "$status" ;;
    ERR*) check "$command exit status" 1 "$status" ;;
  esac
done <<'CASES'
settings|Get_config|{}|ERR Command Get_config not found
overlay|delete_session|{}|ERR invalid args `id` for command `delete_session`: command delete_session missing required key id
overlay|resize_overlay|{"height":"300"}|ERR invalid args `height` for command `resize_overlay`: invalid type: string "300", expected f64
overlay|resize_overlay|{"height":300}|OK null
overlay|reject_tool_call|{"callId":"c"}|OK null
overlay|reject_tool_call|{"callId":"c","reason":null}|OK null
settings|approve_tool_call|{"callId":"c"}|ERR Only the overlay can do this.
overlay|account_state|{}|ERR Only the account screens can do this.
overlay|notice_close|{}|ERR Only the notice and Settings can do this.
welcome|check_agent|{"agent":"claude","config":{}}|ERR invalid args `config` for command `check_agent`: missing field `default_model`
welcome|hermes_connect|{"remote":{}}|ERR Only Settings can do this.
overlay|control_begin|{"all":true}|OK null
overlay|control_answer|{"id":3,"allow":true}|OK null
overlay|control_stop|{}|OK null
overlay|control_state|{}|OK null
overlay|cancel_agent|{"discard":false}|OK null
settings|agent_install|{"agent":"gemini"}|ERR That is not an agent.
settings|mac_ask_permission|{"kind":"Accessibility"}|ERR There is no such permission.
CASES

# --- The tool itself: --until that never comes, usage errors.
fresh
ipc --timeout 1 --until never-emitted get_config
check "--until gives up after the time-out" "ERR The event never-emitted did not arrive in time." "$(tail -n 1 <<<"$out")"
check "--until time-out exit status" 1 "$status"
for usage in "" "--window" "--bogus x get_config" "get_config {" "get_config [1]" "get_config {} extra"; do
  # shellcheck disable=SC2086
  timeout 60 "$TARVIK_IPC" $usage >/dev/null 2>&1
  check "usage error for '$usage'" 2 "$?"
done

# --- Script mode: one command per input line, answers in line order, bad
# lines answered in place, exit 1 when any line failed.
fresh
out=$(printf '%s\n' 'get_history' '' 'bogus_command' \
  '--window settings save_config_cmd {"config":{'"${required/llama3.2/mistral}"'}}' \
  'get_config [1]' '--window' | timeout 60 "$TARVIK_IPC" --timeout 20 - 2>/dev/null)
status=$?
# Answers come in line order; an event prints as it comes, so the save's
# event may pass the answer of an earlier line, but never its own answer.
check "script mode answers each line in order" $'OK []\nERR Command bogus_command not found\nOK null\nERR the arguments must be a JSON object\nERR --window needs a value' "$(grep -v '^EVENT ' <<<"$out")"
check "script mode prints the save's event before its answer" $'EVENT config-updated {"default_model":"mistral"}\nOK null' "$(grep -E '^(EVENT|OK null)' <<<"$out")"
check "script mode exit status after an error" 1 "$status"
out=$(printf 'get_history\n' | timeout 60 "$TARVIK_IPC" - 2>/dev/null)
check "script mode exit status when all answered" "0:OK []" "$?:$out"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
