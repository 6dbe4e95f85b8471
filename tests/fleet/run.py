#!/usr/bin/env python3
"""Runs one end-to-end case of trelvo-fleet against simulated devices.

  run.py --list
  run.py --fleet PATH --trelvo PATH --devsim PATH --signature SIG CASE

Each case runs in a private network namespace of its own (the runner starts
itself again under "unshare -n", "unshare -rn" for a normal user, as the
trelvo cases do), where every simulated device listens on an address of its
own, 10.0.0.N on the loopback interface, with its discovery side off. The
real trelvo-fleet runs the real trelvo against them; the results are read
back with the csv and json modules, and what every device received, stored
and logged is checked.

The cases listed by --list --wine run trelvo-fleet.exe, given as --fleet
behind --tool-prefix (scripts/wine-env run), with trelvo.exe from its own
folder, under Wine.
"""

import argparse
import os
import sys
import tempfile

# The modules are imported from the source tree, which must stay as it is.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from cases import CASES, LINUX_CASES, WINE_CASES  # noqa: E402
from lab import Failure, Lab, indent  # noqa: E402


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true",
                        help="print the case names and their time limits")
    parser.add_argument("--wine", action="store_true",
                        help="with --list: the cases for the Windows program")
    parser.add_argument("--fleet")
    parser.add_argument("--trelvo")
    parser.add_argument("--devsim", default="")
    parser.add_argument("--signature")
    parser.add_argument("--report", default="", help="trelvo-report, for the cases of reports")
    parser.add_argument("--tool-prefix", default="")
    parser.add_argument("--work-dir")
    parser.add_argument("--in-namespace", type=int, help=argparse.SUPPRESS)
    parser.add_argument("case", nargs="?")
    return parser.parse_args(argv)


def main(argv):
    # The cases that put a program on a pseudo-terminal stand for a user's
    # own terminal; a TERM of "dumb", as scripts run by a service or in a
    # fresh chroot have, would keep trelvo-fleet from drawing there.
    if os.environ.get("TERM", "dumb") == "dumb":
        os.environ["TERM"] = "xterm"
    args = parse(argv)
    if args.list:
        names = WINE_CASES if args.wine else LINUX_CASES
        for name in names:
            print("%s %d" % (name, CASES[name][1]))
        return 0
    if args.case not in CASES or not args.fleet or not args.trelvo or not args.signature:
        print("run.py: a case, --fleet, --trelvo and --signature are required")
        return 2
    if not (args.devsim and os.access(args.devsim, os.X_OK)):
        print("FAILED: the simulated device is not built (--devsim %r)" % args.devsim)
        return 1
    args.fleet = os.path.abspath(args.fleet)
    args.trelvo = os.path.abspath(args.trelvo)
    args.devsim = os.path.abspath(args.devsim)
    args.report = os.path.abspath(args.report) if args.report else ""
    if args.in_namespace is None:
        return harness.run_again_in_namespace(__file__, argv)

    function, _ = CASES[args.case]
    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="trelvo-fleet-%s-" % args.case, dir=args.work_dir)
    # Every run of the case keeps its record in the case's own history,
    # never in the home of whoever runs the tests.
    os.environ["XDG_STATE_HOME"] = os.path.join(folder, "state")
    lab = None
    try:
        harness.enter_private_network(args.in_namespace, harness.LOCAL)
        lab = Lab(args, folder)
        function(lab)
    except harness.Skipped as why:
        return harness.skip_or_fail(str(why))
    except (Failure, harness.Failure) as why:
        print("FAILED: %s" % why)
        if lab is not None:
            for address, process in lab.devices.items():
                log = process.read_log()
                if len(log) < 4000:
                    sys.stdout.write("device %s:\n%s" % (address, indent(log)))
        print("files kept in %s" % folder)
        return 1
    finally:
        if lab is not None:
            lab.stop()
    import shutil
    shutil.rmtree(folder, ignore_errors=True)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
