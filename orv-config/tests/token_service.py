#!/usr/bin/env python3
"""A scripted token service on 127.0.0.1 for the role-chain and web-identity tests.

Each request is answered with the next scripted step and recorded with a verdict. A step names the
caller it expects: an `AssumeRole` signed with given keys (the signature is recomputed here with
hashlib and hmac from the received bytes and the secret expected for that hop), or an unsigned
`AssumeRoleWithWebIdentity`. A request that does not fit its step is refused with a 403 error
reply; its verdict says why. The service stops after a bounded time or number of requests.

Imported by the tool's end-to-end test (class TokenService), or run as a child of the C++ tests.
As a child it prints "PORT <n>" once listening and reads commands, one per line:
  STEP <status> <key> <secret> <token> <body> [<header name>=<value>]...
                      acknowledged with "OK"; key, secret, token, body and header values are hex,
                      "-" for none (key "-": an unsigned AssumeRoleWithWebIdentity is expected)
  RESET               drops the steps not yet used (acknowledged with "OK")
  QUIT                stops (as does the end of standard input)
and reports each request as "REQ <verdict> <body> <name>=<value>..." (all hex, body "-" when empty)
in the order of arrival, the verdict "ok" for a request that fit its step.
"""
import hashlib
import hmac
import re
import socket
import sys
import threading
import time
import urllib.parse

