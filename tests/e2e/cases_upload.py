"""Cases with an address on the command line: the tool flashes the simulated
device listening on 127.0.0.1 port 80, which plays every fault the flash
exchange can meet."""

from case import PROMPT, Case, Device, progress

ADDRESS = "127.0.0.1"
ARGS = ("image.bin", ADDRESS, "-Psecret")
LOADED = "1000 bytes loaded\n"
DONE = "Update complete\n"
FULL = progress(ADDRESS, [0, 25, 50, 75, 100])

WRONG_PRODUCT = "Incorrect ROM for this product\n"
FLASH_FAILED = "Flash programming failed\n"
UNKNOWN = "Unknown error\n"

# A receive that hears nothing for 60 s gives up; these cases wait that out.
SILENT = dict(limit=75.0, min_seconds=59.0, max_seconds=65.0,
              bound="the 60 s that one receive may wait")

LONG_PASSWORD = "0123456789abcdef" * 250


# A block send that failed, for each block after the first that may be the
# one: the line ends in the share sent before that block, and 16 of the
# acknowledgements that the device sent ahead are taken as the closing text.
BLOCK_SEND_FAILED = tuple(
    "131072 bytes loaded\n"
    + progress(ADDRESS, [k * 100 // 512 for k in range(failed)] + [failed * 100 // 512])
    + " " * 16 + "\n" + PROMPT for failed in range(1, 512))


def device(*options, login="secret", size=1024, blocks=4):
    return (Device(options, login=login, size=size, blocks=blocks),)


def upload(name, stdout, devices, args=ARGS, image=1000, **fields):
    return Case(name, args=args, image=image, devices=devices, stdout=stdout, **fields)


def refused(name, option, block, message):
    """The device answers the given block with a refusal code."""
    percents = [0, 25, 50, 75][:block + 1]
    return upload(name, LOADED + progress(ADDRESS, percents) + message + PROMPT,
                  device("--refuse", option, blocks=block + 1))


LARGEST = 131072
LARGEST_FLASHED = ("131072 bytes loaded\n"
                   + progress(ADDRESS, [k * 100 // 512 for k in range(512)] + [100])
                   + DONE + PROMPT)
TOO_LARGE = "131072 bytes loaded\nError: ROM image file is larger than 131072 bytes\n" + PROMPT

# A device that must not be connected to: the image is refused first.
UNTOUCHED = (Device(()),)


def padded_to(name, filler):
    """The largest image padded to 200000 bytes as erased flash reads: it is
    whole in its first 131072 bytes and flashed as it stands."""
    return upload(name, LARGEST_FLASHED, device(size=LARGEST, blocks=512), image=LARGEST,
                  tail=filler * (200000 - LARGEST))


# A device that closes, resets or goes silent at each step of the exchange is
# in the fault matrix.
CASES = [
    upload("upload-1000-bytes", LOADED + FULL + DONE + PROMPT, device()),
    upload("upload-one-block", "71 bytes loaded\n" + progress(ADDRESS, [0, 100]) + DONE + PROMPT,
           device(size=256, blocks=1), image=71),
    # Each percentage is the share sent before the block: block k of 512 shows k * 100 / 512.
    upload("upload-largest-image", LARGEST_FLASHED, device(size=LARGEST, blocks=512),
           image=LARGEST),

    # Past 131072 bytes the file goes on with data that would be lost: the
    # image is refused before anything is sent.
    upload("image-larger-than-buffer", TOO_LARGE, UNTOUCHED, image=LARGEST,
           tail=b"\x5a" * (200000 - LARGEST)),
    padded_to("image-padded-with-ff", b"\xff"),
    padded_to("image-padded-with-zeros", b"\x00"),
    # One filler for the whole tail: 0x00 up to 64 KiB past the buffer and
    # 0xFF after that is data.
    upload("image-padded-with-zeros-then-ff", TOO_LARGE, UNTOUCHED, image=LARGEST,
           tail=b"\x00" * 65536 + b"\xff" * 65536),
    # A FIFO that holds 8 KiB, whose second read fails: the 8192 bytes read
    # are only the start of the image, which is refused before anything is
    # sent. The end of a file is no error (every other case).
    upload("strace.image-read-error", "8192 bytes loaded\nError: Cannot read ROM image file\n"
           + PROMPT, UNTOUCHED, image=8192, fifo=True,
           strace=("-P", "{image}", "-e", "trace=read", "-e", "inject=read:error=EIO:when=2")),
    # The same past the buffer, in padding of erased flash: the buffer's
    # worth is read whole, and then the second read of the padding fails.
    # What follows is unknown, so the image is refused all the same.
    upload("strace.image-read-error-in-padding",
           "131072 bytes loaded\nError: Cannot read ROM image file\n" + PROMPT, UNTOUCHED,
           image=LARGEST, tail=b"\xff" * (200000 - LARGEST),
           strace=("-P", "{image}", "-e", "trace=read", "-e", "inject=read:error=EIO:when=3")),

    refused("refused-product-first", "0:+", 0, WRONG_PRODUCT),
    # Of a two-byte acknowledgement the first byte decides.
    refused("refused-product-two-bytes", "0:+ ", 0, WRONG_PRODUCT),
    # The last block's acknowledgement is awaited like any other.
    refused("refused-product-last", "3:+", 3, WRONG_PRODUCT),
    refused("refused-flash-first", "0:*", 0, FLASH_FAILED),
    refused("refused-flash-later", "2:*", 2, FLASH_FAILED),
    refused("refused-other-first", "0:x", 0, UNKNOWN),
    refused("refused-zero-byte-later", r"1:\0", 1, UNKNOWN),

    upload("nobody-listening", LOADED + "Connect error\n" + PROMPT, devices=(), max_seconds=5.0,
           bound="a refused connection is noticed at once"),
    # The SYN goes to a neighbour that does not exist, so the attempt neither
    # succeeds nor fails before the tool's own 20 s limit.
    upload("connect-time-limit", LOADED + "Connect error\n" + PROMPT, devices=(),
           args=("image.bin", "10.0.0.99"),
           setup=("neigh add 10.0.0.99 lladdr 02:00:00:00:00:99 dev v0",),
           limit=35.0, min_seconds=19.5, max_seconds=25.0, bound="the 20 s connect limit"),
    # The same wait, interrupted after 10 s (a signal, as strace makes the
    # first poll end with EINTR then): it goes on for the 10 s left of its
    # 20, not for 20 more.
    upload("strace.connect-time-limit-after-signal", LOADED + "Connect error\n" + PROMPT,
           devices=(), args=("image.bin", "10.0.0.99"),
           setup=("neigh add 10.0.0.99 lladdr 02:00:00:00:00:99 dev v0",),
           strace=("-e", "trace=poll", "-e", "inject=poll:error=EINTR:delay_enter=10000000:when=1"),
           limit=45.0, min_seconds=19.5, max_seconds=25.0,
           bound="the 20 s connect limit"),

    # Block 0's acknowledgement " +" comes in two pieces: the blank accepts
    # block 0, and the late "+" is what the receive for block 1 takes first.
    upload("split-ack-decides-next-block",
           LOADED + progress(ADDRESS, [0, 25]) + WRONG_PRODUCT + PROMPT,
           device("--split-ack", "0", "--ack-at", "0: +", blocks=2)),
    # An acknowledgement is read two bytes at a time: the third byte of block
    # 1's acknowledgement is the verdict on block 2.
    upload("ack-longer-than-two-bytes",
           LOADED + progress(ADDRESS, [0, 25, 50]) + FLASH_FAILED + PROMPT,
           device("--ack-at", "1:  *", blocks=3)),
    # Only 16 bytes of the login reply are taken; the 17th is block 0's verdict.
    upload("login-reply-longer-than-16",
           LOADED + progress(ADDRESS, [0]) + FLASH_FAILED + PROMPT,
           device("--login-reply", "0123456789ABCDEF*", blocks=1)),
    upload("closing-text-16-bytes", LOADED + FULL + "0123456789ABCDEF\n" + PROMPT,
           device("--closing", "0123456789ABCDEF")),
    upload("closing-text-zero-byte", LOADED + FULL + "Done\n" + PROMPT,
           device("--closing", r"Done\0hidden")),
    upload("closing-text-after-two-byte-acks", LOADED + FULL + "Z\n" + PROMPT,
           device("--ack", "  ", "--closing", "Z")),
    # The device sends 512 acknowledgements ahead in its login reply, then
    # reads nothing more and resets the connection a second later. The tool
    # keeps sending until the socket buffers are full and is waiting in a
    # block send when the reset comes, so that send fails: the line ends in
    # the share sent before that block, and the closing receive takes 16 of
    # the acknowledgements left over. Where the buffers fill depends on the
    # kernel, so any block after the first may be the one that fails.
    upload("reset-during-block-send", BLOCK_SEND_FAILED,
           device("--stall-reset", "1000", "--login-reply", "OK" + " " * 1038,
                  size=None, blocks=0),
           image=131072),

    # The same device without the reset: it only stops reading, so the block
    # send stalls where the buffers fill, usually after part of the block has
    # been taken. One limit of 60 s covers the whole send of a block (a new
    # limit for the rest of it would make that 120 s), then the tool gives up
    # with the same output, the closing receive taking 16 leftover
    # acknowledgements at once.
    upload("stall-during-block-send", BLOCK_SEND_FAILED,
           device("--stall", "--login-reply", "OK" + " " * 1038, size=None, blocks=0),
           image=131072, limit=150.0, min_seconds=59.0, max_seconds=85.0,
           bound="one 60 s limit for the whole send of a block"),

    # A receive interrupted after 30 s (strace makes it end with EINTR then)
    # goes on for the 30 s left of its 60, not for 60 more.
    upload("strace.silent-login-after-signal", LOADED + "Login error\n" + PROMPT,
           device("--silent-at", "login", size=None, blocks=0),
           strace=("-e", "trace=/^recv(from)?$", "-e",
                   "inject=/^recv(from)?$:error=EINTR:delay_enter=30000000:when=1"),
           limit=110.0, min_seconds=59.0, max_seconds=75.0,
           bound="the 60 s that one receive may wait"),

    upload("silent-instead-of-ack", LOADED + progress(ADDRESS, [0, 25]) + UNKNOWN + PROMPT,
           device("--silent-at", "block:1", blocks=2), **SILENT),

    upload("empty-password", LOADED + FULL + DONE + PROMPT, device(login=""),
           args=("image.bin", ADDRESS)),
    # The shortest password option: three characters, one of them the password.
    upload("shortest-password", LOADED + FULL + DONE + PROMPT, device(login="x"),
           args=("image.bin", ADDRESS, "-Px")),
    upload("long-password", LOADED + FULL + DONE + PROMPT, device(login=LONG_PASSWORD),
           args=("image.bin", ADDRESS, "-P" + LONG_PASSWORD)),
    # Without a password option the password comes from TRELVO_PASSWORD; a
    # password option wins over it.
    upload("password-from-environment", LOADED + FULL + DONE + PROMPT, device(),
           args=("image.bin", ADDRESS), environment=(("TRELVO_PASSWORD", "secret"),)),
    upload("password-option-over-environment", LOADED + FULL + DONE + PROMPT, device(),
           environment=(("TRELVO_PASSWORD", "wrong"),)),
    # The blanks pass the address check and show in the progress line; the
    # connection to the address before them is made all the same.
    # A group with leading zeros is decimal to the check, and the connection
    # goes to the same address: 127.0.0.10, not 127.0.0.8 as an octal reading
    # would have it.
    upload("address-leading-zeros",
           LOADED + progress("127.0.0.010", [0, 25, 50, 75, 100]) + DONE + PROMPT,
           device("--listen", "127.0.0.10"), args=("image.bin", "127.0.0.010", "-Psecret")),
    upload("address-trailing-blanks",
           LOADED + progress("127.0.0.1  ", [0, 25, 50, 75, 100]) + DONE + PROMPT, device(),
           args=("image.bin", "127.0.0.1  ", "-Psecret")),
]
