"""Act-mode tasks end to end through tarvik-ipc's script mode on the test
desktop, as the overlay and the control bar drive them:

- refusals of control_start: without a display (no input control, no
  capture), and signed out (the flag stays free, no session is left);
- a stop during the countdown;
- a hosted-model task against a stand-in chat-completions service that
  answers scripted calls on the 0-1000 scale: Begin, the pointer where the
  conversion puts it, a risky key asked on the bar and allowed, the closing
  reply, the phases the bar saw, the history and audit lines;
- the hosted model's limits: one 429 retried with the same body after the
  pause, two in a row ending the task with the rate-limit sentence, and a
  model that never stops calling ended after 80 requests, the action
  budget's check-in on the bar answered on the way;
- an outside-agent task with the scripted SDK agent calling the screen tools
  through the relay: one closing chunk, bare tool names, and the server's
  port closed afterwards; and a stop raced against a waiting turn.

Signing in uses the identity stand-in (tarvik-test-account-stub) and a stored
session; TARVIK_TEST_ACCOUNT_BASE points the hosted service at this script's
own server."""

import http.server
import json
import math
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from ipc_script import (IPC, Ipc, alive, base_environment, check, event, failures, is_event,
                        read_lines, sign_in, sign_out, stand_ins)

ACCOUNT_STUB = os.environ["TARVIK_ACCOUNT_STUB"]


def events(lines, name):
    return [event(l)[1] for l in lines if is_event(name)(l)]


def answer_and_phase(ipc, phase, got=None):
    """Lines until both the start's answer and the phase have been seen
    (`got`: the lines read for them already)."""
    if got is None:
        got = ipc.until(lambda l: l.startswith(("OK", "ERR")) or phase_is(phase)(l))
    if not any(phase_is(phase)(l) for l in got):
        got += ipc.until(phase_is(phase))
    elif not any(l.startswith(("OK", "ERR")) for l in got):
        got += ipc.until(lambda l: l.startswith(("OK", "ERR")))
    return got


ALREADY_RUNNING = "ERR A task is already running."


