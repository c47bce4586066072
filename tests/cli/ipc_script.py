"""What the Python tests under tests/cli share: a `tarvik-ipc -` process to
drive, the EVENT lines it prints, a stored session to sign in with, stand-ins
for the agents' programs, and the checks' tally."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

IPC = os.environ["TARVIK_IPC"]
SOURCE = os.environ["TARVIK_SOURCE_DIR"]
AGENT = os.path.join(SOURCE, "tests", "support", "acp_test_agent.mjs")

failures = []


def check(what, condition, detail=""):
    if condition:
        print(f"ok   {what}")
    else:
        print(f"FAIL {what} {detail}")
        failures.append(what)


class Ipc:
    """One `tarvik-ipc -` process: command lines in, events and answers out.
    `timeout` is the program's own limit per command; `wait` is how long
    `until` waits unless told otherwise."""

    def __init__(self, env, timeout, wait):
        self.errors = os.path.join(env["SCRATCH"], "ipc.err")
        self.wait = wait
        self.proc = subprocess.Popen(
            [IPC, "--timeout", str(timeout), "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(self.errors, "ab"), env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, command, args=None, window=None):
        text = (f"--window {window} " if window else "") + command
        if args is not None:
            text += " " + json.dumps(args)
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def until(self, predicate, seconds=None):
        """Lines up to and including the first that satisfies `predicate`."""
        got = []
        deadline = time.monotonic() + (self.wait if seconds is None else seconds)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("waited in vain; got: " + "\n".join(got))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise EOFError("tarvik-ipc ended; got: " + "\n".join(got))
            got.append(line)
            self.seen.append(line)
            if predicate(line):
                return got

    def error_tail(self):
        with open(self.errors, errors="replace") as f:
            text = f.read()
        report = text.find("ERROR: AddressSanitizer")
        return text[report:report + 5000] if report >= 0 else text[-3000:]

    def close(self, seconds=30):
        """Ends the input, takes the lines left and returns the exit status."""
        self.proc.stdin.close()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None:
                    break
                continue
            if line is None:
                break
            self.seen.append(line)
        try:
            return self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise


_DEFAULTS = None


def full_settings(changes):
    """The default settings record (the program's own, as Settings gets it)
    with `changes` applied: a settings file must be whole to be read."""
    global _DEFAULTS
    if _DEFAULTS is None:
        empty = tempfile.mkdtemp(prefix="tarvik-defaults.")
        out = subprocess.run([IPC, "--window", "settings", "get_config"], capture_output=True,
                             text=True, timeout=60,
                             env=dict(os.environ, XDG_CONFIG_HOME=empty)).stdout
        shutil.rmtree(empty, ignore_errors=True)
        line = [l for l in out.splitlines() if l.startswith("OK ")][0]
        _DEFAULTS = json.loads(line[3:])
    return dict(_DEFAULTS, **changes)


def event(line):
    """(name, payload) of an EVENT line, else None."""
    if not line.startswith("EVENT "):
        return None
    name, _, payload = line[6:].partition(" ")
    return name, json.loads(payload)


def is_event(name, test=lambda payload: True):
    def match(line):
        found = event(line)
        return found is not None and found[0] == name and test(found[1])
    return match


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def sign_in():
    session = {"refresh_token": "test-refresh", "email": "ada@example.org", "name": "Ada",
               "verified_at": int(time.time())}
    subprocess.run(["secret-tool", "store", "--label=Tarvik", "service", "Tarvik", "account",
                    "session"], input=json.dumps(session, separators=(",", ":")), text=True,
                   check=True)


def sign_out():
    subprocess.run(["secret-tool", "clear", "service", "Tarvik", "account", "session"])


def base_environment(scratch):
    """The environment for a run in `scratch`: its own home, settings folder
    and PATH ahead of the system's (for the stand-ins)."""
    env = dict(os.environ)
    env.update({
        "SCRATCH": scratch,
        "HOME": scratch,
        "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
        "PATH": os.path.join(scratch, "bin") + ":" + env["PATH"],
        "TARVIK_WEB_MODULES": os.path.join(SOURCE, "web", "node_modules"),
    })
    return env


def stand_ins(scratch, names):
    """The vendors' program names in scratch/bin, each starting the scripted agent."""
    bin_dir = os.path.join(scratch, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    node = shutil.which("node")
    for name in names:
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\nexec "{node}" "{AGENT}" "$@"\n')
        os.chmod(path, 0o755)


def read_lines(path):
    """The JSON records of a JSON-lines file; none when it is missing."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
