#!/usr/bin/env python3
"""A scripted CONNECT proxy on 127.0.0.1 for the tunnel tests.

tunnelpeer.py MODE: prints "PORT <n>" once listening; reports each request head as "HEAD <hex>".
MODE decides the reply: "ok" (HTTP/1.1 200, then relays to the CONNECT target), "ok10" (HTTP/1.0
200 OK, relays), "bytewise" (HTTP/1.1 200 in 1-byte writes, relays), "403", "407", "long" (a 200
head that does not end within 9,000 bytes), "close" (closes at once). Runs until standard input
closes.
"""
import socket
import sys
import threading
import time

from peerloop import loopback_listener, serve_until_stdin_closes


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(conn, mode):
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            conn.close()
            return
        buf += data
    head = buf[: buf.index(b"\r\n\r\n") + 4]
    sys.stdout.write("HEAD %s\n" % head.hex())
    sys.stdout.flush()
    target = head.split(b" ")[1].decode()
    if mode == "close":
        conn.close()
        return
    if mode in ("403", "407"):
        conn.sendall(b"HTTP/1.1 %s No\r\ncontent-length: 0\r\n\r\n" % mode.encode())
        time.sleep(0.2)
        conn.close()
        return
    if mode == "long":
        conn.sendall(b"HTTP/1.1 200 OK\r\nx-filler: " + b"f" * 9000)
        time.sleep(0.5)
        conn.close()
        return
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host.strip("[]"), int(port)))
    reply = b"HTTP/1.0 200 OK\r\n\r\n" if mode == "ok10" else b"HTTP/1.1 200 Connection established\r\n\r\n"
    if mode == "bytewise":
        for i in range(len(reply)):
            conn.sendall(reply[i:i + 1])
            time.sleep(0.005)
    else:
        conn.sendall(reply)
    threading.Thread(target=relay, args=(upstream, conn), daemon=True).start()
    relay(conn, upstream)


def main():
    mode = sys.argv[1]
    listener, _held = loopback_listener(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    serve_until_stdin_closes(listener, lambda conn, _: serve(conn, mode))


if __name__ == "__main__":
    main()
