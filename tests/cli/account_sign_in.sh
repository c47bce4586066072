#!/usr/bin/env bash
# The account through tarvik-ipc as the welcome and settings pages use it:
# a browser sign-in against a stub identity service over real HTTP, with an
# xdg-open first on PATH that follows the authorize redirect back to the
# loopback listener; the session in the real keyring; a second process
# reading it back; the window rule; a taken port; a stale session; sign-out;
# an unconfigured build answering at once; and a desktop that cannot open
# the browser.
set -uo pipefail
ipc=${TARVIK_IPC:?}
stub_bin=${TARVIK_ACCOUNT_STUB:?}
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop bus
needs_programs secret-tool
# The sign-in returns to the fixed port 47833.
needs_loopback_port 47833
scratch=$(mktemp -d /tmp/tarvik-account.XXXXXX)
stub_pid=""
holder_pid=""
cleanup() {
  exec 7>&- 2>/dev/null
  [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  secret-tool clear service Tarvik account session 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
check() { # description, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
wait_for() { # seconds, condition...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}
matches() { [[ $1 =~ $2 ]]; }

# The stand-in identity service and account server.
mkfifo "$scratch/stub-in"
"$stub_bin" "$scratch/stub.log" <"$scratch/stub-in" >"$scratch/stub.out" 2>&1 &
stub_pid=$!
exec 7>"$scratch/stub-in"
wait_for 10 grep -q '^BASE ' "$scratch/stub.out" || { echo "the stub did not start"; exit 1; }
base=$(sed -n 's/^BASE //p' "$scratch/stub.out")

# The browser: records the address and follows it, redirects included.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >> "$scratch/opened"
curl -s -L --max-time 10 -o /dev/null "\$1"
SCRIPT
chmod +x "$scratch/bin/xdg-open"
export PATH="$scratch/bin:$PATH" XDG_CONFIG_HOME="$scratch/config"
export TARVIK_TEST_IDENTITY_BASE=$base TARVIK_TEST_ACCOUNT_BASE=$base
secret-tool clear service Tarvik account session 2>/dev/null

standing_in='{"signed_in":true,"email":"ada@example.org","name":"Ada","server":true,"notice":""}'
standing_out='{"signed_in":false,"email":"","name":"","server":true,"notice":""}'

out=$(timeout 60 "$ipc" --window welcome account_sign_in '{"create":false}' 2>"$scratch/err")
code=$?
check "sign-in answers OK" test $code -eq 0
check "account-changed comes first, then the standing" \
  test "$out" = "EVENT account-changed {\"email\":\"ada@example.org\",\"name\":\"Ada\",\"notice\":\"\",\"server\":true,\"signed_in\":true}
OK $standing_in"
opened=$(head -n 1 "$scratch/opened" 2>/dev/null)
authorize="^${base//./\\.}/oauth/authorize\?response_type=code&client_id=[A-Za-z0-9]{16}&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A47833%2Fcallback&scope=email\+profile\+offline_access&state=[0-9a-f]{64}&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256$"
check "the browser got the authorize address with its seven pairs in order" matches "$opened" "$authorize"
check "the code exchange carried its five fields" \
  grep -qx "POST /oauth/token grant_type code redirect_uri client_id code_verifier" "$scratch/stub.log"
stored=$(secret-tool lookup service Tarvik account session)
check "the keyring holds the compact session" \
  matches "$stored" '^\{"refresh_token":"stub-refresh","email":"ada@example.org","name":"Ada","verified_at":[0-9]+\}$'
check "nothing secret reached standard error" bash -c "! grep -qE 'stub-(refresh|access|code)' '$scratch/err'"

check "a second process reads it back as signed in" \
  test "$("$ipc" --window welcome account_state)" = "OK $standing_in"
out=$("$ipc" --window overlay account_state)
check "the overlay is refused" test $? -eq 1 -a "$out" = "ERR Only the account screens can do this."
check "feedback reaches the account server with a fresh token" \
  test "$("$ipc" --window settings account_feedback '{"kind":"bug","message":"m"}')" = "OK null"
check "the feedback was posted" grep -qx "POST /api/feedback" "$scratch/stub.log"

# A session confirmed eight days ago counts as signed out.
old=$(( $(date +%s) - 8 * 86400 ))
printf '{"refresh_token":"r","email":"ada@example.org","name":"Ada","verified_at":%d}' "$old" |
  secret-tool store --label="Tarvik session" service Tarvik account session
check "a stale session reads as signed out" \
  test "$("$ipc" --window settings account_state)" = "OK $standing_out"

# Sign-out revokes the refresh token and forgets the session.
out=$("$ipc" --window settings account_sign_out)
check "sign-out answers null after announcing" \
  test "$out" = "EVENT account-changed {\"email\":\"\",\"name\":\"\",\"notice\":\"\",\"server\":true,\"signed_in\":false}
OK null"
check "the refresh token was revoked" \
  grep -qx "POST /oauth/token/revoke token token_type_hint client_id" "$scratch/stub.log"
check "the keyring item is gone" test -z "$(secret-tool lookup service Tarvik account session)"

# Another program on the loopback port: the port sentence, no browser.
python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1",47833)); s.listen(); print("up", flush=True); time.sleep(60)' \
  >"$scratch/holder.out" &
holder_pid=$!
wait_for 10 grep -q up "$scratch/holder.out"
before=$(wc -l <"$scratch/opened")
out=$("$ipc" --window welcome account_sign_in '{"create":false}')
check "a taken port gives the port sentence" test "$out" = \
  "ERR Port 47833 on this computer is in use. Close the program using it, then try again."
check "and no browser opened" test "$(wc -l <"$scratch/opened")" -eq "$before"
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null; holder_pid=""

# An unconfigured build (".invalid" addresses) answers at once.
start=$(date +%s%N)
out=$(env -u TARVIK_TEST_IDENTITY_BASE -u TARVIK_TEST_ACCOUNT_BASE "$ipc" --window welcome \
  account_sign_in '{"create":false}')
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "the built-in .invalid addresses say that no sign-in service is set up" \
  test "$out" = "ERR This build has no sign-in service set up: its builder sets one when building (README, \"Deploying\")."
echo "answered in ${elapsed_ms} ms"
check "at once, not after a wait for the browser" test "$elapsed_ms" -lt 5000
check "and no browser opened" test "$(wc -l <"$scratch/opened")" -eq "$before"

# A desktop that cannot open the page: the attempt ends with why, at once,
# instead of waiting for a browser that never comes, and frees the port.
mkdir -p "$scratch/no-browser"
printf '#!/bin/sh\nexit 3\n' >"$scratch/no-browser/xdg-open"
chmod +x "$scratch/no-browser/xdg-open"
start=$(date +%s%N)
out=$(PATH="$scratch/no-browser:$PATH" timeout 60 "$ipc" --window welcome account_sign_in '{"create":false}')
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "a browser that cannot be opened ends the sign-in with the opener's reason" test "$out" = \
  "ERR Your browser could not be opened: no application is set up to open it (exit status 3)."
echo "answered in ${elapsed_ms} ms"
out=$(timeout 60 "$ipc" --window welcome account_sign_in '{"create":false}' | tail -n 1)
check "and the next sign-in finds the port free" test "$out" = "OK $standing_in"
exit $failures
