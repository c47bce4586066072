#!/usr/bin/env bash
# The screen-tools servers of one running task (tarvik-test-screen-server,
# its engine on the test desktop's X server, one of its own when none is set) with
# real outside clients: the MCP TypeScript SDK over stdio through the relay
# (`tarvik --screen-tools PORT`) and over Streamable HTTP, then curl and raw
# sockets for the HTTP transport's exact responses, limits and refusals.
set -uo pipefail
server_bin=${TARVIK_SCREEN_SERVER:?}
bin=${TARVIK_BIN:?}
source_dir=${TARVIK_SOURCE_DIR:?}
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop display
scratch=$(mktemp -d /tmp/tarvik-screen.XXXXXX)
server_pid=""
cleanup() {
  [ -n "${keep:-}" ] && exec {keep}>&-
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
check() { # description, expected, actual
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3"
    failures=$((failures + 1))
  fi
}

token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

# The server runs until its standard input (a pipe this script holds) closes.
mkfifo "$scratch/in"
TARVIK_SCREEN_TOKEN=$token "$server_bin" <"$scratch/in" >"$scratch/ports" 2>"$scratch/server.err" &
server_pid=$!
exec {keep}>"$scratch/in"
for _ in $(seq 100); do [ -s "$scratch/ports" ] && break; sleep 0.1; done
ports=$(head -n 1 "$scratch/ports")
line_port=$(sed -E 's/.*"line":([0-9]+).*/\1/' <<<"$ports")
http_port=$(sed -E 's/.*"http":([0-9]+).*/\1/' <<<"$ports")
if [ -z "$line_port" ] || [ -z "$http_port" ]; then
  echo "FAIL the server did not start: $(cat "$scratch/server.err")"
  exit 1
fi
url="http://127.0.0.1:$http_port/mcp"

# 1. The SDK as client over both transports.
timeout 90 node "$source_dir/tests/cli/screen_tools_sdk.mjs" "$source_dir/web" "$bin" \
  "$line_port" "$http_port" "$token"
check "the SDK client passes over stdio and HTTP" 0 $?
# (10, 20) of a 1429x804 screenshot of the 1920x1080 test display.
check "the click put the real pointer under the screenshot's point" "X=14 Y=27" \
  "$(xdotool getmouselocation --shell | head -n 2 | tr '\n' ' ' | sed 's/ $//')"

# 2. The relay to a task whose one client has come and gone.
TARVIK_SCREEN_TOKEN=$token timeout 10 "$bin" --screen-tools "$line_port" </dev/null >/dev/null 2>"$scratch/relay.err"
check "a relay after the served client left finds no task" "1 screen tools: no task is running" \
  "$? $(cat "$scratch/relay.err")"

# 3. Exact responses. `post ARGS...` prints the response head and body with
# line ends made plain.
ping='{"id":1,"jsonrpc":"2.0","method":"ping"}'
pong='{"id":1,"jsonrpc":"2.0","result":{}}'
post() { timeout 20 curl -s -i --http1.1 "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# The status code alone; 000 when the connection closed without a response.
code() { timeout 20 curl -s -o /dev/null --http1.1 -w '%{http_code}' "$@"; }
auth=(-H "Authorization: Bearer $token")
nl=$'\n'

check "an authorised ping gets 200 with its reply" \
  "HTTP/1.1 200 OK${nl}content-type: application/json${nl}content-length: ${#pong}${nl}connection: keep-alive${nl}${nl}$pong" \
  "$(post "${auth[@]}" --data "$ping" "$url")"
check "a second request on the same connection is served" "1:200 0:200 " \
  "$(timeout 20 curl -s -o /dev/null -w '%{num_connects}:%{http_code} ' "${auth[@]}" --data "$ping" "$url" \
      --next -s -o /dev/null -w '%{num_connects}:%{http_code} ' "${auth[@]}" --data "$ping" "$url")"
check "the path plays no part" "$pong" "$(post "${auth[@]}" --data "$ping" "http://127.0.0.1:$http_port/x?y" | tail -n 1)"
unauthorised="HTTP/1.1 401 Unauthorized${nl}content-length: 0${nl}connection: close"
check "no authorization: 401, closed" "$unauthorised" "$(post --data "$ping" "$url")"
check "the scheme word in lower case: 401" "$unauthorised" \
  "$(post -H "Authorization: bearer $token" --data "$ping" "$url")"
check "two spaces after Bearer: 401" "$unauthorised" \
  "$(post -H "Authorization: Bearer  $token" --data "$ping" "$url")"
check "a wrong token: 401" "$unauthorised" \
  "$(post -H "Authorization: Bearer ${token%?}g" --data "$ping" "$url")"
check "the header name in any case" "HTTP/1.1 200 OK" \
  "$(post -H "AUTHORIZATION: Bearer $token" --data "$ping" "$url" | head -n 1)"
check "another method: 405, kept open" \
  "HTTP/1.1 405 Method Not Allowed${nl}content-length: 0${nl}connection: keep-alive" \
  "$(post "${auth[@]}" -X GET "$url")"
check "a lower-case post: 405" "HTTP/1.1 405 Method Not Allowed" \
  "$(post "${auth[@]}" -X post --data "$ping" "$url" | head -n 1)"
check "a post without a length: 400" \
  "HTTP/1.1 400 Bad Request${nl}content-length: 0${nl}connection: keep-alive" \
  "$(post "${auth[@]}" -X POST "$url")"
check "a body that is not JSON: 400" "HTTP/1.1 400 Bad Request" \
  "$(post "${auth[@]}" --data 'ping' "$url" | head -n 1)"
check "a notification: 202 without a body" \
  "HTTP/1.1 202 Accepted${nl}content-length: 0${nl}connection: keep-alive" \
  "$(post "${auth[@]}" --data '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$url")"

# 4. Limits: the body, chunked bodies, the head.
printf '%s' "$ping" >"$scratch/body"
head -c $((1048576 - ${#ping})) /dev/zero | tr '\0' ' ' >>"$scratch/body"
check "a body of exactly 1 MiB is handled" "HTTP/1.1 200 OK" \
  "$(post "${auth[@]}" --data-binary "@$scratch/body" "$url" | head -n 1)"
printf ' ' >>"$scratch/body"
check "a body of 1 MiB and one byte: closed without a response" 000 \
  "$(code "${auth[@]}" --data-binary "@$scratch/body" "$url")"
check "a chunked body: closed without a response" 000 \
  "$(code "${auth[@]}" -H "Transfer-Encoding: chunked" --data "$ping" "$url")"
check "a head over 16384 bytes: closed without a response" 000 \
  "$(code "${auth[@]}" -H "X-Long: $(head -c 16400 /dev/zero | tr '\0' a)" --data "$ping" "$url")"

# 5. Pages of other sites (DNS rebinding) are refused whatever they carry.
forbidden="HTTP/1.1 403 Forbidden${nl}content-length: 0${nl}connection: close"
check "a foreign Host: 403" "$forbidden" \
  "$(post "${auth[@]}" -H "Host: attacker.example:$http_port" --data "$ping" "$url")"
check "an Origin header: 403" "$forbidden" \
  "$(post "${auth[@]}" -H "Origin: http://127.0.0.1:$http_port" --data "$ping" "$url")"
check "an Origin without a token: 403" "$forbidden" \
  "$(post -H "Origin: https://attacker.example" --data "$ping" "$url")"
check "localhost with a port is this computer" "HTTP/1.1 200 OK" \
  "$(post "${auth[@]}" -H "Host: LocalHost:1" --data "$ping" "$url" | head -n 1)"

# 6. Sixteen authorised connections at once; silent ones do not count.
request="POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer $token\r\nContent-Length: ${#ping}\r\n\r\n$ping"
silent_fds=()
for _ in $(seq 20); do exec {silent}<>"/dev/tcp/127.0.0.1/$http_port"; silent_fds+=("$silent"); done
held=()
for _ in $(seq 16); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$http_port"
  printf "$request" >&"$fd"
  IFS= read -r -t 10 status <&"$fd"
  [ "${status%$'\r'}" = "HTTP/1.1 200 OK" ] && held+=("$fd")
done
check "sixteen authorised connections are served beside twenty silent ones" 16 "${#held[@]}"
check "a seventeenth is closed without a response" 000 "$(code "${auth[@]}" --data "$ping" "$url")"
first=${held[0]}
exec {first}>&-
sleep 0.3
check "after one of them ends, a new one is served" "HTTP/1.1 200 OK" \
  "$(post "${auth[@]}" --data "$ping" "$url" | head -n 1)"
for fd in "${held[@]:1}" "${silent_fds[@]}"; do exec {fd}>&-; done

# 7. Ending the server ends its listeners.
exec {keep}>&-
keep=""
wait "$server_pid"
check "the server ends when its task does" 0 $?
server_pid=""
check "nothing listens afterwards" 000 "$(code "${auth[@]}" --data "$ping" "$url")"

exit $failures
