#!/usr/bin/env python3
"""The real tool against bad local input: image paths that are no plain file,
files that cannot be read or that change while they are read, and arguments
with non-ASCII bytes or thousands of characters. Every run must end with its
message and the closing prompt, exit with status 0, print nothing on standard
error and never hang.

    bad_input.py --list
    bad_input.py --trelvo PATH --signature SIG [--tool-prefix WORDS] CASE

With --tool-prefix, the tool runs behind the given command words, such as an
emulator (qemu-user) that runs a tool built for another processor in its own
process.

No case lets the tool reach the network: every run names an address that the
address check refuses, so that even an image that loads stops there.

A case that cannot run here prints SKIPPED and the reason, and exits 77.
"""

import argparse
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

# The tool stops here on every run that gets past the image.
REFUSED_ADDRESS = b"1.2.3"
INVALID_ADDRESS = b"Invalid IP address\n"
INVALID_IMAGE = b"Error: Invalid ROM image file\n"
TOO_LARGE = b"Error: ROM image file is larger than 131072 bytes\n"
PROMPT = b"Press any key to continue\n"

BANNER = re.compile(
    rb"Trelvo Firmware Update Utility\.   "
    rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4} "
    rb"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n\n"
)

# Far above what any of these runs needs; reaching it means the tool hangs.
RUN_LIMIT = 20
# An endless image file is refused within this time.
ENDLESS_LIMIT = 5


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def image(signature, size):
    """An image of size bytes that carries the signature."""
    data = bytearray(b"\xa5" * size)
    data[0x37:0x47] = signature
    return bytes(data)


def not_found(name):
    return b"'" + name + b"' file not found\n"


def loaded(count):
    return b"%d bytes loaded\n" % count


