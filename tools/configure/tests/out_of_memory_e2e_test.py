#!/usr/bin/env python3
"""Memory that runs out, end to end: limited-configure-pkcs11 (allocations above 256 KiB refused, but
for the first K of them) with one value of 384 KiB that the run reads and copies. Each row runs
once for every K from 0 until a run succeeds, so that every copy of the value is, in one run, the
one that fails. No run aborts.

In a lookup the value is a session token in the credentials file, from credential_process or in a
token service reply, the access token of a sign-on cache, a token in a container credentials reply,
an HSM id in the cluster reply. Every run ends with the file written (0), or with the lookup failed
(64): the memory text, or the failure of a source whose file or reply could not be held or parsed
(a first call failed so and tried again may then run out of memory). None waits for the services,
which keep their connections open until the client closes them.

Over HTTPS (the cluster service behind TLS, as in lookup_https_e2e_test.py), the crypto libraries'
requests above 4 KiB are refused instead (libcrypto's, libssl's and ORV-LC's), but for the first K:
the TLS set-up and the handshake meet memory that runs out from each of those requests on. Every run
ends with the file written (0), or with the lookup failed (64): the memory text when the TLS set-up
ran out, the failed handshakes' dispatch failure when a handshake did.

In the configuration file the value is a path that the configuration holds, in a file that the
run replaces or rewrites in place. Every run ends with the edit written (0), or leaves the file as
it was, nothing beside it, with the text of the step that ran out of memory: the read as a text
that does not read (66), the rendering of the edited configuration as one that cannot be turned
into text (65), the old text of an in-place write as a write that cannot go in (65), any other
step with the memory text unquoted and the step's code (65 for the edit).

A lookup also runs once for each N below a bound with the main thread's N-th request to operator new
refused, whatever its size (that one alone, or that one and every later one): the entry's own
requests before the run has its handlers (the standard streams, the cluster service, the arguments,
the executable's name), the run time's, the main flow's frames and the first of the command line's.
Every run ends with the memory text unquoted, once, and exit 64 (an argument that cannot be read),
or, when the one refused request could be done without, as a lookup does; a run time that cannot be
built ends the process with its own message.

Usage: out_of_memory_e2e_test.py BIN_DIR
"""
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lookup_e2e_test as lookup  # noqa: E402  (the scripted service and the cluster reply)
import lookup_https_e2e_test as https  # noqa: E402  (the service behind TLS, the test CA)

BIN = sys.argv[1]
LARGEST = 256 << 10
LARGE = "L" * (384 << 10)  # held once past the bound, refused when copied once more
MAX_GRANTED = 60
MEMORY = "'Cannot allocate memory (os error 12)'\n"
# A source whose file or reply could not be held or parsed fails the call, which is tried once more.
SOURCE_FAILED = lookup.NOTICE_INTERNAL + "'dispatch failure'\n"
FAILED = (MEMORY, lookup.NOTICE_INTERNAL + MEMORY, SOURCE_FAILED)
SESSION = "oom-sso"

SSO_CONFIG = ("[default]\nsso_session = %s\nsso_account_id = 123456789012\nsso_role_name = r\n\n"
              "[sso-session %s]\nsso_start_url = https://start.example/\nsso_region = us-north-1\n"
              % (SESSION, SESSION))
PORTAL_REPLY = json.dumps({"roleCredentials": {"accessKeyId": lookup.KEY_ID, "secretAccessKey": lookup.SECRET,
                                               "sessionToken": lookup.TOKEN, "expiration": 4102444800000}})
CACHE_FILE = ".orv/sso/cache/%s.json" % hashlib.sha1(SESSION.encode()).hexdigest()
LATER = "2099-01-01T00:00:00Z"
CONTAINER_REPLY = json.dumps({"Code": "Success", "AccessKeyId": lookup.KEY_ID, "SecretAccessKey": lookup.SECRET,
                              "Token": LARGE, "Expiration": LATER})

