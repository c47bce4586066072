#!/usr/bin/env bash
# The real binary on the test desktop: its page processes run their script
# interpreted (JSC_useJIT=0), and nothing else it starts inherits that. The
# login shell it asks for the PATH at start is such a child: a stand-in
# SHELL writes down the environment it was given, then runs the real shell.
# A JSC_useJIT the user set themselves is theirs, for pages and children
# alike. Whatever GDK_BACKEND the session exported ("wayland", "broadway"),
# the program starts on the X display with X11 windows, pages included, and
# the programs it starts get the user's value; without any X display the
# start says what it needs.
set -uo pipefail
bin=${TARVIK_BIN:?}
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop display
scratch=$(mktemp -d /tmp/tarvik-children.XXXXXX)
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
printf '#!/bin/sh\nenv > "%s/shell-env.tmp" && mv "%s/shell-env.tmp" "%s/shell-env"\nexec /bin/sh "$@"\n' \
  "$scratch" "$scratch" "$scratch" >"$scratch/shell"
chmod +x "$scratch/shell"

# The web process among the program's descendants, once it runs.
web_process() {
  local all=("$pid") frontier=("$pid") next parent child
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for parent in "${frontier[@]}"; do
      for child in $(cat /proc/"$parent"/task/*/children 2>/dev/null); do
        [ "$(cat /proc/"$child"/comm 2>/dev/null)" = WebKitWebProces ] && { echo "$child"; return 0; }
        next+=("$child")
      done
    done
    frontier=("${next[@]}")
  done
  return 1
}
# The value of JSC_useJIT in a process's environment, or "unset".
jit_of() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n 's/^JSC_useJIT=//p' | grep . || echo unset; }

# $1: the user's JSC_useJIT ("unset" for none); $2, $3: what the pages and
# the login shell should hold.
start_and_check() {
  rm -f "$scratch/shell-env"
  mkdir -p "$scratch/config-$1"
  if [ "$1" = unset ]; then
    env -u JSC_useJIT SHELL="$scratch/shell" XDG_CONFIG_HOME="$scratch/config-$1" "$bin" >"$scratch/log-$1" 2>&1 &
  else
    env JSC_useJIT="$1" SHELL="$scratch/shell" XDG_CONFIG_HOME="$scratch/config-$1" "$bin" >"$scratch/log-$1" 2>&1 &
  fi
  pid=$!
  check "user's JSC_useJIT $1: the login shell was started" wait_for 30 test -s "$scratch/shell-env"
  check "user's JSC_useJIT $1: the web process runs" wait_for 30 web_process
  local web
  web=$(web_process)
  check "user's JSC_useJIT $1: the pages get $2" test "$(jit_of "$web")" = "$2"
  local shell_jit
  shell_jit=$(sed -n 's/^JSC_useJIT=//p' "$scratch/shell-env" 2>/dev/null | grep . || echo unset)
  check "user's JSC_useJIT $1: the login shell gets $3" test "$shell_jit" = "$3"
  kill -TERM "$pid"
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}

start_and_check unset 0 unset
start_and_check 1 1 1

# The value of GDK_BACKEND in a process's environment, or "unset".
backend_of() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n 's/^GDK_BACKEND=//p' | grep . || echo unset; }

# $1: the session's GDK_BACKEND ("unset" for none).
start_with_backend() {
  rm -f "$scratch/shell-env"
  mkdir -p "$scratch/config-backend-$1"
  local session=(GDK_BACKEND="$1")
  [ "$1" = unset ] && session=(-u GDK_BACKEND)
  env "${session[@]}" SHELL="$scratch/shell" XDG_CONFIG_HOME="$scratch/config-backend-$1" \
    "$bin" >"$scratch/log-backend-$1" 2>&1 &
  pid=$!
  check "GDK_BACKEND $1: the program starts and its pages run" wait_for 30 web_process
  check "GDK_BACKEND $1: it is still running" kill -0 "$pid"
  check "GDK_BACKEND $1: its pages get x11" test "$(backend_of "$(web_process)")" = x11
  check "GDK_BACKEND $1: the login shell was started" wait_for 30 test -s "$scratch/shell-env"
  local shell_backend
  shell_backend=$(sed -n 's/^GDK_BACKEND=//p' "$scratch/shell-env" 2>/dev/null | grep . || echo unset)
  check "GDK_BACKEND $1: the login shell gets the user's value" test "$shell_backend" = "$1"
  kill -TERM "$pid"
  wait_for 30 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
  grep -q "needs an X display" "$scratch/log-backend-$1" &&
    { echo "FAIL GDK_BACKEND $1: the start asked for a display"; failures=$((failures + 1)); }
}

start_with_backend wayland
start_with_backend broadway
start_with_backend unset

# No X display at all: the sentence, whatever GDK_BACKEND says.
mkdir -p "$scratch/config-nodisplay"
env -u DISPLAY GDK_BACKEND=wayland XDG_CONFIG_HOME="$scratch/config-nodisplay" \
  timeout 60 "$bin" >"$scratch/log-nodisplay" 2>&1
status=$?
check "without an X display the start fails" test "$status" -ne 0 -a "$status" -ne 124
check "and says what it needs" grep -q "Tarvik needs an X display, and none could be opened (is DISPLAY set?)." "$scratch/log-nodisplay"
exit $failures
