"""What the end-to-end scripts share to act as another user on a file: the unprivileged user, the
arguments that start a process as that user, the folder the scripts' own folders go under (one that
user can reach), a holder of a file's lock, and the bounded waits for a test hold's byte and for a
held run's end."""

import os
import pwd
import select
import shutil
import subprocess
import sys
import tempfile

ROOT = os.geteuid() == 0


def unprivileged():
    """The user and group that may only read a file, run a case in a directory the run may not
    write, and hold a file's lock: "nobody" as root, else this process's user."""
    if not ROOT:
        return os.geteuid(), os.getegid()
    try:
        pw = pwd.getpwnam("nobody")
        return pw.pw_uid, pw.pw_gid
    except KeyError:
        return 65534, 65534


def as_user(uid, gid):
    """The arguments of subprocess.Popen that start a process as UID and GID (none when that is
    this process's user)."""
    return {} if uid == os.geteuid() else dict(user=uid, group=gid, extra_groups=[])


def scratch_parent():
    """The folder the scripts' own folders go under: the system's temporary folder (TMPDIR), or, when
    the unprivileged user cannot reach it (a TMPDIR of mode 0700 as root), the first of /tmp and
    /var/tmp that user can. When none can, the script ends here and says what it needs."""
    global _scratch
    if _scratch is None:
        uid, gid = unprivileged()
        for candidate in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
            reached = subprocess.run(["test", "-x", candidate], **as_user(uid, gid)).returncode == 0
            if os.path.isdir(candidate) and reached:
                _scratch = candidate
                break
        else:
            sys.exit("These tests act as the user %d and need a temporary folder that user can search: TMPDIR "
                     "(%s), /tmp and /var/tmp are not." % (uid, tempfile.gettempdir()))
    return _scratch


_scratch = None


def hold_lock(path, mode, uid, gid, cwd="/"):
    """A process of UID and GID that takes the lock MODE ("shared" or "exclusive") of the file PATH
    through a read-only descriptor (flock(1) of util-linux), without waiting, says "held" on its
    output once it has it, and keeps it until its input ends. Gives the process and what it said
    ("" when the lock was held elsewhere)."""
    command = [shutil.which("flock") or "flock", "--" + mode, "--nonblock", path, "sh", "-c",
               "echo held; exec cat >/dev/null"]
    holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=cwd,
                              **as_user(uid, gid))
    return holder, holder.stdout.readline().decode().strip()


def wait_for_byte(fd, seconds):
    """One byte from FD, waiting at most SECONDS: b"" when the writer closed it (the run ended) or
    nothing came."""
    ready, _, _ = select.select([fd], [], [], seconds)
    return os.read(fd, 1) if ready else b""


def communicate_within(run, seconds, problems):
    """The output of the process RUN once it ends: one that goes on past SECONDS is killed, and
    PROBLEMS says so."""
    try:
        return run.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        run.kill()
        problems.append(f"the run went on past {seconds} s")
        return run.communicate()