# Each row: its files (under HOME), its environment ({0} the cluster service, {1} the row's own
# service, {home}) and the row's own service's replies.
ROWS = [
    dict(name="a session token in the credentials file", env={"ORV_SHARED_CREDENTIALS_FILE": "{home}/credentials"},
         files={"credentials": "[default]\norv_access_key_id = %s\norv_secret_access_key = %s\n"
                               "orv_session_token = %s\n" % (lookup.KEY_ID, lookup.SECRET, LARGE)}),
    dict(name="the access token of a sign-on cache", env={"ORV_CONFIG_FILE": "{home}/config",
                                                          "ORV_ENDPOINT_URL_SSO": "{1}"},
         files={"config": SSO_CONFIG, CACHE_FILE: json.dumps({"accessToken": LARGE, "expiresAt": LATER})},
         replies=[lookup.reply(200, PORTAL_REPLY)]),
    dict(name="a session token in a token service reply",
         env={"ORV_ROLE_ARN": "arn:orv:iam::123456789012:role/web", "ORV_WEB_IDENTITY_TOKEN_FILE": "{home}/token",
              "ORV_ENDPOINT_URL_QUELT": "{1}"},
         files={"token": "eyJ.web.token"},
         replies=[lookup.reply(200, lookup.quelt_reply("AssumeRoleWithWebIdentity", token=LARGE))]),
    dict(name="a session token from credential_process", env={"ORV_CONFIG_FILE": "{home}/config"},
         files={"config": "[default]\ncredential_process = cat {home}/process.json\n",
                "process.json": json.dumps({"Version": 1, "AccessKeyId": lookup.KEY_ID,
                                            "SecretAccessKey": lookup.SECRET, "SessionToken": LARGE,
                                            "Expiration": LATER})}),
    dict(name="an HSM id in the cluster reply", env={"ORV_ACCESS_KEY_ID": lookup.KEY_ID,
                                                     "ORV_SECRET_ACCESS_KEY": lookup.SECRET},
         cluster=json.dumps({"Clusters": [{"ClusterId": lookup.CLUSTER, "Hsms": [
             {"HsmId": LARGE, "EniIp": "10.0.0.5", "State": "ACTIVE"}]}]})),
    dict(name="a token in a container credentials reply", env={"ORV_CONTAINER_CREDENTIALS_FULL_URI": "{1}/v2/creds"},
         replies=[lookup.reply(200, CONTAINER_REPLY)]),
    dict(name="the crypto libraries' requests over HTTPS", env={"ORV_ACCESS_KEY_ID": lookup.KEY_ID,
                                                                 "ORV_SECRET_ACCESS_KEY": lookup.SECRET},
         https=True, failed=(MEMORY, https.REFUSED)),
]
CRYPTO_LARGEST = 4 << 10


# Each file row: the file holds LARGE_PATH as a cluster's path; with a second name when rewritten
# in place. Its outcomes: {(exit code, standard error): whether it must be seen}; FILE stands for
# the file's path.
LARGE_PATH = "/" + LARGE
READ_SHAPE = ("Unable to read config JSON. Caused by: Config does not satisfy the required KeyvoraConfig "
              "data structure.\n")
CONVERT = "Unable to write config JSON to FILE. Caused by: Unable to convert updated config to string.\n"
WRITE_FAILED = "Unable to write updated config to config file FILE.\n"
FILE_OUTCOMES = {(66, READ_SHAPE): True, (65, CONVERT): True, (65, MEMORY.strip("'\n") + "\n"): False}
FILE_ROWS = [
    dict(name="a path in the configuration file, replaced", hard_link=False, outcomes=FILE_OUTCOMES),
    dict(name="a path in the configuration file, rewritten in place", hard_link=True,
         outcomes={**FILE_OUTCOMES, (65, WRITE_FAILED): True}),
]


