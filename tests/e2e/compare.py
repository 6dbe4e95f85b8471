"""Comparing what a run left behind with what its case expects: the output
byte for byte (in the Windows form for the Windows program), the screen as a
terminal shows it, and what each device received, stored and logged.
"""

import re

from case import (BANNER, BLOCK, DISCOVERY_REQUEST_HEX, TAKEN_ALL, TAKEN_SOME,
                  login_row_list, padded)


def _first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare_bytes(what, expected, actual, problems):
    if expected == actual:
        return
    at = _first_difference(expected, actual)
    window = slice(max(0, at - 16), at + 32)
    problems.append("%s differs at byte %d (expected %d bytes, got %d)\n"
                    "  expected ...%r...\n  actual   ...%r..."
                    % (what, at, len(expected), len(actual), expected[window], actual[window]))


def windows_text(text, device_text=None):
    """The output as the Windows program writes it: each line end of its own
    messages as CR LF, the device's bytes (the last place they appear) as
    they came."""
    if device_text:
        before, found, after = text.rpartition(device_text)
        if found:
            return windows_text(before) + device_text + windows_text(after)
    return text.replace("\n", "\r\n")


def compare_stdout(expected, out, problems, crlf=False, device_text=None):
    """With crlf, the output must be the Windows form of the expected text,
    byte for byte, so that a line end without its CR and a CR doubled in
    front of the device's LF both show."""
    banner = re.compile(BANNER.pattern.replace(rb"\n", rb"\r\n")) if crlf else BANNER
    match = banner.match(out)
    if match is None:
        problems.append("the output does not start with the banner:\n  actual   %r"
                        % out[:120])
        return
    rest = out[match.end():]
    wanted = [expected] if isinstance(expected, str) else list(expected)
    if crlf:
        wanted = [windows_text(text, device_text) for text in wanted]
    wanted = [text.encode("latin-1") for text in wanted]
    if rest not in wanted:
        shown = "".join("  expected %r\n" % text for text in wanted[:2])
        if len(wanted) > 2:
            shown += "  (or one of %d more texts of that kind)\n" % (len(wanted) - 2)
        problems.append("the output after the banner differs:\n%s  actual   %r"
                        % (shown, rest))


def check_device(name, device, process, image, problems):
    whole = padded(image) if image is not None else b""
    sent = whole[:device.blocks * BLOCK]
    expected = b""
    following = b""
    if device.login is not None:
        rows = login_row_list(device.login)
        expected = b"".join(rows[:device.rows])
        if device.size is None:
            following = b"".join(rows[device.rows:])
        else:
            expected += b"%d\r\n" % device.size + sent
            following = whole[len(sent):len(sent) + BLOCK]
    if device.taken == TAKEN_ALL:
        expected += following
    if device.taken != TAKEN_SOME:
        following = b""
    # The device makes its store file only when a flash connection starts,
    # so a device that must have none may lack it; for any other device a
    # missing file is a finding of its own, never an empty file.
    for what, path, wanted, extra in (
            ("the bytes received", process.capture, expected, following),
            ("the stored image", process.store, sent, b"")):
        actual = process.read(path)
        if actual is None and device.login is None:
            actual = b""
        if actual is None:
            problems.append("%s: %s: no file %s (never connected to, or the case folder "
                            "was removed while the case ran)" % (name, what, path))
        elif extra and actual.startswith(wanted) and extra.startswith(actual[len(wanted):]):
            continue
        elif extra and len(actual) > len(wanted):
            compare_bytes("%s: %s (any leading part of the last %d bytes may be missing)"
                          % (name, what, len(extra)), wanted + extra, actual, problems)
        else:
            compare_bytes("%s: %s" % (name, what), wanted, actual, problems)

    requests = [line for line in process.read_log().splitlines()
                if line.startswith("discovery request from ")]
    if len(requests) != device.requests:
        problems.append("%s heard %d discovery requests, expected %d"
                        % (name, len(requests), device.requests))
    for line in requests:
        words = line.split()
        if words[-3:] != ["20", "bytes", DISCOVERY_REQUEST_HEX]:
            problems.append("%s: unexpected discovery request: %s" % (name, line))
    if device.replies is not None:
        replies = [line for line in process.read_log().splitlines()
                   if line.startswith("discovery reply to ")]
        if len(replies) != device.replies:
            problems.append("%s sent %d discovery replies, expected %d"
                            % (name, len(replies), device.replies))
    lines = process.read_log().splitlines()
    for wanted in device.logged:
        if wanted not in lines:
            problems.append("%s: no line %r in its log" % (name, wanted))


