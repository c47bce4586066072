#!/usr/bin/env python3
"""A loopback stand-in for the model providers, for the shell tests: it
streams answers the way the real services do (chunked server-sent events with
[DONE], Anthropic's events, Ollama's JSON lines), with lines and multibyte
characters cut across writes, and refuses when the model name asks for it;
a list under /stall/ starts and then falls silent.
Every request is appended to the record file as one JSON line.

  provider_stub.py PORT RECORD_FILE   (PORT 0 picks a free port; the port in
                                       use is printed on the first line)

The server ends by itself after 120 seconds."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD = sys.argv[2]
LOCK = threading.Lock()

# "Café ✓" with the two multibyte characters cut between writes.
OPENAI_PIECES = [
    b": keep-alive\n\n",
    b'data: {"choices":[{"delta":{"role":"assistant"}}]}\n\ndata: {"choices":[{"delta":{"content":"Caf\xc3',
    b'\xa9"}}]}\n\ndata: {"choices":[{"delta":{"content":" \xe2\x9c',
    b'\x93"},"finish_reason":null}]}\n\n',
    b'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n',
]
ANTHROPIC_PIECES = [
    b'event: message_start\ndata: {"type":"message_start","message":{"id":"m"}}\n\n',
    b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Caf\xc3',
    b'\xa9"}}\n\nevent: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" \xe2\x9c\x93"}}\n\n',
    b'event: message_stop\ndata: {"type":"message_stop"}\n\n',
]
OLLAMA_PIECES = [
    b'{"message":{"role":"assistant","content":"Caf\xc3',
    b'\xa9"},"done":false}\n{"message":{"role":"assistant","content":" \xe2\x9c\x93"},"done":false}\n',
    b'{"message":{"role":"assistant","content":""},"done":true}\n',
]
MIDWAY_ERRORS = {
    "sse": [b'data: {"choices":[{"delta":{"content":"Part"}}]}\n\n',
            b'data: {"error":{"message":"The server had an error","type":"server_error"}}\n\n'],
    "anthropic": [b'data: {"type":"content_block_delta","delta":{"text":"Part"}}\n\n',
                  b'event: error\ndata: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}\n\n'],
    "ollama": [b'{"message":{"content":"Part"},"done":false}\n', b'{"error":"model runner stopped"}\n'],
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with LOCK, open(RECORD, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def whole(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def chunked(self, pieces, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        time.sleep(0.2)  # a slow first byte
        for piece in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            time.sleep(0.02)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def stall(self):
        """Starts a list, then says nothing more (for at most 30 seconds)."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b'{"models":[{"name":"a"},'
        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.flush()
        time.sleep(30)

    def do_GET(self):
        self.record(b"")
        if "/stall/" in self.path:
            self.stall()
        elif self.path.endswith("/api/tags"):
            self.whole(200, '{"models":[{"name":"mistral"},{"name":"llava:13b"}]}')
        elif self.path.endswith("/models"):
            self.whole(200, '{"object":"list","data":[{"id":"mixtral"},{"id":"Llama-3"},{"id":"gemma2"}]}')
        else:
            self.whole(404, '{"error":"not here"}')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.record(body)
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        model = request.get("model", "") if isinstance(request, dict) else ""
        kind = ("ollama" if self.path.endswith("/api/chat")
                else "anthropic" if self.path.endswith("/v1/messages") else "sse")
        if model == "refuse-json":
            return self.whole(401, '{"error":{"message":"Invalid API Key","type":"invalid_request_error"}}')
        if model == "refuse-html":
            return self.whole(502, "<html><body>Bad gateway</body></html>", "text/html")
        if kind == "ollama" and request.get("stream") is False:
            if model == "missing":
                return self.whole(404, '{"error":"model \\"missing\\" not found, try pulling it first"}')
            return self.whole(200, '{"message":{"role":"assistant","content":"Hi"},"done":true}')
        if model == "fail-midway":
            return self.chunked(MIDWAY_ERRORS[kind], "text/event-stream")
        if kind == "ollama":
            return self.chunked(OLLAMA_PIECES, "application/x-ndjson")
        if kind == "anthropic":
            return self.chunked(ANTHROPIC_PIECES, "text/event-stream")
        return self.chunked(OPENAI_PIECES, "text/event-stream")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Timer(120, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
