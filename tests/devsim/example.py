#!/usr/bin/env python3
"""The first example of the simulated device's manual page, and the same one
in its README, run as written: with the built trelvo and trelvo-devsim first
on the PATH, in a scratch folder, it must end with status 0 and its line
saying that the device stored the image.

  example.py --trelvo PATH --devsim PATH --manual PATH --readme PATH

Where this user may not make a user namespace (root in a chroot), the
example runs with the replacement it names, unshare -n.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

STORED = "the device stored the image"
ROFF = [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\")]


def from_manual(path):
    """The first no-fill block of the EXAMPLES section, as the page shows it."""
    with open(path) as f:
        page = f.read()
    examples = page[page.index(".SH EXAMPLES"):]
    block = re.search(r"^\.nf\n(.*?)^\.fi$", examples, re.S | re.M).group(1)
    for escape, text in ROFF:
        block = block.replace(escape, text)
    return block


def from_readme(path):
    """The indented block that follows the README's "Example: one update"."""
    with open(path) as f:
        readme = f.read()
    rest = readme[readme.index("Example: one update of a sample image"):]
    block = re.search(r"\n\n((?:    .*\n|\n)+?)\n(?! )", rest).group(1)
    return "".join(line[4:] + "\n" for line in block.rstrip("\n").split("\n"))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--trelvo", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args(argv)
    script = from_manual(args.manual)
    if from_readme(args.readme) != script:
        print("FAILED: the README's example differs from the manual page's:\n%s\n---\n%s"
              % (from_readme(args.readme), script))
        return 1
    if not script.startswith("unshare -rn sh -c '"):
        print("FAILED: the example no longer starts with unshare -rn:\n%s" % script)
        return 1
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        script = "unshare -n" + script[len("unshare -rn"):]
    scratch = tempfile.mkdtemp(prefix="trelvo-example-")
    try:
        programs = os.path.join(scratch, "bin")
        os.mkdir(programs)
        os.symlink(os.path.abspath(args.trelvo), os.path.join(programs, "trelvo"))
        os.symlink(os.path.abspath(args.devsim), os.path.join(programs, "trelvo-devsim"))
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        env = dict(os.environ, PATH=programs + os.pathsep + os.environ.get("PATH", ""))
        # Without a terminal trelvo's closing key wait ends at once.
        example = subprocess.Popen(["sh", "-c", script], cwd=work, env=env, text=True,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = example.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(example.pid, signal.SIGKILL)
            out, err = example.communicate()
            err += "(still running after 60 s, killed)"
        result = subprocess.CompletedProcess(example.args, example.returncode, out, err)
        lines = result.stdout.splitlines()
        if result.returncode != 0 or not lines or lines[-1] != STORED:
            log = os.path.join(work, "device.log")
            device = open(log).read() if os.path.exists(log) else ""
            print("FAILED: status %d, standard output %r, standard error %r, device log %r; "
                  "expected status 0 and the last line %r" % (
                      result.returncode, result.stdout, result.stderr, device, STORED))
            return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("ok: %s" % STORED)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