def render(data):
    """The lines a terminal shows after receiving these bytes, and a list of
    whatever in them did more than place plain text: escape sequences other
    than the few that only move the cursor or clear (Wine draws its console
    with those), control characters other than CR, LF and backspace, and
    bytes outside ASCII. A line feed also returns the carriage, as the
    terminal's output processing makes it do."""
    lines = [[]]
    row = column = 0
    findings = []

    def line(number):
        while len(lines) <= number:
            lines.append([])
        return lines[number]

    i = 0
    while i < len(data):
        byte = data[i]
        i += 1
        if byte == 0x1b and data[i:i + 1] == b"[":
            start = i - 1
            end = i + 1
            while end < len(data) and 0x20 <= data[end] <= 0x3f:
                end += 1
            if end >= len(data):
                findings.append("an unfinished escape sequence %r" % data[start:])
                break
            parameters, final = data[i + 1:end].decode("latin-1"), chr(data[end])
            i = end + 1
            numbers = [int(p) if p.isdigit() else 0 for p in parameters.split(";")]
            count = max(numbers[0], 1)
            if final == "C" and parameters.isdigit():
                column += count
            elif final == "D" and parameters.isdigit():
                column = max(0, column - count)
            elif final in "Hf" and re.fullmatch(r"(\d+(;\d+)?)?", parameters):
                row = max(numbers[0], 1) - 1
                column = max(numbers[1] if len(numbers) > 1 else 1, 1) - 1
            elif final == "K" and parameters in ("", "0"):
                del line(row)[column:]
            elif final == "J" and parameters == "2":
                lines = [[]]
            elif final in "hl" and parameters == "?25":
                pass  # the cursor hidden and shown while Wine draws
            elif final == "m" and parameters in ("", "0"):
                pass
            else:
                findings.append("the escape sequence %r" % data[start:i])
        elif byte == 0x1b:
            findings.append("ESC followed by %r" % data[i:i + 8])
        elif byte == 0x0d:
            column = 0
        elif byte == 0x0a:
            row += 1
            column = 0
        elif byte == 0x08:
            column = max(0, column - 1)
        elif 0x20 <= byte <= 0x7e:
            cells = line(row)
            cells.extend(" " * (column + 1 - len(cells)))
            cells[column] = chr(byte)
            column += 1
        else:
            findings.append("the byte 0x%02x" % byte)
    text = ["".join(cells).rstrip() for cells in lines]
    while text and text[-1] == "":
        text.pop()
    return text, findings


def screen_of(text):
    """The lines that the given output shows on a terminal."""
    return render(text.encode("latin-1").replace(b"\n", b"\r\n"))[0]


def compare_screen(expected, screen, exact, problems):
    """The screen must show the banner and then exactly the lines that the
    expected output shows, and nothing on it may be more than text. With
    exact, the bytes must be the expected ones, each line end as the
    terminal passes it on (CR LF)."""
    lines, findings = render(screen)
    for finding in findings:
        problems.append("the terminal received %s" % finding)
    banner = BANNER.pattern.decode("latin-1").replace("\\n", "")
    if not lines or not re.fullmatch(banner, lines[0]) or lines[1:2] != [""]:
        problems.append("the screen does not start with the banner: %r" % lines[:2])
    elif lines[2:] != screen_of(expected):
        problems.append("the screen after the banner differs:\n  expected %r\n  actual   %r"
                        % (screen_of(expected), lines[2:]))
    if exact:
        compare_stdout(expected, screen.replace(b"\r\n", b"\n"), problems)
