"""The cases of trelvo-fleet's care for what is the user's: inputs never
written over, the password on no command line, a child that holds only what
it needs, results that name the run and are safe in a spreadsheet, and runs
where the system gives less than usual (few descriptors, no
pseudo-terminal).
"""

import calendar
import csv
import fcntl
import hashlib
import os
import re
import resource
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

import harness
from lab import (EXPECT, Failure, check, finish, fleet_children, fleet_prefix, indent,
                 read_terminal, under_strace, wait_until)
from results import RESULT_LINE, check_json_matches_csv, read_csv, read_json, render

PASSWORD = "s3cr3t-pw"


def write(lab, name, data):
    with open(lab.path(name), "wb") as f:
        f.write(data)


def run_fleet(lab, *words, env=None, limits=None, pass_fds=(), limit=90.0, wait=True, before=()):
    """trelvo-fleet with its own environment and limit on open files, behind
    the command words before if any; the process, or with wait its status,
    stdout and stderr."""
    command = [*before, *fleet_prefix(lab.args), lab.args.fleet, *words]
    environment = dict(os.environ)
    environment.pop("TRELVO_PASSWORD", None)
    environment.update(env or {})

    def prepare():
        if limits is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)

    process = subprocess.Popen(command, cwd=lab.folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                               preexec_fn=prepare, pass_fds=pass_fds, start_new_session=True)
    sys.stdout.write("started %s%s\n" % (shlex.join(command),
                                         "" if limits is None else " with files %r" % (limits,)))
    if not wait:
        return process
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        raise Failure("trelvo-fleet was still running after %.0f s" % limit)
    out = out.decode("latin-1")
    err = err.decode("latin-1")
    sys.stdout.write("  status %d\n%s%s" % (process.returncode, indent(out), indent(err)))
    return process.returncode, out, err


