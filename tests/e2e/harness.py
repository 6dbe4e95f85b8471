"""Runs one end-to-end case: the real tool against the simulated device.

A case names the command line, the image file, the devices that take part,
where the tool's output goes (a pipe unless said otherwise) and everything the
run must leave behind: the exact console text after the banner (as the screen
shows it, for output on a terminal), the bytes each device received on its
flash connection, the image it stored, the discovery requests it heard and,
for some cases, how long the run may take. The tool's exit status must be 0 in every case.

Any case that starts a device or lets the tool reach the network runs only in
a private network namespace that netns.py has made and checked itself, so
that no packet can reach the machine's real network. What a case is lives in
case.py, the devices in devices.py, the ways of running the tool in tool.py
and the comparisons in compare.py; this module puts them together.
"""

import os
import re
import shlex
import shutil
import sys
import tempfile

from case import (IMAGE_NAME, KEEP_VARIABLE, LOCAL, LWIP, OUTPUT_HUNG_UP, OUTPUT_PIPE,
                  OUTPUT_TERMINAL, Failure, Overran, Skipped, make_image)
from compare import check_device, compare_screen, compare_stdout
from devices import DeviceProcess, require_device_stacks
from netns import _ip, require_private_network, wait_until_carrying
from tool import (held_at_prompt, run_tool, run_tool_on_hung_up_terminal, run_tool_on_terminal,
                  run_tool_with_output, strace_delaying, strace_words)

# The runners (tests/e2e/run.py, tests/fleet/run.py) and the tests of
# tests/wire take these from here, as the one module they load.
from case import (BANNER, BLOCK, DISCOVERY_REQUEST_HEX, PROMPT, SIGNATURE_OFFSET,  # noqa: F401
                  SKIP, Device, in_ci, padded, progress, skip_or_fail)
from netns import (_check_interfaces, _ip_command, _namespace, enter_private_network,  # noqa: F401
                   net_namespace_id, private_mounts_unavailable, run_again_in_namespace,
                   unshare_command)
from tool import run_detached  # noqa: F401


def time_bound(case, seconds):
    """One of the case's time bounds as a failure names it."""
    return "%.2f s" % seconds + (" (%s)" % case.bound if case.bound else "")


