"""Cases without an address: the tool broadcasts its discovery request on the
private veth network, counts the replies the simulated devices send and
flashes the one device found."""

from case import LAN, PROMPT, Case, Device, progress
from netns import LAN_DEVICE_ADDRESS

ARGS = ("image.bin", "-Psecret")
LOADED = "1000 bytes loaded\n"
FLASHED = (LOADED + progress(LAN_DEVICE_ADDRESS, [0, 25, 50, 75, 100]) + "Update complete\n"
           + PROMPT)
NONE = LOADED + "No device detected\n" + PROMPT
SEVERAL = LOADED + "Multiple devices detected, please specify target IP address\n" + PROMPT
QUIET = "discovery's one quiet second after the last datagram"
TOTAL = "discovery's total limit of 10 s"

def answering(*options):
    """A device that only answers discovery requests."""
    return Device(("--no-tcp", "--announce", LAN_DEVICE_ADDRESS) + options, requests=1)


def flashable(*options):
    """A device at the announced address that can also be flashed."""
    return Device(("--listen", LAN_DEVICE_ADDRESS) + options, login="secret", size=1024,
                  blocks=4, requests=1)


def discovery(name, stdout, *devices, **fields):
    return Case(name, args=ARGS, image=1000, network=LAN, devices=devices, stdout=stdout,
                **fields)


CASES = [
    # Discovery ends one second after the last datagram, so these runs take
    # just over a second; the upper bounds leave room for a busy machine but
    # not for a second quiet second.
    discovery("discovery-no-device", NONE, answering("--no-answer"), min_seconds=1.0,
              max_seconds=1.8, bound=QUIET),
    # The quiet second, interrupted after 0.99 s (a signal, as strace makes
    # the first wait end with EINTR then), goes on for what is left of it,
    # not for a second more: the same bounds.
    discovery("strace.discovery-quiet-second-after-signal", NONE, answering("--no-answer"),
              strace=("-e", "trace=poll", "-e",
                      "inject=poll:error=EINTR:delay_enter=990000:when=1"),
              min_seconds=1.0, max_seconds=1.8, bound=QUIET),
    discovery("discovery-one-device", FLASHED, flashable(), min_seconds=1.0, max_seconds=2.0,
              bound=QUIET),
    discovery("discovery-two-devices", SEVERAL, answering(),
              Device(("--no-tcp", "--announce", "10.0.0.201"), requests=1)),
    discovery("discovery-same-device-twice", SEVERAL, answering("--answers", "2")),
    # The foreign datagram 0.7 s after the reply is not counted, but the
    # quiet second starts again after it.
    discovery("discovery-foreign-after-reply", FLASHED,
              flashable("--foreign-after", "1", "--gap-ms", "700"), min_seconds=1.7,
              max_seconds=4.0, bound="a quiet second started again by the foreign datagram"),
    # A sender that never falls silent for a second is cut off 10 s after the
    # request, and the replies counted so far decide: many here, so the run
    # stops; one there, where the chatter is foreign datagrams, so the found
    # device is flashed. The upper bounds leave room for a busy machine but
    # not for a wait without end.
    discovery("discovery-endless-replies", SEVERAL,
              answering("--answers", "1000", "--gap-ms", "500"),
              min_seconds=9.5, max_seconds=16.0, limit=30.0, bound=TOTAL),
    discovery("discovery-endless-foreign", FLASHED, flashable(),
              Device(("--no-tcp", "--announce", "10.0.0.201", "--no-answer", "--foreign-after",
                      "1000", "--gap-ms", "500"), requests=1),
              min_seconds=9.5, max_seconds=16.0, limit=30.0, bound=TOTAL),
    discovery("discovery-long-reply", FLASHED, flashable("--reply-length", "30")),
    discovery("discovery-late-second-reply", FLASHED,
              flashable("--answers", "2", "--gap-ms", "1500")),
    # The tag is there but the address is cut short.
    discovery("discovery-short-tagged-reply", NONE, answering("--reply-length", "6")),
    # Typed, 0.0.0.0 would be refused; found by discovery it is used as it
    # is, and the connection to it fails: it names no device, even though a
    # device listens on every address of this machine.
    discovery("discovery-address-not-checked", LOADED + "Connect error\n" + PROMPT,
              Device(("--announce", "0.0.0.0"), requests=1)),
]
