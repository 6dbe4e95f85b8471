#!/usr/bin/env python3
"""scripts/lab as its users run it: a command with devices set to go wrong,
the README's example as written, an interactive shell on a pseudo-terminal,
Ctrl+C in the middle of a command, and the command lines it refuses. After
each run nothing of the lab is left: no folder, no process.

  lab_test.py --repo DIR --bin DIR

The lab makes its own network and PID namespaces; the programs are those in
--bin (TRELVO_BUILD_DIR), so that nothing is built here.
"""

import os
import pty
import random
import re
import select
import shlex
import signal
import sys
import time

from trial import check, indent, main, processes_naming, run_script, script_env
# trial puts the fleet tests' modules on the path.
from results import read_csv  # noqa: E402

# The longest one run of the lab may take, starting its devices included.
RUN_LIMIT = 120


class Runner:
    def __init__(self, args, folder):
        self.lab = os.path.join(args.repo, "scripts", "lab")
        self.repo = args.repo
        self.folder = folder
        self.env = script_env(args, folder)

    def run(self, *words, shell=None, cwd=None):
        """Runs scripts/lab to its end without a terminal; returns status
        and output (standard output and error together)."""
        command = ["sh", "-c", shell] if shell else [self.lab, *words]
        return run_script(command, cwd or self.folder, self.env, RUN_LIMIT)

    def on_terminal(self, words, steps):
        """Runs scripts/lab on a pseudo-terminal. steps: (text to wait
        for, bytes to type then). Returns status, screen and the seconds
        from the last step to the end."""
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.folder)
            os.execve(self.lab, [self.lab, *words], self.env)
        screen = b""
        steps = list(steps)
        typed = None
        deadline = time.monotonic() + RUN_LIMIT
        while time.monotonic() < deadline:
            if steps and steps[0][0] in screen:
                os.write(fd, steps.pop(0)[1])
                typed = time.monotonic()
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    break
                screen += data
        else:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        text = screen.decode("latin-1")
        sys.stdout.write("ran %s on a terminal\n  status %s\n%s" % (
            shlex.join([self.lab, *words]), os.waitstatus_to_exitcode(status), indent(text)))
        check(not steps, "never saw %r on the terminal" % (steps[0][0] if steps else b""))
        return os.waitstatus_to_exitcode(status), text, time.monotonic() - (typed or 0)

    def check_gone(self, lab_dir, *texts):
        """Nothing of the lab is left: its folder, its devices, the
        processes started in it."""
        check(lab_dir.startswith(self.folder), "the lab's folder is not under TMPDIR", lab_dir)
        check(not os.path.exists(lab_dir), "the lab's folder is still there", lab_dir)
        deadline = time.monotonic() + 10
        while True:
            left = [p for text in (lab_dir, *texts) for p in processes_naming(text)]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        check(not left, "processes of the lab are still running", *left)


def case_faults(runner):
    """Each option for a device's behaviour gives that device its outcome;
    every device answers discovery; the command's status is the lab's."""
    plan = [
        # (number, options, outcome, detail pattern)
        (1, (), "ok", "Update complete"),
        (2, ("--refuse", "2"), "refused", "Incorrect ROM for this product"),
        (3, ("--off", "3"), "unreachable", "Connect error"),
        (4, ("--slow", "4:10ms"), "ok", "Update complete"),
        (5, ("--closing", "5:Verify failed"), "unconfirmed",
         "closing text 'Verify failed', not 'Update complete'"),
        (6, ("--password", "6:only-this"), "login-failed", "Login error"),
        (7, ("--fail", "7:10"), "failed", "Unknown error"),
        (8, ("--devsim", "8:--delay-ms 1 --closing 'All done'"), "unconfirmed",
         "closing text 'All done', not 'Update complete'"),
    ]
    options = [word for _, words, _, _ in plan for word in words]
    command = ('echo "$TRELVO_LAB_DIR" >lab-dir; trelvo-fleet --scan >scan.txt; '
               'trelvo-fleet --expect "Update complete" -P x --csv results.csv '
               '--list "$TRELVO_LAB_DIR/devices.txt" "$TRELVO_LAB_IMAGE"')
    status, out = runner.run(*options, str(len(plan)), command)
    check(status == 1, "status %d, not trelvo-fleet's 1" % status)
    rows = {row["address"]: row for row in read_csv(os.path.join(runner.folder, "results.csv"))}
    for number, words, outcome, detail in plan:
        row = rows.get("10.0.0.%d" % number)
        check(row is not None and row["outcome"] == outcome
              and re.fullmatch(detail, row["detail"]),
              "%s: not %s (%s)" % (shlex.join(words) or "no option", outcome, detail), row)
    # 256 blocks at 10 ms each.
    check(float(rows["10.0.0.4"]["seconds"]) >= 2.5, "--slow did not slow the device down",
          rows["10.0.0.4"])
    with open(os.path.join(runner.folder, "scan.txt")) as f:
        scanned = sorted(line.split()[0] for line in f if line.strip())
    check(scanned == sorted("10.0.0.%d" % n for n, _, _, _ in plan if n != 3),
          "the scan did not find every device switched on", scanned)
    with open(os.path.join(runner.folder, "lab-dir")) as f:
        runner.check_gone(os.path.dirname(f.read().strip()))


