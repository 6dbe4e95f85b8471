"""Headless Chromium (Debian's chromium-headless-shell) driven over its
DevTools protocol on a pipe, for the page that trelvo-report writes: the
browser row (tests/report/page_test.py) and the bench (tests/report/bench.py).

The browser starts with an empty profile of its own and everything that
would reach out by itself turned off, every host name resolving to nothing,
and inside the caller's private network namespace; every request the page
makes is logged, and any console message or exception at error level is
kept. The protocol's messages are JSON, each ended by a zero byte, the
commands on the browser's descriptor 3 and the answers and events on its 4.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

BROWSER = "chromium-headless-shell"
WINDOW = (1280, 900)


class BrowserFailure(Exception):
    pass


def find_browser():
    return shutil.which(BROWSER) or shutil.which(BROWSER, path="/usr/bin:/usr/lib/chromium")


class Browser:
    def __init__(self, program, folder):
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
        commands_read, commands_write = os.pipe()
        answers_read, answers_write = os.pipe()
        # The browser takes its pipe at descriptors 3 and 4; the ends are
        # moved out of the way first, so that moving them there cannot close
        # one another.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (commands_read, answers_write)]
        for fd in (commands_read, answers_write):
            os.close(fd)

        def take_pipe():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        arguments = [program, "--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-extensions", "--disable-default-apps",
                     "--user-data-dir=" + self.profile, "--remote-debugging-pipe",
                     "--host-resolver-rules=MAP * ~NOTFOUND",
                     "--window-size=%d,%d" % WINDOW, "--hide-scrollbars"]
        # Root gets no sandbox from the kernel's user namespaces; only then
        # does the browser run without one.
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        arguments.append("about:blank")
        self.log = open(os.path.join(folder, "browser.log"), "wb")
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, close_fds=False,
                                        preexec_fn=take_pipe, start_new_session=True)
        for fd in high:
            os.close(fd)
        self.commands = commands_write
        self.answers = answers_read
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserFailure("the browser did not answer in time")
            ready, _, _ = select.select([self.answers], [], [], left)
            if ready:
                data = os.read(self.answers, 1 << 20)
                if not data:
                    raise BrowserFailure("the browser ended (see browser.log)")
                self.buffer += data
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, seconds=30):
        """Sends one command (to the page's session unless told otherwise)
        and returns its result; events that arrive meanwhile are kept."""
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            command["sessionId"] = self.session
        os.write(self.commands, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + seconds
        while True:
            message = self._read(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise BrowserFailure("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def wait_event(self, method, seconds=30):
        deadline = time.monotonic() + seconds
        for event in self.events:
            if event.get("method") == method:
                return event
        while True:
            message = self._read(deadline)
            self.events.append(message)
            if message.get("method") == method:
                return message

    def open_page(self):
        """A new page with its requests, console and log watched."""
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.target = target["targetId"]
        self.events = []
        for domain in ("Page", "Network", "Runtime", "Log"):
            self.call(domain + ".enable")

    def close_page(self):
        self.call("Target.closeTarget", {"targetId": self.target}, session=False)
        self.session = None

    def load(self, url):
        """Loads the page; returns the seconds until it was loaded."""
        started = time.monotonic()
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")
        return time.monotonic() - started

    def screenshot(self):
        """The first screen as PNG bytes."""
        result = self.call("Page.captureScreenshot", {"format": "png"})
        return base64.b64decode(result["data"])

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise BrowserFailure("evaluating %r: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def requests(self):
        return [event["params"]["request"]["url"] for event in self.events
                if event.get("method") == "Network.requestWillBeSent"]

    def errors(self):
        """Console messages, log entries and exceptions at error level."""
        found = []
        for event in self.events:
            method = event.get("method")
            params = event.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(params["exceptionDetails"].get("text", "exception"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(json.dumps(params.get("args")))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                found.append(params["entry"].get("text", ""))
        return found

    def close(self):
        try:
            self.call("Browser.close", session=False, seconds=10)
        except (BrowserFailure, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            # Only this browser's own process group, which it was started in.
            os.killpg(self.process.pid, 9)
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)
        self.log.close()


def png_pixels(data):
    """The width, height and rows of RGB(A) pixels of a PNG of 8 bits per
    sample, as Chromium writes them."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise BrowserFailure("the screenshot is not a PNG")
    at = 8
    chunks = b""
    width = height = channels = 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise BrowserFailure("a PNG of depth %d and colour type %d" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            chunks += body
    raw = zlib.decompress(chunks)
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                near = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[x] = (row[x] + near) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, height, channels, rows


def colours(data):
    """How many pixels of each (r, g, b) the screenshot has."""
    width, height, channels, rows = png_pixels(data)
    counts = {}
    for row in rows:
        for x in range(0, width * channels, channels):
            pixel = row[x:x + 3]
            counts[pixel] = counts.get(pixel, 0) + 1
    return width, height, counts
