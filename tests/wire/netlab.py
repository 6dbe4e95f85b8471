"""A test network of several links, with each simulated device in a network
namespace of its own behind its link, for the scan of every interface and for
the captures that the dissector reads back.

The test's own namespace (made by enter(), which starts the test again under
"unshare -n", or "unshare -rn" for a normal user) is the computer: it holds lo
and the host side of each link, a veth pair whose other end is moved into the
device's namespace. Nothing here runs outside a namespace that this module
made and checked, so no packet reaches the machine's real network.
"""

import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402

SKIP = harness.SKIP
Failure = harness.Failure
Skipped = harness.Skipped

_state = {"original": None}


def enter(argv):
    """Starts this script again in a private network namespace, unless it is
    already running in one, and returns the exit status of that run, or None
    in the namespace, where the caller goes on with the tests."""
    if "--in-namespace" in argv:
        at = argv.index("--in-namespace")
        original = int(argv[at + 1])
        del argv[at:at + 2]
        if harness.net_namespace_id() == original:
            raise SystemExit("still in the original network namespace; refusing to run")
        _state["original"] = original
        harness._namespace["original"] = original
        harness._check_interfaces({"lo"})
        harness._ip("link", "set", "lo", "up")
        harness._namespace["verified"] = True
        return None
    return harness.run_again_in_namespace(sys.argv[0], argv)


def ip(*words):
    harness.require_private_network()
    return harness._ip(*words)


def ip_batch(commands):
    """Runs many "ip" commands, one a line, in one go."""
    harness.require_private_network()
    result = subprocess.run([harness._ip_command(), "-batch", "-"], input=commands, text=True,
                            capture_output=True)
    if result.returncode != 0:
        raise Failure("ip -batch failed: %s" % result.stderr.strip())


class Link:
    """One veth pair: name on the computer's side with host/prefix (or as a
    port of a bridge), and name + "d" in the device's namespace with
    device/prefix."""

    def __init__(self, name, host, device, up=True, default_route=None, bridge=None, prefix=24):
        self.name = name
        self.peer = name + "d"
        self.host = host
        self.device = device
        self.prefix = prefix
        self.up = up
        self.bridge = bridge
        ip("link", "add", name, "type", "veth", "peer", "name", self.peer)
        if bridge is not None:
            # A port of a bridge that holds the computer's address instead.
            ip("link", "set", name, "master", bridge)
        else:
            ip("addr", "add", "%s/%d" % (host, prefix), "dev", name)
        if up:
            ip("link", "set", name, "up")
        if default_route:
            # The limited broadcast of the tool's own discovery follows the
            # default route, as on a laptop whose first port has the gateway.
            ip("route", "add", "default", "via", default_route, "dev", name)

    def remove(self):
        subprocess.run([harness._ip_command(), "link", "del", self.name], capture_output=True)


