#!/usr/bin/env python3
"""The --cluster-id lookup over HTTPS end to end: the built configure-pkcs11 against the scripted
cluster service of lookup_e2e_test.py behind python3 `ssl`, with server certificates from a test CA
(made by the HTTP client's certs.sh) that the tool trusts through SSL_CERT_FILE; through tinyproxy
with Basic authentication as the HTTPS proxy; and behind nginx, over HTTP/2 and HTTP/1.1. Exit codes, standard error, the received
requests (signature recomputed) and the file bytes are compared exactly.

Usage: lookup_https_e2e_test.py BIN_DIR
"""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lookup_e2e_test as plain  # noqa: E402  (the scripted service and the request checks)
from peerloop import bracketed, start_listening  # noqa: E402  (on the path that lookup_e2e_test set)

BIN = sys.argv[1]
CERTS = tempfile.mkdtemp(prefix="cfg-https-certs-")
subprocess.run(["bash", os.path.join(HERE, "..", "..", "..", "orv-kestro-http-client", "tests", "certs.sh"), CERTS],
               check=True)
CA = os.path.join(CERTS, "ca.pem")
EXISTING = plain.expected_file("pkcs11").replace("10.0.0.7", "10.0.0.8")


class TlsService(plain.Service):
    """The scripted service, each connection first taken through a TLS handshake with LEAF's pair."""

    def __init__(self, script, leaf, host, tls13=False):
        self.host = host
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if tls13:
            self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.ctx.load_cert_chain(os.path.join(CERTS, leaf + ".pem"), os.path.join(CERTS, leaf + ".key"))
        self.handshakes = []
        super().__init__(script)

    @property
    def url(self):
        return "https://%s:%d" % (self.host, self.port)

    def connection(self, conn):
        conn.settimeout(15)
        try:
            conn = self.ctx.wrap_socket(conn, server_side=True)
        except ssl.SSLError as e:
            self.handshakes.append(e.reason)
            conn.close()
            return
        except OSError as e:
            self.handshakes.append(str(e))
            conn.close()
            return
        self.handshakes.append("ok")
        super().connection(conn)


class Strangers:
    """Another process at ::1: it listens at each of PORTS that it can take there and answers every
    connection with a plain HTTP reply. The peers listen at ::1 too where the name localhost names
    it, and hold their ports there otherwise, so it takes none, and the name localhost, which may
    resolve to ::1 first, or to ::1 alone, reaches the peers alone."""

    def __init__(self, ports):
        self.taken = []
        self.socks = []
        for port in ports:
            try:
                s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            except OSError:
                return  # no IPv6 here
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("::1", port))
                s.listen(16)
            except OSError:
                s.close()
                continue
            self.taken.append(port)
            self.socks.append(s)
            threading.Thread(target=self.answer, args=(s,), daemon=True).start()

    @staticmethod
    def answer(sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 8\r\nconnection: close\r\n\r\nstranger")
            except OSError:
                pass
            conn.close()

    def stop(self):
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)  # ends the accept
            except OSError:
                pass
            s.close()


