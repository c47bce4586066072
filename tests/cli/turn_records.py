"""What the user saw of a turn is kept, or the user is told it was not,
through tarvik-ipc against loopback stand-ins (tests/cli/agent_stub.py for the
model, the scripted agent for an outside agent):

- saved before done: with the history lock held by another process for a
  while, each path that ends a turn (plain chat, the built-in assistant, an
  outside agent) sends "ai-done" only once the lock is free, and tarvik-ipc
  killed the moment it prints "ai-done" has lost nothing;
- a save that fails is said: a full disk and a read-only folder (each a
  small tmpfs in a private mount namespace) and a lock held past the save's
  patience give "ai-done" {"not_saved": sentence}, the history file as it was
  and no temporary file left;
- the driving tool ends cleanly: input that closes while turns run (one
  waiting for the user, one streaming, an outside agent's) exits 0 without a
  sanitizer report, every turn's end printed;
- a plain answer still streaming when the tool's time-out passes (one
  command, or a line of script mode) is stopped as the program's exit stops
  it: the tool says the command did not answer in time, exits 1 without a
  sanitizer report, and the history holds what was shown, marked as cut
  short."""

import contextlib
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from ipc_script import (IPC, SOURCE, Ipc, base_environment, check, event, failures,
                        full_settings, is_event, sign_in, sign_out, stand_ins)

QUESTION = "tell me something"
# The cases that could not run here, each with why.
skipped = []
SAID = "Finished after 0 tools: "


@contextlib.contextmanager
def model():
    """The stand-in model's address while it runs (it ends by itself after
    two minutes, so each part of the test starts its own)."""
    scratch = tempfile.mkdtemp(prefix="tarvik-records-model.")
    stub = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "cli", "agent_stub.py"),
                             os.path.join(scratch, "requests")], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        yield f"http://127.0.0.1:{stub.stdout.readline().strip()}"
    finally:
        stub.kill()
        stub.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def prepare(scratch, base, changes=None):
    """A signed-in user's folder: settings for the stand-in model (or the
    outside agent in `changes`) and a history of one earlier exchange."""
    folder = os.path.join(scratch, "config", "tarvik")
    os.makedirs(folder, exist_ok=True)
    settings = {"provider": "openai", "openai_api_key": "sk-stub", "default_model": "stub-model"}
    settings.update(changes or {})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(full_settings(settings), f)
    earlier = [{"id": "earlier", "timestamp": "2025-01-01T00:00:00+00:00", "content_type": "text",
                "context_preview": "", "query": "before", "response": "kept", "tool_calls": []}]
    with open(os.path.join(folder, "history.json"), "w") as f:
        json.dump(earlier, f, indent=2)
    env = base_environment(scratch)
    env["TARVIK_TEST_OPENAI_BASE"] = base + "/openai"
    return env, folder


def outside_agent(scratch):
    """The settings changes and script of an outside agent that answers at once."""
    stand_ins(scratch, ["claude", "claude-agent-acp"])
    script = os.path.join(scratch, "script.json")
    with open(script, "w") as f:
        json.dump({"log": os.path.join(scratch, "agent.log"),
                   "session_new": {"modes": {"currentModeId": "default",
                                             "availableModes": [{"id": "default", "name": "Ask"}]}},
                   "prompt": {"steps": [{"chunk": SAID}], "stopReason": "end_turn"}}, f)
    return {"agent": "claude"}, script


# The command each path is started with.
def command(path):
    if path == "plain chat":
        return "stream_query", {"prompt": QUESTION, "query": QUESTION, "model": "stub-model",
                                "contentType": "text", "contextPreview": ""}
    if path == "built-in assistant":
        return "agent_query", {"prompt": QUESTION, "contentType": "text"}
    return "external_query", {"prompt": QUESTION, "newSession": True, "newContext": True,
                              "contentType": "text"}


def hold_lock(folder, seconds):
    """Another process holding the history lock for `seconds`, once it holds it."""
    held = os.path.join(folder, "held")
    holder = subprocess.Popen(["flock", os.path.join(folder, "history.lock"), "sh", "-c",
                               f"touch '{held}'; sleep {seconds}"])
    while not os.path.exists(held):
        time.sleep(0.01)
    os.remove(held)
    return holder, time.monotonic()


