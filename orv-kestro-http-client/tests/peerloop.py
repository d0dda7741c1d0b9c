"""The listener and the accept loop of the scripted loopback peers: a port held on both loopback
addresses, and every connection served on a thread of its own, numbered from 1, until the test
closes the peer's stdin."""
import errno
import socket
import sys
import threading


def loopback_listener(backlog=None, host="127.0.0.1"):
    """Returns (listener, held): a socket bound to HOST (127.0.0.1 or ::1) at a port the system
    picks, listening with BACKLOG (only bound when None), and a socket bound to the same port of the
    other loopback address that never listens (None where the machine has no such address). Tests
    reach their peers through the name localhost too, which may resolve to either address first: a
    client is refused at the other address and goes on to HOST, and no other socket can take the
    port at either address while both are held (held has no SO_REUSEADDR, and the listener
    listens). A port the system gives at one address may be taken at the other: it picks again."""
    family, other_family, other_host = ((socket.AF_INET6, socket.AF_INET, "127.0.0.1") if ":" in host
                                        else (socket.AF_INET, socket.AF_INET6, "::1"))
    for _ in range(64):
        listener = socket.socket(family, socket.SOCK_STREAM)
        if backlog is not None:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, 0))
        port = listener.getsockname()[1]
        try:
            held = socket.socket(other_family, socket.SOCK_STREAM)
        except OSError:
            held = None  # no such address family here
        if held is not None:
            try:
                held.bind((other_host, port))
            except OSError as e:
                held.close()
                held = None
                if e.errno == errno.EADDRINUSE:
                    listener.close()
                    continue
                if e.errno != errno.EADDRNOTAVAIL:
                    raise
        if backlog is not None:
            listener.listen(backlog)
        return listener, held
    raise OSError(errno.EADDRINUSE, "no port free at both loopback addresses")


def serve_until_stdin_closes(listener, serve):
    """Calls serve(connection, number) for each accepted connection; returns when stdin closes."""

    def accept():
        number = 0
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            number += 1
            threading.Thread(target=serve, args=(conn, number), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
