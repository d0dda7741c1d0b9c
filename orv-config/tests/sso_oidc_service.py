#!/usr/bin/env python3
"""A scripted single sign-on token service on 127.0.0.1 for the token provider's tests.

Prints "PORT <n>" once listening. Reads commands from standard input, one per line:
  REPLY <json>   queue a reply {"status": 200, "headers": {..}, "body": ".."}; acknowledged "OK"
  QUIT           stop (so does the end of standard input)
Every request is reported, before it is answered, as
  REQ {"method": .., "path": .., "headers": [[name, value], ..], "body": ..}
and answered with the next queued reply (418 when none is queued). The service lives as long as
the program that started it: it stops when its standard input ends or its parent process goes.
"""
import http.server
import json
import os
import sys
import threading
import time

replies = []
lock = threading.Lock()
out_lock = threading.Lock()


def report(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        report("REQ " + json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k.lower(), v] for k, v in self.headers.items()],
                                    "body": body}))
        with lock:
            reply = replies.pop(0) if replies else {"status": 418, "body": "no reply scripted"}
        data = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST


def end_with_parent(parent):
    # Another child of the parent may hold the write end of our standard input open after the parent
    # went; the parent's going ends the service all the same.
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=end_with_parent, args=(os.getppid(),), daemon=True).start()
    report("PORT %d" % server.server_address[1])
    for line in sys.stdin:
        line = line.strip()
        if line == "QUIT":
            os._exit(0)
        if line.startswith("REPLY "):
            with lock:
                replies.append(json.loads(line[6:]))
            report("OK")
    server.shutdown()


if __name__ == "__main__":
    main()