VERSION = "2011-06-15"
AUTH = re.compile(r"^ORV4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/quelt/orv4_request, "
                  r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


class Step:
    """One scripted reply and the caller it expects: `signer` is (key, secret, token or None) for a
    signed AssumeRole, None for an unsigned AssumeRoleWithWebIdentity."""

    def __init__(self, status=200, body="", headers=(), signer=None):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list(headers)
        self.signer = signer


def error_body(code, message):
    return ("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>"
            "<RequestId>refused</RequestId></ErrorResponse>" % (code, message))


def _mac(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def check(request, step, region):
    """Why the request does not fit the step, or None."""
    h = dict(request["headers"])
    if request["method"] != "POST" or request["target"] != "/":
        return "request line %s %s" % (request["method"], request["target"])
    if h.get("content-type") != "application/x-www-form-urlencoded":
        return "content-type %r" % h.get("content-type")
    if h.get("content-length") != str(len(request["body"])):
        return "content-length %r for %d bytes" % (h.get("content-length"), len(request["body"]))
    try:
        form = urllib.parse.parse_qsl(request["body"].decode(), keep_blank_values=True, strict_parsing=True)
    except (UnicodeDecodeError, ValueError) as e:
        return "form body: %s" % e
    names = [n for n, _ in form]
    if names[:2] != ["Action", "Version"] or form[1][1] != VERSION:
        return "body does not start with Action and Version"
    action = form[0][1]
    if step.signer is None:
        if action != "AssumeRoleWithWebIdentity":
            return "expected AssumeRoleWithWebIdentity, got %s" % action
        for name in ("authorization", "x-vlr-security-token"):
            if name in h:
                return "%s on an unsigned operation" % name
        return None
    if action != "AssumeRole":
        return "expected AssumeRole, got %s" % action
    key, secret, token = step.signer
    auth = AUTH.match(h.get("authorization", ""))
    if not auth:
        return "authorization %r" % h.get("authorization")
    key_id, date, signed_region, signed_list, signature = auth.groups()
    if key_id != key:
        return "signed with key %s, expected %s" % (key_id, key)
    if signed_region != region:
        return "signed for region %s, expected %s" % (signed_region, region)
    if h.get("x-vlr-security-token") != token:
        return "session token %r, expected %r" % (h.get("x-vlr-security-token"), token)
    signed = signed_list.split(";")
    for name in ["content-length", "content-type", "host", "x-vlr-date"] + (["x-vlr-security-token"] if token else []):
        if name not in signed:
            return "%s not signed" % name
    if any(n not in h for n in signed) or not h["x-vlr-date"].startswith(date):
        return "signed headers %s" % signed_list
    canonical = "\n".join(["POST", "/", ""] + ["%s:%s" % (n, " ".join(h[n].split())) for n in signed] +
                          ["", signed_list, hashlib.sha256(request["body"]).hexdigest()])
    scope = "%s/%s/quelt/orv4_request" % (date, region)
    to_sign = "\n".join(["ORV4-HMAC-SHA256", h["x-vlr-date"], scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = _mac(("ORV4" + secret).encode(), date)
    for part in (region, "quelt", "orv4_request"):
        k = _mac(k, part)
    if not hmac.compare_digest(hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest(), signature):
        return "signature does not match the secret of %s" % key
    return None


class TokenService:
    """Serves the scripted steps on 127.0.0.1 until stopped, for at most `seconds` and `limit` requests."""

    def __init__(self, steps=(), region="us-north-1", seconds=60, limit=32, on_request=None, idle_seconds=20):
        self.steps = list(steps)
        self.region = region
        self.requests = []
        self.limit = limit
        self.on_request = on_request
        self.idle_seconds = idle_seconds
        # How each connection ended: "peer" when the client closed it, "service" when it was given up.
        self.endings = []
        self.accepted = 0
        self.lock = threading.Lock()
        self.deadline = time.monotonic() + seconds
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def add(self, step):
        with self.lock:
            self.steps.append(step)

    def reset(self):
        with self.lock:
            self.steps.clear()

    def connection_endings(self, seconds=5):
        """How each accepted connection ended, waiting up to `seconds` for those still open ("open")."""
        end = time.monotonic() + seconds
        while True:
            with self.lock:
                if len(self.endings) >= self.accepted or time.monotonic() >= end:
                    return list(self.endings) + ["open"] * (self.accepted - len(self.endings))
            time.sleep(0.02)

    def verdicts(self):
        with self.lock:
            return [r["verdict"] for r in self.requests]

    def _serve(self):
        while not self.stopped.is_set() and time.monotonic() < self.deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()
        self.sock.close()

    def _connection(self, conn):
        conn.settimeout(self.idle_seconds)
        data = b""
        ending = "service"
        try:
            while time.monotonic() < self.deadline:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        ending = "peer" if not data else "service"
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = []
                for line in lines[1:]:
                    name, value = line.split(":", 1)
                    headers.append((name.strip().lower(), value.strip()))
                length = int(dict(headers).get("content-length", "0"))
                while len(data) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                body, data = data[:length], data[length:]
                request = {"method": method, "target": target, "headers": headers, "body": body}
                with self.lock:
                    if len(self.requests) >= self.limit:
                        return
                    step = self.steps.pop(0) if self.steps else None
                    verdict = check(request, step, self.region) if step else "no step left"
                    request["verdict"] = verdict or "ok"
                    self.requests.append(request)
                    if self.on_request:
                        self.on_request(request)
                if verdict:
                    status, payload, extra = 403, error_body("SignatureDoesNotMatch", "refused").encode(), []
                else:
                    status, payload, extra = step.status, step.body, step.headers
                head = "HTTP/1.1 %d X\r\ncontent-type: text/xml\r\ncontent-length: %d\r\n%s\r\n" % (
                    status, len(payload), "".join("%s: %s\r\n" % h for h in extra))
                conn.sendall(head.encode() + payload)
        except (OSError, ValueError):
            return
        finally:
            conn.close()
            with self.lock:
                self.endings.append(ending)

    def stop(self):
        self.stopped.set()
        self.thread.join(2)


def _unhex(word):
    return b"" if word == "-" else bytes.fromhex(word)


def _hex(data):
    return data.hex() if data else "-"


def main():
    out = threading.Lock()

    def say(line):
        with out:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def report(r):
        say(" ".join(["REQ", _hex(r["verdict"].encode()), _hex(r["body"])] +
                     ["%s=%s" % (n, v.encode().hex()) for n, v in r["headers"]]))

    service = TokenService(on_request=report)
    say("PORT %d" % service.port)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "STEP":
            key, secret, token = (None if w == "-" else _unhex(w).decode() for w in words[2:5])
            headers = [(w.split("=", 1)[0], bytes.fromhex(w.split("=", 1)[1]).decode()) for w in words[6:]]
            service.add(Step(int(words[1]), _unhex(words[5]), headers, (key, secret, token) if key else None))
            say("OK")
        elif words[0] == "RESET":
            service.reset()
            say("OK")
        elif words[0] == "QUIT":
            break
    # The serving threads are daemons: they end with the process.
    service.stopped.set()


if __name__ == "__main__":
    main()