class Tool:
    def __init__(self, path, signature, tool_prefix=()):
        self.path = path
        self.signature = signature
        self.tool_prefix = list(tool_prefix)

    def start(self, arguments, prefix=()):
        # A new session has no controlling terminal, so the closing key wait
        # returns at once; standard input is never what it reads.
        return subprocess.Popen(
            list(prefix) + self.tool_prefix + [self.path] + list(arguments),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )

    def finish(self, process):
        """The text after the banner, once the run has ended as it must."""
        try:
            out, err = process.communicate(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise Failure("the tool still runs after %d s: it hangs" % RUN_LIMIT)
        if process.returncode != 0:
            raise Failure("exit status %d\nstderr: %r" % (process.returncode, err[-4000:]))
        if err:
            raise Failure("the tool wrote to standard error: %r" % err[-4000:])
        banner = BANNER.match(out)
        if banner is None:
            raise Failure("no banner at the start of %r" % out[:200])
        rest = out[banner.end():]
        if not rest.endswith(PROMPT):
            raise Failure("the output does not end with the closing prompt: %r" % rest[-300:])
        return rest[: -len(PROMPT)]

    def run(self, arguments, prefix=()):
        return self.finish(self.start(arguments, prefix))


def expect(actual, expected):
    if actual != expected:
        raise Failure("output after the banner differs\nexpected: %r\nactual:   %r"
                      % (expected + PROMPT, actual + PROMPT))


def opened_by(process, path):
    """True once the process holds the file open."""
    folder = "/proc/%d/fd" % process.pid
    try:
        for entry in os.listdir(folder):
            try:
                if os.readlink(os.path.join(folder, entry)) == path:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


# Each case takes the tool and a private scratch folder.

def case_directory(tool, scratch):
    expect(tool.run([scratch.encode(), REFUSED_ADDRESS]), not_found(scratch.encode()))


def case_unreadable(tool, scratch):
    # Root reads a file of mode 000 all the same, so the tool runs as nobody.
    os.chmod(scratch, 0o755)
    path = os.path.join(scratch, "locked.rom")
    with open(path, "wb") as f:
        f.write(image(tool.signature, 1000))
    os.chmod(path, 0)
    prefix = []
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            raise Skip("running as root and setpriv is missing")
        prefix = [setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        probe = subprocess.run(prefix + ["test", "-x", tool.path], stdin=subprocess.DEVNULL)
        if probe.returncode != 0:
            # The build may sit where uid 65534 cannot reach it (under /root,
            # say); a copy in the scratch folder, which anybody may enter, is
            # the same program.
            copy = os.path.join(scratch, "trelvo")
            shutil.copy2(tool.path, copy)
            tool = Tool(copy, tool.signature, tool.tool_prefix)
            probe = subprocess.run(prefix + ["test", "-x", copy], stdin=subprocess.DEVNULL)
            if probe.returncode != 0:
                raise Skip("uid 65534 cannot run %s" % copy)
    else:
        try:
            open(path, "rb").close()
            raise Skip("this user reads a file of mode 000")
        except PermissionError:
            pass
    expect(tool.run([path.encode(), REFUSED_ADDRESS], prefix), not_found(path.encode()))


def case_fifo_without_writer(tool, scratch):
    # A FIFO that nobody writes to reads as empty at once; it must not wait
    # for a writer that never comes.
    path = os.path.join(scratch, "pipe.rom")
    os.mkfifo(path)
    expect(tool.run([path.encode(), REFUSED_ADDRESS]), loaded(0) + INVALID_IMAGE)


def case_fifo_with_slow_writer(tool, scratch):
    # A writer that holds the FIFO open and takes its time: the tool waits for
    # its data and its end, as any reader of a pipe does, and loads the image.
    path = os.path.join(scratch, "pipe.rom")
    os.mkfifo(path)
    writer = os.open(path, os.O_RDWR)
    try:
        process = tool.start([path.encode(), REFUSED_ADDRESS])
        deadline = time.monotonic() + RUN_LIMIT
        while not opened_by(process, path):
            if process.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        time.sleep(0.5)
        os.write(writer, image(tool.signature, 1000))
    finally:
        os.close(writer)
    expect(tool.finish(process), loaded(1000) + INVALID_ADDRESS)


def case_fifo_without_end(tool, scratch):
    # A signed image followed by filler that never ends: reading stops at
    # the bound for the largest file, far above any image, and the image is
    # refused as too large. That takes well under a second; the bound leaves
    # room for a loaded machine or an emulator.
    firmware = os.path.join(scratch, "fw.rom")
    with open(firmware, "wb") as f:
        f.write(image(tool.signature, 1000))
    path = os.path.join(scratch, "pipe.rom")
    os.mkfifo(path)
    writer = os.open(path, os.O_RDWR)
    try:
        feed = subprocess.Popen(["cat", firmware, "/dev/zero"], stdout=writer)
    finally:
        os.close(writer)
    try:
        started = time.monotonic()
        rest = tool.run([path.encode(), REFUSED_ADDRESS])
        took = time.monotonic() - started
    finally:
        feed.kill()
        feed.wait()
    expect(rest, loaded(131072) + TOO_LARGE)
    if took > ENDLESS_LIMIT:
        raise Failure("refused after %.1f s, not within %d s" % (took, ENDLESS_LIMIT))


def case_socket_file(tool, scratch):
    path = os.path.join(scratch, "device.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(path)
        expect(tool.run([path.encode(), REFUSED_ADDRESS]), not_found(path.encode()))
    finally:
        listener.close()


def case_dev_zero(tool, scratch):
    # An endless device: the buffer's worth is read, and zeros carry no
    # signature.
    expect(tool.run([b"/dev/zero", REFUSED_ADDRESS]), loaded(131072) + INVALID_IMAGE)


def case_dev_null(tool, scratch):
    expect(tool.run([b"/dev/null", REFUSED_ADDRESS]), loaded(0) + INVALID_IMAGE)


def changing_file(tool, scratch, change):
    """Runs the tool again and again on a file that change() keeps altering,
    and returns the byte counts and verdicts the runs reported."""
    path = os.path.join(scratch, "changing.rom")
    with open(path, "wb") as f:
        f.write(image(tool.signature, 1000))
    stop = threading.Event()
    thread = threading.Thread(target=change, args=(path, stop))
    thread.start()
    results = []
    try:
        for _ in range(25):
            rest = tool.run([path.encode(), REFUSED_ADDRESS])
            match = re.fullmatch(rb"([0-9]+) bytes loaded\n(.*)", rest, re.S)
            if match is None or match.group(2) not in (INVALID_ADDRESS, INVALID_IMAGE, TOO_LARGE):
                raise Failure("unexpected output %r" % rest)
            results.append((int(match.group(1)), match.group(2)))
    finally:
        stop.set()
        thread.join()
    return results


def case_growing_file(tool, scratch):
    def grow(path, stop):
        with open(path, "ab") as f:
            while not stop.is_set() and f.tell() < 1 << 20:
                f.write(b"\x5a" * 4096)
                f.flush()
                time.sleep(0.001)

    for count, verdict in changing_file(tool, scratch, grow):
        # The signature stands in the first bytes, which never change. Once
        # the file has outgrown the buffer, its data past it is refused.
        if not 1000 <= count <= 131072 or (
                verdict != INVALID_ADDRESS and (verdict, count) != (TOO_LARGE, 131072)):
            raise Failure("a growing file gave %d bytes and %r" % (count, verdict))


def case_shrinking_file(tool, scratch):
    full = image(tool.signature, 131072)

    def shrink(path, stop):
        while not stop.is_set():
            with open(path, "r+b") as f:
                f.write(full)
                f.flush()
                for size in range(len(full), -1, -8192):
                    f.truncate(size)
                    time.sleep(0.0005)

    for count, verdict in changing_file(tool, scratch, shrink):
        # A count below 71 cannot hold the signature; above it the signature
        # may have been cut away and rewritten while the tool read.
        if not 0 <= count <= 131072 or (count < 71 and verdict != INVALID_IMAGE):
            raise Failure("a shrinking file gave %d bytes and %r" % (count, verdict))


def case_non_ascii_name(tool, scratch):
    # File names are bytes; one that is no valid UTF-8 opens like any other,
    # and a missing one is quoted back byte for byte.
    name = os.path.join(scratch.encode(), b"caf\xc3\xa9 \xff\xfe.rom")
    with open(name, "wb") as f:
        f.write(image(tool.signature, 1000))
    expect(tool.run([name, REFUSED_ADDRESS]), loaded(1000) + INVALID_ADDRESS)
    missing = os.path.join(scratch.encode(), b"\x80\xe9\xf0\x9f\x98.rom")
    expect(tool.run([missing, REFUSED_ADDRESS]), not_found(missing))


def case_non_ascii_address(tool, scratch):
    path = os.path.join(scratch, "good.rom")
    with open(path, "wb") as f:
        f.write(image(tool.signature, 1000))
    for address in (b"1.2.3.\xd9\xa1", b"\xc2\xa0" + b"1.2.3.4", b"1.2.3.4\xff"):
        expect(tool.run([path.encode(), address]), loaded(1000) + INVALID_ADDRESS)


def case_long_arguments(tool, scratch):
    path = os.path.join(scratch, "good.rom")
    with open(path, "wb") as f:
        f.write(image(tool.signature, 1000))
    # A name longer than any path the system takes.
    long_name = b"n" * 5000
    expect(tool.run([long_name, REFUSED_ADDRESS]), not_found(long_name))
    # An address of thousands of characters that would pass if cut to fit.
    long_address = b"1.2.3.4" + b" " * 4000
    expect(tool.run([path.encode(), long_address]), loaded(1000) + INVALID_ADDRESS)
    # A password of 100000 characters is kept whole until the address stops
    # the run.
    expect(tool.run([path.encode(), REFUSED_ADDRESS, b"-P" + b"\xe9" * 100000]),
           loaded(1000) + INVALID_ADDRESS)


CASES = {
    name[len("case_"):]: function
    for name, function in sorted(globals().items())
    if name.startswith("case_")
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--trelvo", help="the tool to run")
    parser.add_argument("--signature", help="the image signature of that build")
    parser.add_argument("--tool-prefix", default="", metavar="WORDS",
                        help="words to put before the tool, such as an emulator")
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    options = parser.parse_args()
    if options.list:
        print("\n".join(sorted(CASES)))
        return 0
    if not options.trelvo or not options.signature or not options.case:
        parser.error("--trelvo, --signature and a case are needed")
    signature = options.signature.encode("ascii")
    if len(signature) != 16:
        parser.error("the signature has 16 characters")

    tool = Tool(os.path.abspath(options.trelvo), signature, shlex.split(options.tool_prefix))
    scratch = tempfile.mkdtemp(prefix="trelvo-local-")
    try:
        CASES[options.case](tool, scratch)
    except Skip as reason:
        print("SKIPPED: %s" % reason)
        return SKIP
    except Failure as failure:
        print("FAILED: %s: %s" % (options.case, failure))
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("passed: %s" % options.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
