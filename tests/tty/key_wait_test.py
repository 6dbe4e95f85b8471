#!/usr/bin/env python3
"""The closing key wait of trelvo, driven through a pseudo-terminal.

Usage: key_wait_test.py [--prefix WORDS] [--startup-allowance SECONDS] path/to/trelvo
       key_wait_test.py --wine DIR path/to/trelvo.exe

trelvo started without arguments prints its banner, the usage line and the
prompt, and then waits for one key at its controlling terminal. Each case here
gives it a fresh pseudo-terminal as controlling terminal, plays the part of the
user at the master side and then looks at what the program left behind: the
terminal's mode, the bytes still queued on it, and standard input.

With --wine, the Windows program runs under Wine (scripts/wine-env run, on a
copy of the prefix in DIR, inside a private network namespace). Wine gives it
a console on the terminal, which translates the typed bytes into console key
events and draws the program's output with escape sequences of its own. The
keys are the program's only when the console takes them, so what the wait
leaves behind is seen by the next program on the same console rather than on
the terminal: a batch file runs the program and then a second one, either the
program again, whose wait must end only on a key of its own, or a line read
that must find the console echoing and reading whole lines again. Wine's
console reads the terminal only when that is standard input, and it turns
Ctrl+C into a signal for every program on it, so the cases with another
standard input and the Ctrl+C key are the native program's alone.

With --prefix, the program runs behind the given command words, such as an
emulator (qemu-user) that runs a program built for another processor in its
own process, passing its terminal and its descriptors through; every case of
the native program applies. --startup-allowance adds the seconds such a
prefix may take to start the program to the time limits from start and to
exit.

Exits 77 after printing SKIPPED when no pseudo-terminal can be made the
controlling terminal of a child process.
"""

import argparse
import fcntl
import functools
import os
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PROMPT = b"Press any key to continue"
USAGE = b"Usage: Trelvo rom_filename [ip_address] [-Ppassword]"
# The terminal turns each line end of the program into CR LF on the way out.
PROMPT_ON_SCREEN = PROMPT + b"\r\n"

START_LIMIT = 5.0  # from start to the prompt and the raw mode
STILL_WAITING = 0.5  # how long the program must keep waiting without a key
EXIT_LIMIT = 2.0  # from the key, or from start without a terminal, to exit
ECHO_GRACE = 0.2  # time for a late echo to reach the master side
WINE_START_LIMIT = 20.0  # Wine starts its servers and a console first
WINE_STILL_WAITING = 1.5  # long enough for a wait that ends to be seen ending
WINE_EXIT_LIMIT = 10.0  # Wine also stops its servers and drops the prefix copy

# What raw mode turns off, by the name a failure reports.
RAW_OFF = ((termios.ECHO, "echo"), (termios.ICANON, "line editing"),
           (termios.ISIG, "signals from Ctrl+C"))
# The parts of a terminal mode as termios.tcgetattr lists them.
MODE_FIELDS = ("input flags", "output flags", "control flags", "local flags", "input speed",
               "output speed", "control characters")

TRELVO = None
# With --prefix: the words before the program in every command.
PREFIX = []
# With --wine: the command that runs a Windows program under Wine, and the
# console probe built beside the program (tests/tty/console_probe.cpp).
WINE_RUN = None
PROBE = None
# The console input mode's flag that makes Ctrl+C a signal.
ENABLE_PROCESSED_INPUT = 0x0001

# Wine's console draws text with cursor and erase sequences; this is what
# remains of them for a reader of the screen.
CURSOR_FORWARD = re.compile(rb"\x1b\[([0-9]*)C")
CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]")


def console_text(data):
    """The text that Wine's console drew: each step forward is a blank, other
    control sequences and carriage returns draw nothing."""
    data = CURSOR_FORWARD.sub(lambda m: b" " * int(m.group(1) or b"1"), data)
    return CONTROL_SEQUENCE.sub(b"", data).replace(b"\r", b"")


