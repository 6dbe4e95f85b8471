#!/usr/bin/env python3
"""Runs the README's examples that need no hardware, as written, and compares
what they print with what the README shows.

  readme_examples.py --readme PATH... --bin TRELVO TRELVO-FLEET TRELVO-DEVSIM [PROGRAM]...
                     [--source DIR]

An example is checked when an HTML comment starting with "<!-- checked"
stands right before its fenced block. The comment's further lines, up to
"-->", are a shell script that sets the scene in place of the hardware (a
simulated device at the example's address, the files it names); it runs
first, in a private network namespace that this script makes, in an empty
folder, with the built programs first on the PATH. Its `await FILE...`
waits for files, such as a simulated device's --ready file. Whatever the
scene started is ended after the example.

A block whose lines start with "$ " is a transcript: each command (a line
ending in a backslash goes on on the next one) runs through sh in that
folder without a terminal, and its standard output and error, rendered as a
terminal shows them, must be the lines that follow it. A line "..." stands
for any lines; the banner's date and time and a time in seconds ("0.218 s")
match any other. "checked, in any order" compares the lines sorted. Any
other block runs as one shell script and must end with status 0.

"checked, from the project's folder" runs the example in the project's own
folder (--source), as a user of scripts/ does, with TRELVO_BUILD_DIR naming
the programs' folder so that nothing is built; "as real root" marks one
that only root of the machine's own user namespace can run, with mounts of
its own (the lab's sites read the lab's own /etc/passwd), which elsewhere,
or in a plain chroot where no private mount namespace can be made, says
SKIPPED (and fails under CI=true).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import netns  # noqa: E402

SCENE_HELPERS = """await() {
    for file; do
        tries=0
        while [ ! -e "$file" ]; do
            tries=$((tries + 1))
            if [ "$tries" -gt 400 ]; then echo "await: $file never appeared" >&2; return 1; fi
            sleep 0.05
        done
    done
}
set -e
"""
# What differs from run to run and from build to build: the banner's date and
# time, the seconds a device took, and the run's time in the summary.
VARYING = [(re.compile(r"[A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d"), "<build time>"),
           (re.compile(r"\b\d+\.\d{3} s\b"), "<n.nnn> s"),
           (re.compile(r" in \d+\.\d s$"), " in <n.n> s")]
EXAMPLE_LIMIT = 120


class Example:
    def __init__(self, line, scene, block, marker):
        self.line = line  # of the fenced block's first line in the README
        self.scene = scene
        self.block = block
        self.any_order = "in any order" in marker
        self.from_source = "from the project's folder" in marker
        self.real_root = "as real root" in marker


def examples(readme):
    """The checked examples, in the README's order."""
    lines = readme.split("\n")
    found = []
    i = 0
    while i < len(lines):
        marker = lines[i].lstrip(" ")
        if not marker.startswith("<!-- checked"):
            i += 1
            continue
        # Inside a list item the comment and its block are indented alike.
        indent = len(lines[i]) - len(marker)

        def unindented(line):
            return line[indent:] if line[:indent].strip() == "" else line

        scene = []
        head = marker
        while "-->" not in head:
            i += 1
            head = lines[i]
            if "-->" not in head:
                scene.append(unindented(head))
        i += 1
        if i >= len(lines) or not unindented(lines[i]).startswith("```"):
            raise ValueError("README line %d: a checked comment not followed by a fenced "
                             "block" % i)
        start = i + 1
        i += 1
        while not unindented(lines[i]).startswith("```"):
            i += 1
        block = [unindented(line) for line in lines[start:i]]
        found.append(Example(start + 1, "\n".join(scene), block, marker))
        i += 1
    return found


def rendered(raw):
    """The lines a terminal would show for the output: a backspace steps back
    over the line, a carriage return goes to its start."""
    shown = []
    for line in raw.split("\n"):
        cells = []
        column = 0
        for char in line:
            if char == "\b":
                column = max(column - 1, 0)
            elif char == "\r":
                column = 0
            else:
                if column < len(cells):
                    cells[column] = char
                else:
                    cells.append(char)
                column += 1
        shown.append("".join(cells).rstrip())
    while shown and shown[-1] == "":
        shown.pop()
    return shown


def normalised(lines):
    out = []
    for line in lines:
        for pattern, replacement in VARYING:
            line = pattern.sub(replacement, line)
        out.append(line)
    return out


