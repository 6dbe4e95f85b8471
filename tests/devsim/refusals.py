#!/usr/bin/env python3
"""What the simulated device refuses to do, each with status 2 and a message
on standard error: serving on the machine's own network, and options that
the stack it runs on cannot carry out; and that it does serve in a private
network namespace.

  refusals.py --devsim PATH

None of the rows opens a socket. Every row gives the device a log file that
cannot be opened: a device that failed to refuse stops there (status 1)
before it opens anything, and a device in a private namespace must get that
far.
"""

import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77
UNUSABLE_LOG = ("--log", "/nonexistent/trelvo-devsim.log")
LWIP = ("--stack", "lwip", "--tap", "tap0", "--ip", "10.0.0.200/24")
AS_NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
REFUSED = (2, "--allow-host-network")
SERVED = (1, "cannot open log")

# name, what the device is started under, its arguments, the status and
# what standard error must name
ROWS = [
    ("host-network", (), UNUSABLE_LOG, REFUSED),
    # A normal user may not look at the machine's namespace at all.
    ("host-network-normal-user", AS_NOBODY, UNUSABLE_LOG, REFUSED),
    # A user namespace of its own, on the machine's network all the same.
    ("host-network-own-users", ("unshare", "-r"), UNUSABLE_LOG, REFUSED),
    ("host-network-own-users-normal-user", AS_NOBODY + ("unshare", "-r"), UNUSABLE_LOG,
     REFUSED),
    ("private-network-root", ("unshare", "-n"), UNUSABLE_LOG, SERVED),
    ("private-network-own-users", ("unshare", "-rn"), UNUSABLE_LOG, SERVED),
    ("private-network-normal-user", AS_NOBODY + ("unshare", "-rn"), UNUSABLE_LOG, SERVED),
    ("stall-reset-on-lwip", (), LWIP + ("--stall-reset", "100"),
     (2, "--stall-reset cannot be played on lwIP")),
    ("stall-on-lwip", (), LWIP + ("--stall",), (2, "--stall cannot be played on lwIP")),
    ("wire-on-kernel-stack", (), ("--wire-loss", "5"), (2, "need --stack lwip")),
    ("mac-on-kernel-stack", (), ("--mac", "02:00:00:00:00:01"), (2, "need --stack lwip")),
    ("wire-seed-on-kernel-stack", (), ("--wire-seed", "3"), (2, "need --stack lwip")),
    ("lwip-without-tap", (), ("--stack", "lwip"), (2, "needs --tap NAME and --ip")),
    ("loss-over-100", (), LWIP + ("--wire-loss", "out:100.5"), (2, "not a percentage")),
]


def on_machine_network():
    """Whether this process shares the machine's network: the namespace of
    PID 1, or of the kernel's thread daemon where PID 1's cannot be read."""
    own = os.stat("/proc/self/ns/net").st_ino
    for pid in ("1", "2"):
        try:
            return own == os.stat("/proc/%s/ns/net" % pid).st_ino
        except OSError:
            continue
    return None


def usable(wrapper):
    """Whether this machine lets the wrapper run at all (root may not make
    user namespaces in a chroot, and only root can become nobody)."""
    if not wrapper:
        return True
    if wrapper[:1] == ("setpriv",) and os.getuid() != 0:
        return False
    if shutil.which(wrapper[0]) is None:
        return False
    return subprocess.run(list(wrapper) + ["true"], capture_output=True).returncode == 0


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--devsim", required=True)
    args = parser.parse_args(argv)
    stacks = subprocess.run([args.devsim, "--stacks"], capture_output=True,
                            text=True).stdout.split()
    # The host-network rows mean the machine's own network; the test runs in
    # it (CTest starts it there).
    if on_machine_network() is False:
        print("SKIPPED: not started in the machine's own network namespace")
        return SKIP
    failed = False
    for name, wrapper, words, (status, expected) in ROWS:
        if not usable(wrapper):
            print("%s: SKIPPED (this machine does not allow %s)" % (name, " ".join(wrapper)))
            continue
        if "lwip" in words and "lwip" not in stacks:
            expected = "this build has no lwIP stack"
        result = subprocess.run(list(wrapper) + [args.devsim, *words], capture_output=True,
                                text=True, timeout=10)
        lines = result.stderr.splitlines()
        if result.returncode != status or len(lines) != 1 or expected not in lines[0]:
            failed = True
            print("%s: FAILED: status %d, standard error %r, expected status %d and one line "
                  "with %r" % (name, result.returncode, result.stderr, status, expected))
        else:
            print("%s: ok" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
