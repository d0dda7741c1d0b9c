#!/usr/bin/env python3
"""An HTTPS/1.1 peer on loopback serving many certificate chains, one listener each.

chainpeer.py CHAIN KEY [CHAIN KEY ...]: CHAIN is a PEM file holding a leaf and then the
certificates sent with it, KEY the leaf's key. Once every listener is up, prints "PORT <n>" for
each, in argument order. Each handshake is reported as "OK <index>" (from 0, in argument order), a
failed one as "FAIL <index> <reason>"; a request gets 200 with the body "tls". Runs until standard
input closes.
"""
import ssl
import sys
import threading

from peerloop import loopback_listener, serve_until_stdin_closes


def main():
    pairs = list(zip(sys.argv[1::2], sys.argv[2::2]))
    out = threading.Lock()

    def report(line):
        with out:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def serve(index, ctx, raw):
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            report("FAIL %d %s" % (index, getattr(e, "reason", e)))
            raw.close()
            return
        report("OK %d" % index)
        buf = b""
        try:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\ntls")
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    listeners = []
    helds = []  # each port at the other loopback address, for as long as the peer runs
    for index, (chain, key) in enumerate(pairs):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(chain, key)
        listener, held = loopback_listener(16, by_name=True)
        listeners.append((index, ctx, listener))
        helds.append(held)
    for _, _, listener in listeners:
        print("PORT %d" % listener.getsockname()[1], flush=True)

    def accept(index, ctx, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(index, ctx, conn), daemon=True).start()

    for index, ctx, listener in listeners[1:]:
        threading.Thread(target=accept, args=(index, ctx, listener), daemon=True).start()
    if listeners:
        index, ctx, listener = listeners[0]
        serve_until_stdin_closes(listener, lambda conn, _: serve(index, ctx, conn))


if __name__ == "__main__":
    main()
