#!/usr/bin/env python3
"""trelvo-report's page in a real browser: headless Chromium (Debian's
chromium-headless-shell) opens the page made from this folder's fixtures and
must show a first screen that is not blank (the outcomes' colours on it),
hold every device in its DOM with each site's devices not ok first, send no
request for anything but the page itself, and report no error on its
console.

  page_test.py --report PATH [--work-dir DIR] [--keep-screenshot FILE]

The browser runs inside a private network namespace that this test makes
(unshare -n, or -rn for a normal user), so that whatever it might try to
reach, nothing leaves the machine. Without the browser the test says
SKIPPED (with CI=true it fails).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
# This folder's run.py (the fixtures), not the end-to-end runner of the same name.
sys.path.insert(0, HERE)

import browser  # noqa: E402
import harness  # noqa: E402
import run as cases  # noqa: E402

# The page's colours of these outcomes (report/report.cpp), as the fixtures'
# timeline and totals show them on the first screen.
COLOURS = {"ok": (0x2E, 0x7D, 0x32), "timed-out": (0xE6, 0x51, 0x00),
           "login-failed": (0xAD, 0x14, 0x57)}
# A first screen with text, tiles and bars has far more than white on it.
MARKED_SHARE_MIN = 0.02

DEVICES_IN_ORDER = """JSON.stringify(Array.from(document.querySelectorAll('#sites h3, #sites tr.device'))
  .map(e => e.tagName == 'H3' ? ['site', e.textContent] :
       [e.dataset.address, e.dataset.outcome]))"""
NOT_OK = """JSON.stringify(Array.from(document.querySelectorAll('#not-ok tr.device'))
  .map(e => [e.dataset.address, e.dataset.outcome]))"""
SECTIONS = "JSON.stringify(Array.from(document.querySelectorAll('section')).map(e => e.id))"


class Failure(Exception):
    pass


def check_page(program, scratch, keep):
    page = os.path.join(scratch, "report.html")
    done = subprocess.run([program, "-o", page, cases.NORTH, cases.SOUTH, cases.EAST],
                          capture_output=True, timeout=30)
    if done.returncode != 0:
        raise Failure("trelvo-report ended with status %d: %r" % (done.returncode, done.stderr))
    url = "file://" + page
    chromium = browser.Browser(browser.find_browser(), scratch)
    try:
        chromium.open_page()
        chromium.load(url)
        shot = chromium.screenshot()
        order = json_value(chromium, DEVICES_IN_ORDER)
        not_ok = json_value(chromium, NOT_OK)
        sections = json_value(chromium, SECTIONS)
    finally:
        chromium.close()
    if keep:
        with open(keep, "wb") as f:
            f.write(shot)

    width, height, counts = browser.colours(shot)
    if (width, height) != browser.WINDOW:
        raise Failure("the screenshot is %dx%d, not the window's %dx%d"
                      % (width, height, *browser.WINDOW))
    background = max(counts, key=counts.get)
    marked = 1 - counts[background] / (width * height)
    if marked < MARKED_SHARE_MIN:
        raise Failure("the first screen is blank: %.1f %% of it is not its background"
                      % (100 * marked))
    for outcome, colour in COLOURS.items():
        if counts.get(bytes(colour), 0) < 20:
            raise Failure("the first screen shows no %s (colour #%02x%02x%02x)"
                          % (outcome, *colour))

    if sections != ["totals", "timeline", "not-ok", "sites", "runs"]:
        raise Failure("the page's sections are %r" % sections)
    listed = {}
    site = None
    for first, second in order:
        if first == "site":
            site = second
            listed[site] = []
        else:
            listed[site].append((first, second))
    for name, devices in cases.DEVICES.items():
        shown = listed.get(name, [])
        if dict(shown) != devices or len(shown) != len(devices):
            raise Failure("the DOM holds %r for site %s, not %r" % (shown, name, devices))
        not_fine = [outcome not in cases.FINE for _, outcome in shown]
        if not_fine != sorted(not_fine, reverse=True):
            raise Failure("site %s does not list its devices not ok first: %r" % (name, shown))
    wanted = [[address, outcome] for devices in cases.DEVICES.values()
              for address, outcome in devices.items() if outcome not in cases.FINE]
    if sorted(not_ok) != sorted(wanted):
        raise Failure("the devices not ok in the DOM are %r, not %r" % (not_ok, wanted))

    requests = chromium.requests()
    if requests != [url]:
        raise Failure("the page made requests beside its own: %r" % requests)
    errors = chromium.errors()
    if errors:
        raise Failure("the console reports errors: %r" % errors)


def json_value(chromium, expression):
    import json
    return json.loads(chromium.evaluate(expression))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--report", required=True)
    parser.add_argument("--work-dir")
    parser.add_argument("--keep-screenshot")
    parser.add_argument("--in-namespace", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if browser.find_browser() is None:
        return harness.skip_or_fail("%s is not installed (Debian package chromium-headless-shell)"
                                    % browser.BROWSER)
    if args.in_namespace is None:
        return harness.run_again_in_namespace(__file__, argv)
    if harness.net_namespace_id() == args.in_namespace:
        print("FAILED: still in the machine's own network namespace; refusing to run")
        return 1
    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="trelvo-report-page-", dir=args.work_dir)
    try:
        check_page(os.path.abspath(args.report), scratch,
                   args.keep_screenshot and os.path.abspath(args.keep_screenshot))
    except (Failure, browser.BrowserFailure, subprocess.TimeoutExpired) as why:
        print("FAILED: %s" % why)
        print("files kept in %s" % scratch)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
