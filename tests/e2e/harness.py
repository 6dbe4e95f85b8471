"""Runs one end-to-end case: the real tool against the simulated device.

A case names the command line, the image file, the devices that take part,
where the tool's output goes (a pipe unless said otherwise) and everything the
run must leave behind: the exact console text after the banner (as the screen
shows it, for output on a terminal), the bytes each device received on its
flash connection, the image it stored, the discovery requests it heard and,
for some cases, how long the run may take. The tool's exit status must be 0 in every case.

Any case that starts a device or lets the tool reach the network runs only in
a private network namespace that this module has made and checked itself, so
that no packet can reach the machine's real network.
"""

import fcntl
import os
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass
from typing import Optional, Tuple, Union

SKIP = 77

# Set to 1, this keeps every case's folder, with the image, the device logs
# and what each device received and stored, and prints its path.
KEEP_VARIABLE = "TRELVO_KEEP_CASE_DIRS"

BLOCK = 256
PROMPT = "Press any key to continue\n"
IMAGE_NAME = "image.bin"
# Where every image for the device carries its signature.
SIGNATURE_OFFSET = 0x37

# The network a case runs in. LOCAL cases never mean to touch the network:
# they get a namespace with only lo, or none where none can be made. LAN
# cases get lo and a veth pair whose default route carries the limited
# broadcast, so that a device's discovery side hears any request the tool
# sends, also in the cases where it must send none.
LOCAL = "local"
LAN = "lan"

# The tool's broadcast leaves from 10.0.0.1, the first address of the host
# side of the veth pair. The second one is where a simulated device listens
# and what it announces, so that the tool flashes the device it found.
LAN_DEVICE_ADDRESS = "10.0.0.200"
LAN_SETUP = (
    "link add v0 type veth peer name v1",
    "addr add 10.0.0.1/24 dev v0",
    "addr add 10.0.0.200/24 dev v0",
    "link set v0 up",
    "link set v1 up",
    "route add default via 10.0.0.254 dev v0",
)

# LWIP cases get lo and a bridge that stands for the Ethernet segment of the
# embedded-stack devices: the kernel's side has 10.0.0.1 on the bridge, and
# each lwIP device sits behind a TAP interface of its own (tap0, tap1) that is
# a port of the bridge, with its own address and MAC address in the device
# program. The default route through the bridge carries the limited
# broadcast to every TAP interface at link level.
LWIP = "lwip"
LWIP_TAPS = ("tap0", "tap1")
LWIP_SETUP = (
    "link add br0 type bridge",
    "addr add 10.0.0.1/24 dev br0",
    "link set br0 up",
) + tuple(command for tap in LWIP_TAPS for command in (
    "tuntap add dev %s mode tap" % tap,
    "link set %s master br0" % tap,
    "link set %s up" % tap,
)) + (
    "route add default via 10.0.0.254 dev br0",
)

# A new namespace holds lo and, when the matching kernel modules are loaded,
# the fallback device of each tunnel driver. Those stay down and carry nothing.
FALLBACK_TUNNELS = {"tunl0", "sit0", "ip6tnl0", "gre0", "gretap0", "erspan0",
                    "ip_vti0", "ip6_vti0", "ip6gre0"}

DISCOVERY_REQUEST_HEX = "43213039" + "00" * 16

# What a device took in beyond the bytes it must have received (Device.taken).
TAKEN_NONE = "none"
TAKEN_ALL = "all"
TAKEN_SOME = "some"

# Where the tool's standard output goes (Case.output). On a pipe (the
# default) or in a file the bytes are compared as they are. On a terminal
# they are compared as the screen shows them. A pipe whose reader has gone,
# the full device /dev/full and a closed descriptor 1 take nothing in; those
# cases compare no text (their stdout is None) and check that the update went
# through all the same.
OUTPUT_PIPE = "pipe"
OUTPUT_FILE = "file"
OUTPUT_TERMINAL = "terminal"
OUTPUT_DEAD_PIPE = "dead-pipe"
OUTPUT_FULL = "full"
OUTPUT_CLOSED = "closed"
# A terminal that is the tool's controlling terminal and hangs up in the
# middle of the upload, as when an ssh connection drops; the case compares no
# text (its stdout is None).
OUTPUT_HUNG_UP = "hung-up-terminal"

BANNER = re.compile(
    rb"Trelvo Firmware Update Utility\.   "
    rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4} "
    rb"([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\n\n")


@dataclass(frozen=True)
class Device:
    """One simulated device and what it must have seen by the end of the run.

    login is the password the flash connection must have carried, or None when
    the device must not have been connected to at all. size is the number the
    size line must have announced, or None when the run ends before it. blocks
    is how many blocks of the padded image must have arrived; the stored image
    must be exactly those blocks. requests is the number of discovery requests
    the device must have heard, and replies, when given, the number of
    datagrams it must have sent back as replies. logged is lines that its log
    must hold, each as a whole line.

    rows is how many of the three login rows must have arrived, for a device
    that ends the session before it has read them all. taken says what the
    device took in of the bytes the tool sent after the expected ones (the
    rest of the login rows, or, once the size line has been read, the block
    after the last one stored): TAKEN_NONE, none of them; TAKEN_ALL, all of
    them, as a device that has closed the connection or gone silent reads on
    and throws away whatever arrives; TAKEN_SOME, any leading part, none and
    all included, as a device that resets the connection loses what it has
    not read yet, and how much that is depends on how the tool's segments
    happened to arrive. Blocks taken in this way are never stored.
    """
    options: Tuple[str, ...] = ()
    login: Optional[str] = None
    size: Optional[int] = None
    blocks: int = 0
    requests: int = 0
    replies: Optional[int] = None
    logged: Tuple[str, ...] = ()
    rows: int = 3
    taken: str = TAKEN_NONE


