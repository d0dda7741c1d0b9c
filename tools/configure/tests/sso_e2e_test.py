#!/usr/bin/env python3
"""Single sign-on credentials end to end: the built configure-pkcs11 with a profile that signs on,
against scripted services on 127.0.0.1 (the portal, the cluster service, the token service and the
sign-on token service), started and stopped here. The portal checks every request (path, query, bearer token, no signature);
the cluster and token services recompute each signature with hashlib and hmac from the received
bytes and the portal's credentials. Exit codes and standard error are compared exactly, and
standard error never shows the bearer token or a secret key.

The token cache under other users and odd files: a user who may only read the cache file
("nobody" as root) holds its exclusive or shared lock through a read-only descriptor while the run
loads, refreshes and saves (a hard-linked cache is saved in place): nothing waits or fails, and the
rotated refresh token is saved. Where a folder at the lock file's name leaves the cache file's own
lock to serialise a hard-linked cache, that user's shared lock holds the in-place save past its
3 s wait: the run goes on with the refreshed token, and its warning names the cache and the lock.
A FIFO or a device node at the cache name fails the load at once.
The hold rows run the test-only build limited-configure-pkcs11, which stops at a point of the
cache's save that ORV_TEST_HOLD names (over two pipes) while the test acts: a FIFO or a device node
renamed over the name as the in-place save opens the file, or the cache folder renamed before the
save's rename. The save then writes nothing (the FIFO and the device are neither read nor written,
and no temporary file is left anywhere), and the run goes on with the refreshed token and says on
standard error that it was not saved. A run killed just before its save's rename leaves no file with
the refreshed tokens (the temporary has no name yet); one killed there with its temporary named from
the start ("named", as where the file system refuses unnamed ones) leaves it, and the next run that
saves the cache removes it: the cache folder then holds the cache alone, whole. Runs one after another beside another program
that saves the cache again and again by renaming whole copies over its name (in /dev/shm where there
is one, so that many saves land during each load) all load it: no lookup fails for the replaced name.

The folders the runs use lie where the unprivileged user can reach them (other_users.scratch_parent:
TMPDIR, else /tmp or /var/tmp); the script stops and says so when there is none.

Usage: sso_e2e_test.py BIN_DIR
"""
import datetime
import hashlib
import hmac
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lookup_e2e_test as lookup  # noqa: E402  (the scripted service and the cluster reply)
import other_users  # noqa: E402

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
ROOT = os.geteuid() == 0


def hold_lock(path, mode):
    """A process of the unprivileged user that holds the lock MODE of PATH (other_users.hold_lock)."""
    uid, gid = other_users.unprivileged()
    return other_users.hold_lock(path, mode, uid, gid)


def put_special(kind, path):
    """A FIFO, or a character device with /dev/zero's numbers (as root; else a link to /dev/zero), at PATH."""
    if kind == "fifo":
        os.mkfifo(path, 0o666)
    elif ROOT:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 5))
    else:
        os.symlink("/dev/zero", path)


