#!/usr/bin/env python3
"""What a reply that never ends costs the program: one `tarvik-ipc` turn per
case under /usr/bin/time -v, with its CPU time, its peak memory, how long it
took and how it ended. The built-in assistant's cases stream from a loopback
stand-in for a model (OpenAI kind) for at most SECONDS: endless text, endless
native tool-call arguments, and endless text after an unclosed <tool_call>.
The outside agent's cases run the scripted agent on the protocol's SDK
(tests/support/acp_test_agent.mjs): 2,000 tool-call reports of 100 KB each,
and three output lines of 16 MiB of "[{},{},...]".

Run inside the test desktop (the turns need a signed-in session):

  scripts/with-test-desktop python3 bench/reply_caps.py build/tests/tarvik-ipc [SECONDS]

Figures depend on the machine's load: give it with them."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IPC = os.path.abspath(sys.argv[1])
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT = os.path.join(SOURCE, "tests", "support", "acp_test_agent.mjs")
PIECE = "x" * (64 << 10)


def sse(event):
    return ("data: " + json.dumps(event) + "\n\n").encode()


def text_piece(text):
    return sse({"choices": [{"delta": {"content": text}}]})


def arguments_piece(first):
    function = {"arguments": PIECE}
    if first:
        function["name"] = "write_file"
    return sse({"choices": [{"delta": {"tool_calls": [
        {"index": 0, "id": "call_1", "type": "function", "function": function}]}}]})


class Endless(BaseHTTPRequestHandler):
    """Streams the case named by the model setting until SECONDS pass or the
    program hangs up."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        case = body.get("model", "")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        until = time.monotonic() + SECONDS
        count = 0
        try:
            if case == "unclosed-tag":
                self.chunk(text_piece("Here it is. <tool_call>{\"tool\":\"write_file\",\"args\":{"))
            while time.monotonic() < until:
                self.chunk(arguments_piece(count == 0) if case == "arguments" else text_piece(PIECE))
                count += 1
            self.chunk(b"data: [DONE]\n\n")
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))


def defaults(env):
    out = subprocess.run([IPC, "--window", "settings", "get_config"], capture_output=True,
                         text=True, timeout=60, env=env).stdout
    return json.loads([l for l in out.splitlines() if l.startswith("OK ")][0][3:])


