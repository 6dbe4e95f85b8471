"""The cases of a staged rollout: waves and the failure limit, the plan of
--check, and that the fleet's own end (a hang-up, nohup, kill -9) never cuts
a flash short, with results files that are whole at every moment.
"""

import hashlib
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import time

import harness
from lab import (EXPECT, Failure, check, finish, fleet_children, process_log, under_strace,
                 wait_until)
from results import check_json_matches_csv, check_results, read_csv, read_json

# Blocks of 6 ms: an update takes about 3 s, long enough for a signal or a
# kill to land in the middle of it.
SLOW = ("--delay-ms", "6")


def blocks_begun(lab, address):
    return process_log(lab.devices[address]).count("\nblock 0 ")


def stored_whole(lab, address):
    """The device's last session received every block and stored the image."""
    process = lab.devices[address]
    sessions = [line for line in process_log(process).splitlines() if line.startswith("blocks ")]
    return (sessions and sessions[-1] == "blocks 512"
            and process.read(process.store) == lab.image)


def outcomes(lab, name):
    """The outcomes of a results file, read with the csv or json module."""
    rows = read_csv(lab.path(name)) if name.endswith(".csv") else read_json(lab.path(name))
    return [row["outcome"] for row in rows]


def outcomes_so_far(lab, name):
    """The outcomes, or None while the file is still the one from before."""
    try:
        return outcomes(lab, name)
    except Failure:
        return None


