"""Running the tool of a case: detached with its output on a pipe, with its
output in a file, on a dead pipe, on /dev/full or closed, on a terminal of its
own, or on a controlling terminal that hangs up; under strace when the case
asks for it; and what the tool holds while its closing prompt waits.
"""

import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

from case import (IMAGE_NAME, OUTPUT_CLOSED, OUTPUT_DEAD_PIPE, OUTPUT_FILE, OUTPUT_FULL,
                  PROMPT, Failure, Overran)
from compare import render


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
