"""Cases against the second kind of device: the same simulated device on
lwIP, an embedded TCP/IP stack, attached to a TAP interface with an address
of its own. The tool reaches it through the kernel's stack over Ethernet:
ARP, the limited broadcast delivered at link level, replies from the
device's own address, and lwIP's timers, acknowledgement policy and resets.

The impaired-wire cases (loss, delay, reorder, dup) run over the device's
own frame path, which loses, delays, duplicates and reorders frames with a
fixed seed. Each must still store exactly the image and end with the
device's closing text, within a bound derived from its conditions.
"""

from case import LWIP, PROMPT, Case, Device, progress

ADDRESS = "10.0.0.200"
ARGS = ("image.bin", ADDRESS, "-Psecret")
DONE = "Update complete\n"
LOADED = "1000 bytes loaded\n"
WRONG_PRODUCT = "Incorrect ROM for this product\n"
FLASH_FAILED = "Flash programming failed\n"
UNKNOWN = "Unknown error\n"


def lwip_device(*options, index=0, login="secret", size=1024, blocks=4, **fields):
    """An lwIP device behind tap<index>, at 10.0.0.<200 + index>, with a MAC
    address of its own (lwIP's driver gives every instance the same one)."""
    stack = ("--stack", "lwip", "--tap", "tap%d" % index, "--ip", "10.0.0.%d/24" % (200 + index),
             "--mac", "02:00:00:00:02:%02x" % index)
    return Device(stack + options, login=login, size=size, blocks=blocks, **fields)


