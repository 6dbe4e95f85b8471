"""The trelvo-fleet rows of scripts/bench: many devices at once against one.

Each row updates N simulated devices (1, 8, 32, 128), each on an address of
its own (10.0.2.1 and up, on the loopback interface of the bench's private
namespace) and taking 2 ms per block, with trelvo-fleet -j N, timed from
start to exit. The floor is one device's update with trelvo alone, timed the
same way. The goal is 128 devices within twice one device's time.

The rollout row updates 256 devices at -j 256 in the waves 1,10%,100% (1,
26 and 229 devices, one wave after the other), against three times one
device's time, since each wave waits for the one before; the goal is within
1.1 times that. The standard input row runs the same rollout with the image
given on standard input ("-"), which the fleet reads once into the private
copy that every trelvo reads; same floor, same goal. The check row runs the same rollout with --wave-check true,
against the rollout row's time plus three runs of "sh -c true" (the check's
own cost, once after each wave); the goal is within 1.1 times that: the
check adds no more than its own run. Called by scripts/bench.py, inside that
namespace.
"""

import os
import statistics
import subprocess
import time

FLEET_COUNTS = (1, 8, 32, 128)
FLEET_DELAY_MS = "2"
FLEET_RATIO_LIMIT = 2.0
ROLLOUT_COUNT = 256
ROLLOUT_WAVES = "1,10%,100%"
ROLLOUT_WAVE_COUNT = 3
ROLLOUT_RATIO_LIMIT = 1.1
CHECK_COMMAND = "true"
CHECK_RATIO_LIMIT = 1.1
# What the simulated devices close with: without it no device would be ok.
EXPECT = "Update complete"
# The most runs of each row: a run of 128 devices takes a few seconds.
FLEET_RUNS_MAX = 5


def fleet_address(number):
    """10.0.2.1 to 10.0.2.254, then on in 10.0.3.x."""
    return "10.0.%d.%d" % (2 + (number - 1) // 254, (number - 1) % 254 + 1)


def start_fleet_devices(devsim, count, password):
    """count devices that serve sessions until stopped; returns them."""
    devices = []
    for number in range(1, count + 1):
        address = fleet_address(number)
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)
        ready = "fleet-%d.ready" % number
        process = subprocess.Popen(
            [devsim, "--listen", address, "--no-discovery", "--sessions", "0",
             "--delay-ms", FLEET_DELAY_MS, "--password", password, "--ready", ready,
             "--log", "fleet-%d.log" % number], stdin=subprocess.DEVNULL)
        devices.append((process, ready))
    deadline = time.monotonic() + 30
    for process, ready in devices:
        while not os.path.exists(ready):
            if process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("bench: a trelvo-devsim for the fleet rows did not start")
            time.sleep(0.01)
    return [process for process, _ in devices]


def timed(command, data=None):
    """Milliseconds from start to exit, with no terminal and no input but
    data, when given."""
    start = time.monotonic_ns()
    done = subprocess.run(command, input=data,
                          stdin=subprocess.DEVNULL if data is None else None,
                          capture_output=True, start_new_session=True, timeout=300)
    elapsed = (time.monotonic_ns() - start) / 1e6
    return done, elapsed


