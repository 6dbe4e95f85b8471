"""The simulated devices of a case: one trelvo-devsim each, with its files
in the case's folder, started only inside the private network namespace.
"""

import os
import signal
import subprocess
import time

from case import Failure, Skipped
from netns import device_stacks, require_private_network


def require_device_stacks(devsim, devices):
    """Skips a case whose devices ask for a stack the device program was
    built without (lwIP needs liblwip-dev when it is built)."""
    wanted = {device.options[device.options.index("--stack") + 1]
              for device in devices if "--stack" in device.options}
    if not wanted:
        return
    missing = wanted - device_stacks(devsim)
    if missing:
        raise Skipped("trelvo-devsim was built without the %s stack (install liblwip-dev "
                      "and build again)" % ", ".join(sorted(missing)))


class DeviceProcess:
    """One trelvo-devsim with its files in the case's folder."""

    def __init__(self, devsim, device, folder, index):
        require_private_network()
        self.device = device
        base = os.path.join(folder, "device%d" % index)
        self.ready = base + ".ready"
        self.capture = base + ".capture"
        self.store = base + ".store"
        self.log = base + ".log"
        command = [devsim, *device.options, "--ready", self.ready, "--capture", self.capture,
                   "--store", self.store, "--log", self.log]
        self.command = command
        self.stderr = open(base + ".stderr", "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)

    def wait_ready(self, seconds=10.0):
        deadline = time.monotonic() + seconds
        while not os.path.exists(self.ready):
            if self.process.poll() is not None:
                raise Failure("the device ended before it was ready (status %d):\n%s"
                              % (self.process.returncode, self.read_log()))
            if time.monotonic() > deadline:
                raise Failure("the device was not ready after %.0f s" % seconds)
            time.sleep(0.01)

    def finish(self):
        """Lets a device whose session is over end by itself, stops the rest
        with SIGTERM, and returns its exit status."""
        if "--no-tcp" not in self.device.options and self.device.login is not None:
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the device did not stop on SIGTERM")
        finally:
            self.stderr.close()
        return self.process.returncode

    def stop_now(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()

    def read(self, path):
        """The file's bytes, or None when there is no such file."""
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def read_log(self):
        log = self.read(self.log)
        return "(no log file)\n" if log is None else log.decode("latin-1")
