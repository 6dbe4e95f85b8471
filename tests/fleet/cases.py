"""The cases of trelvo-fleet, each a function of the lab it runs in, and
the table that names them with the longest a correct run may take.
"""

import csv
import fcntl
import hashlib
import io
import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

import harness
from cases_care import CARE_CASES
from cases_history import HISTORY_CASES, record, runs
from cases_report import REPORT_CASES
from cases_rollout import ROLLOUT_CASES
from cases_shared import SHARED_CASES
from cases_signed import SIGNED_CASES
from cases_waves import WAVES_CASES
from lab import (EXPECT, Failure, check, finish, fleet_children, fleet_prefix, indent, percent_at,
                 process_log, read_terminal, traced_calls, under_strace, wait_until)
from results import (ANY, check_json_matches_csv, check_no_password, check_results,
                     check_transcripts, read_csv, read_json, render, result_lines, summary,
                     summary_lines)


# A line from trelvo that the fleet does not expect, with bytes that a
# terminal would act on, and the visible form its detail must show.
ODD_LINE = "Odd\x1b[2J line\r here"
ODD_LINE_SHOWN = "Odd\\x1b[2J line\\x0d here"


def case_outcomes(lab):
    """27 devices in one run, every outcome but stopped and skipped; then again with
    --only-failed, which contacts only those not ok; then the ok ones alone,
    which gives status 0, as every device skipped does, and one unconfirmed
    device does not."""
    ok = "Update complete"
    expected = {}
    plan = []   # (number, options, outcome, percent, detail, in the list, own password)
    for number in range(1, 7):
        plan.append((number, ("--password", "s3cr3t-pw"), "ok", 100, ok, number % 2 == 0, None))
    plan += [
        (7, ("--password", "s3cr3t-pw", "--delay-ms", "2"), "ok", 100, ok, True, None),
        (8, ("--password", "l1st-pw"), "ok", 100, ok, True, "l1st-pw"),
        # With --expect the trailing line end and whatever follows a zero
        # byte do not count (16 bytes are the most that trelvo takes).
        (9, ("--password", "s3cr3t-pw", "--closing", "Update complete\\n"), "ok", 100, ok,
         False, None),
        (10, ("--password", "s3cr3t-pw", "--closing", "Update complete\\0junk"), "ok", 100, ok,
         True, None),
        (11, ("--closing", ""), "unconfirmed", 100, "no closing text", True, None),
        (12, ("--closing", "Done\\x1b[2J"), "unconfirmed", 100,
         re.escape("closing text 'Done\\x1b[2J', not 'Update complete'"), False, None),
        (13, ("--refuse", "256:+"), "refused", percent_at(256), "Incorrect ROM for this product",
         True, None),
        (14, ("--refuse", "128:*"), "refused", percent_at(128), "Flash programming failed",
         True, None),
        (15, ("--refuse", "384:X"), "failed", percent_at(384), "Unknown error", True, None),
        (16, ("--close-at", "block:200"), "failed", percent_at(200), "Unknown error", False,
         None),
        (17, ("--password", "other"), "login-failed", None, "Login error", True, None),
        (18, ("--close-at", "login"), "login-failed", None, "Login error", True, None),
        (19, None, "unreachable", None, "Connect error", True, None),
        (20, None, "unreachable", None, "Connect error", False, None),
        (21, ("--silent-at", "block:100"), "timed-out", percent_at(100),
         re.escape("not done within 3 s (--device-limit)"), True, None),
        (22, (), "error", None, "trelvo ended by signal 9", True, None),
        (23, ("--password", "s3cr3t-pw"), "ok", 100, ok, False, None),
        (24, ("--password", "s3cr3t-pw"), "ok", 100, ok, True, None),
        # The device sends the acknowledgements ahead in its login reply,
        # then reads nothing more and resets the connection a second later,
        # while trelvo waits in a block send; which block that is depends on
        # the kernel's buffers. The closing receive takes 16 of the
        # acknowledgements left over.
        (25, ("--stall-reset", "1000", "--login-reply", "OK" + " " * 1038), "failed", ANY,
         "a block could not be sent; closing text ' {16}'", True, None),
        # A quote and a comma in the detail, which the CSV must quote.
        (26, ("--closing", '"ok", he said'), "unconfirmed", 100,
         re.escape("""closing text '"ok", he said', not 'Update complete'"""), True, None),
        # An unexpected line from trelvo (here a stand-in, see the wrapper)
        # with an escape sequence and a CR in it: the detail shows them in
        # their visible form everywhere.
        (27, (), "error", None, re.escape(ODD_LINE_SHOWN), False, None),
    ]
    listed = []
    arguments = []
    for number, options, outcome, percent, detail, in_list, own in plan:
        if options is None:
            # 19 has an address of its own with nothing listening; 20 has
            # none at all, so there is no route to it.
            address = lab.address(number) if number == 19 else "10.0.0.%d" % number
        else:
            address = lab.device(number, *options)
        expected[address] = (outcome, percent, detail)
        if in_list:
            listed.append(address + ("\t" + own if own else "") +
                          ("   # device %d" % number if number % 3 == 0 else ""))
        else:
            # Given with leading zeros, as trelvo accepts them.
            arguments.append("10.0.0.%03d" % number if number == 23 else address)
    order = {a: i for i, a in enumerate(expected)}
    # The list comes first, then the arguments.
    listed_addresses = [line.split()[0] for line in listed]
    normal = [a if not a.startswith("10.0.0.0") else "10.0.0.%d" % int(a.split(".")[3])
              for a in arguments]
    expected = {a: expected[a] for a in listed_addresses + normal}
    del order
    lab.ready()

    with open(lab.path("devices.list"), "w", newline="") as f:
        f.write("# the fleet\r\n\r\n" + "\r\n".join(listed) + "\n   \n")
    with open(lab.path("password"), "w") as f:
        f.write("s3cr3t-pw\nnot this line\n")
    # The device 22's trelvo dies by a signal and the device 27's prints an
    # odd line where the progress line would be: a wrapper that runs the real
    # trelvo for every other address.
    wrapper = lab.path("trelvo-wrapper")
    odd = ("Trelvo Firmware Update Utility.   Dec 18 2026 15:02:11\n\n"
           "%d bytes loaded\n%s\nPress any key to continue\n" % (len(lab.image), ODD_LINE))
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n[ "$2" = 10.0.0.22 ] && kill -KILL $$\n'
                '[ "$2" = 10.0.0.27 ] && printf %%s %s && exit 0\nexec %s "$@"\n'
                % (shlex.quote(odd), shlex.quote(lab.args.trelvo)))
    os.chmod(wrapper, 0o755)

    common = ("--password-file", "password", "--list", "devices.list", "--expect", ok,
              "--device-limit", "3", "-j", "8", "--trelvo", wrapper)
    started = time.monotonic()
    status, out, err = lab.fleet(*common, "--csv", "a.csv", "--json", "a.json",
                                 "--log-dir", "logs", "image.bin", *arguments)
    elapsed = time.monotonic() - started
    check(status == 1, "exit status %d, expected 1" % status, err)
    rows = read_csv(lab.path("a.csv"))
    check_results(rows, expected, "a.csv")
    check_json_matches_csv(rows, read_json(lab.path("a.json")))
    found, last, named = summary_lines(out)
    check(set(found) == set(expected), "not one result line per device", sorted(found))
    # Under the summary, the devices not ok by outcome, in the order given.
    wanted = {}
    for address, (outcome, _, _) in expected.items():
        if outcome != "ok":
            wanted.setdefault(outcome, ([], 0))[0].append(address)
    check(named == wanted, "the devices not ok under the summary", named, wanted)
    for address, (outcome, percent, _, _) in found.items():
        check(outcome == expected[address][0], "%s: result line says %s" % (address, outcome))
    check(found["10.0.0.27"][3] == ODD_LINE_SHOWN, "the odd line on the result line",
          found["10.0.0.27"])
    counts = {}
    for outcome, _, _ in expected.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    check(last == summary(counts), "the summary line differs", last, summary(counts))
    check("\x1b" not in out, "escape sequences in output that is not a terminal")
    # At 8 at a time the 3 s of the silent device overlap the rest.
    check(elapsed < 30, "the run took %.1f s" % elapsed)

    whole = harness.padded(lab.image)
    for address, (outcome, percent, _) in expected.items():
        process = lab.devices.get(address)
        if process is None:
            continue
        stored = process.read(process.store) or b""
        if outcome in ("ok", "unconfirmed"):
            check(stored == whole, "%s: the stored image is not the image" % address)
        else:
            check(stored != whole, "%s: stored the whole image but was %s" % (address, outcome))
        check(lab.accepts(address) == (0 if outcome == "error" else 1),
              "%s: connections %d" % (address, lab.accepts(address)))
    check_transcripts(lab, expected, hashlib.sha256(lab.image).hexdigest())
    check_no_password(lab, out + err, ("s3cr3t-pw", "l1st-pw"))

    # Again with --only-failed: the ok ones are skipped and not contacted.
    status, out, err = lab.fleet(*common, "--only-failed", "a.csv", "--csv", "b.csv",
                                 "--json", "b.json", "image.bin", *arguments)
    check(status == 1, "--only-failed: exit status %d, expected 1" % status, err)
    again = {a: (("skipped", None, re.escape("ok in a.csv")) if e[0] == "ok" else e)
             for a, e in expected.items()}
    rows = read_csv(lab.path("b.csv"))
    check_results(rows, again, "b.csv")
    check_json_matches_csv(rows, read_json(lab.path("b.json")))
    for row in rows:
        if row["outcome"] == "skipped":
            check(row["seconds"] == "", "a skipped device has seconds", row)
    # Once more on those results: what was skipped stays skipped.
    status, out, err = lab.fleet(*common, "--only-failed", "b.csv", "--csv", "c.csv",
                                 "image.bin", *arguments)
    check(status == 1, "--only-failed twice: exit status %d, expected 1" % status, err)
    check_results(read_csv(lab.path("c.csv")), again, "c.csv")
    for address, (outcome, _, _) in expected.items():
        if address in lab.devices:
            wanted = {"ok": 1, "error": 0}.get(outcome, 3)
            check(lab.accepts(address) == wanted,
                  "%s (%s): %d connections after --only-failed, expected %d"
                  % (address, outcome, lab.accepts(address), wanted))

    # The ok devices alone: every one ok gives status 0. The password comes
    # from -P here, in both of its forms.
    good = [a for a, e in expected.items() if e[0] == "ok" and a != "10.0.0.8"]
    status, out, err = lab.fleet(*EXPECT, "-Ps3cr3t-pw", "--json", "d.json", "image.bin", *good)
    check(status == 0, "only ok devices: exit status %d, expected 0" % status, err)
    check([r["outcome"] for r in read_json(lab.path("d.json"))] == ["ok"] * len(good),
          "not all ok")
    status, out, err = lab.fleet(*EXPECT, "-P", "s3cr3t-pw", "--list", "-", "image.bin",
                                 stdin=("# from standard input\n%s\n" % good[0]).encode())
    check(status == 0, "-P word, list on standard input: exit status %d, expected 0" % status,
          err)
    check(result_lines(out)[1] == "1 device: 1 ok", "one device from standard input", out)

    # Every one skipped, as done before, is every one done; nobody is
    # contacted. One unconfirmed among the ok ones is not done.
    before = {a: lab.accepts(a) for a in good}
    status, out, err = lab.fleet("--only-failed", "a.csv", "image.bin", *good)
    check(status == 0, "every device skipped: exit status %d, expected 0" % status, err)
    check(result_lines(out)[1] == summary({"skipped": len(good)}), "not all skipped", out)
    check({a: lab.accepts(a) for a in good} == before, "a skipped device was contacted")
    status, out, err = lab.fleet(*EXPECT, "-Ps3cr3t-pw", "image.bin", good[0], "10.0.0.11")
    check(status == 1, "one unconfirmed device: exit status %d, expected 1" % status, err)
    check(result_lines(out)[1] == "2 devices: 1 ok, 1 unconfirmed", "not ok and unconfirmed",
          out)


