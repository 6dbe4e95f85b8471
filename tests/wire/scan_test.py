#!/usr/bin/env python3
"""trelvo-fleet --scan on a computer with several network ports.

Usage: scan_test.py --fleet PATH --trelvo PATH --devsim PATH --signature SIG
                    [--fleet-prefix WORDS]

Each case builds links in a private network namespace (see netlab.py) with a
simulated device in a namespace of its own behind each, the default route on
the first link only, as on a laptop whose second port leads to a device. The
tool's own discovery reaches the first device only; the scan must list every
device with the interface it answered on, send its request once on each
interface that is up and nowhere else, and end with the status that tells.
"""

import argparse
import contextlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import netlab  # noqa: E402
from netlab import harness  # noqa: E402

ARGS = None
REQUEST = "20 bytes " + harness.DISCOVERY_REQUEST_HEX
# The scan waits for one quiet second after the last reply; the upper bound
# leaves room for a busy machine, but not for the tool's ten-second bound.
QUIET_SECONDS = 1.0
SLOW_SECONDS = 6.0
# What Wine may add to a run of the Windows program.
STARTUP_SECONDS = 10.0
# Where the scan says its requests went: the two ports that are up.
SENT = (b"trelvo-fleet: discovery request sent on lan0 (10.0.1.1 to 10.0.1.255), "
        b"lan1 (10.0.2.1 to 10.0.2.255)\n")



def sent_on(*links):
    """Where the scan says its requests went: (interface, from, to) each."""
    return ("trelvo-fleet: discovery request sent on %s\n"
            % ", ".join("%s (%s to %s)" % link for link in links)).encode()