def check_cache_after(case, cache, cache_file, other):
    """After a run with something other than the cache file at its name, or a folder moved during
    the save: what the test put there is as it was, the old record's other name (or the moved file)
    keeps the old record, and no temporary file or copy of a token is left anywhere."""
    problems = []
    act = case["hold"][1] if case.get("hold") else case["at_name"]
    moved = cache + ".moved"
    if act == "killed, then saved":
        # A later run's save removed what the killed run left: the folder holds the cache alone (and
        # the lock file, where a save made one), with the later run's record whole.
        names = [n for n in sorted(os.listdir(cache)) if n != "." + os.path.basename(cache_file) + ".lock"]
        if names != [os.path.basename(cache_file)]:
            problems.append("%s holds %s" % (cache, sorted(os.listdir(cache))))
        else:
            record = json.load(open(cache_file))
            if record.get("accessToken") != NEW_BEARER or record.get("refreshToken") != NEW_REFRESH:
                problems.append("the cache holds %r" % record)
        return problems
    if act == "killed":
        # The run was killed during its save: the old record stays at the name, and no file under the
        # home holds the refreshed tokens.
        where, kept = cache, cache_file
        for folder, _, files in os.walk(os.path.dirname(os.path.dirname(os.path.dirname(cache)))):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    if NEW_REFRESH.encode() in f.read():
                        problems.append("%s holds the refreshed token" % os.path.join(folder, name))
    elif act == "folder renamed":
        if os.path.lexists(cache):
            problems.append("a cache folder was made at the old name")
        where = moved
        kept = os.path.join(moved, os.path.basename(cache_file))
    else:
        where = cache
        kept = other if case.get("hard_link") else None
        mode = os.lstat(cache_file).st_mode
        expected = stat.S_ISFIFO if act == "fifo" else (stat.S_ISCHR if ROOT else stat.S_ISLNK)
        if not expected(mode):
            problems.append("the name is no longer the %s: mode %o" % (act, mode))
    names = sorted(os.listdir(where))
    expected_names = [os.path.basename(cache_file)]
    if case.get("hard_link") and case.get("hold"):
        expected_names.insert(0, "." + os.path.basename(cache_file) + ".lock")
    if names != expected_names:
        problems.append("%s holds %s, expected %s" % (where, names, expected_names))
    if kept:
        record = json.load(open(kept))
        if record.get("accessToken") != BEARER or record.get("refreshToken") != REFRESH_TOKEN:
            problems.append("the old record changed: %r" % record)
    return problems


def save_again_and_again(cache_file, text, stop):
    """Saves TEXT as CACHE_FILE whole, as another program does (a copy renamed over the name), again and
    again until STOP is set."""
    copy = os.path.join(os.path.dirname(cache_file), ".racer-copy")
    while not stop.is_set():
        with open(copy, "w") as f:
            f.write(text)
        os.rename(copy, cache_file)