def windows_path(path):
    """The name by which a Windows program under Wine finds the given file."""
    return "Z:" + path.replace("/", "\\")


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def give_controlling_terminal(fd=1):
    """Runs in the child: a new session whose controlling terminal is the
    pseudo-terminal on standard output (or on the descriptor given). A
    program that a signal ends leaves no core file behind."""
    os.setsid()
    fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Terminal:
    """One pseudo-terminal. The test is the user at the master side."""

    def __init__(self):
        self.master, self.slave = os.openpty()

    def close(self):
        os.close(self.master)
        os.close(self.slave)

    def type(self, data):
        os.write(self.master, data)

    def screen(self, seconds):
        """Everything the terminal shows within the given time."""
        data = b""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                return data
            data += os.read(self.master, 4096)

    def screen_until(self, wanted, seconds):
        """What the terminal shows up to and including the wanted bytes, or
        everything it showed when they did not come in time."""
        data = b""
        deadline = time.monotonic() + seconds
        while wanted not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            data += os.read(self.master, 4096)
        return data

    def unread_input(self):
        """The bytes typed on the terminal that nobody has read. The terminal
        is switched out of line mode first, since a line without its end is
        not readable in line mode but a shell would still receive it."""
        mode = termios.tcgetattr(self.slave)
        mode[3] &= ~(termios.ICANON | termios.ECHO)
        mode[6][termios.VMIN] = 0
        mode[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, mode)
        flags = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        fcntl.fcntl(self.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        data = b""
        while True:
            try:
                chunk = os.read(self.slave, 4096)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
        return data


def unusual_mode(fd):
    """Puts the terminal in a line mode that differs from the stock one in
    settings the wait changes, so that a wait which restores some fixed mode
    instead of the one it found is caught. Echo, line editing and signal keys
    stay on: the cases rely on them to show a missing raw mode."""
    mode = termios.tcgetattr(fd)
    mode[0] &= ~termios.IXON
    mode[6][termios.VMIN] = 3
    mode[6][termios.VTIME] = 7
    termios.tcsetattr(fd, termios.TCSANOW, mode)
    return termios.tcgetattr(fd)


def stop(process):
    """Ends a program that overran its time limit."""
    if process.poll() is None:
        process.kill()
        process.wait()


def probe_terminal():
    """Returns the reason why no pseudo-terminal can serve as a controlling
    terminal here, or None when one can."""
    try:
        terminal = Terminal()
    except OSError as error:
        return "cannot open a pseudo-terminal: %s" % error
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", "import os; os.close(os.open('/dev/tty', os.O_RDWR))"],
            stdin=subprocess.DEVNULL,
            stdout=terminal.slave,
            stderr=subprocess.DEVNULL,
            preexec_fn=give_controlling_terminal,
        )
        try:
            status = child.wait(timeout=10)
        finally:
            stop(child)
        if status != 0:
            return "a pseudo-terminal does not become the controlling terminal"
    except (OSError, subprocess.SubprocessError) as error:
        return "cannot give a child a controlling terminal: %s" % error
    finally:
        terminal.close()
    return None


# Runs the rest of its command line as the foreground job of the session it
# leads, as a shell with job control runs a command: in a process group of its
# own, which it gives the terminal on standard output, waiting for the job to
# stop or to end. The signals numbered in argv[3] (comma-separated) are
# ignored in the job from its start. It reports one line at a time on the
# descriptor argv[1]: "job PID" once the job runs; "stopped" when the job has
# stopped and the shell has taken the terminal back, after which it reads one
# command line from the descriptor argv[2], "fg" to give the job the terminal
# again and continue it, "bg" to continue it in the background; at the end
# "exit STATUS", minus the number of a signal that ended the job.
JOB_SHELL = """
import os, signal, subprocess, sys
report = os.fdopen(int(sys.argv[1]), "w", buffering=1)
commands = os.fdopen(int(sys.argv[2]))
ignored = [int(n) for n in sys.argv[3].split(",") if n]
# A shell ignores SIGTTOU, so that it may take the terminal back from a job.
signal.signal(signal.SIGTTOU, signal.SIG_IGN)

def start_job():
    os.setpgid(0, 0)
    os.tcsetpgrp(1, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    for number in ignored:
        signal.signal(number, signal.SIG_IGN)

job = subprocess.Popen(sys.argv[4:], preexec_fn=start_job)
print("job %d" % job.pid, file=report)
while True:
    _, status = os.waitpid(job.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        break
    os.tcsetpgrp(1, os.getpgrp())
    print("stopped", file=report)
    if commands.readline().strip() == "fg":
        os.tcsetpgrp(1, job.pid)
    os.killpg(job.pid, signal.SIGCONT)
print("exit %d" % os.waitstatus_to_exitcode(status), file=report)
"""


