#!/usr/bin/env python3
"""The Wireshark dissector (tools/wireshark/trelvo.lua) on captures of real runs.

Usage: dissector_test.py --lua PATH --trelvo PATH --fleet PATH --devsim PATH --signature SIG

Each case runs the real tool (or trelvo-fleet --scan) against simulated
devices in the test network of netlab.py while dumpcap captures on the
computer's side, then reads the capture back with tshark and the dissector and
checks the decoded fields against what the tool did. Without tshark and
dumpcap (package tshark) the cases report SKIPPED.
"""

import argparse
import os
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
ADDRESS = "10.0.1.2"
ACCEPTED = "0x20"
# Between the values of one field in one frame, in tshark's output.
AGGREGATOR = "\x1f"

OURS = ("trelvo.ack.refused", "trelvo.ack.undefined", "trelvo.block.short", "trelvo.ack.missing",
        "trelvo.discovery.untagged", "trelvo.discovery.short", "trelvo.gap")


def read_capture(path, names, display_filter=None, two_passes=False):
    """The values of each named field over the whole capture, in frame order.
    With two_passes, the second of two passes over the capture must show
    the same, as Wireshark's window does whenever it shows a frame again."""
    once = tshark_fields(path, names, display_filter, ())
    if two_passes:
        twice = tshark_fields(path, names, display_filter, ("-2",))
        if once != twice:
            raise AssertionError("a second pass decodes differently:\n  %r\n  %r"
                                 % (once, twice))
    return once


def tshark_fields(path, names, display_filter, options):
    command = ["tshark", *options, "-n", "-r", path, "-X", "lua_script:" + ARGS.lua, "-T", "fields",
               "-E", "occurrence=a", "-E", "aggregator=" + AGGREGATOR, "-E", "separator=/t"]
    for name in names:
        command += ["-e", name]
    if display_filter:
        command += ["-Y", display_filter]
    result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    noise = [line for line in result.stderr.splitlines()
             if line and not line.startswith("Running as user")]
    if result.returncode != 0 or noise:
        raise netlab.Failure("tshark failed (%d): %s" % (result.returncode, "\n".join(noise)))
    values = {name: [] for name in names}
    for line in result.stdout.splitlines():
        for name, cell in zip(names, line.split("\t")):
            if cell:
                values[name].extend(cell.split(AGGREGATOR))
    return values


def our_experts(path):
    """The dissector's expert messages, by the name of the expert field."""
    found = {}
    for name in OURS:
        found[name] = read_capture(path, ["_ws.expert.message"], name)["_ws.expert.message"]
        # A frame that holds one of ours may hold others too (TCP's own).
        found[name] = [text for text in found[name] if "tool" in text or "Block" in text
                       or "block" in text or "Reply" in text or "reply" in text
                       or "missing" in text]
    return {name: texts for name, texts in found.items() if texts}