def run_case(case):
    """Services: 0 the cluster service, 1 the portal, 2 the token service, 3 the sign-on token service."""
    services = [lookup.Service(case.get("cluster", [])), lookup.Service(case.get("portal", [])),
                lookup.Service(case.get("quelt", [])), lookup.Service(case.get("oidc", []))]
    # Saves beside the runs go quicker in memory, where the machine has such a folder: more of them
    # land during each load.
    in_memory = case.get("runs") and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK)
    home = tempfile.mkdtemp(prefix="cfg-sso-e2e-", dir="/dev/shm" if in_memory else other_users.scratch_parent())
    holder = None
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
        other = os.path.join(home, "other.json")
        if case.get("hard_link"):
            os.link(cache_file, other)  # a second name: the save rewrites the file in place
        if case.get("at_name"):
            os.unlink(cache_file)
            put_special(case["at_name"], cache_file)
        if case.get("lock"):
            # The cache readable by all (another tool of the folder wrote it so), its folders
            # searchable: the unprivileged user holds its lock through a read-only descriptor.
            for d in (home, os.path.join(home, ".orv"), os.path.join(home, ".orv", "sso"), cache):
                os.chmod(d, 0o755)
            os.chmod(cache_file, 0o644)
            if case.get("lock_file_taken"):
                # A folder at the lock file's name: no lock file can be used, and the cache file
                # itself is locked instead, as anyone who may read it can.
                os.mkdir(os.path.join(cache, "." + os.path.basename(cache_file) + ".lock"))
            holder, said = hold_lock(cache_file, case["lock"])
            if said != "held":
                return case["name"], ["the lock holder says %r" % said]
        with open(os.path.join(home, "config"), "w") as f:
            f.write(case["config"])
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "ORV_CONFIG_FILE": os.path.join(home, "config"), "ORV_PROFILE": case.get("profile", "sso"),
               "ORV_ENDPOINT_URL_SSO": services[1].url, "ORV_ENDPOINT_URL_QUELT": services[2].url,
               "ORV_ENDPOINT_URL_SSO_OIDC": services[3].url, "SSL_CERT_FILE": lookup.TRUST}
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        path = os.path.join(home, "client.cfg")
        exe = "limited-configure-pkcs11" if case.get("hold") else "configure-pkcs11"
        args = [os.path.join(BIN, exe), "-p", path, "--cluster-id", lookup.CLUSTER, "--region",
                "us-north-1", "--endpoint", services[0].url]
        problems = []
        if case.get("hold"):
            # The run stops at the point of the cache's save that the case names while the test acts.
            point, act = case["hold"]
            told_r, told_w = os.pipe()
            go_r, go_w = os.pipe()
            env["ORV_TEST_HOLD"] = "%s:%d:%d" % (point, told_w, go_r)
            run = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   pass_fds=(told_w, go_r))
            os.close(told_w)
            os.close(go_r)
            if other_users.wait_for_byte(told_r, 30) != b"h":
                problems.append("the run did not stop at %r" % point)
            elif act in ("killed", "killed, then saved"):
                run.kill()
            elif act == "folder renamed":
                os.rename(cache, cache + ".moved")
            else:
                swap = os.path.join(cache, "swap")
                put_special(act, swap)
                os.rename(swap, cache_file)
            try:
                os.write(go_w, b"g")
            except BrokenPipeError:  # the run ended without stopping
                pass
            out, errb = other_users.communicate_within(run, 40, problems)
            os.close(told_r)
            os.close(go_w)
            p = subprocess.CompletedProcess(args, run.returncode, out, errb)
            if act == "killed, then saved":
                # The killed run left its temporary, which holds the refreshed tokens; the next run
                # refreshes the token again, and its save removes it.
                if len(os.listdir(cache)) != 2:
                    problems.append("the killed run left %s" % sorted(os.listdir(cache)))
                args[0] = os.path.join(BIN, "configure-pkcs11")
                try:
                    p = subprocess.run(args, env=env, capture_output=True, timeout=40)
                except subprocess.TimeoutExpired as e:
                    problems.append("the run went on past 40 s")
                    p = subprocess.CompletedProcess(args, -9, e.stdout or b"", e.stderr or b"")
        elif case.get("runs"):
            # Runs one after another while another program saves the cache again and again, each
            # time a whole new copy renamed over the name: every run loads a whole record.
            stop = threading.Event()
            racer = threading.Thread(target=save_again_and_again, args=(cache_file, json.dumps(record), stop))
            racer.start()
            try:
                for i in range(case["runs"]):
                    try:
                        p = subprocess.run(args, env=env, capture_output=True, timeout=40)
                    except subprocess.TimeoutExpired as e:
                        p = subprocess.CompletedProcess(args, -9, e.stdout or b"", e.stderr or b"")
                    if (p.returncode, p.stderr) != (0, b""):
                        problems.append("run %d: exit %d, %r" % (i, p.returncode, p.stderr.decode(errors="replace")))
            finally:
                stop.set()
                racer.join()
        else:
            try:
                p = subprocess.run(args, env=env, capture_output=True, timeout=40)
            except subprocess.TimeoutExpired as e:  # the run was killed
                problems.append("the run went on past 40 s")
                p = subprocess.CompletedProcess(args, -9, e.stdout or b"", e.stderr or b"")
        if holder:
            holder.stdin.close()
            holder.wait(timeout=30)
        err = p.stderr.decode(errors="replace")
        if p.returncode != case.get("code", 0):
            problems.append("exit %d, expected %d" % (p.returncode, case.get("code", 0)))
        expected_err = case.get("stderr", "")
        if "unsaved" in case:
            expected_err = ("WARNING: The refreshed SSO token could not be saved (failed to write `%s`: %s); it was "
                            "used for this run only.\n" % (cache_file, case["unsaved"]))
        if err != expected_err:
            problems.append("stderr %r, expected %r" % (err, expected_err))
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
        if case.get("hold") or case.get("at_name"):
            problems += check_cache_after(case, cache, cache_file, other)
        elif case.get("unsaved"):
            # The refreshed record was not saved: the cache keeps the old one.
            saved = json.load(open(cache_file))
            if saved.get("accessToken") != BEARER or saved.get("refreshToken") != REFRESH_TOKEN:
                problems.append("cache file %r" % saved)
        elif case.get("bearer") == NEW_BEARER:
            # The refreshed record replaced the cache file, private to its owner.
            mode = os.stat(cache_file).st_mode & 0o777
            saved = json.load(open(cache_file))
            if mode != 0o600 or saved.get("accessToken") != NEW_BEARER or saved.get("refreshToken") != NEW_REFRESH:
                problems.append("cache file %o %r" % (mode, saved))
        if p.returncode == 0 and open(path).read() != lookup.expected_file("pkcs11"):
            problems.append("file %r" % open(path).read())
        return case["name"], problems
    finally:
        if holder and holder.poll() is None:
            holder.kill()
            holder.wait()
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
# A refresh whose new token the service issues; with hard_link the cache has a second name, so the
# save rewrites the file in place.
REFRESH = dict(config=SSO_PROFILE, expires_at=iso(200), registration=True, oidc=[REFRESHED], portal=[portal_ok()],
               cluster=[lookup.reply(200, lookup.CLUSTERS)])