def case_rollout(lab):
    """Waves start in turn; a failed wave or a passed limit holds the rest,
    which a run with --only-failed then updates; --check shows the plan and
    contacts nobody."""
    good = [lab.device(n) for n in range(1, 6)]
    bad = [lab.device(n, "--password", "other") for n in (6, 7)]
    slow = lab.device(8, *SLOW)
    # Twelve that fail at once, for the limit at -j 8.
    failing = [lab.device(n, "--refuse", "128:+") for n in range(9, 21)]
    lab.ready()
    # trelvo behind a wrapper that notes when each device starts and ends.
    wrapper = lab.path("noting-trelvo")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\necho "start $2" >> order.txt\n"%s" "$@"\nstatus=$?\n'
                'echo "end $2" >> order.txt\nexit $status\n' % lab.args.trelvo)
    os.chmod(wrapper, 0o755)

    status, out, err = lab.fleet(*EXPECT, "-j", "8", "--trelvo", wrapper, "--waves", "1,2",
                                 "image.bin", *good)
    check(status == 0, "waves: exit status %d, expected 0" % status, err)
    waves = [line for line in out.splitlines() if line.startswith("wave ")]
    check(waves == ["wave 1 of 3: 1 device", "wave 2 of 3: 2 devices",
                    "wave 3 of 3: 2 devices"], "the wave lines", waves)
    with open(lab.path("order.txt")) as f:
        # The image check runs trelvo with 0.0.0.0, before any device.
        order = [line for line in f.read().split("\n")[:-1] if "0.0.0.0" not in line]
    expected_waves = [good[:1], good[1:3], good[3:]]
    at = 0
    for members in expected_waves:
        # A wave's devices all start, and all end, before the next one starts.
        span = order[at:at + 2 * len(members)]
        check(sorted(span) == sorted(["start " + a for a in members] +
                                     ["end " + a for a in members]),
              "the devices of a wave did not run apart from the others", order)
        at += 2 * len(members)
    for address in good:
        check(stored_whole(lab, address), "%s: the image is not stored" % address)

    # name: (options, devices, outcomes, the held devices' detail); a device
    # held is never contacted.
    failed_wave = "not started: wave 1 did not end all ok"
    rows = {
        "first wave fails": ((*EXPECT, "--waves", "1,100%"), [bad[0], *good[:3]],
                             ["login-failed", "held", "held", "held"], failed_wave),
        "limit passed": ((*EXPECT, "-j", "1", "--max-failed", "1"),
                         [bad[0], good[0], bad[1], *good[1:3]],
                         ["login-failed", "ok", "login-failed", "held", "held"],
                         "not started: 2 failed, more than --max-failed 1"),
        # The canary counts whatever the limit allows.
        "failed canary, a limit": ((*EXPECT, "--waves", "1", "--max-failed", "50%"),
                                   [bad[0], *good[:3]], ["login-failed", "held", "held", "held"],
                                   failed_wave),
        # The limit holds at -j 8: 3 at once, passed by one device at most.
        "limit at -j 8": ((*EXPECT, "-j", "8", "--waves", "1,1,100%", "--max-failed", "2"),
                          [good[0], good[1], *failing],
                          ["ok", "ok", *["refused"] * 3, *["held"] * 9],
                          "not started: 3 failed, more than --max-failed 2"),
        "stop at once": ((*EXPECT, "-j", "1", "--max-failed", "0"), [good[0], bad[0], good[1]],
                         ["ok", "login-failed", "held"],
                         "not started: 1 failed, more than --max-failed 0"),
        # Without --expect the canary is not known to be updated.
        "no --expect": (("--waves", "1,100%"), good[:3], ["unconfirmed", "held", "held"],
                        failed_wave),
    }
    for number, (name, (options, addresses, expected, why)) in enumerate(rows.items()):
        before = {a: lab.accepts(a) for a in addresses}
        csv_name, json_name = "held%d.csv" % number, "held%d.json" % number
        status, out, err = lab.fleet(*options, "--csv", csv_name, "--json", json_name,
                                     "image.bin", *addresses)
        check(status == (0 if set(expected) == {"ok"} else 1),
              "%s: exit status %d" % (name, status), err)
        check(outcomes(lab, csv_name) == expected, "%s: outcomes" % name,
              outcomes(lab, csv_name))
        check_json_matches_csv(read_csv(lab.path(csv_name)), read_json(lab.path(json_name)))
        for row, address in zip(read_csv(lab.path(csv_name)), addresses):
            if row["outcome"] == "held":
                check(row["detail"] == why and row["seconds"] == "",
                      "%s: a held device's row" % name, row)
                check(lab.accepts(address) == before[address],
                      "%s: %s was contacted though held" % (name, address))
        held = expected.count("held")
        if held:
            last = [line for line in out.splitlines() if " devices: " in line][-1]
            check(re.search(r", %d held in \d+\.\d s$" % held, last), "%s: the summary" % name,
                  last)
        if why is not None and "--max-failed" in why:
            check(out.endswith("The failure limit stopped the rollout: %s; %d device%s not "
                               "started.\n" % (why[len("not started: "):], held,
                                               "" if held == 1 else "s")),
                  "%s: the summary does not say that the limit stopped it" % name, out)
        if name == "limit at -j 8":
            check("--max-failed 2: at most 3 devices at once, not 8 (-j)" in err,
                  "%s: no word of fewer at once" % name, err)
            status, out, checked = lab.fleet("--check", *options, "image.bin", *addresses)
            check(status == 0 and err.splitlines()[0] in checked, "--check: no word of fewer "
                  "at once", checked)

    # --max-failed 0 runs one device at a time whatever -j says (more failures
    # than the limit allows plus one can never run at once, so nothing runs
    # any more once the limit holds the rollout): the failing device waits
    # for the slow one, then fails, and the rest are held.
    addresses = [slow, bad[0], good[3], good[4]]
    before = {a: lab.accepts(a) for a in addresses}
    begun = blocks_begun(lab, slow)
    process = lab.start_fleet("-j", "2", "--max-failed", "0", *EXPECT,
                              "--csv", "term.csv", "image.bin", *addresses)
    wait_until(lambda: blocks_begun(lab, slow) > begun, 20, "the slow device began")
    time.sleep(1)
    check(process.poll() is None and lab.accepts(bad[0]) == before[bad[0]],
          "--max-failed 0 ran a second device beside the first")
    status, out, err = finish(process)
    rows = read_csv(lab.path("term.csv"))
    check(status == 1 and [(r["outcome"], r["detail"]) for r in rows] ==
          [("ok", "Update complete"), ("login-failed", "Login error"),
           *[("held", "not started: 1 failed, more than --max-failed 0")] * 2],
          "--max-failed 0 at -j 2: status %d" % status, rows, err)
    check(all(lab.accepts(a) == before[a] for a in good[3:]), "a held device was contacted")

    # A held device is not done: --only-failed updates it, and skips the ok.
    status, out, err = lab.fleet(*EXPECT, "--only-failed", "held1.csv", "--csv", "again.csv",
                                 "image.bin", good[0], good[1], good[2])
    check(outcomes(lab, "again.csv") == ["skipped", "ok", "ok"],
          "--only-failed after a held run", outcomes(lab, "again.csv"))

    # A retry does not lead with a known failure: held1.csv has bad[0] and
    # bad[1] login-failed, good[0] ok, good[1] and good[2] held. --check
    # shows the order of the start; the results keep the order given.
    retry = [bad[0], good[0], bad[1], good[1], good[2]]
    status, out, err = lab.fleet("--check", "--waves", "1", "--only-failed", "held1.csv",
                                 "image.bin", *retry)
    check(status == 0 and out == "%s  skipped  ok in held1.csv\n%s  wave 1 of 4\n"
          "%s  wave 2 of 4\n%s  wave 3 of 4\n%s  wave 4 of 4\n"
          % (good[0], good[1], good[2], bad[0], bad[1]), "the order of a retry", out, err)
    # --exclude and --exclude-list (a list, its passwords left aside) leave
    # devices out; a device left out is not done for a later retry.
    with open(lab.path("out.list"), "w") as f:
        f.write("# not today\n%s other  # its password\n" % bad[1])
    before = {a: lab.accepts(a) for a in retry}
    status, out, err = lab.fleet(*EXPECT, "--waves", "1", "--only-failed", "held1.csv",
                                 "--exclude-list", "out.list", "--csv", "retry.csv",
                                 "image.bin", *retry)
    rows = read_csv(lab.path("retry.csv"))
    check(status == 1 and [(r["outcome"], r["detail"]) for r in rows] ==
          [("login-failed", "Login error"), ("skipped", "ok in held1.csv"),
           ("skipped", "excluded"), ("ok", "Update complete"), ("ok", "Update complete")],
          "a retry with a device left out: status %d" % status, rows, err)
    check(rows[3]["started"] < rows[4]["started"] < rows[0]["started"]
          and lab.accepts(bad[1]) == before[bad[1]],
          "a retry led with a known failure, or contacted the device left out", rows)
    status, out, err = lab.fleet("--check", "--only-failed", "retry.csv", "--exclude", good[1],
                                 "--exclude", bad[0], "image.bin", *retry)
    check(status == 0 and out == "%s  skipped  ok in held1.csv\n%s  wave 1 of 1\n"
          "%s  skipped  ok in retry.csv\n%s  skipped  ok in retry.csv\n%s  skipped  excluded\n"
          % (good[0], bad[1], good[1], good[2], bad[0]),
          "--only-failed after a device was left out", out, err)
    # An address left out that the run does not name is a fault: a typo
    # must not let the device it meant be flashed.
    status, out, err = lab.fleet(*EXPECT, "--exclude", "10.0.0.099", "image.bin", good[0])
    check(status == 2 and "--exclude '10.0.0.099': 10.0.0.99 is no device of this run" in err
          and lab.accepts(good[0]) == before[good[0]],
          "an unknown address left out: status %d" % status, err)

    # --check: the plan, in the order given, and nobody contacted.
    before = {a: lab.accepts(a) for a in good + bad}
    status, out, err = lab.fleet("--check", "--waves", "1,50%", "--only-failed", "held1.csv",
                                 "--csv", "plan.csv", "--log-dir", "new/logs",
                                 "image.bin", *good[:4], bad[0])
    check(status == 0 and err == "", "--check: status %d" % status, err)
    check(out == "%s  skipped  ok in held1.csv\n%s  wave 1 of 3\n%s  wave 2 of 3\n"
          "%s  wave 2 of 3\n%s  wave 3 of 3\n" % (*good[:4], bad[0]), "the plan", out)
    check({a: lab.accepts(a) for a in good + bad} == before, "--check contacted a device")
    check(not os.path.exists(lab.path("new")) and not os.path.exists(lab.path("plan.csv")),
          "--check left files behind")
    # What a run would refuse, --check refuses with the same message.
    for words in (("--waves", "0"), ("--max-failed", "x"), ("10.0.0.300",),
                  ("--csv", "no/such/folder/r.csv"), ("--log-dir", "image.bin")):
        run = lab.fleet("image.bin", good[0], *words)
        checked = lab.fleet("--check", "image.bin", good[0], *words)
        check(run[0] == checked[0] == 2 and run[2] == checked[2] and checked[1] == "",
              "--check and a run differ on %r" % (words,), run, checked)