def case_interrupt(lab):
    """The first interrupt starts no further device and lets the running ones
    finish; the second ends them; nothing trelvo-fleet started outlives a run
    that ended so. (Hang-ups and kill -9: cases_rollout.py.)"""
    slow = [lab.device(n, "--delay-ms", "20") for n in range(1, 7)]
    lab.ready()

    def blocks_begun(address):
        return process_log(lab.devices[address]).count("\nblock 0 ")

    def started(address, before=None):
        # A new upload to the device has begun since the counts were taken.
        first = dict(before or {}).get(address, 0)
        return lambda: blocks_begun(address) > first

    # A device's trelvo that leaves a process of its own behind, one that
    # holds none of its output open: that process goes once trelvo has
    # ended, in the check of the image as in the device's run.
    leaves = lab.path("trelvo-leaves")
    with open(leaves, "w") as f:
        f.write('#!/bin/sh\nsleep 300 </dev/null >/dev/null 2>&1 &\nexec %s "$@"\n'
                % shlex.quote(lab.args.trelvo))
    os.chmod(leaves, 0o755)
    with open(lab.path("small.bin"), "wb") as f:
        f.write(lab.image[:2048])
    status, out, err = lab.fleet(*EXPECT, "--trelvo", leaves, "small.bin", slow[0])
    check(status == 0, "a trelvo that leaves a process: exit status %d" % status, err)
    try:
        wait_until(lambda: not fleet_children(lab.folder), 5, "nothing left by a trelvo")
    except Failure:
        left = fleet_children(lab.folder)
        for pid, _ in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        raise Failure("processes left behind by a device's trelvo outlived it: %r" % (left,))

    for number, (how, again) in enumerate(((signal.SIGINT, None),
                                           (signal.SIGTERM, signal.SIGTERM),
                                           (signal.SIGINT, signal.SIGTERM))):
        addresses = slow[2 * (number % 3):] if number < 2 else slow[:4]
        before = {a: lab.accepts(a) for a in addresses}
        begun = {a: blocks_begun(a) for a in addresses}
        csv_name = "interrupt%d.csv" % number
        process = lab.start_fleet(*EXPECT, "-j", "2", "--csv", csv_name, "image.bin",
                                  *addresses)
        wait_until(lambda: all(started(a, begun)() for a in addresses[:2]), 20,
                   "both devices started")
        process.send_signal(how)
        if again is not None:
            time.sleep(0.5)
            check(process.poll() is None, "trelvo-fleet ended on the first interrupt")
            signalled = time.monotonic()
            process.send_signal(again)
        status, out, err = finish(process, 30)
        check(status == 1, "exit status %d, expected 1" % status)
        check("interrupted: no further device is started" in err,
              "no word of the interrupt on standard error", err)
        rows = read_csv(lab.path(csv_name))
        outcomes = [row["outcome"] for row in rows]
        if again is None:
            check(outcomes == ["ok", "ok"] + ["stopped"] * (len(addresses) - 2),
                  "after one interrupt", outcomes)
        else:
            check("stopping 2 running" in err, "no word of the second interrupt", err)
            # A device at 20 ms a block takes over 10 s; stopped at once, they
            # end well before that.
            check(time.monotonic() - signalled < 6, "the running devices were not ended at once")
            check(outcomes == ["stopped"] * len(addresses), "after two interrupts", outcomes)
            for row in rows[:2]:
                check(row["seconds"] != "" and row["percent"] != "" and
                      int(row["percent"]) < 100, "a stopped device's row", row)
        for row in rows[2:]:
            check(row["seconds"] == "" and row["detail"] == "not started: interrupted",
                  "a device never started", row)
        for address in addresses[2:]:
            check(lab.accepts(address) == before[address],
                  "%s was contacted after the interrupt" % address)
        left = fleet_children(lab.folder)
        check(not left, "processes outlived trelvo-fleet", left)