class TinyProxy:
    """tinyproxy on 127.0.0.1, and on ::1 too where the name localhost names it, with Basic
    authentication (user "user", password "pass"), logging each request line to its own file."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cfg-tinyproxy-")
        self.log = os.path.join(self.dir, "log")
        conf = os.path.join(self.dir, "conf")

        def start(port, addresses):
            with open(conf, "w") as f:
                f.write("Port %d\n" % port + "".join("Listen %s\nAllow %s\n" % (a, a) for a in addresses) +
                        "Timeout 10\nMaxClients 8\nBasicAuth user pass\n"
                        "DisableViaHeader Yes\nLogLevel Connect\nLogFile \"%s\"\n" % self.log)
            return subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.child, self.port, self.held = start_listening(start, "tinyproxy")

    def requests(self):
        """The request lines tinyproxy logged."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, errors="replace") as f:
            return [line.split("): ", 1)[1].strip() for line in f if "Request (file descriptor" in line]

    def stop(self):
        self.child.terminate()
        self.child.wait(timeout=30)
        for s in self.held:
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """nginx on 127.0.0.1, and on ::1 too where the name localhost names it, before the plain scripted
    service: TLS with LEAF's pair, HTTP/2 when asked,
    each request passed on with the Host the tool named. Its access log gives each request line with
    the protocol the tool spoke."""

    def __init__(self, leaf, backend_port, http2):
        self.dir = tempfile.mkdtemp(prefix="cfg-nginx-")
        self.log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "nginx.conf")

        def start(port, addresses):
            listen = "".join("    listen %s:%d ssl%s;\n" % (bracketed(a), port, " http2" if http2 else "")
                             for a in addresses)
            with open(conf, "w") as f:
                f.write("master_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\nevents {}\nhttp {\n"
                        "  access_log %s;\n  server {\n%s"
                        "    ssl_certificate %s;\n    ssl_certificate_key %s;\n    location / {\n"
                        "      proxy_pass http://127.0.0.1:%d;\n      proxy_http_version 1.1;\n"
                        "      proxy_set_header Host $http_host;\n    }\n  }\n}\n"
                        % (self.dir, self.dir, self.log, listen,
                           os.path.join(CERTS, leaf + ".pem"), os.path.join(CERTS, leaf + ".key"), backend_port))
            return subprocess.Popen([NGINX, "-p", self.dir, "-e", os.path.join(self.dir, "error.log"), "-c", conf,
                                     "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.child, self.port, self.held = start_listening(start, "nginx")

    def request_lines(self):
        """The request lines of the access log ("POST / HTTP/2.0")."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, errors="replace") as f:
            return [line.split('"')[1] for line in f if line.count('"') >= 2]

    def stop(self):
        self.child.terminate()
        self.child.wait(timeout=30)
        for s in self.held:
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)


NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)

# A failed handshake or tunnel is an I/O failure, tried by the call three times; the endpoint check
# then reports a dispatch failure and the tool stops, leaving the file as it was. The server sees
# the tool's alert naming what it found wrong.
REFUSED = "'Invalid endpoint or region: dispatch failure'\n"
OK = dict(code=0, stderr="", requests=1, handshakes=["ok"])
UNKNOWN_CA = ["TLSV1_ALERT_UNKNOWN_CA"] * 3
BAD_CERTIFICATE = ["SSLV3_ALERT_BAD_CERTIFICATE"] * 3
CASES = [
    dict(name="127.0.0.1, RSA leaf", leaf="rsa", **OK),
    dict(name="127.0.0.1, P-256 leaf", leaf="p256", **OK),
    dict(name="127.0.0.1, Ed25519 leaf", leaf="ed25519", **OK),
    dict(name="localhost, P-256 leaf", leaf="p256", host="localhost", **OK),
    dict(name="localhost, RSA leaf", leaf="rsa", host="localhost", **OK),
    dict(name="a CA nothing trusts", leaf="untrusted", code=64, stderr=REFUSED, requests=0, handshakes=UNKNOWN_CA),
    dict(name="a leaf for another name", leaf="wrong-name", code=64, stderr=REFUSED, requests=0,
         handshakes=BAD_CERTIFICATE),
    dict(name="a leaf for another name, asked by DNS name", leaf="wrong-name", host="localhost", code=64,
         stderr=REFUSED, requests=0, handshakes=BAD_CERTIFICATE),
    dict(name="the test CA not named: the system's roots do not trust it", leaf="p256", ca=None, code=64,
         stderr=REFUSED, requests=0, handshakes=UNKNOWN_CA),
    dict(name="through tinyproxy with credentials", leaf="p256", proxy="user:pass", connects=1, **OK),
    dict(name="through tinyproxy, by DNS name", leaf="rsa", host="localhost", proxy="user:pass", connects=1, **OK),
    dict(name="NO_PROXY sends 127.0.0.1 past the proxy", leaf="p256", proxy="user:pass", no_proxy="127.0.0.1",
         connects=0, **OK),
    # tinyproxy answers 407 to each of the three attempts; no connection reaches the service.
    # nginx in front of the service: HTTP/2 when it offers h2 (the tool's ALPN offer), else HTTP/1.1.
    dict(name="through nginx over HTTP/2", leaf="p256", host="localhost", nginx="POST / HTTP/2.0", **OK),
    dict(name="through nginx over HTTP/2 by address, RSA leaf", leaf="rsa", nginx="POST / HTTP/2.0", **OK),
    dict(name="through nginx without http2", leaf="p256", host="localhost", nginx="POST / HTTP/1.1", **OK),
    # Each 503 closes its connection, so every attempt opens a new one and resumes the first's
    # TLS 1.3 session (a ticket and the PSK binder).
    dict(name="TLS 1.3, 503 and close twice, then 200", leaf="p256", tls13=True,
         script=[plain.reply(503, "", [("connection", "close")])] * 2 + [plain.reply(200, plain.CLUSTERS)],
         code=0, stderr="", requests=3, handshakes=["ok"] * 3),
    dict(name="a wrong proxy password", leaf="p256", proxy="user:nope", connects=3, code=64, stderr=REFUSED,
         requests=0, handshakes=[]),
]


def run_case(case):
    host = case.get("host", "127.0.0.1")
    front = None
    if "nginx" in case:
        service = plain.Service([plain.reply(200, plain.CLUSTERS)])
        service.handshakes = ["ok"]  # nginx's, as far as the service can tell
        front = Nginx(case["leaf"], service.port, case["nginx"].endswith("HTTP/2.0"))
        url, port = "https://%s:%d" % (host, front.port), front.port
    else:
        service = TlsService(case.get("script", [plain.reply(200, plain.CLUSTERS)]), case["leaf"], host,
                             case.get("tls13", False))
        url, port = service.url, service.port
    proxy = TinyProxy() if "proxy" in case else None
    # Another process tries to take every peer's port at ::1 before the tool runs.
    strangers = Strangers([port] + ([service.port] if front else []) + ([proxy.port] if proxy else []))
    home = tempfile.mkdtemp(prefix="cfg-https-e2e-")
    try:
        env = dict(plain.CREDS, HOME=home, ORV_BRENN_METADATA_DISABLED="true", PATH=os.environ.get("PATH", ""))
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        if case.get("ca", CA):
            env["SSL_CERT_FILE"] = case.get("ca", CA)
        if proxy:
            env["HTTPS_PROXY"] = "http://%s@127.0.0.1:%d" % (case["proxy"], proxy.port)
            if "no_proxy" in case:
                env["NO_PROXY"] = case["no_proxy"]
        path = os.path.join(home, "client.cfg")
        with open(path, "w") as f:
            f.write(EXISTING)
        args = [os.path.join(BIN, "configure-pkcs11"), "-p", path, "--cluster-id", plain.CLUSTER, "--region",
                "us-north-1", "--endpoint", url]
        p = subprocess.run(args, env=env, capture_output=True, timeout=40)
        problems = []
        if strangers.taken:
            problems.append("another process took the peers' ports %s at ::1" % strangers.taken)
        if p.returncode != case["code"]:
            problems.append("exit %d, expected %d" % (p.returncode, case["code"]))
        if p.stderr.decode() != case["stderr"]:
            problems.append("stderr %r, expected %r" % (p.stderr.decode(), case["stderr"]))
        if len(service.requests) != case["requests"]:
            problems.append("%d requests, expected %d" % (len(service.requests), case["requests"]))
        # The service may read the tool's last alert just after the tool has ended.
        limit = time.monotonic() + 5
        while len(service.handshakes) < len(case["handshakes"]) and time.monotonic() < limit:
            time.sleep(0.01)
        if service.handshakes != case["handshakes"]:
            problems.append("handshakes %s, expected %s" % (service.handshakes, case["handshakes"]))
        for r in service.requests:
            try:
                plain.check_request(r, "us-north-1", plain.SECRET, None)
            except AssertionError as e:
                problems.append("request: %s" % e)
            if dict(r["headers"]).get("host") != "%s:%d" % (host, port):
                problems.append("host header %r" % dict(r["headers"]).get("host"))
        text = open(path).read()
        want = plain.expected_file("pkcs11") if case["code"] == 0 else EXISTING
        if text != want:
            problems.append("file %r" % text)
        if front and front.request_lines() != [case["nginx"]]:
            problems.append("nginx requests %s, expected %r" % (front.request_lines(), case["nginx"]))
        if proxy:
            connects = [line for line in proxy.requests() if line.startswith("CONNECT ")]
            want_line = "CONNECT %s:%d HTTP/1.1" % (host, service.port)
            expected = case.get("connects", 1)
            if len(connects) != expected or any(line != want_line for line in connects):
                problems.append("tinyproxy requests %s, expected %d of %r" % (connects, expected, want_line))
        return case["name"], problems
    finally:
        strangers.stop()
        service.stop()
        if front:
            front.stop()
        if proxy:
            proxy.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    if not shutil.which("tinyproxy"):
        print("tinyproxy is not installed (scripts/setup.sh installs it)")
        return 1
    if not NGINX:
        print("nginx is not installed (scripts/setup.sh installs it)")
        return 1
    try:
        return plain.run_cases(CASES, run_case, 6)
    finally:
        shutil.rmtree(CERTS, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
