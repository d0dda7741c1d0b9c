#!/usr/bin/env python3
"""The --cluster-id lookup end to end: the built configure-* executables against a scripted service
on 127.0.0.1, started and stopped here. Every request is checked (path, body, headers, the
signature recomputed with hashlib and hmac from the received bytes); exit codes, standard error and
file bytes are compared exactly. Scenarios run side by side, each with its own service and HOME.

Usage: lookup_e2e_test.py BIN_DIR [--slow]   (--slow adds the 10-second deadline case)
"""
import atexit
import concurrent.futures
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "orv-config", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "orv-kestro-http-client",
                                "tests"))
import token_service  # noqa: E402  (the scripted token service, shared with the credential tests)
from peerloop import loopback_listener  # noqa: E402  (a port held at both loopback addresses)

BIN = sys.argv[1]
SLOW = "--slow" in sys.argv[2:]
KEY_ID, SECRET, TOKEN = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "tok/en+1=="
CLUSTER = "cluster-abcd"
BODY = ('{"Filters":{"clusterIds":["%s"]}}' % CLUSTER).encode()
SIGNED = "content-length;content-type;host;x-vlr-date;x-vlr-target;x-vlr-user-agent"
UA = re.compile(r"^orv-sdk-cpp/1\.3\.14 ua/2\.1 api/keyvorav2/1\.99\.0 os/linux lang/cpp/\S+ (m/\S+) md/http#\S+$")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def reply(status=200, body="", headers=()):
    return ("reply", status, body.encode() if isinstance(body, str) else body, list(headers))


def small_trust_bundle():
    """A bundle of one self-signed certificate for SSL_CERT_FILE. The services here speak plain HTTP,
    yet every SDK client the tool builds makes a TLS configuration, and each turns every root it
    trusts into a trust anchor. With the system's bundle that work, in an instrumented build on a
    busy machine, can outlast the 5-second time-out of a credential load (which builds its own
    clients) and turn a lookup into a retried "dispatch failure"."""
    work = tempfile.mkdtemp(prefix="cfg-e2e-trust-")
    atexit.register(shutil.rmtree, work, True)
    path = os.path.join(work, "trust.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=configure e2e trust", "-days", "2", "-keyout", os.path.join(work, "trust.key"),
                    "-out", path], check=True, capture_output=True)
    return path


TRUST = small_trust_bundle()
HANG = ("hang",)


def cut(body):
    return ("cut", 200, body.encode())


def hold(arrived, release, then):
    """Sets the event ARRIVED once the request is in, then waits for the event RELEASE (at most 60 s)
    before it answers with THEN: the run is held in its lookup while the test acts."""
    return ("hold", arrived, release, then)


class Service:
    """Answers each request with the next scripted action and records what it received. A connection
    stays open 15 s after its last request, or until the client closes it when KEEP_OPEN."""

    def __init__(self, script, keep_open=False):
        self.idle = None if keep_open else 15
        self.script = {k: list(v) for k, v in script.items()} if isinstance(script, dict) else list(script)
        self.requests = []
        self.lock = threading.Lock()
        # It listens at ::1 too where the name localhost names it, and holds its port there
        # otherwise: the HTTPS rows reach it by that name.
        self.sock, self.held = loopback_listener(16, by_name=True)
        self.port = self.sock.getsockname()[1]
        self.closed_by_peer = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def connection(self, conn):
        conn.settimeout(self.idle)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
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
                with self.lock:
                    self.requests.append({"method": method, "target": target, "headers": headers, "body": body})
                    if isinstance(self.script, dict):
                        # Routed by "METHOD target"; a route with no reply left is not found.
                        queue = self.script.get("%s %s" % (method, target), [])
                        action = queue.pop(0) if queue else reply(404, "not found")
                    else:
                        action = self.script.pop(0) if self.script else reply(500, "{}")
                if action[0] == "hold":
                    _, arrived, release, action = action
                    arrived.set()
                    release.wait(60)
                if action[0] == "hang":
                    while conn.recv(65536):
                        pass
                    self.closed_by_peer.set()
                    return
                status, payload = action[1], action[2]
                if action[0] == "cut":
                    conn.sendall(b"HTTP/1.1 %d OK\r\ncontent-length: %d\r\n\r\n" % (status, len(payload) + 100) + payload)
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                extra = "".join("%s: %s\r\n" % h for h in action[3])
                conn.sendall(("HTTP/1.1 %d X\r\ncontent-type: application/x-vlr-json-1.1\r\ncontent-length: %d\r\n%s\r\n"
                              % (status, len(payload), extra)).encode() + payload)
                if ("connection", "close") in [(n.lower(), v.lower()) for n, v in action[3]]:
                    return
        except OSError:
            return
        finally:
            conn.close()

    def stop(self):
        self.sock.close()
        if self.held:
            self.held.close()


