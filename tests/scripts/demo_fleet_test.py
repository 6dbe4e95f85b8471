#!/usr/bin/env python3
"""scripts/demo --fleet from start to end: its exit status, the results it
points to, read back with a CSV reader and a JSON parser and compared with
the outcome each device was set up for, the retry command it shows and runs,
and that nothing of its devices is left.

  demo_fleet_test.py --repo DIR --bin DIR

The demo makes its own network and PID namespaces; the programs are those in
--bin (TRELVO_BUILD_DIR), so that nothing is built here.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
for _part in ("e2e", "fleet"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", _part))

from results import read_csv, read_json  # noqa: E402

DEVICES = 24
# What the demo sets up: a slow device that is still updated, one that refuses
# the image, one switched off until the retry, one closing with another text.
FAULTS = {3: ("ok", "skipped"), 4: ("refused", "refused"), 5: ("unreachable", "ok"),
          6: ("unconfirmed", "unconfirmed")}
# With waves of 1, a quarter and the rest, and more than two failures
# allowed, the second wave (devices 2 to 7) holds the third.
LAST_OF_SECOND_WAVE = 7


def expected():
    """The outcome of every device in the first run and in the retry."""
    first, retry = {}, {}
    for number in range(1, DEVICES + 1):
        address = "10.0.0.%d" % number
        if number in FAULTS:
            first[address], retry[address] = FAULTS[number]
        elif number > LAST_OF_SECOND_WAVE:
            first[address], retry[address] = "held", "ok"
        else:
            first[address], retry[address] = "ok", "skipped"
    return first, retry


class Failure(Exception):
    pass


def check(condition, what, *shown):
    if not condition:
        raise Failure(what + "".join("\n  %s" % (s,) for s in shown))


def outcomes(rows):
    return {row["address"]: row["outcome"] for row in rows}


def differences(found, wanted):
    return ["%s: %s, not %s" % (address, found.get(address, "no row"), outcome)
            for address, outcome in wanted.items() if found.get(address) != outcome]


def run(args, folder):
    env = dict(os.environ, TRELVO_BUILD_DIR=args.bin, TMPDIR=folder)
    command = [os.path.join(args.repo, "scripts", "demo"), "--fleet"]
    try:
        done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
    except subprocess.TimeoutExpired:
        raise Failure("scripts/demo --fleet was still running after 240 s")
    out = done.stdout.decode("latin-1")
    sys.stdout.write("ran %s\n  status %d\n%s" % (" ".join(command), done.returncode,
                                                   "".join("  | %s\n" % line
                                                           for line in out.splitlines())))
    check(done.returncode == 0, "status %d, not 0" % done.returncode)

    first, retry = expected()

    place = re.search(r"^demo: the results are in (/\S+):$", out, re.M)
    check(place, "the demo does not say where the results are")
    results = place.group(1)
    check(os.path.dirname(results) == folder, "the results are not under TMPDIR", results)
    for name, wanted in (("results", first), ("retry", retry)):
        rows = read_csv(os.path.join(results, name + ".csv"))
        problems = differences(outcomes(rows), wanted)
        check(not problems, "%s.csv" % name, *problems)
        check(outcomes(read_json(os.path.join(results, name + ".json"))) == outcomes(rows),
              "%s.json does not hold what %s.csv does" % (name, name))
    # A transcript for each device the first run contacted, none for the others.
    logs = sorted(os.listdir(os.path.join(results, "logs")))
    check(logs == sorted(a + ".log" for a, outcome in first.items() if outcome != "held"),
          "not one transcript per device contacted", logs)

    summaries = re.findall(r"^24 devices: .*$", out, re.M)
    check(len(summaries) == 2, "not one summary for each run", *summaries)
    commands = re.findall(r"^\$ (trelvo-fleet .*)$", out, re.M)
    check(len(commands) == 2 and commands[1].startswith(commands[0].split(" --csv ")[0])
          and "--only-failed results.csv" in commands[1],
          "the retry is not the first command with --only-failed results.csv", *commands)
    check(not os.path.exists(os.path.join(results, "devices")),
          "the devices' own files are left among the results")
    left = [pid for pid in os.listdir("/proc") if pid.isdigit() and results in _cmdline(pid)]
    check(not left, "processes of the demo are still running", *left)


def _cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--bin", required=True)
    args = parser.parse_args(argv)
    args.repo = os.path.abspath(args.repo)
    args.bin = os.path.abspath(args.bin)
    folder = os.path.realpath(tempfile.mkdtemp(prefix="trelvo-demo-fleet-test-"))
    try:
        run(args, folder)
    except Failure as why:
        print("FAILED: %s" % why)
        print("files kept in %s" % folder)
        return 1
    shutil.rmtree(folder, ignore_errors=True)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