def case_terminal(lab):
    """On a terminal each device in flight has a line with its percentage,
    redrawn in place; each finished device leaves its result line, and the
    summary ends the screen."""
    addresses = [lab.device(n, "--delay-ms", "4") for n in range(1, 4)]
    fast = lab.device(4, "--password", "other")
    lab.ready()
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    command = [lab.args.fleet, *EXPECT, "-j", "4", "image.bin", *addresses, fast]
    process = subprocess.Popen(command, cwd=lab.folder, stdin=slave, stdout=slave,
                               stderr=slave, start_new_session=True)
    os.close(slave)
    live_seen = set()
    live = re.compile(r"^(10\.0\.0\.\d+) +(\d+) % +\d+\.\d s$")
    # The last line: where the run stands.
    standing = re.compile(r"^(\d) of 4 ended: (\d) ok, (\d) not ok; (\d) running, (\d) waiting"
                          r"(?:; (about \d+\.\d s left|time left not known yet))?$")
    standings = set()

    def look(screen):
        lines = render(screen)[0]
        for line in lines:
            match = live.match(line)
            if match:
                live_seen.add((match.group(1), int(match.group(2))))
        match = standing.match(lines[-1]) if lines else None
        if match:
            standings.add(match.groups())

    try:
        screen = read_terminal(master, 60, look)
        process.wait(timeout=10)
    finally:
        os.close(master)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    lines, findings = render(screen)
    sys.stdout.write(indent("\n".join(lines)))
    check(not findings, "the screen got more than text and the live display's moves", findings)
    check(process.returncode == 1, "exit status %d, expected 1" % process.returncode)
    for address in addresses:
        between = {p for a, p in live_seen if a == address and 0 < p < 100}
        check(len(between) >= 2, "%s: no live percentage climbing on the screen" % address,
              sorted(live_seen))
    for ended, ok, failed, running, waiting, left in standings:
        check(int(ok) + int(failed) == int(ended) and
              int(ended) + int(running) + int(waiting) == 4 and (left is None) == (ended == "4"),
              "the status line does not add up", standings)
    check(any(s[0] in "123" and s[5].startswith("about") for s in standings),
          "no status line with the time left once a device had ended", sorted(standings))
    # What stays is exactly the result lines and the summary: no live line.
    found, last = result_lines("\n".join(lines))
    check(set(found) == set(addresses) | {fast}, "the result lines on the screen", lines)
    check(last == "4 devices: 3 ok, 1 login-failed", "the summary on the screen", last)


