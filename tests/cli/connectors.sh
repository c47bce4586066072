#!/usr/bin/env bash
# The agent connector commands as Settings calls them, through tarvik-ipc:
# a readiness report from scripted agents, an install in a (recording)
# terminal window, and Claude Code's browser sign-in, whose page reaches a
# recording xdg-open through the page-opener start. Needs TARVIK_IPC.
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"

scratch=$(mktemp -d /tmp/tarvik-connectors.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/home" "$scratch/tmp" "$scratch/log"
export HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="$scratch/config"
export PATH="$scratch/bin:/usr/bin:/bin"
unset BROWSER TARVIK_OPENS_PAGES
failures=0

stand_in() {  # stand_in NAME BODY
  printf '#!/bin/sh\n%s\n' "$2" > "$scratch/bin/$1"
  chmod 755 "$scratch/bin/$1"
}

check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    failures=$((failures + 1))
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

wait_for() {  # wait_for FILE: bounded wait until FILE exists
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

config=$(timeout 60 "$TARVIK_IPC" get_config 2>/dev/null | sed -n 's/^OK //p')
settings() {  # settings COMMAND AGENT [MORE-JSON]
  timeout 60 "$TARVIK_IPC" --window settings "$1" "{\"agent\":\"$2\",\"config\":$config${3:-}}" \
    2>/dev/null | tail -n 1
}

stand_in claude 'echo "{\"loggedIn\": false}"'
stand_in claude-agent-acp 'exit 0'
check "signed-out Claude Code" \
  'OK {"state":"needs_setup","detail":"Sign in with your Claude account.","install":[]}' \
  "$(settings check_agent claude)"
check "the overlay may not check" "ERR Only Settings can do this." \
  "$(timeout 60 "$TARVIK_IPC" --window overlay check_agent "{\"agent\":\"claude\",\"config\":$config}" 2>/dev/null | tail -n 1)"

# The sign-in page goes through $BROWSER (this tool, as the page opener) to
# xdg-open; the variables that mark the opener never reach xdg-open.
stand_in claude '"$BROWSER" "https://example.test/oauth?state=1"'
stand_in xdg-open "echo \"\$* \${TARVIK_OPENS_PAGES-unset} \${BROWSER-unset}\" >> '$scratch/log/opened'"
check "browser sign-in" "OK null" "$(settings agent_sign_in claude)"
wait_for "$scratch/log/opened"
check "the page reached the opener" "https://example.test/oauth?state=1 unset unset" \
  "$(cat "$scratch/log/opened" 2>/dev/null)"

stand_in claude 'exit 1'
check "a failed sign-in" \
  "ERR Claude Code did not finish signing in. Try again, or use a terminal." \
  "$(settings agent_sign_in claude)"

# Install: the terminal keeps the script it was given.
rm "$scratch/bin/claude-agent-acp"
stand_in npm 'exit 0'
stand_in x-terminal-emulator "cp \"\$2\" '$scratch/log/script'"
check "install" "OK null" \
  "$(timeout 60 "$TARVIK_IPC" --window settings agent_install '{"agent":"claude"}' 2>/dev/null | tail -n 1)"
wait_for "$scratch/log/script"
check "the install command, shown before it runs" \
  "echo '\$ npm install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0' && npm install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0" \
  "$(sed -n 6p "$scratch/log/script" 2>/dev/null)"

[ "$failures" -eq 0 ] && echo "connectors: all passed"
exit $((failures > 0))