def started(ipc, seconds=60):
    """Sends control_start; the lines until its answer and the countdown.
    A task's slot is let go only after its "control-finished", once its agent
    is closed and its watchers are done, so a start sent right after the last
    task's end can find it still taken: it is sent again (the slot's release
    sends no event) until the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        ipc.send("control_start", {"task": TASK})
        got = ipc.until(lambda l: l.startswith(("OK", "ERR")) or phase_is("countdown")(l))
        if got[-1] != ALREADY_RUNNING:
            return answer_and_phase(ipc, "countdown", got)
        if time.monotonic() > deadline:
            raise TimeoutError(f"the last task still held the slot after {seconds} s")
        time.sleep(0.05)


def until_steps(ipc, predicate, step_seconds=60):
    """Lines up to the first that satisfies `predicate`, in a task of many
    steps: each step (a tool's result) must come within `step_seconds` of the
    last, however many steps there are, since a step on a loaded 2-core
    machine running the sanitizer build can take seconds."""
    got = []
    while True:
        try:
            got += ipc.until(lambda l: predicate(l) or is_event("tool-result")(l), step_seconds)
        except TimeoutError as error:
            raise TimeoutError(f"no step came for {step_seconds} s after "
                               f"{len(events(got, 'tool-result'))} steps; {error}") from None
        if predicate(got[-1]):
            return got


def phase_is(phase):
    return is_event("control-state", lambda p: p.get("phase") == phase)


def phases(lines):
    """The phases the control-state events went through, repeats folded."""
    seen = []
    for payload in events(lines, "control-state"):
        if not seen or seen[-1] != payload["phase"]:
            seen.append(payload["phase"])
    return seen


def port_refuses(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) != 0


# ---- The stand-ins ----

class ChatService:
    """The hosted model service: POST /api/chat/completions answers the next
    scripted entry, a status with its headers and one JSON body. Each request
    is kept with its raw body and when it arrived."""

    def __init__(self):
        self.requests = []
        self.replies = queue.Queue()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                service.requests.append({"path": self.path,
                                         "authorization": self.headers.get("Authorization"),
                                         "raw": body, "at": time.monotonic(),
                                         "body": json.loads(body or b"null")})
                try:
                    status, headers, reply = service.replies.get(timeout=30)
                except queue.Empty:
                    status, headers = 200, {}
                    reply = {"choices": [{"message": {"role": "assistant", "content": "Out of script."}}]}
                data = json.dumps(reply).encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def call(self, name, arguments, call_id):
        self.replies.put((200, {}, {"choices": [{"message": {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": call_id, "type": "function",
                            "function": {"name": name, "arguments": json.dumps(arguments)}}]}}]}))

    def say(self, text):
        self.replies.put((200, {}, {"choices": [{"message": {"role": "assistant", "content": text}}]}))

    def refuse(self, status, reply, headers=None):
        """The next request is refused with `status`, `headers` and `reply`."""
        self.replies.put((status, headers or {}, reply))

    def forget(self):
        """Drops the requests seen and the replies not taken."""
        self.requests.clear()
        while not self.replies.empty():
            self.replies.get_nowait()

    def stop(self):
        self.server.shutdown()


class AccountStub:
    """The identity service: grants the stored session's refresh token."""

    def __init__(self, scratch):
        self.proc = subprocess.Popen([ACCOUNT_STUB, os.path.join(scratch, "account.log")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if not first.startswith("BASE "):
            raise RuntimeError("the account stub did not start: " + first)
        self.base = first[5:]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def environment(scratch, settings, identity_base="", service_base=""):
    config = os.path.join(scratch, "config", "tarvik")
    os.makedirs(config, exist_ok=True)
    if settings:
        out = subprocess.run([IPC, "--window", "settings", "get_config"], capture_output=True,
                             text=True, timeout=60,
                             env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config")))
        record = json.loads([l for l in out.stdout.splitlines() if l.startswith("OK ")][0][3:])
        record.update(settings)
        with open(os.path.join(config, "config.json"), "w") as f:
            json.dump(record, f)
    env = base_environment(scratch)
    if identity_base:
        env["TARVIK_TEST_IDENTITY_BASE"] = identity_base
    if service_base:
        env["TARVIK_TEST_ACCOUNT_BASE"] = service_base
    return env


def read_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


# ---- The geometry of the test display ----

WIDTH, HEIGHT = 1920, 1080


def screenshot_size(w, h):
    factor = min(1568.0 / max(w, h), math.sqrt(1150000.0 / (w * h)), 1.0)
    return max(1, math.floor(w * factor)), max(1, math.floor(h * factor))


def to_screen(x1000, y1000):
    """Where a point on the 0-1000 scale lands on the test display."""
    sw, sh = screenshot_size(WIDTH, HEIGHT)
    sx = min(math.floor(x1000 / 1000.0 * sw), sw - 1)
    sy = min(math.floor(y1000 / 1000.0 * sh), sh - 1)
    return (min(math.floor((sx + 0.5) * WIDTH / sw), WIDTH - 1),
            min(math.floor((sy + 0.5) * HEIGHT / sh), HEIGHT - 1))


def pointer():
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True,
                         text=True, timeout=10).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


TASK = {"prompt": "Clear the form", "selectedText": "a selection", "windowTitle": "Form",
        "contentType": "text"}


# ---- The cases ----

def refusals():
    scratch = tempfile.mkdtemp(prefix="tarvik-act-refusals.")
    try:
        env = environment(scratch, None)
        no_display = dict(env)
        no_display.pop("DISPLAY", None)
        out = subprocess.run([IPC, "control_start", json.dumps({"task": TASK})],
                             capture_output=True, text=True, timeout=60, env=no_display)
        check("without a display the task is refused for its permissions",
              out.stdout.strip() == "ERR Act mode needs keyboard and mouse control and screen "
              "capture, which this desktop does not offer.", out.stdout)

        sign_out()
        ipc = Ipc(env, timeout=60, wait=30)
        ipc.send("control_start", {"task": TASK})
        first = ipc.until(lambda l: l.startswith(("OK", "ERR")))
        ipc.send("control_state")
        state = ipc.until(lambda l: l.startswith(("OK", "ERR")))
        ipc.send("control_start", {"task": {"prompt": "again", "history": None}})
        malformed = ipc.until(lambda l: l.startswith(("OK", "ERR")))
        ipc.send("control_start", {"task": TASK})
        second = ipc.until(lambda l: l.startswith(("OK", "ERR")))
        ipc.close()
        check("signed out, the start says to sign in", first[-1] == "ERR Sign in to Tarvik first.",
              first)
        check("signed out, no session is left", state[-1] == "OK null", state)
        check("a null history is refused by the command layer",
              malformed[-1] == "ERR invalid args `task` for command `control_start`: invalid "
              "type: null, expected a sequence in `history`", malformed)
        check("the failed start left the task slot free (no 'already running')",
              second[-1] == "ERR Sign in to Tarvik first.", second)
        check("no Act-mode event was sent",
              not [l for l in ipc.seen if is_event("control-state")(l)], ipc.seen)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def hosted_task():
    scratch = tempfile.mkdtemp(prefix="tarvik-act-hosted.")
    service = ChatService()
    account = AccountStub(scratch)
    try:
        sign_in()
        env = environment(scratch, None, account.base, service.base)
        ipc = Ipc(env, timeout=60, wait=30)

        # 1. A stop during the countdown: nothing is driven.
        ipc.send("control_start", {"task": TASK})
        got = answer_and_phase(ipc, "countdown")
        check("countdown: the start answers null", "OK null" in got, got)
        ipc.send("control_stop")
        got = ipc.until(is_event("control-finished"))
        chunks = events(got, "ai-chunk")
        check("countdown: a stop says it stopped before it began",
              chunks == ["Stopped before it began."] and events(got, "ai-done") == [None], got)
        check("countdown: the bar saw the stop", "stopped" in phases(got), phases(got))
        check("countdown: the model was never asked", service.requests == [], service.requests)
        config = os.path.join(scratch, "config", "tarvik")
        check("countdown: no history is written",
              read_json(os.path.join(config, "history.json"), []) == [])

        # 2. A driven task.
        service.call("click", {"x": 500, "y": 250, "purpose": "the field"}, "c1")
        service.call("key", {"keys": "delete", "purpose": "clear it"}, "c2")
        service.say("I cleared the form.")
        got = started(ipc)
        check("the second start is taken once the first has ended", "OK null" in got, got)
        ipc.send("control_begin", {"all": False}, window="controlbar")
        got += ipc.until(phase_is("asking"), 60)
        question = events(got, "control-state")[-1]["question"]
        check("the click ran before the question",
              any(r.get("name") == "click" and r.get("success") for r in events(got, "tool-result")),
              events(got, "tool-result"))
        check("the pointer is where the 0-1000 point converts to", pointer() == to_screen(500, 250),
              (pointer(), to_screen(500, 250)))
        check("the risky key is asked about on the bar",
              question is not None and "Delete" in (question.get("title", "") + question.get("detail", "")),
              question)
        ipc.send("control_answer", {"id": question["id"], "allow": True}, window="controlbar")
        got += ipc.until(is_event("control-finished"), 60)
        check("the closing reply reaches the overlay",
              events(got, "ai-chunk")[-1:] == ["I cleared the form."] and events(got, "ai-done"),
              events(got, "ai-chunk"))
        check("the bar followed the phases",
              phases(got) == ["countdown", "running", "asking", "running", "done"], phases(got))
        results = events(got, "tool-result")
        check("both calls succeeded",
              [(r["name"], r["success"]) for r in results] == [("click", True), ("key", True)],
              results)
        auth = {r["authorization"] for r in service.requests}
        check("every request carried the bearer token", auth and None not in auth, auth)
        check("every request went to the chat-completions path",
              {r["path"] for r in service.requests} == {"/api/chat/completions"},
              [r["path"] for r in service.requests])
        status = ipc.close()
        check("tarvik-ipc ended cleanly", status == 0,
              (status, [l for l in ipc.seen if l.startswith("ERR")], ipc.error_tail()))

        history = read_json(os.path.join(config, "history.json"), [])
        entry = history[0] if history else {}
        check("the history holds the task",
              len(history) == 1 and entry.get("query") == TASK["prompt"]
              and entry.get("response") == "I cleared the form."
              and entry.get("content_type") == "text" and entry.get("context_preview") == "a selection"
              and [c["tool"] for c in entry.get("tool_calls", [])] == ["click", "key"], history)
        audit = read_lines(os.path.join(config, "audit.log"))
        check("the audit log holds both actions, approved by play",
              [(a["tool"], a["result"], a["approved_by"]) for a in audit]
              == [("click", "ok", "play"), ("key", "ok", "play")], audit)
    finally:
        service.stop()
        account.stop()
        sign_out()
        shutil.rmtree(scratch, ignore_errors=True)


RATE_LIMITED = "Too many requests (rate limit). Try again in a moment."
TOO_MANY_STEPS = "The task took too many steps, so it was ended."
# The cheapest action: it touches nothing and sleeps the shortest time.
WAIT = {"seconds": 0.1, "purpose": "let it settle"}


def begun(ipc):
    """Starts the task and presses Begin on the bar; the lines so far."""
    got = started(ipc)
    ipc.send("control_begin", {"all": False}, window="controlbar")
    return got


def closing(got):
    """The overlay's closing events: (ai-chunk texts, ai-done count, ai-error texts)."""
    return events(got, "ai-chunk"), len(events(got, "ai-done")), events(got, "ai-error")


def hosted_limits():
    scratch = tempfile.mkdtemp(prefix="tarvik-act-limits.")
    service = ChatService()
    account = AccountStub(scratch)
    try:
        sign_in()
        env = environment(scratch, None, account.base, service.base)
        config = os.path.join(scratch, "config", "tarvik")
        ipc = Ipc(env, timeout=60, wait=30)
        refusal = {"error": {"message": "Slow down."}}

        # 1. One 429 (its Retry-After is not what sets the pause): the same
        # request again after the pause, and the task goes on.
        service.refuse(429, refusal, {"Retry-After": "1"})
        service.call("wait", WAIT, "w1")
        service.say("I waited.")
        got = begun(ipc)
        got += ipc.until(is_event("control-finished"), 60)
        sent = list(service.requests)
        check("429 once: the refused request was sent again, body unchanged",
              len(sent) == 3 and sent[0]["raw"] == sent[1]["raw"], len(sent))
        gap = sent[1]["at"] - sent[0]["at"] if len(sent) > 1 else 0
        check("429 once: the retry came after the 3 s pause, not the 1 s of Retry-After",
              gap >= 2.9, gap)
        answers = [m for m in sent[-1]["body"]["messages"] if m.get("role") == "tool"]
        check("429 once: the next request carries the result of the call the retry brought",
              [m["tool_call_id"] for m in answers] == ["w1"], answers)
        check("429 once: the wait ran",
              [(r["name"], r["success"]) for r in events(got, "tool-result")] == [("wait", True)],
              events(got, "tool-result"))
        check("429 once: the overlay gets the closing reply", closing(got) == (["I waited."], 1, []),
              closing(got))
        check("429 once: the bar ended done", phases(got) == ["countdown", "running", "done"],
              phases(got))

        # 2. Two 429s in a row end the task with the rate-limit sentence.
        service.forget()
        service.refuse(429, refusal)
        service.refuse(429, refusal)
        got = begun(ipc)
        got += ipc.until(is_event("control-finished"), 60)
        sent = list(service.requests)
        check("429 twice: one retry only, body unchanged",
              len(sent) == 2 and sent[0]["raw"] == sent[1]["raw"], len(sent))
        check("429 twice: the overlay gets the rate-limit sentence as the error",
              closing(got) == ([], 0, [RATE_LIMITED]), closing(got))
        check("429 twice: nothing was driven", events(got, "tool-calling") == [],
              events(got, "tool-calling"))
        check("429 twice: the bar ended failed", phases(got) == ["countdown", "running", "failed"],
              phases(got))

        # 3. A model that never stops calling: 80 requests at most. The 60
        # actions of the budget run out first; the check-in is answered yes.
        service.forget()
        for n in range(1, 82):
            service.call("wait", WAIT, f"w{n}")
        got = begun(ipc)
        got += until_steps(ipc, phase_is("asking"))
        question = events(got, "control-state")[-1]["question"] or {}
        ran = events(got, "tool-result")
        check("80 steps: the check-in is asked at the 61st request, after 60 actions ran",
              len(service.requests) == 61 and len(ran) == 60 and all(r["success"] for r in ran),
              (len(service.requests), len(ran)))
        check("80 steps: the check-in asks whether to keep going",
              question.get("title", "").startswith("It has taken 60 actions over ")
              and question.get("title", "").endswith(" Keep going?")
              and question.get("detail") == "Allow 60 more actions. If it is not finished then, "
              "you will be asked again.", question)
        ipc.send("control_answer", {"id": question.get("id"), "allow": True}, window="controlbar")
        got += until_steps(ipc, is_event("control-finished"))
        check("80 steps: exactly 80 requests reached the service", len(service.requests) == 80,
              len(service.requests))
        ran = events(got, "tool-result")
        check("80 steps: every reply's wait ran, the 80th too",
              len(ran) == 80 and all(r["name"] == "wait" and r["success"] for r in ran), len(ran))
        check("80 steps: the overlay gets the too-many-steps sentence as the error",
              closing(got) == ([], 0, [TOO_MANY_STEPS]), closing(got))
        check("80 steps: the bar asked once and ended failed",
              phases(got) == ["countdown", "running", "asking", "running", "failed"], phases(got))
        last = events(got, "control-state")[-1]
        check("80 steps: the yes raised the budget to 120; 80 actions counted",
              (last["actions"], last["limit"]) == (80, 120), last)
        status = ipc.close()
        check("limits: tarvik-ipc ended cleanly", status == 0,
              (status, [l for l in ipc.seen if l.startswith("ERR")], ipc.error_tail()))

        # Newest first: each task is kept with its closing sentence.
        history = read_json(os.path.join(config, "history.json"), [])
        check("limits: the history keeps each task with its closing sentence and its actions",
              [(e.get("response"), len(e.get("tool_calls", []))) for e in history]
              == [(TOO_MANY_STEPS, 80), (RATE_LIMITED, 0), ("I waited.", 1)],
              [(e.get("response"), len(e.get("tool_calls", []))) for e in history])
        audit = read_lines(os.path.join(config, "audit.log"))
        check("limits: the audit log holds the 81 waits that ran and nothing else",
              len(audit) == 81 and {(a["tool"], a["result"], a["approved_by"]) for a in audit}
              == {("wait", "ok", "play")}, len(audit))
    finally:
        service.stop()
        account.stop()
        sign_out()
        shutil.rmtree(scratch, ignore_errors=True)


def agent_task(stop_midway):
    label = "agent stop" if stop_midway else "agent"
    scratch = tempfile.mkdtemp(prefix="tarvik-act-agent.")
    try:
        stand_ins(scratch, ["claude", "claude-agent-acp"])
        steps = [
            {"chunk": "Looking first."},
            {"screen_tool": "screenshot", "arguments": {"purpose": "look"}, "id": "t1"},
            {"screen_tool": "click", "arguments": {"x": 100, "y": 100, "purpose": "the field"},
             "id": "t2"},
        ]
        steps += [{"wait_cancel": True}] if stop_midway else [{"chunk": "Clicked the field."}]
        script = {"log": os.path.join(scratch, "agent.log"),
                  "pid_file": os.path.join(scratch, "agent.pid"),
                  "prompt": {"steps": steps, "stopReason": "end_turn"}}
        with open(os.path.join(scratch, "script.json"), "w") as f:
            json.dump(script, f)
        sign_in()
        env = environment(scratch, {"agent": "claude"})
        env["TARVIK_TEST_AGENT_SCRIPT"] = os.path.join(scratch, "script.json")
        ipc = Ipc(env, timeout=60, wait=30)
        ipc.send("control_start", {"task": TASK})
        got = answer_and_phase(ipc, "countdown")
        check(f"{label}: the start answers null", "OK null" in got, got)
        ipc.send("control_begin", {"all": False}, window="controlbar")
        if stop_midway:
            got = ipc.until(is_event("tool-result", lambda p: p.get("name") == "click"), 60)
            ipc.send("control_stop")
        got += ipc.until(is_event("control-finished"), 60)
        chunks = events(got, "ai-chunk")
        # The commentary before a tool call is dropped; the rest is trimmed.
        closing = "Stopped." if stop_midway else "Clicked the field."
        check(f"{label}: one closing chunk and no intermediate ones", chunks == [closing], chunks)
        names = [c.get("name") for c in events(got, "tool-calling")]
        check(f"{label}: tool names lose the server's prefix", names == ["screenshot", "click"],
              names)
        check(f"{label}: the turn ended with ai-done", events(got, "ai-done") == [None],
              [l for l in got if l.startswith("EVENT ai-")])
        log = read_lines(os.path.join(scratch, "agent.log"))
        tools = [e for e in log if e.get("event") == "screen-tool"]
        check(f"{label}: the agent's screen tools answered through the relay",
              [(t["name"], t["isError"]) for t in tools] == [("screenshot", False), ("click", False)]
              and tools[0]["image"], tools)
        news = [e["message"] for e in log if e.get("message", {}).get("method") == "session/new"]
        entry = news[0]["params"]["mcpServers"][0] if news else {}
        check(f"{label}: the MCP entry runs the relay with the task's token",
              entry.get("args", [None])[0] == "--screen-tools"
              and len(entry.get("env", [{}])[0].get("value", "")) == 64, entry)
        if stop_midway:
            cancels = [e for e in log if e.get("message", {}).get("method") == "session/cancel"]
            check(f"{label}: the stop reached the agent as a cancel", len(cancels) == 1, cancels)
        status = ipc.close()
        check(f"{label}: tarvik-ipc ended cleanly", status == 0,
              (status, [l for l in ipc.seen if l.startswith("ERR")], ipc.error_tail()))
        port = int(entry["args"][1]) if entry.get("args") else 0
        check(f"{label}: the screen-tools port refuses connections afterwards",
              port and port_refuses(port), port)
        with open(os.path.join(scratch, "agent.pid")) as f:
            pids = [int(p) for p in f.read().split()]
        check(f"{label}: no agent process is left", pids and not any(alive(p) for p in pids), pids)
    finally:
        sign_out()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    for case in [refusals, hosted_task, hosted_limits, lambda: agent_task(False), lambda: agent_task(True)]:
        try:
            case()
        except (TimeoutError, EOFError, OSError, ValueError, KeyError, IndexError) as error:
            check(f"{getattr(case, '__name__', 'case')} ran", False, error)
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


main()