def history(folder):
    with open(os.path.join(folder, "history.json")) as f:
        return json.load(f)


def saved_before_done(base, path):
    scratch = tempfile.mkdtemp(prefix="tarvik-records.")
    try:
        changes, script = outside_agent(scratch) if path == "outside agent" else ({}, None)
        env, folder = prepare(scratch, base, changes)
        if script:
            env["TARVIK_TEST_AGENT_SCRIPT"] = script
        holder, held_at = hold_lock(folder, 1.5)
        ipc = Ipc(env, timeout=30, wait=20)
        ipc.send(*command(path))
        got = ipc.until(is_event("ai-done"))
        done_at = time.monotonic()
        ipc.proc.send_signal(signal.SIGKILL)
        ipc.proc.wait()
        holder.wait()
        check(f"{path}: ai-done waited for the history lock", done_at - held_at >= 1.4,
              done_at - held_at)
        check(f"{path}: ai-done says the answer was saved", event(got[-1])[1] is None, got[-1])
        kept = [(e["query"], e["response"]) for e in history(folder)]
        check(f"{path}: killed at ai-done, the answer is in the history",
              kept == [(QUESTION, SAID), ("before", "kept")], kept)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# Runs in a private mount namespace: the settings folder becomes a small
# tmpfs holding what it held, made full or read-only, and the turn runs on
# it. Prints the tool's output, then the history's digest and the folder's
# names.
IN_NAMESPACE = r'''
set -e
dir="$XDG_CONFIG_HOME/tarvik"
cp -a "$dir" "$SCRATCH/copy"
mount -t tmpfs -o size=256k,mode=0700 tarvik-test "$dir"
cp -a "$SCRATCH/copy/." "$dir/"
touch "$dir/history.lock"
case "$MODE" in
  full) dd if=/dev/zero of="$dir/filler" bs=4k 2>/dev/null || true ;;
  read-only) mount -o remount,ro "$dir" ;;
esac
"$IPC" --timeout 20 --until ai-done "$COMMAND" "$ARGS" || true
echo "DIGEST $(sha256sum <"$dir/history.json" | cut -d' ' -f1)"
echo "NAMES $(ls -A "$dir" | sort | tr '\n' ' ')"
'''


