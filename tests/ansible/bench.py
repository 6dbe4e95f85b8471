#!/usr/bin/env python3
"""The Ansible row of scripts/bench: one play over many sites against one.

  bench.py --fleet PATH --devsim PATH --signature SIG [--runs N]

Makes 16 sites (see sites.py), each a network namespace with its own SSH
server and 16 simulated devices that take 2 ms per block, and times
ansible-playbook, start to exit, flashing every site's devices with forks
16, against the same play limited to one site. The goal is the whole play
within 1.5 times one site's. The second row is the re-run of a rollout that
is done (skip_updated: every device skipped, none contacted), the same
play over every site against one site's. Prints each table row as one line
of JSON after "ROW ", for scripts/bench.py; the exit status is 0 when both
goals are met.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sites  # noqa: E402
from sites import Failure, case  # noqa: E402

SITES = 16
DEVICES = 16
FORKS = 16
RATIO_LIMIT = 1.5
IMAGE_SIZE = 131072
# A run of the whole play takes several seconds.
RUNS_MAX = 5
PLAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plays", "bench.yml")


def timed_play(lab, inventory, played, *words, changed=1):
    """Milliseconds from start to exit of a play that fails unless every
    device of every site played is ok (or, in a re-run, skipped: changed
    0)."""
    start = time.monotonic()
    status, output = lab.playbook(PLAY, inventory, *words, forks=FORKS, limit=600)
    elapsed = (time.monotonic() - start) * 1000
    counts = re.findall(rb"^(\S+) +: ok=1 +changed=%d +unreachable=0 +failed=0" % changed,
                        output, re.M)
    if status != 0 or len(counts) != len(played):
        raise Failure("the bench's play failed (status %d)" % status)
    return elapsed


def measure(lab, runs):
    password = "pw-" + os.urandom(6).hex()
    addresses = ["10.0.0.%d" % n for n in range(1, DEVICES + 1)]
    lab.image = case.make_image(IMAGE_SIZE, lab.args.signature.encode("latin-1"),
                                   case.SIGNATURE_OFFSET)
    with open(lab.image_path, "wb") as f:
        f.write(lab.image)
    for number in range(1, SITES + 1):
        site = lab.site("site%02d" % number, devices=[
            (address, ("--password", password, "--delay-ms", "2")) for address in addresses])
        site.vars.update(image=lab.image_path, site_devices=addresses, site_dir=site.base,
                         site_password=password, fleet=lab.args.fleet, site_jobs=DEVICES)
    lab.ready()
    inventory = lab.inventory(lab.sites)
    one, every = [], []
    for _ in range(runs):
        one.append(timed_play(lab, inventory, lab.sites[:1], "--limit", lab.sites[0].name))
        every.append(timed_play(lab, inventory, lab.sites))
    # Every device is ok in the records now: the re-runs contact nobody.
    again_one, again_every = [], []
    skip = ("-e", "skip_updated=true")
    for _ in range(runs):
        again_one.append(timed_play(lab, inventory, lab.sites[:1], "--limit", lab.sites[0].name,
                                    *skip, changed=0))
        again_every.append(timed_play(lab, inventory, lab.sites, *skip, changed=0))
    return ((statistics.median(one), statistics.median(every)),
            (statistics.median(again_one), statistics.median(again_every)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fleet", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--signature", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--in-namespace", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.fleet = os.path.abspath(args.fleet)
    args.devsim = os.path.abspath(args.devsim)
    try:
        for name in (*sites.PROGRAMS, "dropbear"):
            sites.program(name)
        sites.require_root()
    except sites.Skipped as why:
        print("bench: the Ansible row is left out: %s" % why)
        return 77
    entered = sites.enter(argv, __file__)
    if entered is not None:
        return entered
    folder = tempfile.mkdtemp(prefix="trelvo-ansible-bench-")
    lab = None
    try:
        lab = sites.Lab(args, folder)
        measured = measure(lab, max(1, min(args.runs, RUNS_MAX)))
    except Failure as why:
        print("bench: FAILED: %s (files kept in %s)" % (why, folder))
        return 1
    finally:
        if lab is not None:
            lab.stop()
    shutil.rmtree(folder, ignore_errors=True)
    met_all = True
    for (one, every), what in zip(measured, ("play", "re-run, every device done")):
        ratio = every / one
        met = ratio <= RATIO_LIMIT
        met_all = met_all and met
        row = ("ansible, %d sites x %d devices, forks %d, 2 ms per block: %s (ms)"
               % (SITES, DEVICES, FORKS, what), "%.0f" % every, "%.0f" % one, "%.2f" % ratio,
               "ok" if met else "MISSED")
        print("ROW " + json.dumps(row))
    return 0 if met_all else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
