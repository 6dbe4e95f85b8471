"""Cases about where the tool's own output goes. Output that nobody can
take (a pipe whose reader has gone, a full device, a closed descriptor) must
never stop an update: the device stores every block and the exit status is
0. On a terminal every message shows as soon as it is printed, and the
device's closing text cannot drive the terminal; into a file that text is
kept as the device sent it."""

from case import (OUTPUT_CLOSED, OUTPUT_DEAD_PIPE, OUTPUT_FILE, OUTPUT_FULL, OUTPUT_HUNG_UP,
                  OUTPUT_PIPE, OUTPUT_TERMINAL, PROMPT, Case, Device, progress)
from compare import screen_of

ADDRESS = "127.0.0.1"
ARGS = ("image.bin", ADDRESS, "-Psecret")
DONE = "Update complete\n"

# The largest image, so that the output outgrows the output buffer and is
# written while blocks are still being sent.
LARGEST = 131072


def lost(name, output):
    # The device takes a millisecond over each block, so that the upload
    # lasts long enough for the tool's descriptors to be looked at.
    return Case(name, args=ARGS, image=LARGEST, stdout=None, output=output,
                devices=(Device(("--delay-ms", "1"), login="secret", size=LARGEST,
                                blocks=LARGEST // 256),))


# The window title set and rung, a bare carriage return, a C1 control
# sequence introducer and a colour change: 16 bytes, as many as the closing
# text may have. Only the printable bytes may reach a terminal as they are.
HOSTILE = "\x1b]0;X\x07\rOK\x9b2J\x1b[1m"
HOSTILE_OPTION = r"\x1b]0;X\x07\rOK\x9b2J\x1b[1m"
HOSTILE_SHOWN = r"\x1b]0;X\x07\x0dOK\x9b2J\x1b[1m"
LOADED = "1000 bytes loaded\n"
FULL = progress(ADDRESS, [0, 25, 50, 75, 100])


def closing(name, output, shown):
    return Case(name, args=ARGS, image=1000, output=output,
                stdout=LOADED + FULL + shown + "\n" + PROMPT,
                devices=(Device(("--closing", HOSTILE_OPTION), login="secret", size=1024,
                                blocks=4),))


# A closing text with line ends of its own: a bare LF, a bare CR and a CR LF.
# Into a file or a pipe it is written as the device sent it, also by the
# Windows program, whose own line ends are CR LF.
LINE_ENDS = "Up\nto\rdate\r\n!"
LINE_ENDS_OPTION = r"Up\nto\rdate\r\n!"


def line_ends(name, output):
    return Case(name, args=ARGS, image=1000, output=output, device_text=LINE_ENDS,
                stdout=LOADED + FULL + LINE_ENDS + "\n" + PROMPT,
                devices=(Device(("--closing", LINE_ENDS_OPTION), login="secret", size=1024,
                                blocks=4),))


# The terminal hangs up after block 16 of 256 (ssh dropped, the window
# closed); the device takes 5 ms over each block, so that the upload is still
# going then. The tool must finish it all the same.
HUNG_UP = Case(
    "terminal-hang-up-mid-upload", args=ARGS, image=65536, stdout=None, output=OUTPUT_HUNG_UP,
    devices=(Device(("--delay-ms", "5"), login="secret", size=65536, blocks=256),))

# The device takes two seconds over each block, so a line that is not
# written out until its end would show only after both acknowledgements.
SLOW_PROGRESS = Case(
    "terminal-progress-before-ack", args=ARGS, image=300, output=OUTPUT_TERMINAL,
    stdout="300 bytes loaded\n" + progress(ADDRESS, [0, 50, 100]) + DONE + PROMPT,
    shown_before_ack=screen_of(progress(ADDRESS, [0]))[0],
    devices=(Device(("--delay-ms", "2000"), login="secret", size=512, blocks=2),))

# A refused block, and the prompt waits for a key: by then the tool has let
# go of the image file and of the connection, which the device sees closed.
PROMPT_AFTER_REFUSAL = Case(
    "terminal-prompt-after-refusal", args=ARGS, image=1000, output=OUTPUT_TERMINAL,
    prompt_waits=True,
    stdout=LOADED + progress(ADDRESS, [0]) + "Incorrect ROM for this product\n" + PROMPT,
    devices=(Device(("--refuse", "0:+"), login="secret", size=1024, blocks=1),))

CASES = [
    lost("output-dead-pipe", OUTPUT_DEAD_PIPE),
    lost("output-full", OUTPUT_FULL),
    lost("output-closed", OUTPUT_CLOSED),
    closing("terminal-closing-text-visible", OUTPUT_TERMINAL, HOSTILE_SHOWN),
    closing("file-closing-text-raw", OUTPUT_FILE, HOSTILE),
    line_ends("file-closing-text-line-ends", OUTPUT_FILE),
    line_ends("pipe-closing-text-line-ends", OUTPUT_PIPE),
    SLOW_PROGRESS,
    HUNG_UP,
    PROMPT_AFTER_REFUSAL,
]
