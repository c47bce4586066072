#!/usr/bin/env python3
"""A loopback identity service over TLS for the memory benchmark: it grants
every refresh (a bearer token good for an hour) and names the bench user.
  identity_tls.py PORT CERT KEY
Prints "ready" once it listens. Runs until killed."""
import ssl
import sys
from http.server import ThreadingHTTPServer

from json_handler import JsonHandler


class Handler(JsonHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/oauth/token":
            self.reply({"access_token": "bench-access", "refresh_token": "bench", "expires_in": 3600,
                        "token_type": "Bearer"})
        else:
            self.reply({})

    def do_GET(self):
        self.reply({"email": "bench@example.invalid", "name": "Bench"})


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
