#!/usr/bin/env bash
# The real binary on the test desktop: the early start paths exit with their
# codes before any window exists; a normal start creates its four windows
# hidden, shows the welcome window, records the marker, keeps running, hides
# the welcome on a close request, and quits with 0 from the tray menu. A
# second start while it runs only says so, whatever its runtime folder; once
# it has quit, a start works, and SIGTERM ends that one as Quit would.
set -uo pipefail
bin=${TARVIK_BIN:?}
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop display
scratch=$(mktemp -d /tmp/tarvik-start.XXXXXX)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
check() { # description, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
wait_for() { # seconds, condition...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}

# Early paths: no display, no D-Bus needed.
env -u TARVIK_SCREEN_TOKEN "$bin" --screen-tools 4000 >/dev/null 2>&1
check "relay without its token exits 2" test $? -eq 2
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/opened"\n' "$scratch" > "$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"
TARVIK_OPENS_PAGES=1 PATH="$scratch/bin:$PATH" "$bin" http://x >/dev/null 2>&1
check "page opener refuses plain http with 1" test $? -eq 1
TARVIK_OPENS_PAGES=1 PATH="$scratch/bin:$PATH" "$bin" https://example.org/a >/dev/null 2>&1
check "page opener hands over an https page with 0" test $? -eq 0
wait_for 5 test -s "$scratch/opened"
check "the opener got exactly the address" test "$(cat "$scratch/opened" 2>/dev/null)" = "https://example.org/a"

export XDG_CONFIG_HOME="$scratch/config"
"$bin" >"$scratch/out.log" 2>&1 &
pid=$!

# xdotool gives up on the whole search when a window goes away under it (GTK
# and WebKit make and drop windows while starting), so ask again for a while.
# An empty answer must never reach xwininfo, which would wait for a click.
window_id() {
  local id="" tries=0
  while [ -z "$id" ] && [ $tries -lt 100 ]; do
    id=$(xdotool search --all --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$id" ] || sleep 0.1
    tries=$((tries + 1))
  done
  echo "$id"
}
check "the welcome window appears" wait_for 30 bash -c "xdotool search --onlyvisible --name '^Welcome to Tarvik\$' >/dev/null"
welcome=$(window_id "Welcome to Tarvik")
settings=$(window_id "Tarvik — Settings")
check "the settings window exists, hidden" bash -c "[ -n '$settings' ] && ! xwininfo -id '$settings' | grep -q IsViewable"
# The windows are made one after another: on a loaded machine the overlay
# may come a moment after the welcome shows.
check "two hidden windows are titled Tarvik (main, overlay)" \
  wait_for 30 bash -c "[ \"\$(xdotool search --all --name '^Tarvik\$' 2>/dev/null | wc -l)\" -ge 2 ]"
check "the marker holds the version" test "$(cat "$XDG_CONFIG_HOME/tarvik/welcome_version" 2>/dev/null)" = "0.5.0"
check "it keeps running" kill -0 "$pid"

# A second start in the same session: one line, status 0, no second windows.
# The screen-tools relay is not affected.
"$bin" >"$scratch/second.out" 2>"$scratch/second.err" &
second=$!
wait_for 20 bash -c "! kill -0 $second 2>/dev/null"
kill "$second" 2>/dev/null
wait "$second"
code=$?
check "a second start exits 0" test "$code" -eq 0
check "a second start says Tarvik is already running" \
  test "$(cat "$scratch/second.err")" = "Tarvik is already running."
check "a second start makes no second welcome window" \
  test "$(xdotool search --all --name '^Welcome to Tarvik$' 2>/dev/null | wc -l)" -eq 1
# The same display seen from another environment (no runtime folder, or
# another one) is still the same desktop: the start only says so.
mkdir -p "$scratch/other-runtime"
chmod 700 "$scratch/other-runtime"
for environment in "-u XDG_RUNTIME_DIR" "XDG_RUNTIME_DIR=$scratch/other-runtime"; do
  # shellcheck disable=SC2086
  env $environment "$bin" >"$scratch/third.out" 2>"$scratch/third.err" &
  third=$!
  wait_for 20 bash -c "! kill -0 $third 2>/dev/null"
  kill "$third" 2>/dev/null
  wait "$third"
  code=$?
  check "a start with env $environment exits 0" test "$code" -eq 0
  check "a start with env $environment says Tarvik is already running" \
    test "$(cat "$scratch/third.err")" = "Tarvik is already running."
done
check "those starts make no second welcome window" \
  test "$(xdotool search --all --name '^Welcome to Tarvik$' 2>/dev/null | wc -l)" -eq 1
env -u TARVIK_SCREEN_TOKEN "$bin" --screen-tools 4000 >/dev/null 2>&1
check "the relay still starts beside it" test $? -eq 2

# A close request (WM_DELETE_WINDOW) on the welcome window only hides it.
check "the welcome window is found by its title" test -n "$welcome"
[ -n "$welcome" ] && "${TARVIK_XCLOSE:?}" "$welcome"
check "the welcome window hides on a close request" wait_for 10 bash -c "[ -n '$welcome' ] && xwininfo -id '$welcome' 2>/dev/null | grep -q IsUnMapped"
check "still running after the close request" kill -0 "$pid"

# Quit from the tray menu, over D-Bus as a tray host would: find our
# process's connection, read the exported menu, click "Quit Tarvik".
bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "org.freedesktop.DBus.$1" "${@:2}" 2>/dev/null; }
menu_path=/org/ayatana/NotificationItem/main/Menu
connection=""
for name in $(bus ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
  owner=$(bus GetConnectionUnixProcessID "$name" | sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
  if [ "$owner" = "$pid" ] && gdbus introspect --session --dest "$name" --object-path "$menu_path" >/dev/null 2>&1; then
    connection=$name
    break
  fi
done
quit_id=""
if [ -n "$connection" ]; then
  layout=$(gdbus call --session --dest "$connection" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout 0 -- -1 '[]' 2>/dev/null)
  quit_id=$(printf '%s' "$layout" | grep -o "([0-9]*, {[^}]*'label': <'Quit Tarvik'>" | grep -o '^([0-9]*' | tr -d '(')
fi
echo "tray connection: ${connection:-none}, quit item: ${quit_id:-none}"
check "the tray menu is exported on D-Bus with its Quit item" test -n "$quit_id"
if [ -n "$quit_id" ]; then
  gdbus call --session --dest "$connection" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event "$quit_id" clicked '<0>' 0 >/dev/null 2>&1
  # Bounded: a quit that never finishes is a failure, not a hung test.
  if wait_for 60 bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid"
    code=$?
  else
    echo "still running 60 s after Quit; its log:"; tail -n 20 "$scratch/out.log"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    code=124
  fi
  pid=""
  check "Quit Tarvik from the tray exits 0" test "$code" -eq 0

  # The lock went with the process: the next start is a real one.
  "$bin" >"$scratch/again.log" 2>&1 &
  pid=$!
  check "after quitting, a new start shows the welcome window" \
    wait_for 30 bash -c "xdotool search --onlyvisible --name '^Welcome to Tarvik\$' >/dev/null"
  check "and keeps running" kill -0 "$pid"

  # Ended from outside (a logout, `kill`): the same exit work as Quit, then 0.
  kill -TERM "$pid"
  if wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid"
    code=$?
  else
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    code=124
  fi
  pid=""
  check "kill -TERM ends it with 0, as Quit does" test "$code" -eq 0
fi
exit $failures
