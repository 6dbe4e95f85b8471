#!/usr/bin/env python3
"""A cross build with a toolchain file of the user's own: four lines for
aarch64, as an SDK or a user writes one, with no preset and no packaging
knowledge. It configures (twice, as a user's later configure does), builds
trelvo, trelvo-fleet, trelvo-report and trelvo-devsim, and works out what the
file leaves out: the Debian architecture of its packages, pkg-config confined
to the target's package files (so that the build machine's lwIP and
libgcrypt never reach the cross linker), the target's libgcrypt (installed
for aarch64, or else Debian's packages of it downloaded into the build's own
folder) and qemu-user as the emulator, which finds that libgcrypt. Then
trelvo-fleet runs under the emulator, and so do the end-to-end discovery and
flash cases with its trelvo against this build's simulated device.

Where the target's libgcrypt cannot be had (apt cannot download packages of
arm64 here), configure must say so and why, trelvo and trelvo-devsim still
build and run, and the test then says SKIPPED (FAILED in CI).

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
    problems = []
    # The second configure finds in the cache what the first one found, the
    # pkg-config program among it, and must come to the same.
    for time in ("first", "second"):
        configure = subprocess.run(
            ["cmake", "-S", args.source, "-B", build, "--toolchain", toolchain,
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTRELVO_ROM_SIGNATURE=" + args.signature],
            capture_output=True, text=True)
        sys.stdout.write(configure.stdout + configure.stderr)
        if configure.returncode != 0:
            print("FAILED: the %s configure ended with status %d" % (time, configure.returncode))
            return 1
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
        # Where lwIP and libgcrypt came from, when they were found at all: the
        # target's folder, or the build's own for libgcrypt.
        own = os.path.join(build, "target-libraries")
        for name in ("LWIP", "GCRYPT"):
            for found in re.findall(r"^%s_LIBDIR:INTERNAL=(.*)$" % name, cache, re.M):
                if found and not (found.startswith("/usr/lib/" + TRIPLET) or
                                  found == os.path.join(own, "usr", "lib", TRIPLET)):
                    problems.append("the %s configure took %s from %s" % (time, name, found))
    gcrypt = re.search(r"^GCRYPT_LIBDIR:INTERNAL=(.+)$", cache, re.M)
    fleet = ("trelvo-fleet", "trelvo-report") if gcrypt else ()
    said = re.search(r"No libgcrypt for %s: (.*?)trelvo-fleet and trelvo-report are not "
                     r"built, trelvo is" % TRIPLET, " ".join(configure.stderr.split()))
    if not gcrypt and not said:
        problems.append("configure found no libgcrypt and did not say why")

    expected = list(EMULATOR)
    if gcrypt and gcrypt.group(1).startswith(own):
        expected += ["-E", "LD_LIBRARY_PATH=%s/lib/%s:%s/usr/lib/%s" % (own, TRIPLET, own, TRIPLET)]
    with open(os.path.join(build, "target-emulator")) as f:
        emulator = f.read().split("\n")[:-1]
    if emulator != expected:
        problems.append("the emulator is %r, expected %r" % (emulator, expected))
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        if 'set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "arm64")' not in f.read():
            problems.append("the packages are not for arm64")

    programs = ("trelvo", "trelvo-devsim") + fleet
    made = subprocess.run(["cmake", "--build", build, "-j", "2", "--target"] + list(programs),
                          capture_output=True, text=True)
    if made.returncode != 0:
        sys.stdout.write(made.stdout[-4000:] + made.stderr[-4000:])
        for problem in problems + ["the build ended with status %d" % made.returncode]:
            print("FAILED: " + problem)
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

    # trelvo-fleet loads the target's libgcrypt under the emulator.
    for program in fleet:
        ran = subprocess.run(emulator + [os.path.join(build, program), "--version"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if ran.returncode != 0 or not ran.stdout.startswith(program + " "):
            problems.append("%s --version under the emulator: status %d, %r" %
                            (program, ran.returncode, ran.stdout + ran.stderr))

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
    if problems:
        return 1
    shutil.rmtree(args.work_dir, ignore_errors=True)
    if not fleet:
        return harness.skip_or_fail("trelvo and trelvo-devsim are built and run, but not "
                                    "trelvo-fleet: no libgcrypt for %s: %s"
                                    % (TRIPLET, said.group(1).strip().rstrip(";")))
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