def flashed(size):
    """The output of a complete upload of an image of the given size."""
    blocks = (size + 255) // 256
    return ("%d bytes loaded\n" % size
            + progress(ADDRESS, [k * 100 // blocks for k in range(blocks)] + [100])
            + DONE + PROMPT)


def lwip(name, stdout, *devices, args=ARGS, image=1000, **fields):
    return Case("lwip." + name, args=args, image=image, network=LWIP, devices=devices,
                stdout=stdout, **fields)


def refused(name, option, block, message):
    percents = [0, 25, 50, 75][:block + 1]
    return lwip(name, LOADED + progress(ADDRESS, percents) + message + PROMPT,
                lwip_device("--refuse", option, blocks=block + 1))


DISCOVERED = ("image.bin", "-Psecret")

CASES = [
    # lwIP acknowledges a lone segment only on its 250 ms timer, so each
    # login row the tool writes behind another one waits for it; the whole
    # image still takes well under a second.
    lwip("upload-full-size", flashed(131072),
         lwip_device(size=131072, blocks=512), image=131072, max_seconds=5.0),
    lwip("upload-one-block", flashed(71), lwip_device(size=256, blocks=1), image=71),

    refused("refused-product", "1:+", 1, WRONG_PRODUCT),
    refused("refused-flash", "2:*", 2, FLASH_FAILED),
    refused("refused-other", "0:x", 0, UNKNOWN),

    # A wrong password: the device closes the connection in place of the
    # login reply.
    lwip("login-error", LOADED + "Login error\n" + PROMPT,
         lwip_device("--password", "other", size=None, blocks=0)),

    lwip("discovery-one-device",
         LOADED + progress(ADDRESS, [0, 25, 50, 75, 100]) + DONE + PROMPT,
         lwip_device(requests=1), args=DISCOVERED, min_seconds=1.0, max_seconds=2.5),
    lwip("discovery-two-devices",
         LOADED + "Multiple devices detected, please specify target IP address\n" + PROMPT,
         lwip_device("--no-tcp", login=None, size=None, blocks=0, requests=1),
         lwip_device("--no-tcp", index=1, login=None, size=None, blocks=0, requests=1),
         args=DISCOVERED),

    # The reset comes in place of block 2's acknowledgement.
    lwip("reset-mid-upload", LOADED + progress(ADDRESS, [0, 25, 50]) + UNKNOWN + PROMPT,
         lwip_device("--reset-at", "block:2", blocks=3), max_seconds=5.0),
    # The reset is the device's last frame and still waits out the wire's
    # 50 ms when lwIP has already let go of the connection; a device that
    # ended before it left would keep the tool waiting its 60 s for an answer.
    # It takes under a second here, like reset-mid-upload plus a few 50 ms
    # delays; 5 s leaves room for a loaded machine.
    lwip("reset-with-delay", LOADED + progress(ADDRESS, [0, 25, 50]) + UNKNOWN + PROMPT,
         lwip_device("--reset-at", "block:2", "--wire-delay", "out:50", blocks=3),
         max_seconds=5.0),
    # The device reads on and answers nothing: the tool's 60 s receive limit.
    lwip("silent-instead-of-ack", LOADED + progress(ADDRESS, [0, 25]) + UNKNOWN + PROMPT,
         lwip_device("--silent-at", "block:1", blocks=2), limit=75.0, min_seconds=59.0,
         max_seconds=65.0),

    # The device's only datagram, its discovery reply, is lost on the wire
    # after the ARP exchange it needs has passed, and one broadcast is all the
    # tool sends. The log shows that the reply was sent and reached the wire.
    lwip("discovery-reply-loss", LOADED + "No device detected\n" + PROMPT,
         lwip_device("--no-tcp", "--wire-drop-datagram", "out:1", login=None, size=None,
                     blocks=0, requests=1, replies=1, logged=("wire out datagram 1 dropped",)),
         args=DISCOVERED, min_seconds=1.0, max_seconds=2.5),
]

# The wire's seed is fixed, so a failing run can be replayed; which frames
# are lost still shifts a little from run to run with the timing of ARP and
# of retransmissions.
IMPAIRED = [
    # A 128-block image crosses about 160 frames each way, so 5 % loss each
    # way loses some 16 frames (this seed: 18 to 22). Each costs at most
    # lwIP's retransmission timeout of 1.5 s (its timer ticks every 500 ms; the
    # kernel's is shorter), twice that when the retransmission is lost too:
    # 22 * 1.5 s, a few of them doubled, plus a second for the rest, is 40 s.
    lwip("loss-5-percent-each-way", flashed(32768),
         lwip_device("--wire-loss", "5", "--wire-seed", "1", size=32768, blocks=128),
         image=32768, max_seconds=45.0, limit=60.0),
    # 50 ms each way, +-10 ms: a round trip of 80 to 120 ms. The 16 blocks
    # are 16 round trips, at least 1.3 s. On top come ARP, the handshake and
    # the login rows and the size line, each of which waits, as the tool
    # writes them one behind the other, for lwIP's delayed acknowledgement
    # (up to 250 ms) and a round trip; then the closing text, 300 ms after
    # the last acknowledgement: 16 * 0.12 + 6 * 0.37 + 0.42 s, about 4.6 s.
    lwip("delay-50ms-jitter-10ms", flashed(4096),
         lwip_device("--wire-delay", "50", "--wire-jitter", "10", "--wire-seed", "1",
                     size=4096, blocks=16),
         image=4096, min_seconds=1.3, max_seconds=6.0),
    # One frame in ten is held back behind the next one of its direction and
    # one in ten is sent twice, each way. The exchange is lock-step, so a
    # held frame often has no follower and leaves only after the 50 ms that
    # it waits for one; nothing is lost, so nothing waits for a
    # retransmission. About 1170 frames cross, some 1280 with the copies, and
    # a tenth of those is held: at most 140 (this seed: 136 or 137), 50 ms
    # each, is 7 s, plus the half second that the same upload takes on a
    # clean wire: 7.5 s at most. The limit leaves room for a loaded machine.
    lwip("reorder-and-dup-10-percent", flashed(131072),
         lwip_device("--wire-reorder", "10", "--wire-dup", "10", "--wire-seed", "1",
                     size=131072, blocks=512),
         image=131072, max_seconds=10.0),
]

# One segment lost for certain: the device's segments with data are the login
# reply (1), the four acknowledgements (2 to 5) and the closing text (6). lwIP
# sends a lost one again after its retransmission timeout, 1.5 to 3 s this
# early in a connection.
LOST_SEGMENT = [
    # The closing text must not leave before the lost acknowledgement has
    # arrived: sent again, the two would reach the tool together, and its
    # two-byte receive for the acknowledgement would take the first letter
    # of the closing text.
    lwip("loss-of-last-ack", LOADED + progress(ADDRESS, [0, 25, 50, 75, 100]) + DONE + PROMPT,
         lwip_device("--wire-drop-segment", "out:5"), max_seconds=6.0),
    # The closing text is lost after the device has closed its side: the
    # connection must outlive the device's session until lwIP has sent it
    # again, or the tool waits for it in vain.
    lwip("loss-of-closing-text",
         LOADED + progress(ADDRESS, [0, 25, 50, 75, 100]) + DONE + PROMPT,
         lwip_device("--wire-drop-segment", "out:6"), max_seconds=6.0),
]

# The tool closes first: it has the closing text while the device still takes
# its time to close. lwIP's socket sees the end of the stream before its own
# close, and the last acknowledgement, held back on the wire, reaches the
# connection in between: the device must end cleanly all the same.
ENDINGS = [
    lwip("tool-closes-first", flashed(1000),
         lwip_device("--close-delay-ms", "300", "--wire-delay", "in:50")),
]

CASES += IMPAIRED + LOST_SEGMENT + ENDINGS