def case_bad_input(lab):
    """Every fault in the input ends the run with status 2 and a message
    before any device is contacted."""
    device = lab.device(1)
    lab.ready()
    signature = lab.args.signature.encode("latin-1")
    unsigned = harness.make_image(1000, b"X" * 16, harness.SIGNATURE_OFFSET)
    files = {
        "unsigned.bin": unsigned,
        "short.bin": lab.image[:60],
        # A whole image followed by data that trelvo would have to leave out.
        "long.bin": harness.make_image(131072, signature, harness.SIGNATURE_OFFSET) + b"\x5a",
        "good.list": b"10.0.0.1 pw\n",
        "three.list": b"10.0.0.1\n10.0.0.2 pw extra\n",
        "bad.list": b"# devices\n10.0.0.1\n\n10.0.0.300\n",
        "twice.list": b"10.0.0.1\n10.0.0.2\n010.0.0.1 # again\n",
        "empty.list": b"# nothing\n\n",
        "results.csv": b"address,outcome\r\n10.0.0.1,\"ok\r\n",
        "other.csv": b"name,state\r\n10.0.0.1,ok\r\n",
        "strange.csv": b"address,outcome\r\n10.0.0.1,fine\r\n",
    }
    for name, data in files.items():
        with open(lab.path(name), "wb") as f:
            f.write(data)
    rows = [
        ((), "no image named"),
        (("", "10.0.0.1"), "the image name is empty"),
        (("image.bin",), "no device named"),
        (("image.bin", "10.0.0.1", "10.0.0.256"),
         "argument '10.0.0.256': not an address trelvo accepts"),
        (("image.bin", "0.0.0.0"), "not an address trelvo accepts: '0.0.0.0'"),
        (("image.bin", "10.0.0.1" + " " * 30), "not an address trelvo accepts"),
        (("image.bin", "10.0.0.1", "10.000.0.1"), "10.0.0.1 is named twice"),
        (("image.bin", "--list", "missing.list"), "cannot open 'missing.list'"),
        (("image.bin", "--list", "three.list"),
         "three.list line 2: more than an address and a password"),
        (("image.bin", "--list", "bad.list"),
         "bad.list line 4: not an address trelvo accepts: '10.0.0.300'"),
        (("image.bin", "--list", "twice.list"), "twice.list line 3: 10.0.0.1 is named twice"),
        (("image.bin", "--list", "empty.list"), "no device named"),
        (("image.bin", "--list", "good.list", "10.0.0.1"), "10.0.0.1 is named twice"),
        (("--exclude", "10.0.0.300", "image.bin", "10.0.0.1"),
         "--exclude '10.0.0.300': not an address trelvo accepts"),
        (("--exclude-list", "bad.list", "image.bin", "10.0.0.1"),
         "--exclude-list bad.list line 4: not an address trelvo accepts"),
        (("unsigned.bin", "10.0.0.1"),
         "unsigned.bin: trelvo refuses the image: Error: Invalid ROM image file"),
        (("short.bin", "10.0.0.1"), "trelvo refuses the image: Error: Invalid ROM image file"),
        (("missing.bin", "10.0.0.1"), "cannot open the image 'missing.bin'"),
        (("long.bin", "10.0.0.1"),
         "trelvo refuses the image: Error: ROM image file is larger than 131072 bytes"),
        (("-j", "0", "image.bin", "10.0.0.1"), "--jobs takes a number from 1 to 256"),
        (("--jobs=257", "image.bin", "10.0.0.1"), "--jobs takes a number from 1 to 256"),
        *((("--device-limit", seconds, "image.bin", "10.0.0.1"), "--device-limit takes a time")
          for seconds in ("0", "-1", "nan", "inf", "1e7", "soon", "0m")),
        (("--wave-pause", "5 m", "image.bin", "10.0.0.1"), "--wave-pause takes a time"),
        (("--wave-check-limit", "0s", "image.bin", "10.0.0.1"),
         "--wave-check-limit takes a time above 0"),
        (("--wave-check", "", "image.bin", "10.0.0.1"), "--wave-check takes a command"),
        (("--password-file", "missing", "image.bin", "10.0.0.1"), "cannot open 'missing'"),
        (("--password-file", "/dev/zero", "image.bin", "10.0.0.1"),
         "far more than any password file"),
        (("-P", "x", "--password-file", "good.list", "image.bin", "10.0.0.1"),
         "--password and --password-file cannot both be given"),
        (("--only-failed", "missing.csv", "image.bin", "10.0.0.1"), "cannot open 'missing.csv'"),
        (("--only-failed", "results.csv", "image.bin", "10.0.0.1"), "a quote is not closed"),
        (("--only-failed", "other.csv", "image.bin", "10.0.0.1"), "not a trelvo-fleet CSV"),
        (("--only-failed", "strange.csv", "image.bin", "10.0.0.1"), "not a result row"),
        (("--trelvo", "/nonexistent/trelvo", "image.bin", "10.0.0.1"),
         "cannot run /nonexistent/trelvo"),
        # (trelvo is given the fleet's private copy of the image.)
        (("--trelvo", "/bin/echo", "image.bin", "10.0.0.1"),
         "/bin/echo does not answer as trelvo does: trelvo printed no banner: "),
        (("--trelvo", "/bin/false", "image.bin", "10.0.0.1"),
         "/bin/false does not answer as trelvo does: trelvo ended with exit status 1"),
        (("--bogus", "image.bin", "10.0.0.1"), "Usage: trelvo-fleet"),
        # Where the results cannot go, nothing is started; the results file
        # that was tried first is not left behind.
        (("--log-dir", "good.list/logs", "image.bin", "10.0.0.1"),
         "cannot make the folder 'good.list/logs'"),
        (("--json", "missing/results.json", "image.bin", "10.0.0.1"),
         "cannot write 'missing/results.json'"),
        (("--scan", "image.bin"), "--scan takes no image and no addresses"),
        (("--interface", "lo", "image.bin", "10.0.0.1"), "--interface is for --scan only"),
    ]
    if lab.args.tool_prefix:
        # Under Wine a Linux path is no program to start.
        rows = [row for row in rows if "--trelvo" not in row[0]]
    problems = []
    for words, message in rows:
        status, out, err = lab.fleet(*words, "--csv", "never.csv")
        if status != 2 or message not in err or out:
            problems.append("%s: status %d, stderr %r, stdout %r (wanted 2 and %r)"
                            % (shlex.join(words), status, err, out, message))
    # Standard input by two names, as a pipe: the first would use it up.
    # (Windows has no name for it but "-".)
    for name in () if lab.args.tool_prefix else ("/dev/stdin", "-"):
        status, out, err = lab.fleet("--password-file", name, "--list", "/dev/stdin", "image.bin",
                                     "--csv", "never.csv", stdin=b"pw\n10.0.0.1\n")
        if status != 2 or "--password-file and --list cannot both read standard input" not in err:
            problems.append("--password-file %s --list /dev/stdin: status %d, stderr %r"
                            % (name, status, err))
    check(not problems, "bad input", *problems)

    # Every fault in the addresses and the lists is said in one go, in the
    # order read, the devices named twice last; past twenty, only how many.
    with open(lab.path("faults.list"), "w") as f:
        f.write("10.0.0.1\n10.0.0.300\n10.0.0.2 pw extra\n010.0.0.1\n")
    with open(lab.path("many.list"), "w") as f:
        f.write("".join("bad%d\n" % n for n in range(1, 26)))
    wanted = {
        "faults.list": [
            "faults.list line 2: not an address trelvo accepts: '10.0.0.300'",
            "faults.list line 3: more than an address and a password",
            "argument '10.0.0.256': not an address trelvo accepts: '10.0.0.256'",
            "--exclude '10.0.0.99': 10.0.0.99 is no device of this run",
            "faults.list line 4: 10.0.0.1 is named twice",
            "argument '10.0.0.1': 10.0.0.1 is named twice"],
        "many.list": ["many.list line %d: not an address trelvo accepts: 'bad%d'" % (n, n)
                      for n in range(1, 21)] + ["and 5 more faults in the input, 25 in all"],
    }
    for name, messages in wanted.items():
        status, out, err = lab.fleet("--csv", "never.csv", "image.bin", "--list", name,
                                     *(("--exclude", "10.0.0.99", "10.0.0.256", "10.0.0.1")
                                       if name == "faults.list" else ()))
        lines = err.splitlines()
        check(status == 2 and out == "" and len(lines) == len(messages)
              and all(line.startswith("trelvo-fleet: " + message)
                      for line, message in zip(lines, messages)),
              "%s: not every fault in one go" % name, err)
    check(not os.path.exists(lab.path("never.csv")), "a results file was written")
    # An empty password file is taken, with a word of warning, once.
    with open(lab.path("empty.pw"), "wb") as f:
        f.write(b"\r\nsecond line\n")
    status, out, err = lab.fleet("--check", "--password-file", "empty.pw", "image.bin", device)
    check(status == 0 and err.count("warning: 'empty.pw' gives an empty password") == 1,
          "an empty password file: status %d" % status, err)
    check(lab.accepts(device) == 0, "a device was contacted")