def run_case(case, trelvo, devsim, signature, tool_prefix=(), crlf=False, keep=False,
             work_dir=None, allowance=0.0, emulated=False):
    """Runs the case in a new folder under work_dir (default: the system's
    temporary folder) and returns a list of problems (empty when it passed).

    allowance is added to the case's upper time bounds and to its time limit,
    for a tool that takes longer to start (under an emulator, say); a slow
    start never makes a run shorter, so the lower bounds stay as they are.

    emulated says that the prefix is an emulator such as qemu-user, which
    runs the tool in the prefix's own process and passes its descriptors and
    its output through untouched; the checks of those then hold behind the
    prefix as they do without one.
    """
    exact = emulated or not tool_prefix
    if case.network != LOCAL or case.devices:
        require_private_network()
    if case.devices and not (devsim and os.access(devsim, os.X_OK)):
        raise Skipped("the simulated device is not built (--devsim %r)" % devsim)
    require_device_stacks(devsim, case.devices)
    for command in case.setup:
        _ip(*command.split())

    if work_dir is not None:
        os.makedirs(work_dir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="trelvo-e2e-%s-" % case.name, dir=work_dir)
    image = None
    feeder = None
    devices = []
    problems = []
    finished = False
    try:
        image_path = os.path.join(folder, IMAGE_NAME)
        if case.image is not None:
            image = make_image(case.image, signature, case.signature_at)
            if case.fifo:
                os.mkfifo(image_path)
                feeder = os.open(image_path, os.O_RDWR)
                os.write(feeder, image + case.tail)
            else:
                with open(image_path, "wb") as f:
                    f.write(image + case.tail)
        for index, device in enumerate(case.devices):
            devices.append(DeviceProcess(devsim, device, folder, index))
        for process in devices:
            process.wait_ready()
        if case.network == LWIP and case.devices:
            # Each lwIP device gives its TAP interface a carrier when it opens
            # it; the bridge passes nothing to it before the kernel has
            # brought the port up, which takes a moment on a loaded machine.
            wait_until_carrying(["br0", *(device.options[device.options.index("--tap") + 1]
                                          for device in case.devices
                                          if "--tap" in device.options)])

        command = [*tool_prefix, trelvo, *case.args]
        if case.slow_connect_wait and tool_prefix:
            # scripts/wine-env starts the wineserver behind these words. The
            # runner runs one case, so the setting ends with it.
            os.environ["WINE_ENV_SERVER_PREFIX"] = " ".join(
                strace_delaying("connect", "exit", case.slow_connect_wait))
        elif case.slow_connect_wait:
            command = [*strace_delaying("poll", "enter", case.slow_connect_wait), *command]
        if case.strace:
            command = [*strace_words(*(word.replace("{image}", image_path)
                                       for word in case.strace)), *command]
        # The runner runs one case, so what it sets ends with it.
        os.environ.update(dict(case.environment))
        early = None

        def waiting(pid):
            problems.extend(held_at_prompt(pid, folder, devices, native=exact))

        try:
            if case.output == OUTPUT_PIPE:
                status, out, elapsed = run_tool(command, folder, case.limit + allowance)
            elif case.output == OUTPUT_TERMINAL:
                status, out, elapsed, early = run_tool_on_terminal(
                    command, folder, case.limit + allowance, case.shown_before_ack,
                    lambda: "block 0 ack" in devices[0].read_log(),
                    waiting if case.prompt_waits else None,
                    controlling=case.prompt_waits and exact)
            elif case.output == OUTPUT_HUNG_UP:
                status, out, elapsed = run_tool_on_hung_up_terminal(
                    command, folder, case.limit + allowance,
                    lambda block: re.search(r"\bblock %d ack\b" % block, devices[0].read_log()),
                    case.devices[0].blocks - 1)
            else:
                # Only a tool that runs as its own process, natively or
                # emulated, has descriptors of its own; behind another prefix
                # they belong to the prefix's programs.
                status, out, elapsed, misused = run_tool_with_output(
                    case.output, command, folder, case.limit + allowance, watch=exact)
                problems.extend("while the tool ran, its %s: its output could reach it" % what
                                for what in misused)
        except Overran as why:
            # A case with an upper bound fails on that bound, by its name,
            # whether the run went on past it or for ever.
            if case.max_seconds is None:
                raise
            raise Failure("the run took more than %.0f s, expected at most %s; %s"
                          % (case.limit + allowance, time_bound(case, case.max_seconds + allowance),
                             why))

        for index, process in enumerate(devices):
            code = process.finish()
            if code != 0:
                said = process.read(process.stderr.name) or b""
                problems.append("device %d ended with status %d%s" % (
                    index, code, "; it said: %r" % said if said else ""))

        if crlf and case.output == OUTPUT_TERMINAL:
            # Wine's console ends every line it draws with CR LF; a bare LF
            # anywhere means the output was not written in text mode. Other
            # output is compared with its CRs below.
            bare = re.search(rb"(?<!\r)\n", out)
            if bare is not None:
                problems.append("a line end without CR at byte %d of the output: ...%r..."
                                % (bare.start(), out[max(0, bare.start() - 24):bare.end()]))
            out = out.replace(b"\r\n", b"\n")
        if status != 0:
            problems.append("the tool's exit status is %d, expected 0" % status)
        if case.output == OUTPUT_TERMINAL:
            compare_screen(case.stdout, out, exact, problems)
        elif case.stdout is not None:
            compare_stdout(case.stdout, out, problems, crlf, case.device_text)
        if case.shown_before_ack is not None and not early:
            problems.append("%r was not on the screen before the device acknowledged block 0"
                            % case.shown_before_ack)
        if case.min_seconds is not None and elapsed < case.min_seconds:
            problems.append("the run took %.2f s, expected at least %s"
                            % (elapsed, time_bound(case, case.min_seconds)))
        if case.max_seconds is not None and elapsed > case.max_seconds + allowance:
            problems.append("the run took %.2f s, expected at most %s"
                            % (elapsed, time_bound(case, case.max_seconds + allowance)))
        for index, (device, process) in enumerate(zip(case.devices, devices)):
            check_device("device %d" % index, device, process, image, problems)
        sys.stdout.write("ran %s\n  in %.2f s\n" % (shlex.join(command), elapsed))
        finished = True
    finally:
        if feeder is not None:
            os.close(feeder)
        for process in devices:
            process.stop_now()
        # Whatever went wrong, the device logs are what explain it. The
        # folder goes whatever the outcome, unless it was asked for.
        if problems or keep or not finished:
            for index, process in enumerate(devices):
                sys.stdout.write("device %d: %s\n%s" % (index, shlex.join(process.command),
                                                        process.read_log()))
        if keep or os.environ.get(KEEP_VARIABLE, "") not in ("", "0"):
            sys.stdout.write("files kept in %s\n" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return problems
