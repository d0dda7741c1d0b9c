"""The listeners and the accept loop of the scripted loopback peers: a port held on both loopback
addresses and listened on at each one the tests reach the peer at, every connection served on a
thread of its own, numbered from 1, until the test closes the peer's stdin; and the start of a
child peer that binds a port it is given."""
import errno
import os
import select
import socket
import sys
import threading
import time

_found = {}


def has_ipv6_loopback():
    """Whether the machine has the IPv6 loopback address ::1 (a socket can be bound there). A
    machine or container may have none: no IPv6, or none on lo (net.ipv6.conf.lo.disable_ipv6)."""
    if "ipv6" not in _found:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::1", 0))
            _found["ipv6"] = True
        except OSError:
            _found["ipv6"] = False
    return _found["ipv6"]


def localhost_addresses():
    """The loopback addresses ("127.0.0.1", "::1") the name localhost resolves to here, in the order
    a client tries them, of those the machine has. Resolved once, as the HTTP client resolves a name
    (getaddrinfo of either family, without flags), so a hosts file that names ::1 alone, or ::1
    before 127.0.0.1, is seen as the client sees it. An address of another kind is named on standard
    error: no peer listens there, so a client that goes there first is refused, or reaches another
    process."""
    if "localhost" not in _found:
        found = []
        try:
            infos = socket.getaddrinfo("localhost", None, 0, socket.SOCK_STREAM)
        except socket.gaierror as e:
            print("the name localhost does not resolve here: %s" % e, file=sys.stderr)
            infos = []
        for _, _, _, _, sockaddr in infos:
            address = sockaddr[0]
            if address not in ("127.0.0.1", "::1"):
                print("the name localhost names %s here, where no test peer listens (they listen at "
                      "127.0.0.1 and ::1)" % address, file=sys.stderr)
            elif address not in found and (address != "::1" or has_ipv6_loopback()):
                found.append(address)
        _found["localhost"] = found
    return _found["localhost"]


def peer_addresses(host="127.0.0.1"):
    """Where a peer that the tests reach at HOST (127.0.0.1 or ::1) and by the name localhost
    listens: HOST, then every other loopback address localhost names."""
    return [host] + [a for a in localhost_addresses() if a != host]


def localhost_address():
    """The one address at which a peer that can listen at only one, and that the tests reach by the
    name localhost, listens: the first that localhost names (127.0.0.1 when it names none). A client
    tries it first, or is refused at the other, which the test holds, and goes on to it."""
    addresses = localhost_addresses()
    return addresses[0] if addresses else "127.0.0.1"


def bracketed(address):
    """ADDRESS as a URI's host or a server's listening address writes it: "127.0.0.1", "[::1]"."""
    return "[%s]" % address if ":" in address else address


def pick_port():
    """(port, sockets): a port the system picks at 127.0.0.1 that is free at ::1 too, and a socket
    bound to it, not listening, at each loopback address the machine has ({"127.0.0.1": ..., "::1":
    ...}). No other socket can take the port at either address while they are held (they have no
    SO_REUSEADDR). The system passes over ports that closed connections still hold at 127.0.0.1
    (TIME_WAIT, which would refuse a bind there); one taken at ::1 is passed over too."""
    for _ in range(64):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        if not has_ipv6_loopback():
            return port, {"127.0.0.1": v4}
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            v6.bind(("::1", port))
        except OSError as e:
            v6.close()
            v4.close()
            if e.errno == errno.EADDRINUSE:
                continue
            raise
        return port, {"127.0.0.1": v4, "::1": v6}
    raise OSError(errno.EADDRINUSE, "no port free at both loopback addresses")


class Listener:
    """The listening sockets of one port, at one or more loopback addresses: accept() takes the next
    connection at any of them, and raises OSError once close() was called."""

    def __init__(self, socks):
        self.socks = socks
        self.wake, self.woken = os.pipe()

    def getsockname(self):
        return self.socks[0].getsockname()

    def accept(self):
        while True:
            ready, _, _ = select.select(self.socks + [self.wake], [], [])
            if self.wake in ready:
                os.close(self.wake)
                raise OSError(errno.EBADF, "the listener is closed")
            return ready[0].accept()

    def close(self):
        try:
            os.write(self.woken, b"x")
        except OSError:
            return  # closed already
        os.close(self.woken)
        for s in self.socks:
            s.close()


def loopback_listener(backlog=16, host="127.0.0.1", by_name=False):
    """Returns (listener, held): a Listener on a port the system picks, listening with BACKLOG at
    HOST (127.0.0.1 or ::1) and, for a peer the tests reach BY_NAME localhost too, at every other
    loopback address that name names (peer_addresses()); and the socket bound to the same port at
    the remaining loopback address, which never listens (None where there is none). The name
    localhost may resolve to either address first, or to ::1 alone: a client is refused at an
    address where nothing listens and goes on to the next, and no other socket can take the port at
    either address while both are held (held has no SO_REUSEADDR, and the others listen)."""
    if host == "::1" and not has_ipv6_loopback():
        raise OSError(errno.EADDRNOTAVAIL, "no IPv6 loopback (::1) here")
    port, socks = pick_port()
    listening = [socks.pop(a) for a in (peer_addresses(host) if by_name else [host])]
    for s in listening:
        s.listen(backlog)
    return Listener(listening), next(iter(socks.values()), None)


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


def listens_on(pid, port, address="127.0.0.1"):
    """Whether process PID holds the socket that listens on PORT at ADDRESS (127.0.0.1 or ::1). No
    other socket listens there beside it unless both allow it (SO_REUSEPORT), which the peers do not;
    and while the test holds the port at each other address localhost names (start_listening), the
    name localhost reaches that process too."""
    # The kernel's table writes an address as the hexadecimal digits of its 32-bit words in host
    # order.
    v6 = ":" in address
    local = "%s:%04X" % ("00000000000000000000000001000000" if v6 else "0100007F", port)
    with open("/proc/net/tcp6" if v6 else "/proc/net/tcp") as f:
        inodes = {"socket:[%s]" % fields[9] for fields in (line.split() for line in list(f)[1:])
                  if fields[1] == local and fields[3] == "0A"}
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds) if inodes else []
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(fds, name)) in inodes:
                return True
        except OSError:
            pass
    return False


def start_listening(start, name, addresses=None):
    """START(port, addresses) starts a child peer (a subprocess.Popen) to listen on PORT, which was
    free at both loopback addresses a moment ago, at each of ADDRESSES (peer_addresses() when None;
    localhost_address() alone for a peer that listens at one), and returns it; this returns (child,
    port, held) once the child is the one listening at each, HELD the port's sockets at the other
    loopback addresses, which the caller closes once the child has ended. A child that ended instead
    (another process took the port between the pick and the child's bind) is started again on a new
    port, a few times."""
    addresses = peer_addresses() if addresses is None else addresses
    for _ in range(8):
        port, socks = pick_port()
        for address in addresses:
            socks.pop(address).close()
        held = list(socks.values())
        child = start(port, addresses)
        limit = time.monotonic() + 30
        while not all(listens_on(child.pid, port, address) for address in addresses):
            if child.poll() is not None:
                break
            if time.monotonic() > limit:
                child.kill()
                child.wait()
                raise RuntimeError(name + " did not listen within 30 s")
            time.sleep(0.01)
        else:
            return child, port, held
        for s in held:
            s.close()
    raise RuntimeError(name + " ended 8 times instead of listening")
