#!/usr/bin/env python3
"""A TLS front for a plain TCP service on 127.0.0.1: an https proxy made of a TLS relay before
tinyproxy, for the tests.

tlsrelay.py CERT KEY ALPN,... TARGET_PORT: prints "PORT <n>" once listening; reports each handshake
as "CONN alpn=<selected or ->"; relays the plaintext both ways to 127.0.0.1:TARGET_PORT. Runs until
standard input closes.

What the target sends is passed on as it is read. RECORD_BREAK (below) in a read ends a TLS record
there: the bytes before and after it go out in records of their own, together in one TCP segment.
"""
import socket
import ssl
import sys
import threading

from peerloop import loopback_listener, serve_until_stdin_closes

RECORD_BREAK = b"\0record break\0"


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            if RECORD_BREAK not in data:
                b.sendall(data)
                continue
            # The records queue until the cork comes off, then leave together.
            b.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            for piece in data.split(RECORD_BREAK):
                if piece:
                    b.sendall(piece)
            b.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    cert, key, alpn, target = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols([p for p in alpn.split(",") if p])
    listener, _held = loopback_listener(16, by_name=True)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    out = threading.Lock()

    def serve(raw):
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        with out:
            sys.stdout.write("CONN alpn=%s\n" % (conn.selected_alpn_protocol() or "-"))
            sys.stdout.flush()
        upstream = socket.create_connection(("127.0.0.1", target))
        # What arrives leaves at once, as it would without the relay between.
        for s in (conn, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)

    serve_until_stdin_closes(listener, lambda conn, _: serve(conn))


if __name__ == "__main__":
    main()
