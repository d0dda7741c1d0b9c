#!/usr/bin/env python3
"""A scripted container credentials endpoint on 127.0.0.1 for the container provider's tests.

Prints "PORT <n>" once listening. Commands on standard input, one per line:
  REPLY <status> <delay ms> <hex body> [<hex name>=<hex value> ...]   (acknowledged with "OK")
      answers the next request with this status, body and headers after the delay
  TOKEN <hex value>   (acknowledged with "OK")
      from now on a request whose authorization header is not exactly this value gets 401 with
      an empty body and leaves the scripted replies alone
  QUIT
Each request is reported as "REQ <hex of the request line and headers>" before it is answered.
A request without a scripted reply gets 500 with an empty body.
"""
import socket
import sys
import threading
import time

replies = []
token = []  # the expected authorization value, once set
lock = threading.Lock()
out_lock = threading.Lock()


def report(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def authorization(head):
    values = [line.split(b":", 1)[1].strip(b" \t") for line in head.split(b"\r\n")[1:]
              if b":" in line and line.split(b":", 1)[0].strip().lower() == b"authorization"]
    return values[0] if len(values) == 1 else None


def connection(conn):
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            report("REQ " + head.hex())
            with lock:
                if token and authorization(head) != token[0]:
                    status, delay, body, headers = 401, 0, b"", []
                else:
                    status, delay, body, headers = replies.pop(0) if replies else (500, 0, b"", [])
            time.sleep(delay / 1000.0)
            extra = b"".join(n + b": " + v + b"\r\n" for n, v in headers)
            conn.sendall(b"HTTP/1.1 %d X\r\ncontent-length: %d\r\n" % (status, len(body)) + extra + b"\r\n" + body)
    except OSError:
        return
    finally:
        conn.close()


def serve(sock):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=connection, args=(conn,), daemon=True).start()


def main():
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
    report("PORT %d" % sock.getsockname()[1])
    for line in sys.stdin:
        parts = line.split()
        if not parts or parts[0] == "QUIT":
            break
        if parts[0] == "REPLY":
            headers = [tuple(bytes.fromhex(x) for x in h.split("=", 1)) for h in parts[4:]]
            with lock:
                replies.append((int(parts[1]), int(parts[2]), bytes.fromhex(parts[3]) if parts[3] != "-" else b"",
                                headers))
            report("OK")
        elif parts[0] == "TOKEN":
            with lock:
                token[:] = [bytes.fromhex(parts[1])]
            report("OK")
    sock.close()


if __name__ == "__main__":
    main()
