#!/usr/bin/env bash
# scripts/run on a copy of the script, whose install and build steps do
# nothing and whose build/tarvik is a stand-in that speaks on both outputs,
# asks the session bus for a service it must start (the accessibility bus:
# the D-Bus daemon says so on its output) and exits with 3. Without DISPLAY
# the terminal gets the stand-in's lines and one line naming the log, and
# nothing of Xvfb or the D-Bus daemon, which go to that log; the exit status
# comes through. With a display but no session bus the same holds.
set -uo pipefail
source_dir=${TARVIK_SOURCE_DIR:?}
scratch=$(mktemp -d /tmp/tarvik-run-script.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # description, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

clone=$scratch/clone
mkdir -p "$clone/scripts" "$clone/build"
cp "$source_dir/scripts/run" "$clone/scripts/"
printf '#!/bin/sh\n' > "$clone/scripts/install-deps"
printf '#!/bin/sh\n' > "$clone/scripts/build"
cat > "$clone/build/tarvik" <<'STUB'
#!/bin/sh
echo "[tarvik] on display ${DISPLAY:-none} with $*" >&2
echo "tarvik's own output"
timeout 10 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.a11y.Bus.GetAddress >/dev/null 2>&1
exit 3
STUB
chmod +x "$clone/scripts/"* "$clone/build/tarvik"

run() { # runs the copy with the given environment changes; output in out, err
  env "$@" timeout 60 "$clone/scripts/run" --flag >"$scratch/out" 2>"$scratch/err" </dev/null
  status=$?
}

run -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS
check "without a display the exit status comes through" test "$status" -eq 3
check "the program's messages reach the terminal" \
  grep -q '^\[tarvik\] on display :[0-9]* with --flag$' "$scratch/err"
check "and its output" grep -qx "tarvik's own output" "$scratch/out"
check "one line names the log" \
  test "$(grep -c 'build/desktop.log' "$scratch/err")" -eq 1
check "nothing else is on the terminal" \
  test "$(wc -l <"$scratch/err"):$(wc -l <"$scratch/out")" = "2:1"
check "the D-Bus daemon's lines are in the log" \
  grep -q "Activating service name='org.a11y.Bus'" "$clone/build/desktop.log"
check "and not the program's" test "$(grep -c -e '^\[tarvik\]' -e "tarvik's own" "$clone/build/desktop.log")" -eq 0

run -u DBUS_SESSION_BUS_ADDRESS
check "with a display but no session bus the status comes through" test "$status" -eq 3
check "the program's messages reach the terminal" \
  grep -q "^\[tarvik\] on display ${DISPLAY:-none} with --flag$" "$scratch/err"
check "the D-Bus daemon's lines do not" test "$(grep -c dbus-daemon "$scratch/err")" -eq 0
check "they are in the log" grep -q "Activating service" "$clone/build/desktop.log"
exit $failures