def case_handed_on(lab):
    """What the fleet hands each trelvo from its input reaches the device as
    trelvo itself takes it: an address at the length trelvo's field holds
    and past it, images named like a password option, a password file saved
    with CR LF line ends."""
    device = lab.device(1, "--password", "pw")
    lab.ready()
    process = lab.devices[device]

    # The address as long as trelvo's field holds (31 characters, trailing
    # blanks allowed) and longer: the fleet takes what trelvo takes.
    for length in (31, 32, 33):
        address = device.ljust(length)
        _, out, _, _ = harness.run_detached([lab.args.trelvo, "image.bin", address, "-Ppw"],
                                            lab.folder, 60, "trelvo")
        trelvo_takes = b"Invalid IP address" not in out
        status, _, err = lab.fleet(*EXPECT, "-Ppw", "image.bin", address)
        fleet_takes = status != 2
        check(fleet_takes == trelvo_takes and (status == 0 if fleet_takes else
                                               "not an address trelvo accepts" in err),
              "%d characters: trelvo %s it, the fleet ended with status %d"
              % (length, "takes" if trelvo_takes else "refuses", status), out, err)
        check(trelvo_takes == (length == 31), "%d characters: trelvo's verdict" % length)

    # An image whose name trelvo would take for a password option is still
    # flashed whole, whatever follows the -P; each file holds an image of
    # its own, so that the device's store tells which was sent.
    for size, name in ((2048, "-Px"), (2304, "-pab"), (2560, "-P")):
        image = lab.image[:size]
        with open(lab.path(name), "wb") as f:
            f.write(image)
        status, _, err = lab.fleet(*EXPECT, "-Ppw", "--", name, device)
        check(status == 0 and process.read(process.store) == harness.padded(image),
              "the image %s: status %d, not flashed whole" % (name, status), err)

    # A password file saved with CR LF: the device gets the password and the
    # line end of the login, nothing more. (The device's capture holds all
    # its sessions one after the other.)
    with open(lab.path("password"), "wb") as f:
        f.write(b"pw\r\n")
    earlier = len(process.read(process.capture) or b"")
    status, _, err = lab.fleet(*EXPECT, "--password-file", "password", "image.bin", device)
    received = (process.read(process.capture) or b"")[earlier:]
    check(status == 0 and process.read(process.store) == harness.padded(lab.image),
          "CR LF in the password file: status %d" % status, err)
    login = b"GET /Program.htm\r\n\r\n" b"pw\r\n" b"Flash\r\n"
    check(received.startswith(login), "the login the device received", received[:40])


def case_results_full(lab):
    """A results file that cannot be written whole is named in a message, and
    the status says so though every device is ok: a file on a file system
    that is full (mounted small and filled, in a mount namespace of the
    fleet's own), and /dev/full, a device that is written in place. One that
    could not be replaced as devices end (its folder read-only) refuses the
    run."""
    address = lab.device(1)
    lab.ready()
    with open(lab.path("small.bin"), "wb") as f:
        f.write(lab.image[:2048])
    os.mkdir(lab.path("full"))
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    mounted = [unshare, "--mount", "--propagation", "private", "sh", "-ec",
               'mount -t tmpfs -o size=64k tmpfs full\n'
               'cat /dev/zero >full/filler 2>/dev/null || :\nexec "$@"', "sh"]
    probe = subprocess.run([*mounted, "true"], cwd=lab.folder, capture_output=True, text=True)
    if probe.returncode != 0:
        raise harness.Skipped("no mount namespace with a file system of its own: %s"
                              % probe.stderr.strip())
    for path, before in (("full/results.csv", mounted), ("/dev/full", ())):
        status, _, err = lab.fleet(*EXPECT, "--csv", path, "small.bin", address, before=before)
        check(status not in (0, 2) and path in err,
              "results to %s, which cannot hold them: status %d" % (path, status), err)
    # A file that can be written, in a folder that cannot (read-only there):
    # the file could not be replaced as devices end, so nothing starts.
    os.mkdir(lab.path("fixed"))
    fixed = [unshare, "--mount", "--propagation", "private", "sh", "-ec",
             'mount -t tmpfs tmpfs fixed\n: >fixed/r.csv\nmount --bind fixed/r.csv fixed/r.csv\n'
             'mount -o remount,bind,ro fixed\nexec "$@"', "sh"]
    before = lab.accepts(address)
    status, _, err = lab.fleet(*EXPECT, "--csv", "fixed/r.csv", "small.bin", address,
                                before=fixed)
    check(status == 2 and "fixed/r.csv" in err and lab.accepts(address) == before,
          "results to a file in a folder that cannot be written: status %d" % status, err)