def case_hang_up(lab):
    """Hang-ups, however many, are one first interrupt: the running flashes
    finish, no further device starts. Only SIGINT or SIGTERM ends them;
    under nohup a hang-up changes nothing."""
    slow = [lab.device(n, *SLOW) for n in range(1, 4)]
    lab.ready()
    # name: (prefix, signals, outcomes)
    rows = {
        "two hang-ups": ((), (signal.SIGHUP, signal.SIGHUP), ["ok", "ok", "stopped"]),
        "interrupt, hang-up": ((), (signal.SIGINT, signal.SIGHUP), ["ok", "ok", "stopped"]),
        "hang-up, terminate": ((), (signal.SIGHUP, signal.SIGTERM),
                               ["stopped", "stopped", "stopped"]),
        "nohup": (("nohup",), (signal.SIGHUP, signal.SIGHUP), ["ok", "ok", "ok"]),
    }
    if shutil.which("nohup") is None:
        raise Failure("nohup is not installed")
    for number, (name, (prefix, signals, expected)) in enumerate(rows.items()):
        begun = {a: blocks_begun(lab, a) for a in slow}
        before = lab.accepts(slow[2])
        csv_name = "hangup%d.csv" % number
        command = [*prefix, lab.args.fleet, *EXPECT, "-j", "2", "--csv", csv_name,
                   "image.bin", *slow]
        sys.stdout.write("started %s\n" % " ".join(command))
        process = subprocess.Popen(command, cwd=lab.folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        wait_until(lambda: all(blocks_begun(lab, a) > begun[a] for a in slow[:2]), 20,
                   "%s: both devices started" % name)
        for how in signals:
            process.send_signal(how)
            time.sleep(0.2)
        status, out, err = finish(process)
        check(status == (0 if expected == ["ok"] * 3 else 1),
              "%s: exit status %d" % (name, status))
        check(outcomes(lab, csv_name) == expected, "%s: outcomes" % name,
              outcomes(lab, csv_name))
        for address, outcome in zip(slow, expected):
            if outcome == "ok":
                check(stored_whole(lab, address), "%s: %s not stored whole" % (name, address))
        if expected[2] == "stopped":
            check(lab.accepts(slow[2]) == before, "%s: a device started after it" % name)
        check(not fleet_children(lab.folder), "%s: processes outlived trelvo-fleet" % name)

    # The terminal itself hangs up, as when an ssh session drops: output to
    # it fails, the results file still gets everything.
    begun = {a: blocks_begun(lab, a) for a in slow}
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(lab.folder)
            os.execv(lab.args.fleet, [lab.args.fleet, *EXPECT, "-j", "2", "--csv", "tty.csv",
                                      "--log-dir", "logs", "image.bin", *slow])
        finally:
            os._exit(127)

    def started_reading():
        # The live display is read, so that a full terminal does not hold it.
        while select.select([master], [], [], 0)[0]:
            try:
                os.read(master, 65536)
            except OSError:
                break
        return all(blocks_begun(lab, a) > begun[a] for a in slow[:2])

    try:
        wait_until(started_reading, 20, "on a terminal: both devices started")
        os.close(master)
        deadline = time.monotonic() + 60
        while True:
            done, how = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            check(time.monotonic() < deadline, "trelvo-fleet did not end after the hang-up")
            time.sleep(0.05)
        pid = 0
    finally:
        if pid:
            os.kill(pid, signal.SIGKILL)
    check(os.waitstatus_to_exitcode(how) == 1, "on a terminal: exit status %d, expected 1"
          % os.waitstatus_to_exitcode(how))
    check(outcomes(lab, "tty.csv") == ["ok", "ok", "stopped"], "after the terminal hung up",
          outcomes(lab, "tty.csv"))
    for address in slow[:2]:
        check(stored_whole(lab, address), "%s not stored whole after the hang-up" % address)
        with open(lab.path(os.path.join("logs", address + ".log"))) as f:
            check(f.read().splitlines()[-1].startswith("# outcome ok"),
                  "%s: the transcript's end" % address)


def case_killed(lab):
    """kill -9 of trelvo-fleet: the running flashes finish, no further device
    starts, and the results files are whole, with the devices not ended
    pending. As devices end, the files are rewritten, keeping their mode and
    links; what cannot be replaced is written once at the end; a rewrite
    that fails is said once and tried again."""
    slow = [lab.device(n, *SLOW) for n in range(1, 4)]
    fast = lab.device(4)
    lab.ready()
    # A trelvo-fleet killed outright leaves its private copy of the image
    # behind: in the case's folder, not in the machine's temporary folder.
    os.mkdir(lab.path("tmp"))
    killed = {"TMPDIR": lab.path("tmp")}

    begun = {a: blocks_begun(lab, a) for a in slow}
    process = lab.start_fleet("-j", "2", "--csv", "r.csv", "--json", "r.json", "--log-dir",
                              "logs", "image.bin", *slow, env=killed)
    wait_until(lambda: all(blocks_begun(lab, a) > begun[a] for a in slow[:2]), 20,
               "both devices started")
    check(outcomes(lab, "r.csv") == ["pending"] * 3, "the CSV while the run goes on",
          outcomes(lab, "r.csv"))
    transcript = lab.path(os.path.join("logs", slow[0] + ".log"))
    wait_until(lambda: "Updating %s" % slow[0] in open(transcript).read(), 10,
               "the transcript written as the device talks")
    process.kill()
    process.communicate()
    time.sleep(0.5)
    running = [words for _, words in fleet_children(lab.folder)]
    check(len(running) == 2 and all(slow[0] in w or slow[1] in w for w in running),
          "the two trelvo processes did not outlive trelvo-fleet", running)
    wait_until(lambda: not fleet_children(lab.folder), 60, "the flashes finished")
    for address in slow[:2]:
        check(stored_whole(lab, address), "%s: not stored whole after kill -9" % address)
    check(lab.accepts(slow[2]) == 0, "a device was started after trelvo-fleet was gone")
    check(outcomes(lab, "r.csv") == outcomes(lab, "r.json") == ["pending"] * 3,
          "the results after kill -9", outcomes(lab, "r.csv"))
    # A pending device is not done: --only-failed updates it.
    status, out, err = lab.fleet("--check", "--only-failed", "r.csv", "image.bin", slow[0])
    check(status == 0 and out == "%s  wave 1 of 1\n" % slow[0],
          "--only-failed on a pending row", out, err)

    # A device that ended is in the file while the run goes on; the file
    # keeps its mode, a link stays a link, /dev/stdout gets one CSV.
    with open(lab.path("kept.csv"), "w") as f:
        f.write("old\n")
    os.chmod(lab.path("kept.csv"), 0o640)
    os.symlink("target.json", lab.path("link.json"))
    begun = blocks_begun(lab, slow[0])
    process = lab.start_fleet(*EXPECT, "--csv", "kept.csv", "--json", "link.json", "image.bin",
                              fast, slow[0])
    wait_until(lambda: outcomes_so_far(lab, "kept.csv") == ["ok", "pending"], 20,
               "the ended device in the file while the run goes on")
    check(process.poll() is None and blocks_begun(lab, slow[0]) > begun,
          "the run was over before the file was looked at")
    status, out, err = finish(process)
    check(status == 0, "exit status %d, expected 0" % status, err)
    check(stat.S_IMODE(os.stat(lab.path("kept.csv")).st_mode) == 0o640, "the mode was not kept")
    check(os.path.islink(lab.path("link.json")) and outcomes(lab, "target.json") == ["ok"] * 2,
          "the link was replaced, not its target")
    check(not [n for n in os.listdir(lab.folder) if n.startswith(".")],
          "temporary files left behind", os.listdir(lab.folder))
    status, out, err = lab.fleet(*EXPECT, "--csv", "/dev/stdout", "image.bin", fast, slow[0])
    check(status == 0 and out.count("address,outcome,percent") == 1 and "pending" not in out,
          "/dev/stdout is not written once at the end", out)
    # A FIFO with no reader yet holds up neither --check nor the start; it
    # gets one CSV at the end, when its reader comes.
    os.mkfifo(lab.path("pipe.csv"))
    status, out, err = lab.fleet("--check", "--csv", "pipe.csv", "image.bin", fast, limit=20)
    check(status == 0, "--check with a FIFO: status %d" % status, err)
    before = lab.accepts(fast)
    process = lab.start_fleet(*EXPECT, "--csv", "pipe.csv", "image.bin", fast)
    wait_until(lambda: lab.accepts(fast) > before, 20, "the start with a FIFO nobody reads yet")
    # At the end it says, once, that it waits for that reader.
    os.set_blocking(process.stderr.fileno(), False)
    said = []
    wait_until(lambda: said.append(process.stderr.read() or b"") or
               b"waits for a reader of the FIFO 'pipe.csv'" in b"".join(said), 20,
               "the word that the results wait for a reader of the FIFO")
    with open(lab.path("pipe.csv")) as f:
        piped = f.read()
    os.set_blocking(process.stderr.fileno(), True)
    status, out, err = finish(process)
    err = b"".join(said).decode("latin-1") + err
    check(status == 0 and piped.count("address,outcome,percent") == 1 and "pending" not in piped
          and err.count("waits for a reader") == 1,
          "the FIFO is not written once at the end", piped, err)

    # The results folder gone for a while: said once, written again later.
    os.mkdir(lab.path("out"))
    begun = blocks_begun(lab, slow[2])
    process = lab.start_fleet(*EXPECT, "-j", "1", "--csv", "out/r.csv", "image.bin", fast,
                              *slow)
    # The check of the output paths leaves an empty file before any device
    # has ended; the first rewrite is the first file with a header.
    wait_until(lambda: os.path.exists(lab.path("out/r.csv"))
               and os.path.getsize(lab.path("out/r.csv")) > 0, 20, "the first results file")
    os.rename(lab.path("out"), lab.path("gone"))
    # Two devices at least have ended meanwhile.
    wait_until(lambda: blocks_begun(lab, slow[2]) > begun, 30, "the last device started")
    read_csv(lab.path("gone/r.csv"))
    os.mkdir(lab.path("out"))
    status, out, err = finish(process)
    check(status == 0 and err.count("cannot write 'out/r.csv'") == 1,
          "a failed rewrite is not said once", err)
    check(outcomes(lab, "out/r.csv") == ["ok"] * 4, "the file written again",
          outcomes(lab, "out/r.csv"))

    # kill -9 just as trelvo-fleet lets a device's trelvo go: while it is
    # held in its write to the pipe that the child waits on (every write of
    # trelvo-fleet's own is made a second late), told by that write's
    # descriptor, the other end of which a child on a pseudo-terminal holds.
    # The child gives up and the device is never contacted.
    before = lab.accepts(fast)
    command = [*under_strace("-e", "trace=write", "-e", "inject=write:delay_enter=1000000",
                             follow=False), lab.args.fleet, *EXPECT,
               "image.bin", fast]
    sys.stdout.write("started %s\n" % " ".join(command))
    tracer = subprocess.Popen(command, cwd=lab.folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True, env=dict(os.environ, **killed))
    try:
        wait_until(lambda: letting_go(tracer.pid), 30, "trelvo-fleet letting a device go")
        os.kill(letting_go(tracer.pid), signal.SIGKILL)
        tracer.communicate(timeout=30)
    finally:
        if tracer.poll() is None:
            os.killpg(tracer.pid, signal.SIGKILL)
    time.sleep(1)
    check(lab.accepts(fast) == before and not fleet_children(lab.folder),
          "a device's trelvo ran after trelvo-fleet was killed as it let it go",
          fleet_children(lab.folder))


def letting_go(tracer):
    """The trelvo-fleet under the tracer when it is in a write to the pipe
    that a child of its, on a pseudo-terminal and not running trelvo yet,
    waits to read; else None."""
    def children(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(n) for n in f.read().split()]
        except OSError:
            return []

    def link(pid, fd):
        try:
            return os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            return None

    for fleet in children(tracer):
        try:
            with open("/proc/%d/syscall" % fleet) as f:
                words = f.read().split()
        except OSError:
            continue
        if len(words) < 2 or not words[0].isdigit():
            continue
        written = link(fleet, int(words[1], 16))
        for child in children(fleet):
            try:
                held = {link(child, fd) for fd in os.listdir("/proc/%d/fd" % child)}
                fresh = os.readlink("/proc/%d/exe" % child) == os.readlink("/proc/%d/exe" % fleet)
            except OSError:
                continue
            if (written is not None and written.startswith("pipe:") and written in held
                    and fresh and (link(child, 1) or "").startswith("/dev/pts/")):
                return fleet
    return None


def case_one_image(lab):
    """Every device gets the bytes the fleet read and checked once, whatever
    happens to the file during the run (replaced by rename, rewritten in
    place while the canary is slow), through a private read-only copy that
    is gone when the run ends, an interrupted one too; an image from
    standard input works."""
    canary = lab.device(1, *SLOW)
    rest = [lab.device(n) for n in (2, 3)]
    lab.ready()
    sha = hashlib.sha256(lab.image).hexdigest()
    whole = harness.padded(lab.image)
    other = harness.make_image(8192, lab.args.signature.encode("latin-1"),
                               harness.SIGNATURE_OFFSET)
    os.mkdir(lab.path("tmp"))
    env = {"TMPDIR": lab.path("tmp")}

    def replace_by_rename(name):
        with open(lab.path("new.bin"), "wb") as f:
            f.write(other)
        os.rename(lab.path("new.bin"), lab.path(name))

    def rewrite_in_place(name):
        # As a copy over the file does: cut short, then written anew.
        with open(lab.path(name), "r+b") as f:
            f.truncate(0)
            f.write(other)

    for how, change in (("replaced by rename", replace_by_rename),
                        ("rewritten in place", rewrite_in_place)):
        name = how.split()[0] + ".bin"
        with open(lab.path(name), "wb") as f:
            f.write(lab.image)
        begun = blocks_begun(lab, canary)
        process = lab.start_fleet(*EXPECT, "--waves", "1,100%", "--image-sha256", sha, "--csv",
                                  "one.csv", name, canary, *rest, env=env)
        wait_until(lambda: blocks_begun(lab, canary) > begun, 20, "%s: the canary began" % how)
        # Meanwhile the copy is the user's alone: a folder of its own that
        # nobody else may enter, one file that nobody may write.
        folders = os.listdir(lab.path("tmp"))
        check(len(folders) == 1, "%s: not one private folder" % how, folders)
        folder = os.path.join(lab.path("tmp"), folders[0])
        files = os.listdir(folder)
        check(stat.S_IMODE(os.stat(folder).st_mode) == 0o700 and len(files) == 1,
              "%s: the private folder" % how, oct(os.stat(folder).st_mode), files)
        copy = os.path.join(folder, files[0])
        with open(copy, "rb") as f:
            check(stat.S_IMODE(os.stat(copy).st_mode) == 0o400 and f.read() == lab.image,
                  "%s: the copy is not the image, read-only" % how)
        change(name)
        status, out, err = finish(process)
        check(status == 0, "%s: exit status %d" % (how, status), err)
        rows = read_csv(lab.path("one.csv"))
        check([(r["outcome"], r["image"], r["image_bytes"], r["image_sha256"]) for r in rows]
              == [("ok", name, str(len(lab.image)), sha)] * 3, "%s: the results" % how, rows)
        for address in (canary, *rest):
            process = lab.devices[address]
            check(process.read(process.store) == whole,
                  "%s: %s did not store the checked image" % (how, address))
        check(os.listdir(lab.path("tmp")) == [], "%s: the copy is left behind" % how,
              os.listdir(lab.path("tmp")))

    # An interrupted run removes the copy too, once its running device ends.
    begun = blocks_begun(lab, canary)
    process = lab.start_fleet(*EXPECT, "-j", "1", "image.bin", canary, *rest, env=env)
    wait_until(lambda: blocks_begun(lab, canary) > begun, 20, "the interrupted run began")
    process.send_signal(signal.SIGINT)
    status, out, err = finish(process)
    check(status == 1 and os.listdir(lab.path("tmp")) == [],
          "after an interrupt: status %d, left behind %r" % (status, os.listdir(lab.path("tmp"))))

    # Standard input, as "-" and as /dev/stdin, read once for every device.
    for name in ("-", "/dev/stdin"):
        status, out, err = lab.fleet(*EXPECT, "--json", "in.json", name, *rest, stdin=lab.image,
                                     env=env)
        rows = read_json(lab.path("in.json"))
        check(status == 0 and [(r["outcome"], r["image"], r["image_sha256"]) for r in rows]
              == [("ok", name, sha)] * 2, "the image from %s: status %d" % (name, status),
              rows, err)
        for address in rest:
            process = lab.devices[address]
            check(process.read(process.store) == whole, "%s: %s" % (name, address))
    status, out, err = lab.fleet(*EXPECT, "--list", "-", "-", rest[0], stdin=lab.image)
    check(status == 2 and "--list and the image cannot both read standard input" in err,
          "the image and the list from standard input: status %d" % status, err)

    # A folder that others may write without the sticky bit would let them
    # move the private folder aside and put other bytes in its place.
    shared = lab.path("shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    os.mkdir(os.path.join(shared, "below"))
    for folder in (shared, os.path.join(shared, "below")):
        status, out, err = lab.fleet(*EXPECT, "--check", "image.bin", rest[0],
                                     env={"TMPDIR": folder})
        check(status == 2 and "%s can be changed by other users" % shared in err,
              "TMPDIR %s in a folder others may write: status %d" % (folder, status), err)


# name: (the case, the longest a correct run may take in seconds)
ROLLOUT_CASES = {
    "rollout": (case_rollout, 180),
    "hang-up": (case_hang_up, 240),
    "killed": (case_killed, 240),
    "one-image": (case_one_image, 120),
}
