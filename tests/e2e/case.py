"""What an end-to-end case is: the command line, the image, the devices that
take part and everything the run must leave behind, with the texts and bytes
the tool prints and sends that the cases are written in.
"""

import os
import re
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

# LWIP cases get lo and a bridge for the Ethernet segment of the
# embedded-stack devices, each lwIP device behind a TAP interface of its own
# (netns.py builds it).
LWIP = "lwip"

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
    # Variables set in the tool's environment, as (NAME, VALUE) pairs.
    environment: Tuple[Tuple[str, str], ...] = ()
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


def skip_or_fail(reason):
    """What a test that cannot run says, and the status it ends with: SKIPPED,
    except in CI, where every test must run."""
    if in_ci():
        print("FAILED: %s (CI=true: this test must run)" % reason)
        return 1
    print("SKIPPED: %s" % reason)
    return SKIP