def namespace_prefix():
    """How to enter a private mount namespace here, or None when it cannot be."""
    probe_dir = tempfile.mkdtemp(prefix="tarvik-probe.")
    try:
        for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
            try:
                probe = subprocess.run(prefix + ["mount", "-t", "tmpfs", "probe", probe_dir],
                                       capture_output=True, timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                continue
            if probe.returncode == 0:
                return prefix
        return None
    finally:
        os.rmdir(probe_dir)


def failed_save(base, path, how, prefix):
    scratch = tempfile.mkdtemp(prefix="tarvik-records.")
    try:
        env, folder = prepare(scratch, base)
        before = hashlib.sha256(open(os.path.join(folder, "history.json"), "rb").read()).hexdigest()
        name, args = command(path)
        env.update({"IPC": IPC, "COMMAND": name, "ARGS": json.dumps(args), "MODE": how})
        holder = None
        if how == "locked":
            holder, _ = hold_lock(folder, 8)
            run = subprocess.run([IPC, "--timeout", "20", "--until", "ai-done", name, json.dumps(args)],
                                 capture_output=True, text=True, env=env, timeout=60)
            out = run.stdout + f"\nDIGEST {hashlib.sha256(open(os.path.join(folder, 'history.json'), 'rb').read()).hexdigest()}"
            out += "\nNAMES " + " ".join(sorted(os.listdir(folder))) + " "
            holder.kill()
            holder.wait()
        else:
            run = subprocess.run(prefix + ["bash", "-c", IN_NAMESPACE], capture_output=True,
                                 text=True, env=env, timeout=60)
            out = run.stdout
        lines = out.splitlines()
        done = [event(l)[1] for l in lines if is_event("ai-done")(l)]
        reason = {"full": "No space left on device", "read-only": "Read-only file system",
                  "locked": "Another process kept it locked"}[how]
        check(f"{path}, {how}: the answer was shown", any(SAID[:10] in l for l in lines), lines)
        check(f"{path}, {how}: ai-done says why it was not saved",
              done == [{"not_saved": f"The history could not be saved: {reason}."}],
              done or run.stderr[-2000:])
        digest = [l.split()[1] for l in lines if l.startswith("DIGEST ")]
        check(f"{path}, {how}: the history file is as it was", digest == [before], digest)
        names = [l[6:].split() for l in lines if l.startswith("NAMES ")]
        leftovers = [n for n in (names[0] if names else []) if n.startswith(".")]
        check(f"{path}, {how}: no temporary file is left", names and not leftovers, names)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def input_closes_during_turns(base, rounds):
    """Input that ends while turns still run: the tool answers no to the
    question waiting, waits for every turn and exits cleanly."""
    scratch = tempfile.mkdtemp(prefix="tarvik-records.")
    try:
        changes, script = outside_agent(scratch)
        env, folder = prepare(scratch, base)
        os.makedirs(os.path.join(scratch, "box"), exist_ok=True)
        with open(os.path.join(folder, "config.json")) as f:
            settings = json.load(f)
        settings["read_allowed_roots"] = [scratch]
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(settings, f)
        # Input that closes once the turn waits for the user's answer.
        for attempt in range(rounds):
            what = f"a turn waiting for the user ({attempt + 1})"
            ipc = Ipc(env, timeout=20, wait=60)
            ipc.send("agent_query", {"prompt": "look then greet " + os.path.join(scratch, "box"),
                                     "contentType": "text"})
            try:
                ipc.until(is_event("approval-required"))
            except (TimeoutError, EOFError) as error:
                check(f"{what}: the question was asked", False, error)
            status = ipc.close(seconds=60)
            report = ipc.error_tail()
            check(f"{what}: exits 0 without a fault",
                  status == 0 and "ERROR: AddressSanitizer" not in report and "runtime error" not in report,
                  (status, report[-3000:]))
            check(f"{what}: the turn's end was printed",
                  sum(1 for l in ipc.seen if is_event("ai-done")(l)) == 1, ipc.seen)
            refused = [event(l)[1] for l in ipc.seen if is_event("tool-result")(l)]
            check(f"{what}: the question was answered no",
                  any(r.get("result") == {"error": "Rejected"} for r in refused), refused)
        # Input that closes at once: the streaming turns are stopped.
        cases = {
            "a streaming turn": ["agent_query " + json.dumps(command("built-in assistant")[1])],
            "two turns at once": ["agent_query " + json.dumps(command("built-in assistant")[1])] * 2,
        }
        for what, lines in cases.items():
            for attempt in range(rounds):
                run = subprocess.run([IPC, "--timeout", "20", "-"], input="\n".join(lines) + "\n",
                                     capture_output=True, text=True, env=env, timeout=90)
                out = run.stdout.splitlines()
                report = run.stderr.find("ERROR: AddressSanitizer")
                check(f"{what} ({attempt + 1}): exits 0 without a fault",
                      run.returncode == 0 and report < 0 and "runtime error" not in run.stderr,
                      (run.returncode, run.stderr[report:report + 3000] if report >= 0 else run.stderr[-1500:]))
                ends = sum(1 for l in out if is_event("ai-done")(l))
                check(f"{what} ({attempt + 1}): every turn's end was printed", ends == len(lines), out)
        # An outside agent's turn: its process is ended and the tool exits.
        env["TARVIK_TEST_AGENT_SCRIPT"] = script
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(dict(settings, **changes), f)
        with open(script) as f:
            slow = json.load(f)
        slow["prompt"]["steps"] = [{"chunk": "Looking."}, {"wait_cancel": True}]
        with open(script, "w") as f:
            json.dump(slow, f)
        for attempt in range(rounds):
            started = time.monotonic()
            run = subprocess.run([IPC, "--timeout", "20", "-"],
                                 input="external_query " + json.dumps(command("outside agent")[1]) + "\n",
                                 capture_output=True, text=True, env=env, timeout=90)
            report = run.stderr.find("ERROR: AddressSanitizer")
            check(f"an outside agent's turn ({attempt + 1}): stopped, exits 0 without a fault",
                  run.returncode == 0 and report < 0 and time.monotonic() - started < 15,
                  (run.returncode, time.monotonic() - started, run.stderr[-1500:]))
            ends = sum(1 for l in run.stdout.splitlines() if is_event("ai-done")(l))
            check(f"an outside agent's turn ({attempt + 1}): its end was printed", ends == 1,
                  run.stdout)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


CUT_SHORT = "The answer was cut short because Tarvik closed."


def time_out_mid_answer(base, rounds):
    """The time-out ends a plain answer midway, in both forms of the tool."""
    args = {"prompt": "slow answer", "query": "slow answer", "model": "stub-model",
            "contentType": "text", "contextPreview": ""}
    forms = {"one command": (["--timeout", "2", "stream_query", json.dumps(args)], None),
             "script mode": (["--timeout", "2", "-"], "stream_query " + json.dumps(args) + "\n")}
    for form, (argv, script) in forms.items():
        for attempt in range(rounds):
            scratch = tempfile.mkdtemp(prefix="tarvik-records.")
            try:
                env, folder = prepare(scratch, base)
                started = time.monotonic()
                run = subprocess.run([IPC] + argv, input=script, capture_output=True, text=True,
                                     env=env, timeout=90)
                spent = time.monotonic() - started
                what = f"{form}, time-out mid-answer ({attempt + 1})"
                report = run.stderr.find("ERROR: AddressSanitizer")
                check(f"{what}: exits 1 without a fault, at once",
                      run.returncode == 1 and report < 0 and "runtime error" not in run.stderr
                      and spent < 15,
                      (run.returncode, spent,
                       run.stderr[report:report + 3000] if report >= 0 else run.stderr[-1500:]))
                check(f"{what}: some of the answer was shown", "EVENT ai-chunk" in run.stdout,
                      run.stdout[-1500:])
                kept = history(folder)[0]
                check(f"{what}: what was shown is saved, marked as cut short",
                      kept["query"] == "slow answer" and kept["response"].startswith("Part 1. ")
                      and kept["response"].endswith("\n\n" + CUT_SHORT), kept)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)


