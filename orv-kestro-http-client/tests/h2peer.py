#!/usr/bin/env python3
"""A scripted HTTP/2 server on 127.0.0.1 (prior knowledge, no TLS) for the transport's tests.

Prints "PORT <n>" once listening and runs until standard input closes. Connections are numbered
from 1 in the order accepted. The request path decides the answer:
  /ok             200, body "conn=<n>"
  /echo           200, the request body
  /big/<n>        200, <n> bytes "x" (sent as the client's flow-control windows allow)
  /gather/<k>     held until <k> /gather streams are open on the connection, then each gets
                  200, body "conn=<n>"
  /goaway         GOAWAY (last stream 0, NO_ERROR), then the connection closes
  /refused        RST_STREAM REFUSED_STREAM
  /internal       RST_STREAM INTERNAL_ERROR
  /hold           no answer; the stream stays open
  /graceful/<k>/… 200, body the path; once the connection has answered <k> of them (0: never),
                  a GOAWAY that refuses no stream (last stream 2^31-1, NO_ERROR) follows, and the
                  connection goes on answering every stream the client still opens
"""
import struct

import h2.config
import h2.connection
import h2.events
import h2.errors

from peerloop import loopback_listener, serve_until_stdin_closes


def serve(sock, number):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}  # stream id -> [path, body bytes]
    gathering = []
    pending = {}  # stream id -> bytes still to send
    graceful = [0]  # /graceful answers so far

    def respond(sid, body):
        conn.send_headers(sid, [(":status", "200"), ("content-length", str(len(body)))])
        pending[sid] = body
        flush_data()

    def flush_data():
        for sid in list(pending):
            body = pending[sid]
            while body:
                window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                if window <= 0:
                    break
                conn.send_data(sid, body[:window])
                body = body[window:]
            if body:
                pending[sid] = body
            else:
                del pending[sid]
                conn.end_stream(sid)

    def finish(sid):
        path, body = streams[sid]
        if path == "/ok":
            respond(sid, ("conn=%d" % number).encode())
        elif path == "/echo":
            respond(sid, body)
        elif path.startswith("/big/"):
            respond(sid, b"x" * int(path[5:]))
        elif path.startswith("/gather/"):
            gathering.append(sid)
            if len(gathering) >= int(path[8:]):
                for g in gathering:
                    respond(g, ("conn=%d" % number).encode())
                gathering.clear()
        elif path == "/goaway":
            conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
            sock.sendall(conn.data_to_send())
            raise ConnectionAbortedError()
        elif path == "/refused":
            conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
        elif path == "/internal":
            conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.INTERNAL_ERROR)
        elif path == "/hold":
            pass
        elif path.startswith("/graceful/"):
            respond(sid, path.encode())
            graceful[0] += 1
            if graceful[0] == int(path.split("/")[2]):
                # Written past the library, whose state would refuse the streams that follow.
                sock.sendall(conn.data_to_send())
                payload = struct.pack(">II", 0x7FFFFFFF, 0)
                header = struct.pack(">I", len(payload))[1:] + bytes([0x7, 0]) + struct.pack(">I", 0)
                sock.sendall(header + payload)
        else:
            conn.send_headers(sid, [(":status", "404"), ("content-length", "0")], end_stream=True)

    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    headers = dict((k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
                                   for k, v in event.headers)
                    streams[event.stream_id] = [headers[":path"], b""]
                elif isinstance(event, h2.events.DataReceived):
                    streams[event.stream_id][1] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    finish(event.stream_id)
                elif isinstance(event, h2.events.WindowUpdated):
                    flush_data()
                elif isinstance(event, h2.events.StreamReset):
                    pending.pop(event.stream_id, None)
                    if event.stream_id in gathering:
                        gathering.remove(event.stream_id)
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    except (ConnectionAbortedError, ConnectionResetError, BrokenPipeError, OSError):
        pass
    finally:
        sock.close()


def main():
    listener, _held = loopback_listener(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    serve_until_stdin_closes(listener, serve)


if __name__ == "__main__":
    main()
