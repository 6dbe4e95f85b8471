#!/usr/bin/env python3
"""trelvo-report at scale, for scripts/bench: 100 sites of 1000 devices each
(100,000 rows), each site a history folder of one run as trelvo-fleet
writes it, 1 % of the devices not ok. Two rows:

- trelvo-report writing one page of all of them, start to exit, against
  2 s;
- that page opened by headless Chromium (chromium-headless-shell), from the
  command to load it to its first screenshot, against 5 s.

  bench.py --report PATH --work DIR --outer-netns NS [--runs N]

Each row is printed as one line "ROW " and a JSON list (measure, value,
floor, ratio, target), for scripts/bench.py. Without the browser its row is
left out, saying so. Run inside scripts/bench's private network namespace.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

SITES = 100
DEVICES = 1000
NOT_OK_EVERY = 100
WRITE_LIMIT_MS = 2000
LOAD_LIMIT_MS = 5000
RUNS_MAX = 5
SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"


def stamp(ms):
    seconds, ms = divmod(ms, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % ms


def make_sites(folder):
    """The sites' history folders; returns their paths."""
    paths = []
    start = 1797668102000
    for site in range(SITES):
        run_id = "2027-01-04T201502.%03dZ-%06x" % (site % 1000, site)
        run = os.path.join(folder, "site-%03d" % site, run_id)
        os.makedirs(run)
        facts = {"format": 1, "id": run_id, "started": stamp(start), "ended": stamp(start + 60000),
                 "host": "site-%03d" % site, "user": "ops", "image": "fw.rom",
                 "image_bytes": 131072, "image_sha256": SHA256,
                 "options": {"waves": "1,10%,100%", "max_failed": None, "jobs": 32,
                             "expect": "Update complete", "only_failed": None,
                             "skip_updated": False},
                 "exit_status": 1}
        with open(os.path.join(run, "run.json"), "w") as f:
            f.write(json.dumps(facts, separators=(",", ":")) + "\n")
        with open(os.path.join(run, "results.jsonl"), "w") as f:
            for device in range(DEVICES):
                failed = device % NOT_OK_EVERY == NOT_OK_EVERY - 1
                began = start + 100 + (device // 32) * 1500
                row = {"address": "10.%d.%d.%d" % (site, device // 250, device % 250 + 1),
                       "outcome": "failed" if failed else "ok", "percent": 37 if failed else 100,
                       "seconds": 1.412,
                       "detail": "Flash failed" if failed else "Update complete",
                       "image": "fw.rom", "image_bytes": 131072, "image_sha256": SHA256,
                       "started": stamp(began), "ended": stamp(began + 1412),
                       "wave": 1 if device == 0 else 2 if device < 100 else 3}
                f.write(json.dumps(row, separators=(",", ":")) + "\n")
        paths.append(os.path.dirname(run))
    return paths


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--report", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--outer-netns", required=True,
                        help="the network namespace that scripts/bench was started in")
    args = parser.parse_args(argv)
    # The browser is to reach nothing, and cannot where this is its own
    # namespace, even when this file is started by hand.
    if os.readlink("/proc/self/ns/net") == args.outer_netns:
        raise SystemExit("bench: refusing to run outside a private network namespace")
    runs = max(1, min(args.runs, RUNS_MAX))
    folder = os.path.join(os.path.abspath(args.work), "report-bench")
    sites = make_sites(folder)
    page = os.path.join(folder, "report.html")

    times = []
    for _ in range(runs):
        started = time.monotonic()
        done = subprocess.run([args.report, "-o", page, *sites], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        times.append((time.monotonic() - started) * 1000)
        if done.returncode != 0:
            raise SystemExit("bench: trelvo-report ended with status %d: %s"
                             % (done.returncode, done.stderr.decode("latin-1")[-2000:]))
    written = statistics.median(times)
    rows = [("report, %d sites of %d devices: page written, start to exit (ms)"
             % (SITES, DEVICES), "%.1f" % written, "%d" % WRITE_LIMIT_MS,
             "%.2f" % (written / WRITE_LIMIT_MS),
             "ok" if written <= WRITE_LIMIT_MS else "MISSED")]

    program = browser.find_browser()
    if program is None:
        print("bench: %s is not installed; the report's browser row is left out"
              % browser.BROWSER)
    else:
        loads = []
        chromium = browser.Browser(program, folder)
        try:
            for _ in range(runs):
                chromium.open_page()
                started = time.monotonic()
                chromium.load("file://" + page)
                shot = chromium.screenshot()
                loads.append((time.monotonic() - started) * 1000)
                errors = chromium.errors()
                if errors or browser.colours(shot)[2].get(b"\xb7\x1c\x1c", 0) == 0:
                    raise SystemExit("bench: the large page shows no failed device, or "
                                     "errors: %r" % errors)
                chromium.close_page()
        finally:
            chromium.close()
        loaded = statistics.median(loads)
        rows.append(("report, %d devices: page loaded by Chromium to its first screenshot (ms)"
                     % (SITES * DEVICES), "%.1f" % loaded, "%d" % LOAD_LIMIT_MS,
                     "%.2f" % (loaded / LOAD_LIMIT_MS),
                     "ok" if loaded <= LOAD_LIMIT_MS else "MISSED"))
    for row in rows:
        print("ROW " + json.dumps(row))
    return 0 if all(row[4] == "ok" for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