def end_child_of(pid):
    """Ends the program /usr/bin/time (process `pid`) is measuring."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(child) for child in f.read().split()]
    except OSError:
        return
    for child in children:
        try:
            os.kill(child, signal.SIGTERM)
        except ProcessLookupError:
            pass


def measured(command, env, seconds):
    """Runs `command` under /usr/bin/time -v: (cpu s, peak MiB, wall s until the
    turn's last event, last lines).
    A turn is over at "ai-done", or at "ai-error" alone (an outside agent's
    failed turn sends nothing after it): the command is ended a few seconds
    after such an "ai-error" if it has not ended by itself."""
    started = time.monotonic()
    ending = []
    ended_at = []  # when the turn's last event came
    over = threading.Event()
    with tempfile.TemporaryFile("w+") as errors:
        timer = subprocess.Popen(["/usr/bin/time", "-v"] + command, stdout=subprocess.PIPE,
                                 stderr=errors, text=True, env=env)

        def watch():
            for line in timer.stdout:
                if line.startswith(("EVENT ai-error", "EVENT ai-done", "OK", "ERR")):
                    ending.append(line.strip()[:160])
                if line.startswith(("EVENT ai-error", "EVENT ai-done")):
                    ended_at[:] = [time.monotonic()]
                if line.startswith("EVENT ai-error"):
                    over.set()

        reader = threading.Thread(target=watch, daemon=True)
        reader.start()
        deadline = started + seconds
        while timer.poll() is None and time.monotonic() < deadline:
            if over.wait(0.2):
                try:
                    timer.wait(5)
                except subprocess.TimeoutExpired:
                    end_child_of(timer.pid)
                break
        try:
            timer.wait(max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            end_child_of(timer.pid)
            timer.wait()
        reader.join(5)
        wall = (ended_at[0] if ended_at else time.monotonic()) - started
        errors.seek(0)
        stats = {}
        for line in errors.read().splitlines():
            key, _, value = line.strip().partition(": ")
            stats[key] = value
    cpu = float(stats.get("User time (seconds)", 0)) + float(stats.get("System time (seconds)", 0))
    peak = int(stats.get("Maximum resident set size (kbytes)", 0)) / 1024
    return cpu, peak, wall, ending


def session():
    record = {"refresh_token": "bench-refresh", "email": "ada@example.org", "name": "Ada",
              "verified_at": int(time.time())}
    subprocess.run(["secret-tool", "store", "--label=Tarvik", "service", "Tarvik", "account",
                    "session"], input=json.dumps(record), text=True, check=True)


def report(name, figures):
    cpu, peak, wall, ending = figures
    print(f"{name:32} cpu {cpu:7.1f} s  peak {peak:8.0f} MiB  wall {wall:6.1f} s  "
          f"{' | '.join(ending[-2:])}", flush=True)


def builtin_cases(scratch):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Endless)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               TARVIK_TEST_OPENAI_BASE=f"http://127.0.0.1:{server.server_address[1]}/openai")
    settings = defaults(env)
    for case in ("text", "arguments", "unclosed-tag"):
        shutil.rmtree(os.path.join(scratch, "config"), ignore_errors=True)
        os.makedirs(os.path.join(scratch, "config", "tarvik"))
        with open(os.path.join(scratch, "config", "tarvik", "config.json"), "w") as f:
            json.dump(dict(settings, provider="openai", openai_api_key="sk-bench",
                           default_model=case, max_tool_iterations=1), f)
        question = json.dumps({"prompt": "Write me everything", "contentType": "text"})
        report(f"built-in, endless {case}",
               measured([IPC, "--timeout", str(int(SECONDS * 4 + 60)), "--until", "ai-done",
                         "agent_query", question], env, SECONDS * 4 + 120))
    server.shutdown()


def outside_cases(scratch):
    bin_dir = os.path.join(scratch, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "codex-acp"), "w") as f:
        f.write(f'#!/bin/sh\nexec "{shutil.which("node")}" "{AGENT}" "$@"\n')
    os.chmod(os.path.join(bin_dir, "codex-acp"), 0o755)
    env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               PATH=bin_dir + ":" + os.environ["PATH"],
               TARVIK_WEB_MODULES=os.path.join(SOURCE, "web", "node_modules"),
               TARVIK_TEST_AGENT_SCRIPT=os.path.join(scratch, "script.json"))
    settings = defaults(env)
    big = "r" * (100 << 10)
    reports = [{"update": {"sessionUpdate": "tool_call", "toolCallId": f"t{i}", "title": "Read",
                           "status": "pending",
                           "content": [{"type": "content", "content": {"type": "text", "text": big}}]}}
               for i in range(2000)]
    tiny = "[" + ",".join(["{}"] * ((16 << 20) // 3 - 10)) + "]"
    wide = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":'
            '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}},"junk":'
            + tiny + '}}')
    answer = '{"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}}'
    modes = {"modes": {"currentModeId": "read-only",
                       "availableModes": [{"id": "read-only", "name": "Ask"}]}}
    cases = {
        "2,000 tool reports of 100 KB": {"session_new": modes, "prompt": {"steps": reports}},
        "three 16 MiB lines of {}": {"session_new": modes,
                                     "lines": {"session/prompt": [wide, wide, wide, answer]}},
    }
    for name, script in cases.items():
        shutil.rmtree(os.path.join(scratch, "config"), ignore_errors=True)
        os.makedirs(os.path.join(scratch, "config", "tarvik"))
        with open(os.path.join(scratch, "config", "tarvik", "config.json"), "w") as f:
            json.dump(dict(settings, agent="codex"), f)
        with open(os.path.join(scratch, "script.json"), "w") as f:
            json.dump(script, f)
        question = json.dumps({"prompt": "Go", "newSession": True, "newContext": True,
                               "contentType": "text"})
        report(f"outside agent, {name}",
               measured([IPC, "--timeout", "600", "--until", "ai-done", "external_query", question],
                        env, 660))


def main():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not shutil.which("secret-tool"):
        sys.exit("run inside scripts/with-test-desktop")
    scratch = tempfile.mkdtemp(prefix="tarvik-caps.")
    try:
        session()
        print(f"load average before: {os.getloadavg()}", flush=True)
        builtin_cases(scratch)
        outside_cases(scratch)
        print(f"load average after: {os.getloadavg()}", flush=True)
    finally:
        subprocess.run(["secret-tool", "clear", "service", "Tarvik", "account", "session"])
        shutil.rmtree(scratch, ignore_errors=True)


main()