@dataclass(frozen=True)
class Case:
    name: str
    args: Tuple[str, ...]
    # The exact output after the banner, or a tuple of the exact outputs
    # that are all right: for a case whose outcome depends on where the
    # network stack's buffers happen to fill, one text for each place.
    stdout: Union[str, Tuple[str, ...], None]
    network: str = LAN
    image: Optional[int] = None            # bytes in image.bin; None: no file
    signature_at: int = SIGNATURE_OFFSET
    # Bytes that image.bin holds after the image: none of them may reach a
    # device, which must store the image alone when it stores anything.
    tail: bytes = b""
    # image.bin as a FIFO that holds the image (at most what a pipe buffers)
    # and is kept open for writing while the tool runs, so that the tool's
    # reads never see its end.
    fifo: bool = False
    # strace options (its fault injection) to run the tool under; "{image}"
    # stands for the absolute path of image.bin. Only the Linux program's own
    # system calls can be aimed at, so these cases are named "strace.<case>"
    # and run for it alone.
    strace: Tuple[str, ...] = ()
    devices: Tuple[Device, ...] = ()
    setup: Tuple[str, ...] = ()           # further "ip" commands for this case
    min_seconds: Optional[float] = None
    max_seconds: Optional[float] = None
    # What the time bounds stand for (a limit of the tool, a wait of the
    # exchange), named by the failure when a run misses them.
    bound: Optional[str] = None
    limit: float = 15.0                    # the tool is killed after this long
    output: str = OUTPUT_PIPE
    # With the output on a terminal: a line that must be on the screen before
    # the first device has acknowledged block 0, so that output held back
    # until a line end shows.
    shown_before_ack: Optional[str] = None
    # The device's own bytes in the expected output, such as a closing text
    # with line ends in it: the Windows program writes them as they came,
    # while each line end of its own messages is CR LF (see windows_text).
    device_text: Optional[str] = None
    # With the output on a terminal: the terminal is also the native tool's
    # controlling one, so that its closing prompt waits for a key as Wine's
    # console always does. While it waits the tool must hold the image file
    # no longer, and every device must see its connection closed (its log's
    # "end" line) before the key is typed.
    prompt_waits: bool = False
    # Seconds by which the tool's wait for its connection is held up, so
    # that a device that resets the connection at once always does so inside
    # that wait: strace delays the poll the native tool waits in, and under
    # Wine the connect of the wineserver, which answers the program's wait.
    slow_connect_wait: float = 0.0

    def worst_seconds(self):
        """The longest a correct run of this case may take, start-up included."""
        return int(self.limit) + 10


def progress(address, percents):
    """The progress line as the console shows it, from the percentages drawn.

    The line starts with the address and seven blanks; each percentage steps
    back over the previous one with five backspaces. The line ends when the
    last percentage is drawn.
    """
    line = "Updating %s       " % address
    for percent in percents:
        line += "\b\b\b\b\b%3d %%" % percent
    return line + "\n"


def login_row_list(password):
    """The request row, the password line and the command line, in order."""
    return [b"GET /Program.htm\r\n\r\n", password.encode("latin-1") + b"\r\n", b"Flash\r\n"]


def login_rows(password):
    return b"".join(login_row_list(password))


def make_image(size, signature, signature_at):
    """An image of the given size whose bytes are never zero, so that the
    zero padding of the last block can be told from the file's own bytes."""
    data = bytearray((i * 37 % 255) + 1 for i in range(size))
    end = min(size, signature_at + len(signature))
    data[signature_at:end] = signature[:end - signature_at]
    return bytes(data)


def padded(image):
    blocks = (len(image) + BLOCK - 1) // BLOCK
    return image + bytes(blocks * BLOCK - len(image))


class Failure(Exception):
    pass


class Overran(Failure):
    """The tool was still running at the case's time limit and was killed."""


class Skipped(Exception):
    pass


def in_ci():
    return os.environ.get("CI", "").lower() == "true"


# ---------------------------------------------------------------------------
# The private network namespace.

# Set once the process has checked that it runs in a namespace of its own
# making; every step that can put traffic on a network insists on it.
_namespace = {"original": None, "verified": False}


def net_namespace_id():
    return os.stat("/proc/self/ns/net").st_ino


def require_private_network():
    if not _namespace["verified"] or net_namespace_id() == _namespace["original"]:
        raise Failure("refusing to touch the network outside the private namespace")


def _ip_command():
    found = shutil.which("ip") or shutil.which("ip", path="/usr/sbin:/sbin")
    if found is None:
        raise Failure("the 'ip' command (iproute2) is not installed")
    return found