def main():
    sign_in()
    try:
        with model() as base:
            for path in ["plain chat", "built-in assistant", "outside agent"]:
                try:
                    saved_before_done(base, path)
                except (TimeoutError, EOFError, OSError, ValueError) as error:
                    check(f"{path}: the turn ran", False, error)
        prefix = namespace_prefix()
        with model() as base:
            for path in ["plain chat", "built-in assistant"]:
                for how in ["full", "read-only", "locked"]:
                    if how != "locked" and prefix is None:
                        skipped.append(f"{path}, {how}: no private mount namespace could be made here")
                        continue
                    try:
                        failed_save(base, path, how, prefix)
                    except (OSError, ValueError, subprocess.TimeoutExpired) as error:
                        check(f"{path}, {how}: the turn ran", False, error)
        with model() as base:
            try:
                input_closes_during_turns(base, int(os.environ.get("TARVIK_ROUNDS", "3")))
            except (OSError, ValueError, subprocess.TimeoutExpired) as error:
                check("input closing during turns ran", False, error)
        with model() as base:
            try:
                time_out_mid_answer(base, int(os.environ.get("TARVIK_ROUNDS", "3")))
            except (OSError, ValueError, KeyError, IndexError, subprocess.TimeoutExpired) as error:
                check("a time-out mid-answer ran", False, error)
    finally:
        sign_out()
    print(f"{len(failures)} failed")
    if failures:
        sys.exit(1)
    # A check that could not run is no pass: the whole test shows as skipped
    # (tests/cli/support/needs.sh), saying which.
    if skipped:
        print("SKIP: " + "; ".join(skipped))
        sys.exit(77)
    sys.exit(0)


main()
