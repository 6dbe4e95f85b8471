#!/usr/bin/env python3
"""An lwIP case fails, rather than skips, on a machine without /dev/net/tun
when trelvo-devsim was built with lwIP: only a build without the stack may
skip those cases.

Usage: tun_missing_test.py path/to/trelvo path/to/trelvo-devsim signature

The runner is started in a user and mount namespace of its own where an
empty file system hides /dev/net; nothing is mounted outside it.
"""

import os
import subprocess
import sys

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
SKIP = 77


def main(argv):
    trelvo, devsim, signature = argv
    stacks = subprocess.run([devsim, "--stacks"], capture_output=True, text=True).stdout
    if "lwip" not in stacks.split():
        print("SKIPPED: trelvo-devsim was built without lwIP")
        return SKIP
    # The case is one that would pass with /dev/net/tun in place. Root needs
    # no user namespace (and may not make one in a chroot, where "/" is no
    # mount point and cannot be made private either): its mount namespace
    # keeps the propagation it had, and /dev is made private in it before
    # anything is mounted, so that nothing reaches the machine's /dev.
    if os.geteuid() == 0:
        unshare = ["unshare", "-m", "--propagation", "unchanged"]
        script = 'mount --make-rprivate /dev && mount -t tmpfs none /dev/net && exec "$@"'
    else:
        unshare = ["unshare", "-rm"]
        script = 'mount -t tmpfs none /dev/net && exec "$@"'
    command = unshare + ["sh", "-c", script, "sh", sys.executable, RUN,
                         "--trelvo", trelvo, "--devsim", devsim, "--signature", signature,
                         "lwip.upload-one-block"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    print(result.stdout, end="")
    if result.returncode == 1 and "FAILED: no /dev/net/tun" in result.stdout:
        print("ok")
        return 0
    print("FAILED: expected status 1 and a failure that names /dev/net/tun, got status %d; "
          "standard error %r" % (result.returncode, result.stderr))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
