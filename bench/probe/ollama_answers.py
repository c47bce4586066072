#!/usr/bin/env python3
"""A loopback Ollama-kind model for the memory benchmark: every chat request
gets the same long Markdown answer (headings, a list, a table, code), streamed
as Ollama's JSON lines in small pieces over about two seconds. Listens on the
given port (the overlay always asks the local machine's 11434). Prints the
port on the first line, then one line "chat" per chat request. Runs until
killed.
  ollama_answers.py PORT"""
import json
import sys
import time
from http.server import ThreadingHTTPServer

from json_handler import JsonHandler

SECTION = """## Part {n}

A paragraph with **bold**, *emphasis*, `inline code` and a [link](https://example.invalid/{n}).
It goes on for a while so that the reply wraps over several lines in the overlay.

- first point of part {n}
- second point, with `code`
- third point

| Key | Value | Note |
|-----|-------|------|
| a{n} | 1 | one |
| b{n} | 2 | two |

```python
def part_{n}(values):
    return sorted(v * {n} for v in values if v)
```

"""
ANSWER = "# An answer\n\n" + "".join(SECTION.format(n=n) for n in range(1, 9))
PIECE = 40


class Handler(JsonHandler):
    def do_GET(self):
        self.reply({"models": [{"name": "llama3.2"}]})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        print("chat" if self.path.endswith("/chat") else self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        pieces = [ANSWER[i:i + PIECE] for i in range(0, len(ANSWER), PIECE)]
        pause = 2.0 / len(pieces)
        try:
            for piece in pieces:
                self.chunk(json.dumps({"message": {"role": "assistant", "content": piece}, "done": False}) + "\n")
                time.sleep(pause)
            self.chunk(json.dumps({"message": {"role": "assistant", "content": ""}, "done": True}) + "\n")
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
