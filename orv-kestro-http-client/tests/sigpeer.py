#!/usr/bin/env python3
"""A loopback service that checks request signatures from the bytes it receives.

usage: sigpeer.py ADDRESS CERT KEY SECRET

Listens on ADDRESS at a plain port and a TLS port that the system picks, and at ports 80 (plain) and
443 (TLS) where it may bind them. Plain ports speak HTTP/1.1, or HTTP/2 with prior knowledge; TLS
ports use CERT and KEY, and ALPN selects "h2" or "http/1.1", as the last MODE command chose. Prints
"READY PLAIN TLS all" once listening (PLAIN and TLS: the picked ports), or "READY PLAIN TLS
unprivileged" when ports 80 and 443 may not be bound; exits with an error when a port cannot be bound
otherwise. Commands on standard input: "MODE h2" or "MODE http/1.1" (acknowledged with "OK").

A request in absolute form (sent to this peer as a proxy) is answered as "http/1.1 via proxy".
Every request is checked: the canonical request is rebuilt from the method, path, query, body and
the headers the Authorization header names, the host being the Host header received (HTTP/2: the
":authority" received), and signed again with SECRET under the credential scope it names. The answer
is 200 "verified <protocol> <host>" when the signatures match, else 403 "mismatch <protocol> <host>".
"""
import hashlib
import hmac
import socket
import ssl
import sys
import threading
import urllib.parse

import h2.config
import h2.connection
import h2.events

address, cert, key, secret = sys.argv[1:5]
mode = ["h2"]


def canonical_query(query):
    pairs = []
    for piece in query.split("&"):
        if not piece:
            continue
        name, _, value = piece.partition("=")
        pairs.append((urllib.parse.quote(urllib.parse.unquote_plus(name), safe="-._~"),
                      urllib.parse.quote(urllib.parse.unquote_plus(value), safe="-._~")))
    return "&".join("%s=%s" % p for p in sorted(pairs))


def collapse(value):
    value = value.strip(" ")
    while "  " in value:
        value = value.replace("  ", " ")
    return value


def verify(method, target, headers, body):
    """headers: list of (lower-case name, value) as received, "host" included."""
    auth = dict(h for h in headers).get("authorization", "")
    host = dict(h for h in headers).get("host", "")
    try:
        algorithm, rest = auth.split(" ", 1)
        fields = dict(part.strip().split("=", 1) for part in rest.split(","))
        access_key, date, region, name, terminal = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
    except ValueError:
        return False, host
    path, _, query = target.partition("?")
    lines = [method, urllib.parse.quote(path, safe="/-._~"), canonical_query(query)]
    for header in signed:
        lines.append(header + ":" + ",".join(collapse(v) for n, v in headers if n == header))
    lines.append("")
    lines.append(";".join(signed))
    lines.append(hashlib.sha256(body).hexdigest())
    canonical = "\n".join(lines)
    stamp = dict(h for h in headers).get("x-vlr-date", "")
    to_sign = "\n".join([algorithm, stamp, "/".join([date, region, name, terminal]),
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("ORV4" + secret).encode()
    for part in (date, region, name, terminal):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, fields.get("Signature", "")), host


def answer(protocol, method, target, headers, body):
    ok, host = verify(method, target, headers, body)
    return (200 if ok else 403), ("%s %s %s" % ("verified" if ok else "mismatch", protocol, host)).encode()


def serve_http1(sock, data):
    while True:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        protocol = "http/1.1"
        if "://" in target:  # absolute form: this peer is the proxy the request was sent to
            protocol = "http/1.1 via proxy"
            target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.lower(), value.strip(" \t")))
        length = int(dict(headers).get("content-length", "0"))
        while len(data) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return
            data += chunk
        body, data = data[:length], data[length:]
        status, text = answer(protocol, method, target, headers, body)
        sock.sendall(b"HTTP/1.1 %d X\r\ncontent-length: %d\r\n\r\n" % (status, len(text)) + text)


def serve_http2(sock, data):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="latin-1"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    while True:
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                streams[event.stream_id] = [event.headers, b""]
            elif isinstance(event, h2.events.DataReceived):
                streams[event.stream_id][1] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                fields, body = streams.pop(event.stream_id)
                pseudo = dict((n, v) for n, v in fields if n.startswith(":"))
                headers = [("host", pseudo.get(":authority", ""))]
                headers += [(n, v) for n, v in fields if not n.startswith(":")]
                status, text = answer("h2", pseudo[":method"], pseudo[":path"], headers, body)
                conn.send_headers(event.stream_id, [(":status", str(status)), ("content-length", str(len(text)))])
                conn.send_data(event.stream_id, text, end_stream=True)
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
        data = sock.recv(65536)
        if not data:
            return


def connection(sock, context):
    try:
        if context is not None:
            sock = context.wrap_socket(sock, server_side=True)
            data = b""
            http2 = sock.selected_alpn_protocol() == "h2"
        else:
            data = sock.recv(65536)
            http2 = data.startswith(b"PRI * HTTP/2.0")
        if http2:
            serve_http2(sock, data)
        else:
            serve_http1(sock, data)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        sock.close()


def tls_context(protocol):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols([protocol])
    return context


contexts = {"h2": tls_context("h2"), "http/1.1": tls_context("http/1.1")}


def listen(port, tls):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(16)
    port = sock.getsockname()[1]

    def accept():
        while True:
            conn, _ = sock.accept()
            context = contexts[mode[0]] if tls else None
            threading.Thread(target=connection, args=(conn, context), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return port


def main():
    ports = "%d %d" % (listen(0, False), listen(0, True))
    try:
        listen(80, False)
        listen(443, True)
        print("READY %s all" % ports, flush=True)
    except PermissionError:
        print("READY %s unprivileged" % ports, flush=True)
    for line in sys.stdin:
        parts = line.split()
        if parts and parts[0] == "MODE":
            mode[0] = parts[1]
            print("OK", flush=True)


if __name__ == "__main__":
    main()
