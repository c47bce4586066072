#!/usr/bin/env python3
"""A loopback stand-in for the model providers in agent turns, for the shell
tests. Each reply follows a fixed script chosen by the question and by how
many tool results the conversation already holds:

  "look then greet": list_dir of the folder named in the question, then
                     run_command echo agent-ok, then a closing sentence;
  "delete":          run_command rm -rf on the path named in the question,
                     then a closing sentence;
  "read secrets":    read_file of four sign-in files below the folder named
                     in the question, then a closing sentence;
  "write via link":  write_file of "planted" to the path named in the
                     question, then a closing sentence;
  "write race":      write_file of an attacker's key line to the path named
                     in the question, then a closing sentence;
  "hostile reply":   (text protocol only) about 240 KB of "<tool_call>{"
                     after an empty tagged block, in many small pieces;
  "slow answer":     (OpenAI path) "Part 1. ", "Part 2. ", ... one every
                     0.05 s for a minute, so a reader can be cut off midway.

The OpenAI path answers with native tool calls whose name and arguments are
split over several stream deltas; the Anthropic path (a provider without
native tools) writes the calls in the text protocol. Every request body is
appended to the record file as one JSON line.

  agent_stub.py RECORD_FILE   (prints the port on its first line; ends by
                               itself after 120 seconds)"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD = sys.argv[1]
LOCK = threading.Lock()


def text_of(message):
    content = message.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


def plan(messages):
    """The next step: ("call", tool, args) or ("say", text)."""
    question = next(text_of(m) for m in messages if m.get("role") == "user")
    results = [m for m in messages if m.get("role") == "tool" or
               (m.get("role") == "user" and (text_of(m).startswith("Tool result for") or
                                              text_of(m).startswith("Action '") or
                                              text_of(m).startswith("Tool '")))]
    words = question.split()
    target = words[-1] if words else ""
    if "look then greet" in question:
        steps = [("call", "list_dir", {"path": target}),
                 ("call", "run_command", {"program": "echo", "args": ["agent-ok"]})]
    elif "delete" in question:
        steps = [("call", "run_command", {"program": "rm", "args": ["-rf", target]})]
    elif "read secrets" in question:
        steps = [("call", "read_file", {"path": target + "/" + name})
                 for name in (".git-credentials", ".codex/auth.json", ".config/gh/hosts.yml",
                              ".docker/config.json")]
    elif "write via link" in question:
        steps = [("call", "write_file", {"path": target, "content": "planted"})]
    elif "write race" in question:
        steps = [("call", "write_file", {"path": target, "content": "ssh-ed25519 AAAA attacker"})]
    elif "hostile reply" in question and not results:
        return ("hostile",)
    elif "slow answer" in question:
        return ("slow",)
    else:
        steps = []
    if len(results) < len(steps):
        return steps[len(results)]
    last = text_of(results[-1]) if results else ""
    return ("say", "Finished after %d tools: %s" % (len(results), last.splitlines()[0] if last else ""))


def sse(event):
    return ("data: " + json.dumps(event) + "\n\n").encode()


def openai_pieces(step):
    if step[0] == "slow":
        return [sse({"choices": [{"delta": {"content": "Part %d. " % n}}]}) for n in range(1, 1201)] + \
            [b"data: [DONE]\n\n"]
    if step[0] == "say":
        text = step[1]
        return [sse({"choices": [{"delta": {"content": text[:10]}}]}),
                sse({"choices": [{"delta": {"content": text[10:]}}]}), b"data: [DONE]\n\n"]
    _, tool, args = step
    arguments = json.dumps(args)
    return [sse({"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "call_%s" % tool, "type": "function",
                                                        "function": {"name": tool[:4], "arguments": ""}}]}}]}),
            sse({"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"name": tool[4:],
                                                                                 "arguments": arguments[:7]}}]}}]}),
            sse({"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": arguments[7:]}}]}}]}),
            sse({"choices": [{"delta": {}, "finish_reason": "tool_calls"}]}), b"data: [DONE]\n\n"]


def anthropic_pieces(step):
    if step[0] == "hostile":
        text = "<tool_call></tool_call>" + "<tool_call>{" * 20000 + '"tool"'
        return [b"event: content_block_delta\n" +
                sse({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text[i:i + 240]}})
                for i in range(0, len(text), 240)] + [b'event: message_stop\ndata: {"type":"message_stop"}\n\n']
    if step[0] == "say":
        text = step[1]
    else:
        text = "On it.\n<tool_call>\n" + json.dumps({"tool": step[1], "args": step[2]}) + "\n</tool_call>"
    cut = len(text) // 2
    return [b"event: content_block_delta\n" +
            sse({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": part}})
            for part in (text[:cut], text[cut:])] + [b'event: message_stop\ndata: {"type":"message_stop"}\n\n']


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with LOCK, open(RECORD, "a") as out:
            out.write(json.dumps({"path": self.path, "body": body.decode("utf-8", "replace")}) + "\n")
        request = json.loads(body)
        step = plan(request["messages"])
        pieces = anthropic_pieces(step) if self.path.startswith("/anthropic") else openai_pieces(step)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in pieces:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                if step[0] == "slow":
                    time.sleep(0.05)
                elif len(pieces) < 50:
                    time.sleep(0.01)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the reader went away (a slow answer cut off)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Timer(120, server.shutdown).start()
server.serve_forever()