def run_tool(env, args):
    """Runs the limited tool with ARGS in ENV (and the sanitizers' options of this run): (exit code,
    standard error), or (None, why) for a run still going after 60 s."""
    if os.environ.get("ASAN_OPTIONS"):
        env = dict(env, ASAN_OPTIONS=os.environ["ASAN_OPTIONS"])
    try:
        p = subprocess.run([os.path.join(BIN, "limited-configure-pkcs11")] + args, env=env,
                           capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None, "still running after 60 s"
    return p.returncode, p.stderr.decode(errors="replace")


def lookup_args(home, endpoint):
    """The arguments of a lookup of the test cluster at ENDPOINT into HOME's client.cfg."""
    return ["-p", os.path.join(home, "client.cfg"), "--cluster-id", lookup.CLUSTER, "--region", "us-north-1",
            "--endpoint", endpoint]


def run_file_once(row, granted):
    """One run of a file row with the first GRANTED larger allocations allowed: its problems, or
    its outcome (exit code, standard error with FILE for the path)."""
    home = tempfile.mkdtemp(prefix="cfg-oom-file-e2e-")
    try:
        path = os.path.join(home, "client.cfg")
        old = json.dumps({"clusters": [{"type": "hsm1", "cluster": {
            "hsm_ca_file": "/ca", "client_cert_path": LARGE_PATH, "servers": []}}],
            "logging": {"log_type": "term"}})
        with open(path, "w") as f:
            f.write(old)
        names = ["client.cfg"]
        if row["hard_link"]:
            os.link(path, os.path.join(home, "other.cfg"))
            names.append("other.cfg")
        env = {"HOME": home, "PATH": os.environ.get("PATH", ""), "ORV_TEST_LARGEST_ALLOCATION": str(LARGEST),
               "ORV_TEST_LARGER_GRANTED": str(granted)}
        code, err = run_tool(env, ["-p", path, "-a", "10.0.0.1"])
        if code is None:
            return [err], None
        err = err.replace(path, "FILE")
        problems = []
        if sorted(os.listdir(home)) != names:
            problems.append("the folder holds %s" % sorted(os.listdir(home)))
        for name in names:
            with open(os.path.join(home, name)) as f:
                text = f.read()
            if code == 0:
                written = json.loads(text)["clusters"][0]["cluster"]
                if written.get("client_cert_path") != LARGE_PATH or written["servers"][0]["hostname"] != "10.0.0.1":
                    problems.append("%s lacks the edit" % name)
            elif text != old:
                problems.append("%s changed" % name)
        return problems, (code, err)
    finally:
        subprocess.run(["rm", "-rf", home])


def run_file_row(row):
    """Runs a file row for K = 0, 1, ... until a run succeeds; gives its name and its problems."""
    problems = []
    seen = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        granted = 0
        while granted <= MAX_GRANTED:
            batch = list(range(granted, min(granted + 3, MAX_GRANTED + 1)))
            done = False
            for k, (found, outcome) in zip(batch, pool.map(lambda k: run_file_once(row, k), batch)):
                problems += ["K=%d: %s" % (k, problem) for problem in found]
                if outcome == (0, ""):
                    done = True
                elif outcome in row["outcomes"]:
                    seen.add(outcome)
                elif outcome is not None:
                    problems.append("K=%d: exit %s, stderr %r" % (k, outcome[0], outcome[1][-400:]))
            if done or problems:
                break
            granted += len(batch)
        else:
            problems.append("no run succeeded with up to %d larger allocations" % MAX_GRANTED)
    if not problems:
        problems += ["no run ended with exit %d and %r" % outcome
                     for outcome, required in row["outcomes"].items() if required and outcome not in seen]
    return row["name"], problems


def run_once(row, granted):
    """One run with the first GRANTED larger allocations allowed: (exit code, standard error)."""
    cluster = [lookup.reply(200, row.get("cluster", lookup.CLUSTERS))]
    services = [https.TlsService(cluster, "p256", "127.0.0.1") if row.get("https")
                else lookup.Service(cluster, keep_open=True), lookup.Service(row.get("replies", []), keep_open=True)]
    home = tempfile.mkdtemp(prefix="cfg-oom-e2e-")
    try:
        urls = [s.url for s in services]
        for name, text in row.get("files", {}).items():
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            with open(os.path.join(home, name), "w") as f:
                f.write(text.replace("{home}", home))
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "SSL_CERT_FILE": https.CA if row.get("https") else lookup.TRUST,
               "ORV_TEST_LARGER_GRANTED": str(granted)}
        if row.get("https"):
            env["ORV_TEST_LARGEST_CRYPTO_ALLOCATION"] = str(CRYPTO_LARGEST)
        else:
            env["ORV_TEST_LARGEST_ALLOCATION"] = str(LARGEST)
        for k, v in row["env"].items():
            env[k] = v.format(*urls, home=home)
        # The services never close a connection first: a run that waits for them meets the bound.
        return run_tool(env, lookup_args(home, urls[0]))
    finally:
        for s in services:
            s.stop()
        subprocess.run(["rm", "-rf", home])


