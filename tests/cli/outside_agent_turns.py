"""Outside-agent turns as the overlay drives them, through tarvik-ipc's script
mode: a signed-in `external_query` for each kind of agent runs a turn against
the scripted agent on the protocol's SDK, started by a stand-in named like the
vendor's program on a temporary PATH. Checked: the streamed chunks, tool
activity, a permission request answered through `approve_tool_call`, the end
of the turn, the history and audit log, that every message the program sent
was valid for the protocol's schema, a superseded turn staying silent, the
restart notice after a settings change, and that no agent process (nor one
it started) outlives `shutdown`."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from ipc_script import (IPC, Ipc, alive, base_environment, check, event, failures,
                        full_settings, is_event, read_lines, sign_in, sign_out, stand_ins)

def setup(scratch, settings, script):
    config = os.path.join(scratch, "config", "tarvik")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "config.json"), "w") as f:
        json.dump(full_settings(settings), f)
    with open(os.path.join(scratch, "script.json"), "w") as f:
        json.dump(script, f)
    env = base_environment(scratch)
    env["TARVIK_TEST_AGENT_SCRIPT"] = os.path.join(scratch, "script.json")
    return env


def agent_log(scratch):
    return read_lines(os.path.join(scratch, "agent.log"))


# The vendors' program names, each a stand-in starting the scripted agent.
AGENT_PROGRAMS = ["claude", "claude-agent-acp", "codex-acp", "agy", "hermes"]

QUESTION = {"prompt": "What is on screen?", "newSession": True, "newContext": True,
            "selectedText": "a selection", "windowTitle": "Docs", "contentType": "text"}

ASKING_MODE = {"claude": "default", "codex": "read-only", "antigravity": "default",
               "hermes": "default"}
NAMES = {"claude": "Claude Code", "codex": "Codex", "antigravity": "Antigravity",
         "hermes": "Hermes"}


def full_turn_script(scratch, kind):
    return {
        "log": os.path.join(scratch, "agent.log"),
        "pid_file": os.path.join(scratch, "agent.pid"),
        "spawn_helper": True,
        # One agent that does not leave when its input ends, so the close
        # has to end its process group.
        "ignore_end": kind == "antigravity",
        "session_new": {"modes": {"currentModeId": ASKING_MODE[kind],
                                  "availableModes": [{"id": ASKING_MODE[kind], "name": "Ask"}]}},
        "prompt": {
            "steps": [
                {"chunk": "Looking."},
                {"update": {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Run ls",
                            "kind": "execute", "status": "pending", "rawInput": {"cmd": "ls"}}},
                {"permission": {"toolCallId": "t1", "title": "Run ls", "kind": "execute",
                                "rawInput": {"cmd": "ls"}},
                 "options": [{"kind": "allow_always", "optionId": "always", "name": "Always"},
                             {"kind": "allow_once", "optionId": "once", "name": "Allow"},
                             {"kind": "reject_once", "optionId": "no", "name": "Reject"}]},
                {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "t1",
                            "status": "completed"}},
                {"chunk": "Done."},
            ],
            "stopReason": "end_turn",
        },
    }


def full_turn(kind):
    scratch = tempfile.mkdtemp(prefix=f"tarvik-turn-{kind}.")
    try:
        stand_ins(scratch, AGENT_PROGRAMS)
        env = setup(scratch, {"agent": kind}, full_turn_script(scratch, kind))
        ipc = Ipc(env, timeout=30, wait=20)
        ipc.send("external_query", QUESTION)
        got = ipc.until(is_event("approval-required"))
        check(f"{kind}: external_query answers null at once", "OK null" in got, got)
        check(f"{kind}: the first chunk streams", 'EVENT ai-chunk "Looking."' in got, got)
        calling = [event(l)[1] for l in got if is_event("tool-calling")(l)]
        check(f"{kind}: the tool call shows",
              calling == [{"call_id": "t1", "name": "Run ls", "args": {"cmd": "ls"},
                           "risk": "review"}], calling)
        question = event(got[-1])[1]
        check(f"{kind}: the question names the agent and the tool",
              question["description"] == f"{NAMES[kind]} wants to: Run ls"
              and question["tool"] == "execute" and question["risk_level"] == "high"
              and question["args"] == {"cmd": "ls"}, question)
        ipc.send("approve_tool_call", {"callId": question["call_id"]})
        got = ipc.until(is_event("ai-done"))
        if "OK null" not in got:  # the answer's line may come after the turn's end
            got += ipc.until(lambda l: l == "OK null", 10)
        check(f"{kind}: the answer is taken", "OK null" in got, got)
        results = [event(l)[1] for l in got if is_event("tool-result")(l)]
        check(f"{kind}: the tool result shows",
              len(results) == 1 and results[0]["success"] is True
              and results[0]["name"] == "Run ls", results)
        check(f"{kind}: the reply goes on in a new paragraph",
              'EVENT ai-chunk "\\n\\nDone."' in got, got)
        ipc.close()

        with open(os.path.join(scratch, "agent.pid")) as f:
            pids = [int(p) for p in f.read().split()]
        check(f"{kind}: no agent process outlives shutdown",
              pids and not any(alive(p) for p in pids), pids)

        config = os.path.join(scratch, "config", "tarvik")
        with open(os.path.join(config, "history.json")) as f:
            history = json.load(f)
        entry = history[0] if history else {}
        check(f"{kind}: the history holds the exchange",
              len(history) == 1 and entry["query"] == QUESTION["prompt"]
              and entry["response"] == "Looking.\n\nDone." and entry["content_type"] == "text"
              and entry["context_preview"] == "a selection" and len(entry["tool_calls"]) == 1,
              history)
        with open(os.path.join(config, "audit.log")) as f:
            audit = [json.loads(line) for line in f if line.strip()]
        check(f"{kind}: the audit log holds the allowed call",
              len(audit) == 1 and audit[0]["tool"] == "Run ls" and audit[0]["result"] == "completed"
              and audit[0]["approved_by"] == "user" and audit[0]["args"] == {"cmd": "ls"}, audit)

        log = agent_log(scratch)
        invalid = [e for e in log if "message" in e and not e["valid"]]
        check(f"{kind}: every message was valid for the protocol", not invalid, invalid)
        prompts = [e["message"] for e in log if e.get("message", {}).get("method") == "session/prompt"]
        blocks = prompts[0]["params"]["prompt"] if prompts else []
        check(f"{kind}: the prompt carries the message and the context",
              len(blocks) == 2 and blocks[0]["text"] == QUESTION["prompt"]
              and "Window title: Docs" in blocks[1]["text"]
              and "<selection>\na selection\n</selection>" in blocks[1]["text"]
              and blocks[1]["text"].endswith("If there is nothing to paste, use no block."),
              blocks)
        answers = [e["message"] for e in log
                   if "message" in e and "result" in e["message"]
                   and "outcome" in (e["message"]["result"] or {})]
        check(f"{kind}: the agent got the allow-once option",
              [a["result"] for a in answers] == [{"outcome": {"outcome": "selected",
                                                               "optionId": "once"}}], answers)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def supersede_and_restart():
    scratch = tempfile.mkdtemp(prefix="tarvik-turn-supersede.")
    try:
        stand_ins(scratch, AGENT_PROGRAMS)
        script = {
            "log": os.path.join(scratch, "agent.log"),
            "session_new": {"modes": {"currentModeId": "read-only",
                                      "availableModes": [{"id": "read-only", "name": "Ask"}]}},
            "prompt": {"steps": [{"chunk": "Working."}, {"wait_cancel": True}]},
        }
        env = setup(scratch, {"agent": "codex"}, script)
        ipc = Ipc(env, timeout=30, wait=20)
        first = dict(QUESTION, prompt="first")
        ipc.send("external_query", first)
        ipc.until(lambda l: l == 'EVENT ai-chunk "Working."')
        ipc.send("external_query", dict(QUESTION, prompt="second", newSession=False,
                                        newContext=False))
        got = ipc.until(lambda l: l == 'EVENT ai-chunk "Working."')
        check("a superseded turn ends silently",
              not any(is_event("ai-done")(l) or is_event("ai-error")(l) or "Stopped." in l
                      for l in got), got)
        ipc.send("cancel_agent", {"discard": False})
        got = ipc.until(is_event("ai-done"))
        check("a stopped turn says so and ends",
              'EVENT ai-chunk "\\n\\nStopped."' in got, got)
        log = agent_log(scratch)
        news = [e for e in log if e.get("message", {}).get("method") == "session/new"]
        check("the second question went to the same agent and session", len(news) == 1, news)

        # A settings change closes the agent; the next question that means to
        # continue is told the agent was restarted.
        ipc.send("save_config_cmd", {"config": full_settings({"agent": "claude"})},
                 window="settings")
        ipc.until(is_event("config-updated"))
        with open(os.path.join(scratch, "script.json"), "w") as f:
            json.dump(dict(script, prompt={"steps": [{"chunk": "Fresh."}]},
                           session_new={"modes": {"currentModeId": "default",
                                                  "availableModes": [{"id": "default",
                                                                      "name": "Ask"}]}}), f)
        ipc.send("external_query", dict(QUESTION, prompt="third", newSession=False,
                                        newContext=False))
        got = ipc.until(is_event("ai-done"))
        chunks = [event(l)[1] for l in got if is_event("ai-chunk")(l)]
        check("the restarted agent's reply starts with the notice",
              chunks == ["_Claude Code was restarted, so it does not remember earlier messages._",
                         "\n\nFresh."], chunks)
        ipc.close()
        with open(os.path.join(scratch, "config", "tarvik", "history.json")) as f:
            history = json.load(f)
        check("only finished turns are saved",
              [h["query"] for h in history] == ["third", "second"]
              and history[1]["response"] == "Working.\n\nStopped.", history)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def stalled_agent():
    """An agent that stops reading while a question far larger than the pipe
    goes to it (a new-context turn carries the screen): Cancel answers within
    the stop deadline, and the program still exits when its input closes,
    leaving no agent process (nor one it started)."""
    scratch = tempfile.mkdtemp(prefix="tarvik-turn-stalled.")
    try:
        stand_ins(scratch, AGENT_PROGRAMS)
        script = {
            "log": os.path.join(scratch, "agent.log"),
            "pid_file": os.path.join(scratch, "agent.pid"),
            "spawn_helper": True,
            # It reads its first prompt, then nothing more.
            "stop_reading_after": "session/prompt",
            "session_new": {"modes": {"currentModeId": "read-only",
                                      "availableModes": [{"id": "read-only", "name": "Ask"}]}},
            "prompt": {"steps": [{"chunk": "Fine."}]},
        }
        env = setup(scratch, {"agent": "codex"}, script)
        big = dict(QUESTION, newSession=False, newContext=True, selectedText="s" * (2 << 20))
        ipc = Ipc(env, timeout=60, wait=30)
        for attempt in ["cancel", "exit"]:
            ipc.send("external_query", QUESTION)
            ipc.until(is_event("ai-done"))
            ipc.send("external_query", big)
            ipc.until(lambda l: l == "OK null")
            time.sleep(1)  # the 2 MB write is stuck on the full pipe by now
            with open(os.path.join(scratch, "agent.pid")) as f:
                pids = [int(p) for p in f.read().split()]
            start = time.monotonic()
            if attempt == "cancel":
                ipc.send("cancel_agent", {"discard": False})
                got = ipc.until(is_event("ai-error"), 30)
                seconds = time.monotonic() - start
                print(f"Cancel answered after {seconds:.1f} s")
                check("a cancel ends a turn stuck on an agent that stopped reading",
                      event(got[-1])[1] == "Codex problem: it stopped reading what was sent to "
                      "it and did not stop when asked, so it was closed", got)
            else:
                status = ipc.close(30)
                seconds = time.monotonic() - start
                print(f"tarvik-ipc exited {seconds:.1f} s after its input closed")
                check("the program exits when its input closes", status == 0, status)
            deadline = time.monotonic() + 5
            while any(alive(p) for p in pids) and time.monotonic() < deadline:
                time.sleep(0.05)
            check(f"{attempt}: no agent process is left", not any(alive(p) for p in pids), pids)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def turn_ends_without_waiting():
    """A turn that ends while its question waits takes the card down and says
    the question lapsed; an agent that dies while a helper it started holds
    its output ends its turn at once with its exit status and last words."""
    scratch = tempfile.mkdtemp(prefix="tarvik-turn-lapsed.")
    try:
        stand_ins(scratch, AGENT_PROGRAMS)
        modes = {"modes": {"currentModeId": "read-only",
                           "availableModes": [{"id": "read-only", "name": "Ask"}]}}
        script = {
            "log": os.path.join(scratch, "agent.log"),
            "session_new": modes,
            "prompt": {"steps": [
                {"permission": {"toolCallId": "t1", "title": "Run ls", "kind": "execute"},
                 "no_wait": True},
                {"chunk": "Finished anyway."}]},
        }
        env = setup(scratch, {"agent": "codex"}, script)
        ipc = Ipc(env, timeout=30, wait=20)
        ipc.send("external_query", QUESTION)
        got = ipc.until(is_event("ai-done"))
        asked = [event(l)[1] for l in got if is_event("approval-required")(l)]
        lapsed = [event(l)[1] for l in got if is_event("approval-lapsed")(l)]
        check("the question was put", len(asked) == 1, got)
        check("its card is taken down when the turn ends",
              asked and lapsed == [{"call_id": asked[0]["call_id"]}], got)
        chunks = [event(l)[1] for l in got if is_event("ai-chunk")(l)]
        check("the reply says the question lapsed",
              chunks[-1:] == ["\n\n_The question “Codex wants to: Run ls” lapsed: the turn ended "
                              "before you answered it._"], chunks)
        if asked:
            ipc.send("approve_tool_call", {"callId": asked[0]["call_id"]})
            ipc.until(lambda l: l == "OK null", 10)

        # The next turn's agent crashes while a helper holds its output.
        with open(os.path.join(scratch, "script.json"), "w") as f:
            json.dump(dict(script, spawn_helper={"holds_pipes": True},
                           pid_file=os.path.join(scratch, "agent.pid"),
                           session_new={"modes": {"currentModeId": "default",
                                                  "availableModes": [{"id": "default",
                                                                      "name": "Ask"}]}},
                           prompt={"steps": [{"chunk": "Hi."},
                                             {"exit": 3, "stderr": ["boom"]}]}), f)
        ipc.send("save_config_cmd", {"config": full_settings({"agent": "claude"})},
                 window="settings")
        ipc.until(is_event("config-updated"))
        ipc.send("external_query", QUESTION)
        got = ipc.until(lambda l: is_event("ai-error")(l) or is_event("ai-done")(l), 20)
        check("a crashed agent ends its turn with its exit status and last words",
              event(got[-1])[1] == "Claude Code problem: it stopped with exit status 3. "
              "Last message: boom", got)
        ipc.close()
        log = agent_log(scratch)
        check("the lapsed question's late answer reached no agent",
              not [e for e in log if e.get("event") == "permission-answer"], log)
        with open(os.path.join(scratch, "agent.pid")) as f:
            pids = [int(p) for p in f.read().split()]
        check("the crashed agent's helper is gone", pids and not any(alive(p) for p in pids),
              pids)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    sign_in()
    try:
        for kind in ["claude", "codex", "antigravity", "hermes"]:
            try:
                full_turn(kind)
            except (TimeoutError, EOFError, OSError, ValueError) as error:
                check(f"{kind}: the turn ran", False, error)
        try:
            supersede_and_restart()
        except (TimeoutError, EOFError, OSError, ValueError) as error:
            check("supersede and restart ran", False, error)
        try:
            stalled_agent()
        except (TimeoutError, EOFError, OSError, ValueError) as error:
            check("the stalled agent's turns ran", False, error)
        try:
            turn_ends_without_waiting()
        except (TimeoutError, EOFError, OSError, ValueError) as error:
            check("the turns that end without waiting ran", False, error)
    finally:
        sign_out()
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


main()
