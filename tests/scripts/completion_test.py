#!/usr/bin/env python3
"""The bash completion of trelvo-fleet and trelvo-report as installed, in
a real interactive bash on a pseudo-terminal: the build is installed with
cmake --install into a folder of the test's own, the completion files are
loaded from there, and TAB is typed as a user types it; what readline then
puts on the line is compared.

Usage: completion_test.py --build DIR

Exits 77 after printing SKIPPED when there is no bash or no
pseudo-terminal (with CI=true that fails).
"""

import argparse
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

# Each row: what is typed (TAB included) on the line so far, and what then
# shows on the screen: the typed text completed.
ROWS = [
    ("trelvo-fleet --cs\t", "trelvo-fleet --csv "),
    ("res\t", "results\\ one.csv "),
    ("--log-d\t", "--log-dir "),
    ("lo\t", "logs/"),
    ("\x15trelvo-report --for\t", "trelvo-report --format "),
    ("m\t", "markdown "),
    ("--output=im\t", "--output=image.bin "),
]
LIMIT = 10.0


def skip(why):
    print("SKIPPED: %s" % why)
    return 1 if os.environ.get("CI") == "true" else 77


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    bash = shutil.which("bash")
    if bash is None:
        return skip("no bash")
    folder = tempfile.mkdtemp(prefix="trelvo-completion-")
    try:
        return run(args, bash, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(args, bash, folder):
    root = os.path.join(folder, "root")
    subprocess.run(["cmake", "--install", args.build, "--prefix", "/usr", "--component",
                    "trelvo"], env=dict(os.environ, DESTDIR=root), check=True,
                   stdout=subprocess.DEVNULL)
    completions = os.path.join(root, "usr", "share", "bash-completion", "completions")
    work = os.path.join(folder, "work")
    os.makedirs(os.path.join(work, "logs"))
    for name in ("results one.csv", "image.bin"):
        open(os.path.join(work, name), "w").close()
    environment = {
        "PATH": os.path.join(root, "usr", "bin") + os.pathsep + os.environ.get("PATH", ""),
        "HOME": folder, "TERM": "dumb", "INPUTRC": "/dev/null", "PS1": "$ ", "LC_ALL": "C",
    }
    try:
        pid, master = pty.fork()
    except OSError as why:
        return skip("no pseudo-terminal: %s" % why)
    if pid == 0:
        os.chdir(work)
        os.execve(bash, [bash, "--norc", "--noprofile", "-i"], environment)
    screen = b""

    def wait_for(text):
        nonlocal screen
        deadline = time.monotonic() + LIMIT
        while text.encode() not in screen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([master], [], [], left)[0]:
                return False
            try:
                screen += os.read(master, 4096)
            except OSError:
                return False
        return True

    try:
        os.write(master, b"".join(b"source %s\n" % os.path.join(completions, name).encode()
                                  for name in ("trelvo-fleet", "trelvo-report")))
        os.write(master, b"echo loaded\n")
        if not wait_for("\nloaded"):
            print("FAILED: bash did not load the completions:\n%s" % screen.decode("latin-1"))
            return 1
        for typed, wanted in ROWS:
            screen = b""
            os.write(master, typed.encode())
            if not wait_for(wanted):
                print("FAILED: typed %r, the line does not end with %r:\n%r"
                      % (typed, wanted, screen.decode("latin-1")))
                return 1
            print("typed %r: %r" % (typed, wanted))
        os.write(master, b"\x15exit\n")
    finally:
        os.close(master)
        os.waitpid(pid, 0)
    # The file that the completion is installed as for each command.
    names = sorted(os.listdir(completions))
    if names != ["trelvo-fleet", "trelvo-report"]:
        print("FAILED: the completions installed: %s" % names)
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
