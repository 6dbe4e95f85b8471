"""The cases of what happens between waves: the pause, the check after each
wave that decides whether the next starts, and interrupts during either.
"""

import os
import signal
import time

from lab import EXPECT, check, finish, fleet_children, wait_until
from results import read_csv, transcript_runs


def outcomes_now(lab, name):
    try:
        return [row["outcome"] for row in read_csv(lab.path(name))]
    except Exception:  # not written yet, or being replaced
        return None


def case_wave_check(lab):
    """The check runs after every wave with the wave's facts in its
    environment and nothing on its standard input, its output shown and
    kept; any end but exit status 0 holds the rest; the pause comes before
    it; --check shows both."""
    good = [lab.device(n, "--password", "pw") for n in range(1, 5)]
    bad = lab.device(5, "--password", "other")
    lab.ready()
    with_password = ("env", "TRELVO_PASSWORD=pw")
    # trelvo behind a wrapper that notes when each device starts and ends,
    # in the same file as the check notes when it runs.
    wrapper = lab.path("noting-trelvo")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n[ "$2" = 0.0.0.0 ] || echo "start $2" >> order.txt\n"%s" "$@"\n'
                'status=$?\n[ "$2" = 0.0.0.0 ] || echo "end $2" >> order.txt\nexit $status\n'
                % lab.args.trelvo)
    os.chmod(wrapper, 0o755)
    command = ('echo "check $TRELVO_WAVE $TRELVO_WAVES [$TRELVO_WAVE_OK] '
               '${TRELVO_PASSWORD-none}" >> order.txt; echo one; printf "two\\033[2J"; cat')
    status, out, err = lab.fleet(*EXPECT, "--trelvo", wrapper, "--waves", "1,2",
                                 "--wave-pause", "1", "--wave-check", command,
                                 "--csv", "a.csv", "--log-dir", "logs", "image.bin", *good[:3],
                                 stdin=b"for trelvo-fleet alone\n", before=with_password)
    check(status == 0, "a check that passes: exit status %d" % status, err)
    with open(lab.path("order.txt")) as f:
        order = f.read().splitlines()
    a, b, c = good[:3]
    check(order[:3] == ["start " + a, "end " + a, "check 1 2 [%s] none" % a]
          and sorted(order[3:7]) == sorted(["start " + b, "end " + b, "start " + c,
                                            "end " + c])
          and order[7:] == ["check 2 2 [%s %s] none" % (b, c)],
          "the check does not run after each wave with its facts", order)
    shown = [line for line in out.splitlines() if " check: " in line]
    check(shown == ["wave 1 check: one", "wave 1 check: two\\x1b[2J",
                    "wave 2 check: one", "wave 2 check: two\\x1b[2J"],
          "the check's output on the screen", shown)
    with open(lab.path("logs/wave-1-check.log")) as f:
        kept = f.read().splitlines()
    check(kept[0].startswith("# trelvo-fleet: --wave-check after wave 1 of 2 at ")
          and kept[0].endswith(": " + command)
          and [line.split(None, 1)[1] for line in kept[1:-1]] == ["one", "two\\x1b[2J"]
          and kept[-1].startswith("# exit status 0, "), "the check's log", kept)
    # A later run over the same folder adds to a transcript after a blank
    # line, leaving the earlier run's as it was.
    transcript = lab.path(os.path.join("logs", a + ".log"))
    with open(transcript) as f:
        earlier = f.read()
    status, out, err = lab.fleet(*EXPECT, "--log-dir", "logs", "image.bin", a,
                                 before=with_password)
    runs = transcript_runs(transcript)
    with open(transcript) as f:
        check(status == 0 and len(runs) == 2 and f.read().startswith(earlier + "\n#"),
              "the second run's transcript", runs[-1][:2])
    check(runs[1][0].startswith("# trelvo-fleet: ") and runs[1][-1].startswith("# outcome ok"),
          "the second run in the transcript", runs[1][:1], runs[1][-1:])
    rows = read_csv(lab.path("a.csv"))
    # The csv's times are UTC to the millisecond: the pause lies between the
    # canary's end and the next wave's start.
    ended = time.mktime(time.strptime(rows[0]["ended"][:19], "%Y-%m-%dT%H:%M:%S"))
    started = time.mktime(time.strptime(rows[1]["started"][:19], "%Y-%m-%dT%H:%M:%S"))
    check(started + float(rows[1]["started"][19:23]) - ended - float(rows[0]["ended"][19:23])
          >= 1.0, "no pause between the waves", rows[0], rows[1])

    # name: (the check, more options, outcomes, the held devices' detail)
    after_one = "not started: --wave-check %s after wave 1"
    rows = {
        "exits 3": ("exit 3", (), ["ok", "held", "held"], after_one % "exited 3"),
        "too slow": ("sleep 30", ("--wave-check-limit", "1"), ["ok", "held", "held"],
                     after_one % "took longer than 1 s"),
        # Its output never stops long enough for a read to find none.
        "too slow, talking": ("yes | head -n 10000000", ("--wave-check-limit", "0.3"),
                              ["ok", "held", "held"], after_one % "took longer than 0.3 s"),
        "killed": ("kill -TERM $$", (), ["ok", "held", "held"], after_one % "ended by signal 15"),
        # Only the last wave's check fails: nobody is left to hold, and the
        # run is not ok.
        "the last fails": ('[ "$TRELVO_WAVE" = 1 ]', (), ["ok", "ok", "ok"], None),
    }
    for number, (name, (command, options, expected, why)) in enumerate(rows.items()):
        before = {a: lab.accepts(a) for a in good[:3]}
        csv_name = "held%d.csv" % number
        began = time.monotonic()
        status, out, err = lab.fleet(*EXPECT, "--waves", "1,100%", "--wave-check", command,
                                     *options, "--csv", csv_name, "image.bin", *good[:3],
                                     before=with_password)
        check(status == 1, "%s: exit status %d, expected 1" % (name, status), err)
        got = read_csv(lab.path(csv_name))
        check([row["outcome"] for row in got] == expected, "%s: outcomes" % name, got)
        for row, address in zip(got, good):
            if row["outcome"] == "held":
                check(row["detail"] == why and lab.accepts(address) == before[address],
                      "%s: a held device" % name, row)
        if why is None:
            check("--wave-check exited 1 after wave 2, the last: the run is not ok" in err,
                  "%s: no word of the last check" % name, err)
        check(time.monotonic() - began < 20, "%s: the run took too long" % name)
        check(not fleet_children(lab.folder), "%s: the check outlived the run" % name)

    # A canary that failed holds the rest by itself: no check runs then.
    status, out, err = lab.fleet(*EXPECT, "--waves", "1,100%", "--wave-check", "touch ran",
                                 "image.bin", bad, good[0], before=with_password)
    check(status == 1 and not os.path.exists(lab.path("ran")),
          "a check ran after a failed canary", out, err)

    status, out, err = lab.fleet("--check", *EXPECT, "--waves", "1,100%", "--wave-pause", "2m",
                                 "--wave-check", "./health", "image.bin", *good[:2])
    check(status == 0 and out.splitlines()[2:] == [
        "between waves: a pause of 120 s",
        "after each wave and its pause: --wave-check './health' (at most 600 s)"],
        "--check does not show the pause and the check", out, err)


