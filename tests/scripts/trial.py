"""What the tests of the trial scripts share: running a script as a user
does, with the programs of the build under test, in a folder of the test's
own; looking for processes it left behind; the command line and the folder
that every one of these tests has; and the fleet tests' modules on the path.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

# The fleet's tests read its results; their modules serve here too.
sys.dont_write_bytecode = True
for _part in ("e2e", "fleet"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", _part))


class Failure(Exception):
    pass


def check(condition, what, *shown):
    if not condition:
        raise Failure(what + "".join("\n  %s" % (s,) for s in shown))


def indent(text):
    return "".join("  | %s\n" % line for line in text.splitlines())


def script_env(args, folder):
    """The scripts take the programs from TRELVO_BUILD_DIR and build
    nothing; what they keep goes under TMPDIR, the test's folder."""
    return dict(os.environ, TRELVO_BUILD_DIR=args.bin, TMPDIR=folder)


def run_script(command, cwd, env, limit):
    """Runs the command to its end without a terminal; returns its status
    and its standard output and error together."""
    try:
        done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=limit)
    except subprocess.TimeoutExpired:
        raise Failure("still running after %d s: %s" % (limit, shlex.join(command)))
    out = done.stdout.decode("latin-1")
    sys.stdout.write("ran %s\n  status %d\n%s" % (shlex.join(command), done.returncode,
                                                   indent(out)))
    return done.returncode, out


def processes_naming(text):
    """The processes whose command line holds the text (its words joined
    by zero bytes), this one aside."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().decode("latin-1")
        except OSError:
            continue
        if text in words:
            found.append("%s %s" % (pid, words.replace("\0", " ")))
    return found


def main(doc, prefix, test):
    """Parses --repo and --bin, runs test(args, folder) in a new folder,
    which is removed when the test passes and kept when it fails."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    args.repo = os.path.abspath(args.repo)
    args.bin = os.path.abspath(args.bin)
    folder = os.path.realpath(tempfile.mkdtemp(prefix=prefix))
    try:
        test(args, folder)
    except Failure as why:
        print("FAILED: %s" % why)
        print("files kept in %s" % folder)
        return 1
    shutil.rmtree(folder, ignore_errors=True)
    print("OK")
    return 0
