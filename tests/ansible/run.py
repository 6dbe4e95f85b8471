#!/usr/bin/env python3
"""Runs one case of the Ansible collection trelvo.fleet.

  run.py --list
  run.py --fleet PATH --devsim PATH --signature SIG --version V CASE

The cases that play over SSH make sites (see sites.py): a network namespace
each, with a real dropbear SSH server and simulated devices that only that
site reaches, and run the real ansible-playbook from the case's own
namespace against them; the modules run the real trelvo-fleet on each site.
What the module returned is kept on each site and read back as JSON; what
every device received and stored is checked.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sites  # noqa: E402
from sites import Failure, Skipped, harness  # noqa: E402

PLAYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plays")
COLUMNS = ("address", "outcome", "percent", "seconds", "detail")
REFUSE_ROM = ("--refuse", "3:+")      # "Incorrect ROM for this product" at block 3
CLOSING = "Update complete"


def check(condition, what, *shown):
    if not condition:
        raise Failure(what + "".join("\n  %s" % (s,) for s in shown))


def registered(site):
    with open(os.path.join(site.base, "registered.json")) as f:
        return json.load(f)


def site_vars(lab, site, devices, password_var="site_password"):
    site.vars.update(image=lab.image_path, site_devices=devices, site_dir=site.base,
                     site_password="{{ %s }}" % password_var, fleet=lab.args.fleet)


def secrets(lab, **values):
    """A vars file for -e @FILE: the password on no command line."""
    path = lab.path("secrets.json")
    with open(path, "w") as f:
        json.dump(values, f)
    return path


class ProcessWatch:
    """Reads every process's command line while a play runs and keeps those
    that hold the secret."""

    def __init__(self, secret, devsim):
        self.secret = secret.encode()
        # The simulated devices are the case's own, told the password to
        # expect on their command lines.
        self.devsim = devsim.encode() + b"\0"
        self.seen = set()
        self.looks = 0

    def __call__(self):
        self.looks += 1
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    line = f.read()
            except OSError:
                continue
            if self.secret in line and not line.startswith(self.devsim):
                self.seen.add(line.replace(b"\0", b" ").decode("latin-1"))


def check_devices(result, expected, what):
    """expected: address -> outcome, in the order given."""
    rows = result.get("devices")
    check(isinstance(rows, list), "%s: no devices returned" % what, result)
    check([(r.get("address"), r.get("outcome")) for r in rows] == list(expected.items()),
          "%s: the devices' outcomes" % what, rows, list(expected.items()))
    for row in rows:
        check(all(key in row for key in COLUMNS), "%s: a row without the fleet's keys" % what,
              row)
    summary = {}
    for outcome in expected.values():
        summary[outcome] = summary.get(outcome, 0) + 1
    check(result.get("summary") == summary, "%s: the summary" % what, result.get("summary"))


def case_two_sites(lab):
    password = "pw-" + os.urandom(6).hex()
    slow = ("--password", password, "--delay-ms", "20")
    # Both sites use the same device addresses, each reaching only its own.
    plant = lab.site("plant", devices=[("10.0.0.1", slow), ("10.0.0.2", slow)])
    branch = lab.site("branch", devices=[("10.0.0.1", slow),
                                         ("10.0.0.2", slow + REFUSE_ROM)])
    lab.ready()
    for site in (plant, branch):
        site_vars(lab, site, ["10.0.0.1", "10.0.0.2"])
    inventory = lab.inventory([plant, branch])
    watch = ProcessWatch(password, lab.args.devsim)
    status, output = lab.playbook(os.path.join(PLAYS, "flash.yml"), inventory, "-vvv",
                                  "-e", "@" + secrets(lab, site_password=password),
                                  watch=watch)
    check(status == 0, "ansible-playbook: status %d, expected 0 (the failure ignored)" % status)

    ok = registered(plant)
    check_devices(ok, {"10.0.0.1": "ok", "10.0.0.2": "ok"}, "plant")
    check(ok.get("failed") is False and ok["changed"] is True and ok["rc"] == 0,
          "plant: failed, changed, rc", {k: ok.get(k) for k in ("failed", "changed", "rc")})
    refused = registered(branch)
    check_devices(refused, {"10.0.0.1": "ok", "10.0.0.2": "refused"}, "branch")
    check(refused.get("failed") is True and refused["changed"] is True and refused["rc"] == 1,
          "branch: failed, changed, rc",
          {k: refused.get(k) for k in ("failed", "changed", "rc")})
    check("10.0.0.2 refused (Incorrect ROM for this product)" in refused.get("msg", "")
          and "10.0.0.1" not in refused["msg"], "branch: the message", refused.get("msg"))

    whole = harness.padded(lab.image)
    for site in (plant, branch):
        for address in ("10.0.0.1", "10.0.0.2"):
            check(site.accepts(address) == 1, "%s %s: %d connections, expected 1"
                  % (site.name, address, site.accepts(address)))
        check(site.stored("10.0.0.1") == whole, "%s: the stored image" % site.name)
        check(os.path.exists(os.path.join(site.base, "results.csv")),
              "%s: no results kept on the host" % site.name)

    check(password.encode() not in output, "the password in ansible-playbook -vvv's output")
    check(watch.looks > 10, "the command lines were hardly read (%d times)" % watch.looks)
    check(not watch.seen, "the password on a command line", *sorted(watch.seen))


# name: (the case, the longest a correct run may take in seconds, whether it
# plays over SSH, which needs real root)
CASES = {
    "two-sites": (case_two_sites, 300, True),
}


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true",
                        help="print the case names and their time limits")
    parser.add_argument("--fleet", default="")
    parser.add_argument("--devsim", default="")
    parser.add_argument("--signature", default="")
    parser.add_argument("--version", default="")
    parser.add_argument("--work-dir")
    parser.add_argument("--keep", action="store_true", help="keep the case's folder")
    parser.add_argument("--in-namespace", help=argparse.SUPPRESS)
    parser.add_argument("case", nargs="?")
    return parser.parse_args(argv)


def skipped(why):
    print("SKIPPED: %s" % why)
    if harness.in_ci():
        print("FAILED: a case cannot be skipped under CI=true")
        return 1
    return 77


def main(argv):
    args = parse(argv)
    if args.list:
        for name, (_, seconds, _) in CASES.items():
            print("%s %d" % (name, seconds))
        return 0
    if args.case not in CASES:
        print("run.py: a case is required, one of %s" % ", ".join(CASES))
        return 2
    function, _, over_ssh = CASES[args.case]
    try:
        for name in sites.PROGRAMS:
            sites.program(name)
        if over_ssh:
            sites.program("dropbear")
            sites.require_root()
            for name, path in (("--fleet", args.fleet), ("--devsim", args.devsim)):
                if not (path and os.access(path, os.X_OK)):
                    raise Failure("%s %r is not a built program" % (name, path))
    except Skipped as why:
        return skipped(why)
    except Failure as why:
        print("FAILED: %s" % why)
        return 1
    args.fleet = os.path.abspath(args.fleet) if args.fleet else ""
    args.devsim = os.path.abspath(args.devsim) if args.devsim else ""

    entered = sites.enter(argv, __file__)
    if entered is not None:
        return entered
    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="trelvo-ansible-%s-" % args.case, dir=args.work_dir)
    lab = None
    try:
        lab = sites.Lab(args, folder)
        function(lab)
    except Skipped as why:
        return skipped(why)
    except Failure as why:
        print("FAILED: %s" % why)
        if lab is not None:
            for site in lab.sites:
                log = site.read_log()
                sys.stdout.write("SSH server of %s:\n%s" % (site.name, sites.indent(log[-3000:])))
        print("files kept in %s" % folder)
        return 1
    finally:
        if lab is not None:
            lab.stop()
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