class Wait:
    """trelvo started on a fresh controlling terminal, in a line mode of the
    test's own (before), to wait for its key: as the leader of a session of
    its own, or as the foreground job of the job-control shell above."""

    def __init__(self, test, stdin=None, shell=False, ignored=()):
        self.test = test
        self.terminal = Terminal()
        test.addCleanup(self.terminal.close)
        self.before = unusual_mode(self.terminal.slave)
        slave = self.terminal.slave
        if not shell:
            self.reports = None
            self.process = subprocess.Popen(
                [*PREFIX, TRELVO], stdin=slave if stdin is None else stdin, stdout=slave,
                stderr=slave, preexec_fn=give_controlling_terminal)
            test.addCleanup(stop, self.process)
            self.pid = self.process.pid
            return
        # The shell's ends of its two pipes are its alone once it runs.
        self.reports, report_write = os.pipe()
        command_read, self.commands = os.pipe()
        test.addCleanup(os.close, self.reports)
        test.addCleanup(os.close, self.commands)
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-c", JOB_SHELL, str(report_write), str(command_read),
                 ",".join(str(int(number)) for number in ignored), *PREFIX, TRELVO],
                stdin=slave, stdout=slave, stderr=slave, preexec_fn=give_controlling_terminal,
                pass_fds=(report_write, command_read))
        finally:
            os.close(report_write)
            os.close(command_read)
        self.pending = b""
        test.addCleanup(stop, self.process)
        line = self.report(START_LIMIT)
        test.assertTrue(line and line.startswith("job "), "the shell said %r" % line)
        self.pid = int(line.split()[1])
        # A job that overran its time limit goes with its whole group.
        test.addCleanup(self.end_job)

    def end_job(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def report(self, seconds):
        """The shell's next line, or None when it says nothing in time."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = max(deadline - time.monotonic(), 0)
            if not select.select([self.reports], [], [], left)[0]:
                return None
            chunk = os.read(self.reports, 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def finished(self, seconds):
        """The program's exit status once it has ended, within the given
        time; None while it still runs."""
        if self.reports is None:
            try:
                return self.process.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                return None
        line = self.report(seconds)
        if line is None:
            return None
        self.test.assertTrue(line.startswith("exit "), "the shell said %r" % line)
        return int(line.split()[1])

    def stopped(self):
        self.test.assertEqual(self.report(EXIT_LIMIT), "stopped",
                              "not stopped within %.1f s" % EXIT_LIMIT)

    def resume(self, command):
        os.write(self.commands, command.encode() + b"\n")

    def raw_mode_off(self, seconds):
        """Waits up to the given time for raw mode while the program still
        runs; returns what of line mode is still on then."""
        deadline = time.monotonic() + seconds
        while True:
            self.test.assertIsNone(self.finished(0), "ended without a key")
            lflag = termios.tcgetattr(self.terminal.slave)[3]
            still_on = [name for flag, name in RAW_OFF if lflag & flag]
            if not still_on or time.monotonic() > deadline:
                return still_on
            time.sleep(0.01)

    def changed_mode(self):
        """The parts of the terminal's mode that differ from before."""
        after = termios.tcgetattr(self.terminal.slave)
        return [name for name, was, now in zip(MODE_FIELDS, self.before, after) if was != now]


class KeyWaitAtTerminal(unittest.TestCase):
    def start_wait(self, **options):
        """Starts trelvo (see Wait for the options) and checks that it shows
        the prompt and then waits in raw mode."""
        wait = Wait(self, **options)
        # The prompt has to be on the screen while the program waits, not
        # only when it ends.
        shown = wait.terminal.screen_until(PROMPT_ON_SCREEN, START_LIMIT)
        self.assertTrue(shown.endswith(PROMPT_ON_SCREEN), "screen so far: %r" % shown)
        # A key typed before the terminal leaves line mode would be echoed by
        # the terminal itself, so the keys go in only once raw mode is on;
        # that it comes at all is part of the check.
        self.assertEqual(wait.raw_mode_off(START_LIMIT), [], "still on while waiting for the key")
        self.check_still_waiting(wait)
        return wait

    def check_still_waiting(self, wait):
        time.sleep(STILL_WAITING)
        self.assertEqual(wait.raw_mode_off(0), [], "on again while waiting for the key")

    def check_end(self, wait, status=0, signalled=False):
        """Checks that the program ends within its limit with the given exit
        status, showing nothing more, and leaves the terminal's mode as it
        was before."""
        ended = wait.finished(EXIT_LIMIT)
        if ended is None:
            self.fail("still waiting %.1f s after the key" % EXIT_LIMIT)
        self.assertEqual(ended, status)
        shown = wait.terminal.screen(ECHO_GRACE)
        if PREFIX and signalled:
            # An emulator says on standard error that its program died of a
            # signal; that line is the emulator's, not the program's.
            shown = re.sub(rb"^qemu: uncaught target signal \d+ \([^)]*\)( - core dumped)?\r\n",
                           b"", shown)
        self.assertEqual(shown, b"", "shown after the key")
        self.assertEqual(wait.changed_mode(), [], "terminal mode not restored")

    def run_wait(self, chunks, stdin=None):
        """Starts trelvo, types the chunks once it waits and checks that it
        ends cleanly. Returns the bytes left unread on the terminal. Standard
        input is the terminal unless another file descriptor is given."""
        wait = self.start_wait(stdin=stdin)
        for i, chunk in enumerate(chunks):
            if i:
                time.sleep(0.03)
            wait.terminal.type(chunk)
        self.check_end(wait)
        return wait.terminal.unread_input()

    def test_one_key_ends_the_wait_and_is_consumed_whole(self):
        # (what is typed, as the chunks in which the terminal delivers it;
        #  what must still be there for the shell afterwards)
        cases = {
            "letter": ([b"a"], b""),
            "Enter": ([b"\r"], b""),
            "Ctrl+C": ([b"\x03"], b""),
            "cursor up": ([b"\x1b[A"], b""),
            "F1": ([b"\x1bOP"], b""),
            "F5": ([b"\x1b[15~"], b""),
            "Ctrl+right": ([b"\x1b[1;5C"], b""),
            "Alt+x": ([b"\x1bx"], b""),
            "Escape alone": ([b"\x1b"], b""),
            "euro sign": (["\u20ac".encode()], b""),
            "emoji": (["\U0001F600".encode()], b""),
            "Alt+cursor up as ESC before the sequence": ([b"\x1b\x1b[A"], b""),
            "Alt+e acute as ESC before the character": ([b"\x1b\xc3\xa9"], b""),
            # Over a slow link a key's sequence can arrive in pieces.
            "cursor up in two pieces": ([b"\x1b", b"[A"], b""),
            # Only one key belongs to the wait; what follows is the shell's.
            "two letters": ([b"ab"], b"b"),
            "cursor up, then x": ([b"\x1b[Ax"], b"x"),
            "F5, then x": ([b"\x1b[15~x"], b"x"),
            "e acute, then x": ([b"\xc3\xa9x"], b"x"),
        }
        for name, (chunks, unread) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.run_wait(chunks), unread)

    def test_standard_input_is_never_read(self):
        held = b"held on standard input\n"

        def pipe():
            read_end, write_end = os.pipe()
            self.addCleanup(os.close, read_end)
            os.write(write_end, held)
            os.close(write_end)
            return read_end, functools.partial(os.read, read_end, 4096)

        def file():
            f = tempfile.TemporaryFile()
            self.addCleanup(f.close)
            f.write(held)
            f.flush()
            f.seek(0)
            # The descriptor shares its offset with the child, so reading
            # from it afterwards shows whatever the child left.
            return f.fileno(), functools.partial(os.read, f.fileno(), 4096)

        def other_terminal():
            other = Terminal()
            self.addCleanup(other.close)
            other.type(held)
            return other.slave, other.unread_input

        for kind in (pipe, file, other_terminal):
            with self.subTest(kind.__name__):
                fd, remaining = kind()
                self.assertEqual(self.run_wait([b"k"], stdin=fd), b"")
                self.assertEqual(remaining(), held)

    def test_a_signal_in_the_wait_gives_the_terminal_back(self):
        # (the signal; the exit status), sent to the foreground job of a
        # shell. Every signal that ends a process by default ends the program
        # as it always would, with or without a core file, once the terminal
        # has its mode back: SIGINT here is one sent by another program, the
        # real-time signals are those of the C library's range. A hang-up
        # means that the terminal can no longer be read, so the wait ends as
        # without one, with status 0.
        cases = {
            "SIGTERM": (signal.SIGTERM, -signal.SIGTERM),
            "SIGQUIT": (signal.SIGQUIT, -signal.SIGQUIT),
            "SIGINT": (signal.SIGINT, -signal.SIGINT),
            "SIGALRM": (signal.SIGALRM, -signal.SIGALRM),
            "SIGUSR1": (signal.SIGUSR1, -signal.SIGUSR1),
            "SIGPROF": (signal.SIGPROF, -signal.SIGPROF),
            "SIGXCPU": (signal.SIGXCPU, -signal.SIGXCPU),
            "SIGRTMIN": (signal.SIGRTMIN, -signal.SIGRTMIN),
            "SIGRTMAX": (signal.SIGRTMAX, -signal.SIGRTMAX),
            "SIGHUP": (signal.SIGHUP, 0),
        }
        if PREFIX:
            # qemu-user hands its program the real-time signals renumbered:
            # the one the host's C library calls SIGRTMIN arrives as one that
            # the program's own C library keeps for itself.
            del cases["SIGRTMIN"]
        for name, (number, status) in cases.items():
            with self.subTest(name):
                wait = self.start_wait(shell=True)
                os.kill(wait.pid, number)
                self.check_end(wait, status, signalled=True)

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # (the signals ignored when the program starts; the one sent in the
        # wait). The program ignores SIGPIPE itself, all along.
        cases = {
            "SIGUSR1": ((signal.SIGUSR1,), signal.SIGUSR1),
            "SIGTERM": ((signal.SIGTERM,), signal.SIGTERM),
            "SIGTSTP": ((signal.SIGTSTP,), signal.SIGTSTP),
            "SIGPIPE": ((), signal.SIGPIPE),
        }
        for name, (ignored, number) in cases.items():
            with self.subTest(name):
                wait = self.start_wait(shell=True, ignored=ignored)
                os.kill(wait.pid, number)
                self.check_still_waiting(wait)
                wait.terminal.type(b"k")
                self.check_end(wait)

    def test_a_stop_gives_the_terminal_back(self):
        # (the signal that stops the foreground job; how the shell continues
        # it). Stopped, the program leaves the terminal as it found it. Put in
        # the foreground again ("fg"), it goes on waiting in raw mode until a
        # key; continued in the background ("bg"), where no key can reach it,
        # it ends as a background job does. SIGSTOP cannot be caught, so the
        # terminal stays in raw mode while it holds; continued in the
        # background, the program still gives it back.
        cases = {
            "SIGTSTP, fg": (signal.SIGTSTP, "fg"),
            "SIGTTIN, fg": (signal.SIGTTIN, "fg"),
            "SIGTTOU, fg": (signal.SIGTTOU, "fg"),
            "SIGTSTP, bg": (signal.SIGTSTP, "bg"),
            "SIGSTOP, bg": (signal.SIGSTOP, "bg"),
        }
        for name, (number, resume) in cases.items():
            with self.subTest(name):
                wait = self.start_wait(shell=True)
                os.kill(wait.pid, number)
                wait.stopped()
                if number != signal.SIGSTOP:
                    self.assertEqual(wait.changed_mode(), [], "terminal mode while stopped")
                wait.resume(resume)
                if resume == "fg":
                    self.assertEqual(wait.raw_mode_off(EXIT_LIMIT), [], "still on after fg")
                    self.check_still_waiting(wait)
                    wait.terminal.type(b"k")
                self.check_end(wait)

    def test_a_stop_that_the_system_discards_leaves_the_wait_going(self):
        # As the leader of a session of its own, the program is in a process
        # group that no parent in the session could continue (an orphaned
        # one), and the system discards a stop signal sent to it.
        wait = self.start_wait()
        os.kill(wait.pid, signal.SIGTSTP)
        self.check_still_waiting(wait)
        wait.terminal.type(b"k")
        self.check_end(wait)


