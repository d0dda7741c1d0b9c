#!/usr/bin/env python3
"""A configuration file whose name is renamed over, or removed, while a run rewrites the file in
place: the built configure-pkcs11 runs a --cluster-id lookup against the scripted cluster service
of lookup_e2e_test.py, which holds its reply until the test has acted on the name. The run must
write nothing, neither the file it rewrites nor the one now at the name, and fail with exit 65 and
its one-line message.

On the held path the run holds the file from its read through its lookup: the file has a second
hard link, or lies in a directory the run may not write (that run goes as the user "nobody" when
the tests run as root). As root, one more case has the name replaced by another run of the tool
(root's, which replaces the file and so waits out its 3 s for the held run's lock, then reads
without it): that run's edit stays. One case makes the directory unsearchable instead: the name
can no longer be looked up, and the run fails with the access message.

On the write-time path the read foresees a replacement, which turns into an in-place write only at
the write: a second hard link or a read-only directory made during the lookup, or (as root) root
without capabilities on another user's file, whose owner it cannot keep. Once the lookup is in, a
process of the unprivileged user takes the file's lock; the test waits until the run has opened the
file for its write, acts on the name, and only then lets the lock go.

The hold rows run the test-only build limited-configure-pkcs11, which waits at a point of its write
that its environment names (ORV_TEST_HOLD, over two pipes) while the test acts on the name: as the
in-place write that only the write decided on (a second hard link made during the lookup) opens
the file by its name, the name is made a symbolic link to /dev/zero or /dev/null, or a FIFO or
another file is renamed over it: nothing is read or written, and the run fails with exit 65 and
the replaced-name message. Once an in-place write has checked the name, the name is renamed over
or removed before the first byte goes in: the edit is in the file the name led to, and the run
says so with exit 65; when the directory is also made unsearchable then, the name cannot be looked
up once the edit is in, and the run fails with exit 65 and the access message. Before a replacing write renames its temporary file over the file, the
directory is renamed: the rename fails, and no temporary is left in the directory where it went.

Cases run side by side, each with its own directory and service, where the unprivileged user can
reach them (other_users.scratch_parent: TMPDIR, else /tmp or /var/tmp; the script stops and says so
when there is none).

Usage: held_file_e2e_test.py BIN_DIR
"""
import atexit
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lookup_e2e_test as plain  # noqa: E402  (the scripted service and the request checks)
import other_users  # noqa: E402

BIN = sys.argv[1]
ROOT = os.geteuid() == 0
EXISTING = plain.expected_file("pkcs11").replace("10.0.0.7", "10.0.0.8")
NEW = '{"clusters":[]}'
ARGS = ["--cluster-id", plain.CLUSTER, "--region", "us-north-1", "--endpoint"]


def shared_copies():
    """The executable and the trust bundle where the unprivileged user may reach them, copied once
    before the cases start: a copy made while another case starts a process could be inherited
    open for writing by that process until it runs its program, and fail a run's start with
    ETXTBSY."""
    shared = tempfile.mkdtemp(prefix="cfg-held-bin-", dir=other_users.scratch_parent())
    atexit.register(shutil.rmtree, shared, True)
    os.chmod(shared, 0o755)
    shutil.copy(os.path.join(BIN, "configure"), os.path.join(shared, "configure-pkcs11"))
    limited = "limited-configure-pkcs11"  # the test-only build, for the hold rows
    shutil.copy(os.path.join(BIN, limited), os.path.join(shared, limited))
    shutil.copy(plain.TRUST, os.path.join(shared, "trust.pem"))
    os.chmod(os.path.join(shared, "trust.pem"), 0o644)
    return shared


SHARED = shared_copies()


def writable(path, on):
    """Lets the test itself write a directory the run may not write (needed when not root)."""
    os.chmod(path, 0o755 if on else 0o555)