def case_readme(runner, readme):
    """The README's example, run from the repository as written."""
    with open(readme) as f:
        lines = [line.strip() for line in f if line.strip().startswith("scripts/lab 3 ")]
    check(len(lines) == 1, "not one 'scripts/lab 3' line in the README", *lines)
    status, out = runner.run(shell=lines[0], cwd=runner.repo)
    check(status == 0 and re.search(r"^3 devices: 3 ok in \d+\.\d s$", out, re.M),
          "the README's example: status %d" % status, out)


def case_shell(runner):
    """The interactive shell: its prompt, its environment, its exit status;
    a process left running in it is ended with the lab."""
    marker = "%d.%03d" % (random.randrange(10000, 99999), random.randrange(1000))
    status, screen, _ = runner.on_terminal(["2"], [
        (b"] ", ('echo "dir=$TRELVO_LAB_DIR devices=$TRELVO_LAB_DEVICES"; '
                 'echo "fleet=$(command -v trelvo-fleet)"; sleep %s &\n' % marker).encode()),
        (b"devices=10.0.0.1 10.0.0.2\r\n", b"exit 3\n")])
    check(status == 3, "status %d, not the shell's 3" % status)
    check(re.search(r"\[trelvo lab: 2 devices at 10\.0\.0\.1 to 10\.0\.0\.2\] ", screen),
          "the prompt does not say where the shell is", screen)
    fleet = re.search(r"fleet=(/\S+)\r", screen)
    check(fleet and os.path.realpath(os.path.dirname(fleet.group(1)))
          == os.path.realpath(runner.env["TRELVO_BUILD_DIR"]),
          "the built trelvo-fleet is not first on the PATH", screen)
    runner.check_gone(os.path.dirname(re.search(r"dir=(/\S+) ", screen).group(1)),
                      "sleep\0" + marker)


def case_interrupt(runner):
    """Ctrl+C in the middle of a command ends the command and the lab."""
    status, screen, after = runner.on_terminal(
        ["3", 'echo "dir=$TRELVO_LAB_DIR"; sleep 300'], [(b"dir=", b"\x03")])
    check(status == 130, "status %d after Ctrl+C, not 130" % status)
    check(after < 30, "the lab took %.1f s to end after Ctrl+C" % after)
    runner.check_gone(os.path.dirname(re.search(r"dir=(/\S+)\r", screen).group(1)))


def case_refusals(runner):
    """Command lines that start nothing, and the inner part started by hand
    outside a namespace of its own."""
    # The inner part is given the namespace it runs in as the one it was
    # started from. It runs in a new namespace all the same, so that a lab
    # that failed to refuse would change nothing of this machine's network.
    unshare = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "-rn"]
    inner = ('exec %s --inside-namespace "$(readlink /proc/self/ns/net)" %s'
             % (shlex.quote(runner.lab), shlex.quote(runner.folder)))
    cases = [
        ((), 2, "how many devices?"),
        (("0",), 2, "N is a number of devices from 1 to 253, not '0'"),
        (("254",), 2, "N is a number of devices from 1 to 253, not '254'"),
        (("--refuse", "4", "3"), 2, "there is no device 4 among 3"),
        (("--slow", "2:fast", "3"), 2, "--slow takes K:TIME such as 2:20ms, not '2:fast'"),
        (("--slow", "2", "3"), 2, "--slow takes K:VALUE, not '2'"),
        (("--off", "x", "3"), 2, "--off takes a device number, not 'x'"),
        (("--bogus", "3"), 2, "unknown option '--bogus'"),
        # A site's device is SITE/K, a lab device K, never the one for the other.
        (("--refuse", "1/2", "3"), 2, "a device named SITE/K is for a lab with --sites"),
        (("--sites", "2", "--refuse", "2"), 2,
         "with --sites a device is SITE/K (such as --refuse 2/3), not '2'"),
        (("--sites", "2", "--refuse", "3/1"), 2, "there is no site 3 among 2"),
        (("--sites", "2", "--off", "1/4"), 2, "site 1 has no device 4 among 3"),
        (("--sites", "2", "--slow", "1/2:20ms"), 2, "a site's device takes --refuse, --fail"),
        (("3", "--sites", "2"), 2, "give the number of sites (--sites N) or of devices (N)"),
        (("--sites", "0"), 2, "--sites takes a number from 1 to 200, not '0'"),
        (("--help",), 0, "Usage: scripts/lab [OPTION]... N [COMMAND]"),
        (None, 1, "lab: refusing to run outside a private network namespace"),
    ]
    problems = []
    for words, wanted, message in cases:
        if words is None:
            status, out = runner.run(shell=shlex.join([*unshare, "sh", "-c", inner]))
            words = ("--inside-namespace",)
        else:
            status, out = runner.run(*words)
        if status != wanted or message not in out:
            problems.append("%s: status %d, output %r (wanted %d and %r)"
                            % (shlex.join(words), status, out, wanted, message))
    check(not problems, "command lines", *problems)


def test(args, folder):
    runner = Runner(args, folder)
    case_refusals(runner)
    case_faults(runner)
    case_readme(runner, os.path.join(args.repo, "README.md"))
    case_shell(runner)
    case_interrupt(runner)


if __name__ == "__main__":
    sys.exit(main(__doc__, "trelvo-lab-test-", test))