for mode in ("exclusive", "shared"):
    # A user who may only read the cache file holds its lock: neither the load nor the save waits for
    # it or fails, and the rotated refresh token is saved.
    CASES.append(dict(name="a read-only user's %s lock on the cache: the token is loaded and used" % mode,
                      config=SSO_PROFILE, lock=mode, portal=[portal_ok()], cluster=[lookup.reply(200, lookup.CLUSTERS)],
                      requests=[1, 1, 0, 0]))
    CASES.append(dict(REFRESH, name="a read-only user's %s lock on a hard-linked cache: the refreshed token is "
                                    "saved in place" % mode, lock=mode, hard_link=True, bearer=NEW_BEARER,
                      requests=[1, 1, 0, 1]))
# Where no lock file can be used, a read-only user's shared lock on a hard-linked cache lets the load
# through but holds the in-place save past its 3 s wait: the run goes on with the refreshed token and
# its warning names the cache file and the lock.
CASES.append(dict(REFRESH, name="a read-only user's shared lock on a hard-linked cache without a lock file: the "
                                "save's warning names the cache and the lock", lock="shared", hard_link=True,
                  lock_file_taken=True, bearer=NEW_BEARER,
                  unsaved="the file was locked by another process throughout the wait (os error 11)",
                  requests=[1, 1, 0, 1]))
for kind in ("fifo", "device"):
    # Nothing but a regular file is read: the load fails at once, as for an unreadable cache.
    CASES.append(dict(name="a %s at the cache name: the load fails at once" % kind, config=SSO_PROFILE,
                      at_name=kind, code=64, stderr=DISPATCH, requests=[0, 0, 0, 0]))
    # Swapped in as the in-place save opens the file: it is neither read nor written, the run goes on
    # with the refreshed token and says that it was not saved.
    CASES.append(dict(REFRESH, name="a %s swapped in at the in-place save's open: not written, the run says so"
                                    % kind, hard_link=True, hold=("open", kind), bearer=NEW_BEARER,
                      unsaved="file replaced during the write; not written", requests=[1, 1, 0, 1]))
CASES.append(dict(REFRESH, name="the cache folder renamed before the save's rename: no temporary file anywhere, "
                                "the run says so", hold=("rename", "folder renamed"), bearer=NEW_BEARER,
                  unsaved="No such file or directory (os error 2)", requests=[1, 1, 0, 1]))
# Killed just before its save's rename, a run leaves no temporary file with the refreshed tokens.
CASES.append(dict(REFRESH, name="a run killed before its save's rename: no temporary file with the tokens",
                  hold=("rename", "killed"), code=-9, requests=[0, 0, 0, 1]))
# Killed between the naming of its save's temporary and the rename (the temporary named from the
# start, as where the file system refuses unnamed ones), a run leaves a file with the refreshed
# tokens; the next run that saves removes it: the cache folder holds the cache alone, whole.
CASES.append(dict(REFRESH, name="a run killed before its save's rename, then a run that saves: the cache alone",
                  hold=("named", "killed, then saved"), oidc=[REFRESHED] * 2, bearer=NEW_BEARER,
                  requests=[1, 1, 0, 2]))
# Runs beside another program that keeps saving the cache by renaming whole copies over its name.
RUNS = 30
CASES.append(dict(name="runs beside saves that rename whole copies over the cache: every lookup loads it",
                  config=SSO_PROFILE, runs=RUNS, portal=[portal_ok()] * RUNS,
                  cluster=[lookup.reply(200, lookup.CLUSTERS)] * RUNS, requests=[RUNS, RUNS, 0, 0]))


def main():
    return lookup.run_cases(CASES, run_case, 4)


if __name__ == "__main__":
    sys.exit(main())