def case_refusals(lab):
    """Every refusal of this table ends the run with status 2 and a message
    naming what clashes or differs, before any device is contacted, and
    leaves every file as it was."""
    device = lab.device(1, "--password", PASSWORD)
    lab.ready()
    other = harness.make_image(4096, lab.args.signature.encode("latin-1"),
                               harness.SIGNATURE_OFFSET)
    write(lab, "other.bin", other)
    other_sha = hashlib.sha256(other).hexdigest()
    image_sha = hashlib.sha256(lab.image).hexdigest()
    header = ("address,outcome,percent,seconds,detail,image,image_bytes,image_sha256,started,"
              "ended\r\n")
    os.makedirs(lab.path("logs"))
    os.makedirs(lab.path("sub"))
    os.makedirs(lab.path("pipes"))
    os.mkfifo(lab.path("pipes/10.0.0.1.log"))
    files = {
        "devices.list": b"10.0.0.1\n",
        "pw": PASSWORD.encode() + b"\n",
        "old.csv": ("%s10.0.0.1,ok,100,1.000,Update complete,other.bin,4096,%s,"
                    "2026-12-19T08:00:00.000Z,2026-12-19T08:00:01.000Z\r\n"
                    % (header, other_sha)).encode(),
        "zero.list": b"10.0.0.2\n10.0.0.1 pw\0rd\n",
        "zero.pw": b"\xef\xbb\xbfpass\0word\r\n",
        "logs/10.0.0.1.log": b"10.0.0.1\n",
    }
    for name, data in files.items():
        write(lab, name, data)
    os.link(lab.path("image.bin"), lab.path("hard.bin"))
    os.symlink("devices.list", lab.path("link.list"))
    os.symlink("new.out", lab.path("latest"))
    os.symlink("../new.out", lab.path("sub/link"))
    os.symlink("new-logs/10.0.0.1.log", lab.path("to-log"))
    before = {name: open(lab.path(name), "rb").read()
              for name in [*files, "image.bin", "other.bin"]}
    rows = [
        # Results over an input, by every name the input may have.
        (("--csv", "image.bin", "image.bin", "10.0.0.1"), ("the image 'image.bin'", "--csv")),
        (("--csv", "sub/../hard.bin", "image.bin", "10.0.0.1"),
         ("the image 'image.bin'", "--csv 'sub/../hard.bin'")),
        (("--json", "link.list", "--list", "devices.list", "image.bin"),
         ("--list 'devices.list'", "--json 'link.list'")),
        (("--csv", "pw", "--password-file", "pw", "image.bin", "10.0.0.1"),
         ("--password-file 'pw'", "--csv 'pw'")),
        (("--csv", "old.csv", "--only-failed", "old.csv", "image.bin", "10.0.0.1"),
         ("--only-failed 'old.csv'", "--csv 'old.csv'")),
        (("--log-dir", "logs", "--list", "logs/10.0.0.1.log", "image.bin"),
         ("--list 'logs/10.0.0.1.log'", "--log-dir 'logs/10.0.0.1.log'")),
        # A transcript that is a FIFO would hold the run until read.
        (("--log-dir", "pipes", "image.bin", "10.0.0.1"), ("'pipes/10.0.0.1.log'",)),
        # Two results into one file, also when it does not exist yet.
        (("--csv", "new.out", "--json", "./sub/../new.out", "image.bin", "10.0.0.1"),
         ("--csv 'new.out'", "--json './sub/../new.out'")),
        # ... and by the name a link to a file not there yet finally gives.
        (("--csv", "new.out", "--json", "latest", "image.bin", "10.0.0.1"),
         ("--csv 'new.out'", "--json 'latest'")),
        (("--check", "--csv", "new.out", "--json", "sub/link", "image.bin", "10.0.0.1"),
         ("--csv 'new.out'", "--json 'sub/link'")),
        (("--csv", "to-log", "--log-dir", "new-logs", "image.bin", "10.0.0.1"),
         ("--csv 'to-log'", "--log-dir 'new-logs/10.0.0.1.log'")),
        # The image the user meant, and the image of the earlier run.
        (("--image-sha256", other_sha, "image.bin", "10.0.0.1"), (image_sha, other_sha)),
        (("--image-sha256", "12ab", "image.bin", "10.0.0.1"), ("--image-sha256 takes",)),
        (("--only-failed", "old.csv", "image.bin", "10.0.0.1"),
         ("'other.bin' (sha256 %s)" % other_sha, "'image.bin' (sha256 %s)" % image_sha)),
        # Text that no password or address holds.
        (("--list", "zero.list", "image.bin"), ("zero.list line 2: a zero byte",)),
        (("--password-file", "zero.pw", "image.bin", "10.0.0.1"), ("zero.pw line 1: a zero byte",)),
        (("--password-file", "-", "--list", "-", "image.bin"), ("cannot both read standard input",)),
        # The scan uses no option of a run.
        (("--scan", "-j", "4", "--csv", "found.csv"), ("leave out -j, --csv",)),
    ]
    problems = []
    for words, wanted in rows:
        status, out, err = run_fleet(lab, *words)
        if status != 2 or out or not all(text in err for text in wanted):
            problems.append("%s: status %d, stderr %r (wanted 2 and %r)"
                            % (shlex.join(words), status, err, wanted))
    check(not problems, "refusals", *problems)
    after = {name: open(lab.path(name), "rb").read() for name in before}
    check(after == before, "a refused run changed a file",
          [name for name in before if before[name] != after[name]])
    check(not any(os.path.exists(lab.path(name))
                  for name in ("new.out", "found.csv", "new-logs")),
          "a refused run made a results file")
    check(os.listdir(lab.path("logs")) == ["10.0.0.1.log"], "a refused run made a transcript")
    check(lab.accepts(device) == 0, "a device was contacted")

    # --check leaves results that can be written but not read where they
    # are: they were there before it. Root reads such a file all the same,
    # so trelvo-fleet runs as nobody there, from copies of the programs in a
    # folder that nobody can reach: the build may sit where that user cannot
    # (a clone in a 0700 folder).
    prefix = unprivileged()
    top = tempfile.mkdtemp(prefix="trelvo-fleet-care-")
    try:
        os.chmod(top, 0o755)
        fleet = shutil.copy2(lab.args.fleet, os.path.join(top, "trelvo-fleet"))
        shutil.copy2(lab.args.trelvo, os.path.join(top, "trelvo"))
        shutil.copy2(lab.image_path, os.path.join(top, "image.bin"))
        os.chmod(os.path.join(top, "image.bin"), 0o644)
        if prefix and subprocess.run([*prefix, "test", "-x", fleet]).returncode != 0:
            raise Failure("uid 65534 cannot run %s" % fleet)
        results = os.path.join(top, "open", "write-only.csv")
        os.makedirs(os.path.dirname(results), mode=0o777)
        os.chmod(os.path.dirname(results), 0o777)
        with open(results, "wb") as f:
            f.write(b"earlier\n")
        if prefix:
            os.chown(results, 65534, 65534)
        os.chmod(results, 0o200)
        command = [*prefix, *fleet_prefix(lab.args), fleet, "--check", "--csv",
                   "open/write-only.csv", "image.bin", device]
        sys.stdout.write("started %s\n" % shlex.join(command))
        done = subprocess.run(command, cwd=top, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=90)
        err = done.stderr.decode("latin-1")
        sys.stdout.write("  status %d\n%s" % (done.returncode, indent(err)))
        check(os.path.exists(results), "--check removed results that it could not read", err)
        os.chmod(results, 0o600)
        check(done.returncode == 0 and open(results, "rb").read() == b"earlier\n",
              "--check with results that cannot be read: status %d, the file changed"
              % done.returncode, err)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def unprivileged():
    """The words that run a program as nobody (uid 65534) when this is
    root, who reads every file; none for another user, who reads no file
    of mode 0200; Skipped where neither can be had."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise harness.Skipped("running as root and setpriv is missing")
    return (setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups")


def trelvo_children(lab):
    return [(pid, words) for pid, words in fleet_children(lab.folder)
            if words.startswith(lab.args.trelvo + " ")]


def descriptors(pid):
    """The descriptors of the process: number -> what it is."""
    found = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            found[int(name)] = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            pass
    return found


def case_secrets(lab):
    """The password reaches every device while no command line holds it:
    from --password-file, from TRELVO_PASSWORD and from -P (blanked from
    trelvo-fleet's own command line). A running trelvo holds its standard
    three and its connection alone, whatever trelvo-fleet holds, and the run
    that checks the image gets no password."""
    addresses = [lab.device(n, "--password", PASSWORD, "--delay-ms", "3") for n in (1, 2)]
    lab.ready()
    write(lab, "pw", b"\xef\xbb\xbf" + PASSWORD.encode() + b"\r\nsecond line\r\n")
    # Descriptors that trelvo-fleet inherits, as from a careless caller: one
    # at a high number, and one at 3, the first past the standard three.
    inherited = os.open(lab.path("pw"), os.O_RDONLY)
    os.set_inheritable(inherited, True)
    at_three = (sys.executable, "-c", "import os, sys\nos.dup2(0, 3)\n"
                "os.execv(sys.argv[1], sys.argv[1:])")
    ways = [
        (("--password-file", "pw"), {}),
        ((), {"TRELVO_PASSWORD": PASSWORD}),
        (("-P", PASSWORD), {}),
    ]
    for number, (words, env) in enumerate(ways):
        logs = "logs%d" % number
        before = {a: lab.devices[a].read_log().count("password \"%s\"" % PASSWORD)
                  for a in addresses}
        process = run_fleet(lab, *EXPECT, *words, "--log-dir", logs, "--csv", "r.csv", "image.bin",
                            *addresses, env=env, pass_fds=(inherited,), wait=False,
                            before=at_three)
        snapshots = []  # (pid, command line, descriptors) as looked at
        connected = set()

        def look():
            for pid, line in trelvo_children(lab):
                if not any(" %s " % a in line + " " for a in addresses):
                    continue
                try:
                    held = descriptors(pid)
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        snapshots.append((pid, f.read(), held))
                except OSError:
                    continue
                if any("socket:" in what for what in held.values()):
                    connected.add(pid)
            return len(connected) >= len(addresses)

        wait_until(look, 30, "every trelvo running and connected")
        with open("/proc/%d/cmdline" % process.pid, "rb") as f:
            own = f.read()
        status, out, err = finish(process)
        what = shlex.join(words) or "TRELVO_PASSWORD"
        check(status == 0, "%s: exit status %d" % (what, status))
        check(PASSWORD.encode() not in own, "%s: trelvo-fleet's command line holds the password"
              % what, own)
        for pid, cmdline, held in snapshots:
            check(PASSWORD.encode() not in cmdline,
                  "%s: a trelvo's command line holds the password" % what, cmdline)
            # Judged while connected: a descriptor handed down stays from the
            # start, while before the connection the dynamic loader may hold
            # a library open for a moment. Past the standard three, only what
            # trelvo opens itself: its connection, the image while it reads
            # it, and its own entries under /proc (the sanitizers' runtime
            # reads its memory map).
            if not any("socket:" in target for target in held.values()):
                continue
            opened = [n for n, target in held.items() if "socket:" in target
                      or target == lab.image_path
                      or target.startswith("/proc/%d/" % pid)]
            check(sorted(held) == [0, 1, 2] + sorted(opened)
                  and sum("socket:" in held[n] for n in opened) <= 1,
                  "%s: trelvo %d holds more than its standard three and its connection"
                  % (what, pid), held)
        for address in addresses:
            log = lab.devices[address].read_log()
            check(log.count("password \"%s\"" % PASSWORD) == before[address] + 1,
                  "%s: %s did not receive the password" % (what, address))
    os.close(inherited)

    # The run that checks the image sees no TRELVO_PASSWORD, the devices'
    # runs see the password of each, also where the caller set another.
    wrapper = lab.path("trelvo-wrapper")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\necho "$2 ${TRELVO_PASSWORD-unset}" >> %s\nexec %s "$@"\n'
                % (shlex.quote(lab.path("seen")), shlex.quote(lab.args.trelvo)))
    os.chmod(wrapper, 0o755)
    write(lab, "own.list", ("%s %s\n" % (addresses[0], PASSWORD)).encode())
    status, out, err = run_fleet(lab, *EXPECT, "--trelvo", wrapper, "--list", "own.list",
                                 "image.bin", env={"TRELVO_PASSWORD": "callers-own"})
    check(status == 0, "the list's password: exit status %d" % status, err)
    with open(lab.path("seen")) as f:
        seen = sorted(f.read().splitlines())
    check(seen == ["0.0.0.0 unset", "%s %s" % (addresses[0], PASSWORD)],
          "what each run of trelvo got in TRELVO_PASSWORD", seen)

    # An empty password given wins over the caller's TRELVO_PASSWORD: each
    # device's trelvo gets the variable set and empty, and the device an
    # empty password.
    write(lab, "empty.pw", b"")
    for words in (("-P", ""), ("--password-file", "empty.pw")):
        os.remove(lab.path("seen"))
        before = lab.devices[addresses[1]].read_log().count('password ""')
        status, out, err = run_fleet(lab, *EXPECT, "--trelvo", wrapper, *words, "image.bin",
                                     addresses[1], env={"TRELVO_PASSWORD": "callers-own"})
        with open(lab.path("seen")) as f:
            seen = sorted(f.read().splitlines())
        check(seen == ["0.0.0.0 unset", addresses[1] + " "]
              and lab.devices[addresses[1]].read_log().count('password ""') == before + 1,
              "%s: not an empty password for the device" % shlex.join(words), seen, err)


def case_records(lab):
    """The results name the image and the times, read back by a CSV reader
    and a JSON parser; without --expect no device is ok and the closing
    texts are shown; a text that a spreadsheet would run gets a leading
    quote in the CSV alone; --only-failed holds the earlier run to this
    image; a list and a password file as editors save them are read."""
    good = lab.device(1, "--password", PASSWORD)
    formulas = {
        lab.device(2, "--password", PASSWORD, "--closing", "=HYPERLINK(1)"): "=HYPERLINK(1)",
        lab.device(3, "--password", PASSWORD, "--closing", "@SUM(A1)"): "@SUM(A1)",
        lab.device(4, "--password", PASSWORD, "--closing", "-1+2"): "-1+2",
        lab.device(5, "--password", PASSWORD, "--closing", "+1"): "+1",
    }
    lab.ready()
    write(lab, "devices.list", b"\xef\xbb\xbf# from an editor\r\n" +
          "\r\n".join([good, *formulas]).encode() + b"\r\n")
    write(lab, "pw", b"\xef\xbb\xbf" + PASSWORD.encode() + b"\r\n")
    sha = hashlib.sha256(lab.image).hexdigest()
    before = time.time()
    status, out, err = run_fleet(lab, "--password-file", "pw", "--list", "devices.list",
                                 "--image-sha256", sha.upper(), "--csv", "r.csv", "--json",
                                 "r.json", "image.bin")
    check(status == 1, "without --expect: exit status %d, expected 1" % status, err)
    with open(lab.path("r.csv"), newline="", encoding="ascii") as f:
        raw = list(csv.reader(f))
    rows = read_csv(lab.path("r.csv"))
    records = read_json(lab.path("r.json"))
    check_json_matches_csv(rows, records)
    for row in rows:
        check(row["image"] == "image.bin" and row["image_bytes"] == str(len(lab.image))
              and row["image_sha256"] == sha, "the image columns", row)
        started = calendar.timegm(time.strptime(row["started"][:19], "%Y-%m-%dT%H:%M:%S"))
        check(abs(started - before) < 60, "started is not the UTC time now", row)
        wanted = formulas.get(row["address"], "Update complete")
        check(row["outcome"] == "unconfirmed" and row["detail"] ==
              "closing text '%s'; give --expect TEXT" % wanted,
              "without --expect: not unconfirmed with the closing text", row)
    check(raw[1][:5] == [good, "unconfirmed", "100", rows[0]["seconds"],
                         "closing text 'Update complete'; give --expect TEXT"],
          "the first five columns", raw[1])
    closings = [line for line in out.splitlines()
                if line.startswith("The devices that took every block closed with:")]
    check(len(closings) == 1 and all("1 '%s'" % text in closings[0]
                                     for text in ["Update complete", *formulas.values()])
          and "--expect" in closings[0], "the summary does not list the closing texts", out)
    # A formula as the detail of an ok device: quoted in the CSV alone.
    for address, text in formulas.items():
        status, out, err = run_fleet(lab, "--password-file", "pw", "--expect", text, "--csv",
                                     "f.csv", "--json", "f.json", "image.bin", address)
        row, record = read_csv(lab.path("f.csv"))[0], read_json(lab.path("f.json"))[0]
        check(status == 0 and row["detail"] == "'" + text and record["detail"] == text,
              "%s: the detail is not the text, behind a quote in the CSV" % text, row, record)

    # An image whose name a spreadsheet would take for a formula, or that
    # begins with a tab or a carriage return: quoted alike in the CSV alone.
    for name in ("+image.bin", "\timage.bin", "\rimage.bin"):
        os.link(lab.path("image.bin"), lab.path(name))
        status, out, err = run_fleet(lab, "--password-file", "pw", *EXPECT, "--csv", "n.csv",
                                     "--json", "n.json", name, good)
        with open(lab.path("n.csv"), newline="", encoding="ascii") as f:
            raw = list(csv.reader(f))
        record = read_json(lab.path("n.json"))[0]
        check(status == 0 and raw[1][5] == "'" + name and record["image"] == name,
              "the image %r: not behind a quote in the CSV alone" % name, raw, record)

    # --only-failed on the results of another image is refused, also where
    # every row of them is a device skipped; on results without the image's
    # columns it warns and goes on.
    other = harness.make_image(4096, lab.args.signature.encode("latin-1"),
                               harness.SIGNATURE_OFFSET)
    write(lab, "other.bin", other)
    done = read_csv(lab.path("f.csv"))[0]["address"]
    status, out, err = run_fleet(lab, "--password-file", "pw", "--only-failed", "f.csv",
                                 "--csv", "skipped.csv", "image.bin", done)
    check(status == 0 and outcomes_of(lab, "skipped.csv") == ["skipped"],
          "a retry of the ok device did not skip it", err)
    contacted = {a: lab.accepts(a) for a in (good, done)}
    for earlier, address in (("f.csv", good), ("skipped.csv", done)):
        status, out, err = run_fleet(lab, "--password-file", "pw", "--only-failed", earlier,
                                     "other.bin", address)
        check(status == 2 and "'image.bin' (sha256 %s)" % sha in err and lab.accepts(address) ==
              contacted[address], "--only-failed %s with another image: status %d"
              % (earlier, status), err)
    write(lab, "old.csv", b"address,outcome,percent,seconds,detail\r\n%s,ok,100,1.000,"
          b"Update complete\r\n" % good.encode())
    status, out, err = run_fleet(lab, "--password-file", "pw", "--only-failed", "old.csv",
                                 "--json", "s.json", "image.bin", good)
    check(status == 0 and "warning: 'old.csv' has no image_sha256 column" in err,
          "an earlier version's results: status %d" % status, err)
    skipped = read_json(lab.path("s.json"))
    check([(r["outcome"], r["started"], r["ended"]) for r in skipped] ==
          [("skipped", None, None)], "a device never started has no times", skipped)


def outcomes_of(lab, name):
    return [row["outcome"] for row in read_csv(lab.path(name))]


def case_limits(lab):
    """With few descriptors the run lowers -j to what fits and says so, every
    device is tried and ok, and each trelvo gets the caller's own limit back."""
    count = 40
    addresses = [lab.device(n, "--password", PASSWORD, "--delay-ms", "2")
                 for n in range(1, count + 1)]
    lab.ready()
    write(lab, "small.bin", lab.image[:8192])
    status, out, err = run_fleet(lab, *EXPECT, "-P", PASSWORD, "-j", "256", "--json", "low.json",
                                 "small.bin", *addresses, limits=(64, 64), limit=120)
    check(status == 0, "a hard limit of 64 files: exit status %d" % status, err)
    fits = re.search(r"allows (\d+) devices at a time, not 256", err)
    check(fits, "no word of the lower -j", err)
    rows = read_json(lab.path("low.json"))
    check([r["outcome"] for r in rows] == ["ok"] * count, "not every device ok",
          [r for r in rows if r["outcome"] != "ok"][:3])

    # A low soft limit under a high hard one: raised for the run, given back
    # to each trelvo.
    process = run_fleet(lab, *EXPECT, "-P", PASSWORD, "-j", "40", "image.bin", *addresses,
                        limits=(48, 4096), wait=False)
    shown = {}

    def look():
        for pid, _ in trelvo_children(lab):
            try:
                with open("/proc/%d/limits" % pid) as f:
                    shown[pid] = [line for line in f if line.startswith("Max open files")][0]
            except (OSError, IndexError):
                pass
        return len(shown) >= 8

    wait_until(look, 30, "trelvo processes running")
    status, out, err = finish(process, 120)
    check(status == 0 and "allows" not in err, "a soft limit of 48: exit status %d" % status, err)
    check(all(line.split()[3:5] == ["48", "4096"] for line in shown.values()),
          "a trelvo did not get the caller's limit back", sorted(set(shown.values())))

    # Descriptors that the caller left open take room too, at the lowest
    # numbers, where the limit counts them: counted, and a child that finds
    # no descriptor for its own setting up (its standard input) waits for
    # room like any other start.
    inherit = ("import os, sys\nfor n in range(3, 28): os.dup2(0, n)\n"
               "os.execv(sys.argv[1], sys.argv[1:])")
    status, out, err = run_fleet(lab, "-P", PASSWORD, *EXPECT, "-j",
                                 "256", "--log-dir", "logs", "--json", "inherited.json",
                                 "small.bin", *addresses[:12], limits=(64, 64), limit=120,
                                 before=(sys.executable, "-c", inherit))
    rows = read_json(lab.path("inherited.json"))
    fewer = re.search(r"allows (\d+) devices at a time", err)
    check(fewer and int(fewer.group(1)) < int(fits.group(1)),
          "the inherited descriptors were not counted", err)
    check(status == 0 and [r["outcome"] for r in rows] == ["ok"] * 12,
          "25 descriptors inherited under a limit of 64: exit status %d" % status,
          [r for r in rows if r["outcome"] != "ok"][:3], err)

    # No descriptor for the second device's pseudo-terminal (the first open
    # of /dev/ptmx is the look whether there are any), or for its transcript,
    # while the first device runs: the second waits for it and is ok.
    starved = [
        ("its pseudo-terminal", "/dev/ptmx", 3),
        ("its transcript", "starved/%s.log" % addresses[1], 1),
    ]
    for what, path, when in starved:
        status, out, err = run_fleet(
            lab, "-P", PASSWORD, *EXPECT, "-j", "2", "--log-dir",
            "starved", "--csv", "starved.csv", "image.bin", *addresses[:2],
            before=under_strace("-P", path, "-e", "trace=openat",
                                "-e", "inject=openat:error=EMFILE:when=%d" % when))
        rows = read_csv(lab.path("starved.csv"))
        check(status == 0 and [r["outcome"] for r in rows] == ["ok", "ok"],
              "no descriptor for %s: exit status %d" % (what, status), rows, err)


def fleet_without_terminals(lab, words):
    """trelvo-fleet in a mount namespace whose /dev/pts is empty, where no
    pseudo-terminal can be opened; its status, stdout and stderr."""
    why = harness.private_mounts_unavailable()
    if why is not None:
        raise harness.Skipped(why)
    inner = "mount -t tmpfs none /dev/pts && exec %s" % shlex.join([lab.args.fleet, *words])
    unshare = harness.unshare_command()[0]
    command = [unshare, "-m", "sh", "-c", inner]
    done = subprocess.run(command, cwd=lab.folder, capture_output=True, timeout=90)
    err = done.stderr.decode("latin-1")
    sys.stdout.write("ran %s\n  status %d\n%s%s" % (shlex.join(command), done.returncode,
                                                   indent(done.stdout.decode("latin-1")),
                                                   indent(err)))
    if done.returncode != 0 and "mount" in err and "trelvo-fleet" not in err:
        raise Failure("a private mount namespace could not be made: %s" % err)
    return done.returncode, err


def case_no_terminal(lab):
    """Where no pseudo-terminal can be opened (a mount namespace whose
    /dev/pts is empty), trelvo runs on pipes: said once, every device ok with
    its percentage."""
    addresses = [lab.device(n, "--password", PASSWORD) for n in (1, 2, 3)]
    lab.ready()
    status, err = fleet_without_terminals(
        lab, [*EXPECT, "-P", PASSWORD, "-j", "2", "--csv", "r.csv", "--log-dir", "logs",
              "image.bin", *addresses])
    check(status == 0, "exit status %d" % status, err)
    check(err.count("cannot open a pseudo-terminal") == 1 and "runs on pipes" in err,
          "not said once that trelvo runs on pipes", err)
    rows = read_csv(lab.path("r.csv"))
    check([(r["outcome"], r["percent"]) for r in rows] == [("ok", "100")] * len(addresses),
          "not every device ok at 100 %", rows)


def case_left_behind(lab):
    """A trelvo that leaves a process behind holding its output open, on
    pseudo-terminals and on pipes: the check of the image and each device
    end when their trelvo ends, with all that trelvo wrote read, and what it
    left behind ends with it."""
    addresses = [lab.device(n, "--password", PASSWORD) for n in (1, 2)]
    lab.ready()
    write(lab, "trelvo-leaves", ('#!/bin/sh\nsleep 300 &\nexec %s "$@"\n'
                                 % shlex.quote(lab.args.trelvo)).encode())
    os.chmod(lab.path("trelvo-leaves"), 0o755)
    words = [*EXPECT, "-P", PASSWORD, "--trelvo", lab.path("trelvo-leaves"), "--device-limit",
             "20", "--csv", "r.csv", "image.bin", *addresses]
    runs = [
        ("on terminals", lambda: lab.fleet(*words)[::2]),
        ("on pipes", lambda: fleet_without_terminals(lab, words)),
        # Each look whether a trelvo has ended made 20 ms late: what it wrote
        # just before it ended must still be read.
        ("its end looked at late", lambda: lab.fleet(*words, before=under_strace(
            "-e", "trace=waitid", "-e", "inject=waitid:delay_enter=20000", follow=False))[::2]),
    ]
    for channel, run in runs:
        status, err = run()
        rows = read_csv(lab.path("r.csv"))
        check(status == 0 and [(r["outcome"], r["percent"], r["detail"]) for r in rows]
              == [("ok", "100", "Update complete")] * len(addresses),
              "%s: not every device ok at 100 %% with its closing text" % channel, rows, err)
        wait_until(lambda: not fleet_children(lab.folder), 10,
                   "%s: what trelvo left behind has ended" % channel)


def case_ctrl_c(lab):
    """Ctrl+C typed on the terminal of the live display, twice: the terminal
    echoes ^C where the cursor is, and every line after it, trelvo-fleet's
    messages as its result lines, starts in column 0 of a cleared line."""
    addresses = [lab.device(n, "--password", PASSWORD, "--delay-ms", "10") for n in (1, 2, 3)]
    lab.ready()
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    command = [lab.args.fleet, "-P", PASSWORD, "image.bin", *addresses]

    def own_terminal():
        # The terminal becomes the one of trelvo-fleet's new session, so
        # that Ctrl+C typed there reaches it as the terminal's interrupt.
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(command, cwd=lab.folder, stdin=slave, stdout=slave,
                               stderr=slave, start_new_session=True, preexec_fn=own_terminal)
    os.close(slave)
    typed = [0]
    live = re.compile(r"^10\.0\.0\.\d+ +\d+ % +\d+\.\d s$")

    def type_when_due(screen):
        lines = render(screen)[0]
        if typed[0] == 0 and sum(1 for line in lines if live.match(line)) == len(addresses):
            os.write(master, b"\x03")
            typed[0] = 1
        elif typed[0] == 1 and b"interrupt again" in screen:
            time.sleep(0.3)
            os.write(master, b"\x03")
            typed[0] = 2

    try:
        screen = read_terminal(master, 60, type_when_due)
        process.wait(timeout=30)
    finally:
        os.close(master)
        if process.poll() is None:
            os.killpg(process.pid, 9)
    lines, findings = render(screen)
    sys.stdout.write(indent("\n".join(lines)))
    check(typed[0] == 2 and process.returncode == 1,
          "Ctrl+C typed %d times, exit status %d" % (typed[0], process.returncode))
    check(not findings, "the screen got more than text and the live display's moves", findings)
    check(b"^C" in screen, "the terminal did not echo ^C")
    for line in lines:
        check(line.startswith("trelvo-fleet: ") or RESULT_LINE.match(line)
              or re.match(r"^3 devices: 3 stopped in \d+\.\d s$", line)
              or line == "  stopped: %s" % ", ".join(addresses),
              "a line that does not start in column 0 of a cleared line", line)


CARE_CASES = {
    "refusals": (case_refusals, 180),
    "secrets": (case_secrets, 180),
    "records": (case_records, 120),
    "limits": (case_limits, 240),
    "no-terminal": (case_no_terminal, 120),
    "left-behind": (case_left_behind, 120),
    "ctrl-c": (case_ctrl_c, 120),
}
