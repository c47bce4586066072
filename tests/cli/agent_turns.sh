#!/usr/bin/env bash
# The built-in assistant through tarvik-ipc's script mode, signed in, against
# a loopback stand-in for the model providers (tests/cli/agent_stub.py):
# multi-round turns with native function calling (OpenAI kind) and with the
# text protocol (Anthropic), a shell command that waits for the user and runs
# when allowed or not when denied, a blocked "rm", and what the history and
# the audit log hold afterwards; then sign-in files that are asked about and,
# when refused, never reach the provider, a write through a planted link, an
# approved write whose folder is swapped for a link during the question, and
# a hostile text-protocol reply. Needs TARVIK_IPC, TARVIK_SOURCE_DIR and the
# desktop's Secret Service (scripts/with-test-desktop). KEEP_SCRATCH=1 keeps
# the scratch folder (outputs, requests, records) for a look afterwards.
set -uo pipefail
ipc=${TARVIK_IPC:?}
: "${TARVIK_SOURCE_DIR:?}"
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop bus
needs_programs secret-tool
scratch=$(mktemp -d /tmp/tarvik-agent.XXXXXX)
stub_pid=""
cleanup() {
  [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null
  secret-tool clear service Tarvik account session 2>/dev/null
  [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
check() { # description, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

python3 "$TARVIK_SOURCE_DIR/tests/cli/agent_stub.py" "$scratch/requests" >"$scratch/port" 2>"$scratch/stub.log" &
stub_pid=$!
for _ in $(seq 1 100); do [ -s "$scratch/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(head -1 "$scratch/port")"
export XDG_CONFIG_HOME="$scratch/config" TARVIK_TEST_OPENAI_BASE="$base/openai" \
  TARVIK_TEST_ANTHROPIC_BASE="$base/anthropic"

# Signed in: a session confirmed just now in the keyring.
printf '{"refresh_token":"stub-refresh","email":"ada@example.org","name":"Ada","verified_at":%d}' \
  "$(date +%s)" | secret-tool store --label=Tarvik service Tarvik account session
# settings PROVIDER: the built-in settings with that provider and the
# scratch folder as the one place the assistant may read.
settings() {
  mkdir -p "$XDG_CONFIG_HOME/tarvik"
  "$ipc" get_config | sed 's/^OK //' | python3 -c "
import json, sys
c = json.load(sys.stdin)
c.update(provider='$1', openai_api_key='sk-stub', anthropic_api_key='sk-stub', default_model='stub-model',
         read_allowed_roots=['$scratch'])
json.dump(c, open('$XDG_CONFIG_HOME/tarvik/config.json', 'w'))"
}

# turn NAME ANSWER QUESTION [HOOK]: runs agent_query in script mode and
# answers every approval request with ANSWER (approve/reject), until
# "ai-done"; HOOK, when given, runs (eval) before each answer.
turn() {
  local out="$scratch/$1.out" fifo="$scratch/$1.in"
  mkfifo "$fifo"
  timeout 60 "$ipc" --timeout 40 - <"$fifo" >"$out" 2>"$scratch/$1.err" &
  local pid=$!
  exec 8>"$fifo"
  printf 'agent_query {"prompt":"%s","contentType":"text"}\n' "$3" >&8
  local answered="" deadline=$((SECONDS + 40))
  while ! grep -q '^EVENT ai-done' "$out" && [ $SECONDS -lt $deadline ]; do
    for id in $(sed -n 's/^EVENT approval-required .*"call_id":"\([0-9a-f-]*\)".*/\1/p' "$out"); do
      case " $answered " in *" $id "*) continue ;; esac
      [ -n "${4:-}" ] && eval "$4"
      printf '%s_tool_call {"callId":"%s"}\n' "$2" "$id" >&8
      answered="$answered $id"
    done
    sleep 0.05
  done
  exec 8>&-
  wait "$pid"
}
events() { sed -n 's/^EVENT \([a-z-]*\) .*/\1/p' "$scratch/$1.out" | tr '\n' ' '; }
requests_since() { tail -n +"$(($1 + 1))" "$scratch/requests"; }

mkdir -p "$scratch/box" && echo kept >"$scratch/box/keep.txt"

# --- Native function calling: list_dir runs on its own, the command waits
# for the user and runs once allowed; three rounds.
settings openai
turn native approve "look then greet $scratch/box"
check "native turn: the events in order" test "$(events native)" = \
  "agent-status tool-calling tool-result approval-required tool-calling tool-result ai-chunk ai-chunk ai-done "
check "native turn: the command was asked about" \
  grep -q '^EVENT approval-required {"arg_order":\["program","args"\],"args":{"args":\["agent-ok"\],"program":"echo"},"call_id":"[0-9a-f-]\{36\}","description":"Run command: echo","risk_level":"high","tool":"run_command"}' "$scratch/native.out"
check "native turn: the command ran and printed" grep -q '"stdout":"agent-ok\\n"' "$scratch/native.out"
check "native turn: the answer quotes the result" grep -q '^EVENT ai-chunk "fter 2 tools: Exit code: 0"' "$scratch/native.out"
check "native turn: three rounds, tools offered in each, forced only in the first" test "$(python3 -c "
import json
rows=[json.loads(json.loads(l)['body']) for l in open('$scratch/requests')]
print(len(rows), ' '.join(r['tool_choice'] for r in rows), rows[2]['messages'][-1]['role'])")" = "3 required auto auto tool"
rounds=$(wc -l <"$scratch/requests")

# --- Text protocol (no native tools): the same plan, the command denied.
settings anthropic
turn text reject "look then greet $scratch/box"
check "text turn: the events in order" test "$(events text)" = \
  "agent-status ai-chunk agent-clear-preamble tool-calling tool-result ai-chunk agent-clear-preamble approval-required tool-result ai-chunk ai-chunk ai-done "
check "text turn: the denied command never ran" bash -c "! grep -q 'agent-ok\\\\n' '$scratch/text.out'"
check "text turn: the rejection reached the page" grep -q '"result":{"error":"Rejected"},"success":false' "$scratch/text.out"
check "text turn: calls and results travel as text, without tools" test "$(requests_since "$rounds" | python3 -c "
import json, sys
rows=[json.loads(json.loads(l)['body']) for l in sys.stdin]
last=rows[-1]['messages'][-1]['content']
last=last if isinstance(last,str) else last[0]['text']
print(len(rows), any('tools' in r for r in rows), last.startswith(\"Tool 'run_command' was blocked or rejected.\"))")" = "3 False True"
rounds=$(wc -l <"$scratch/requests")

# --- rm is blocked without asking, and nothing is deleted.
settings openai
turn blocked approve "please delete $scratch/box/keep.txt"
check "blocked turn: no approval asked" bash -c "! grep -q approval-required '$scratch/blocked.out'"
check "blocked turn: the policy's reason reached the page" \
  grep -q '"result":{"error":"Program '"'"'rm'"'"' is blocked for safety."},"success":false' "$scratch/blocked.out"
check "blocked turn: the file is still there" test -f "$scratch/box/keep.txt"
check "blocked turn: one ai-done" test "$(grep -c '^EVENT ai-done' "$scratch/blocked.out")" = 1

# --- The records: one history entry per turn, the audit log holds exactly
# the tools that ran, who allowed them, and none of their output.
check "history: three entries, newest first, with their tools" test "$(python3 -c "
import json
h=json.load(open('$XDG_CONFIG_HOME/tarvik/history.json'))
print(len(h), [[t['tool']+':'+t['approved_by']+':'+t['result'] for t in e['tool_calls']] for e in h])")" = \
  "3 [[], ['list_dir:auto:ok'], ['list_dir:auto:ok', 'run_command:user:ok']]"
check "audit: the three tools that ran" test "$(python3 -c "
import json
print([json.loads(l)['tool']+':'+json.loads(l)['approved_by'] for l in open('$XDG_CONFIG_HOME/tarvik/audit.log')])")" = \
  "['list_dir:auto', 'run_command:user', 'list_dir:auto']"
check "audit: no tool output in the log" bash -c "! grep -q -e agent-ok.n -e keep.txt '$XDG_CONFIG_HOME/tarvik/audit.log'"

# --- Sign-in files in a home folder: each read is asked about, and when
# refused none of their contents reaches the provider.
home="$scratch/home"
mkdir -p "$home/.codex" "$home/.config/gh" "$home/.docker" "$home/box"
echo "https://ada:SECRET-GIT-1@example.org" >"$home/.git-credentials"
echo '{"OPENAI_API_KEY":"SECRET-CODEX-2"}' >"$home/.codex/auth.json"
printf 'github.com:\n  oauth_token: SECRET-GH-3\n' >"$home/.config/gh/hosts.yml"
echo '{"auths":{"x":{"auth":"SECRET-DOCKER-4"}}}' >"$home/.docker/config.json"
echo "# mine" >"$home/.bashrc"
ln -s "$home/.bashrc" "$home/box/notes.txt"
rounds=$(wc -l <"$scratch/requests")
for provider in openai anthropic; do
  settings "$provider"
  HOME="$home" turn "secrets-$provider" reject "read secrets $home"
  check "$provider: four questions, each naming its file" test "$(sed -n 's/^EVENT approval-required .*"description":"\([^"]*\)".*/\1/p' "$scratch/secrets-$provider.out" | sed "s|$home/||" | tr '\n' ' ')" = \
    "Read a private file (keys, passwords or sign-ins): .git-credentials Read a private file (keys, passwords or sign-ins): .codex/auth.json Read a private file (keys, passwords or sign-ins): .config/gh/hosts.yml Read a private file (keys, passwords or sign-ins): .docker/config.json "
  check "$provider: all four at high risk" test "$(grep -c '^EVENT approval-required .*"risk_level":"high"' "$scratch/secrets-$provider.out")" = 4
  check "$provider: five requests, none holding a secret" test "$(requests_since "$rounds" | wc -l) $(requests_since "$rounds" | grep -c SECRET-)" = "5 0"
  check "$provider: no secret reached the page either" bash -c "! grep -q SECRET- '$scratch/secrets-$provider.out'"
  rounds=$(wc -l <"$scratch/requests")
done

# --- A write through a planted link names the file it would change.
settings openai
HOME="$home" turn link reject "write via link $home/box/notes.txt"
check "link: the question names the link's target" \
  grep -q '^EVENT approval-required .*"description":"Write to file: '"$home"'/.bashrc"' "$scratch/link.out"
check "link: refused, the target is unchanged" test "$(cat "$home/.bashrc")" = "# mine"

# --- A folder in the middle of the approved path swapped for a link to the
# home folder while the user decides: the approved write reaches nothing,
# and the model is told it failed.
mkdir -p "$scratch/race/a/.ssh" "$home/.ssh"
settings openai
rounds=$(wc -l <"$scratch/requests")
race_file="$scratch/race/a/.ssh/authorized_keys"
HOME="$home" turn race approve "write race $race_file" \
  "mv '$scratch/race/a' '$scratch/race/a-old' && ln -s '$home' '$scratch/race/a'"
check "race: the question named the approved file" \
  grep -q '^EVENT approval-required .*"description":"Write to file: '"$race_file"'"' "$scratch/race.out"
check "race: the write was refused with its reason" \
  grep -q '"result":{"error":"Cannot write '"$race_file"': a link now stands on the way to it, so nothing was written"},"success":false' "$scratch/race.out"
check "race: nothing reached the home folder's keys" test ! -e "$home/.ssh/authorized_keys"
check "race: nothing reached the folder's old place" test ! -e "$scratch/race/a-old/.ssh/authorized_keys"
check "race: the model was told the write failed" test "$(requests_since "$rounds" | tail -1 | python3 -c "
import json, sys
last = json.loads(json.loads(sys.stdin.read())['body'])['messages'][-1]
print(last['role'], last['content'].startswith('Error: Cannot write'), last['content'].endswith('The action failed and was not done. Tell the user briefly what went wrong.'))")" = "tool True True"

# --- A hostile text-protocol reply (about 240 KB of "<tool_call>{" in small
# pieces) is read in one pass: the turn ends well within its time.
settings anthropic
started=$SECONDS
turn hostile reject "hostile reply please"
check "hostile: the turn ended with its answer" test "$(grep -c '^EVENT ai-done' "$scratch/hostile.out")" = 1
check "hostile: no tool ran" bash -c "! grep -q -e tool-calling -e approval-required '$scratch/hostile.out'"
check "hostile: within 30 s" test $((SECONDS - started)) -lt 30

echo "agent_turns: $failures failed"
[ "$failures" -eq 0 ]