# Runs the rest of its command line as a job of the session it leads, in a
# process group of its own, as a shell runs "command > file &", and ends with
# the job's exit status; with 3 when the job stopped itself instead.
BACKGROUND_JOB = """
import os, subprocess, sys
with open(sys.argv[1], "wb") as out:
    job = subprocess.Popen(sys.argv[2:], stdout=out, preexec_fn=os.setpgrp)
_, status = os.waitpid(job.pid, os.WUNTRACED)
if os.WIFSTOPPED(status):
    print("the job stopped itself by signal %d" % os.WSTOPSIG(status))
    os.kill(job.pid, 9)
    os.waitpid(job.pid, 0)
    sys.exit(3)
sys.exit(os.waitstatus_to_exitcode(status))
"""


class KeyWaitWithOutputInFile(unittest.TestCase):
    """Output in a file, as in "trelvo ... > update.log": the file holds the
    whole output while the program waits, and a background job, which cannot
    read a key at the terminal, ends by itself."""

    def check_whole_output(self, data):
        self.assertTrue(data.startswith(b"Trelvo Firmware Update Utility.   "), data)
        self.assertTrue(data.endswith(b"\n\n" + USAGE + b"\n" + PROMPT + b"\n"), data)

    def test_the_file_is_whole_while_the_program_waits(self):
        terminal = Terminal()
        self.addCleanup(terminal.close)
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        process = subprocess.Popen(
            [*PREFIX, TRELVO], stdin=terminal.slave, stdout=out, stderr=terminal.slave,
            preexec_fn=functools.partial(give_controlling_terminal, 0))
        try:
            deadline = time.monotonic() + START_LIMIT
            while termios.tcgetattr(terminal.slave)[3] & termios.ECHO:
                self.assertIsNone(process.poll(), "ended without a key")
                self.assertLess(time.monotonic(), deadline, "no raw mode for the key wait")
                time.sleep(0.01)
            self.check_whole_output(os.pread(out.fileno(), 65536, 0))
            terminal.type(b"k")
            try:
                self.assertEqual(process.wait(timeout=EXIT_LIMIT), 0)
            except subprocess.TimeoutExpired:
                self.fail("still waiting %.1f s after the key" % EXIT_LIMIT)
        finally:
            stop(process)

    def test_a_background_job_ends_by_itself(self):
        terminal = Terminal()
        self.addCleanup(terminal.close)
        before = unusual_mode(terminal.slave)
        folder = tempfile.mkdtemp(prefix="trelvo-tty-job-")
        self.addCleanup(shutil.rmtree, folder, True)
        log = os.path.join(folder, "update.log")
        session = subprocess.Popen(
            [sys.executable, "-c", BACKGROUND_JOB, log, *PREFIX, TRELVO],
            stdin=terminal.slave, stdout=terminal.slave, stderr=terminal.slave,
            preexec_fn=give_controlling_terminal)
        try:
            try:
                status = session.wait(timeout=START_LIMIT + EXIT_LIMIT)
            except subprocess.TimeoutExpired:
                self.fail("the job still runs %.1f s after start" % (START_LIMIT + EXIT_LIMIT))
            self.assertEqual(status, 0, terminal.screen(ECHO_GRACE))
        finally:
            stop(session)
        with open(log, "rb") as f:
            self.check_whole_output(f.read())
        after = termios.tcgetattr(terminal.slave)
        changed = [name for name, was, now in zip(MODE_FIELDS, before, after) if was != now]
        self.assertEqual(changed, [], "terminal mode changed")