class ScanNetwork(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trelvo-scan-")
        self.links = []
        self.devices = []

    def tearDown(self):
        self.clear()
        shutil.rmtree(self.folder, ignore_errors=True)

    def clear(self):
        """Stops the devices and removes the links, printing each device's
        log for the record of a failed case."""
        for device in self.devices:
            device.stop()
            sys.stdout.write("device on %s: %s\n%s" % (device.link.name, " ".join(
                device.command[1:-8]), device.read_log()))
        for link in self.links:
            link.remove()
        self.devices = []
        self.links = []

    @contextlib.contextmanager
    def network(self):
        """A case of a table, on links of its own."""
        try:
            yield
        finally:
            self.clear()

    def link(self, name, host, device, **options):
        made = netlab.Link(name, host, device, **options)
        self.links.append(made)
        return made

    def device(self, link, *options, addresses=()):
        made = netlab.Device(ARGS.devsim, link, self.folder, options, addresses)
        self.devices.append(made)
        made.wait_ready()
        return made

    def scan(self, *args):
        """Runs the scan; returns its status, output, errors and seconds.
        Under Wine every line end must be CR LF, and is compared as LF."""
        status, out, err, seconds = netlab.run([*ARGS.prefix, ARGS.fleet, "--scan", *args],
                                               self.folder, 30 + 30 * bool(ARGS.prefix))
        if ARGS.prefix:
            for text in (out, err):
                self.assertNotRegex(text, rb"(?<!\r)\n", "a line end without CR")
            out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
        return status, out, err, seconds

    def assert_requests(self, device, count):
        heard = device.requests()
        self.assertEqual(len(heard), count, "the device on %s heard %r"
                         % (device.link.name, heard))
        for line in heard:
            self.assertTrue(line.endswith(REQUEST), line)

    def test_the_tool_finds_the_first_device_and_the_scan_both(self):
        # The first device is also the router of the default route, and is on
        # the network of the third port too, which is down: a request to that
        # port's broadcast address would leave by the default route and reach
        # the first device, where it is a broadcast of a network it is on.
        first = self.device(self.link("lan0", "10.0.1.1", "10.0.1.2", default_route="10.0.1.2"),
                            "--password", "secret", "--sessions", "2",
                            addresses=("10.0.3.254/24",))
        second = self.device(self.link("lan1", "10.0.2.1", "10.0.2.2"), "--password", "secret")
        down = self.device(self.link("lan2", "10.0.3.1", "10.0.3.2", up=False), "--no-tcp")

        status, out, err, seconds = self.scan()
        self.assertEqual((status, out, err), (0, b"10.0.1.2  # lan0\n10.0.2.2  # lan1\n", SENT))
        self.assertGreaterEqual(seconds, QUIET_SECONDS)
        self.assertLess(seconds, SLOW_SECONDS + STARTUP_SECONDS * bool(ARGS.prefix))
        if ARGS.prefix:
            # The Windows program's scan alone: trelvo and the fleet's
            # updates have rows of their own under Wine.
            self.assert_requests(first, 1)
            self.assert_requests(second, 1)
            self.assert_requests(down, 0)
            return
        out_of_scan = out
        image = harness.make_image(1000, ARGS.signature.encode("latin-1"),
                                   harness.SIGNATURE_OFFSET)
        with open(os.path.join(self.folder, "image.bin"), "wb") as f:
            f.write(image)
        status, out, _, _ = netlab.run([ARGS.trelvo, "image.bin", "-Psecret"], self.folder, 20)
        self.assertEqual(status, 0)
        tail = out[harness.BANNER.match(out).end():].decode("latin-1")
        self.assertEqual(tail, "1000 bytes loaded\n"
                         + harness.progress("10.0.1.2", [0, 25, 50, 75, 100])
                         + "Update complete\n" + harness.PROMPT)

        # The scan's output is a list that the fleet takes as it is. The run
        # keeps no record, which would land in the home of whoever runs this.
        with open(os.path.join(self.folder, "found"), "wb") as f:
            f.write(out_of_scan)
        status, out, err, _ = netlab.run(
            [ARGS.fleet, "--trelvo", ARGS.trelvo, "-Psecret", "--expect", "Update complete",
             "--no-history", "--list", "found", "image.bin"],
            self.folder, 60)
        self.assertEqual(status, 0, out + err)
        stored = harness.padded(image)
        for device in (first, second):
            with open(device.store, "rb") as f:
                self.assertEqual(f.read(), stored, device.link.name)

        self.assert_requests(first, 2)
        self.assert_requests(second, 1)
        self.assert_requests(down, 0)

    def test_each_answer_is_counted_on_its_interface(self):
        # (the second device's options, the scan's output)
        cases = {
            "twice": (("--answers", "2"),
                      b"10.0.1.2  # lan0\n10.0.2.2  # lan1, answered twice\n"),
            "three times, long replies": (("--answers", "3", "--reply-length", "40"),
                                          b"10.0.1.2  # lan0\n10.0.2.2  # lan1, answered 3 times\n"),
            # Replies that are no device's: another kind of device's, one whose
            # address is cut short; the other device still answers.
            "foreign and short": (("--foreign-before", "1", "--reply-length", "7"),
                                  b"10.0.1.2  # lan0\n"),
            # The same device seen behind both ports, announced as the first:
            # the list keeps the address once, so that the fleet accepts it.
            "same address twice": (("--announce", "10.0.1.2"),
                                   b"10.0.1.2  # lan0\n"
                                   b"# 10.0.1.2  # lan1 (listed above for lan0)\n"),
            "no address": (("--announce", "0.0.0.0"),
                           b"10.0.1.2  # lan0\n"
                           b"# 0.0.0.0  # lan1 (not an address trelvo can use)\n"),
        }
        for name, (options, expected) in cases.items():
            with self.subTest(name), self.network():
                first = self.device(self.link("lan0", "10.0.1.1", "10.0.1.2",
                                              default_route="10.0.1.254"), "--no-tcp")
                second = self.device(self.link("lan1", "10.0.2.1", "10.0.2.2"), "--no-tcp",
                                     *options)
                status, out, err, _ = self.scan()
                self.assertEqual((status, out, err), (0, expected, SENT))
                self.assert_requests(first, 1)
                self.assert_requests(second, 1)

    def test_a_list_that_cannot_be_written(self):
        self.device(self.link("lan0", "10.0.1.1", "10.0.1.2", default_route="10.0.1.254"),
                    "--no-tcp")
        with open("/dev/full", "wb") as full:
            result = subprocess.run([*ARGS.prefix, ARGS.fleet, "--scan"], stdin=subprocess.DEVNULL,
                                    stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"trelvo-fleet: cannot write the list of devices", result.stderr)

    def test_nobody_answers(self):
        # (whether there are links with devices that stay silent, the scan's
        #  arguments, its status and what it says)
        cases = {
            "bad usage": (True, ("image.bin",), 2, None),
            "silent devices": (True, (), 1,
                               SENT + b"trelvo-fleet: no device answered on lan0, lan1\n"),
            "only loopback": (False, (), 1, b"trelvo-fleet: no interface to scan: none is up, "
                                            b"can broadcast and has an IPv4 address\n"),
        }
        for name, (links, args, code, said) in cases.items():
            with self.subTest(name), self.network():
                if links:
                    self.device(self.link("lan0", "10.0.1.1", "10.0.1.2", default_route="10.0.1.254"),
                                "--no-tcp", "--no-answer")
                    self.device(self.link("lan1", "10.0.2.1", "10.0.2.2"), "--no-tcp",
                                "--no-answer")
                status, out, err, seconds = self.scan(*args)
                self.assertEqual((status, out), (code, b""))
                if said is not None:
                    self.assertEqual(err, said)
                self.assertLess(seconds, SLOW_SECONDS + STARTUP_SECONDS * bool(ARGS.prefix))
                for device in self.devices:
                    self.assert_requests(device, 1 if code == 1 else 0)
                if links and code == 1:
                    self.assertGreaterEqual(seconds, QUIET_SECONDS)


    def test_the_interfaces_named(self):
        # Three ports, the third down: the scan asks on the ports named
        # alone, and refuses a name that is no interface before it sends.
        # (the --interface names, the status, the output, what it says, the
        #  requests each device heard)
        left_out = b"trelvo-fleet: %s is left out: it is down, a loopback, cannot broadcast or has no IPv4 address\n"
        nothing = b"trelvo-fleet: no interface to scan: none is up, can broadcast and has an IPv4 address\n"
        cases = {
            "one": (("lan1",), 0, b"10.0.2.2  # lan1\n",
                    sent_on(("lan1", "10.0.2.1", "10.0.2.255")), (0, 1, 0)),
            "two, in the system's order": (
                ("lan1", "lan0"), 0, b"10.0.1.2  # lan0\n10.0.2.2  # lan1\n", SENT, (1, 1, 0)),
            "one up, one down": (("lan2", "lan0"), 0, b"10.0.1.2  # lan0\n",
                                 left_out % b"lan2" + sent_on(("lan0", "10.0.1.1", "10.0.1.255")),
                                 (1, 0, 0)),
            "the loopback alone": (("lo",), 1, b"", left_out % b"lo" + nothing, (0, 0, 0)),
            "no such interface": (("lan1", "wlan9"), 2, b"",
                                  b"trelvo-fleet: --interface: there is no interface named "
                                  b"'wlan9'\n", (0, 0, 0)),
        }
        for name, (names, code, expected, said, heard) in cases.items():
            with self.subTest(name), self.network():
                devices = [
                    self.device(self.link("lan0", "10.0.1.1", "10.0.1.2",
                                          default_route="10.0.1.254"), "--no-tcp"),
                    self.device(self.link("lan1", "10.0.2.1", "10.0.2.2"), "--no-tcp"),
                    self.device(self.link("lan2", "10.0.3.1", "10.0.3.2", up=False), "--no-tcp")]
                words = [word for link in names for word in ("--interface", link)]
                if ARGS.prefix and "lo" in names:
                    continue  # Windows shows its loopback under another name.
                status, out, err, _ = self.scan(*words)
                self.assertEqual(status, code)
                self.assertEqual(out, expected)
                if code == 2:
                    self.assertTrue(err.startswith(said), err)
                else:
                    self.assertEqual(err, said)
                for device, count in zip(devices, heard):
                    self.assert_requests(device, count)

    def test_one_network_on_two_links(self):
        # Two ports on one network: its routes lead out of the first port
        # alone, so each request must be sent out of its own port. And two
        # networks on one port: the device there is asked on each, and both
        # replies came in by that port. A reply counts for the port it came
        # in by, whichever address it was sent to.
        # (the second link's computer and device addresses or None, further
        #  addresses of the first link's computer and device, the output,
        #  the second request's interface, source and broadcast address)
        cases = {
            "two ports on one network": (("10.0.1.3", "10.0.1.4"), None,
                                         b"10.0.1.2  # lan0\n10.0.1.4  # lan1\n",
                                         ("lan1", "10.0.1.3", "10.0.1.255")),
            "two networks on one port": (None, ("10.0.5.1/24", "10.0.5.2/24"),
                                         b"10.0.1.2  # lan0, answered twice\n",
                                         ("lan0", "10.0.5.1", "10.0.5.255")),
        }
        if ARGS.prefix:
            self.skipTest("Windows Sockets neither chooses the interface of a datagram nor "
                          "tells the one it came in by, and Wine sends by the Linux routes")
        for name, (second, more, expected, also) in cases.items():
            with self.subTest(name), self.network():
                link = self.link("lan0", "10.0.1.1", "10.0.1.2", default_route="10.0.1.254")
                if more:
                    netlab.ip("addr", "add", more[0], "dev", "lan0")
                first = self.device(link, "--no-tcp", addresses=more[1:] if more else ())
                if second:
                    self.device(self.link("lan1", *second), "--no-tcp")
                status, out, err, _ = self.scan()
                self.assertEqual((status, out, err), (0, expected, sent_on(
                    ("lan0", "10.0.1.1", "10.0.1.255"), also)))
                self.assert_requests(first, 1 if second else 2)
                for device in self.devices[1:]:
                    self.assert_requests(device, 1)

    def test_a_hundred_links(self):
        # A device on the first link and one on the hundredth, with links in
        # between that have an address and nobody behind them (the far end
        # of each stays up in the computer's namespace, without an address).
        first = self.device(self.link("lan0", "10.0.1.1", "10.0.1.2",
                                      default_route="10.0.1.254"), "--no-tcp")
        fillers = ["fill%d" % n for n in range(98)]
        batch = "".join("link add %s type veth peer name %sp\n"
                        "addr add 10.1.%d.1/24 dev %s\n"
                        "link set %sp up\nlink set %s up\n"
                        % (name, name, n, name, name, name) for n, name in enumerate(fillers))
        netlab.ip_batch(batch)
        try:
            last = self.device(self.link("lan1", "10.0.2.1", "10.0.2.2"), "--no-tcp")
            netlab.harness.wait_until_carrying(fillers)
            status, out, err, _ = self.scan()
        finally:
            netlab.ip_batch("".join("link del %s\n" % name for name in fillers))
        self.assertEqual((status, out, err), (0, b"10.0.1.2  # lan0\n10.0.2.2  # lan1\n", sent_on(
            ("lan0", "10.0.1.1", "10.0.1.255"),
            *(("fill%d" % n, "10.1.%d.1" % n, "10.1.%d.255" % n) for n in range(98)),
            ("lan1", "10.0.2.1", "10.0.2.255"))))
        self.assert_requests(first, 1)
        self.assert_requests(last, 1)

    def test_prefix_lengths(self):
        # (the prefix length, the computer's address, the device's, where the
        #  scan's request goes, or None where it asks nobody): a /31 has no
        #  broadcast address, so the limited broadcast goes out of that link
        #  alone, to either end; a /32 has nobody else on its network.
        table = [
            (24, "10.0.1.1", "10.0.1.2", "10.0.1.255"),
            (30, "10.0.2.1", "10.0.2.2", "10.0.2.3"),
            (31, "10.0.3.0", "10.0.3.1", "255.255.255.255"),
            (31, "10.0.4.1", "10.0.4.0", "255.255.255.255"),
            (32, "10.0.5.1", "10.0.5.2", None),
        ]
        devices = []
        for n, (prefix, host, address, _) in enumerate(table):
            link = self.link("lan%d" % n, host, address, prefix=prefix,
                             default_route="10.0.1.254" if n == 0 else None)
            devices.append(self.device(link, "--no-tcp"))
        status, out, err, _ = self.scan()
        expected = "".join("%s  # lan%d\n" % (address, n)
                           for n, (_, _, address, to) in enumerate(table) if to)
        self.assertEqual((status, out.decode(), err), (0, expected, sent_on(*(
            ("lan%d" % n, host, to) for n, (_, host, _, to) in enumerate(table) if to))))
        for device, (prefix, _, _, to) in zip(devices, table):
            with self.subTest(prefix=prefix, device=device.link.device):
                self.assert_requests(device, 1 if to else 0)

    def test_the_scan_ends_at_its_limit(self):
        # A device that goes on answering, and a foreign sender that never
        # stops, each a datagram every 300 ms: always less than the quiet
        # second apart, so the scan ends at its total bound of ten seconds
        # from the requests, not at the last arrival.
        cases = {
            "answers": (("--answers", "1000"), rb"10\.0\.1\.2  # lan0, answered \d+ times\n"),
            "foreign datagrams": (("--foreign-after", "1000"), rb"10\.0\.1\.2  # lan0\n"),
        }
        for name, (options, expected) in cases.items():
            with self.subTest(name), self.network():
                self.device(self.link("lan0", "10.0.1.1", "10.0.1.2", default_route="10.0.1.254"),
                            "--no-tcp", "--gap-ms", "300", *options)
                status, out, err, seconds = self.scan()
                self.assertEqual((status, err), (0, sent_on(("lan0", "10.0.1.1", "10.0.1.255"))))
                self.assertRegex(out, b"^" + expected + b"$")
                self.assertGreaterEqual(seconds, 10.0)
                self.assertLess(seconds, 10.0 + SLOW_SECONDS + STARTUP_SECONDS * bool(ARGS.prefix))


def main(argv):
    global ARGS
    status = netlab.enter(argv)
    if status is not None:
        return status
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fleet", required=True)
    parser.add_argument("--trelvo", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--signature", required=True)
    parser.add_argument("--fleet-prefix", default="",
                        help="words to put before the fleet program, e.g. a Wine wrapper")
    ARGS, rest = parser.parse_known_args(argv)
    ARGS.prefix = shlex.split(ARGS.fleet_prefix)
    for name in ("fleet", "trelvo", "devsim"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