def measure_fleet(fleet, trelvo, devsim, image, password, runs):
    """Returns the table rows and whether the goal was met."""
    runs = max(1, min(runs, FLEET_RUNS_MAX))
    devices = start_fleet_devices(devsim, max(max(FLEET_COUNTS), ROLLOUT_COUNT), password)
    try:
        single = []
        for _ in range(runs):
            done, elapsed = timed([trelvo, image, fleet_address(1), "-P" + password])
            if b"Update complete" not in done.stdout:
                raise SystemExit("bench: trelvo did not update the fleet's first device")
            single.append(elapsed)
        floor = statistics.median(single)
        results = {}
        for count in FLEET_COUNTS:
            times = []
            for _ in range(runs):
                command = [fleet, "-j", str(count), "--expect", EXPECT, "-P", password, "--trelvo", trelvo, image,
                           *[fleet_address(n) for n in range(1, count + 1)]]
                done, elapsed = timed(command)
                if done.returncode != 0:
                    raise SystemExit("bench: trelvo-fleet with %d devices ended with status %d:"
                                     "\n%s" % (count, done.returncode,
                                               done.stdout.decode("latin-1")[-2000:]))
                times.append(elapsed)
            results[count] = statistics.median(times)
        rollout = []
        for _ in range(runs):
            command = [fleet, "-j", str(ROLLOUT_COUNT), "--waves", ROLLOUT_WAVES, "--expect",
                       EXPECT, "-P", password, "--trelvo", trelvo, image,
                       *[fleet_address(n) for n in range(1, ROLLOUT_COUNT + 1)]]
            done, elapsed = timed(command)
            waves = [line for line in done.stdout.splitlines() if line.startswith(b"wave ")]
            if done.returncode != 0 or len(waves) != ROLLOUT_WAVE_COUNT:
                raise SystemExit("bench: the rollout of %d devices ended with status %d:\n%s"
                                 % (ROLLOUT_COUNT, done.returncode,
                                    done.stdout.decode("latin-1")[-2000:]))
            rollout.append(elapsed)
        # The image from standard input: every trelvo reads the fleet's own
        # copy of it, as in every run.
        with open(image, "rb") as f:
            data = f.read()
        piped = []
        for _ in range(runs):
            command = [fleet, "-j", str(ROLLOUT_COUNT), "--waves", ROLLOUT_WAVES, "--expect",
                       EXPECT, "-P", password, "--trelvo", trelvo, "-",
                       *[fleet_address(n) for n in range(1, ROLLOUT_COUNT + 1)]]
            done, elapsed = timed(command, data)
            if done.returncode != 0:
                raise SystemExit("bench: the rollout of an image from standard input ended "
                                 "with status %d:\n%s" % (done.returncode,
                                                          done.stdout.decode("latin-1")[-2000:]))
            piped.append(elapsed)
        checked = []
        for _ in range(runs):
            command = [fleet, "-j", str(ROLLOUT_COUNT), "--waves", ROLLOUT_WAVES,
                       "--wave-check", CHECK_COMMAND, "--expect", EXPECT, "-P", password,
                       "--trelvo", trelvo, image,
                       *[fleet_address(n) for n in range(1, ROLLOUT_COUNT + 1)]]
            done, elapsed = timed(command)
            lines = done.stdout.splitlines()
            if done.returncode != 0 or len([l for l in lines if l.startswith(b"wave ")]) != \
                    ROLLOUT_WAVE_COUNT:
                raise SystemExit("bench: the rollout with --wave-check ended with status %d:\n%s"
                                 % (done.returncode, done.stdout.decode("latin-1")[-2000:]))
            checked.append(elapsed)
        own = statistics.median(timed(["/bin/sh", "-c", CHECK_COMMAND])[1]
                                for _ in range(max(runs, 5)))
        peak = fleet_peak(fleet, trelvo, image, password, max(FLEET_COUNTS))
    finally:
        for process in devices:
            process.terminate()
        for process in devices:
            process.wait(timeout=10)

    rows = []
    met = True
    for count in FLEET_COUNTS:
        ratio = results[count] / floor
        target = ""
        if count == max(FLEET_COUNTS):
            met = ratio <= FLEET_RATIO_LIMIT
            target = "ok" if met else "MISSED"
        rows.append(("fleet, %d device%s, -j %d, 2 ms per block: start to exit (ms)"
                     % (count, "" if count == 1 else "s", count),
                     "%.1f" % results[count], "%.1f" % floor, "%.2f" % ratio, target))
    ratio = statistics.median(rollout) / (ROLLOUT_WAVE_COUNT * floor)
    rollout_met = ratio <= ROLLOUT_RATIO_LIMIT
    met = met and rollout_met
    rows.append(("fleet, %d devices, -j %d, --waves %s: start to exit (ms)"
                 % (ROLLOUT_COUNT, ROLLOUT_COUNT, ROLLOUT_WAVES),
                 "%.1f" % statistics.median(rollout), "%.1f" % (ROLLOUT_WAVE_COUNT * floor),
                 "%.2f" % ratio, "ok" if rollout_met else "MISSED"))
    ratio = statistics.median(piped) / (ROLLOUT_WAVE_COUNT * floor)
    piped_met = ratio <= ROLLOUT_RATIO_LIMIT
    met = met and piped_met
    rows.append(("fleet, %d devices, -j %d, --waves %s, image from standard input: start to "
                 "exit (ms)" % (ROLLOUT_COUNT, ROLLOUT_COUNT, ROLLOUT_WAVES),
                 "%.1f" % statistics.median(piped), "%.1f" % (ROLLOUT_WAVE_COUNT * floor),
                 "%.2f" % ratio, "ok" if piped_met else "MISSED"))
    check_floor = statistics.median(rollout) + ROLLOUT_WAVE_COUNT * own
    ratio = statistics.median(checked) / check_floor
    check_met = ratio <= CHECK_RATIO_LIMIT
    met = met and check_met
    rows.append(("fleet, %d devices, -j %d, --waves %s --wave-check %s: start to exit (ms)"
                 % (ROLLOUT_COUNT, ROLLOUT_COUNT, ROLLOUT_WAVES, CHECK_COMMAND),
                 "%.1f" % statistics.median(checked), "%.1f" % check_floor,
                 "%.2f" % ratio, "ok" if check_met else "MISSED"))
    rows.append(("peak resident memory, trelvo-fleet, %d devices (KiB)"
                 % max(FLEET_COUNTS), "%d" % peak, "", "", ""))
    return rows, met


def fleet_peak(fleet, trelvo, image, password, count):
    """trelvo-fleet's own peak resident memory (VmHWM, which starts afresh at
    exec), read while it updates count devices."""
    command = [fleet, "-j", str(count), "--expect", EXPECT, "-P", password, "--trelvo", trelvo,
               image, *[fleet_address(n) for n in range(1, count + 1)]]
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    peak = 0
    while process.poll() is None:
        try:
            with open("/proc/%d/status" % process.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
    if process.returncode != 0:
        raise SystemExit("bench: trelvo-fleet ended with status %d" % process.returncode)
    return peak


def explain():
    print("Fleet rows: trelvo-fleet -j N updating N devices that take 2 ms per block, start")
    print("to exit, against one device updated by trelvo alone; goal: 128 devices within")
    print("twice one device's time. The rollout row: 256 devices at -j 256 in the waves")
    print("%s, against %d x one device's time; goal: within %.1f x."
          % (ROLLOUT_WAVES, ROLLOUT_WAVE_COUNT, ROLLOUT_RATIO_LIMIT))
    print("The standard input row: the same rollout with the image from a pipe, against the")
    print("same floor and goal as the rollout row.")
    print("The check row: the same rollout with --wave-check %s, against the rollout row's"
          % CHECK_COMMAND)
    print("time plus %d runs of the check alone; goal: within %.1f x."
          % (ROLLOUT_WAVE_COUNT, CHECK_RATIO_LIMIT))
