"""The fault matrix: the simulated device fails at every step of the flash
exchange, in each of the three ways a real one can (it closes the connection,
resets it or goes silent), and it answers discovery with garbage of every
length a reply can have.

Whatever goes wrong, the run must end by itself with the closing prompt and
exit status 0, within the time limit of the wait it was in, and the tool must
never report an upload as complete when a block went unacknowledged: the
device's stored image is exactly the blocks it received.
"""

from case import LAN, PROMPT, TAKEN_ALL, TAKEN_SOME, Case, Device, progress

ADDRESS = "127.0.0.1"
ARGS = ("image.bin", ADDRESS, "-Psecret")
LOADED = "1000 bytes loaded\n"
PERCENTS = [0, 25, 50, 75]

RECEIVE_LIMIT = "the 60 s that one receive may wait"

LOGIN_ERROR = LOADED + "Login error\n" + PROMPT
# A login row that cannot be sent ends the run without a word.
ROW_NOT_SENT = LOADED + PROMPT


def unacknowledged(block):
    """The given block was sent and its acknowledgement never came."""
    return LOADED + progress(ADDRESS, PERCENTS[:block + 1]) + "Unknown error\n" + PROMPT


def fault(mode, name, stage, stdout, slow_connect_wait=0.0, **device):
    # A closed or reset connection is noticed at once. Silence is waited out
    # for the 60 s that any one receive may take, and no longer.
    if mode == "silent":
        timing = dict(limit=75.0, min_seconds=59.0, max_seconds=65.0, bound=RECEIVE_LIMIT)
    else:
        timing = dict(max_seconds=5.0, bound="a closed or reset connection is noticed at once")
    return Case("fault-%s-%s" % (mode, name), args=ARGS, image=1000, stdout=stdout,
                devices=(Device(("--%s-at" % mode, stage), login="secret", **device),),
                slow_connect_wait=slow_connect_wait, **timing)


def every_way(name, stage, stdout, close=None, reset=None, silent=None, **common):
    """The three faults at one stage: the stdout and device fields common to
    all three, and for each way the ones in which it differs, if any."""
    cases = []
    for mode, differs in (("close", close), ("reset", reset), ("silent", silent)):
        fields = dict(common, stdout=stdout)
        fields.update(differs or {})
        cases.append(fault(mode, name, stage, **fields))
    return cases


# Until the login reply the tool only sends, so a device that closes or goes
# silent still reads (and discards) all three rows, and the tool's receive of
# the login reply meets the end of the connection or the end of its wait. A
# reset loses whatever the device had not read yet; the rows that the tool
# has not sent by the time the reset arrives cannot be sent any more, and a
# failed row send ends the run without a message. Which of the two happens
# depends on how the processes are scheduled, so both outcomes are right.
LOGIN_STAGES = (
    # The connection is reset before a byte is read. The tool's wait for the
    # connection is held up, so that the reset always comes while it waits:
    # a connection reset then is still a connection made.
    every_way("accept", "accept", LOGIN_ERROR,
              reset=dict(stdout=(LOGIN_ERROR, ROW_NOT_SENT), rows=0, slow_connect_wait=1.0)),
    every_way("row1", "row1", LOGIN_ERROR,
              reset=dict(stdout=(LOGIN_ERROR, ROW_NOT_SENT), rows=1, taken=TAKEN_SOME)),
    every_way("row2", "row2", LOGIN_ERROR,
              reset=dict(stdout=(LOGIN_ERROR, ROW_NOT_SENT), rows=2, taken=TAKEN_SOME)),
    # Every row has been read, so every row send is over: a reset is a failed
    # receive of the login reply, which counts like a closed connection.
    every_way("login-reply", "login", LOGIN_ERROR),
)

# After the size line the tool sends block 0 at once, without waiting. A
# device that closes or goes silent reads it without storing it. A reset can
# come before block 0 is sent, which makes that send fail: the progress line
# then ends in the share sent so far, and the closing text cannot come, which
# leaves an empty line. Or it comes after, and the acknowledgement receive
# fails instead.
SIZE_STAGE = every_way(
    "size", "size", unacknowledged(0), size=1024, taken=TAKEN_ALL,
    reset=dict(stdout=(unacknowledged(0), LOADED + progress(ADDRESS, [0]) + "\n" + PROMPT),
               taken=TAKEN_SOME))

# From block 0 on the tool waits for the device after every block, so there
# is no race: every way of failing in place of an acknowledgement is the
# missing acknowledgement, and the device keeps exactly the blocks it read.
BLOCK_STAGES = tuple(
    every_way(name, "block:%d" % block, unacknowledged(block), size=1024, blocks=block + 1)
    for name, block in (("block-first", 0), ("block-middle", 2), ("block-last", 3)))

# Every block is acknowledged; the closing text never comes and the tool
# prints the empty line it stands for, never a completion it was not told.
CLOSING_STAGE = every_way(
    "closing", "closing", LOADED + progress(ADDRESS, PERCENTS + [100]) + "\n" + PROMPT,
    size=1024, blocks=4)

FLASH_FAULTS = [case for stage in LOGIN_STAGES + (SIZE_STAGE,) + BLOCK_STAGES + (CLOSING_STAGE,)
                for case in stage]


# Discovery answered with garbage. The tag must stand at bytes 2 and 3 and be
# followed by the whole address in bytes 4 to 7 for a datagram to count; then
# the tool tries the address, where nobody listens. Every other datagram is
# ignored. The tool's own buffer still holds its request when the first
# reply arrives, tag included, so a datagram cut short must count by the
# bytes it brought and never by what was left behind.
TAG = bytes([0x30, 0x39])
# A local address of the namespace, so that the attempt is refused at once.
GARBAGE_ADDRESS = bytes([10, 0, 0, 1])


def garbage(length):
    """Bytes of no meaning, except at bytes 2 to 7. Even lengths carry the
    tag and the address, as far as they reach; odd lengths carry half the tag,
    the first byte of it when length % 4 is 3 (a datagram of three bytes thus
    ends in the tag's first byte), else its second."""
    data = bytearray((length * 29 + i * 151 + 7) % 256 for i in range(length))
    if length % 2 == 0:
        head = TAG + GARBAGE_ADDRESS
    elif length % 4 == 3:
        head = bytes([TAG[0], TAG[1] ^ 0x55])
    else:
        head = bytes([TAG[0] ^ 0x55, TAG[1]])
    for offset, byte in enumerate(head, start=2):
        if offset < length:
            data[offset] = byte
    return bytes(data)


def escaped(data):
    return "".join("\\x%02x" % byte for byte in data)


# Discovery ends one quiet second after the reply, and the connection attempt
# that follows is refused at once. The upper bound leaves room for a loaded
# machine (and for Wine's start) but not for an attempt that waits out the
# tool's 20 s connect limit.
GARBAGE_BOUND = "discovery's quiet second, then a refused connection at once"


def garbage_reply(length):
    counted = length % 2 == 0 and length >= 8
    outcome = "Connect error\n" if counted else "No device detected\n"
    return Case("discovery-garbage-%d" % length, args=("image.bin", "-Psecret"), image=1000,
                network=LAN, stdout=LOADED + outcome + PROMPT,
                devices=(Device(("--no-tcp", "--reply-bytes", escaped(garbage(length))),
                                requests=1, replies=1),),
                min_seconds=1.0, max_seconds=4.0, bound=GARBAGE_BOUND)


GARBAGE_REPLIES = [garbage_reply(length) for length in range(65)]

CASES = FLASH_FAULTS + GARBAGE_REPLIES
