#!/usr/bin/env python3
"""Single sign-on credentials end to end: the built configure-pkcs11 with a profile that signs on,
against scripted services on 127.0.0.1 (the portal, the cluster service, the token service and the
sign-on token service), started and stopped here. The portal checks every request (path, query, bearer token, no signature);
the cluster and token services recompute each signature with hashlib and hmac from the received
bytes and the portal's credentials. Exit codes and standard error are compared exactly, and
standard error never shows the bearer token or a secret key.

Usage: sso_e2e_test.py BIN_DIR
"""
import datetime
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lookup_e2e_test as lookup  # noqa: E402  (the scripted service and the cluster reply)

BIN = sys.argv[1]
SESSION = "my-sso"
START_URL = "https://d-123.portal.example/start"
BEARER = "bearer/tok+en=1"
NEW_BEARER = "refreshed/bearer+2"
CLIENT_SECRET, REFRESH_TOKEN, NEW_REFRESH = "client-secret-1", "refresh-token-1", "refresh-token-2"
PORTAL_KEY, PORTAL_SECRET, PORTAL_TOKEN = "ASIAPORTALKEY", "portal/secret+KEY", "portal-session-token"
ROLE_KEY, ROLE_SECRET, ROLE_TOKEN = "ASIAROLEKEY", "role/secret+KEY", "role-session-token"
ACCOUNT, ROLE = "123456789012", "Admin Role"
PORTAL_TARGET = "/federation/credentials?role_name=Admin%20Role&account_id=123456789012"
SECRETS = (BEARER, NEW_BEARER, CLIENT_SECRET, REFRESH_TOKEN, NEW_REFRESH, PORTAL_SECRET, PORTAL_TOKEN, ROLE_SECRET,
           ROLE_TOKEN)
REFRESHED = lookup.reply(200, json.dumps({"accessToken": NEW_BEARER, "expiresIn": 3600, "refreshToken": NEW_REFRESH,
                                          "tokenType": "Bearer"}))


def portal_ok(expiration=1893456000000):
    return lookup.reply(200, json.dumps({"roleCredentials": {
        "accessKeyId": PORTAL_KEY, "secretAccessKey": PORTAL_SECRET, "sessionToken": PORTAL_TOKEN,
        "expiration": expiration}}))


ASSUME_ROLE_OK = lookup.reply(200, (
    "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>%s</AccessKeyId>"
    "<SecretAccessKey>%s</SecretAccessKey><SessionToken>%s</SessionToken>"
    "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials><AssumedRoleUser><AssumedRoleId>AROA:s</AssumedRoleId>"
    "<Arn>arn:orv:quelt::210987654321:assumed-role/r/s</Arn></AssumedRoleUser></AssumeRoleResult>"
    "</AssumeRoleResponse>") % (ROLE_KEY, ROLE_SECRET, ROLE_TOKEN))


