#!/usr/bin/env python3
"""Runs one case of trelvo-report on the fixture files of this folder.

  run.py --list [--wine]
  run.py --report PATH [--tool-prefix WORDS] [--work-dir DIR] CASE

The fixtures are what trelvo-fleet writes: fixtures/north is a history
folder of two runs on one site (a rollout held after a failure, then a run
with --skip-updated), south.csv the --csv file and east.jsonl the --json
file of one run each. The real program reads them and its standard output,
standard error and exit status are compared exactly with what the case
expects (the texts in expected/); the page is read back with html.parser.
Nothing here opens a socket.

With --tool-prefix the program runs behind those words: the cases that
--list --wine names run trelvo-report.exe so, under Wine (scripts/wine-env
run), inside a private network namespace that the runner makes, since Wine
looks up the host's own name as it starts.
"""

import argparse
import html.parser
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
EXPECTED = os.path.join(HERE, "expected")
NORTH = os.path.join(FIXTURES, "north")
SOUTH = os.path.join(FIXTURES, "south.csv")
EAST = os.path.join(FIXTURES, "east.jsonl")
RUN_LIMIT = 20

# Every device of the fixtures with its latest outcome, as the page must
# list them site by site.
DEVICES = {
    "north": {"10.0.0.1": "skipped", "10.0.0.2": "ok", "10.0.0.3": "ok",
                 "10.0.0.4": "timed-out", "10.0.0.5": "held"},
    "south": {"192.168.7.20": "ok", "192.168.7.21": "login-failed", "192.168.7.22": "refused"},
    "east": {"172.16.4.1": "ok", "172.16.4.2": "unconfirmed"},
}
FINE = ("ok", "skipped")


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def expected(name):
    with open(os.path.join(EXPECTED, name), "rb") as f:
        return f.read()


# The words before the program: an emulator such as Wine.
PREFIX = []


