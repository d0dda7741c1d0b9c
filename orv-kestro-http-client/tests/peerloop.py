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
    other loopback address that never listens (None where the machine has no ::1). Tests reach
    their peers through the name localhost too, which may resolve to either address first: a client
    is refused at the other address and goes on to HOST, and no other socket can take the port at
    either address while both are held (held has no SO_REUSEADDR, and the listener listens). The
    port is picked at 127.0.0.1, where the system passes over ports that closed connections still
    hold; one that is taken at ::1 is passed over too."""
    for _ in range(64):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        try:
            v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        except OSError:
            if ":" in host:
                raise
            v6 = None  # no IPv6 here
        if v6 is not None:
            if backlog is not None and ":" in host:
                v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                v6.bind(("::1", port))
            except OSError as e:
                v6.close()
                v6 = None
                if e.errno == errno.EADDRINUSE:
                    v4.close()
                    continue
                if e.errno != errno.EADDRNOTAVAIL or ":" in host:
                    raise
        listener, held = (v6, v4) if ":" in host else (v4, v6)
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
