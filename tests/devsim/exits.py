#!/usr/bin/env python3
"""How the simulated device ends when something fails once it has started,
or when it is told to stop while it is held up: each row must end within a
few seconds with its documented status and say why, on the lwIP stack with
an impaired wire (whose thread, like lwIP's own, is running by then) and on
the kernel's stack.

  exits.py --devsim PATH

Every row runs in a private network namespace of its own, with a TAP
interface for the lwIP rows; nothing in it reaches another address.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
# A device that ends by itself does so in milliseconds, and one that is told
# to stop while held up within its two-second grace; one that hangs never
# does. The bound leaves room for a loaded machine.
BOUND_SECONDS = 20
LWIP = ("--stack", "lwip", "--tap", "tap0", "--ip", "10.0.0.200/24", "--wire-loss", "5")
TAP = "ip tuntap add dev tap0 mode tap && ip link set tap0 up && ip link set lo up"

# name, whether it needs lwIP, a shell script that starts the device ("$0"
# is the device, "$@" its arguments), the arguments, whether the row stops the
# device with SIGTERM, the status and what the device's log must hold.
ROWS = [
    ("lwip-ready-file-unusable", True, TAP + ' && exec "$0" "$@"',
     LWIP + ("--ready", "/nonexistent/ready"), False, 1,
     "cannot create ready file /nonexistent/ready"),
    # Another device holds the TAP interface; lwIP's driver would end the
    # program with exit(1) inside netif_add.
    ("lwip-tap-held-by-another-device", True,
     TAP + ' && "$0" --stack lwip --tap tap0 --ip 10.0.0.201/24 --sessions 0 --no-discovery'
     ' --ready first.ready --log first.log & first=$!;'
     ' n=0; while [ ! -e first.ready ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n+1)); done;'
     ' "$0" "$@"; status=$?; kill $first; wait $first; exit $status',
     LWIP + ("--mac", "02:00:00:00:00:02"), False, 1,
     "cannot attach to tap0: Device or resource busy"),
    # Held up creating a ready file that is a FIFO without a reader, after
    # the stack has started, with the stop signals blocked.
    ("lwip-stop-while-held-up", True, TAP + ' && exec "$0" "$@"',
     LWIP + ("--ready", "fifo"), True, 0, "exit on signal"),
    ("kernel-stop-while-opening-log", False, 'ip link set lo up && exec "$0" "$@"',
     ("--port", "0", "--log", "fifo"), True, 0, "exit on signal"),
    # strace makes every ppoll() of the wait loop fail.
    ("kernel-poll-failed", False,
     'ip link set lo up && exec strace -f -o /dev/null -e trace=ppoll'
     ' -e inject=ppoll:error=ENOMEM "$0" "$@"',
     ("--port", "0"), False, 1, "poll failed: Cannot allocate memory"),
]


def private_network():
    """The unshare command that makes a private network namespace here."""
    for wrapper in (["unshare", "-n"], ["unshare", "-rn"]):
        if subprocess.run(wrapper + ["true"], capture_output=True).returncode == 0:
            return wrapper
    return None


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def run_row(devsim, unshare, folder, row):
    name, _, script, words, stop, status, expected = row
    log = os.path.join(folder, "device.log")
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    log_is_fifo = "--log" in words
    words = [fifo if w == "fifo" else w for w in words] + ([] if log_is_fifo else ["--log", log])
    device = subprocess.Popen(unshare + ["sh", "-c", script, os.path.abspath(devsim)] + words, cwd=folder,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    started = time.monotonic()
    if stop:
        # The stop thread runs once the stop signals are taken care of; on
        # lwIP the log shows when the sockets are open and the FIFO is next.
        while time.monotonic() - started < BOUND_SECONDS and device.poll() is None:
            if threads(device.pid) >= 2 and (log_is_fifo or "listening udp" in read(log)):
                break
            time.sleep(0.02)
        device.send_signal(signal.SIGTERM)
    try:
        out, err = device.communicate(timeout=BOUND_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(device.pid, signal.SIGKILL)
        out, err = device.communicate()
        return "still running after %d s (killed); log %r, standard error %r" % (
            BOUND_SECONDS, read(log), err)
    said = err + read(log)
    if device.returncode != status or expected not in said:
        return "status %d, log %r, standard error %r; expected status %d and %r" % (
            device.returncode, read(log), err, status, expected)
    return None


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--devsim", required=True)
    args = parser.parse_args(argv)
    stacks = subprocess.run([args.devsim, "--stacks"], capture_output=True,
                            text=True).stdout.split()
    unshare = private_network()
    if unshare is None:
        print("FAILED: this machine allows no private network namespace")
        return 1
    failed = False
    for row in ROWS:
        name, lwip = row[0], row[1]
        if lwip and "lwip" not in stacks:
            print("%s: SKIPPED (trelvo-devsim was built without lwIP)" % name)
            continue
        why = None
        if lwip and not os.path.exists("/dev/net/tun"):
            why = "no /dev/net/tun: the lwIP device needs a TAP interface"
        elif "strace" in row[2] and shutil.which("strace") is None:
            why = "strace is missing (package strace)"
        if why is None:
            folder = tempfile.mkdtemp(prefix="trelvo-devsim-exits-")
            try:
                why = run_row(args.devsim, unshare, folder, row)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        if why:
            failed = True
            print("%s: FAILED: %s" % (name, why))
        else:
            print("%s: ok" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
