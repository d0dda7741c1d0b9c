"""The accept loop of the scripted loopback peers: every connection is served on a thread of its
own, numbered from 1, until the test closes the peer's stdin."""
import sys
import threading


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