def open_for_writing(pid, inode):
    """Whether process PID has the file of (device, inode) INODE open for reading and writing."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for name in names:
        try:
            st = os.stat(os.path.join(fds, name))
            if (st.st_dev, st.st_ino) != inode:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as info:
                for line in info:
                    if line.startswith("flags:") and int(line.split()[1], 8) & os.O_ACCMODE == os.O_RDWR:
                        return True
        except OSError:
            continue
    return False


def run_case(case):
    work = tempfile.mkdtemp(prefix="cfg-held-", dir=other_users.scratch_parent())
    os.chmod(work, 0o755)
    service = None
    holder = None
    kept = -1
    made = case.get("made")
    runner = case.get("runner")
    act = case["act"]
    try:
        exe = os.path.join(SHARED, "configure-pkcs11")
        trust = os.path.join(SHARED, "trust.pem")
        # HOME where the unprivileged user may reach it.
        home = os.path.join(work, "home")
        os.mkdir(home, 0o755)
        sub = os.path.join(work, "d")
        os.mkdir(sub, 0o755)
        path = os.path.join(sub, "keyvora.cfg")
        with open(path, "w") as f:
            f.write(EXISTING)
        os.chmod(path, 0o646)
        other = os.path.join(sub, "other.cfg")
        if case.get("hard_link"):
            os.link(path, other)
        uid, gid = other_users.unprivileged()
        locked = case.get("locked_directory", False)  # the directory is not writable for the run now
        if locked:
            if ROOT:
                os.chown(path, uid, gid)
            writable(sub, False)
        if made == "read-only directory" and ROOT:
            # The run goes as "nobody", who may replace its own file in its own directory until then.
            os.chown(path, uid, gid)
            os.chown(sub, uid, gid)
        if runner == "root without capabilities":
            os.chown(path, uid, gid)
        # The file the run rewrites, kept open here to read it afterwards whatever its names.
        kept = os.open(path, os.O_RDONLY)
        held_inode = (os.fstat(kept).st_dev, os.fstat(kept).st_ino)

        arrived, release = threading.Event(), threading.Event()
        service = plain.Service([plain.hold(arrived, release, plain.reply(200, plain.CLUSTERS))])
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "SSL_CERT_FILE": trust}
        env.update(plain.CREDS)
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        command = [exe, "-p", path] + ARGS + [service.url]
        drop = {}
        if runner == "root without capabilities":
            setpriv = shutil.which("setpriv")
            if not setpriv:
                return case["name"], ["setpriv (util-linux) not found"]
            command = [setpriv, "--bounding-set", "-all", "--inh-caps", "-all", "--"] + command
        elif ROOT and (locked or made == "read-only directory"):
            drop = other_users.as_user(uid, gid)
        p = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **drop)
        problems = []
        # The request is in: the run has read the file (and holds it, on the held path) through
        # the lookup.
        for _ in range(600):
            if arrived.wait(0.1) or p.poll() is not None:
                break
        if not arrived.is_set():
            release.set()
            out, err = p.communicate(timeout=60)
            return case["name"], ["no lookup request (exit %s): %r" % (p.returncode, err.decode())]

        if made or runner:
            # The write-time path. What makes the write go in place, met only at the write.
            if made == "hard link":
                os.link(path, other)
            elif made == "read-only directory":
                writable(sub, False)
                locked = True
            holder, said = other_users.hold_lock(path, "exclusive", uid, gid, work)
            if said != "held":
                release.set()
                p.communicate(timeout=60)
                return case["name"], ["the lock holder says %r: the run holds the file since its read" % said]
            release.set()
            # The run has opened the file for its in-place write and waits for the lock.
            for _ in range(60000):
                if open_for_writing(p.pid, held_inode) or p.poll() is not None:
                    break
                time.sleep(0.001)
            if p.poll() is not None:
                problems.append("the run ended before it opened the file for writing")

        if locked:
            writable(sub, True)
        expected_new = NEW
        if act == "renamed over":
            fresh = os.path.join(sub, "fresh.cfg")
            with open(fresh, "w") as f:
                f.write(NEW)
            os.rename(fresh, path)
        elif act == "removed":
            os.unlink(path)
        elif act == "directory unsearchable":
            os.chmod(sub, 0)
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
        if locked and act != "directory unsearchable":
            writable(sub, False)
        if holder:
            holder.stdin.close()
            holder.wait(timeout=60)
        release.set()
        out, err = p.communicate(timeout=60)
        if act == "directory unsearchable":
            writable(sub, False)

        if p.returncode != 65:
            problems.append("exit %d, expected 65" % p.returncode)
        if act == "directory unsearchable":
            expected_err = "Unable to access config file %s.\n" % path
        else:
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
        # The file now at the name is untouched (or there is none); where the name still leads to
        # the file the run rewrites, the checks of that file below cover it.
        if act == "removed":
            if os.path.exists(path):
                problems.append("a file was made at the removed name: %r" % open(path).read())
        elif act == "directory unsearchable":
            if (os.stat(path).st_dev, os.stat(path).st_ino) != held_inode:
                problems.append("another file at the name")
        else:
            now = open(path).read()
            if now != expected_new or (os.stat(path).st_dev, os.stat(path).st_ino) == held_inode:
                problems.append("file at the name %r" % now)
        # The file the run rewrites is untouched too.
        os.lseek(kept, 0, os.SEEK_SET)
        held = os.read(kept, 1 << 20).decode()
        if held != EXISTING:
            problems.append("held file %r" % held)
        if os.fstat(kept).st_mode & 0o7777 != 0o646:
            problems.append("held file mode %o" % (os.fstat(kept).st_mode & 0o7777))
        names = sorted(os.listdir(sub))
        expected_names = sorted((["keyvora.cfg"] if act != "removed" else []) +
                                (["other.cfg"] if case.get("hard_link") or made == "hard link" else []))
        if names != expected_names:
            problems.append("directory holds %s, expected %s" % (names, expected_names))
        return case["name"], problems
    finally:
        if kept >= 0:
            os.close(kept)
        if holder and holder.poll() is None:
            holder.stdin.close()
            holder.wait(timeout=60)
        if service:
            service.stop()
        subprocess.run(["chmod", "-R", "u+rwx", work])
        subprocess.run(["rm", "-rf", work])


REPLACED = "Config file %s was replaced or removed during the run; the updated config was not written.\n"
WRITTEN_ELSEWHERE = ("Config file %s was replaced or removed during the run; the updated config was written "
                     "to the file it named before, not to %s.\n")


def run_hold_case(case):
    """A run of limited-configure-pkcs11 held at the point of its write that the case names, while
    the test acts on the name."""
    work = tempfile.mkdtemp(prefix="cfg-hold-", dir=other_users.scratch_parent())
    os.chmod(work, 0o755)
    service = None
    kept = -1
    pipes = []
    p = None
    point, act = case["hold"], case["act"]
    sub = os.path.join(work, "d")
    moved = sub + ".moved"
    try:
        exe = os.path.join(SHARED, "limited-configure-pkcs11")
        home = os.path.join(work, "home")
        os.mkdir(home, 0o755)
        os.mkdir(sub, 0o755)
        path = os.path.join(sub, "keyvora.cfg")
        other = os.path.join(sub, "other.cfg")
        with open(path, "w") as f:
            f.write(EXISTING)
        if point == "check":
            os.link(path, other)  # the held path: the run holds the file from its read
        runner = {}
        if case.get("unsearchable"):
            # The run's user owns the directory, which the test makes unsearchable for it.
            uid, gid = other_users.unprivileged()
            for name in (home, sub, path):
                os.chown(name, uid, gid)
            runner = other_users.as_user(uid, gid)
        kept = os.open(path, os.O_RDONLY)
        held_inode = (os.fstat(kept).st_dev, os.fstat(kept).st_ino)
        device = case.get("device")
        device_before = os.stat(device) if device else None

        told_r, told_w = os.pipe()
        go_r, go_w = os.pipe()
        pipes = [told_r, told_w, go_r, go_w]
        env = {"HOME": home, "ORV_BRENN_METADATA_DISABLED": "true", "PATH": os.environ.get("PATH", ""),
               "SSL_CERT_FILE": os.path.join(SHARED, "trust.pem"),
               "ORV_TEST_HOLD": "%s:%d:%d" % (point, told_w, go_r),
               # An endless read fails within 16 MiB instead of taking the machine's memory.
               "ORV_TEST_LARGEST_ALLOCATION": str(16 << 20)}
        env.update(plain.CREDS)
        if os.environ.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        if point == "open":
            # The write goes in place only because of a second name made during the lookup.
            arrived, release = threading.Event(), threading.Event()
            service = plain.Service([plain.hold(arrived, release, plain.reply(200, plain.CLUSTERS))])
            command = [exe, "-p", path] + ARGS + [service.url]
        else:
            command = [exe, "-p", path, "-a", "10.0.0.3"]
        p = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             pass_fds=(told_w, go_r), **runner)
        os.close(told_w)
        os.close(go_r)
        pipes = [told_r, go_w]
        problems = []
        if service:
            for _ in range(600):
                if arrived.wait(0.1) or p.poll() is not None:
                    break
            if arrived.is_set():
                os.link(path, other)
            release.set()
        if other_users.wait_for_byte(told_r, 60) != b"h":
            problems.append("the run did not stop at %r" % point)
        elif act == "directory renamed":
            os.rename(sub, moved)
        elif act == "removed":
            os.unlink(path)
        else:
            swap = os.path.join(sub, "swap")
            if act == "link":
                os.symlink(device, swap)
            elif act == "fifo":
                os.mkfifo(swap, 0o666)
            else:
                with open(swap, "w") as f:
                    f.write(NEW)
            os.rename(swap, path)
            if case.get("unsearchable"):
                os.chmod(sub, 0)
        os.write(go_w, b"g")
        out, err = other_users.communicate_within(p, 60, problems)
        if case.get("unsearchable"):
            os.chmod(sub, 0o755)

        expected_err = {"open": REPLACED % path, "check": WRITTEN_ELSEWHERE % (path, path),
                        "rename": "Unable to find config file %s\n" % path}[point]
        if case.get("unsearchable"):
            expected_err = "Unable to access config file %s.\n" % path
        if p.returncode != 65:
            problems.append("exit %d, expected 65" % p.returncode)
        if err.decode() != expected_err:
            problems.append("stderr %r, expected %r" % (err.decode(), expected_err))
        # The file the run held: untouched, or (after the check) with the edit.
        expected_held = EXISTING
        if point == "check":
            reference = os.path.join(work, "reference.cfg")
            with open(reference, "w") as f:
                f.write(EXISTING)
            subprocess.run([os.path.join(SHARED, "configure-pkcs11"), "-p", reference, "-a", "10.0.0.3"],
                           env=env, capture_output=True, check=True, timeout=60)
            expected_held = open(reference).read()
        os.lseek(kept, 0, os.SEEK_SET)
        held = os.read(kept, 1 << 20).decode()
        if held != expected_held:
            problems.append("held file %r" % held)
        # What the name leads to now is what the test put there.
        if act == "link":
            if os.readlink(path) != device:
                problems.append("the name is no longer the link to %s" % device)
            now = os.stat(device)
            if (now.st_mode, now.st_rdev, now.st_uid, now.st_gid) != (
                    device_before.st_mode, device_before.st_rdev, device_before.st_uid, device_before.st_gid):
                problems.append("%s changed" % device)
        elif act == "fifo":
            if not stat.S_ISFIFO(os.lstat(path).st_mode):
                problems.append("the name is no longer the FIFO")
        elif act == "renamed over":
            if open(path).read() != NEW or (os.stat(path).st_dev, os.stat(path).st_ino) == held_inode:
                problems.append("file at the name %r" % open(path).read())
        elif os.path.lexists(path):
            problems.append("a file was made at the name")
        # No temporary file anywhere: the directory, wherever it is now, holds what the test put there.
        where = moved if act == "directory renamed" else sub
        names = sorted(os.listdir(where))
        expected_names = sorted((["keyvora.cfg"] if act != "removed" else []) +
                                (["other.cfg"] if point != "rename" else []))
        if names != expected_names:
            problems.append("%s holds %s, expected %s" % (where, names, expected_names))
        return case["name"], problems
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        for fd in pipes + [kept]:
            if fd >= 0:
                os.close(fd)
        if service:
            service.stop()
        subprocess.run(["rm", "-rf", work])


# hard_link, locked_directory: the file has a second name, or lies in a directory the run may not
# write, from the start (the held path). made: what turns the write into an in-place one during the
# lookup (the write-time path). act: what the test does to the name meanwhile.
CASES = [
    dict(name="two hard links, name renamed over", hard_link=True, act="renamed over"),
    dict(name="two hard links, name removed", hard_link=True, act="removed"),
    dict(name="directory not writable, name renamed over", locked_directory=True, act="renamed over"),
    dict(name="directory not writable, name removed", locked_directory=True, act="removed"),
    dict(name="directory not writable, directory made unsearchable", locked_directory=True,
         act="directory unsearchable"),
    dict(name="write time: second name made, name renamed over", made="hard link", act="renamed over"),
    dict(name="write time: second name made, name removed", made="hard link", act="removed"),
    dict(name="write time: directory made read-only, name renamed over", made="read-only directory",
         act="renamed over"),
]
if ROOT:
    # Root may replace a file in a directory that the held run's user may not write.
    CASES.append(dict(name="directory not writable, another run replaces the file", locked_directory=True,
                      act="another run replaces it"))
    # Root without capabilities foresees a replacement of another user's file, but cannot keep its
    # owner: the write goes in place, with no change to the file's facts.
    CASES.append(dict(name="write time: root without capabilities, another user's file, name renamed over",
                      runner="root without capabilities", act="renamed over"))


# hold: the point of the write where the run waits (see run_hold_case); act: what the test does to
# the name meanwhile; device: where the link made at the name leads.
HOLD_CASES = [
    dict(name="write time: name made a link to /dev/zero as the file is opened", hold="open", act="link",
         device="/dev/zero"),
    dict(name="write time: name made a link to /dev/null as the file is opened", hold="open", act="link",
         device="/dev/null"),
    dict(name="write time: a FIFO renamed over the name as the file is opened", hold="open", act="fifo"),
    dict(name="write time: another file renamed over the name as the file is opened", hold="open",
         act="renamed over"),
    dict(name="held file: name renamed over after its check, before the write", hold="check",
         act="renamed over"),
    dict(name="held file: name removed after its check, before the write", hold="check", act="removed"),
    dict(name="held file: name renamed over and its directory made unsearchable after its check", hold="check",
         act="renamed over", unsearchable=True),
    dict(name="replacing write: directory renamed before the rename", hold="rename", act="directory renamed"),
]


def run_any_case(case):
    return run_hold_case(case) if "hold" in case else run_case(case)


def main():
    cases = CASES + HOLD_CASES
    return plain.run_cases(cases, run_any_case, len(cases))


if __name__ == "__main__":
    sys.exit(main())