def mac(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def check_signed(r, key_id, secret, token, region, service):
    """A SigV4 request: the signature recomputed over the headers it names, with these keys."""
    h = dict(r["headers"])
    auth = lookup.re.match(r"^ORV4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/orv4_request, "
                           r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$", h.get("authorization", ""))
    assert auth, h.get("authorization")
    got_key, date, got_region, got_service, signed, signature = auth.groups()
    assert (got_key, got_region, got_service) == (key_id, region, service), h["authorization"]
    assert h.get("x-vlr-security-token") == token, h
    path, _, query = r["target"].partition("?")
    canonical = "\n".join([r["method"], path, query] + ["%s:%s" % (n, h[n]) for n in signed.split(";")] +
                          ["", signed, hashlib.sha256(r["body"]).hexdigest()])
    to_sign = "\n".join(["ORV4-HMAC-SHA256", h["x-vlr-date"], "%s/%s/%s/orv4_request" % (date, region, service),
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = mac(("ORV4" + secret).encode(), date)
    for part in (region, service, "orv4_request"):
        k = mac(k, part)
    assert hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest() == signature, "signature mismatch"


def check_portal(r, bearer):
    """Every portal request: an unsigned GET with the role, the account and the bearer token."""
    h = dict(r["headers"])
    assert r["method"] == "GET" and r["target"] == PORTAL_TARGET, (r["method"], r["target"])
    assert r["body"] == b"", r["body"]
    assert h.get("x-vlr-sso_bearer_token") == bearer, h
    for name in ("authorization", "x-vlr-date", "x-vlr-security-token", "x-vlr-content-sha256"):
        assert name not in h, name
    assert " api/sso/1.96.0 " in h.get("x-vlr-user-agent", ""), h


def check_refresh(r):
    """A refresh: an unsigned JSON POST of the cached registration and refresh token."""
    h = dict(r["headers"])
    assert r["method"] == "POST" and r["target"] == "/token", (r["method"], r["target"])
    assert "authorization" not in h, h
    assert json.loads(r["body"]) == {"clientId": "client-1", "clientSecret": CLIENT_SECRET,
                                     "grantType": "refresh_token", "refreshToken": REFRESH_TOKEN}, r["body"]


def iso(seconds_from_now):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


SSO_PROFILE = ("[profile sso]\nsso_session = %s\nsso_account_id = %s\nsso_role_name = %s\n\n"
               "[sso-session %s]\nsso_start_url = %s\nsso_region = eu-west-1\n" % (SESSION, ACCOUNT, ROLE, SESSION,
                                                                               START_URL))
LEGACY_PROFILE = ("[profile sso]\nsso_start_url = %s\nsso_region = eu-west-1\nsso_account_id = %s\n"
                  "sso_role_name = %s\n" % (START_URL, ACCOUNT, ROLE))
ROLE_PROFILE = SSO_PROFILE + ("\n[profile role]\nrole_arn = arn:orv:iam::210987654321:role/r\nsource_profile = sso\n"
                               "region = us-north-1\n")
DISPATCH = lookup.NOTICE_INTERNAL + "'dispatch failure'\n"


def run_case(case):
    """Services: 0 the cluster service, 1 the portal, 2 the token service, 3 the sign-on token service."""
    services = [lookup.Service(case.get("cluster", [])), lookup.Service(case.get("portal", [])),
                lookup.Service(case.get("quelt", [])), lookup.Service(case.get("oidc", []))]
    home = tempfile.mkdtemp(prefix="cfg-sso-e2e-")
    try:
        cache = os.path.join(home, ".orv", "sso", "cache")
        os.makedirs(cache)
        identifier = case.get("identifier", SESSION)
        cache_file = os.path.join(cache, hashlib.sha1(identifier.encode()).hexdigest() + ".json")
        record = {"accessToken": BEARER, "expiresAt": case.get("expires_at", iso(3600))}
        if case.get("registration"):
            record.update({"clientId": "client-1", "clientSecret": CLIENT_SECRET, "refreshToken": REFRESH_TOKEN,
                           "registrationExpiresAt": iso(86400), "region": "eu-west-1", "startUrl": START_URL})
        with open(cache_file, "w") as f:
            f.write(json.dumps(record))
        with open(os.path.join(home, "config"), "w") as f:
            f.write(case["config"])
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "ORV_CONFIG_FILE": os.path.join(home, "config"), "ORV_PROFILE": case.get("profile", "sso"),
               "ORV_ENDPOINT_URL_SSO": services[1].url, "ORV_ENDPOINT_URL_QUELT": services[2].url,
               "ORV_ENDPOINT_URL_SSO_OIDC": services[3].url, "SSL_CERT_FILE": lookup.TRUST}
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        path = os.path.join(home, "client.cfg")
        args = [os.path.join(BIN, "configure-pkcs11"), "-p", path, "--cluster-id", lookup.CLUSTER, "--region",
                "us-north-1", "--endpoint", services[0].url]
        p = subprocess.run(args, env=env, capture_output=True, timeout=40)
        err = p.stderr.decode(errors="replace")
        problems = []
        if p.returncode != case.get("code", 0):
            problems.append("exit %d, expected %d" % (p.returncode, case.get("code", 0)))
        if err != case.get("stderr", ""):
            problems.append("stderr %r, expected %r" % (err, case.get("stderr", "")))
        for secret in SECRETS:
            if secret in err or secret.encode() in p.stdout:
                problems.append("output shows %r" % secret)
        counts = [len(s.requests) for s in services]
        if counts != case["requests"]:
            problems.append("requests %s, expected %s" % (counts, case["requests"]))
        for r in services[1].requests:
            try:
                check_portal(r, case.get("bearer", BEARER))
            except AssertionError as e:
                problems.append("portal request: %s" % e)
        signer = case.get("cluster_signed_by", (PORTAL_KEY, PORTAL_SECRET, PORTAL_TOKEN))
        for r in services[0].requests:
            try:
                check_signed(r, *signer, "us-north-1", "keyvora")
            except AssertionError as e:
                problems.append("cluster request: %s" % e)
        for r in services[2].requests:
            try:
                check_signed(r, PORTAL_KEY, PORTAL_SECRET, PORTAL_TOKEN, "us-north-1", "quelt")
                assert r["body"].startswith(b"Action=AssumeRole&"), r["body"]
            except AssertionError as e:
                problems.append("token service request: %s" % e)
        for r in services[3].requests:
            try:
                check_refresh(r)
            except AssertionError as e:
                problems.append("refresh request: %s" % e)
        if case.get("bearer") == NEW_BEARER:
            # The refreshed record replaced the cache file, private to its owner.
            mode = os.stat(cache_file).st_mode & 0o777
            saved = json.load(open(cache_file))
            if mode != 0o600 or saved.get("accessToken") != NEW_BEARER or saved.get("refreshToken") != NEW_REFRESH:
                problems.append("cache file %o %r" % (mode, saved))
        if p.returncode == 0 and open(path).read() != lookup.expected_file("pkcs11"):
            problems.append("file %r" % open(path).read())
        return case["name"], problems
    finally:
        for s in services:
            s.stop()
        subprocess.run(["rm", "-rf", home])


CASES = [
    dict(name="a session profile signs the lookup with the portal's credentials", config=SSO_PROFILE,
         portal=[portal_ok()], cluster=[lookup.reply(200, lookup.CLUSTERS)], requests=[1, 1, 0, 0]),
    dict(name="the older profile form reads the start URL's cache file and sends an expired token",
         config=LEGACY_PROFILE, identifier=START_URL, expires_at="2020-01-01T00:00:00Z",
         portal=[portal_ok()], cluster=[lookup.reply(200, lookup.CLUSTERS)], requests=[1, 1, 0, 0]),
    dict(name="a role profile over a signing-on source assumes the role with the portal's credentials",
         config=ROLE_PROFILE, profile="role", portal=[portal_ok()], quelt=[ASSUME_ROLE_OK],
         cluster=[lookup.reply(200, lookup.CLUSTERS)], cluster_signed_by=(ROLE_KEY, ROLE_SECRET, ROLE_TOKEN),
         requests=[1, 1, 1, 0]),
    dict(name="a token 200 seconds from expiry is refreshed once, sent and saved", config=SSO_PROFILE,
         expires_at=iso(200), registration=True, oidc=[REFRESHED], bearer=NEW_BEARER, portal=[portal_ok()],
         cluster=[lookup.reply(200, lookup.CLUSTERS)], requests=[1, 1, 0, 1]),
    dict(name="the portal refuses the token", config=SSO_PROFILE,
         portal=[lookup.reply(403, '{"message":"Session token not found or invalid"}',
                              [("x-vlrn-errortype", "UnauthorizedException")])] * 2,
         code=64, stderr=DISPATCH, requests=[0, 2, 0, 0]),
    dict(name="credentials with an unreadable expiration", config=SSO_PROFILE,
         portal=[lookup.reply(200, json.dumps({"roleCredentials": {
             "accessKeyId": PORTAL_KEY, "secretAccessKey": PORTAL_SECRET, "sessionToken": PORTAL_TOKEN,
             "expiration": 1.5}}))] * 2,
         code=64, stderr=DISPATCH, requests=[0, 2, 0, 0]),
]


def main():
    return lookup.run_cases(CASES, run_case, 4)


if __name__ == "__main__":
    sys.exit(main())