class KeyWaitWithoutTerminal(unittest.TestCase):
    def test_the_wait_ends_at_once(self):
        # In a new session without a controlling terminal there is nobody to
        # press a key. Standard input holds bytes all the same, on a pipe and
        # on a terminal that is not the controlling one.
        held = b"held on standard input\n"
        for kind in ("pipe", "terminal"):
            with self.subTest(kind):
                if kind == "pipe":
                    read_end, write_end = os.pipe()
                    self.addCleanup(os.close, read_end)
                    os.write(write_end, held)
                    os.close(write_end)
                    stdin, stdout = read_end, subprocess.PIPE
                    remaining = functools.partial(os.read, read_end, 4096)
                else:
                    terminal = Terminal()
                    self.addCleanup(terminal.close)
                    # The line discipline would echo the typed line to the
                    # screen in its own time, before or after the prompt.
                    mode = termios.tcgetattr(terminal.slave)
                    mode[3] &= ~termios.ECHO
                    termios.tcsetattr(terminal.slave, termios.TCSANOW, mode)
                    terminal.type(held)
                    stdin = stdout = terminal.slave
                    remaining = terminal.unread_input
                process = subprocess.Popen(
                    [*PREFIX, TRELVO], stdin=stdin, stdout=stdout, stderr=subprocess.STDOUT,
                    start_new_session=True)
                try:
                    try:
                        piped, _ = process.communicate(timeout=EXIT_LIMIT)
                    except subprocess.TimeoutExpired:
                        self.fail("still waiting %.1f s after start" % EXIT_LIMIT)
                    self.assertEqual(process.returncode, 0)
                    if kind == "pipe":
                        self.assertTrue(piped.endswith(PROMPT + b"\n"), piped)
                    else:
                        shown = terminal.screen(ECHO_GRACE)
                        self.assertTrue(shown.endswith(PROMPT_ON_SCREEN), shown)
                finally:
                    stop(process)
                self.assertEqual(remaining(), held)


