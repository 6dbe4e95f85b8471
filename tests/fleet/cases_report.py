"""trelvo-report on the records of real runs: what trelvo-fleet keeps in its
history folder, read back by the report as a user would, after a rollout
held by a device that refused the login and a second run that finished it.
"""

import csv
import io
import os
import subprocess

from lab import EXPECT, Failure, check

REPORT_LIMIT = 30


def report(lab, *words):
    """Runs trelvo-report in the case's folder; returns status, stdout, stderr."""
    if not lab.args.report:
        raise Failure("the case needs trelvo-report (--report)")
    done = subprocess.run([lab.args.report, *words], cwd=lab.folder, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=REPORT_LIMIT)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def case_report_records(lab):
    """A rollout in waves whose second wave meets a device that refuses the
    password, then a run with --skip-updated and that device's password:
    the report of the history folder shows every device as the second run
    left it (two skipped as already updated, the third ok), named by the
    host the records name; the device's history shows both runs; the page
    lists no device as not ok."""
    first, second = lab.device(1), lab.device(2)
    refusing = lab.device(3, "--password", "other")
    lab.ready()
    with open(lab.path("devices.txt"), "w") as f:
        f.write("%s\n%s other\n%s\n" % (first, refusing, second))
    status, _, err = lab.fleet(*EXPECT, "--history", "runs", "--waves", "1,100%", "image.bin",
                               first, refusing, second)
    check(status == 1, "the first run: exit status %d" % status, err)
    status, _, err = lab.fleet(*EXPECT, "--history", "runs", "--skip-updated", "--list",
                               "devices.txt", "image.bin")
    check(status == 0, "the second run: exit status %d" % status, err)
    names = sorted(os.listdir(lab.path("runs")))
    check(len(names) == 2, "the history folder's runs", names)

    status, out, err = report(lab, "--format", "csv", "runs")
    check(status == 0 and not err, "trelvo-report --format csv: status %d" % status, err)
    rows = list(csv.DictReader(io.StringIO(out, newline="")))
    shown = [(row["site"], row["run"], row["address"], row["outcome"], row["wave"])
             for row in rows]
    host = os.uname().nodename
    check(shown == [(host, names[1], first, "skipped", "0"), (host, names[1], refusing, "ok", "1"),
                    (host, names[1], second, "skipped", "0")],
          "the merged table", *shown)
    check(rows[0]["detail"].startswith("ok with this image at ") and
          rows[0]["detail"].endswith("(run %s)" % names[0]), "a skipped device's detail",
          rows[0]["detail"])

    status, out, err = report(lab, "--device", refusing, "--format", "csv", "runs")
    check(status == 0 and not err, "trelvo-report --device: status %d" % status, err)
    history = [(row["run"], row["outcome"]) for row in csv.DictReader(io.StringIO(out, newline=""))]
    check(history == [(names[0], "login-failed"), (names[1], "ok")], "the device's history",
          *history)

    status, _, err = report(lab, "-o", "report.html", "runs")
    check(status == 0 and not err, "trelvo-report -o report.html: status %d" % status, err)
    with open(lab.path("report.html"), encoding="utf-8") as f:
        page = f.read()
    check(page.count('<tr class="device') == 3 and "not-ok" not in page.split('id="sites"')[1]
          and "Every device is ok." in page, "the page's devices")


REPORT_CASES = {
    "report-records": (case_report_records, 120),
}
