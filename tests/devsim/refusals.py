#!/usr/bin/env python3
"""What the simulated device refuses to do, each with status 2 and a message
on standard error: serving on the machine's own network, and options that
the stack it runs on cannot carry out; and that it does serve in a private
network namespace.

  refusals.py --devsim PATH

None of the rows opens a socket. Every row gives the device a log file that
cannot be opened: a device that failed to refuse stops there (status 1)
before it opens anything, and a device in a private namespace must get that
far. The rows run as uid 65534 use a copy of the device in a scratch folder
when that user cannot reach the build. Last, a table of command lines as
getopt_long reads them, each in a private network namespace.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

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
    # A PID namespace with a /proc of its own, as container-style sandboxes
    # make: its process 1 is the device itself and tells nothing.
    ("private-network-own-pids-own-users", ("unshare", "-rpfn", "--mount-proc"), UNUSABLE_LOG,
     SERVED),
    ("private-network-own-pids-root", ("unshare", "-pfn", "--mount-proc"), UNUSABLE_LOG,
     "served where the kernel numbers the initial network namespace"),
    # Process 1 of such a namespace in a private network, the device entered
    # into the machine's own. Should the check be fooled all the same, the
    # unusable log stops the device before it opens anything, and it would
    # have had neither discovery nor more than the loopback address.
    ("host-network-entered-from-own-pids", ("unshare", "-pfn", "--mount-proc", "sh", "-c",
                                            'nsenter --net=/proc/self/fd/{net} "$0" "$@"; '
                                            'exit $?'),
     UNUSABLE_LOG + ("--no-discovery", "--listen", "127.0.0.1"), REFUSED),
    ("stall-reset-on-lwip", (), LWIP + ("--stall-reset", "100"),
     (2, "--stall-reset cannot be played on lwIP")),
    ("wire-on-kernel-stack", (), ("--wire-loss", "5"), (2, "need --stack lwip")),
    ("mac-on-kernel-stack", (), ("--mac", "02:00:00:00:00:01"), (2, "need --stack lwip")),
    ("wire-seed-on-kernel-stack", (), ("--wire-seed", "3"), (2, "need --stack lwip")),
    ("lwip-without-tap", (), ("--stack", "lwip"), (2, "needs --tap NAME and --ip")),
    ("loss-over-100", (), LWIP + ("--wire-loss", "out:100.5"), (2, "not a percentage")),
]

# The command line as getopt_long reads it, in a private network namespace:
# name, arguments, the status and the first line of standard error exactly.
LOG_UNUSABLE = "trelvo-devsim: cannot open log /nonexistent/trelvo-devsim.log: " \
    "No such file or directory"
OPTION_ROWS = [
    ("value-after-equals",
     ("--port=8080", "--password=", "--delay-ms=5", "--log=" + UNUSABLE_LOG[1]),
     1, LOG_UNUSABLE),
    ("value-starting-with-dash", ("--password", "-P", "--ack", "-") + UNUSABLE_LOG,
     1, LOG_UNUSABLE),
    ("bad-value-after-equals", ("--port=http",), 2, "trelvo-devsim: --port http: not a valid number"),
    ("missing-value", ("--no-tcp", "--port"), 2,
     "trelvo-devsim: --port: unknown option or missing value"),
    ("unknown-option", ("--bogus", "1"), 2, "trelvo-devsim: --bogus: unknown option"),
    ("unknown-short-option", ("-P", "secret"), 2, "trelvo-devsim: -P: unknown option"),
    ("flag-given-a-value", ("--no-tcp=yes",), 2, "trelvo-devsim: --no-tcp: takes no value"),
    ("word-that-is-no-option", ("image.bin",) + UNUSABLE_LOG, 2,
     "trelvo-devsim: image.bin: unknown option"),
    ("sample-image-too-small", ("--make-image", "/nonexistent/x.bin", "70"), 2,
     "trelvo-devsim: --make-image /nonexistent/x.bin 70: not a size from 71 to 131072"),
    ("sample-image-and-more", ("--make-image", "/nonexistent/x.bin", "100", "200"), 2,
     "trelvo-devsim: 200: unknown option"),
    ("sample-image-unwritable", ("--make-image", "/nonexistent/x.bin"), 1,
     "trelvo-devsim: cannot write /nonexistent/x.bin: No such file or directory"),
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


def usable(wrapper, fds=()):
    """Whether this machine lets the wrapper run at all (root may not make
    user namespaces in a chroot, and only root can become nobody)."""
    if not wrapper:
        return True
    if wrapper[:1] == ("setpriv",) and os.getuid() != 0:
        return False
    if shutil.which(wrapper[0]) is None:
        return False
    return subprocess.run(list(wrapper) + ["true"], capture_output=True,
                          pass_fds=fds).returncode == 0


def runnable_as_nobody(devsim, scratch):
    """The device, or a copy of it in the scratch folder when uid 65534
    cannot reach the build (a clone under /root or in a 0700 folder, say):
    the same program, where anybody may enter."""
    if subprocess.run(list(AS_NOBODY) + ["test", "-x", devsim]).returncode == 0:
        return devsim
    os.chmod(scratch, 0o755)
    copy = os.path.join(scratch, "trelvo-devsim")
    shutil.copy2(devsim, copy)
    return copy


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
    scratch = tempfile.mkdtemp(prefix="trelvo-refusals-")
    try:
        return run_rows(args.devsim, stacks, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_rows(devsim, stacks, scratch):
    # The machine's network namespace, for the row that enters it.
    net = os.open("/proc/self/ns/net", os.O_RDONLY)
    # A namespace with a number below the dynamic range is the initial one.
    numbered = os.fstat(net).st_ino < 0xF0000000
    failed = False
    for name, wrapper, words, outcome in ROWS:
        wrapper = tuple(w.format(net=net) for w in wrapper)
        if not usable(wrapper, (net,)):
            print("%s: SKIPPED (this machine does not allow %s)" % (name, " ".join(wrapper)))
            continue
        if not isinstance(outcome, tuple):
            # Where the kernel does not number it, nothing tells the machine's
            # network from a private one, and that counts as the machine's.
            outcome = SERVED if numbered else REFUSED
        status, expected = outcome
        if "lwip" in words and "lwip" not in stacks:
            expected = "this build has no lwIP stack"
        program = devsim
        if wrapper[:1] == ("setpriv",):
            program = runnable_as_nobody(devsim, scratch)
        result = subprocess.run(list(wrapper) + [program, *words], capture_output=True,
                                text=True, timeout=10, pass_fds=(net,))
        lines = result.stderr.splitlines()
        if result.returncode != status or len(lines) != 1 or expected not in lines[0]:
            failed = True
            print("%s: FAILED: status %d, standard error %r, expected status %d and one line "
                  "with %r" % (name, result.returncode, result.stderr, status, expected))
        else:
            print("%s: ok" % name)
    private = next((w for w in (("unshare", "-n"), ("unshare", "-rn")) if usable(w)), None)
    for name, words, status, expected in OPTION_ROWS:
        if private is None:
            print("%s: SKIPPED (this machine allows no private network namespace)" % name)
            continue
        result = subprocess.run(list(private) + [devsim, *words], capture_output=True,
                                text=True, timeout=10)
        first = (result.stderr.splitlines() or [""])[0]
        if result.returncode != status or first != expected:
            failed = True
            print("%s: FAILED: status %d, standard error %r, expected status %d and first "
                  "line %r" % (name, result.returncode, result.stderr, status, expected))
        else:
            print("%s: ok" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
