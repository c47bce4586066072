#!/usr/bin/env bash
# The whole process tree's memory (PSS: each shared page counted once across
# the tree) of a running Tarvik, signed in: fresh and idle with its windows,
# then two minutes after the last hide of the overlay after some use (shakes
# that bring the overlay up beside the pointer, a question typed into it and
# its long Markdown answer streamed from a loopback Ollama-kind model, Escape
# that hides it).
#
# The program must be built to sign in at the loopback identity service this
# script starts (its addresses are fixed when building):
#   scripts/build build -DTARVIK_IDENTITY_URL=https://127.0.0.1:18443 -DTARVIK_ACCOUNT_SERVER_URL=
# and run as root on a test desktop with its own unlocked keyring, no other
# Tarvik running: the script trusts its own certificate only inside a private
# mount namespace, so nothing of the machine's trust store changes.
#   scripts/with-test-desktop bench/memory_after_use.sh build/tarvik [SHAKES] [WAIT_S]
set -euo pipefail
binary=$(realpath "${1:?usage: memory_after_use.sh TARVIK [SHAKES] [WAIT_S]}")
shakes=${2:-20}
wait_after=${3:-120}
here=$(dirname "$(realpath "$0")")
identity_port=18443
bundle=/etc/ssl/certs/ca-certificates.crt

if [ -z "${TARVIK_BENCH_TRUSTED:-}" ]; then
  trust=$(mktemp -d /tmp/tarvik-trust.XXXXXX)
  trap 'rm -rf "$trust"' EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$trust/key.pem" -out "$trust/cert.pem" 2>/dev/null
  cat "$bundle" "$trust/cert.pem" >"$trust/bundle.crt"
  TARVIK_BENCH_TRUSTED="$trust" unshare -m bash -c \
    'mount --bind "$TARVIK_BENCH_TRUSTED/bundle.crt" "$0" && exec "$@"' "$bundle" "$0" "$@"
  exit $?
fi

scratch=$(mktemp -d /tmp/tarvik-memory.XXXXXX)
pid="" model="" identity=""
trap 'for p in $pid $model $identity; do kill "$p" 2>/dev/null; done; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config/tarvik"
python3 "$here/probe/identity_tls.py" "$identity_port" "$TARVIK_BENCH_TRUSTED/cert.pem" \
  "$TARVIK_BENCH_TRUSTED/key.pem" >"$scratch/identity" 2>&1 &
identity=$!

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

# "PSS total MB (name MB, ...), private MB, written MB" of the tree. PSS
# shares a page among every process of the machine that maps it, so it reads
# lower while other programs using the same libraries run, and so does the
# private figure (pages no other process maps, a library's among them); the
# written figure (Private_Dirty: heaps, script engine, caches) is the
# program's own whatever else runs.
measure() {
  local total=0 private=0 written=0 line="" name kb own dirty
  declare -A by_name=()
  for p in $(tree "$pid"); do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    own=$(awk '/^Private_(Clean|Dirty):/ {sum += $2} END {print sum + 0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    dirty=$(awk '/^Private_Dirty:/ {sum += $2} END {print sum + 0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    name=$(cat /proc/"$p"/comm 2>/dev/null || echo gone)
    total=$((total + ${kb:-0}))
    private=$((private + ${own:-0}))
    written=$((written + ${dirty:-0}))
    by_name[$name]=$(( ${by_name[$name]:-0} + ${kb:-0} ))
  done
  for name in "${!by_name[@]}"; do line+="$name $((by_name[$name] / 1024)) MB, "; done
  echo "PSS $((total / 1024)) MB (${line%, }), private $((private / 1024)) MB, written $((written / 1024)) MB"
}

# The model: Ollama's chat stream with a long Markdown answer (headings, a
# list, a table, code), as a real local model would send it, on the port the
# overlay always asks (no real Ollama may run meanwhile).
python3 "$here/probe/ollama_answers.py" 11434 >"$scratch/model" 2>/dev/null &
model=$!
for _ in $(seq 1 50); do [ -s "$scratch/model" ] && grep -qs ready "$scratch/identity" && break; sleep 0.1; done
port=$(head -1 "$scratch/model")
cat >"$scratch/config/tarvik/config.json" <<JSON
{"provider":"ollama","ollama_base_url":"http://127.0.0.1:$port","default_model":"llama3.2",
 "vision_model":"","system_prompt":"You are a helpful AI assistant. Be concise and direct.",
 "reversal_threshold":3,"window_ms":600,"min_displacement":30,"cooldown_ms":2000,
 "capture_radius":350,"overlay_width":440,"overlay_height":520,"agent":"builtin",
 "auto_dismiss_short_responses":false}
JSON
# A returning user: the welcome of this version was seen already.
sed -n 's/^project(tarvik VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt" >"$scratch/config/tarvik/welcome_version"
# A confirmed session in the desktop's secret store: the program starts
# signed in, so a shake brings up the overlay (not the welcome). Nothing is
# asked of an account server while the session is fresh.
printf '{"refresh_token":"bench","email":"bench@example.invalid","name":"Bench","verified_at":%s}' "$(date +%s)" |
  secret-tool store --label="Tarvik bench session" service Tarvik account session

XDG_CONFIG_HOME="$scratch/config" "$binary" >"$scratch/log" 2>&1 &
pid=$!
# Until the pages run, then let everything settle.
for _ in $(seq 1 600); do
  grep -qs WebKitWebProces /proc/*/comm 2>/dev/null && break
  sleep 0.1
done
sleep 30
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
  if overlay_shown; then
    shown=$((shown + 1))
    xdotool type --delay 20 "Question $i: explain it"
    xdotool key Return
    sleep 4  # the answer streams for about two seconds
  fi
  xdotool key Escape
  sleep 1
done
echo "after $shakes shakes ($shown brought the overlay up and were asked a question; $(grep -c chat "$scratch/model" || true) questions reached the model), at the last hide: $(measure)"
sleep "$wait_after"
echo "${wait_after} s after the last hide: $(measure)"
