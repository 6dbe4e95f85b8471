"""The cases of trelvo-fleet's files in folders that other users share, and
on a file system that is full: links planted by another user are not
followed, a file that the end of the run could not replace is refused at
its start, a file replaced by root stays its owner's, and transcripts that
cannot be written are said and counted while the devices are updated all
the same.

The shared folders need root and a second user (uid 65534, as the other
cases that need one), who runs some of the rows; the full file system needs
a mount namespace of the case's own.
"""

import fcntl
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile

import harness
from lab import EXPECT, check, fleet_prefix
from results import read_csv

OTHER = 65534
# The flags of a file on Linux (linux/fs.h): FS_IOC_GETFLAGS, FS_IOC_SETFLAGS
# and the immutable flag.
GET_FLAGS = 0x80086601
SET_FLAGS = 0x40086602
IMMUTABLE = 0x10


def as_other():
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise harness.Skipped("setpriv (package util-linux) is missing")
    return [setpriv, "--reuid", str(OTHER), "--regid", str(OTHER), "--clear-groups"]


def set_immutable(path, on):
    """Sets or clears the immutable flag; False where the file system has
    no such flag."""
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, GET_FLAGS, struct.pack("i", 0)))[0]
        flags = flags | IMMUTABLE if on else flags & ~IMMUTABLE
        fcntl.ioctl(fd, SET_FLAGS, struct.pack("i", flags))
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def snapshot(folder):
    """Every name under the folder with its owner, mode and content (a
    link's target), to show that a refusal touched nothing."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            else:
                content = None
            found[os.path.relpath(path, folder)] = (info.st_uid, info.st_gid, info.st_mode,
                                                   content)
    return found


def case_shared_folders(lab):
    """Every refusal of this table, by root or by the second user, ends the
    run with status 2 and a message naming the path and why, before any
    device is contacted, and touches nothing: a link of the other user's in
    a sticky folder that every user may write (at the end of the path and
    on the way), a transcripts' folder of the other user's or one that
    every user may write, a file of another user's in a sticky folder,
    which the end of the run could not replace, and an immutable one. Then
    results replaced by root stay their owner's, with their group and
    mode."""
    if os.geteuid() != 0:
        raise harness.Skipped("the shared folders need root and a second user")
    prefix = as_other()
    address = lab.device(1)
    lab.ready()
    # A folder that the other user can reach, with copies of the programs:
    # the build may sit where that user cannot (a clone in a 0700 folder).
    top = tempfile.mkdtemp(prefix="trelvo-fleet-shared-")
    try:
        os.chmod(top, 0o755)
        bin_folder = os.path.join(top, "bin")
        os.mkdir(bin_folder)
        fleet = shutil.copy2(lab.args.fleet, os.path.join(bin_folder, "trelvo-fleet"))
        shutil.copy2(lab.args.trelvo, os.path.join(bin_folder, "trelvo"))
        shutil.copy2(lab.image_path, os.path.join(top, "image.bin"))
        os.chmod(os.path.join(top, "image.bin"), 0o644)
        if subprocess.run([*prefix, "test", "-x", fleet]).returncode != 0:
            raise harness.Skipped("uid %d cannot run %s" % (OTHER, fleet))
        run_table(lab, top, fleet, prefix, address)
        run_owner_kept(lab, top, fleet, address)
    finally:
        if os.path.exists(os.path.join(top, "work", "fixed.csv")):
            set_immutable(os.path.join(top, "work", "fixed.csv"), False)
        shutil.rmtree(top, ignore_errors=True)


def run(lab, top, fleet, words, before=()):
    command = [*before, *fleet_prefix(lab.args), fleet, "--expect", "Update complete", *words]
    done = subprocess.run(command, cwd=os.path.join(top, "work"), capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    out = done.stdout.decode("latin-1")
    err = done.stderr.decode("latin-1")
    print("ran %s\n  status %d\n  %s%s" % (" ".join(command), done.returncode, out, err))
    return done.returncode, out, err


def run_table(lab, top, fleet, prefix, address):
    work = os.path.join(top, "work")
    os.mkdir(work)
    os.chmod(work, 0o755)
    shared = os.path.join(work, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    important = os.path.join(work, "important.conf")
    with open(important, "w") as f:
        f.write("root's own\n")
    os.mkdir(os.path.join(work, "mine"))
    # The other user's links, in the shared folder: to a file of root's, and
    # to a folder of root's that a path goes through.
    for name, target in (("results.csv", important), ("dir", os.path.join(work, "mine"))):
        os.symlink(target, os.path.join(shared, name))
        os.lchown(os.path.join(shared, name), OTHER, OTHER)
    # Root's file in the shared folder, which the other user may write but
    # not replace.
    theirs = os.path.join(shared, "r2.csv")
    with open(theirs, "w") as f:
        f.write("address,outcome\r\n")
    os.chmod(theirs, 0o666)
    os.mkdir(os.path.join(work, "their-logs"))
    os.chown(os.path.join(work, "their-logs"), OTHER, OTHER)
    os.mkdir(os.path.join(work, "open-logs"))
    os.chmod(os.path.join(work, "open-logs"), 0o777)
    fixed = os.path.join(work, "fixed.csv")
    open(fixed, "w").close()
    immutable = set_immutable(fixed, True)
    image = os.path.join(top, "image.bin")
    rows = [
        ((), ("--csv", "shared/results.csv"), ("shared/results.csv", "link of another user's")),
        ((), ("--json", "shared/dir/r.json"), ("shared/dir/r.json", "link of another user's")),
        ((), ("--log-dir", "their-logs"), ("'their-logs' (--log-dir)", "another user's")),
        ((), ("--log-dir", "open-logs"), ("'open-logs' (--log-dir)", "no sticky bit")),
        ((), ("--history", "their-logs"), ("'their-logs' (--history)", "another user's")),
        ((), ("--history", "shared/dir/runs"), ("shared/dir/runs", "link of another user's")),
        (prefix, ("--csv", "shared/r2.csv"), ("shared/r2.csv", "sticky bit")),
        (prefix, ("--check", "--csv", "shared/r2.csv"), ("shared/r2.csv", "sticky bit")),
    ]
    if immutable:
        rows.append(((), ("--csv", "fixed.csv"), ("fixed.csv", "immutable")))
    before = snapshot(work)
    problems = []
    for who, words, wanted in rows:
        status, out, err = run(lab, top, fleet, [*words, image, address], before=who)
        if status != 2 or out or not all(text in err for text in wanted):
            problems.append("%s%s: status %d, stderr %r (wanted 2 and %r)"
                            % ("as uid %d: " % OTHER if who else "", " ".join(words), status,
                               err, wanted))
    check(not problems, "refusals in shared folders", *problems)
    after = snapshot(work)
    check(after == before, "a refused run touched a file",
          sorted(name for name in set(before) | set(after) if before.get(name) != after.get(name)))
    check(lab.accepts(address) == 0, "a device was contacted")
    if immutable:
        set_immutable(fixed, False)
    else:
        print("(no immutable flag on this file system: that row was left out)")


def run_owner_kept(lab, top, fleet, address):
    work = os.path.join(top, "work")
    for name in ("owned.csv", "owned.json"):
        path = os.path.join(work, name)
        open(path, "w").close()
        os.chown(path, OTHER, OTHER)
        os.chmod(path, 0o640)
    status, _, err = run(lab, top, fleet, ["--csv", "owned.csv", "--json", "owned.json",
                                           os.path.join(top, "image.bin"), address])
    check(status == 0, "results files of another user's: status %d" % status, err)
    for name in ("owned.csv", "owned.json"):
        info = os.stat(os.path.join(work, name))
        check((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (OTHER, OTHER, 0o640),
              "%s replaced by root: owner %d, group %d, mode %o" % (name, info.st_uid,
                                                                  info.st_gid, info.st_mode))
    rows = read_csv(os.path.join(work, "owned.csv"))
    check([r["outcome"] for r in rows] == ["ok"], "the results replaced by root", rows)


def case_transcripts_lost(lab):
    """A transcript that cannot be opened (a link in its place, to a file of
    root's) or written whole (a file system of 40 KiB, mounted in a mount
    namespace of the fleet's own, for 20 devices) is said once for its
    device and counted in the summary, with status 1, while every device is
    updated all the same and the file the link names stays as it was."""
    count = 20
    addresses = [lab.device(n) for n in range(1, count + 1)]
    lab.ready()
    with open(lab.path("important.conf"), "w") as f:
        f.write("root's own\n")
    os.mkdir(lab.path("logs"))
    os.symlink("../important.conf", lab.path("logs/%s.log" % addresses[0]))

    def updated(csv_name):
        rows = read_csv(lab.path(csv_name))
        stored = [lab.devices[a].read(lab.devices[a].store) == harness.padded(lab.image)
                  for a in addresses]
        return [r["outcome"] for r in rows] == ["ok"] * count and all(stored)

    def lost(err):
        return re.findall(r"^trelvo-fleet: cannot write the transcript (\S+): .*; the device is "
                          r"updated all the same$", err, re.M)

    status, out, err = lab.fleet(*EXPECT, "-j", str(count), "--log-dir", "logs", "--csv",
                                 "linked.csv", "image.bin", *addresses)
    check(status == 1 and updated("linked.csv") and
          lost(err) == ["logs/%s.log" % addresses[0]] and
          "\n1 transcript could not be written whole" in out,
          "a link in place of a transcript: status %d" % status, out, err)
    with open(lab.path("important.conf")) as f:
        check(f.read() == "root's own\n", "the file that the link names was written")

    os.mkdir(lab.path("small"))
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    mounted = [unshare, "--mount", "--propagation", "private", "sh", "-ec",
               'mount -t tmpfs -o size=40k tmpfs small\nexec "$@"', "sh"]
    probe = subprocess.run([*mounted, "true"], cwd=lab.folder, capture_output=True, text=True)
    if probe.returncode != 0:
        raise harness.Skipped("no mount namespace with a file system of its own: %s"
                              % probe.stderr.strip())
    status, out, err = lab.fleet(*EXPECT, "-j", str(count), "--log-dir", "small", "--csv",
                                 "full.csv", "image.bin", *addresses, before=mounted)
    names = lost(err)
    check(status == 1 and updated("full.csv") and names and len(set(names)) == len(names) and
          "\n%d transcripts could not be written whole" % len(names) in out,
          "transcripts on a full file system: status %d, %d said lost" % (status, len(names)),
          out, err)


SHARED_CASES = {
    "shared-folders": (case_shared_folders, 120),
    "transcripts-lost": (case_transcripts_lost, 120),
}
