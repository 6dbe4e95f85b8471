"""Runs one end-to-end case: the real tool against the simulated device.

A case names the command line, the image file, the devices that take part and
everything the run must leave behind: the exact console text after the
banner, the bytes each device received on its flash connection, the image it
stored, the discovery requests it heard and, for some cases, how long the run
may take. The tool's exit status must be 0 in every case.

Any case that starts a device or lets the tool reach the network runs only in
a private network namespace that this module has made and checked itself, so
that no packet can reach the machine's real network.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Optional, Tuple, Union

SKIP = 77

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

# A new namespace holds lo and, when the matching kernel modules are loaded,
# the fallback device of each tunnel driver. Those stay down and carry nothing.
FALLBACK_TUNNELS = {"tunl0", "sit0", "ip6tnl0", "gre0", "gretap0", "erspan0",
                    "ip_vti0", "ip6_vti0", "ip6gre0"}

DISCOVERY_REQUEST_HEX = "43213039" + "00" * 16

# What a device took in beyond the bytes it must have received (Device.taken).
TAKEN_NONE = "none"
TAKEN_ALL = "all"
TAKEN_SOME = "some"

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
    datagrams it must have sent back as replies.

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
    rows: int = 3
    taken: str = TAKEN_NONE


@dataclass(frozen=True)
class Case:
    name: str
    args: Tuple[str, ...]
    # The exact output after the banner, or a tuple of the exact outputs
    # that are all right: for a case whose outcome depends on where the
    # network stack's buffers happen to fill, one text for each place.
    stdout: Union[str, Tuple[str, ...]]
    network: str = LAN
    image: Optional[int] = None            # bytes in image.bin; None: no file
    signature_at: int = SIGNATURE_OFFSET
    devices: Tuple[Device, ...] = ()
    setup: Tuple[str, ...] = ()           # further "ip" commands for this case
    min_seconds: Optional[float] = None
    max_seconds: Optional[float] = None
    limit: float = 15.0                    # the tool is killed after this long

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


def enter_private_network(original, network):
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
    _check_interfaces(expected)
    _namespace["verified"] = True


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


def run_tool(command, folder, limit):
    """Runs the tool with no controlling terminal and nothing on its standard
    input, so that the closing key wait ends at once. Returns the exit status,
    standard output and the seconds the run took."""
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise Failure("the tool was still running after %.0f s; its output so far: %r"
                      % (limit, out))
    elapsed = time.monotonic() - started
    if err:
        sys.stdout.write("tool stderr: %r\n" % err)
    return process.returncode, out, elapsed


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


def compare_stdout(expected, out, problems):
    match = BANNER.match(out)
    if match is None:
        problems.append("the output does not start with the banner:\n  actual   %r"
                        % out[:120])
        return
    rest = out[match.end():]
    wanted = [expected] if isinstance(expected, str) else list(expected)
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


def run_case(case, trelvo, devsim, signature, tool_prefix=(), crlf=False, keep=False,
             work_dir=None, allowance=0.0):
    """Runs the case in a new folder under work_dir (default: the system's
    temporary folder) and returns a list of problems (empty when it passed).

    allowance is added to the case's upper time bounds and to its time limit,
    for a tool that takes longer to start (under an emulator, say); a slow
    start never makes a run shorter, so the lower bounds stay as they are.
    """
    if case.network != LOCAL or case.devices:
        require_private_network()
    if case.devices and not (devsim and os.access(devsim, os.X_OK)):
        raise Skipped("the simulated device is not built (--devsim %r)" % devsim)
    for command in case.setup:
        _ip(*command.split())

    if work_dir is not None:
        os.makedirs(work_dir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="trelvo-e2e-%s-" % case.name, dir=work_dir)
    image = None
    if case.image is not None:
        image = make_image(case.image, signature, case.signature_at)
        with open(os.path.join(folder, IMAGE_NAME), "wb") as f:
            f.write(image)

    devices = []
    problems = []
    finished = False
    try:
        for index, device in enumerate(case.devices):
            devices.append(DeviceProcess(devsim, device, folder, index))
        for process in devices:
            process.wait_ready()

        command = [*tool_prefix, trelvo, *case.args]
        status, out, elapsed = run_tool(command, folder, case.limit + allowance)

        for index, process in enumerate(devices):
            code = process.finish()
            if code != 0:
                problems.append("device %d ended with status %d" % (index, code))

        if crlf:
            out = out.replace(b"\r\n", b"\n")
        if status != 0:
            problems.append("the tool's exit status is %d, expected 0" % status)
        compare_stdout(case.stdout, out, problems)
        if case.min_seconds is not None and elapsed < case.min_seconds:
            problems.append("the run took %.2f s, expected at least %.2f s"
                            % (elapsed, case.min_seconds))
        if case.max_seconds is not None and elapsed > case.max_seconds + allowance:
            problems.append("the run took %.2f s, expected at most %.2f s"
                            % (elapsed, case.max_seconds + allowance))
        for index, (device, process) in enumerate(zip(case.devices, devices)):
            check_device("device %d" % index, device, process, image, problems)
        sys.stdout.write("ran %s\n  in %.2f s\n" % (shlex.join(command), elapsed))
        finished = True
    finally:
        for process in devices:
            process.stop_now()
        # Whatever went wrong, the device logs and files are what explain it.
        if problems or keep or not finished:
            for index, process in enumerate(devices):
                sys.stdout.write("device %d: %s\n%s" % (index, shlex.join(process.command),
                                                        process.read_log()))
            sys.stdout.write("files kept in %s\n" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return problems
