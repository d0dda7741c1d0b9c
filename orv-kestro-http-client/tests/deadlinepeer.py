#!/usr/bin/env python3
"""An HTTPS peer on loopback that gives each TLS handshake a deadline, as servers that drop slow
clients do.

deadlinepeer.py CERT KEY VERSION ALPN MILLISECONDS: prints "PORT <n>" once listening. VERSION ("1.2"
or "1.3") is the only TLS version spoken, ALPN ("http/1.1" or "h2") the only protocol offered. A
handshake that waits longer than MILLISECONDS for the client fails the connection: reported as
"FAIL handshake not complete in time", and the socket is closed. A complete one is reported as
"CONN version=<TLS version> resumed=<0|1> alpn=<selected or ->". Each request is then read whole
(an HTTP/1.1 body by its content-length or chunks), reported as "REQ <method> <path>" and
"BODY <body>", and answered with 200 and the body it brought; an HTTP/1.1 connection closes after
its first answer. Runs until standard input closes.
"""
import socket
import ssl
import sys
import threading

from peerloop import loopback_listener, serve_until_stdin_closes

out = threading.Lock()


def report(line):
    with out:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def until(self, marker):
        while marker not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError()
            self.buf += data
        i = self.buf.index(marker) + len(marker)
        got, self.buf = self.buf[:i], self.buf[i:]
        return got

    def exactly(self, n):
        while len(self.buf) < n:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError()
            self.buf += data
        got, self.buf = self.buf[:n], self.buf[n:]
        return got


def serve_http1(conn):
    reader = Reader(conn)
    head = reader.until(b"\r\n\r\n").decode("latin-1")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            size = int(reader.until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                reader.until(b"\r\n")
                break
            body += reader.exactly(size)
            reader.exactly(2)
    elif "content-length" in headers:
        body = reader.exactly(int(headers["content-length"]))
    method, path = lines[0].split(" ")[:2]
    report("REQ %s %s" % (method, path))
    report("BODY %s" % body.decode("latin-1"))
    conn.sendall(b"HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body))


def serve_h2(conn):
    import h2.config
    import h2.connection
    import h2.events

    config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
    session = h2.connection.H2Connection(config)
    session.initiate_connection()
    conn.sendall(session.data_to_send())
    streams = {}
    while True:
        data = conn.recv(65536)
        if not data:
            return
        for event in session.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                headers = dict(event.headers)
                streams[event.stream_id] = [headers[":method"], headers[":path"], b""]
            elif isinstance(event, h2.events.DataReceived):
                streams[event.stream_id][2] += event.data
                session.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                method, path, body = streams.pop(event.stream_id)
                report("REQ %s %s" % (method, path))
                report("BODY %s" % body.decode("latin-1"))
                answer = [(":status", "200"), ("content-length", str(len(body)))]
                session.send_headers(event.stream_id, answer)
                session.send_data(event.stream_id, body, end_stream=True)
        conn.sendall(session.data_to_send())


def main():
    cert, key, version, alpn, deadline = sys.argv[1:6]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ctx.maximum_version = (ssl.TLSVersion.TLSv1_3 if version == "1.3"
                                                 else ssl.TLSVersion.TLSv1_2)
    ctx.set_alpn_protocols([alpn])
    listener, _held = loopback_listener(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def serve(raw, _number):
        raw.settimeout(int(deadline) / 1000)
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (socket.timeout, TimeoutError):
            report("FAIL handshake not complete in time")
            raw.close()
            return
        except (ssl.SSLError, OSError) as e:
            report("FAIL %s" % getattr(e, "reason", e))
            raw.close()
            return
        conn.settimeout(None)
        report("CONN version=%s resumed=%d alpn=%s" % (conn.version(), 1 if conn.session_reused else 0,
                                                      conn.selected_alpn_protocol() or "-"))
        try:
            if conn.selected_alpn_protocol() == "h2":
                serve_h2(conn)
            else:
                serve_http1(conn)
        except (ssl.SSLError, OSError, EOFError, ValueError, KeyError) as e:
            report("FAIL %s" % e)
        finally:
            conn.close()

    serve_until_stdin_closes(listener, serve)


if __name__ == "__main__":
    main()