def run(report, arguments, environment=None):
    done = subprocess.run([*PREFIX, report, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=RUN_LIMIT, env=environment)
    # Messages on Windows end in CR LF, as the console expects; the report
    # itself is written as bytes.
    stderr = done.stderr.replace(b"\r\n", b"\n") if PREFIX else done.stderr
    return done.returncode, done.stdout, stderr


def check(report, arguments, status, stdout=b"", stderr=b"", environment=None):
    got = run(report, arguments, environment)
    if got != (status, stdout, stderr):
        raise Failure("trelvo-report %s\nexpected: status %d\nstdout %r\nstderr %r\n"
                      "got:      status %d\nstdout %r\nstderr %r"
                      % (" ".join(arguments), status, stdout[-3000:], stderr, got[0],
                         got[1][-3000:], got[2]))


def write(path, text):
    with open(path, "wb") as f:
        f.write(text)


# The cases. Each takes the program and a scratch folder of its own.

def case_merged_csv(report, scratch):
    # The three kinds of input in one table, the sites in the order given,
    # one named by --site; a field a spreadsheet would run stays text.
    check(report, ["--format", "csv", "--site", "North Gate=" + NORTH, SOUTH, EAST], 0,
          expected("merged.csv"))
    # Paths after "--" are sites as well, in their place.
    check(report, ["--format", "csv", "--site", "North Gate=" + NORTH, SOUTH, "--", EAST], 0,
          expected("merged.csv"))


def case_markdown(report, scratch):
    check(report, ["--format=markdown", NORTH, SOUTH, EAST], 0, expected("report.md"))


def case_device(report, scratch):
    # Every run that touched the device, named with a leading zero as a
    # user may type it; none, and the status says so.
    check(report, ["--device", "10.0.0.04", NORTH, SOUTH], 0, expected("device.txt"))
    check(report, ["--device", "10.0.0.9", NORTH], 1, b"",
          b"trelvo-report: no run of these names 10.0.0.9\n")


def case_history_default(report, scratch):
    # Without a path, the history folder trelvo-fleet writes by default; the
    # site is named by the host its runs name, since the folder's name
    # ("runs") says nothing.
    state = os.path.join(scratch, "state")
    shutil.copytree(NORTH, os.path.join(state, "trelvo", "runs"))
    environment = dict(os.environ, XDG_STATE_HOME=state, HOME=os.path.join(scratch, "none"))
    named = run(report, ["--format", "csv", "--site", "north-gw=" + NORTH])
    check(report, ["--format", "csv"], 0, named[1], environment=environment)
    if named[1].count(b"\r\nnorth-gw,") != 5:
        raise Failure("the history folder's devices are not all there: %r" % named[1])
    # Without XDG_STATE_HOME, the one under HOME.
    del environment["XDG_STATE_HOME"]
    environment["HOME"] = os.path.join(scratch, "home")
    shutil.copytree(NORTH, os.path.join(scratch, "home", ".local", "state", "trelvo", "runs"))
    check(report, ["--format", "csv"], 0, named[1], environment=environment)
    environment["XDG_STATE_HOME"] = os.path.join(scratch, "empty")
    os.makedirs(os.path.join(scratch, "empty", "trelvo", "runs"))
    check(report, [], 2, b"", ("trelvo-report: '%s/empty/trelvo/runs' holds no run record (a "
                               "folder with run.json); give a history folder, a run's folder "
                               "or a results file\n" % scratch).encode(),
          environment=environment)


class Page(html.parser.HTMLParser):
    """What a check of the page needs: the device rows of each section, every
    attribute that could load something, and the text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.section = None
        self.rows = {}
        self.loads = []
        self.text = []
        self.site = None
        self.meta = []

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "section":
            self.section = attributes.get("id")
        if tag == "h3" and self.section == "sites":
            self.site = ""
        if tag == "tr" and "data-address" in attributes:
            self.rows.setdefault(self.section, []).append(
                (self.site, attributes["data-address"], attributes["data-outcome"]))
        if tag == "meta":
            self.meta.append(attributes)
        for name in ("src", "href", "srcset", "action", "data", "poster"):
            if name in attributes:
                self.loads.append((tag, name, attributes[name]))
        if tag in ("script", "link", "iframe", "object", "embed", "img", "base"):
            self.loads.append((tag, "", ""))

    def handle_data(self, data):
        self.text.append(data)
        if self.site == "":
            self.site = data.strip()


def case_page(report, scratch):
    page_path = os.path.join(scratch, "report.html")
    check(report, ["-o", page_path, NORTH, SOUTH, EAST], 0)
    with open(page_path, "rb") as f:
        raw = f.read()
    page = Page()
    page.feed(raw.decode("utf-8"))
    if page.loads:
        raise Failure("the page loads or links something: %r" % page.loads)
    if not any(m.get("http-equiv") == "Content-Security-Policy" and
               m.get("content", "").startswith("default-src 'none'") for m in page.meta):
        raise Failure("the page has no policy that forbids loading anything")
    sites = page.rows.get("sites", [])
    listed = {}
    for site, address, outcome in sites:
        listed.setdefault(site, []).append((address, outcome))
    for site, devices in DEVICES.items():
        outcomes = [outcome for _, outcome in listed.get(site, [])]
        if dict(listed.get(site, [])) != devices:
            raise Failure("site %s lists %r, not %r" % (site, listed.get(site), devices))
        firsts = [outcome not in FINE for outcome in outcomes]
        if firsts != sorted(firsts, reverse=True):
            raise Failure("site %s does not list its devices not ok first: %r" % (site, outcomes))
    not_ok = [(address, outcome) for _, address, outcome in page.rows.get("not-ok", [])]
    wanted = [(address, outcome) for devices in DEVICES.values()
              for address, outcome in devices.items() if outcome not in FINE]
    if sorted(not_ok) != sorted(wanted):
        raise Failure("the devices not ok are %r, not %r" % (not_ok, wanted))
    # Device text is text: the fixture's detail with <, > and & shows as
    # itself, and no element of its own comes of it.
    if b"no answer &lt;after block 12&gt; &amp; &quot;gave up&quot;" not in raw:
        raise Failure("the detail with <, > and & is not escaped as it should be")
    text = "".join(page.text)
    for fact in ("fw-2.1.rom", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                 "waves=1,50%,100% max_failed=1 jobs=8 expect=Update complete",
                 "jobs=8 expect=Update complete skip_updated", "2027-01-04T20:15:02.431Z",
                 "5E1A4F0C9B2D7A31", "fw 2.1 for the north plant"):
        if fact not in text:
            raise Failure("the runs' table lacks %r" % fact)
    # Standard output, the default, gets the same page.
    got = run(report, [NORTH, SOUTH, EAST])
    if got != (0, raw, b""):
        raise Failure("the page on standard output differs from the one written with -o")


def case_refusals(report, scratch):
    """Input that cannot be read, and command lines that make no sense:
    status 2, the file and line named."""
    def fixture(name, text):
        path = os.path.join(scratch, name)
        write(path, text)
        return path

    row = (b'{"address":"10.0.0.1","outcome":"ok","percent":100,"seconds":0.4,"detail":"",'
           b'"image":"a.rom","image_bytes":1,"image_sha256":"","started":null,"ended":null}\n')
    header = b"address,outcome,percent,seconds,detail\r\n"
    run_folder = os.path.join(scratch, "runs", "2027-01-04T201502.431Z-3fa9c1")
    os.makedirs(run_folder)
    write(os.path.join(run_folder, "run.json"), b'{"format":1,\n"id":"x",\n"started":}\n')
    os.makedirs(os.path.join(scratch, "empty"))
    north = shutil.copytree(NORTH, os.path.join(scratch, "north"))
    record = os.path.join(north, "2027-01-04T203010.002Z-00be11", "results.jsonl")
    cases = [
        (["--format", "csv", fixture("cut.jsonl", row + row + b'{"address":"10.0.0.3",')],
         "'%s/cut.jsonl' line 3: not a result row of trelvo-fleet (a JSON object with an "
         "address and an outcome); give a file that trelvo-fleet wrote"),
        ([fixture("word.jsonl", b"\n" + row.replace(b'"ok"', b'"great"'))],
         "'%s/word.jsonl' line 2: not a result row of trelvo-fleet (a JSON object with an "
         "address and an outcome); give a file that trelvo-fleet wrote"),
        ([fixture("number.jsonl", row.replace(b'"ok"', b'3'))],
         "'%s/number.jsonl' line 1: not a result row of trelvo-fleet (a JSON object with an "
         "address and an outcome); give a file that trelvo-fleet wrote"),
        ([fixture("quote.csv", header + b'10.0.0.1,ok,100,0.4,ok\r\n10.0.0.2,ok,100,0.4,"no\r\n')],
         "'%s/quote.csv' line 3: a quote is not closed; give a file that trelvo-fleet wrote"),
        # A quoted line end inside a field: the row after it is on line 4.
        ([fixture("short.csv", header + b'10.0.0.1,ok,100,0.4,"two\r\nlines"\r\n10.0.0.2,ok\r\n')],
         "'%s/short.csv' line 4: 2 fields where the header line names 5; give a file that "
         "trelvo-fleet wrote"),
        ([fixture("outcome.csv", header + b"10.0.0.1,done,100,0.4,\r\n")],
         "'%s/outcome.csv' line 2: not a result row of trelvo-fleet (no address, or an outcome "
         "that is none of its words); give a file that trelvo-fleet wrote"),
        ([fixture("list.txt", b"10.0.0.1 secret\n10.0.0.2\n")],
         "'%s/list.txt' line 1: neither JSON Lines nor a CSV with a header line naming address "
         "and outcome; give a file that trelvo-fleet wrote with --json or --csv"),
        ([os.path.join(scratch, "runs")],
         "'%s/runs/2027-01-04T201502.431Z-3fa9c1/run.json' line 3: not JSON; give a run record "
         "of trelvo-fleet"),
        ([os.path.join(scratch, "empty")],
         "'%s/empty' holds no run record (a folder with run.json); give a history folder, a "
         "run's folder or a results file"),
        ([SOUTH, os.path.join(scratch, "missing.csv")],
         "cannot open '%s/missing.csv': No such file or directory; check the name"),
        (["-o", SOUTH, NORTH, SOUTH],
         "the input '" + SOUTH + "' and --output '" + SOUTH + "' are the same file: the results "
         "would be written over it; give --output another name"),
        # A run's record within a history folder given is an input too.
        (["-o", record, north],
         "the input '%s' and --output '%s' are the same file: the results would be written "
         "over it; give --output another name" % (record, record)),
    ]
    with open(record, "rb") as f:
        kept = f.read()
    for arguments, message in cases:
        check(report, arguments, 2, b"",
              b"trelvo-report: " + (message.replace("%s", scratch)).encode() + b"\n")
    with open(record, "rb") as f:
        if f.read() != kept:
            raise Failure("the run's record %s was written over" % record)
    usage = b"Usage: trelvo-report [OPTION]... [PATH]...\nTry 'trelvo-report --help' for more information.\n"
    for arguments, message in [
            (["--format", "pdf", SOUTH], b"--format takes html, csv, markdown or text\n"),
            (["--site", "north", SOUTH], b"--site takes NAME=PATH, such as north=north.csv\n"),
            (["--device", "10.0.0", SOUTH],
             b"--device takes an address such as 192.168.1.20, not '10.0.0'\n"),
            (["--format", "text", SOUTH],
             b"--format text is for --device; the report itself is html, csv or markdown\n"),
            (["--device", "10.0.0.1", "--format", "html", SOUTH],
             b"--device writes text, csv or markdown\n")]:
        check(report, arguments, 2, b"", b"trelvo-report: " + message + usage)


def case_shared_folder(report, scratch):
    """In a folder that every user may write (sticky), a link of another
    user's is not followed: the page would take the place of the file it
    names. The user's own link there is followed as before."""
    if os.geteuid() != 0:
        raise Skipped("a link of another user's needs root to make")
    scratch = os.path.realpath(scratch)
    shared = os.path.join(scratch, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    important = os.path.join(scratch, "important.conf")
    write(important, b"root's own\n")
    planted = os.path.join(shared, "report.html")
    os.symlink(important, planted)
    os.lchown(planted, 65534, 65534)
    check(report, ["-o", planted, SOUTH], 1, b"",
          ("trelvo-report: cannot write the report to '%s': '%s' is a link of another user's "
           "in a folder that every user may write (sticky), which is not followed\n"
           % (planted, planted)).encode())
    with open(important, "rb") as f:
        if f.read() != b"root's own\n":
            raise Failure("the planted link was followed: %s was written over" % important)
    own = os.path.join(shared, "mine.html")
    os.symlink(os.path.join(scratch, "page.html"), own)
    check(report, ["--format", "markdown", "-o", own, SOUTH], 0)
    with open(os.path.join(scratch, "page.html"), "rb") as f:
        if not f.read().startswith(b"## Rollout report\n"):
            raise Failure("the user's own link in the shared folder was not followed")


# The cases for trelvo-report.exe: the readers of folders and files and the
# writers to standard output and to a file, whose line ends Windows would
# change.
WINE_CASES = ("merged-csv", "markdown", "device", "page")

CASES = {
    "merged-csv": (case_merged_csv, 30),
    "markdown": (case_markdown, 30),
    "device": (case_device, 30),
    "history-default": (case_history_default, 30),
    "page": (case_page, 30),
    "refusals": (case_refusals, 60),
    "shared-folder": (case_shared_folder, 30),
}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--wine", action="store_true",
                        help="with --list: the cases for the Windows program")
    parser.add_argument("--report")
    parser.add_argument("--tool-prefix", default="")
    parser.add_argument("--work-dir")
    parser.add_argument("--in-namespace", type=int, help=argparse.SUPPRESS)
    parser.add_argument("case", nargs="?")
    args = parser.parse_args(argv)
    if args.list:
        for name, (_, seconds) in CASES.items():
            if not args.wine or name in WINE_CASES:
                print("%s %d" % (name, seconds))
        return 0
    if args.case not in CASES or not args.report:
        print("run.py: a case and --report are required")
        return 2
    PREFIX[:] = shlex.split(args.tool_prefix)
    if PREFIX and args.in_namespace is None:
        sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
        import netns
        try:
            prefix = netns.unshare_command()
        except Exception as why:  # noqa: BLE001: the reason is the message
            print("FAILED: %s" % why)
            return 1
        again = [*prefix, sys.executable, os.path.abspath(__file__), *argv,
                 "--in-namespace", str(netns.net_namespace_id())]
        sys.stdout.flush()
        return subprocess.run(again).returncode
    if args.in_namespace is not None:
        if os.stat("/proc/self/ns/net").st_ino == args.in_namespace:
            print("FAILED: still in the machine's own network namespace; refusing to run")
            return 1
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="trelvo-report-%s-" % args.case, dir=args.work_dir)
    try:
        CASES[args.case][0](os.path.abspath(args.report), scratch)
    except Skipped as why:
        shutil.rmtree(scratch, ignore_errors=True)
        sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
        import case
        return case.skip_or_fail(str(why))
    except (Failure, subprocess.TimeoutExpired) as why:
        print("FAILED: %s" % why)
        print("files kept in %s" % scratch)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
