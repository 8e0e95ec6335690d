#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmark's server for POSTs with many header lines: nginx refuses a
request of about 1,000 of them ("client sent too many header lines"), this
one takes any number. It answers every POST "ok" on a kept-alive connection,
a thread per connection, until it is ended.

    header-server.py PORT          listens on 127.0.0.1:PORT
"""
import socketserver
import sys


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            length = 0
            line = self.rfile.readline()
            if not line:
                return
            while line not in (b"\r\n", b"\n", b""):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
                line = self.rfile.readline()
            if length:
                self.rfile.read(length)
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        server.serve_forever()