def matches(expected, actual):
    """Whether the lines match, "..." standing for any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


def transcript(block):
    """The commands of a transcript, each with the output lines it shows."""
    steps = []
    lines = iter(block)
    command = None
    for line in lines:
        if line.startswith("$ "):
            command = line[2:]
            while command.endswith("\\"):
                command += "\n" + next(lines)
            steps.append((command, []))
        elif command is None:
            raise ValueError("a transcript must start with a command: %r" % line)
        else:
            steps[-1][1].append(line)
    return steps


def run(command, folder, env):
    """Runs COMMAND through sh without a terminal; (status, output)."""
    process = subprocess.Popen(["sh", "-c", command], cwd=folder, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = process.communicate(timeout=EXAMPLE_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, _ = process.communicate()
        out += b"\n(still running after %d s, killed)" % EXAMPLE_LIMIT
    return process.returncode, out.decode("utf-8", "replace")


def check(example, folder, env):
    """None when the example works as the README shows, else what went wrong."""
    scene = None
    where = env.get("TRELVO_SOURCE", folder) if example.from_source else folder
    if example.scene.strip():
        with open(os.path.join(folder, ".scene.log"), "wb") as log:
            scene = subprocess.Popen(["sh", "-c", SCENE_HELPERS + example.scene], cwd=folder,
                                     env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            try:
                status = scene.wait(timeout=EXAMPLE_LIMIT)
            except subprocess.TimeoutExpired:
                status = "still running"
        if status != 0:
            with open(os.path.join(folder, ".scene.log")) as log:
                return "its scene failed (%s):\n%s" % (status, log.read())
    try:
        if not example.block or not example.block[0].startswith("$ "):
            status, out = run("\n".join(example.block), where, env)
            if status != 0:
                return "status %d:\n%s" % (status, out)
            return None
        for command, shown in transcript(example.block):
            status, out = run(command, where, env)
            actual = normalised(rendered(out))
            expected = normalised(shown)
            if example.any_order:
                actual, expected = sorted(actual), sorted(expected)
            if not matches(expected, actual):
                return "%r printed (status %d):\n%s\n--- the README shows:\n%s" % (
                    command, status, "\n".join(rendered(out)), "\n".join(shown))
        return None
    finally:
        if scene is not None:
            for stop in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(scene.pid, stop)
                except ProcessLookupError:
                    break


def inside(args, example):
    """Runs one example; here in the namespace that main() made for it."""
    if os.readlink("/proc/self/ns/net") == args.outer_netns:
        print("FAILED: refusing to run the examples outside a private network namespace")
        return 1
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = tempfile.mkdtemp(prefix="trelvo-readme-")
    try:
        programs = os.path.join(scratch, "bin")
        os.mkdir(programs)
        for program in args.bin:
            os.symlink(os.path.abspath(program),
                       os.path.join(programs, os.path.basename(program)))
        # The fleet's records of the examples stay in the scratch folder.
        env = dict(os.environ, PATH=programs + os.pathsep + os.environ.get("PATH", ""),
                   TRELVO_BUILD_DIR=os.path.dirname(os.path.abspath(args.bin[0])),
                   XDG_STATE_HOME=os.path.join(scratch, "state"))
        if args.source:
            env["TRELVO_SOURCE"] = os.path.abspath(args.source)
        folder = os.path.join(scratch, "example")
        os.mkdir(folder)
        problem = check(example, folder, env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if problem is None:
        print("ok: %s line %d" % (args.readme_path, example.line))
        return 0
    print("FAILED: %s line %d: %s" % (args.readme_path, example.line, problem))
    return 1


def real_root():
    try:
        with open("/proc/self/uid_map") as f:
            whole = f.read().split() == ["0", "0", "4294967295"]
    except OSError:
        whole = True
    return os.geteuid() == 0 and whole


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", nargs="+", required=True)
    parser.add_argument("--bin", nargs="+", required=True)
    parser.add_argument("--source")
    parser.add_argument("--outer-netns", help=argparse.SUPPRESS)
    parser.add_argument("--example", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    found = []
    for path in args.readme:
        with open(path) as f:
            found += [(path, example) for example in examples(f.read())]
    if args.outer_netns:
        args.readme_path, example = found[int(args.example)]
        return inside(args, example)
    for path in args.readme:
        if not any(where == path for where, _ in found):
            print("FAILED: no checked example in %s" % path)
            return 1
    # A network namespace alone for root, who needs no user namespace (and
    # as root of the machine's own one can run what needs real root), else
    # a user namespace too; one for each example, so that none sees what
    # another one set up.
    unshare = None
    for words in ((["unshare", "-n"], ["unshare", "-rn"]) if os.geteuid() == 0
                  else (["unshare", "-rn"], ["unshare", "-n"])):
        if subprocess.run(words + ["true"], capture_output=True).returncode == 0:
            unshare = words
            break
    if unshare is None:
        print("FAILED: cannot make a private network namespace (unshare -rn or -n)")
        return 1
    outer = os.readlink("/proc/self/ns/net")
    failed = 0
    for number, (path, example) in enumerate(found):
        why = None
        if example.real_root:
            why = "it needs real root" if not real_root() else netns.private_mounts_unavailable()
        if why is not None:
            print("SKIPPED: %s line %d: %s" % (path, example.line, why))
            if os.environ.get("CI", "") == "true":
                print("FAILED: an example cannot be skipped under CI=true")
                failed = 1
            continue
        failed |= subprocess.run(unshare + [sys.executable, os.path.abspath(__file__),
                                            "--outer-netns", outer, "--example", str(number),
                                            *argv]).returncode
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