def mac(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def check_request(r, region, secret, token, key_id=KEY_ID):
    """Every request of the lookup: the JSON 1.1 call and its SigV4 signature. Returns its metrics."""
    h = dict(r["headers"])
    assert r["method"] == "POST" and r["target"] == "/", (r["method"], r["target"])
    assert r["body"] == BODY, r["body"]
    assert h["content-type"] == "application/x-vlr-json-1.1", h
    assert h["x-vlr-target"] == "TovinApiService.DescribeClusters", h
    assert h["content-length"] == "43", h
    assert "x-vlr-content-sha256" not in h, h
    assert UUID4.match(h["vlr-sdk-invocation-id"]), h
    assert re.match(r"^(ttl=\d{8}T\d{6}Z; )?attempt=\d; max=3$", h["vlr-sdk-request"]), h
    assert ("x-vlr-security-token" in h) == (token is not None), h
    signed = SIGNED if token is None else SIGNED.replace("x-vlr-date;", "x-vlr-date;x-vlr-security-token;")
    auth = re.match(r"^ORV4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/keyvora/orv4_request, "
                    r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$", h["authorization"])
    assert auth, h["authorization"]
    _, date, signed_region, signed_list, signature = auth.groups()
    assert auth.group(1) == key_id and signed_region == region and signed_list == signed, h["authorization"]
    assert h["x-vlr-date"].startswith(date), h
    canonical = "\n".join(["POST", "/", ""] + ["%s:%s" % (n, h[n]) for n in signed.split(";")] +
                          ["", signed, hashlib.sha256(r["body"]).hexdigest()])
    to_sign = "\n".join(["ORV4-HMAC-SHA256", h["x-vlr-date"], "%s/%s/keyvora/orv4_request" % (date, region),
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = mac(("ORV4" + secret).encode(), date)
    for part in (region, "keyvora", "orv4_request"):
        k = mac(k, part)
    assert hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest() == signature, "signature mismatch"
    ua = UA.match(h["x-vlr-user-agent"])
    assert ua, h["x-vlr-user-agent"]
    return ua.group(1)


# A reply with duplicates, a degraded HSM, one without an address, an empty address, unknown
# members and a continuation token that is never followed.
CLUSTERS = json.dumps({"Clusters": [{"ClusterId": CLUSTER, "State": "ACTIVE", "Hsms": [
    {"HsmId": "h1", "EniIp": "10.0.0.5", "State": "ACTIVE"},
    {"HsmId": "h2", "EniIp": "10.0.0.7", "State": "ACTIVE"},
    {"HsmId": "h3", "EniIp": "10.0.0.5", "State": "ACTIVE"},
    {"HsmId": "h4", "EniIp": "10.0.0.9", "State": "DEGRADED"},
    {"HsmId": "h5", "State": "ACTIVE"},
    {"HsmId": "h6", "EniIp": "", "State": "ACTIVE", "Future": {"x": [1, {"y": None}]}}]}],
    "Unknown": {"a": [[], {}]}, "NextToken": "next"})
OK_EMPTY = '{"Clusters":[]}'
NOTICE_INTERNAL = ('DescribeClusters call failed with error: CommonApiError(InternalError("dispatch failure")). '
                   "Retrying the call.\n")
NOTICE_RESPONSE = ('DescribeClusters call failed with error: CommonApiError(ResponseError("response error")). '
                   "Retrying the call.\n")


def expected_file(kind):
    """The file a lookup of 10.0.0.5 and 10.0.0.7 writes into the client kind's template."""
    server = '          {\n            "hostname": "%s",\n            "port": 2223,\n            "enable": true\n          }'
    return ('{\n  "clusters": [\n    {\n      "type": "hsm1",\n      "cluster": {\n'
            '        "hsm_ca_file": "/opt/keyvora/etc/customerCA.crt",\n        "cluster_id": "%s",\n'
            '        "servers": [\n%s,\n%s\n        ]\n      }\n    }\n  ],\n  "logging": {\n'
            '    "log_type": "file",\n    "log_file": "/opt/keyvora/run/keyvora-%s.log",\n'
            '    "log_level": "info",\n    "log_interval": "daily"\n  }\n}'
            % (CLUSTER, server % "10.0.0.5", server % "10.0.0.7", kind))


def run_case(case):
    services = [Service(script) for script in case.get("scripts", [[]])]
    quelt = token_service.TokenService(case.get("quelt", []), region=case.get("region", "us-north-1"), seconds=60)
    home = tempfile.mkdtemp(prefix="cfg-e2e-")
    try:
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "SSL_CERT_FILE": TRUST}
        asan = os.environ.get("ASAN_OPTIONS")
        if asan:
            env["ASAN_OPTIONS"] = asan
        if case.get("imds"):
            # The metadata service is a scripted one here, so the chains may reach it.
            del env["ORV_BRENN_METADATA_DISABLED"]
        urls = [s.url for s in services]
        for k, v in case.get("env", {}).items():
            env[k] = v.format(*urls, home=home, quelt=quelt.url)
        for name, text in case.get("files", {}).items():
            with open(os.path.join(home, name), "w") as f:
                f.write(text.format(*urls, home=home, quelt=quelt.url))
        for name, target in case.get("links", {}).items():
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            os.symlink(target, os.path.join(home, name))
        path = os.path.join(home, "client.cfg")
        if "existing" in case:
            with open(path, "w") as f:
                f.write(case["existing"])
        args = [os.path.join(BIN, case.get("exe", "configure-pkcs11"))] + case.get("pre", []) + [
            "-p", path, "--cluster-id", CLUSTER] + [a.format(*urls) for a in case.get("args", [])]
        p = subprocess.run(args, env=env, capture_output=True, timeout=40)
        err = p.stderr.decode()
        problems = []
        if p.returncode != case.get("code", 64):
            problems.append("exit %d, expected %d" % (p.returncode, case.get("code", 64)))
        if err != case["stderr"]:
            problems.append("stderr %r, expected %r" % (err, case["stderr"]))
        requests = services[0].requests if services else []
        if "requests" in case and len(requests) != case["requests"]:
            problems.append("%d requests, expected %d" % (len(requests), case["requests"]))
        region = case.get("region", "us-north-1")
        metrics = set()
        for r in requests:
            try:
                metrics.add(check_request(r, region, case.get("secret", SECRET), case.get("token"),
                                          case.get("key", KEY_ID)))
            except AssertionError as e:
                problems.append("request: %s" % e)
        verdicts = quelt.verdicts()
        if verdicts != ["ok"] * len(case.get("quelt", [])):
            problems.append("token service verdicts %s" % verdicts)
        # The tool ends without waiting for the token service to drop its idle connections.
        endings = quelt.connection_endings()
        if any(e != "peer" for e in endings):
            problems.append("token service connections ended %s" % endings)
        for r, pattern in zip(quelt.requests, case.get("quelt_bodies", [])):
            if not re.fullmatch(pattern, r["body"].decode()):
                problems.append("token service body %r" % r["body"])
        if "metrics" in case and requests and metrics != {case["metrics"]}:
            problems.append("metrics %s, expected %s" % (metrics, case["metrics"]))
        ids = [dict(r["headers"])["vlr-sdk-invocation-id"] for r in requests]
        attempts = [dict(r["headers"])["vlr-sdk-request"].split("attempt=")[1] for r in requests]
        for i, a in enumerate(attempts):
            # A new call starts at attempt 1 with a new id; retries keep the id.
            if a.startswith("1;"):
                if i and ids[i] in ids[:i]:
                    problems.append("invocation id reused by a new call")
            elif i == 0 or ids[i] != ids[i - 1]:
                problems.append("retry without the call's invocation id")
        if "attempts" in case and attempts != case["attempts"]:
            problems.append("attempts %s, expected %s" % (attempts, case["attempts"]))
        if "addresses" in case:
            text = open(path).read() if os.path.exists(path) else None
            if text != expected_file(case.get("exe", "configure-pkcs11").split("configure-", 1)[1]):
                problems.append("file %r" % text)
        elif "existing" in case:
            if open(path).read() != case["existing"]:
                problems.append("file changed on failure")
        elif p.returncode != 0 and os.path.exists(path) and case.get("pre") is None:
            problems.append("file written on failure")
        if "meta" in case:
            seen = services[1].requests
            lines = sorted(set("%s %s" % (r["method"], r["target"]) for r in seen))
            if lines != sorted(case["meta"]):
                problems.append("metadata requests %s, expected %s" % (lines, case["meta"]))
            for r in seen:
                h = dict(r["headers"])
                if r["method"] == "PUT":
                    if h.get(META_TTL) != "21600" or META_TOKEN in h:
                        problems.append("token request headers %s" % h)
                elif h.get(META_TOKEN) != "meta-tok":
                    problems.append("metadata request without the session token: %s" % h)
        if "source" in case:
            # The credentials source's own service: one request, as the provider sends it.
            method, target, auth = case["source"]
            seen = services[1].requests
            if len(seen) != 1:
                problems.append("%d credentials requests, expected 1" % len(seen))
            else:
                h = dict(seen[0]["headers"])
                if (seen[0]["method"], seen[0]["target"], h.get("authorization"), h.get("accept")) != (
                        method, target, auth, "application/json"):
                    problems.append("credentials request %r" % seen[0])
        if case.get("closed"):
            if not services[0].closed_by_peer.wait(30):
                problems.append("connection not closed by the tool")
        return case["name"], problems
    finally:
        for s in services:
            s.stop()
        quelt.stop()
        subprocess.run(["rm", "-rf", home])


CREDS = {"ORV_ACCESS_KEY_ID": KEY_ID, "ORV_SECRET_ACCESS_KEY": SECRET}
META_TTL, META_TOKEN = "x-orv-brenn-metadata-token-ttl-seconds", "x-orv-brenn-metadata-token"
META_DOC = json.dumps({"Code": "Success", "LastUpdated": "2026-01-01T00:00:00Z", "Type": "ORV-HMAC",
                       "AccessKeyId": KEY_ID, "SecretAccessKey": SECRET, "Token": TOKEN,
                       "Expiration": "2099-01-01T00:00:00Z"})
META_PATHS = ["PUT /latest/api/token", "GET /latest/meta-data/placement/region",
              "GET /latest/meta-data/iam/security-credentials/", "GET /latest/meta-data/iam/security-credentials/role-a"]
# Each metadata provider has its own client and so its own token.
META_ROUTES = {"PUT /latest/api/token": [reply(200, "meta-tok", [(META_TTL, "21600")])] * 4,
               "GET /latest/meta-data/placement/region": [reply(200, "xx-meta-1")] * 4,
               "GET /latest/meta-data/iam/security-credentials/": [reply(200, "role-a")] * 4,
               "GET /latest/meta-data/iam/security-credentials/role-a": [reply(200, META_DOC)] * 4}
TO = ["--region", "us-north-1", "--endpoint", "{0}"]
CASES = [
    dict(name="success", scripts=[[reply(200, CLUSTERS)]], env=CREDS, args=TO, code=0, stderr="",
         addresses=["10.0.0.5", "10.0.0.7"], requests=1, metrics="m/E,N,g", attempts=["1; max=3"]),
    dict(name="success with a session token", scripts=[[reply(200, CLUSTERS)]],
         env=dict(CREDS, ORV_SESSION_TOKEN=TOKEN), token=TOKEN, args=TO, code=0, stderr="",
         addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    dict(name="add-cluster under configure-cli", exe="configure-cli", pre=["add-cluster"],
         scripts=[[reply(200, CLUSTERS)]], env=CREDS, args=TO, code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"]),
    dict(name="profile files give credentials, region and endpoint", scripts=[[reply(200, OK_EMPTY)]],
         env={"ORV_CONFIG_FILE": "{home}/config", "ORV_SHARED_CREDENTIALS_FILE": "{home}/credentials",
              "ORV_PROFILE": "lookup"},
         files={"config": "[profile lookup]\nregion = xx-test-2\nservices = svc\n\n[services svc]\nkeyvora-v2 =\n"
                          "  endpoint_url = {0}\n",
                "credentials": "[lookup]\norv_access_key_id = %s\norv_secret_access_key = %s\n" % (KEY_ID, SECRET)},
         region="xx-test-2", metrics="m/E,N,n",
         stderr="Unable to find 'cluster-abcd' in 'xx-test-2'. Verify the cluster id and the region.\n",
         requests=1),
    dict(name="--endpoint beats the variables", scripts=[[reply(200, CLUSTERS)], []],
         env=dict(CREDS, ORV_ENDPOINT_URL_KEYVORA_V2="{1}", ORV_ENDPOINT_URL="{1}"), args=TO, code=0, stderr="",
         addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    dict(name="the service variable beats the global one", scripts=[[reply(200, CLUSTERS)], []],
         env=dict(CREDS, ORV_ENDPOINT_URL_KEYVORA_V2="{0}", ORV_ENDPOINT_URL="{1}"), args=["--region", "us-north-1"],
         code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    dict(name="the global variable", scripts=[[reply(200, CLUSTERS)]], env=dict(CREDS, ORV_ENDPOINT_URL="{0}"),
         args=["--region", "us-north-1"], code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    dict(name="two clusters", scripts=[[reply(200, '{"Clusters":[{},{}]}')]], env=CREDS, args=TO,
         stderr="Expected only one cluster but received 2.\n", requests=1),
    dict(name="no clusters member", scripts=[[reply(200, "{}")]], env=CREDS, args=TO,
         stderr="'Invalid DescribeClusters response.'\n", requests=1),
    dict(name="no active HSM", scripts=[[reply(200, '{"Clusters":[{"Hsms":[{"HsmId":"a","EniIp":"10.0.0.1",'
                                                     '"State":"DEGRADED"}]}]}')]], env=CREDS, args=TO,
         stderr="'There must be at least one non-deleted hsm in the cluster.'\n", requests=1),
    dict(name="unknown error code", scripts=[[reply(400, '{"__type":"Nope:x"}')]], env=CREDS, args=TO,
         stderr="'unhandled error (Nope)'\n", requests=1),
    dict(name="internal failure, three attempts",
         scripts=[[reply(500, '{"__type":"KeyvoraInternalFailureException","message":"inside"}')] * 3], env=CREDS,
         args=TO, stderr="'KeyvoraInternalFailureException: inside'\n", requests=3,
         attempts=["1; max=3", "2; max=3", "3; max=3"]),
    dict(name="HSM without HsmId", scripts=[[reply(200, '{"Clusters":[{"Hsms":[{"EniIp":"10.0.0.1"}]}]}')]],
         env=CREDS, args=TO, stderr="'unhandled error'\n", requests=1),
    dict(name="array reply", scripts=[[reply(200, "[]")]], env=CREDS, args=TO, stderr="'unhandled error'\n",
         requests=1),
    dict(name="html error", scripts=[[reply(400, "<html>")]], env=CREDS, args=TO, stderr="'unhandled error'\n",
         requests=1),
    dict(name="503 then success", scripts=[[reply(503), reply(200, CLUSTERS)]], env=CREDS, args=TO, code=0,
         stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=2, attempts=["1; max=3", "2; max=3"]),
    dict(name="throttled with retry-after, then success",
         scripts=[[reply(400, '{"__type":"ThrottlingException"}', [("x-vlr-retry-after", "200")]),
                   reply(200, CLUSTERS)]], env=CREDS, args=TO, code=0, stderr="",
         addresses=["10.0.0.5", "10.0.0.7"], requests=2),
    dict(name="always throttled", scripts=[[reply(400, '{"__type":"ThrottlingException"}')] * 3], env=CREDS,
         args=TO, stderr="'unhandled error (ThrottlingException)'\n", requests=3),
    dict(name="body cut short", scripts=[[cut('{"Clusters":[')] * 6], env=CREDS, args=TO,
         stderr=NOTICE_RESPONSE + "'response error'\n", requests=6),
    dict(name="closed port", scripts=[[]], env=CREDS, args=["--region", "us-north-1", "--endpoint",
                                                            "http://127.0.0.1:1"],
         stderr="'Invalid endpoint or region: dispatch failure'\n"),
    dict(name="unreadable custom partition file", scripts=[[]],
         env=dict(CREDS, KESTRO_CLIENT_SDK_CUSTOM_PARTITION="{home}/missing.json"), args=TO,
         stderr=NOTICE_INTERNAL + "'dispatch failure'\n", requests=0),
    dict(name="environment keys beat profile keys", scripts=[[reply(200, CLUSTERS)]],
         env=dict(CREDS, ORV_SHARED_CREDENTIALS_FILE="{home}/credentials"),
         files={"credentials": "[default]\norv_access_key_id = AKIDPROFILE\norv_secret_access_key = wrong\n"},
         args=TO, code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    dict(name="no credentials anywhere", scripts=[[]], args=TO, requests=0,
         stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="max attempts 0 in the environment stops before the call", scripts=[[]],
         env=dict(CREDS, ORV_MAX_ATTEMPTS="0"), args=TO, requests=0,
         stderr="invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to an integer "
                "greater than or equal to one.. source: global environment variable key: `ORV_MAX_ATTEMPTS`\n"),
    dict(name="an unreadable max_attempts in the selected profile stops before the call", scripts=[[]],
         env=dict(CREDS, ORV_CONFIG_FILE="{home}/config", ORV_PROFILE="dev"),
         files={"config": "[profile dev]\nmax_attempts = x\n"}, args=TO, requests=0,
         stderr="failed to parse max attempts. source: global profile (`dev`) key: `max_attempts`\n"),
    dict(name="region from ORV_REGION", scripts=[[reply(200, OK_EMPTY)]],
         env=dict(CREDS, ORV_REGION="xx-test-3", ORV_DEFAULT_REGION="xx-test-4", ORV_ENDPOINT_URL="{0}"),
         region="xx-test-3", requests=1,
         stderr="Unable to find 'cluster-abcd' in 'xx-test-3'. Verify the cluster id and the region.\n"),
    dict(name="region from ORV_DEFAULT_REGION", scripts=[[reply(200, OK_EMPTY)]],
         env=dict(CREDS, ORV_DEFAULT_REGION="xx-test-4", ORV_ENDPOINT_URL="{0}"), region="xx-test-4", requests=1,
         stderr="Unable to find 'cluster-abcd' in 'xx-test-4'. Verify the cluster id and the region.\n"),
    dict(name="--region beats the environment", scripts=[[reply(200, OK_EMPTY)]],
         env=dict(CREDS, ORV_REGION="xx-test-3", ORV_ENDPOINT_URL="{0}"), args=["--region", "xx-test-5"],
         region="xx-test-5", requests=1,
         stderr="Unable to find 'cluster-abcd' in 'xx-test-5'. Verify the cluster id and the region.\n"),
    dict(name="no region anywhere gives the built-in one", scripts=[[reply(200, OK_EMPTY)]],
         env=dict(CREDS, ORV_ENDPOINT_URL="{0}"), requests=1,
         stderr="Unable to find 'cluster-abcd' in 'us-north-1'. Verify the cluster id and the region.\n"),
]
CASES += [
    dict(name="credentials and region from the metadata service", imds=True,
         scripts=[[reply(200, CLUSTERS)], META_ROUTES],
         env={"ORV_BRENN_METADATA_SERVICE_ENDPOINT": "{1}", "ORV_ENDPOINT_URL": "{0}"}, token=TOKEN,
         region="xx-meta-1", code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1, meta=META_PATHS),
    dict(name="the metadata service switched off is never asked", scripts=[[], []],
         env={"ORV_BRENN_METADATA_SERVICE_ENDPOINT": "{1}"}, requests=0, meta=[],
         stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
]
# No keys in the environment or a profile: the container endpoint and a credential process each
# supply the keys and the session token the request is signed with.
CONTAINER_CREDS = json.dumps({"Code": "Success", "AccessKeyId": KEY_ID, "SecretAccessKey": SECRET, "Token": TOKEN,
                              "Expiration": "2099-01-01T00:00:00Z"})
CASES += [
    dict(name="container endpoint with a token file", scripts=[[reply(200, CLUSTERS)], [reply(200, CONTAINER_CREDS)]],
         env={"ORV_CONTAINER_CREDENTIALS_FULL_URI": "{1}/v2/creds?id=7",
              "ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE": "{home}/token"},
         files={"token": "Bearer c0ntainer/t0ken=="}, token=TOKEN, args=TO, code=0, stderr="",
         addresses=["10.0.0.5", "10.0.0.7"], requests=1,
         source=("GET", "/v2/creds?id=7", "Bearer c0ntainer/t0ken==")),
    dict(name="profile credential_process", scripts=[[reply(200, CLUSTERS)]],
         env={"ORV_CONFIG_FILE": "{home}/config"},
         files={"config": "[default]\ncredential_process = sh {home}/creds.sh --secret hunter2\n",
                "creds.sh": "printf '%s' '{{\"Version\": 1, \"AccessKeyId\": \"%s\", \"SecretAccessKey\": \"%s\", "
                            "\"SessionToken\": \"%s\", \"Expiration\": \"2099-01-01T00:00:00+02:00\"}}'\n"
                            % ("%s", KEY_ID, SECRET, TOKEN)},
         token=TOKEN, args=TO, code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1),
]
CODES = [("KeyvoraAccessDeniedException", "denied"), ("KeyvoraInternalFailureException", None),
         ("KeyvoraInvalidRequestException", "bad"), ("KeyvoraServiceException", "svc"), ("KeyvoraTagException", "tag")]
for code, message in CODES:
    body = {"__type": "ns#" + code}
    if message:
        body["message"] = message
    CASES.append(dict(name="service error " + code, scripts=[[reply(400, json.dumps(body))]], env=CREDS, args=TO,
                      stderr="'%s%s'\n" % (code, ": " + message if message else ""), requests=1))

# Credentials from the token service: a role profile selected by ORV_PROFILE, or web identity from
# the environment. The lookup is then signed with the assumed role's keys and session token.
ROLE_KEY, ROLE_SECRET, ROLE_TOKEN = "ASIAROLEKEY", "role/secret+1", "role-token/=="
ROLE_ENV = {"ORV_CONFIG_FILE": "{home}/config", "ORV_PROFILE": "lookup-role", "ORV_ENDPOINT_URL_QUELT": "{quelt}",
            "ORV_REGION": "us-north-1"}
ROLE_FILES = {"config": "[profile lookup-role]\nrole_arn = arn:orv:iam::123456789012:role/lookup\n"
                        "source_profile = base\n\n[profile base]\norv_access_key_id = %s\n"
                        "orv_secret_access_key = %s\n" % (KEY_ID, SECRET)}
WEB_ENV = {"ORV_ROLE_ARN": "arn:orv:iam::123456789012:role/web", "ORV_WEB_IDENTITY_TOKEN_FILE": "{home}/token",
           "ORV_ENDPOINT_URL_QUELT": "{quelt}"}
WEB_FILES = {"token": "eyJ.web.token\n"}
ROLE_BODY = (r"Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A123456789012%3Arole%2Flookup"
             r"&RoleSessionName=assume-role-from-profile-\d{13}")
WEB_BODY = (r"Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A123456789012"
            r"%3Arole%2Fweb&RoleSessionName=web-identity-token-\d{13}&WebIdentityToken=eyJ.web.token%0A")


def quelt_reply(operation, key=ROLE_KEY, secret=ROLE_SECRET, token=ROLE_TOKEN):
    return ("<%sResponse><%sResult><Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
            "<SessionToken>%s</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
            "<AssumedRoleUser><AssumedRoleId>AROA:s</AssumedRoleId><Arn>arn:orv:quelt::123456789012:assumed-role/"
            "r/s</Arn></AssumedRoleUser></%sResult></%sResponse>" % (operation, operation, key, secret, token,
                                                                     operation, operation))


def quelt_error(code, message="M"):
    return token_service.error_body(code, message)


BY_BASE = (KEY_ID, SECRET, None)
CASES += [
    dict(name="a role profile named by ORV_PROFILE", env=ROLE_ENV, files=ROLE_FILES, args=TO,
         quelt=[token_service.Step(200, quelt_reply("AssumeRole"), signer=BY_BASE)], quelt_bodies=[ROLE_BODY],
         scripts=[[reply(200, CLUSTERS)]], key=ROLE_KEY, secret=ROLE_SECRET, token=ROLE_TOKEN, code=0, stderr="",
         addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    dict(name="web identity from the environment", env=WEB_ENV, files=WEB_FILES, args=TO,
         quelt=[token_service.Step(200, quelt_reply("AssumeRoleWithWebIdentity"))], quelt_bodies=[WEB_BODY],
         scripts=[[reply(200, CLUSTERS)]], key=ROLE_KEY, secret=ROLE_SECRET, token=ROLE_TOKEN, code=0, stderr="",
         addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    # A failed credentials load fails the lookup's call, which the tool tries once more: two token
    # service calls, then the tool's own message; the file is left as it was.
    dict(name="the role is refused", env=ROLE_ENV, files=ROLE_FILES, args=TO, existing=expected_file("pkcs11"),
         quelt=[token_service.Step(403, quelt_error("AccessDenied", "not allowed"), signer=BY_BASE)] * 2,
         scripts=[[]], requests=0, stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="an expired base token", env=ROLE_ENV, files=ROLE_FILES, args=TO,
         quelt=[token_service.Step(400, quelt_error("ExpiredTokenException"), signer=BY_BASE)] * 2,
         scripts=[[]], requests=0, stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="a rejected web identity token", env=WEB_ENV, files=WEB_FILES, args=TO,
         existing=expected_file("pkcs11"),
         quelt=[token_service.Step(400, quelt_error("InvalidIdentityToken", "bad token"))] * 2,
         scripts=[[]], requests=0, stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="a reply without credentials", env=ROLE_ENV, files=ROLE_FILES, args=TO,
         quelt=[token_service.Step(200, "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>",
                                   signer=BY_BASE)] * 2,
         scripts=[[]], requests=0, stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="a role profile whose credential source is the metadata service", imds=True,
         env=dict(ROLE_ENV, ORV_BRENN_METADATA_SERVICE_ENDPOINT="{1}"), args=TO,
         files={"config": "[profile lookup-role]\nrole_arn = arn:orv:iam::123456789012:role/lookup\n"
                          "credential_source = BrennInstanceMetadata\n"},
         quelt=[token_service.Step(200, quelt_reply("AssumeRole"), signer=(KEY_ID, SECRET, TOKEN))],
         quelt_bodies=[ROLE_BODY], scripts=[[reply(200, CLUSTERS)], META_ROUTES], key=ROLE_KEY, secret=ROLE_SECRET,
         token=ROLE_TOKEN, code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1,
         meta=[m for m in META_PATHS if "placement" not in m]),
    dict(name="an empty token service endpoint variable", env=dict(ROLE_ENV, ORV_ENDPOINT_URL_QUELT=""),
         files=ROLE_FILES, args=TO, existing=expected_file("pkcs11"), scripts=[[]], requests=0,
         stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="an empty cluster service endpoint variable", env=dict(CREDS, ORV_ENDPOINT_URL_KEYVORA_V2=""),
         args=["--region", "us-north-1"], existing=expected_file("pkcs11"), scripts=[[]], requests=0,
         stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
]

# Files the SDK reads that cannot be held in memory (/dev/zero), read by a copy of the tool whose
# allocations above 16 MB fail as they fail in a process out of address space: each source fails
# as a read of it fails, and the run ends with the tool's own message or goes on without the file.
LIMITED = {"ORV_TEST_LARGEST_ALLOCATION": str(16 << 20)}
SSO_CONFIG = ("[default]\nsso_session = dev\nsso_account_id = 123456789012\nsso_role_name = r\n\n"
              "[sso-session dev]\nsso_start_url = https://start.example/\nsso_region = us-north-1\n")
CASES += [
    dict(name="a web identity token file that cannot be held", exe="limited-configure-pkcs11",
         env=dict(WEB_ENV, **LIMITED, ORV_WEB_IDENTITY_TOKEN_FILE="/dev/zero"), args=TO, scripts=[[]], requests=0,
         stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="a container token file that cannot be held", exe="limited-configure-pkcs11",
         env=dict(LIMITED, ORV_CONTAINER_CREDENTIALS_FULL_URI="{1}/v2/creds",
                  ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE="/dev/zero"), args=TO, scripts=[[], []], requests=0,
         meta=[], stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="a sign-on cache file that cannot be held", exe="limited-configure-pkcs11",
         env=dict(LIMITED, ORV_CONFIG_FILE="{home}/config"), files={"config": SSO_CONFIG},
         links={".orv/sso/cache/%s.json" % hashlib.sha1(b"dev").hexdigest(): "/dev/zero"}, args=TO, scripts=[[]],
         requests=0, stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="a custom partition file that cannot be held", exe="limited-configure-pkcs11",
         env=dict(CREDS, **LIMITED, KESTRO_CLIENT_SDK_CUSTOM_PARTITION="/dev/zero"), args=TO, scripts=[[]], requests=0,
         stderr=NOTICE_INTERNAL + "'dispatch failure'\n"),
    dict(name="a config file that cannot be held is passed over", exe="limited-configure-pkcs11",
         env=dict(CREDS, **LIMITED, ORV_CONFIG_FILE="/dev/zero"), scripts=[[reply(200, CLUSTERS)]], args=TO, code=0,
         stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1),
    dict(name="a credentials file that cannot be held is passed over", exe="limited-configure-pkcs11",
         env=dict(CREDS, **LIMITED, ORV_SHARED_CREDENTIALS_FILE="/dev/zero"), scripts=[[reply(200, CLUSTERS)]], args=TO,
         code=0, stderr="", addresses=["10.0.0.5", "10.0.0.7"], requests=1),
]

if SLOW:
    # One request: the sent request body counts as a finished upload, so the silent reply is
    # waited for until the deadline.
    CASES.append(dict(name="never answers", scripts=[[HANG, HANG]], env=CREDS, args=TO,
                      stderr="'Keyvora API call timed out.'\n", closed=True, requests=1))


def run_cases(cases, run_case, workers):
    """Runs every case on `workers` threads (run_case gives its name and its problems), prints each
    outcome and a count, and gives the exit status: 1 when any case failed."""
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for name, problems in pool.map(run_case, cases):
            if problems:
                failed += 1
                print("FAIL %s:\n  %s" % (name, "\n  ".join(problems)))
            else:
                print("ok   %s" % name)
    print("%d of %d scenarios failed" % (failed, len(cases)))
    return 1 if failed else 0


def main():
    return run_cases(CASES, run_case, 8)


if __name__ == "__main__":
    sys.exit(main())
