#!/usr/bin/env python3
"""An HTTPS/1.1 peer on loopback that controls how each response and its connection end.

endpeer.py CERT KEY: prints "PORT <n>" once listening. TLS runs over memory buffers, so the peer
decides which bytes reach the socket. The request path names the ending; after it the peer shuts
its sending side (a TCP FIN) and reports "SENT <path>":

  /fin          close-delimited body, FIN without close_notify
  /midrecord    close-delimited body whose last record is cut in half, then FIN
  /notify       close-delimited body, close_notify, then FIN
  /length       Content-Length body, FIN without close_notify
  /chunked      chunked body with its last chunk, FIN without close_notify
  /badmac       the head, then an application-data record that does not decrypt
  /oversized    the head, then a record header longer than TLS allows

Runs until standard input closes.
"""
import socket
import ssl
import sys
import threading

from peerloop import loopback_listener, serve_until_stdin_closes

BODY = b"the whole body, first half / second half"


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    ctx.set_alpn_protocols(["http/1.1"])
    listener, _held = loopback_listener(16, by_name=True)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    out = threading.Lock()

    def report(line):
        with out:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def serve(sock):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_side=True)

        def flush():
            data = outgoing.read()
            if data:
                sock.sendall(data)

        def step(operation):
            while True:
                try:
                    return operation()
                except ssl.SSLWantReadError:
                    flush()
                    data = sock.recv(65536)
                    if not data:
                        raise EOFError()
                    incoming.write(data)

        try:
            step(tls.do_handshake)
            flush()
            request = b""
            while b"\r\n\r\n" not in request:
                request += step(lambda: tls.read(65536))
            path = request.split(b" ")[1].decode()
            close_head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
            half = len(BODY) // 2
            if path in ("/fin", "/notify"):
                tls.write(close_head + BODY[:half])
                flush()
                tls.write(BODY[half:])
                flush()
                if path == "/notify":
                    try:
                        tls.unwrap()
                    except ssl.SSLWantReadError:
                        pass
                    flush()
            elif path == "/midrecord":
                tls.write(close_head + BODY[:half])
                flush()
                tls.write(BODY[half:])
                record = outgoing.read()
                sock.sendall(record[: len(record) // 2])
            elif path == "/length":
                tls.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
                flush()
            elif path == "/chunked":
                tls.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                          % (len(BODY), BODY))
                flush()
            elif path in ("/badmac", "/oversized"):
                tls.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                flush()
                if path == "/badmac":
                    sock.sendall(b"\x17\x03\x03\x00\x20" + b"\x5a" * 32)
                else:
                    sock.sendall(b"\x17\x03\x03\x48\x01" + b"\x00" * 64)
            sock.shutdown(socket.SHUT_WR)
            report("SENT %s" % path)
            while sock.recv(65536):
                pass
        except (ssl.SSLError, OSError, EOFError, IndexError) as e:
            report("FAIL %s" % e)
        finally:
            sock.close()

    serve_until_stdin_closes(listener, lambda conn, _: serve(conn))


if __name__ == "__main__":
    main()
