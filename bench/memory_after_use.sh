#!/usr/bin/env bash
# The whole process tree's memory (PSS: each shared page counted once across
# the tree) of a running Tarvik: fresh and idle with its four windows, then
# two minutes after the last hide of the overlay after some use (shakes that
# bring the overlay up beside the pointer, Escape that hides it).
# Usage (on a test desktop, no other Tarvik running):
#   scripts/with-test-desktop bench/memory_after_use.sh build/tarvik [SHAKES] [WAIT_S]
set -euo pipefail
binary=$(realpath "${1:?usage: memory_after_use.sh TARVIK [SHAKES] [WAIT_S]}")
shakes=${2:-20}
wait_after=${3:-120}
scratch=$(mktemp -d /tmp/tarvik-memory.XXXXXX)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config"

# The PIDs of the process tree below (and including) $1.
tree() {
  local all=("$1") frontier=("$1") next child
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for parent in "${frontier[@]}"; do
      for child in $(cat /proc/"$parent"/task/*/children 2>/dev/null); do
        all+=("$child"); next+=("$child")
      done
    done
    frontier=("${next[@]}")
  done
  echo "${all[@]}"
}

# "total MB (name MB, ...)" of the tree's PSS.
measure() {
  local total=0 line="" name kb
  declare -A by_name=()
  for p in $(tree "$pid"); do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    name=$(cat /proc/"$p"/comm 2>/dev/null || echo gone)
    total=$((total + ${kb:-0}))
    by_name[$name]=$(( ${by_name[$name]:-0} + ${kb:-0} ))
  done
  for name in "${!by_name[@]}"; do line+="$name $((by_name[$name] / 1024)) MB, "; done
  echo "$((total / 1024)) MB (${line%, })"
}

XDG_CONFIG_HOME="$scratch/config" "$binary" >"$scratch/log" 2>&1 &
pid=$!
# Until the pages run, then let everything settle.
for _ in $(seq 1 600); do
  grep -qs WebKitWebProces /proc/*/comm 2>/dev/null && break
  sleep 0.1
done
sleep 20
echo "fresh idle: $(measure)"

# Whether the overlay (role "overlay") is on screen.
overlay_shown() {
  local w
  for w in $(xdotool search --name '^Tarvik$' 2>/dev/null); do
    xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q '"overlay"' &&
      xwininfo -id "$w" 2>/dev/null | grep -q IsViewable && return 0
  done
  return 1
}

shown=0
for i in $(seq 1 "$shakes"); do
  x=$((400 + (i % 5) * 200)) y=$((300 + (i % 3) * 150))
  xdotool mousemove "$x" "$y"
  # One xdotool for the whole shake: four reversals well inside the
  # detector's window, whatever the machine's load.
  xdotool mousemove_relative -- 90 0 sleep 0.04 mousemove_relative -- -90 0 sleep 0.04 \
    mousemove_relative -- 90 0 sleep 0.04 mousemove_relative -- -90 0 sleep 0.04 \
    mousemove_relative -- 90 0 sleep 0.04 mousemove_relative -- -90 0
  sleep 2.5
  overlay_shown && shown=$((shown + 1))
  xdotool key Escape
  sleep 1
done
echo "after $shakes shakes ($shown brought the overlay up), at the last hide: $(measure)"
sleep "$wait_after"
echo "${wait_after} s after the last hide: $(measure)"
