#!/usr/bin/env python3
"""scripts/demo --fleet from start to end: its exit status, the results it
points to, read back with a CSV reader and a JSON parser and compared with
the outcome each device was set up for, the retry command it shows and runs,
and that nothing of its devices is left.

  demo_fleet_test.py --repo DIR --bin DIR

The demo makes its own network and PID namespaces; the programs are those in
--bin (TRELVO_BUILD_DIR), so that nothing is built here.
"""

import os
import re
import shlex
import sys

from trial import check, main, processes_naming, run_script, script_env
# trial puts the fleet tests' modules on the path.
from results import read_csv, read_json  # noqa: E402

DEVICES = 24
# What the demo sets up: a slow device that is still updated, one that refuses
# the image, one switched off until the retry, one closing with another text.
FAULTS = {3: ("ok", "skipped"), 4: ("refused", "refused"), 5: ("unreachable", "ok"),
          6: ("unconfirmed", "unconfirmed")}
# With waves of 1, a quarter (devices 2 to 7) and the rest, and two failures
# allowed, at most three devices run at once: the third failure, device 6,
# holds device 7 and the third wave. The retry leads with device 7, never
# tried, and starts the three that failed last.
LAST_STARTED = 6


def expected():
    """The outcome of every device in the first run and in the retry."""
    first, retry = {}, {}
    for number in range(1, DEVICES + 1):
        address = "10.0.0.%d" % number
        if number in FAULTS:
            first[address], retry[address] = FAULTS[number]
        elif number > LAST_STARTED:
            first[address], retry[address] = "held", "ok"
        else:
            first[address], retry[address] = "ok", "skipped"
    return first, retry


def outcomes(rows):
    return {row["address"]: row["outcome"] for row in rows}


def differences(found, wanted):
    return ["%s: %s, not %s" % (address, found.get(address, "no row"), outcome)
            for address, outcome in wanted.items() if found.get(address) != outcome]


def test(args, folder):
    status, out = run_script([os.path.join(args.repo, "scripts", "demo"), "--fleet"], folder,
                             script_env(args, folder), 240)
    check(status == 0, "status %d, not 0" % status)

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
    # The commands shown, split as the shell would split them if pasted.
    shown = re.findall(r"^\$ (trelvo-fleet .*)$", out, re.M)
    commands = [shlex.split(line) for line in shown]
    check(len(commands) == 2 and all("--expect" in words and
                                     words[words.index("--expect") + 1] == "Update complete"
                                     for words in commands),
          "the commands shown do not give --expect 'Update complete' as one word", *shown)
    before = commands[0][:commands[0].index("--csv")]
    retry_at = [i for i, word in enumerate(commands[1]) if word == "--only-failed"]
    check(commands[1][:len(before)] == before and retry_at
          and commands[1][retry_at[0] + 1] == "results.csv",
          "the retry is not the first command with --only-failed results.csv", *shown)
    check(not os.path.exists(os.path.join(results, "devices")),
          "the devices' own files are left among the results")
    left = processes_naming(results)
    check(not left, "processes of the demo are still running", *left)


if __name__ == "__main__":
    sys.exit(main(__doc__, "trelvo-demo-fleet-test-", test))
