#!/usr/bin/env python3
"""A scripted instance-metadata service on 127.0.0.1 for the client's transport tests.

Usage: imds_service.py SCRIPT LOG
SCRIPT is a JSON object from "METHOD PATH" to a list of replies, each {"status", "body", "headers"
([[name, value], ...]), "delay" (seconds before answering)}; a route with no reply left answers 404.
Every request is appended to LOG as one JSON line {"method", "path", "headers"} when it arrives. The
port is printed on the first line of standard output; the service stops when standard input closes
or after 60 seconds.
"""
import json
import socket
import sys
import threading
import time

script = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
lock = threading.Lock()


def handle(conn):
    conn.settimeout(10)
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = []
            for line in lines[1:]:
                name, value = line.split(":", 1)
                headers.append([name.strip().lower(), value.strip()])
            length = int(dict(headers).get("content-length", "0"))
            while len(data) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            data = data[length:]
            with lock:
                with open(log_path, "a") as log:
                    log.write(json.dumps({"method": method, "path": target, "headers": headers}) + "\n")
                replies = script.get("%s %s" % (method, target), [])
                reply = replies.pop(0) if replies else {"status": 404, "body": "not found"}
            time.sleep(reply.get("delay", 0))
            body = reply.get("body", "").encode("latin-1")
            extra = "".join("%s: %s\r\n" % (n, v) for n, v in reply.get("headers", []))
            conn.sendall(("HTTP/1.1 %d X\r\ncontent-length: %d\r\n%s\r\n" % (reply["status"], len(body), extra))
                         .encode("latin-1") + body)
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
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
    print(sock.getsockname()[1], flush=True)
    stopper = threading.Thread(target=sys.stdin.read, daemon=True)
    stopper.start()
    stopper.join(60)
    sock.close()


if __name__ == "__main__":
    main()
