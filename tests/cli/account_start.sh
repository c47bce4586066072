#!/usr/bin/env bash
# The real binary on the test desktop with a fresh session in the keyring:
# on the first start of this version the welcome window shows; on the next
# start the start-up notice appears at the bottom-right of the primary
# display (360 by 104, 12 points from the edges) and closes itself about 3 s
# after its page has loaded.
set -uo pipefail
bin=${TARVIK_BIN:?}
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop display bus
needs_programs secret-tool
scratch=$(mktemp -d /tmp/tarvik-account-start.XXXXXX)
pid=""
stop() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  pid=""
}
trap 'stop; secret-tool clear service Tarvik account session 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
check() { # description, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
wait_for() { # seconds, condition...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}
visible_titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }

printf '{"refresh_token":"r","email":"ada@example.org","name":"Ada","verified_at":%d}' "$(date +%s)" |
  secret-tool store --label="Tarvik session" service Tarvik account session
export XDG_CONFIG_HOME="$scratch/config"

# First start of this version: the welcome, even though signed in.
"$bin" >"$scratch/first.log" 2>&1 &
pid=$!
check "the welcome window shows on the first start" \
  wait_for 30 bash -c "xdotool search --onlyvisible --name '^Welcome to Tarvik\$' >/dev/null"
check "no notice then" test -z "$(visible_titled Tarvik)"
stop

# Next start: the notice, placed, then gone by itself.
"$bin" >"$scratch/second.log" 2>&1 &
pid=$!
check "the notice appears" wait_for 30 bash -c "xdotool search --onlyvisible --name '^Tarvik\$' >/dev/null"
shown=$SECONDS
toast=$(visible_titled Tarvik)
# An empty id would make xwininfo wait for a click.
geometry=""
[ -n "$toast" ] && geometry=$(xwininfo -id "$toast" 2>/dev/null)
x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$geometry")
y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$geometry")
width=$(sed -n 's/.*Width: *//p' <<<"$geometry")
height=$(sed -n 's/.*Height: *//p' <<<"$geometry")
echo "notice at ${x},${y} size ${width}x${height}"
check "at the bottom-right of the 1920x1080 display" test "$x,$y,$width,$height" = "1548,964,360,104"
check "the welcome stays hidden" bash -c "! xdotool search --onlyvisible --name '^Welcome to Tarvik\$' >/dev/null"
check "the notice closes by itself" wait_for 15 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^Tarvik\$' 2>/dev/null)\" ]"
echo "visible for about $((SECONDS - shown)) s"
check "not before its delay" test $((SECONDS - shown)) -ge 2
check "still running" kill -0 "$pid"
check "no secret in the diagnostics" bash -c "! grep -q '\"refresh_token\"' '$scratch/first.log' '$scratch/second.log'"
stop

# A keyring that does not answer at the start (its daemon stopped for 14 s,
# longer than a call to it may take): the user is neither signed in nor
# out, so no welcome shows meanwhile. Once it answers, the welcome comes
# only when it holds no sign-in. On a session bus and keyring of this
# test's own, so that only its daemon is stopped.
needs_programs dbus-run-session gnome-keyring-daemon
cat >"$scratch/slow-keyring.sh" <<'SCRIPT'
set -u
stored=$1
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
daemon=""
for pid in $(pgrep -x gnome-keyring-d); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" && daemon=$pid
done
[ -n "$daemon" ] || { echo "FAIL no keyring daemon of our own"; exit 1; }
if [ "$stored" = stored ]; then
  printf '{"refresh_token":"r","email":"ada@example.org","name":"Ada","verified_at":%d}' "$(date +%s)" |
    secret-tool store --label="Tarvik session" service Tarvik account session
fi
kill -STOP "$daemon"
"$TARVIK_BIN" >"$SCRATCH/slow-$stored.log" 2>&1 &
app=$!
seen() { xdotool search --onlyvisible --name '^Welcome to Tarvik$' >/dev/null 2>&1; }
shown_early=no
deadline=$((SECONDS + 14))
while [ $SECONDS -lt $deadline ]; do seen && shown_early=yes; sleep 0.2; done
kill -CONT "$daemon"
shown_late=no
deadline=$((SECONDS + 25))
while [ $SECONDS -lt $deadline ]; do seen && { shown_late=yes; break; }; sleep 0.2; done
kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
kill "$daemon" 2>/dev/null
echo "early=$shown_early late=$shown_late"
SCRIPT
slow_keyring() { # stored|empty
  rm -rf "$scratch/own"
  mkdir -p "$scratch/own/data" "$scratch/own/runtime"
  chmod 700 "$scratch/own/runtime"
  SCRATCH="$scratch" TARVIK_BIN="$bin" XDG_DATA_HOME="$scratch/own/data" \
    XDG_RUNTIME_DIR="$scratch/own/runtime" timeout 90 dbus-run-session -- bash "$scratch/slow-keyring.sh" "$1"
}
outcome=$(slow_keyring stored)
echo "signed in: $outcome"
check "signed in: no welcome while the keyring does not answer" grep -q "early=no" <<<"$outcome"
check "signed in: no welcome once it answers" grep -q "late=no" <<<"$outcome"
outcome=$(slow_keyring empty)
echo "signed out: $outcome"
check "signed out: no welcome while the keyring does not answer" grep -q "early=no" <<<"$outcome"
check "signed out: the welcome once it answers that nothing is stored" grep -q "late=yes" <<<"$outcome"
exit $failures
