#!/usr/bin/env python3
"""A scripted HTTP/1.1 peer on 127.0.0.1 for the transport's tests.

Prints "PORT <n>" once listening. Commands on standard input, one per line:
  SCRIPT <path> <step> ...   (acknowledged with "OK") answer the next request for <path> with these steps; the last script
                             given for a path answers every request after the earlier ones
  RELEASE <name>             lets every "wait:<name>" step continue
  QUIT                       stops
Steps: "send:<hex bytes>", "fill:<n>" (n bytes "x"), "repeat:<n>:<hex bytes>" (the bytes n times), "wait:<name>", "close"
(close the connection), "hold" (read until the client closes, then close). After the steps the connection reads its next request.
Each complete request is reported as "REQ <connection number> <client port> <hex of its bytes>",
each connection's end as "CLOSED <connection number>".
A path without a script gets 404 with an empty body.
"""
import socket
import sys
import threading

from peerloop import loopback_listener

scripts = {}
events = {}
lock = threading.Lock()
out_lock = threading.Lock()


def event(name):
    with lock:
        if name not in events:
            events[name] = threading.Event()
        return events[name]


def report(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Closed(Exception):
    pass


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def more(self):
        data = self.conn.recv(65536)
        if not data:
            raise Closed()
        self.buf += data

    def until(self, marker):
        while marker not in self.buf:
            self.more()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def read_request(reader):
    head = reader.until(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    target = lines[0].split(b" ")[1].decode("latin-1")
    headers = {}
    for line in lines[1:]:
        if b":" in line:
            k, v = line.split(b":", 1)
            headers[k.strip().lower()] = v.strip()
    raw = head
    if b"chunked" in headers.get(b"transfer-encoding", b"").lower():
        while True:
            size_line = reader.until(b"\r\n")
            raw += size_line
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                raw += reader.until(b"\r\n\r\n") if not reader.buf.startswith(b"\r\n") else reader.exactly(2)
                break
            raw += reader.exactly(size + 2)
    elif b"content-length" in headers:
        raw += reader.exactly(int(headers[b"content-length"]))
    return target, raw


def path_of(target):
    if "://" in target:
        rest = target.split("://", 1)[1]
        target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
    return target.split("?", 1)[0]


def serve(conn, number):
    port = conn.getpeername()[1]
    # Each step leaves when its turn comes, not when the client acknowledges the one before.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = Reader(conn)
    try:
        while True:
            target, raw = read_request(reader)
            report("REQ %d %d %s" % (number, port, raw.hex()))
            with lock:
                queue = scripts.get(path_of(target))
                steps = None
                if queue:
                    steps = queue.pop(0) if len(queue) > 1 else queue[0]
            if steps is None:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n")
                continue
            for step in steps:
                if step.startswith("send:"):
                    conn.sendall(bytes.fromhex(step[5:]))
                elif step.startswith("fill:"):
                    count = int(step[5:])
                    block = b"x" * 65536
                    while count > 0:
                        conn.sendall(block[:count])
                        count -= min(count, len(block))
                elif step.startswith("repeat:"):
                    count, unit = step[7:].split(":", 1)
                    unit = bytes.fromhex(unit)
                    block = unit * max(1, 65536 // max(1, len(unit)))
                    left = int(count) * len(unit)
                    while left > 0:
                        conn.sendall(block[:left])
                        left -= min(left, len(block))
                elif step.startswith("wait:"):
                    event(step[5:]).wait()
                elif step == "close":
                    raise Closed()
                elif step == "hold":
                    while True:
                        reader.more()
    except (Closed, ConnectionError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        report("CLOSED %d" % number)


def accept_loop(server):
    number = 0
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        number += 1
        threading.Thread(target=serve, args=(conn, number), daemon=True).start()


def main():
    server, _held = loopback_listener(64)
    report("PORT %d" % server.getsockname()[1])
    threading.Thread(target=accept_loop, args=(server,), daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "SCRIPT":
            with lock:
                scripts.setdefault(words[1], []).append(words[2:])
            report("OK")
        elif words[0] == "RELEASE":
            event(words[1]).set()
        elif words[0] == "QUIT":
            break
    server.close()


if __name__ == "__main__":
    main()