class KeyWaitOnWineConsole(unittest.TestCase):
    """The Windows program under Wine, followed on its console by a second
    program that shows what the wait left behind."""

    def screen_until_prompts(self, terminal, count, seconds):
        """Waits until the console has drawn the prompt count times; returns
        the text drawn so far."""
        data = b""
        deadline = time.monotonic() + seconds
        while console_text(data).count(PROMPT + b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([terminal.master], [], [], left)[0]:
                break
            data += os.read(terminal.master, 4096)
        return console_text(data)

    def run_batch(self, after_program, play, before_program=()):
        """Runs a batch file of the program between the given commands on a
        fresh controlling terminal. Once the program waits in raw mode,
        play(terminal, process) types the keys and checks what follows; then
        the batch must end with status 0 and the terminal's mode must be the
        one it had before."""
        folder = tempfile.mkdtemp(prefix="trelvo-tty-win-")
        self.addCleanup(shutil.rmtree, folder, True)
        batch = os.path.join(folder, "run.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write("@echo off\n%s\n" % "\n".join([*before_program,
                                                   "Z:" + TRELVO.replace("/", "\\"),
                                                   *after_program]))
        terminal = Terminal()
        self.addCleanup(terminal.close)
        before = unusual_mode(terminal.slave)
        process = subprocess.Popen(
            [*WINE_RUN, "cmd", "/c", "Z:" + batch.replace("/", "\\")],
            stdin=terminal.slave,
            stdout=terminal.slave,
            stderr=terminal.slave,
            preexec_fn=give_controlling_terminal,
        )
        try:
            shown = self.screen_until_prompts(terminal, 1, WINE_START_LIMIT)
            self.assertTrue(shown.endswith(PROMPT + b"\n"), "screen so far: %r" % shown)
            # The console takes the terminal out of line mode itself; keys
            # typed before that would be echoed by the terminal.
            deadline = time.monotonic() + WINE_START_LIMIT
            while termios.tcgetattr(terminal.slave)[3] & (termios.ECHO | termios.ICANON):
                self.assertLess(time.monotonic(), deadline, "the terminal is still in line mode")
                time.sleep(0.01)
            time.sleep(STILL_WAITING)
            self.assertIsNone(process.poll(), "ended without a key")
            play(terminal, process)
            try:
                status = process.wait(timeout=WINE_EXIT_LIMIT)
            except subprocess.TimeoutExpired:
                self.fail("still waiting %.1f s after the last key" % WINE_EXIT_LIMIT)
            self.assertEqual(status, 0)
        finally:
            stop(process)
        # scripts/wine-env run gives Wine's server the moment it takes to
        # put the terminal's mode back after the batch.
        after = termios.tcgetattr(terminal.slave)
        changed = [name for name, was, now in zip(MODE_FIELDS, before, after) if was != now]
        self.assertEqual(changed, [], "terminal mode not restored")

    def run_twice(self, typed, leaves_a_key):
        """Starts the program twice on one console and types while the first
        one waits. When that leaves a key behind, the second wait must end on
        it; otherwise it must go on waiting until a key of its own comes."""

        def play(terminal, process):
            self.assertNotIn(PROMPT, console_text(terminal.screen(0)),
                             "the second program started without a key")
            terminal.type(typed)
            shown = self.screen_until_prompts(terminal, 1, WINE_START_LIMIT)
            self.assertIn(PROMPT, shown, "the first program did not end on the key")
            if not leaves_a_key:
                time.sleep(WINE_STILL_WAITING)
                self.assertIsNone(process.poll(),
                                  "the second wait ended on what the first key left")
                terminal.type(b"z")

        self.run_batch(["Z:" + TRELVO.replace("/", "\\")], play)

    def test_one_key_ends_the_wait_and_is_consumed_whole(self):
        # (what is typed; whether it leaves a key for the next program)
        cases = {
            "letter": (b"a", False),
            "Enter": (b"\r", False),
            "cursor up": (b"\x1b[A", False),
            "F5": (b"\x1b[15~", False),
            "euro sign": ("\u20ac".encode(), False),
            # Two console events, one for each half of its UTF-16 form.
            "emoji": ("\U0001F600".encode(), False),
            "two letters": (b"ab", True),
            "emoji, then x": ("\U0001F600x".encode(), True),
        }
        for name, (typed, leaves_a_key) in cases.items():
            with self.subTest(name):
                self.run_twice(typed, leaves_a_key)

    def test_the_console_mode_is_restored(self):
        # After the wait the console reads a line as before it: the next
        # program sees the typed text echoed, and all of it up to Enter.
        def play(terminal, process):
            terminal.type(b"k")
            time.sleep(0.03)
            terminal.type(b"hello\r")
            deadline = time.monotonic() + WINE_EXIT_LIMIT
            shown = b""
            while b"[hello]\n" not in console_text(shown) and time.monotonic() < deadline:
                shown += terminal.screen(0.1)
            self.assertEqual(console_text(shown), b"hello\n[hello]\n")

        self.run_batch(["set /p answer=", "echo [%answer%]"], play)

    def test_ctrl_c_is_read_as_a_key(self):
        # Wine's console turns a typed Ctrl+C into a signal whatever the
        # mode, so a probe started beside the program reads the console's
        # input mode while the program waits: with processed input on, Ctrl+C
        # would end the program instead of the wait.
        folder = tempfile.mkdtemp(prefix="trelvo-tty-win-mode-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "mode")

        def play(terminal, process):
            deadline = time.monotonic() + WINE_START_LIMIT
            while not read_file(path).endswith(b"\n"):
                self.assertLess(time.monotonic(), deadline, "the probe wrote no mode")
                time.sleep(0.01)
            mode = int(read_file(path), 16)
            self.assertEqual(mode & ENABLE_PROCESSED_INPUT, 0,
                             "processed input on while waiting (mode %04x)" % mode)
            terminal.type(b"k")

        self.run_batch([], play, before_program=["start /b %s mode %s" % (windows_path(PROBE),
                                                                          windows_path(path))])

    def test_other_console_events_are_no_keys(self):
        # A focus and a mouse-wheel event queued before the wait do not end it.
        def play(terminal, process):
            time.sleep(WINE_STILL_WAITING)
            self.assertIsNone(process.poll(), "the wait ended on a focus or mouse event")
            terminal.type(b"z")

        self.run_batch([], play, before_program=[windows_path(PROBE) + " events"])


def main():
    global TRELVO, WINE_RUN, PROBE, PREFIX, START_LIMIT, EXIT_LIMIT
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wine", metavar="DIR",
                        help="run the Windows program under Wine on the prefix in DIR")
    parser.add_argument("--prefix", default="", metavar="WORDS",
                        help="words to put before the program, such as an emulator")
    parser.add_argument("--startup-allowance", type=float, default=0.0, metavar="SECONDS",
                        help="extra time the prefix may take to start the program")
    parser.add_argument("trelvo")
    options = parser.parse_args()
    if options.wine and options.prefix:
        parser.error("--wine and --prefix do not go together")
    wine_dir = os.path.abspath(options.wine) if options.wine else None
    PREFIX = shlex.split(options.prefix)
    START_LIMIT += options.startup_allowance
    EXIT_LIMIT += options.startup_allowance
    TRELVO = os.path.abspath(options.trelvo)
    # Behind a prefix the program is a file for the prefix to run.
    if wine_dir is None and not PREFIX and not os.access(TRELVO, os.X_OK):
        sys.stderr.write("%s: not an executable program\n" % TRELVO)
        return 2
    if (wine_dir is not None or PREFIX) and not os.path.isfile(TRELVO):
        sys.stderr.write("%s: no such program\n" % TRELVO)
        return 2
    if wine_dir is not None:
        PROBE = os.path.join(os.path.dirname(TRELVO), "console-probe.exe")
        if not os.path.isfile(PROBE):
            sys.stderr.write("%s: not built beside the program\n" % PROBE)
            return 2
    reason = probe_terminal()
    if reason:
        print("SKIPPED: %s" % reason)
        return 77
    if wine_dir is None:
        tests = [KeyWaitAtTerminal, KeyWaitWithoutTerminal, KeyWaitWithOutputInFile]
    else:
        # Wine starts its servers in the network namespace it runs in, so
        # every run gets a private one that holds nothing but lo.
        wine_env = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "wine-env")
        # Root needs no user namespace, and may not make one in a chroot.
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        WINE_RUN = unshare + [os.path.normpath(wine_env), "run", wine_dir]
        probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
        if probe.returncode != 0:
            print("FAILED: cannot make a private network namespace (%s): %s"
                  % (" ".join(unshare), probe.stderr.strip()))
            return 1
        tests = [KeyWaitOnWineConsole]
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(test) for test in tests)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