def run_row(row):
    """Runs the row for K = 0, 1, ... until a run succeeds; gives its name and its problems."""
    problems = []
    seen_memory = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        granted = 0
        while granted <= MAX_GRANTED:
            batch = list(range(granted, min(granted + 3, MAX_GRANTED + 1)))
            outcomes = list(pool.map(lambda k: run_once(row, k), batch))
            done = False
            for k, (code, err) in zip(batch, outcomes):
                if code == 0 and err == "":
                    done = True
                elif code == 64 and err in row.get("failed", FAILED):
                    seen_memory = seen_memory or err.endswith(MEMORY)
                else:
                    problems.append("K=%d: exit %s, stderr %r" % (k, code, err[-400:]))
            if done or problems:
                break
            granted += len(batch)
        else:
            problems.append("no run succeeded with up to %d larger allocations" % MAX_GRANTED)
    if not problems and not seen_memory:
        problems.append("no run failed with the memory text")
    return row["name"], problems


# Each count row: how the main thread's N-th request is refused (ORV_TEST_REFUSED_ALLOCATION), for
# every N below COUNTED. Its outcomes: {(exit code, standard error): whether it must be seen}.
COUNTED = 150
ONE_LINE = MEMORY.strip("'\n") + "\n"
RUNTIME = (-6, "Failed building the Runtime: std::bad_alloc\n")
COUNT_ROWS = [
    dict(name="the main thread's N-th allocation refused, N < %d" % COUNTED, refused="%d",
         outcomes={(64, ONE_LINE): True, (0, ""): False, RUNTIME: False}),
    dict(name="the main thread's allocations refused from the N-th on, N < %d" % COUNTED, refused="%d+",
         outcomes={(64, ONE_LINE): True, RUNTIME: False}),
]


def run_count_once(row, n):
    """One lookup with the main thread's N-th allocation refused as the row says: (exit code,
    standard error)."""
    service = lookup.Service([lookup.reply(200, lookup.CLUSTERS)], keep_open=True)
    home = tempfile.mkdtemp(prefix="cfg-oom-count-e2e-")
    try:
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "SSL_CERT_FILE": lookup.TRUST, "ORV_ACCESS_KEY_ID": lookup.KEY_ID,
               "ORV_SECRET_ACCESS_KEY": lookup.SECRET, "ORV_TEST_REFUSED_ALLOCATION": row["refused"] % n}
        return run_tool(env, lookup_args(home, service.url))
    finally:
        service.stop()
        subprocess.run(["rm", "-rf", home])


def run_count_row(row):
    """Runs the row for every N below COUNTED; gives its name and its problems."""
    problems = []
    seen = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for n, outcome in enumerate(pool.map(lambda n: run_count_once(row, n), range(COUNTED))):
            if outcome in row["outcomes"]:
                seen.add(outcome)
            else:
                problems.append("N=%d: exit %s, stderr %r" % (n, outcome[0], outcome[1][-400:]))
    problems += ["no run ended with exit %d and %r" % outcome
                 for outcome, required in row["outcomes"].items() if required and outcome not in seen]
    return row["name"], problems


def main():
    rows = ([dict(row, run=run_row) for row in ROWS] + [dict(row, run=run_file_row) for row in FILE_ROWS] +
            [dict(row, run=run_count_row) for row in COUNT_ROWS])
    try:
        return lookup.run_cases(rows, lambda row: row["run"](row), 2)
    finally:
        shutil.rmtree(https.CERTS, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