def _ip(*words):
    result = subprocess.run([_ip_command(), *words], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure("ip %s failed: %s" % (" ".join(words), result.stderr.strip()))
    return result.stdout


def _interfaces():
    """Interface name -> whether it is up, in the current namespace."""
    found = {}
    for line in _ip("-o", "link", "show").splitlines():
        parts = line.split(":", 2)
        if len(parts) < 3:
            continue
        name = parts[1].strip().split("@")[0]
        flags = parts[2].split(">")[0]
        found[name] = "UP" in flags.split("<")[-1].split(",")
    return found


def _check_interfaces(expected):
    for name, up in _interfaces().items():
        if name in expected:
            continue
        if name in FALLBACK_TUNNELS and not up:
            continue
        raise Failure("unexpected interface %r in the namespace" % name)


def unshare_command():
    """The command prefix that runs a program in a new network namespace, or
    raises Failure with the reason it cannot be done here. Root needs no user
    namespace, and must not ask for one: the kernel refuses it to a chrooted
    process. A normal user needs one (-r) to make the network namespace."""
    unshare = shutil.which("unshare") or shutil.which("unshare", path="/usr/bin:/bin")
    if unshare is None:
        raise Failure("cannot make a private network namespace: the 'unshare' command "
                      "(util-linux) is not installed")
    command = [unshare, "-n"] if os.geteuid() == 0 else [unshare, "-rn"]
    probe = subprocess.run([*command, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise Failure("cannot make a private network namespace: unshare %s: %s"
                      % (command[1], probe.stderr.strip() or "exit status %d" % probe.returncode))
    return command


def _name_servers():
    """The IPv4 name servers that the machine's resolver would ask."""
    found = []
    try:
        with open("/etc/resolv.conf") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver" and re.fullmatch(
                        r"\d+\.\d+\.\d+\.\d+", words[1]):
                    found.append(words[1])
    except OSError:
        pass
    return found


def _refuse_name_servers():
    """Makes every look-up that goes to a name server fail at once. Programs
    look names up by themselves (Wine looks up the host's own name on each
    start), and whether the machine's hosts file answers that is not the
    test's business; where it does not, the query would leave by the case's
    default route, nothing would answer it, and the program would wait
    seconds for a time-out. Name servers on loopback need nothing: nothing
    listens there in the namespace, so they are refused anyway."""
    for address in dict.fromkeys(_name_servers()):
        if not address.startswith("127."):
            _ip("route", "add", "unreachable", address + "/32")


def enter_private_network(original, network, devsim=""):
    """Called in the re-executed runner: checks that this is a namespace of
    its own, fresh and empty, and builds the network the case needs."""
    _namespace["original"] = original
    if net_namespace_id() == original:
        raise Failure("still in the original network namespace; refusing to run")
    _check_interfaces({"lo"})
    _ip("link", "set", "lo", "up")
    expected = {"lo"}
    if network == LAN:
        for command in LAN_SETUP:
            _ip(*command.split())
        _refuse_name_servers()
        expected |= {"v0", "v1"}
    elif network == LWIP:
        _build_lwip_network(devsim)
        expected |= {"br0", *LWIP_TAPS}
    _check_interfaces(expected)
    _namespace["verified"] = True


def _build_lwip_network(devsim):
    # Only a build without lwIP may skip its cases: where the stack is built,
    # a machine without TAP interfaces would otherwise hide every lwIP case.
    if not os.path.exists("/dev/net/tun"):
        why = "no /dev/net/tun: the lwIP device needs a TAP interface"
        if devsim and "lwip" in device_stacks(devsim):
            raise Failure(why + ", and trelvo-devsim was built with lwIP")
        raise Skipped(why)
    for command in LWIP_SETUP:
        _ip(*command.split())


def _link_carries(line, bridged):
    """Whether one line of "ip -o -d link show" is a link that carries
    traffic: its carrier is on, the kernel has finished bringing it up
    (operational state UP; until then its queue drops whatever is sent by it)
    and, as the port of a bridge, the bridge forwards through it."""
    if "LOWER_UP" not in line.split(">")[0] or " state UP " not in line:
        return False
    return not bridged or " bridge_slave state forwarding " in line


def wait_until_carrying(names, seconds=10.0):
    """Waits until each of the links named carries traffic. A link that was
    just made, or whose far end was just opened, takes a moment (more on a
    loaded machine) before the kernel passes anything through it."""
    require_private_network()
    deadline = time.monotonic() + seconds
    while True:
        lines = {}
        for name in names:
            result = subprocess.run([_ip_command(), "-o", "-d", "link", "show", "dev", name],
                                    capture_output=True, text=True)
            lines[name] = result.stdout.strip()
        waiting = [name for name in names
                   if not _link_carries(lines[name], " bridge_slave " in lines[name])]
        if not waiting:
            return
        if time.monotonic() > deadline:
            raise Failure("after %.0f s, these links carry no traffic yet: %s"
                          % (seconds, "; ".join(lines[name] for name in waiting)))
        time.sleep(0.01)


def device_stacks(devsim):
    """The stacks that this build of trelvo-devsim can run on."""
    result = subprocess.run([devsim, "--stacks"], capture_output=True, text=True)
    return set(result.stdout.split())


def require_device_stacks(devsim, devices):
    """Skips a case whose devices ask for a stack the device program was
    built without (lwIP needs liblwip-dev when it is built)."""
    wanted = {device.options[device.options.index("--stack") + 1]
              for device in devices if "--stack" in device.options}
    if not wanted:
        return
    missing = wanted - device_stacks(devsim)
    if missing:
        raise Skipped("trelvo-devsim was built without the %s stack (install liblwip-dev "
                      "and build again)" % ", ".join(sorted(missing)))


# ---------------------------------------------------------------------------
# Running the programs.

class DeviceProcess:
    """One trelvo-devsim with its files in the case's folder."""

    def __init__(self, devsim, device, folder, index):
        require_private_network()
        self.device = device
        base = os.path.join(folder, "device%d" % index)
        self.ready = base + ".ready"
        self.capture = base + ".capture"
        self.store = base + ".store"
        self.log = base + ".log"
        command = [devsim, *device.options, "--ready", self.ready, "--capture", self.capture,
                   "--store", self.store, "--log", self.log]
        self.command = command
        self.stderr = open(base + ".stderr", "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)

    def wait_ready(self, seconds=10.0):
        deadline = time.monotonic() + seconds
        while not os.path.exists(self.ready):
            if self.process.poll() is not None:
                raise Failure("the device ended before it was ready (status %d):\n%s"
                              % (self.process.returncode, self.read_log()))
            if time.monotonic() > deadline:
                raise Failure("the device was not ready after %.0f s" % seconds)
            time.sleep(0.01)

    def finish(self):
        """Lets a device whose session is over end by itself, stops the rest
        with SIGTERM, and returns its exit status."""
        if "--no-tcp" not in self.device.options and self.device.login is not None:
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the device did not stop on SIGTERM")
        finally:
            self.stderr.close()
        return self.process.returncode

    def stop_now(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()

    def read(self, path):
        """The file's bytes, or None when there is no such file."""
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def read_log(self):
        log = self.read(self.log)
        return "(no log file)\n" if log is None else log.decode("latin-1")


def run_detached(command, folder, limit, what="the tool"):
    """Runs a program in a session of its own, with no controlling terminal
    and nothing on its standard input, so that trelvo's closing key wait ends
    at once. Returns the exit status, standard output, standard error and the
    seconds the run took."""
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise Overran("%s was still running after %.0f s; its output so far: %r"
                      % (what, limit, out))
    return process.returncode, out, err, time.monotonic() - started


def run_tool(command, folder, limit):
    """Runs the tool as run_detached does. Returns the exit status, standard
    output and the seconds the run took."""
    status, out, err, elapsed = run_detached(command, folder, limit)
    if err:
        sys.stdout.write("tool stderr: %r\n" % err)
    return status, out, elapsed


# ---------------------------------------------------------------------------
# Output that is not a pipe.

# The size the terminal announces; Wine draws its console in it.
SCREEN_ROWS = 25
SCREEN_COLUMNS = 80


def standard_descriptors_misused(pid, folder):
    """What the process's standard descriptors lead to that output must never
    reach: a socket, or the image file."""
    found = set()
    for fd in (0, 1, 2):
        try:
            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:") or target == os.path.join(folder, IMAGE_NAME):
            found.add("descriptor %d was %s" % (fd, target))
    return found


def run_tool_with_output(output, command, folder, limit, watch=False):
    """Runs the tool as run_tool does, with standard output in a file, on a
    pipe whose reader has gone, on /dev/full or closed. Returns the exit
    status, the file's bytes (empty for the others), the seconds taken and,
    with watch, what the tool's own standard descriptors led to while it ran
    that no output may reach (see standard_descriptors_misused)."""
    path = os.path.join(folder, "stdout")
    close_stdout = None
    if output == OUTPUT_FILE:
        stdout = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    elif output == OUTPUT_DEAD_PIPE:
        reader, stdout = os.pipe()
        os.close(reader)
    elif output == OUTPUT_FULL:
        stdout = os.open("/dev/full", os.O_WRONLY)
    elif output == OUTPUT_CLOSED:
        stdout = None

        def close_stdout():
            os.close(1)
    else:
        raise Failure("unknown output %r" % output)
    started = time.monotonic()
    with open(os.path.join(folder, "stderr"), "wb") as err:
        try:
            process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                       stdout=stdout, stderr=err, start_new_session=True,
                                       preexec_fn=close_stdout)
        finally:
            if stdout is not None:
                os.close(stdout)
        misused = set()
        while watch and process.poll() is None and time.monotonic() < started + limit:
            misused |= standard_descriptors_misused(process.pid, folder)
            time.sleep(0.005)
        try:
            status = process.wait(timeout=max(0.1, started + limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise Overran("the tool was still running after %.0f s" % limit)
    elapsed = time.monotonic() - started
    with open(os.path.join(folder, "stderr"), "rb") as err:
        said = err.read()
    if said:
        sys.stdout.write("tool stderr: %r\n" % said)
    out = b""
    if output == OUTPUT_FILE:
        with open(path, "rb") as f:
            out = f.read()
    return status, out, elapsed, sorted(misused)


# The block whose acknowledgement hangs up the terminal of OUTPUT_HUNG_UP.
HANG_UP_AFTER_BLOCK = 16


def run_tool_on_hung_up_terminal(command, folder, limit, acknowledged, last_block):
    """Runs the tool in a session of its own whose controlling terminal is a
    pseudo-terminal holding its standard input and output, as a login over
    ssh gives it, and closes the terminal's master side, as a dropped
    connection or a closed terminal window does, once the device has
    acknowledged block HANG_UP_AFTER_BLOCK. acknowledged(block) tells whether
    the device has acknowledged that block; the hang-up must come before
    last_block is. Returns the exit status, no output and the seconds taken."""
    master, slave = os.openpty()

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    started = time.monotonic()
    try:
        with open(os.path.join(folder, "stderr"), "wb") as err:
            process = subprocess.Popen(command, cwd=folder, stdin=slave, stdout=slave,
                                       stderr=err, preexec_fn=controlling_terminal)
    finally:
        os.close(slave)
    try:
        # The screen is read until then, so that the tool never waits for
        # room on it.
        while not acknowledged(HANG_UP_AFTER_BLOCK):
            if process.poll() is not None:
                raise Failure("the tool ended (status %d) before the device acknowledged "
                              "block %d" % (process.returncode, HANG_UP_AFTER_BLOCK))
            if time.monotonic() > started + limit:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise Failure("the device had not acknowledged block %d after %.0f s"
                              % (HANG_UP_AFTER_BLOCK, limit))
            if select.select([master], [], [], 0.01)[0]:
                try:
                    os.read(master, 4096)
                except OSError:
                    pass
        if acknowledged(last_block):
            raise Failure("the upload was over before the terminal hung up; the device "
                          "must take longer over each block")
    finally:
        os.close(master)
    try:
        status = process.wait(timeout=max(1.0, started + limit - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise Failure("the tool was still running %.0f s after it started" % limit)
    elapsed = time.monotonic() - started
    with open(os.path.join(folder, "stderr"), "rb") as err:
        said = err.read()
    if said:
        sys.stdout.write("tool stderr: %r\n" % said)
    return status, b"", elapsed


def render(data):
    """The lines a terminal shows after receiving these bytes, and a list of
    whatever in them did more than place plain text: escape sequences other
    than the few that only move the cursor or clear (Wine draws its console
    with those), control characters other than CR, LF and backspace, and
    bytes outside ASCII. A line feed also returns the carriage, as the
    terminal's output processing makes it do."""
    lines = [[]]
    row = column = 0
    findings = []

    def line(number):
        while len(lines) <= number:
            lines.append([])
        return lines[number]

    i = 0
    while i < len(data):
        byte = data[i]
        i += 1
        if byte == 0x1b and data[i:i + 1] == b"[":
            start = i - 1
            end = i + 1
            while end < len(data) and 0x20 <= data[end] <= 0x3f:
                end += 1
            if end >= len(data):
                findings.append("an unfinished escape sequence %r" % data[start:])
                break
            parameters, final = data[i + 1:end].decode("latin-1"), chr(data[end])
            i = end + 1
            numbers = [int(p) if p.isdigit() else 0 for p in parameters.split(";")]
            count = max(numbers[0], 1)
            if final == "C" and parameters.isdigit():
                column += count
            elif final == "D" and parameters.isdigit():
                column = max(0, column - count)
            elif final in "Hf" and re.fullmatch(r"(\d+(;\d+)?)?", parameters):
                row = max(numbers[0], 1) - 1
                column = max(numbers[1] if len(numbers) > 1 else 1, 1) - 1
            elif final == "K" and parameters in ("", "0"):
                del line(row)[column:]
            elif final == "J" and parameters == "2":
                lines = [[]]
            elif final in "hl" and parameters == "?25":
                pass  # the cursor hidden and shown while Wine draws
            elif final == "m" and parameters in ("", "0"):
                pass
            else:
                findings.append("the escape sequence %r" % data[start:i])
        elif byte == 0x1b:
            findings.append("ESC followed by %r" % data[i:i + 8])
        elif byte == 0x0d:
            column = 0
        elif byte == 0x0a:
            row += 1
            column = 0
        elif byte == 0x08:
            column = max(0, column - 1)
        elif 0x20 <= byte <= 0x7e:
            cells = line(row)
            cells.extend(" " * (column + 1 - len(cells)))
            cells[column] = chr(byte)
            column += 1
        else:
            findings.append("the byte 0x%02x" % byte)
    text = ["".join(cells).rstrip() for cells in lines]
    while text and text[-1] == "":
        text.pop()
    return text, findings


def screen_of(text):
    """The lines that the given output shows on a terminal."""
    return render(text.encode("latin-1").replace(b"\n", b"\r\n"))[0]


def run_tool_on_terminal(command, folder, limit, shown=None, acknowledged=None, waiting=None,
                         controlling=False):
    """Runs the tool with standard input and output on a pseudo-terminal of
    its own that is not its controlling terminal, and reads the screen.

    The Linux program then has no terminal to wait for a key at and ends at
    once, unless the terminal is made its controlling one (controlling).
    Wine gives a program on a terminal a console that reads its keys from
    standard input. Either way a key is typed once the prompt is on the
    screen; waiting(pid), when given, is called just before that.
    When a line to watch for is given, acknowledged() tells, at the moment
    the line first shows, whether the device has already answered.

    Returns the exit status, the screen's bytes, the seconds taken and True
    or False for the watched line (None when it never showed)."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", SCREEN_ROWS, SCREEN_COLUMNS, 0, 0))
    # The key typed for Wine must not show on the screen when nobody reads it.
    mode = termios.tcgetattr(slave)
    mode[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, mode)
    started = time.monotonic()
    try:
        with open(os.path.join(folder, "stderr"), "wb") as err:
            process = subprocess.Popen(
                command, cwd=folder, stdin=slave, stdout=slave, stderr=err,
                start_new_session=True,
                preexec_fn=(lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if controlling else None)
    finally:
        os.close(slave)
    screen = b""
    typed = False
    early = None
    try:
        while True:
            left = started + limit - time.monotonic()
            if left <= 0:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise Overran("the tool was still running after %.0f s; the screen so far: %r"
                              % (limit, screen))
            if not select.select([master], [], [], min(left, 0.1))[0]:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                chunk = b""  # every holder of the terminal has closed it
            if not chunk:
                break
            screen += chunk
            lines = render(screen)[0]
            if shown is not None and early is None and shown in lines:
                early = not acknowledged()
            if not typed and PROMPT.rstrip("\n") in lines:
                typed = True
                if waiting is not None:
                    waiting(process.pid)
                try:
                    os.write(master, b"k")
                except OSError:
                    pass
        try:
            status = process.wait(timeout=max(1.0, started + limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise Overran("the tool was still running after its screen closed")
    finally:
        os.close(master)
    elapsed = time.monotonic() - started
    with open(os.path.join(folder, "stderr"), "rb") as err:
        said = err.read()
    if said:
        sys.stdout.write("tool stderr: %r\n" % said)
    return status, screen, elapsed, early


def compare_screen(expected, screen, exact, problems):
    """The screen must show the banner and then exactly the lines that the
    expected output shows, and nothing on it may be more than text. With
    exact, the bytes must be the expected ones, each line end as the
    terminal passes it on (CR LF)."""
    lines, findings = render(screen)
    for finding in findings:
        problems.append("the terminal received %s" % finding)
    banner = BANNER.pattern.decode("latin-1").replace("\\n", "")
    if not lines or not re.fullmatch(banner, lines[0]) or lines[1:2] != [""]:
        problems.append("the screen does not start with the banner: %r" % lines[:2])
    elif lines[2:] != screen_of(expected):
        problems.append("the screen after the banner differs:\n  expected %r\n  actual   %r"
                        % (screen_of(expected), lines[2:]))
    if exact:
        compare_stdout(expected, screen.replace(b"\r\n", b"\n"), problems)


# ---------------------------------------------------------------------------
# Comparing.

def _first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare_bytes(what, expected, actual, problems):
    if expected == actual:
        return
    at = _first_difference(expected, actual)
    window = slice(max(0, at - 16), at + 32)
    problems.append("%s differs at byte %d (expected %d bytes, got %d)\n"
                    "  expected ...%r...\n  actual   ...%r..."
                    % (what, at, len(expected), len(actual), expected[window], actual[window]))


def windows_text(text, device_text=None):
    """The output as the Windows program writes it: each line end of its own
    messages as CR LF, the device's bytes (the last place they appear) as
    they came."""
    if device_text:
        before, found, after = text.rpartition(device_text)
        if found:
            return windows_text(before) + device_text + windows_text(after)
    return text.replace("\n", "\r\n")


def compare_stdout(expected, out, problems, crlf=False, device_text=None):
    """With crlf, the output must be the Windows form of the expected text,
    byte for byte, so that a line end without its CR and a CR doubled in
    front of the device's LF both show."""
    banner = re.compile(BANNER.pattern.replace(rb"\n", rb"\r\n")) if crlf else BANNER
    match = banner.match(out)
    if match is None:
        problems.append("the output does not start with the banner:\n  actual   %r"
                        % out[:120])
        return
    rest = out[match.end():]
    wanted = [expected] if isinstance(expected, str) else list(expected)
    if crlf:
        wanted = [windows_text(text, device_text) for text in wanted]
    wanted = [text.encode("latin-1") for text in wanted]
    if rest not in wanted:
        shown = "".join("  expected %r\n" % text for text in wanted[:2])
        if len(wanted) > 2:
            shown += "  (or one of %d more texts of that kind)\n" % (len(wanted) - 2)
        problems.append("the output after the banner differs:\n%s  actual   %r"
                        % (shown, rest))


def check_device(name, device, process, image, problems):
    whole = padded(image) if image is not None else b""
    sent = whole[:device.blocks * BLOCK]
    expected = b""
    following = b""
    if device.login is not None:
        rows = login_row_list(device.login)
        expected = b"".join(rows[:device.rows])
        if device.size is None:
            following = b"".join(rows[device.rows:])
        else:
            expected += b"%d\r\n" % device.size + sent
            following = whole[len(sent):len(sent) + BLOCK]
    if device.taken == TAKEN_ALL:
        expected += following
    if device.taken != TAKEN_SOME:
        following = b""
    # The device makes its store file only when a flash connection starts,
    # so a device that must have none may lack it; for any other device a
    # missing file is a finding of its own, never an empty file.
    for what, path, wanted, extra in (
            ("the bytes received", process.capture, expected, following),
            ("the stored image", process.store, sent, b"")):
        actual = process.read(path)
        if actual is None and device.login is None:
            actual = b""
        if actual is None:
            problems.append("%s: %s: no file %s (never connected to, or the case folder "
                            "was removed while the case ran)" % (name, what, path))
        elif extra and actual.startswith(wanted) and extra.startswith(actual[len(wanted):]):
            continue
        elif extra and len(actual) > len(wanted):
            compare_bytes("%s: %s (any leading part of the last %d bytes may be missing)"
                          % (name, what, len(extra)), wanted + extra, actual, problems)
        else:
            compare_bytes("%s: %s" % (name, what), wanted, actual, problems)

    requests = [line for line in process.read_log().splitlines()
                if line.startswith("discovery request from ")]
    if len(requests) != device.requests:
        problems.append("%s heard %d discovery requests, expected %d"
                        % (name, len(requests), device.requests))
    for line in requests:
        words = line.split()
        if words[-3:] != ["20", "bytes", DISCOVERY_REQUEST_HEX]:
            problems.append("%s: unexpected discovery request: %s" % (name, line))
    if device.replies is not None:
        replies = [line for line in process.read_log().splitlines()
                   if line.startswith("discovery reply to ")]
        if len(replies) != device.replies:
            problems.append("%s sent %d discovery replies, expected %d"
                            % (name, len(replies), device.replies))
    lines = process.read_log().splitlines()
    for wanted in device.logged:
        if wanted not in lines:
            problems.append("%s: no line %r in its log" % (name, wanted))


def strace_words(*words):
    """The words that run a program under strace with the given options,
    its own trace thrown away."""
    strace = shutil.which("strace")
    if strace is None:
        raise Failure("strace (package strace) is not installed")
    # LeakSanitizer cannot work in a traced process; a build with the
    # sanitizers has its leaks checked by every other case.
    sanitizer = os.environ.get("ASAN_OPTIONS", "")
    sanitizer = (sanitizer + ":" if sanitizer else "") + "detect_leaks=0"
    return [strace, "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=" + sanitizer, *words]


def strace_delaying(call, end, seconds):
    """The words that run a program with each of its calls of the given
    system call entered or left (end) the given seconds late, and nothing
    else changed."""
    return strace_words("--seccomp-bpf", "-e", "trace=" + call,
                        "-e", "inject=%s:delay_%s=%d" % (call, end, int(seconds * 1000000)))


# How long a device may take to see the connection closed once the prompt
# shows: the tool closed it before printing its last message.
CLOSE_SEEN_LIMIT = 5.0


def held_at_prompt(pid, folder, devices, native):
    """What the tool still holds while its closing prompt waits: the image
    file, among the descriptors of a native tool (behind Wine they are the
    prefix's programs'), and any device's connection, whose end the device
    has not logged within CLOSE_SEEN_LIMIT."""
    problems = []
    if native:
        image = os.path.join(folder, IMAGE_NAME)
        try:
            descriptors = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            descriptors = []
            problems.append("the tool did not wait at the closing prompt")
        for fd in descriptors:
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target == image:
                problems.append("while the closing prompt waited, descriptor %s of the tool "
                                "was the image file" % fd)
    deadline = time.monotonic() + CLOSE_SEEN_LIMIT
    for index, process in enumerate(devices):
        while not any(line.startswith("end ") for line in process.read_log().splitlines()):
            if time.monotonic() > deadline:
                problems.append("device %d had not seen its connection closed %.0f s after "
                                "the closing prompt showed" % (index, CLOSE_SEEN_LIMIT))
                break
            time.sleep(0.01)
    return problems


def time_bound(case, seconds):
    """One of the case's time bounds as a failure names it."""
    return "%.2f s" % seconds + (" (%s)" % case.bound if case.bound else "")


def run_case(case, trelvo, devsim, signature, tool_prefix=(), crlf=False, keep=False,
             work_dir=None, allowance=0.0, emulated=False):
    """Runs the case in a new folder under work_dir (default: the system's
    temporary folder) and returns a list of problems (empty when it passed).

    allowance is added to the case's upper time bounds and to its time limit,
    for a tool that takes longer to start (under an emulator, say); a slow
    start never makes a run shorter, so the lower bounds stay as they are.

    emulated says that the prefix is an emulator such as qemu-user, which
    runs the tool in the prefix's own process and passes its descriptors and
    its output through untouched; the checks of those then hold behind the
    prefix as they do without one.
    """
    exact = emulated or not tool_prefix
    if case.network != LOCAL or case.devices:
        require_private_network()
    if case.devices and not (devsim and os.access(devsim, os.X_OK)):
        raise Skipped("the simulated device is not built (--devsim %r)" % devsim)
    require_device_stacks(devsim, case.devices)
    for command in case.setup:
        _ip(*command.split())

    if work_dir is not None:
        os.makedirs(work_dir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="trelvo-e2e-%s-" % case.name, dir=work_dir)
    image = None
    feeder = None
    devices = []
    problems = []
    finished = False
    try:
        image_path = os.path.join(folder, IMAGE_NAME)
        if case.image is not None:
            image = make_image(case.image, signature, case.signature_at)
            if case.fifo:
                os.mkfifo(image_path)
                feeder = os.open(image_path, os.O_RDWR)
                os.write(feeder, image + case.tail)
            else:
                with open(image_path, "wb") as f:
                    f.write(image + case.tail)
        for index, device in enumerate(case.devices):
            devices.append(DeviceProcess(devsim, device, folder, index))
        for process in devices:
            process.wait_ready()
        if case.network == LWIP and case.devices:
            # Each lwIP device gives its TAP interface a carrier when it opens
            # it; the bridge passes nothing to it before the kernel has
            # brought the port up, which takes a moment on a loaded machine.
            wait_until_carrying(["br0", *(device.options[device.options.index("--tap") + 1]
                                          for device in case.devices
                                          if "--tap" in device.options)])

        command = [*tool_prefix, trelvo, *case.args]
        if case.slow_connect_wait and tool_prefix:
            # scripts/wine-env starts the wineserver behind these words. The
            # runner runs one case, so the setting ends with it.
            os.environ["WINE_ENV_SERVER_PREFIX"] = " ".join(
                strace_delaying("connect", "exit", case.slow_connect_wait))
        elif case.slow_connect_wait:
            command = [*strace_delaying("poll", "enter", case.slow_connect_wait), *command]
        if case.strace:
            command = [*strace_words(*(word.replace("{image}", image_path)
                                       for word in case.strace)), *command]
        early = None

        def waiting(pid):
            problems.extend(held_at_prompt(pid, folder, devices, native=exact))

        try:
            if case.output == OUTPUT_PIPE:
                status, out, elapsed = run_tool(command, folder, case.limit + allowance)
            elif case.output == OUTPUT_TERMINAL:
                status, out, elapsed, early = run_tool_on_terminal(
                    command, folder, case.limit + allowance, case.shown_before_ack,
                    lambda: "block 0 ack" in devices[0].read_log(),
                    waiting if case.prompt_waits else None,
                    controlling=case.prompt_waits and exact)
            elif case.output == OUTPUT_HUNG_UP:
                status, out, elapsed = run_tool_on_hung_up_terminal(
                    command, folder, case.limit + allowance,
                    lambda block: re.search(r"\bblock %d ack\b" % block, devices[0].read_log()),
                    case.devices[0].blocks - 1)
            else:
                # Only a tool that runs as its own process, natively or
                # emulated, has descriptors of its own; behind another prefix
                # they belong to the prefix's programs.
                status, out, elapsed, misused = run_tool_with_output(
                    case.output, command, folder, case.limit + allowance, watch=exact)
                problems.extend("while the tool ran, its %s: its output could reach it" % what
                                for what in misused)
        except Overran as why:
            # A case with an upper bound fails on that bound, by its name,
            # whether the run went on past it or for ever.
            if case.max_seconds is None:
                raise
            raise Failure("the run took more than %.0f s, expected at most %s; %s"
                          % (case.limit + allowance, time_bound(case, case.max_seconds + allowance),
                             why))

        for index, process in enumerate(devices):
            code = process.finish()
            if code != 0:
                said = process.read(process.stderr.name) or b""
                problems.append("device %d ended with status %d%s" % (
                    index, code, "; it said: %r" % said if said else ""))

        if crlf and case.output == OUTPUT_TERMINAL:
            # Wine's console ends every line it draws with CR LF; a bare LF
            # anywhere means the output was not written in text mode. Other
            # output is compared with its CRs below.
            bare = re.search(rb"(?<!\r)\n", out)
            if bare is not None:
                problems.append("a line end without CR at byte %d of the output: ...%r..."
                                % (bare.start(), out[max(0, bare.start() - 24):bare.end()]))
            out = out.replace(b"\r\n", b"\n")
        if status != 0:
            problems.append("the tool's exit status is %d, expected 0" % status)
        if case.output == OUTPUT_TERMINAL:
            compare_screen(case.stdout, out, exact, problems)
        elif case.stdout is not None:
            compare_stdout(case.stdout, out, problems, crlf, case.device_text)
        if case.shown_before_ack is not None and not early:
            problems.append("%r was not on the screen before the device acknowledged block 0"
                            % case.shown_before_ack)
        if case.min_seconds is not None and elapsed < case.min_seconds:
            problems.append("the run took %.2f s, expected at least %s"
                            % (elapsed, time_bound(case, case.min_seconds)))
        if case.max_seconds is not None and elapsed > case.max_seconds + allowance:
            problems.append("the run took %.2f s, expected at most %s"
                            % (elapsed, time_bound(case, case.max_seconds + allowance)))
        for index, (device, process) in enumerate(zip(case.devices, devices)):
            check_device("device %d" % index, device, process, image, problems)
        sys.stdout.write("ran %s\n  in %.2f s\n" % (shlex.join(command), elapsed))
        finished = True
    finally:
        if feeder is not None:
            os.close(feeder)
        for process in devices:
            process.stop_now()
        # Whatever went wrong, the device logs are what explain it. The
        # folder goes whatever the outcome, unless it was asked for.
        if problems or keep or not finished:
            for index, process in enumerate(devices):
                sys.stdout.write("device %d: %s\n%s" % (index, shlex.join(process.command),
                                                        process.read_log()))
        if keep or os.environ.get(KEEP_VARIABLE, "") not in ("", "0"):
            sys.stdout.write("files kept in %s\n" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return problems