def case_wave_interrupt(lab):
    """During a pause the first interrupt ends it and starts nothing more;
    during a check the first lets it finish, the second ends it with all it
    started at once."""
    good = [lab.device(n) for n in range(1, 4)]
    lab.ready()
    # name: (options, the signals, the file that says when to send them,
    # the longest the run may go on after the last, the file that shows the
    # check finished, what standard error says)
    rows = {
        "pause": (("--wave-pause", "60"), (signal.SIGINT,), None, 10, None,
                  "interrupted: no further wave is started\n"),
        "check, once": (("--wave-check", "touch checking; sleep 2; touch checked"),
                        (signal.SIGINT,), "checking", 15, "checked",
                        "the --wave-check goes on (interrupt again to end it)"),
        "check, twice": (("--wave-check", "touch checking; sleep 60; touch checked"),
                         (signal.SIGINT, signal.SIGTERM), "checking", 6, None,
                         "ending the --wave-check"),
    }
    for number, (name, (options, signals, marker, limit, finished, said)) in \
            enumerate(rows.items()):
        for left in ("checking", "checked"):
            if os.path.exists(lab.path(left)):
                os.remove(lab.path(left))
        csv_name = "stop%d.csv" % number
        process = lab.start_fleet(*EXPECT, "--waves", "1,100%", *options, "--csv", csv_name,
                                  "--log-dir", "logs%d" % number, "image.bin", *good)
        if marker is None:
            wait_until(lambda: outcomes_now(lab, csv_name) == ["ok", "pending", "pending"], 20,
                       "%s: the first wave ended" % name)
            time.sleep(0.3)
        else:
            wait_until(lambda: os.path.exists(lab.path(marker)), 20, "%s: the check began" % name)
        for how in signals:
            process.send_signal(how)
            time.sleep(0.3)
            check(process.poll() is None or how == signals[-1],
                  "%s: the run ended on the first interrupt" % name)
        sent = time.monotonic()
        status, out, err = finish(process, 60)
        check(time.monotonic() - sent < limit, "%s: the run did not end soon after" % name)
        check(status == 1, "%s: exit status %d, expected 1" % (name, status))
        got = read_csv(lab.path(csv_name))
        check([row["outcome"] for row in got] == ["ok", "stopped", "stopped"]
              and all(row["detail"] == "not started: interrupted" for row in got[1:]),
              "%s: outcomes" % name, got)
        check(said in err, "%s: standard error" % name, err)
        check(finished is None or os.path.exists(lab.path(finished)),
              "%s: the check did not finish" % name)
        check(not fleet_children(lab.folder), "%s: processes outlived the run" % name,
              fleet_children(lab.folder))
        if len(signals) == 2:
            with open(lab.path("logs%d/wave-1-check.log" % number)) as f:
                last = f.read().splitlines()[-1]
            check(last.startswith("# ended by a second interrupt, "), "%s: the check's log"
                  % name, last)

    # Interrupted during the last wave: every device ends ok, but the check
    # after it is not run, and a run whose check was not run is not ok.
    slow = lab.device(4, "--delay-ms", "2")
    lab.ready()
    process = lab.start_fleet(*EXPECT, "--wave-check", "touch checked", "--log-dir", "last",
                              "image.bin", slow)
    wait_until(lambda: os.path.exists(lab.path("last/%s.log" % slow)), 20,
               "the last wave began")
    process.send_signal(signal.SIGINT)
    status, out, err = finish(process, 60)
    check(status == 1 and "1 device: 1 ok in " in out and not os.path.exists(lab.path("checked"))
          and "--wave-check not run after wave 1, the last (interrupted): the run is not ok"
          in err, "interrupted in the last wave: exit status %d" % status, out, err)


# name: (the case, the longest a correct run may take in seconds)
WAVES_CASES = {
    "wave-check": (case_wave_check, 120),
    "wave-interrupt": (case_wave_interrupt, 120),
}
