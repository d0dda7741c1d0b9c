#!/usr/bin/env python3
"""An HTTPS/1.1 peer on loopback for the TLS tests.

tlspeer.py CERT KEY [ALPN,...] [HOST]: prints "PORT <n>" once listening (HOST defaults to 127.0.0.1;
"::1" listens on IPv6). Each handshake is reported as "CONN sni=<name or -> alpn=<selected or ->
version=<TLS version> resumed=<0|1>"; a failed one as "FAIL <reason>". Each request is reported as
"REQ <request line>", then "BODY <body>" when it has a content-length body, and gets 200 with the
body "tls". Runs until standard input closes.
"""
import ssl
import sys
import threading

from peerloop import loopback_listener, serve_until_stdin_closes


def main():
    cert, key = sys.argv[1], sys.argv[2]
    alpn = [p for p in (sys.argv[3] if len(sys.argv) > 3 else "").split(",") if p]
    host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    names = {}

    def sni(sock, name, _ctx):
        names[id(sock)] = name

    ctx.sni_callback = sni
    listener, _held = loopback_listener(16, host, by_name=True)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    out = threading.Lock()

    def report(line):
        with out:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def serve(raw):
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            report("FAIL %s" % getattr(e, "reason", e))
            raw.close()
            return
        report("CONN sni=%s alpn=%s version=%s resumed=%d" % (names.pop(id(conn), None) or "-",
                                                               conn.selected_alpn_protocol() or "-",
                                                               conn.version(), 1 if conn.session_reused else 0))
        buf = b""
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                while b"\r\n\r\n" in buf:
                    head, rest = buf.split(b"\r\n\r\n", 1)
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    if len(rest) < length:
                        break  # the body is still on its way
                    buf = rest[length:]
                    report("REQ %s" % head.split(b"\r\n")[0].decode())
                    if length:
                        report("BODY %s" % rest[:length].decode())
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\ntls")
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    serve_until_stdin_closes(listener, lambda conn, _: serve(conn))


if __name__ == "__main__":
    main()
