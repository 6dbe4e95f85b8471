"""The cases of the run's record in the history folder: its files and what
they hold, one folder per run sorted as the runs started, a kill that leaves
the record of what had ended, --skip-updated, and the history folders that
cannot be written.
"""

import hashlib
import json
import os
import re
import time

from lab import EXPECT, Failure, check, finish, fleet_children, wait_until
from results import JSON_KEYS, WHEN, read_json

RUN_NAME = re.compile(r"^\d{4}-\d\d-\d\dT\d{6}\.\d{3}Z-[0-9a-f]{6}$")
RUN_KEYS = ["format", "id", "started", "ended", "host", "user", "image", "image_bytes",
            "image_sha256", "image_key", "image_trusted_comment", "options", "exit_status"]


def runs(folder):
    """The names of the run folders, sorted; anything else is a finding."""
    names = sorted(os.listdir(folder))
    check(all(RUN_NAME.match(name) for name in names),
          "%s holds more than run folders" % folder, names)
    for name in names:
        files = sorted(os.listdir(os.path.join(folder, name)))
        check(files == ["results.jsonl", "run.json"], "%s: the run's files" % name, files)
    return names


def record(folder, name):
    """run.json and the rows of results.jsonl of one run."""
    with open(os.path.join(folder, name, "run.json"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    check(len(lines) == 1, "run.json is not one line", lines)
    run = json.loads(lines[0])
    return run, read_json(os.path.join(folder, name, "results.jsonl"))


def stamp(when):
    """The start of a run as its folder is named: no colons."""
    return when.replace(":", "")


def case_history(lab):
    """A run's record: its folder's name, run.json, and results.jsonl as the
    --json rows with each device's wave; --csv and --json stay as they
    were; a second run has a folder of its own, sorted after the first, and
    two at once never share one; --check and --no-history keep none."""
    good = [lab.device(n) for n in (1, 2)]
    bad = lab.device(3, "--password", "other")
    lab.ready()
    history = lab.path("runs")
    status, out, err = lab.fleet(*EXPECT, "--waves", "1,100%", "--max-failed", "1", "-j", "3",
                                 "--wave-pause", "0.1", "--wave-check", "true",
                                 "--json", "r.json", "--history", "runs", "image.bin",
                                 good[0], bad, good[1])
    check(status == 1, "exit status %d, expected 1" % status, err)
    [first] = runs(history)
    run, rows = record(history, first)
    check(list(run) == RUN_KEYS, "run.json's keys", list(run))
    with open(lab.image_path, "rb") as f:
        image = f.read()
    check(run["format"] == 1 and run["id"] == first and WHEN.match(run["started"])
          and first.startswith(stamp(run["started"])) and WHEN.match(run["ended"])
          and run["started"] <= run["ended"] and run["exit_status"] == 1
          and run["host"] == os.uname().nodename and run["user"]
          and run["image"] == "image.bin" and run["image_bytes"] == len(image)
          and run["image_sha256"] == hashlib.sha256(image).hexdigest()
          and run["image_key"] is None and run["image_trusted_comment"] is None,
          "run.json", run)
    check(run["options"] == {"waves": "1,100%", "max_failed": "1", "jobs": 3,
                             "expect": "Update complete", "only_failed": None,
                             "skip_updated": False, "device_limit": 600, "wave_pause": 0.1,
                             "wave_check": "true", "wave_check_limit": 600},
          "run.json's options", run["options"])
    plain = read_json(lab.path("r.json"))
    check(all(list(row) == JSON_KEYS for row in plain), "--json changed", plain[0])
    check([{k: v for k, v in row.items() if k != "wave"} for row in rows] == plain
          and [list(row)[-1] for row in rows] == ["wave"] * 3
          and [row["wave"] for row in rows] == [1, 2, 2],
          "results.jsonl is not the --json rows with their waves", rows)
    check(all(run["started"] <= row["started"] <= row["ended"] <= run["ended"]
              for row in rows), "the devices' times are not within the run's", run, rows)

    # Runs that keep no record: --check, --no-history. The default folder
    # is the one in XDG_STATE_HOME, which the runner made the case's own.
    default = os.path.join(os.environ["XDG_STATE_HOME"], "trelvo", "runs")
    before = runs(default) if os.path.isdir(default) else []
    for words in (("--check",), ("--no-history",), ("--check", "--history", "runs")):
        status, out, err = lab.fleet(*EXPECT, *words, "image.bin", good[0])
        check(status == 0, "%s: exit status %d" % (" ".join(words), status), err)
    check(runs(history) == [first] and (runs(default) if os.path.isdir(default) else []) == before,
          "a check or --no-history kept a record")
    status, out, err = lab.fleet(*EXPECT, "image.bin", good[0])
    check(status == 0 and len(runs(default)) == len(before) + 1,
          "the default folder has no record of the run", err)
    options = record(default, runs(default)[-1])[0]["options"]
    check([options[key] for key in ("wave_pause", "wave_check", "wave_check_limit")]
          == [None] * 3, "run.json's options without a pause or check", options)

    # Two at once, and one after them: three folders, in the order started.
    started = [lab.start_fleet(*EXPECT, "--history", "runs", "image.bin", address)
               for address in good]
    for process in started:
        status, out, err = finish(process)
        check(status == 0, "a run of two at once: exit status %d" % status, err)
    time.sleep(0.01)
    status, out, err = lab.fleet(*EXPECT, "--history", "runs", "image.bin", good[1])
    names = runs(history)
    check(len(names) == 4 and names[0] == first, "one folder per run", names)
    starts = [record(history, name)[0]["started"] for name in names]
    check(starts == sorted(starts) and record(history, names[-1])[1][0]["address"] == good[1],
          "the folders do not sort as the runs started", names, starts)


def case_history_killed(lab):
    """kill -9 of trelvo-fleet leaves the record of what had ended: the
    device that ended ok, the other pending, the run's end and exit status
    unknown. A device's start is on record while it flashes, before any
    device has ended: a flash that trelvo goes on with after the kill is
    never taken for a device left untouched."""
    fast = lab.device(1, "--delay-ms", "2")
    slow = lab.device(2, "--delay-ms", "6")
    lab.ready()
    # Killed outright, trelvo-fleet leaves its private copy of the image
    # behind: in the case's folder, not in the machine's temporary folder.
    os.mkdir(lab.path("tmp"))
    process = lab.start_fleet(*EXPECT, "-j", "2", "--history", "runs", "image.bin", fast, slow,
                              env={"TMPDIR": lab.path("tmp")})

    def outcomes():
        try:
            [name] = os.listdir(lab.path("runs"))
            return [(row["outcome"], row["started"] is not None) for row in
                    read_json(os.path.join(lab.path("runs"), name, "results.jsonl"))]
        except (OSError, ValueError, Failure):
            return None
    wait_until(lambda: outcomes() == [("pending", True)] * 2, 20,
               "both devices on record as started, neither ended")
    wait_until(lambda: outcomes() == [("ok", True), ("pending", True)], 20,
               "the fast device ended")
    check(process.poll() is None, "the run was over before it was killed")
    process.kill()
    process.communicate()
    wait_until(lambda: not fleet_children(lab.folder), 60, "the flash finished")
    [name] = runs(lab.path("runs"))
    run, rows = record(lab.path("runs"), name)
    check(run["ended"] is None and run["exit_status"] is None, "run.json after a kill", run)
    check([row["outcome"] for row in rows] == ["ok", "pending"] and rows[1]["started"]
          and rows[1]["ended"] is None, "results.jsonl after a kill", rows)


def fake_run(history, name, rows):
    """A record of a run by hand: its rows as (address, outcome, sha256,
    started)."""
    os.makedirs(os.path.join(history, name))
    with open(os.path.join(history, name, "run.json"), "w") as f:
        f.write("{}\n")
    with open(os.path.join(history, name, "results.jsonl"), "w") as f:
        for address, outcome, sha, started in rows:
            f.write(json.dumps({"address": address, "outcome": outcome, "detail": "",
                                "image_sha256": sha, "started": started,
                                "ended": None}) + "\n")


def case_skip_updated(lab):
    """--skip-updated skips a device whose latest record that tells is ok
    with this image, so that a second and a third run contact none of
    those; a device whose latest record is not ok, ok with another image,
    or cut short by a kill is updated; a row of a device never contacted
    (held) tells nothing."""
    ok = [lab.device(n) for n in (1, 2)]
    refuses = lab.device(3, "--refuse", "10:+")
    other = lab.device(4)
    cut = lab.device(5)
    lab.ready()
    with open(lab.path("other.bin"), "wb") as f:
        f.write(lab.image[:-1] + bytes([lab.image[-1] ^ 1]))
    history = lab.path("runs")
    skip = (*EXPECT, "--history", "runs", "--skip-updated")

    status, out, err = lab.fleet(*skip, "image.bin", *ok, refuses)
    check(status == 1, "the first run: exit status %d" % status, err)
    status, out, err = lab.fleet(*EXPECT, "--history", "runs", "other.bin", other)
    check(status == 0, "the run with another image: exit status %d" % status, err)
    [first, _] = runs(history)
    run, rows = record(history, first)
    ended = {row["address"]: row["ended"] for row in rows}
    sha = run["image_sha256"]
    # cut was updated, then a run that was killed while it updated it again;
    # a run after every other, by its name, held ok[0].
    fake_run(history, "1999-01-01T000000.000Z-000000", [(cut, "ok", sha, "1999-01-01")])
    fake_run(history, "2000-01-01T000000.000Z-000000", [(cut, "pending", sha, "2000-01-01")])
    fake_run(history, "2999-01-01T000000.000Z-000000", [(ok[0], "held", sha, None)])

    everyone = [*ok, refuses, other, cut]
    for attempt, expected in (("second", [refuses, other, cut]), ("third", [refuses])):
        before = {a: lab.accepts(a) for a in everyone}
        status, out, err = lab.fleet(*skip, "image.bin", *everyone)
        contacted = [a for a in everyone if lab.accepts(a) != before[a]]
        check(status == 1 and contacted == expected,
              "%s run: exit status %d, the devices contacted" % (attempt, status), contacted, err)
        latest = [name for name in runs(history) if not name.startswith("2999")][-1]
        rows = {row["address"]: row for row in record(history, latest)[1]}
        for address in ok:
            check(rows[address]["outcome"] == "skipped" and rows[address]["detail"] ==
                  "ok with this image at %s (run %s)" % (ended[address], first),
                  "%s run: %s" % (attempt, address), rows[address])
    # A record that cannot be read refuses --skip-updated before anyone is
    # contacted: what became of its device is not known.
    with open(os.path.join(history, "2999-01-01T000000.000Z-000000", "results.jsonl"), "a") as f:
        f.write('{"address":\n')
    before = lab.accepts(ok[0])
    status, out, err = lab.fleet(*skip, "image.bin", ok[0])
    check(status == 2 and "results.jsonl' line 2: not a result row" in err
          and lab.accepts(ok[0]) == before, "an unreadable record", err)


def case_history_refused(lab):
    """A --history that cannot be written refuses the run before anyone is
    contacted, as --check does; the default folder that cannot be made is
    said once and the run goes on; options that cannot go together."""
    address = lab.device(1)
    lab.ready()
    with open(lab.path("a-file"), "w") as f:
        f.write("not a folder\n")
    # name: (options, environment, exit status, what stderr says, whether
    # the device is updated)
    rows = {
        "a file": (("--history", "a-file"), {}, 2,
                   "cannot make the folder 'a-file' (--history): Not a directory", False),
        "below a file": (("--history", "a-file/runs"), {}, 2,
                         "cannot make the folder 'a-file/runs' (--history)", False),
        "not writable": (("--history", "/proc/runs"), {}, 2,
                         "cannot make the folder '/proc/runs' (--history)", False),
        "checked": (("--check", "--history", "a-file/runs"), {}, 2,
                    "cannot make the folder 'a-file/runs' (--history)", False),
        "both": (("--history", "runs", "--no-history"), {}, 2,
                 "--history and --no-history cannot both be given", False),
        "nothing to read": (("--skip-updated", "--no-history"), {}, 2,
                            "--skip-updated reads the history, which --no-history leaves out",
                            False),
        "checked default": (("--check",), {"XDG_STATE_HOME": lab.path("a-file")}, 0,
                            "warning: a run would keep no record: cannot make the history "
                            "folder", False),
        "read-only default": ((), {"XDG_STATE_HOME": "/proc/state"}, 0,
                              "warning: no record of this run is kept: cannot make the history "
                              "folder '/proc/state/trelvo/runs'", True),
        "no home": ((), {"XDG_STATE_HOME": "", "HOME": ""}, 0,
                    "warning: no record of this run is kept: neither XDG_STATE_HOME nor HOME "
                    "names a folder for it", True),
        "skip with no history": (("--skip-updated",), {"XDG_STATE_HOME": lab.path("a-file")}, 0,
                                 "warning: no record of this run is kept", True),
    }
    saved = dict(os.environ)
    try:
        for name, (words, env, expected, said, updated) in rows.items():
            os.environ.update(env)
            before = lab.accepts(address)
            status, out, err = lab.fleet(*EXPECT, *words, "image.bin", address)
            os.environ.clear()
            os.environ.update(saved)
            check(status == expected and said in err
                  and (expected != 0 or err.count("trelvo-fleet:") == 1),
                  "%s: exit status %d, expected %d, saying %r" % (name, status, expected, said),
                  err)
            check((lab.accepts(address) > before) == updated,
                  "%s: the device was %scontacted" % (name, "not " if updated else ""))
    finally:
        os.environ.clear()
        os.environ.update(saved)
    check(not os.path.exists(lab.path("runs")), "a refused run made its history folder")


# name: (the case, the longest a correct run may take in seconds)
HISTORY_CASES = {
    "history": (case_history, 120),
    "history-killed": (case_history_killed, 120),
    "skip-updated": (case_skip_updated, 120),
    "history-refused": (case_history_refused, 120),
}