class Captures(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trelvo-capture-")
        self.links = []
        self.devices = []
        self.image = harness.make_image(1000, ARGS.signature.encode("latin-1"),
                                        harness.SIGNATURE_OFFSET)
        self.write_image(self.image)

    def tearDown(self):
        self.clear()
        if os.environ.get(harness.KEEP_VARIABLE, "") in ("", "0"):
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            sys.stdout.write("files kept in %s\n" % self.folder)

    def clear(self):
        for device in self.devices:
            device.stop()
            sys.stdout.write("device on %s:\n%s" % (device.link.name, device.read_log()))
        for link in reversed(self.links):
            link.remove()
        self.devices = []
        self.links = []

    def write_image(self, image):
        with open(os.path.join(self.folder, "image.bin"), "wb") as f:
            f.write(image)
        self.image = image

    def link(self, *args, **options):
        made = netlab.Link(*args, **options)
        self.links.append(made)
        return made

    def device(self, link, *options, setup=()):
        # A device that ended after its session would take its end of the
        # link with it, and dumpcap would lose what it had not written yet.
        made = netlab.Device(ARGS.devsim, link, self.folder, ("--sessions", "100") + options,
                             setup=setup)
        self.devices.append(made)
        made.wait_ready()
        return made

    def one_device(self, *options, setup=()):
        self.device(self.link("lan0", "10.0.1.1", ADDRESS, default_route="10.0.1.254"),
                    "--password", "secret", *options, setup=setup)

    def captured(self, command, interface="lan0", probe="10.0.1.255", limit=30):
        """Runs the command while capturing; returns the tool's output after
        the banner (or its whole output when it has none) and the capture."""
        capture = netlab.Capture(self.folder, interface, probe)
        capture.start()
        try:
            status, out, err, _ = netlab.run(command, self.folder, limit)
        finally:
            capture.stop()
        match = harness.BANNER.match(out)
        return (out[match.end():] if match else out).decode("latin-1"), capture.path

    def flash(self, *args):
        return self.captured([ARGS.trelvo, "image.bin", *args, "-Psecret"])

    def test_clean_flash_found_by_discovery_with_blocks_cut_across_segments(self):
        # The device takes segments of 76 bytes at most, and the computer's
        # side sends each as a packet of its own, so that every block is cut
        # across segments (a short one where the size line filled the rest).
        self.one_device(setup=("route change 10.0.1.0/24 dev lan0d advmss 48",))
        netlab.ip("link", "set", "lan0", "gso_max_segs", "1")
        out, path = self.flash()
        self.assertEqual(out, "1000 bytes loaded\n" + harness.progress(ADDRESS, [0, 25, 50, 75, 100])
                         + "Update complete\n" + harness.PROMPT)
        names = ["trelvo.discovery.kind", "trelvo.discovery.tag", "trelvo.discovery.address",
                 "trelvo.password", "trelvo.command", "trelvo.size", "trelvo.block",
                 "trelvo.offset", "trelvo.ack", "trelvo.ack.block", "trelvo.closing",
                 "trelvo.part", "trelvo.data"]
        got = read_capture(path, names, two_passes=True)
        self.assertEqual(got["trelvo.discovery.kind"], ["request", "reply"])
        self.assertEqual(got["trelvo.discovery.tag"], ["0x3039", "0x3039"])
        self.assertEqual(got["trelvo.discovery.address"], [ADDRESS])
        self.assertEqual(got["trelvo.password"], ["secret"])
        self.assertEqual(got["trelvo.command"], ["Flash"])
        self.assertEqual(got["trelvo.size"], ["1024"])
        self.assertEqual(got["trelvo.block"], ["0", "1", "2", "3"])
        self.assertEqual(got["trelvo.offset"], ["0", "256", "512", "768"])
        self.assertEqual(got["trelvo.ack"], [ACCEPTED] * 4)
        self.assertEqual(got["trelvo.ack.block"], ["0", "1", "2", "3"])
        self.assertEqual(got["trelvo.closing"], ["Update complete"])
        # The blocks were put together from the cut segments, byte for byte.
        self.assertGreaterEqual(len(got["trelvo.part"]), 12)
        self.assertEqual(bytes.fromhex("".join(got["trelvo.data"]).replace(":", "")),
                         harness.padded(self.image))
        self.assertEqual(our_experts(path), {})

    def test_refusals_and_undefined_acknowledgements(self):
        # (the device's options, the acknowledgements decoded, the tool's
        #  message, the expert field and its message)
        cases = {
            "wrong product": (("--refuse", "2:+"), [ACCEPTED] * 2 + ["0x2b"],
                              "Incorrect ROM for this product\n", "trelvo.ack.refused",
                              "Block 2 refused: wrong product (Incorrect ROM for this product)"),
            "flash failed": (("--refuse", "0:*"), ["0x2a"], "Flash programming failed\n",
                             "trelvo.ack.refused",
                             "Block 0 refused: flash failed (Flash programming failed)"),
            "undefined": (("--refuse", "1:x"), [ACCEPTED, "0x78"], "Unknown error\n",
                          "trelvo.ack.undefined",
                          "Block 1: undefined acknowledgement 0x78: the tool says Unknown error"),
            "closed instead": (("--close-at", "block:1"), [ACCEPTED], "Unknown error\n",
                               "trelvo.ack.missing",
                               "Block 1 was never acknowledged: the tool says Unknown error"),
        }
        for name, (options, acks, message, expert, text) in cases.items():
            with self.subTest(name):
                try:
                    self.one_device(*options)
                    out, path = self.flash(ADDRESS)
                    self.assertTrue(out.endswith("\n" + message + harness.PROMPT), out)
                    got = read_capture(path, ["trelvo.ack", "trelvo.closing"])
                    self.assertEqual(got["trelvo.ack"], acks)
                    self.assertEqual(got["trelvo.closing"], [])
                    self.assertEqual(our_experts(path), {expert: [text]})
                finally:
                    self.clear()

    def test_login_reply_longer_than_sixteen_bytes(self):
        # The tool takes 16 bytes as the login reply; the next two are the
        # acknowledgement of block 0: "ng", and 'n' is no defined verdict.
        reply = "OK, this is a long reply\r\n"
        self.one_device("--login-reply", reply.replace("\r", "\\r").replace("\n", "\\n"))
        out, path = self.flash(ADDRESS)
        self.assertTrue(out.endswith("\nUnknown error\n" + harness.PROMPT), out)
        got = read_capture(path, ["trelvo.login_reply", "trelvo.ack", "trelvo.ack.rest",
                                  "trelvo.unread"])
        self.assertEqual(bytes.fromhex(got["trelvo.login_reply"][0].replace(":", "")),
                         reply[:16].encode())
        self.assertEqual(got["trelvo.ack"], ["0x6e"])
        self.assertEqual(got["trelvo.ack.rest"], ["67"])
        self.assertEqual(bytes.fromhex(got["trelvo.unread"][0].replace(":", "")),
                         reply[18:].encode())
        self.assertEqual(our_experts(path), {
            "trelvo.ack.undefined":
                ["Block 0: undefined acknowledgement 0x6e: the tool says Unknown error"]})

    def test_split_acknowledgement(self):
        # Block 1's acknowledgement comes in two pieces: the late one is the
        # acknowledgement of block 2 to the tool, every later answer moves up
        # one receive, and the closing receive takes block 3's blank.
        self.one_device("--split-ack", "1")
        out, path = self.flash(ADDRESS)
        closing = out.rsplit("\n", 3)[-3]
        self.assertEqual(closing, " ", out)
        got = read_capture(path, ["trelvo.ack", "trelvo.ack.block", "trelvo.closing",
                                  "trelvo.unread"], two_passes=True)
        self.assertEqual(got["trelvo.ack"], [ACCEPTED] * 4)
        self.assertEqual(got["trelvo.ack.block"], ["0", "1", "2", "3"])
        self.assertEqual(got["trelvo.closing"], [closing])
        self.assertEqual(got["trelvo.unread"], [b"Update complete".hex()])
        self.assertEqual(our_experts(path), {})

    def test_discovery_with_two_replies_and_others_that_do_not_count(self):
        # Two devices on one segment; one also sends another kind of
        # device's datagram, and a third answers with its address cut short.
        self.links.append(netlab.bridge("br0", "10.0.1.1", default_route="10.0.1.254"))
        self.device(self.link("lan0", None, "10.0.1.2", bridge="br0"), "--no-tcp")
        self.device(self.link("lan1", None, "10.0.1.3", bridge="br0"), "--no-tcp",
                    "--foreign-after", "1")
        self.device(self.link("lan2", None, "10.0.1.4", bridge="br0"), "--no-tcp",
                    "--reply-length", "6")
        out, path = self.captured([ARGS.trelvo, "image.bin"], interface="br0")
        self.assertEqual(out, "1000 bytes loaded\nMultiple devices detected, please specify "
                         "target IP address\n" + harness.PROMPT)
        got = read_capture(path, ["trelvo.discovery.kind", "trelvo.discovery.tag",
                                  "trelvo.discovery.address"])
        self.assertEqual(got["trelvo.discovery.kind"], ["request"] + ["reply"] * 4)
        self.assertEqual(sorted(got["trelvo.discovery.tag"]), ["0x0000"] + ["0x3039"] * 4)
        self.assertEqual(sorted(got["trelvo.discovery.address"]), ["10.0.1.2", "10.0.1.3"])
        self.assertEqual(our_experts(path), {
            "trelvo.discovery.untagged": ["Reply without the tag: the tool does not count it"],
            "trelvo.discovery.short":
                ["Tagged reply with its address cut short: not counted"]})

    def test_block_cut_short_by_a_reset(self):
        # The device sends every acknowledgement ahead in its login reply,
        # then reads nothing and resets the connection: the tool is waiting
        # in a block send, which fails, and the last block on the wire is cut
        # where the device's receive window closed.
        self.write_image(harness.make_image(131072, ARGS.signature.encode("latin-1"),
                                            harness.SIGNATURE_OFFSET))
        self.one_device("--stall-reset", "1000", "--login-reply", "OK" + " " * 1038)
        out, path = self.flash(ADDRESS)
        # The whole blocks, then the short one's number where the
        # connection ended.
        blocks = [int(k) for k in read_capture(path, ["trelvo.block"])["trelvo.block"]]
        short = blocks[-1]
        self.assertEqual(blocks, list(range(short)) + [short])
        experts = our_experts(path)
        self.assertEqual(list(experts), ["trelvo.block.short"], experts)
        self.assertEqual(len(experts["trelvo.block.short"]), 1)
        self.assertRegex(experts["trelvo.block.short"][0],
                         r"^Short block %d: ([1-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]) "
                         r"of 256 bytes before the connection ended$" % short)
        # The tool's failed send comes later: blocks it had handed to its
        # socket never reached the wire.
        self.assertTrue(out.endswith(" " * 16 + "\n" + harness.PROMPT), out[-80:])

    def test_web_traffic_on_port_80_stays_http(self):
        self.one_device()
        script = ("import socket\n"
                  "s = socket.create_connection(('%s', 80), timeout=10)\n"
                  "s.sendall(b'GET /index.htm HTTP/1.0\\r\\n\\r\\n')\n"
                  "s.close()\n" % ADDRESS)
        _, path = self.captured([sys.executable, "-c", script])
        got = read_capture(path, ["frame.protocols", "trelvo.password"], "tcp.len > 0")
        self.assertTrue(got["frame.protocols"], "no data on the connection")
        self.assertTrue(all(":http" in p for p in got["frame.protocols"]), got)
        self.assertEqual(got["trelvo.password"], [])

    def test_the_scan_asks_each_broadcast_address_only(self):
        self.device(self.link("lan0", "10.0.1.1", ADDRESS, default_route="10.0.1.254"),
                    "--no-tcp")
        self.device(self.link("lan1", "10.0.2.1", "10.0.2.2"), "--no-tcp")
        out, path = self.captured([ARGS.fleet, "--scan"], interface="any", probe="127.0.0.1")
        self.assertEqual(out, "10.0.1.2  # lan0\n10.0.2.2  # lan1\n")
        got = read_capture(path, ["ip.src", "ip.dst"], "udp.dstport == 36")
        self.assertEqual(sorted(zip(got["ip.src"], got["ip.dst"])),
                         [("10.0.1.1", "10.0.1.255"), ("10.0.2.1", "10.0.2.255")])


def main(argv):
    global ARGS
    status = netlab.enter(argv)
    if status is not None:
        return status
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("lua", "trelvo", "fleet", "devsim", "signature"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args(argv)
    for name in ("lua", "trelvo", "fleet", "devsim"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    missing = [tool for tool in ("tshark", "dumpcap") if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: %s not installed (package tshark)" % " and ".join(missing))
        return netlab.SKIP
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
