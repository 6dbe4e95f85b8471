"""The lab of a trelvo-fleet case: its folder and image, the simulated
devices on addresses of their own on the loopback interface of the private
namespace, and trelvo-fleet run against them to its end or started and
left running.
"""

import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time

import harness

IMAGE_SIZE = 131072          # 512 blocks: block K is drawn as K * 100 / 512 per cent
BLOCKS = IMAGE_SIZE // harness.BLOCK


# What the simulated devices close with, for --expect: without it no device
# is ok.
EXPECT = ("--expect", "Update complete")


def percent_at(block):
    return block * harness.BLOCK * 100 // IMAGE_SIZE


class Failure(Exception):
    pass


def check(condition, what, *shown):
    if not condition:
        raise Failure(what + "".join("\n  %s" % (s,) for s in shown))


class Lab:
    """The case's folder, its image and its simulated devices."""

    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.devices = {}
        self.image = harness.make_image(IMAGE_SIZE, args.signature.encode("latin-1"),
                                        harness.SIGNATURE_OFFSET)
        self.image_path = os.path.join(folder, "image.bin")
        with open(self.image_path, "wb") as f:
            f.write(self.image)
        self.added = set()

    def address(self, number):
        """10.0.0.number (past 254: 10.0.1.x), on the loopback interface of
        the namespace."""
        harness.require_private_network()
        address = "10.0.%d.%d" % divmod(number, 255) if number > 254 else "10.0.0.%d" % number
        if number not in self.added:
            harness._ip("addr", "add", address + "/32", "dev", "lo")
            self.added.add(number)
        return address

    def device(self, number, *options):
        address = self.address(number)
        device = harness.Device(options=("--listen", address, "--no-discovery",
                                          "--sessions", "0", *options))
        process = harness.DeviceProcess(self.args.devsim, device, self.folder, number)
        self.devices[address] = process
        return address

    def ready(self):
        for process in self.devices.values():
            process.wait_ready()

    def stop(self):
        for process in self.devices.values():
            process.stop_now()

    def accepts(self, address):
        return process_log(self.devices[address]).count("\naccept ")

    def path(self, name):
        return os.path.join(self.folder, name)

    def fleet(self, *words, stdin=None, limit=60.0, before=(), env=None):
        """Runs trelvo-fleet to its end, behind the command words before if
        any, with the variables of env added to its environment; returns
        status, stdout, stderr."""
        command = [*before, *fleet_prefix(self.args), self.args.fleet, *words]
        try:
            done = subprocess.run(command, cwd=self.folder, input=stdin, capture_output=True,
                                  timeout=limit, start_new_session=True,
                                  env=dict(os.environ, **(env or {})))
        except subprocess.TimeoutExpired as expired:
            raise Failure("trelvo-fleet was still running after %.0f s: %s\n%r"
                          % (limit, shlex.join(command), expired.stdout))
        out = done.stdout.decode("latin-1").replace("\r\n", "\n")
        err = done.stderr.decode("latin-1").replace("\r\n", "\n")
        sys.stdout.write("ran %s\n  status %d\n%s%s" % (shlex.join(command), done.returncode,
                                                         indent(out), indent(err)))
        return done.returncode, out, err

    def start_fleet(self, *words, env=None, before=()):
        command = [*before, *fleet_prefix(self.args), self.args.fleet, *words]
        sys.stdout.write("started %s\n" % shlex.join(command))
        return subprocess.Popen(command, cwd=self.folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, env=dict(os.environ, **(env or {})))


def fleet_prefix(args):
    return shlex.split(args.tool_prefix)


def under_strace(*words, follow=True, trace=None):
    """The words that run trelvo-fleet under strace with the given options
    (its fault injection), the processes it starts too unless not follow,
    its trace written to the file trace if given, or Skipped where strace
    is missing."""
    if shutil.which("strace") is None:
        raise harness.Skipped("strace is missing (package strace)")
    command = harness.strace_words(*words)
    if not follow:
        command.remove("-f")
    if trace is not None:
        command[command.index("/dev/null")] = trace
    return command


def traced_calls(trace, pattern):
    """The times (strace -ttt, behind the process number with -f) of the
    calls in the trace that match the regular expression."""
    with open(trace) as f:
        return [float(re.match(r"(?:\d+ +)?(\d+\.\d+) ", line).group(1)) for line in f
                if re.search(pattern, line)]


def indent(text):
    return "".join("  | %s\n" % line for line in text.splitlines())


def process_log(process):
    return "\n" + process.read_log()


def fleet_children(folder):
    """trelvo-fleet and the processes it started: those that run in the case
    folder (the simulated devices and this runner do not), zombies aside."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % pid) != folder:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            found.append((int(pid), b" ".join(words).decode("latin-1")))
    return found


def finish(process, seconds=60):
    """Waits for a trelvo-fleet that start_fleet started to end; returns
    status, stdout, stderr."""
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        raise Failure("trelvo-fleet did not end within %.0f s" % seconds)
    out = out.decode("latin-1")
    err = err.decode("latin-1")
    sys.stdout.write(indent(out) + indent(err))
    return process.returncode, out, err


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise Failure("%s: not so after %.0f s" % (what, seconds))
        time.sleep(0.02)


def read_terminal(master, seconds, each=None):
    """Everything written to the terminal whose other side is master, until
    it closes or the seconds have passed; each(screen) is called with what
    has come so far after every piece."""
    screen = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 0.1)[0]:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
        if each is not None:
            each(screen)
    return screen
