"""Reading back what trelvo-fleet left and comparing it with what the case
expects: the CSV and JSON results, the result lines and the summary of its
output, the transcripts of each device, the screen of its live display, and
that no password is anywhere in them.
"""

import csv
import json
import os
import re

from lab import IMAGE_SIZE, check

# The five columns that callers read since the first version, then those
# that name the image and the times of the run, then the key that the
# image's signature verified with; the JSON rows add its trusted comment.
COLUMNS = ["address", "outcome", "percent", "seconds", "detail",
           "image", "image_bytes", "image_sha256", "started", "ended", "image_key"]
JSON_KEYS = [*COLUMNS, "image_trusted_comment"]
WHEN = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
RESULT_LINE = re.compile(r"^(\S+) +(\S+) +(?:(\d+) %)? +(?:(\d+\.\d{3}) s)?(?:  (.*))?$")


# A percentage below 100 that the case cannot fix in advance.
ANY = "any"


def read_csv(path):
    with open(path, newline="", encoding="ascii") as f:
        reader = csv.reader(f)
        rows = list(reader)
    check(rows and rows[0] == COLUMNS, "the CSV header is not %r" % COLUMNS, rows[:1])
    return [dict(zip(COLUMNS, row)) for row in rows[1:]]


def read_json(path):
    with open(path, encoding="ascii") as f:
        return [json.loads(line) for line in f.read().splitlines()]


SUMMARY_LINE = re.compile(r"^(\d+ devices?: .*) in (?:\d+\.\d s|\d+ min \d\d s|\d+ h \d\d min)$")
NOT_OK_LINE = re.compile(r"^  ([a-z-]+): (.*?)(?: and (\d+) more)?$")


def result_lines(out):
    """The result lines of the output, by address, and the summary line
    without the run's time; the lines naming the devices not ok, if any,
    are all that may follow it."""
    found, last, _ = summary_lines(out)
    return found, last


def summary_lines(out):
    """result_lines, and the devices the summary names as not ok: outcome ->
    (the addresses named, how many more)."""
    lines = out.splitlines()
    check(lines, "trelvo-fleet printed nothing")
    ends = [i for i, line in enumerate(lines) if SUMMARY_LINE.match(line)]
    check(ends, "no summary line with the run's time", lines[-3:])
    found = {}
    for line in lines[:ends[-1]]:
        match = RESULT_LINE.match(line)
        check(match is not None, "not a result line: %r" % line)
        check(match.group(1) not in found, "two result lines for %s" % match.group(1))
        found[match.group(1)] = match.groups()[1:]
    named = {}
    for line in lines[ends[-1] + 1:]:
        match = NOT_OK_LINE.match(line)
        check(match is not None and match.group(1) not in named,
              "not a line of devices not ok: %r" % line)
        named[match.group(1)] = (match.group(2).split(", "), int(match.group(3) or 0))
    return found, SUMMARY_LINE.match(lines[ends[-1]]).group(1), named


def summary(counts):
    total = sum(counts.values())
    order = ["ok", "unconfirmed", "refused", "failed", "login-failed", "unreachable",
             "timed-out", "held", "stopped", "skipped", "error"]
    parts = ", ".join("%d %s" % (counts[word], word) for word in order if counts.get(word))
    return "%d device%s: %s" % (total, "" if total == 1 else "s", parts)


def check_results(rows, expected, what):
    """rows: from the CSV or JSON; expected: address -> (outcome, percent,
    detail pattern), in order; percent None for an empty field."""
    check([row["address"] for row in rows] == list(expected),
          "%s: the rows are not the devices in the order given" % what,
          [row["address"] for row in rows], list(expected))
    for row in rows:
        outcome, percent, detail = expected[row["address"]]
        got_percent = row["percent"]
        if got_percent == "":
            got_percent = None
        elif isinstance(got_percent, str):
            got_percent = int(got_percent)
        if percent == ANY and isinstance(got_percent, int) and got_percent < 100:
            percent = got_percent
        check(row["outcome"] == outcome and got_percent == percent
              and re.fullmatch(detail, row["detail"]) is not None,
              "%s: %s: expected %s, %s, %r" % (what, row["address"], outcome, percent, detail),
              row)


