#!/usr/bin/env python3
"""What the simulated device refuses to do, each with status 2 and a message
on standard error: serving on the machine's own network, and options that
the stack it runs on cannot carry out.

  refusals.py --devsim PATH

None of the rows opens a socket. The host-network rows run the device in the
machine's initial network namespace, where it must refuse, and give it a log
file that cannot be opened: a device that failed to refuse would stop there
(status 1) before it opened anything.
"""

import argparse
import os
import subprocess
import sys

SKIP = 77
UNUSABLE_LOG = ("--log", "/nonexistent/trelvo-devsim.log")
LWIP = ("--stack", "lwip", "--tap", "tap0", "--ip", "10.0.0.200/24")

# name, arguments, whom to run as (None: this user), what standard error names
ROWS = [
    ("host-network", UNUSABLE_LOG, None, "--allow-host-network"),
    # A normal user may not look at PID 1's namespace; being in the initial
    # user namespace gives the device away.
    ("host-network-normal-user", UNUSABLE_LOG, "nobody", "--allow-host-network"),
    ("stall-reset-on-lwip", LWIP + ("--stall-reset", "100"), None,
     "--stall-reset cannot be played on lwIP"),
    ("wire-on-kernel-stack", ("--wire-loss", "5"), None, "need --stack lwip"),
    ("lwip-without-tap", ("--stack", "lwip"), None, "needs --tap NAME and --ip"),
    ("loss-over-100", LWIP + ("--wire-loss", "out:100.5"), None, "not a percentage"),
]


def on_initial_network():
    """Whether this process shares the machine's network, by the signs the
    device goes by: PID 1's network namespace, or where that cannot be
    looked at, the initial user namespace's identity mapping."""
    try:
        return os.stat("/proc/self/ns/net").st_ino == os.stat("/proc/1/ns/net").st_ino
    except OSError:
        with open("/proc/self/uid_map") as f:
            return f.read().split() == ["0", "0", "4294967295"]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--devsim", required=True)
    args = parser.parse_args(argv)
    stacks = subprocess.run([args.devsim, "--stacks"], capture_output=True,
                            text=True).stdout.split()
    failed = False
    ran = 0
    for name, words, user, expected in ROWS:
        if name.startswith("host-network") and not on_initial_network():
            print("%s: SKIPPED (not in the machine's initial network namespace)" % name)
            continue
        if user is not None and os.getuid() != 0:
            print("%s: SKIPPED (needs root to run as %s)" % (name, user))
            continue
        if "lwip" in words and "lwip" not in stacks:
            expected = "this build has no lwIP stack"
        prefix = [] if user is None else ["setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"]
        result = subprocess.run(prefix + [args.devsim, *words], capture_output=True,
                                text=True, timeout=10)
        ran += 1
        lines = result.stderr.splitlines()
        if result.returncode != 2 or len(lines) != 1 or expected not in lines[0]:
            failed = True
            print("%s: FAILED: status %d, standard error %r, expected status 2 and one line "
                  "with %r" % (name, result.returncode, result.stderr, expected))
        else:
            print("%s: ok" % name)
    if failed:
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