def case_many(lab):
    """256 devices at once, -j 256, on one machine."""
    count = 256
    addresses = [lab.device(n, "--delay-ms", "100") for n in range(1, count + 1)]
    lab.ready()
    with open(lab.path("small.bin"), "wb") as f:
        f.write(lab.image[:2048])
    with open(lab.path("all.list"), "w") as f:
        f.write("\n".join(addresses) + "\n")
    # The devices are held still while trelvo-fleet starts its trelvo
    # processes. The kernel still accepts each connection and takes the login
    # rows, and each trelvo then waits for the login reply (up to 60 s), so
    # that all of them run at once however slowly this machine starts them
    # (two processors and sanitized programs take seconds for 256), unless
    # trelvo-fleet itself keeps them from it. The devices go on once every
    # one has its trelvo, or when 40 s have passed, and every flash must
    # still end ok.
    for process in lab.devices.values():
        process.process.send_signal(signal.SIGSTOP)
    held = True
    process = lab.start_fleet(*EXPECT, "-j", "256", "--list", "all.list", "--json", "many.json",
                              "small.bin")
    peak = 0
    concurrent = 0
    started = time.monotonic()
    gathered = None
    try:
        while process.poll() is None and time.monotonic() - started < 120:
            try:
                with open("/proc/%d/status" % process.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
            concurrent = max(concurrent, len(fleet_children(lab.folder)) - 1)
            if held and (concurrent >= count or time.monotonic() - started > 40):
                gathered = time.monotonic() - started
                for device in lab.devices.values():
                    device.process.send_signal(signal.SIGCONT)
                held = False
            time.sleep(0.05)
    finally:
        if held:
            for device in lab.devices.values():
                device.process.send_signal(signal.SIGCONT)
    out, err = process.communicate(timeout=30)
    sys.stdout.write(indent(err.decode("latin-1")) + "peak resident %d KiB, %d trelvo at once"
                     " (%s)\n" % (peak, concurrent, "after %.1f s" % gathered
                                   if gathered is not None else "the fleet ended first"))
    check(process.returncode == 0, "exit status %d, expected 0" % process.returncode,
          err.decode("latin-1"))
    rows = read_json(lab.path("many.json"))
    check([r["outcome"] for r in rows] == ["ok"] * count, "not every device ok",
          [r for r in rows if r["outcome"] != "ok"][:3])
    check(concurrent >= count, "only %d trelvo processes at once" % concurrent)
    # AddressSanitizer keeps freed memory in quarantine and puts red zones
    # around every block, so that a sanitized trelvo-fleet's resident size
    # follows how much it allocated over the run (more, with 256 devices in
    # flight together on a slow machine), not how much it holds at once.
    with open(lab.args.fleet, "rb") as f:
        sanitized = b"__asan_init" in f.read()
    bound = 64 * 1024 if sanitized else 32 * 1024
    check(peak < bound, "trelvo-fleet's peak resident size %d KiB" % peak)

    # 40 devices that end one after another, 50 ms apart (each held until
    # every trelvo runs, then let go in turn): the results file is replaced
    # about ten times a second at most meanwhile, and once more at the end.
    together = addresses[:40]
    trace = lab.path("renames.trace")
    for address in together:
        lab.devices[address].process.send_signal(signal.SIGSTOP)
    try:
        process = lab.start_fleet(*EXPECT, "-j", "40", "--json", "r40.json", "small.bin",
                                  *together, before=under_strace(
                                      "--seccomp-bpf", "-ttt", "-e", "trace=rename,renameat,"
                                      "renameat2", trace=trace))
        wait_until(lambda: sum(words.startswith(lab.args.trelvo + " ") for _, words
                               in fleet_children(lab.folder)) >= len(together), 60,
                   "every trelvo running")
    finally:
        for address in together:
            lab.devices[address].process.send_signal(signal.SIGCONT)
            time.sleep(0.05)
    status, out, err = finish(process)
    check(status == 0, "40 devices together: exit status %d" % status, err)
    replaced = traced_calls(trace, r'^[^"]*rename.*[/"]r40\.json"\) = 0$')
    span = replaced[-1] - replaced[0] if replaced else 0
    # Two replacements may come closer than 0.1 s where the first one's
    # writing to disk took longer than the next one's.
    check(2 <= len(replaced) <= span * 10 + 4,
          "%d replacements of the results file in %.2f s" % (len(replaced), span))

    # With two devices the loop makes no pause of its own (a wait on the
    # pipe of signals alone) to gather output: their ends are seen at once.
    trace = lab.path("polls.trace")
    status, out, err = lab.fleet(*EXPECT, "small.bin", *addresses[:2], before=under_strace(
        "-ttt", "-e", "trace=poll,ppoll", follow=False, trace=trace))
    pauses = traced_calls(trace, r"poll\(\[\{fd=\d+, events=POLLIN\}\], 1, "
                                 r"(\d|10|\{tv_sec=0, tv_nsec=\d{1,7}\}|\{tv_sec=0, "
                                 r"tv_nsec=10000000\})[,)]")
    check(status == 0 and not pauses, "two devices: exit status %d, %d pauses of 10 ms or less"
          % (status, len(pauses)), err)


def case_windows(lab):
    """The Windows program under Wine, running trelvo.exe from its own
    folder: the outcomes, the results files, the run's record and
    transcripts, status 0, 1 and 2, one result line per device with no live
    display, and --skip-updated reading the record back."""
    plan = [
        (1, ("--password", "s3cr3t-pw"), "ok", 100, "Update complete", None),
        (2, ("--password", "l1st-pw"), "ok", 100, "Update complete", "l1st-pw"),
        (3, ("--closing", ""), "unconfirmed", 100, "no closing text", None),
        (4, ("--refuse", "256:+"), "refused", percent_at(256), "Incorrect ROM for this product",
         None),
        (5, ("--refuse", "384:X"), "failed", percent_at(384), "Unknown error", None),
        (6, ("--password", "other"), "login-failed", None, "Login error", None),
        (7, None, "unreachable", None, "Connect error", None),
    ]
    expected = {}
    listed = []
    for number, options, outcome, percent, detail, own in plan:
        address = lab.address(number) if options is None else lab.device(number, *options)
        expected[address] = (outcome, percent, re.escape(detail))
        listed.append(address + (" " + own if own else ""))
    lab.ready()
    with open(lab.path("devices.list"), "w") as f:
        f.write("\n".join(listed) + "\n")
    unsigned = harness.make_image(1000, b"X" * 16, harness.SIGNATURE_OFFSET)
    with open(lab.path("unsigned.bin"), "wb") as f:
        f.write(unsigned)

    status, out, err = lab.fleet("unsigned.bin", "10.0.0.1")
    check(status == 2 and "trelvo refuses the image: Error: Invalid ROM image file" in err,
          "an unsigned image: status %d" % status, err)
    check(all(lab.accepts(a) == 0 for a in lab.devices), "a device was contacted")

    status, out, err = lab.fleet(*EXPECT, "-P", "s3cr3t-pw", "-j", "4", "--list", "devices.list",
                                 "--csv", "w.csv", "--json", "w.json", "--log-dir", "logs",
                                 "--history", "runs", "image.bin", limit=120)
    check(status == 1, "exit status %d, expected 1" % status, err)
    rows = read_csv(lab.path("w.csv"))
    check_results(rows, expected, "w.csv")
    rows_json = read_json(lab.path("w.json"))
    check_json_matches_csv(rows, rows_json)
    # The record, in a folder named with '/' from a relative one, holds the
    # rows as devices ended and the run's end once it is over.
    [name] = runs(lab.path("runs"))
    run, recorded = record(lab.path("runs"), name)
    check(run["exit_status"] == 1 and run["ended"] and run["image"] == "image.bin"
          and recorded == [dict(row, wave=1) for row in rows_json],
          "the run's record", run, recorded, err)
    found, last, named = summary_lines(out)
    check(set(found) == set(expected), "not one result line per device", sorted(found))
    # Under the summary, the devices not ok by outcome, in the order given.
    wanted = {}
    for address, (outcome, _, _) in expected.items():
        if outcome != "ok":
            wanted.setdefault(outcome, ([], 0))[0].append(address)
    check(named == wanted, "the devices not ok under the summary", named, wanted)
    check("\x1b" not in out, "a live display on Windows", out)
    check_transcripts(lab, expected, hashlib.sha256(lab.image).hexdigest())
    check_no_password(lab, out + err, ("s3cr3t-pw", "l1st-pw"))
    whole = harness.padded(lab.image)
    for address in list(expected)[:3]:
        process = lab.devices[address]
        check(process.read(process.store) == whole, "%s: the stored image" % address)

    # Folders named the long way (\\?\Z:\...), where only a backslash
    # separates names: the record and the transcript are made in them.
    status, out, err = lab.fleet(*EXPECT, "-Ps3cr3t-pw", "--history",
                                 "\\\\?\\" + windows_path(lab.path("long/runs")),
                                 "--log-dir", "\\\\?\\" + windows_path(lab.path("long/logs")),
                                 "image.bin", "10.0.0.1", limit=120)
    check(status == 0, "one ok device: exit status %d, expected 0" % status, err)
    [long_run] = runs(lab.path("long/runs"))
    run, long_rows = record(lab.path("long/runs"), long_run)
    check(run["exit_status"] == 0 and [row["outcome"] for row in long_rows] == ["ok"]
          and os.path.getsize(lab.path("long/logs/10.0.0.1.log")) > 0,
          "the record and transcript in folders named the long way", run, long_rows)
    # trelvo-report.exe reads that history folder so named.
    report = os.path.join(os.path.dirname(lab.args.fleet), "trelvo-report.exe")
    done = subprocess.run([*fleet_prefix(lab.args), report, "--format", "csv",
                           "\\\\?\\" + windows_path(lab.path("long/runs/"))],
                          cwd=lab.folder, capture_output=True, timeout=120)
    merged = list(csv.DictReader(io.StringIO(done.stdout.decode("utf-8"))))
    check(done.returncode == 0 and [(row["run"], row["address"], row["outcome"])
                                    for row in merged] == [(long_run, "10.0.0.1", "ok")],
          "trelvo-report.exe on the history folder named the long way", done.returncode,
          merged, done.stderr.decode("latin-1"))

    # Without LOCALAPPDATA, which Wine sets whatever the environment here
    # says, the default folder is not there: the warning names the variable.
    command = [*fleet_prefix(lab.args), "cmd.exe", "/c", "set LOCALAPPDATA=& %s --check --expect "
               "Update image.bin 10.0.0.1" % windows_path(lab.args.fleet)]
    done = subprocess.run(command, cwd=lab.folder, capture_output=True, timeout=120)
    err = done.stderr.decode("latin-1")
    check(done.returncode == 0 and "warning: a run would keep no record: LOCALAPPDATA names no "
          "folder for it" in err, "--check without LOCALAPPDATA", done.returncode, err)

    # The devices that the recorded run updated are skipped, contacting
    # nobody.
    updated = [address for address in expected if expected[address][0] == "ok"]
    accepts = [lab.accepts(address) for address in updated]
    status, out, err = lab.fleet(*EXPECT, "-Ps3cr3t-pw", "--history", "runs", "--skip-updated",
                                 "--json", "s.json", "image.bin", *updated)
    found = [(row["outcome"], row["detail"]) for row in read_json(lab.path("s.json"))]
    ok_at = [("skipped", "ok with this image at %s (run %s)" % (row["ended"], name))
             for row in recorded if row["address"] in updated]
    check(status == 0 and found == ok_at
          and [lab.accepts(address) for address in updated] == accepts,
          "--skip-updated", status, found, err)

    # The check between waves runs through cmd.exe, with the wave's facts in
    # its environment; its exit status holds the next wave.
    status, out, err = lab.fleet(*EXPECT, "-Ps3cr3t-pw", "--waves", "1,100%", "--csv", "c.csv",
                                 "--wave-check", "echo wave %TRELVO_WAVE% of %TRELVO_WAVES%: "
                                 "%TRELVO_WAVE_OK%& exit 3", "image.bin", "10.0.0.1", "10.0.0.3",
                                 limit=120)
    rows = read_csv(lab.path("c.csv"))
    check(status == 1 and "wave 1 check: wave 1 of 2: 10.0.0.1" in out.splitlines()
          and [row["outcome"] for row in rows] == ["ok", "held"]
          and rows[1]["detail"] == "not started: --wave-check exited 3 after wave 1",
          "the check through cmd.exe", out, err, rows)


# A stand-in for trelvo.exe that prints each argument it was given, as the C
# runtime split its command line, in hexadecimal: trelvo-fleet.exe takes it
# for no trelvo and shows that line in its message.
ARGUMENTS_SHOWN = r"""
#include <cstdio>
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::printf("%s", i > 1 ? " " : "");
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argv[i]); *p; ++p)
            std::printf("%02x", *p);
    }
    std::printf("\n");
    return 0;
}
"""


def windows_path(path):
    """A Linux path as the Windows program under Wine names it."""
    return "Z:" + path.replace("/", "\\")


def case_windows_paths(lab):
    """trelvo.exe is given the fleet's private copy of the image, in the
    user's temporary folder, as the C runtime of a stand-in splits its
    command line; an image whose name holds blanks and characters of the
    ANSI code page is read and flashed whole by the real trelvo.exe. A
    narrow command line carries the characters of the ANSI code page only;
    Wine's, in the C locale of the tests, is 1252."""
    compiler = shutil.which("i686-w64-mingw32-g++")
    if compiler is None:
        raise harness.Skipped("no i686-w64-mingw32-g++ (package g++-mingw-w64-i686) for the "
                              "stand-in of trelvo.exe")
    # In a folder with a space, so that the program's own name is quoted too.
    folder = lab.path("stand in")
    os.makedirs(folder)
    with open(os.path.join(folder, "shown.cpp"), "w") as f:
        f.write(ARGUMENTS_SHOWN)
    subprocess.run([compiler, "-O1", "-static", "-o", os.path.join(folder, "shown.exe"),
                    os.path.join(folder, "shown.cpp")], check=True)
    stand_in = windows_path(os.path.join(folder, "shown.exe"))
    # Wine names the temporary folder from its own registry, whatever TMP
    # says here: the path is checked for its form.
    status, out, err = lab.fleet("--trelvo", stand_in, "image.bin", "10.0.0.1")
    got = re.search(r"trelvo printed no banner: ([0-9a-f]+) ([0-9a-f]+);", err)
    words = [bytes.fromhex(w).decode("cp1252") for w in got.groups()] if got else []
    check(status == 2 and len(words) == 2 and words[1] == "0.0.0.0"
          and re.fullmatch(r"[A-Za-z]:\\.*\\trelvo-fleet-[0-9a-f]+-[0-9a-f]+\\image\.rom",
                           words[0]) is not None,
          "trelvo.exe was not given the private copy", status, err, words)

    # The real trelvo.exe from the fleet's folder, on a file with such a name.
    name = "with space \u00e9\u20ac.bin"
    with open(lab.path(name), "wb") as f:
        f.write(lab.image)
    address = lab.device(1, "--password", "s3cr3t-pw")
    lab.ready()
    status, out, err = lab.fleet(*EXPECT, "-Ps3cr3t-pw", name, address, limit=120)
    check(status == 0, "%r: exit status %d, expected 0" % (name, status), out + err)
    process = lab.devices[address]
    check(process.read(process.store) == harness.padded(lab.image), "%r: the stored image" % name)


# A stand-in for trelvo.exe that leaves a process behind holding its output:
# a copy of itself that sleeps, on the output it inherits, with "--sleep" and
# the same arguments; then it runs the real trelvo.exe (TRELVO) with them and
# ends with its status.
LEAVES_BEHIND = r"""
#include <windows.h>
#include <cstring>
#include <string>
int main() {
    const char* line = GetCommandLineA();
    if (std::strstr(line, " --sleep") != nullptr) {
        Sleep(300000);
        return 0;
    }
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const char* rest = line;
    if (*rest == '"') {
        rest = std::strchr(rest + 1, '"');
        rest = rest != nullptr ? rest + 1 : "";
    } else {
        while (*rest != '\0' && *rest != ' ')
            ++rest;
    }
    char self[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string sleeper = std::string("\"") + self + "\" --sleep" + rest;
    PROCESS_INFORMATION info;
    if (!CreateProcessA(nullptr, &sleeper[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &start, &info))
        return 120;
    std::string real = std::string("\"") + TRELVO + "\"" + rest;
    if (!CreateProcessA(nullptr, &real[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &info))
        return 121;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return static_cast<int>(code);
}
"""


def case_windows_left_behind(lab):
    """A trelvo.exe behind a wrapper that leaves a process holding its output
    open: the check of the image and the device end when trelvo.exe ends,
    well before --device-limit, with all it wrote read, and what it left
    behind ends with it."""
    compiler = shutil.which("i686-w64-mingw32-g++")
    if compiler is None:
        raise harness.Skipped("no i686-w64-mingw32-g++ (package g++-mingw-w64-i686) for the "
                              "wrapper of trelvo.exe")
    trelvo = windows_path(os.path.join(os.path.dirname(lab.args.fleet), "trelvo.exe"))
    source = lab.path("leaves.cpp")
    with open(source, "w") as f:
        f.write("#define TRELVO %s\n%s" % (json.dumps(trelvo), LEAVES_BEHIND))
    subprocess.run([compiler, "-O1", "-static", "-o", lab.path("leaves.exe"), source], check=True)
    fast = lab.device(1, "--password", "s3cr3t-pw")
    slow = lab.device(2, "--password", "s3cr3t-pw", "--delay-ms", "20")
    lab.ready()

    def sleepers(address):
        """The processes left behind for the device, seen from here."""
        found = []
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read().replace(b"\0", b" ")
            except OSError:
                continue
            if b"leaves.exe --sleep" in words and address.encode() + b" " in words + b" ":
                found.append(pid)
        return found

    # One device after the other: while the second runs, what the first
    # trelvo.exe left behind has ended, and the second's is there.
    started = time.monotonic()
    process = lab.start_fleet(*EXPECT, "-Ps3cr3t-pw", "-j", "1", "--trelvo",
                              windows_path(lab.path("leaves.exe")), "--device-limit", "60",
                              "--csv", "left.csv", "image.bin", fast, slow)
    wait_until(lambda: lab.accepts(slow) > 0 and sleepers(slow), 40,
               "the second device started, its wrapper's sleeper seen")
    check(not sleepers(fast), "what the first trelvo.exe left behind still runs",
          sleepers(fast))
    status, out, err = finish(process, 120)
    took = time.monotonic() - started
    rows = read_csv(lab.path("left.csv"))
    check(status == 0 and [(r["outcome"], r["percent"], r["detail"]) for r in rows] ==
          [("ok", "100", "Update complete")] * 2 and took < 50,
          "behind a wrapper that leaves a process: status %d after %.0f s" % (status, took),
          rows, out, err)


# name: (the case, the longest a correct run may take in seconds, whether it
# runs under Wine too)
CASES = {
    "outcomes": (case_outcomes, 180),
    "interrupt": (case_interrupt, 180),
    "terminal": (case_terminal, 120),
    "bad-input": (case_bad_input, 180),
    "handed-on": (case_handed_on, 120),
    "results-full": (case_results_full, 60),
    "many": (case_many, 300),
    "windows": (case_windows, 180),
    "windows-paths": (case_windows_paths, 180),
    "windows-left-behind": (case_windows_left_behind, 180),
    **ROLLOUT_CASES,
    **WAVES_CASES,
    **CARE_CASES,
    **HISTORY_CASES,
    **REPORT_CASES,
    **SHARED_CASES,
    **SIGNED_CASES,
}
# The cases for the Windows program under Wine; the others need what only
# the Linux program has (a live display, signals, a shell wrapper as trelvo).
WINE_CASES = ("windows", "windows-paths", "windows-left-behind", "bad-input", "signed")
LINUX_CASES = tuple(name for name in CASES
                    if name not in ("windows", "windows-paths", "windows-left-behind"))
