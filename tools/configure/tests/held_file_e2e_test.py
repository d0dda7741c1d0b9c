#!/usr/bin/env python3
"""A configuration file whose name is renamed over, or removed, while a run holds the file for its
in-place write: the built configure-pkcs11 runs a --cluster-id lookup against the scripted cluster
service of lookup_e2e_test.py, which holds its reply until the test has acted on the name. The file
is rewritten in place because it has a second hard link, or because it lies in a directory the run
may not write (that run goes as the user "nobody" when the tests run as root). The run must write
nothing, neither the file it holds nor the one now at the name, and fail with exit 65 and its
one-line message. As root, one more case has the name replaced by another run of the tool (root's,
which replaces the file and so waits out its 3 s for the held run's lock, then reads without it):
that run's edit stays. Cases run side by side, each with its own directory and service.

Usage: held_file_e2e_test.py BIN_DIR
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lookup_e2e_test as plain  # noqa: E402  (the scripted service and the request checks)

BIN = sys.argv[1]
ROOT = os.geteuid() == 0
EXISTING = plain.expected_file("pkcs11").replace("10.0.0.7", "10.0.0.8")
NEW = '{"clusters":[]}'
ARGS = ["--cluster-id", plain.CLUSTER, "--region", "us-north-1", "--endpoint"]


def unprivileged():
    """The user and group that run a case in a directory the run may not write: "nobody" as root."""
    if not ROOT:
        return os.geteuid(), os.getegid()
    try:
        pw = pwd.getpwnam("nobody")
        return pw.pw_uid, pw.pw_gid
    except KeyError:
        return 65534, 65534


def writable(path, on):
    """Lets the test itself write a directory the run may not write (needed when not root)."""
    os.chmod(path, 0o755 if on else 0o555)


def run_case(case):
    work = tempfile.mkdtemp(prefix="cfg-held-")
    os.chmod(work, 0o755)
    service = None
    kept = -1
    try:
        # The executable, the trust bundle and HOME where the unprivileged user may reach them.
        exe = os.path.join(work, "configure-pkcs11")
        shutil.copy(os.path.join(BIN, "configure"), exe)
        trust = os.path.join(work, "trust.pem")
        shutil.copy(plain.TRUST, trust)
        os.chmod(trust, 0o644)
        home = os.path.join(work, "home")
        os.mkdir(home, 0o755)
        sub = os.path.join(work, "d")
        os.mkdir(sub, 0o755)
        path = os.path.join(sub, "keyvora.cfg")
        with open(path, "w") as f:
            f.write(EXISTING)
        os.chmod(path, 0o646)
        other = os.path.join(sub, "other.cfg")
        if case["hard_link"]:
            os.link(path, other)
        uid, gid = unprivileged()
        if case["locked_directory"]:
            if ROOT:
                os.chown(path, uid, gid)
            writable(sub, False)
        # The file the run holds, kept open here to read it afterwards whatever its names.
        kept = os.open(path, os.O_RDONLY)
        held_inode = os.fstat(kept).st_ino

        arrived, release = threading.Event(), threading.Event()
        service = plain.Service([plain.hold(arrived, release, plain.reply(200, plain.CLUSTERS))])
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "SSL_CERT_FILE": trust}
        env.update(plain.CREDS)
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        drop = {}
        if case["locked_directory"] and ROOT:
            drop = dict(user=uid, group=gid, extra_groups=[])
        p = subprocess.Popen([exe, "-p", path] + ARGS + [service.url], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, **drop)
        problems = []
        # The request is in: the run has read the file and holds it through the lookup.
        for _ in range(600):
            if arrived.wait(0.1) or p.poll() is not None:
                break
        if not arrived.is_set():
            release.set()
            out, err = p.communicate(timeout=60)
            return case["name"], ["no lookup request (exit %s): %r" % (p.returncode, err.decode())]
        if case["locked_directory"]:
            writable(sub, True)
        expected_new = NEW
        if case["act"] == "renamed over":
            fresh = os.path.join(sub, "fresh.cfg")
            with open(fresh, "w") as f:
                f.write(NEW)
            os.rename(fresh, path)
        elif case["act"] == "removed":
            os.unlink(path)
        else:
            # Root's run replaces the file: it waits out its 3 s for the shared lock that the held
            # run's exclusive one stops, reads the file without it and lands its edit.
            writable(sub, False)
            other_run = subprocess.run([exe, "-p", path, "-a", "10.0.0.3"], env=env, capture_output=True,
                                       timeout=60)
            if (other_run.returncode, other_run.stderr) != (0, b""):
                problems.append("the other run: exit %d, %r" % (other_run.returncode, other_run.stderr))
            reference = os.path.join(work, "reference.cfg")
            with open(reference, "w") as f:
                f.write(EXISTING)
            subprocess.run([exe, "-p", reference, "-a", "10.0.0.3"], env=env, capture_output=True, check=True,
                           timeout=60)
            expected_new = open(reference).read()
        if case["locked_directory"]:
            writable(sub, False)
        release.set()
        out, err = p.communicate(timeout=60)

        if p.returncode != 65:
            problems.append("exit %d, expected 65" % p.returncode)
        expected_err = ("Config file %s was replaced or removed during the run; the updated config was not "
                        "written.\n" % path)
        if err.decode() != expected_err:
            problems.append("stderr %r, expected %r" % (err.decode(), expected_err))
        if len(service.requests) != 1:
            problems.append("%d requests, expected 1" % len(service.requests))
        for r in service.requests:
            try:
                plain.check_request(r, "us-north-1", plain.SECRET, None)
            except AssertionError as e:
                problems.append("request: %s" % e)
        # The file now at the name is untouched (or there is none).
        if case["act"] != "removed":
            now = open(path).read()
            if now != expected_new or os.stat(path).st_ino == held_inode:
                problems.append("file at the name %r" % now)
        elif os.path.exists(path):
            problems.append("a file was made at the removed name: %r" % open(path).read())
        # The file the run held is untouched too.
        os.lseek(kept, 0, os.SEEK_SET)
        held = os.read(kept, 1 << 20).decode()
        if held != EXISTING:
            problems.append("held file %r" % held)
        if os.fstat(kept).st_mode & 0o7777 != 0o646:
            problems.append("held file mode %o" % (os.fstat(kept).st_mode & 0o7777))
        names = sorted(os.listdir(sub))
        expected_names = sorted((["keyvora.cfg"] if case["act"] != "removed" else []) +
                                (["other.cfg"] if case["hard_link"] else []))
        if names != expected_names:
            problems.append("directory holds %s, expected %s" % (names, expected_names))
        return case["name"], problems
    finally:
        if kept >= 0:
            os.close(kept)
        if service:
            service.stop()
        subprocess.run(["chmod", "-R", "u+w", work])
        subprocess.run(["rm", "-rf", work])


CASES = [
    dict(name="two hard links, name renamed over", hard_link=True, locked_directory=False, act="renamed over"),
    dict(name="two hard links, name removed", hard_link=True, locked_directory=False, act="removed"),
    dict(name="directory not writable, name renamed over", hard_link=False, locked_directory=True,
         act="renamed over"),
    dict(name="directory not writable, name removed", hard_link=False, locked_directory=True, act="removed"),
]
if ROOT:
    # Root may replace a file in a directory that the held run's user may not write.
    CASES.append(dict(name="directory not writable, another run replaces the file", hard_link=False,
                      locked_directory=True, act="another run replaces it"))


def main():
    return plain.run_cases(CASES, run_case, len(CASES))


if __name__ == "__main__":
    sys.exit(main())