def check_json_matches_csv(rows_csv, rows_json):
    check(len(rows_csv) == len(rows_json), "the CSV and the JSON differ in length")
    for a, b in zip(rows_csv, rows_json):
        check(list(b) == JSON_KEYS, "JSON keys are not %r" % JSON_KEYS, b)
        seconds = None if a["seconds"] == "" else float(a["seconds"])
        percent = None if a["percent"] == "" else int(a["percent"])
        check(b["address"] == a["address"] and b["outcome"] == a["outcome"]
              and b["percent"] == percent and b["seconds"] == seconds
              and b["detail"] == a["detail"] and b["image"] == a["image"]
              and b["image_bytes"] == int(a["image_bytes"])
              and b["image_sha256"] == a["image_sha256"]
              and b["started"] == (a["started"] or None) and b["ended"] == (a["ended"] or None)
              and b["image_key"] == (a["image_key"] or None)
              and (b["image_trusted_comment"] is None) == (b["image_key"] is None),
              "the JSON row differs from the CSV row", a, b)
        check(b["seconds"] is None or isinstance(b["seconds"], float),
              "seconds is not a number", b)
        # A device never started has no times; one started has both, in
        # order, and its seconds fit between them.
        check((a["started"] == "") == (a["seconds"] == "") and (a["started"] == "") ==
              (a["ended"] == ""), "times and seconds disagree", a)
        if a["started"]:
            check(WHEN.match(a["started"]) and WHEN.match(a["ended"])
                  and a["started"] <= a["ended"], "started and ended are not UTC times", a)


def transcript_runs(path):
    """The runs a transcript holds, each a list of its lines: a later run
    over the same folder adds its own after a blank line."""
    with open(path, encoding="ascii") as f:
        text = f.read()
    check(text.endswith("\n") and "\n\n\n" not in text and not text.startswith("\n"),
          "%s: not runs with a blank line between them" % path, text[-200:])
    return [run.splitlines() for run in text[:-1].split("\n\n")]


def check_transcripts(lab, expected, sha256=None):
    """The last run of each device's transcript in logs/; sha256: the image's,
    which the first line names."""
    line_form = re.compile(r"^ *(\d+\.\d{3}) (.*)$")
    for address, (outcome, percent, _) in expected.items():
        path = lab.path(os.path.join("logs", address + ".log"))
        lines = transcript_runs(path)[-1]
        first = re.match(r"^# trelvo-fleet: .* %s(?: \(password in TRELVO_PASSWORD\))? "
                         r"at (\S+), image (.*) sha256 ([0-9a-f]{64})$" % re.escape(address),
                         lines[0])
        check(first is not None and WHEN.match(first.group(1))
              and (sha256 is None or first.group(3) == sha256),
              "%s: the transcript's first line" % path, lines[0])
        check(lines[-1].startswith("# outcome %s" % outcome),
              "%s: the transcript's last line" % path, lines[-1])
        times = []
        texts = []
        for line in lines[1:-1]:
            match = line_form.match(line)
            check(match is not None, "%s: not a transcript line: %r" % (path, line))
            times.append(float(match.group(1)))
            texts.append(match.group(2))
        check(times == sorted(times), "%s: times go backwards" % path)
        if outcome == "error":
            continue
        check(texts[0].startswith("Trelvo Firmware Update Utility.")
              and texts[2] == "%d bytes loaded" % IMAGE_SIZE,
              "%s: no banner and loading line" % path, texts[:3])
        if outcome in ("ok", "unconfirmed"):
            check("Updating %s  100 %%" % address in texts, "%s: no 100 %% line" % path)
            # Every percentage drawn from 0 to 100, each once: the image's
            # blocks draw each of them, most of them more than once.
            drawn = [int(t.split()[-2]) for t in texts if t.startswith("Updating ")]
            check(drawn == list(range(101)), "%s: the percentages drawn" % path,
                  drawn[:5], len(drawn))
        if outcome != "timed-out":
            check(texts[-1] == "Press any key to continue", "%s: no closing prompt" % path)


def check_no_password(lab, text, passwords):
    for root, _, files in os.walk(lab.folder):
        for name in files:
            if not name.endswith((".csv", ".json", ".jsonl", ".log")) or name.startswith("device"):
                continue
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            for password in passwords:
                check(password.encode() not in data, "the password is in %s" % name)
    for password in passwords:
        check(password not in text, "the password is in the output")


def render(data):
    """The lines a terminal shows: text, CR, LF (as CR LF), backspace, and the
    cursor-up and clear-below sequences of the live display. Anything else is
    a finding."""
    lines = [[]]
    row = column = 0
    findings = []
    i = 0
    while i < len(data):
        byte = data[i]
        i += 1
        if byte == 0x1b:
            match = re.match(rb"\[(\d*)([AJ])", data[i:])
            if match is None:
                findings.append(data[i - 1:i + 8])
                continue
            i += match.end()
            if match.group(2) == b"A":
                row = max(0, row - int(match.group(1) or b"1"))
            else:
                del lines[row + 1:]
                del lines[row][column:]
        elif byte == 0x0d:
            column = 0
        elif byte == 0x0a:
            row += 1
            while len(lines) <= row:
                lines.append([])
        elif byte == 0x08:
            column = max(0, column - 1)
        elif 0x20 <= byte <= 0x7e:
            cells = lines[row]
            cells.extend(" " * (column + 1 - len(cells)))
            cells[column] = chr(byte)
            column += 1
        else:
            findings.append(bytes([byte]))
    text = ["".join(cells).rstrip() for cells in lines]
    while text and text[-1] == "":
        text.pop()
    return text, findings