class Device:
    """trelvo-devsim in a namespace of its own at the far end of a link, with
    the link's device address, any further addresses (ADDR/PREFIX) and any
    further "ip" commands (setup) run there once its link is up."""

    def __init__(self, devsim, link, folder, options=(), addresses=(), setup=()):
        harness.require_private_network()
        self.link = link
        _state["devices"] = _state.get("devices", 0) + 1
        base = os.path.join(folder, "device%d-%s" % (_state["devices"], link.name))
        self.ready = base + ".ready"
        self.log = base + ".log"
        self.capture = base + ".capture"
        self.store = base + ".store"
        moved = base + ".moved"
        unshare = harness.unshare_command()[0]
        ip_command = harness._ip_command()
        # The device's side waits until its end of the link has been moved
        # in, gives it the device's address, brings it up and becomes the
        # device once the kernel passes traffic through it: with the far end
        # up it has a carrier at once, but its operational state, and with it
        # the queue that sends, follows a moment later (more on a loaded
        # machine), and what is sent before that is dropped. A link whose far
        # end is down has no carrier and is not waited for.
        script = ("while [ ! -e %(moved)s ]; do sleep 0.01; done; "
                  "%(ip)s link set lo up && %(ip)s addr add %(address)s/%(prefix)d dev %(peer)s && "
                  "%(more)s%(ip)s link set %(peer)s up && "
                  "while %(ip)s -o link show dev %(peer)s | grep LOWER_UP | grep -qv ' state UP '; "
                  "do sleep 0.01; done && %(setup)sexec \"$@\"" % {
                      "more": "".join("%s addr add %s dev %s && " % (
                          shlex.quote(ip_command), more, link.peer) for more in addresses),
                      "setup": "".join("%s %s && " % (shlex.quote(ip_command), words)
                                       for words in setup),
                      "moved": shlex.quote(moved), "ip": shlex.quote(ip_command),
                      "address": link.device, "prefix": link.prefix, "peer": link.peer})
        self.command = [devsim, *options, "--ready", self.ready, "--log", self.log,
                        "--capture", self.capture, "--store", self.store]
        self.stderr = open(base + ".stderr", "wb")
        self.process = subprocess.Popen([unshare, "-n", "sh", "-c", script, "sh", *self.command],
                                        stdin=subprocess.DEVNULL, stdout=self.stderr,
                                        stderr=self.stderr)
        own = harness.net_namespace_id()
        deadline = time.monotonic() + 10
        while True:
            try:
                theirs = os.stat("/proc/%d/ns/net" % self.process.pid).st_ino
            except OSError:
                theirs = own
            if theirs != own:
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Failure("the device's namespace was not made: %s" % self.read_stderr())
            time.sleep(0.01)
        ip("link", "set", link.peer, "netns", str(self.process.pid))
        open(moved, "w").close()

    def wait_ready(self, seconds=10.0):
        deadline = time.monotonic() + seconds
        while not os.path.exists(self.ready):
            if self.process.poll() is not None:
                raise Failure("the device on %s ended before it was ready: %s%s"
                              % (self.link.name, self.read_stderr(), self.read_log()))
            if time.monotonic() > deadline:
                raise Failure("the device on %s was not ready after %.0f s"
                              % (self.link.name, seconds))
            time.sleep(0.01)
        if self.link.up:
            # The computer's side of the link, as the device's side above.
            harness.wait_until_carrying([self.link.name] + [self.link.bridge] * bool(
                self.link.bridge))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()

    def read_log(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def read_stderr(self):
        try:
            with open(self.stderr.name, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def requests(self):
        """The discovery requests the device heard, as their log lines."""
        return [line for line in self.read_log().splitlines()
                if line.startswith("discovery request from ")]


def bridge(name, host, default_route=None):
    """A bridge on the computer's side with host/24: one segment for several
    links' devices. Returns an object whose remove() removes it."""
    ip("link", "add", name, "type", "bridge")
    ip("addr", "add", host + "/24", "dev", name)
    ip("link", "set", name, "up")
    if default_route:
        ip("route", "add", "default", "via", default_route, "dev", name)

    class Bridge:
        def remove(self):
            subprocess.run([harness._ip_command(), "link", "del", name], capture_output=True)
    return Bridge()


class Capture:
    """dumpcap on one interface of the computer (any: all of them) into a
    file, from start() until stop(). probe is an address that datagrams
    reach by that interface (its broadcast address, or 127.0.0.1 for any)."""

    def __init__(self, folder, interface, probe):
        self.path = os.path.join(folder, "capture-%s.pcapng" % interface)
        self.interface = interface
        self.probe = probe
        self.process = None
        self.log = None

    def start(self):
        harness.require_private_network()
        dumpcap = shutil.which("dumpcap")
        if dumpcap is None:
            raise Skipped("dumpcap is not installed (package tshark)")
        self.log = open(self.path + ".log", "wb")
        self.process = subprocess.Popen([dumpcap, "-q", "-i", self.interface, "-w", self.path],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log)
        # dumpcap says "Capturing on" before packets really reach it, so it
        # counts as started once a probe datagram (UDP port 9, discarded)
        # sent to the given address shows in the file.
        self.wait_for_probe("start capturing")

    def wait_for_probe(self, what):
        """Sends probe datagrams, each with a text of this wait's own, until
        the file holds one of them. A probe of an earlier wait that dumpcap
        writes late (a loaded machine sends several before the first shows)
        does not count: it was sent before what this wait is for."""
        token = "capture probe %s" % os.urandom(8).hex()
        deadline = time.monotonic() + 30
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        try:
            while not self.holds(token):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.end()
                    raise Failure("dumpcap did not %s: %s" % (what,
                                                               self.read_log().decode("latin-1")))
                probe.sendto(token.encode(), (self.probe, 9))
                time.sleep(0.1)
        finally:
            probe.close()

    def holds(self, token):
        """Whether the file holds a probe datagram with the text so far."""
        if not os.path.exists(self.path):
            return False
        result = subprocess.run(["tshark", "-n", "-r", self.path, "-Y",
                                 'udp.dstport == 9 && frame contains "%s"' % token],
                                capture_output=True, text=True)
        return bool(result.stdout.strip())

    def stop(self):
        """Ends the capture once what was sent has been written: a probe
        sent now is written after everything sent before it."""
        if self.process is None:
            return
        self.wait_for_probe("write the capture")
        self.end()

    def end(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        self.log.close()

    def read_log(self):
        try:
            with open(self.path + ".log", "rb") as f:
                return f.read()
        except OSError:
            return b""


def run(command, folder, limit):
    """Runs a program with nothing on its standard input and no terminal;
    returns its exit status, standard output, standard error and seconds."""
    return harness.run_detached(command, folder, limit, what=command[0])
