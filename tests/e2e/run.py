#!/usr/bin/env python3
"""Runs one end-to-end case of trelvo against trelvo-devsim.

  run.py --list [--timeouts]
  run.py --trelvo PATH --devsim PATH --signature SIG [--tool-prefix WORDS [--emulated]]
         [--crlf] [--startup-allowance SECONDS] CASE

Every case runs in a private network namespace of its own: the runner starts
itself again under "unshare -n" ("unshare -rn" for a normal user, who needs
a user namespace to make it) and builds the case's network there. When no namespace can be made every case that needs one fails, saying
why; only the cases that never mean to touch the network then run without
one.
"""

import argparse
import os
import shlex
import subprocess
import sys

# The tables are imported from the source tree, which must stay as it is.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases_discovery  # noqa: E402
import cases_faults  # noqa: E402
import cases_local  # noqa: E402
import cases_lwip  # noqa: E402
import cases_output  # noqa: E402
import cases_upload  # noqa: E402
import harness  # noqa: E402

TABLES = (cases_local, cases_upload, cases_discovery, cases_faults, cases_output, cases_lwip)


def all_cases():
    found = {}
    for module in TABLES:
        for case in module.CASES:
            if case.name in found:
                raise SystemExit("two cases are named %r" % case.name)
            found[case.name] = case
    return found


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--timeouts", action="store_true",
                        help="with --list: also print each case's worst time in seconds")
    parser.add_argument("--trelvo", help="the tool to run")
    parser.add_argument("--devsim", default="", help="the simulated device")
    parser.add_argument("--signature", help="the ROM signature the tool was built with")
    parser.add_argument("--tool-prefix", default="",
                        help="words to put before the tool, e.g. 'wine'")
    parser.add_argument("--emulated", action="store_true",
                        help="the prefix is an emulator such as qemu-user that runs the tool "
                             "in its own process, descriptors and output untouched, so "
                             "that the checks of them hold behind it too")
    parser.add_argument("--crlf", action="store_true",
                        help="expect every line end of the tool's own messages as CR LF "
                             "(the device's bytes as it sent them)")
    parser.add_argument("--startup-allowance", type=float, default=0.0, metavar="SECONDS",
                        help="extra time a slow-starting tool may take, added to every "
                             "upper time bound and to the tool's time limit")
    parser.add_argument("--keep", action="store_true", help="keep the case's files")
    parser.add_argument("--work-dir",
                        help="where each run makes its folder (default: the temporary folder)")
    parser.add_argument("--in-namespace", type=int, metavar="ORIGINAL",
                        help=argparse.SUPPRESS)
    parser.add_argument("case", nargs="?")
    return parser.parse_args(argv)


def main(argv):
    args = parse(argv)
    cases = all_cases()
    if args.list:
        for case in cases.values():
            print("%s %d" % (case.name, case.worst_seconds()) if args.timeouts else case.name)
        return 0
    if not args.case or not args.trelvo or args.signature is None:
        print("run.py: a case, --trelvo and --signature are required (see --help)")
        return 2
    case = cases.get(args.case)
    if case is None:
        print("run.py: no case named %r" % args.case)
        return 2
    signature = args.signature.encode("latin-1")
    if len(signature) != 16:
        print("run.py: the signature must be 16 characters, got %r" % args.signature)
        return 2
    trelvo = os.path.abspath(args.trelvo)
    devsim = os.path.abspath(args.devsim) if args.devsim else ""
    work_dir = os.path.abspath(args.work_dir) if args.work_dir else None
    # Behind a prefix such as wine the tool is a file for the prefix to run.
    usable = os.path.isfile(trelvo) if args.tool_prefix else os.access(trelvo, os.X_OK)
    if not usable:
        print("run.py: the tool %r cannot be run" % trelvo)
        return 1

    if args.in_namespace is None:
        try:
            prefix = harness.unshare_command()
        except harness.Failure as why:
            if case.network != harness.LOCAL:
                print("FAILED: %s" % why)
                return 1
            print("note: %s; this case needs no network and runs without one" % why)
        else:
            original = harness.net_namespace_id()
            again = [*prefix, sys.executable, os.path.abspath(__file__), *argv,
                     "--in-namespace", str(original)]
            sys.stdout.flush()
            return subprocess.run(again).returncode
    try:
        if args.in_namespace is not None:
            harness.enter_private_network(args.in_namespace, case.network, devsim)
        problems = harness.run_case(case, trelvo, devsim, signature,
                                    tool_prefix=shlex.split(args.tool_prefix), crlf=args.crlf,
                                    keep=args.keep, work_dir=work_dir,
                                    allowance=args.startup_allowance,
                                    emulated=args.emulated)
    except harness.Skipped as why:
        return harness.skip_or_fail(str(why))
    except harness.Failure as why:
        print("FAILED: %s" % why)
        return 1
    for problem in problems:
        print(problem)
    print("FAILED" if problems else "OK")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
