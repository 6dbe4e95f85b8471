#!/usr/bin/env python3
"""A cross build with a toolchain file of the user's own: four lines for
aarch64, as an SDK or a user writes one, with no preset and no packaging
knowledge. It configures, builds trelvo, trelvo-devsim and, where the
target's libgcrypt is installed, trelvo-fleet, and
works out what the file leaves out: the Debian architecture of its packages,
pkg-config confined to the target's package files (so that the build
machine's lwIP never reaches the cross linker) and qemu-user as the emulator.
Then the end-to-end discovery and flash cases run its trelvo under that
emulator against this build's simulated device.

Usage: plain_toolchain_test.py --source DIR --work-dir DIR --devsim PATH
                               --signature SIG
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402

TRIPLET = "aarch64-linux-gnu"
TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
"""
EMULATOR = ["qemu-aarch64", "-L", "/usr/" + TRIPLET]
CASES = ("discovery-one-device", "upload-1000-bytes")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("--source", "--work-dir", "--devsim", "--signature"):
        parser.add_argument(name, required=True)
    args = parser.parse_args(argv)
    for program in (TRIPLET + "-g++", TRIPLET + "-gcc", EMULATOR[0]):
        if shutil.which(program) is None:
            return harness.skip_or_fail("%s is not installed (scripts/cross-env install %s)"
                                        % (program, TRIPLET))

    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    toolchain = os.path.join(args.work_dir, "aarch64.cmake")
    with open(toolchain, "w") as f:
        f.write(TOOLCHAIN)
    build = os.path.join(args.work_dir, "build")
    configure = subprocess.run(
        ["cmake", "-S", args.source, "-B", build, "--toolchain", toolchain,
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTRELVO_ROM_SIGNATURE=" + args.signature],
        capture_output=True, text=True)
    sys.stdout.write(configure.stdout + configure.stderr)
    problems = []
    if configure.returncode != 0:
        print("FAILED: configure ended with status %d" % configure.returncode)
        return 1
    with open(os.path.join(build, "target-emulator")) as f:
        emulator = f.read().split("\n")[:-1]
    if emulator != EMULATOR:
        problems.append("the emulator is %r, expected %r" % (emulator, EMULATOR))
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        if 'set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "arm64")' not in f.read():
            problems.append("the packages are not for arm64")
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = f.read()
    # Where lwIP came from, when it was found at all: the target's folder.
    for found in re.findall(r"^LWIP_LIBDIR:INTERNAL=(.*)$", cache, re.M):
        if found and not found.startswith("/usr/lib/" + TRIPLET):
            problems.append("lwIP was taken from %s" % found)

    # trelvo-fleet needs the target's libgcrypt, which Debian's development
    # package cannot install beside the build machine's own; without it the
    # build says so and makes the other two, and no build may then find the
    # build machine's libgcrypt in its place.
    programs = ["trelvo", "trelvo-devsim"]
    if re.search(r"^GCRYPT_FOUND:INTERNAL=1$", cache, re.M):
        for found in re.findall(r"^GCRYPT_LIBDIR:INTERNAL=(.*)$", cache, re.M):
            if not found.startswith("/usr/lib/" + TRIPLET):
                problems.append("libgcrypt was taken from %s" % found)
        programs.append("trelvo-fleet")
    elif "No libgcrypt for aarch64: trelvo-fleet and trelvo-report are not built" \
            not in configure.stdout:
        problems.append("no libgcrypt was found, and the configure did not say so")

    made = subprocess.run(["cmake", "--build", build, "-j", "2", "--target", *programs],
                          capture_output=True, text=True)
    if made.returncode != 0:
        sys.stdout.write(made.stdout[-4000:] + made.stderr[-4000:])
        print("FAILED: the build ended with status %d" % made.returncode)
        return 1
    # The ELF header says the machine a program is for (e_machine, 183 for
    # aarch64, little-endian there); read here, since a minimal system has no
    # file(1).
    for program in programs:
        with open(os.path.join(build, program), "rb") as f:
            header = f.read(20)
        machine = int.from_bytes(header[18:20], "little") if len(header) == 20 else None
        if header[:4] != b"\x7fELF" or machine != 183:
            problems.append("%s is no aarch64 program (header %s)" % (program, header.hex()))

    runner = os.path.join(args.source, "tests", "e2e", "run.py")
    for case in CASES:
        ran = subprocess.run([sys.executable, runner, "--devsim=" + args.devsim,
                              "--signature=" + args.signature,
                              "--trelvo", os.path.join(build, "trelvo"),
                              "--tool-prefix=" + " ".join(emulator), "--emulated",
                              "--startup-allowance=2", "--work-dir",
                              os.path.join(args.work_dir, "e2e"), case],
                             capture_output=True, text=True)
        sys.stdout.write(ran.stdout + ran.stderr)
        if ran.returncode != 0:
            problems.append("the case %s ended with status %d" % (case, ran.returncode))
    for problem in problems:
        print("FAILED: " + problem)
    if not problems:
        shutil.rmtree(args.work_dir, ignore_errors=True)
        print("OK")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
