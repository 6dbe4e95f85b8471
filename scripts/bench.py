"""The benchmark behind scripts/bench. It runs inside the private network
namespace that the script makes, against trelvo-devsim, and prints a table.
With --require-lwip (the script passes it where lwIP is installed) the table
also has rows against the device on that embedded stack, behind a TAP
interface of the namespace, and a trelvo-devsim built without lwIP is an
error; --no-lwip leaves those rows out.

The times come from the packets themselves: a packet socket sees every
segment and datagram in the namespace with the kernel's time stamp, so the
moment of the broadcast request, of the connection attempt and of the last
acknowledgement is known exactly, whatever the programs print and however
they buffer it. Start times are taken just before each program is started,
on the same clock. Every measure is taken several times and the table shows
the median; the first round of each flash measure only warms up and is not
counted.
"""

import argparse
import json
import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_fleet  # noqa: E402

IMAGE_BYTES = 131072
BLOCK_SIZE = 256
BLOCKS = IMAGE_BYTES // BLOCK_SIZE
PASSWORD = "secret"
FLASH_ADDRESS = "127.0.0.1"
FLASH_PORT = 80
DISCOVERY_PORT = 36
DISCOVERY_FLOOR_MS = 1000.0

# The lwIP device: behind tap0, on a network of its own beside the veth pair's.
LWIP_TAP = "tap0"
LWIP_HOST_ADDRESS = "10.0.1.1/24"
LWIP_DEVICE_ADDRESS = "10.0.1.200"

# The targets that the table is checked against.
FLASH_RATIO_LIMIT = 1.05
DISCOVERY_EXCESS_LIMIT_MS = 50.0
PEAK_RSS_LIMIT_KIB = 4096

# Linux values that Python's socket module does not name.
ETH_P_ALL = 0x0003
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4
TCP_SYN = 0x02
TCP_ACK = 0x10


def make_image(path, signature):
    image = bytearray(1 + (i * 31 + 7) % 255 for i in range(IMAGE_BYTES))
    image[0x37:0x37 + len(signature)] = signature.encode("ascii")
    with open(path, "wb") as f:
        f.write(image)


def ms(nanoseconds):
    return nanoseconds / 1e6


class Sniffer:
    """Collects the namespace's packets, each with the kernel's time stamp. A
    thread of its own keeps the socket's queue short while a program runs, so
    that no packet is dropped however small the system's buffer limits are."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
        self.sock.setblocking(False)
        self.lock = threading.Lock()
        self.raw = []
        threading.Thread(target=self._collect, daemon=True).start()

    def _drain(self):
        while True:
            try:
                data, ancillary, _, address = self.sock.recvmsg(512, 64)
            except BlockingIOError:
                return
            self.raw.append((data, ancillary, address))

    def _collect(self):
        while True:
            select.select([self.sock], [], [], 0.05)
            with self.lock:
                self._drain()

    def take(self):
        """Returns the packets that arrived since the last call, as a list of
        (stamp in ns, parsed packet) for IPv4 TCP and UDP."""
        with self.lock:
            self._drain()
            raw, self.raw = self.raw, []
        packets = []
        for data, ancillary, address in raw:
            stamp = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    stamp = seconds * 1000000000 + nanoseconds
            parsed = parse_packet(data, address)
            if parsed is not None and stamp is not None:
                packets.append((stamp, parsed))
        return packets


def parse_packet(data, address):
    """Reads an Ethernet frame as (protocol, source port, destination port,
    TCP flags, payload, outgoing), or None for anything but IPv4 TCP or UDP."""
    ethertype, packet_type = address[1], address[2]
    if ethertype != 0x0800 or len(data) < 14 + 20:
        return None
    ip = data[14:]
    header = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    protocol = ip[9]
    outgoing = packet_type == PACKET_OUTGOING
    if protocol == socket.IPPROTO_UDP:
        source, destination = struct.unpack("!HH", ip[header:header + 4])
        return ("udp", source, destination, 0, ip[header + 8:total], outgoing)
    if protocol == socket.IPPROTO_TCP:
        source, destination = struct.unpack("!HH", ip[header:header + 4])
        tcp_header = (ip[header + 12] >> 4) * 4
        flags = ip[header + 13]
        return ("tcp", source, destination, flags, ip[header + tcp_header:total], outgoing)
    return None


def connection_attempt(packets):
    """The stamp of the first connection attempt to the device's port."""
    for stamp, (protocol, _, destination, flags, _, outgoing) in packets:
        if protocol == "tcp" and destination == FLASH_PORT and flags & TCP_SYN and \
                not flags & TCP_ACK and not outgoing:
            return stamp
    raise SystemExit("bench: no connection attempt was seen")


def acknowledgements(packets):
    """The stamps of the device's block acknowledgements; every one of the
    blocks must have been acknowledged in a segment of its own."""
    stamps = [stamp for stamp, (protocol, source, _, _, payload, outgoing) in packets
              if protocol == "tcp" and source == FLASH_PORT and payload == b" " and not outgoing]
    if len(stamps) != BLOCKS:
        raise SystemExit(f"bench: saw {len(stamps)} acknowledgements instead of {BLOCKS}")
    return stamps


def discovery_request(packets):
    for stamp, (protocol, _, destination, _, payload, _) in packets:
        if protocol == "udp" and destination == DISCOVERY_PORT and payload[:4] == b"\x43\x21\x30\x39":
            return stamp
    raise SystemExit("bench: no discovery request was seen")


def tool_segments(packets):
    """(stamp, payload) of every segment with data that the client sent to the
    device's port, each once: on loopback a segment is seen leaving and
    arriving, on the TAP interface only leaving."""
    return [(stamp, payload) for stamp, (protocol, _, destination, _, payload, outgoing)
            in packets if protocol == "tcp" and destination == FLASH_PORT and payload and outgoing]


def login_rows_span(segments):
    """From the segment that starts the request row to the one that carries
    the command row."""
    first = next(stamp for stamp, payload in segments if payload.startswith(b"GET /"))
    last = next(stamp for stamp, payload in segments if b"Flash\r\n" in payload)
    return last - first


def size_to_block_zero(segments):
    """From the segment that starts with the size line to the one that starts
    block 0 (the same one, when the two travel together)."""
    line = b"%d\r\n" % IMAGE_BYTES
    for index, (stamp, payload) in enumerate(segments):
        if payload.startswith(line):
            if len(payload) > len(line):
                return 0
            return segments[index + 1][0] - stamp
    raise SystemExit("bench: no size line was seen")


class Device:
    """One trelvo-devsim serving sessions until it is stopped."""

    def __init__(self, devsim, name, options):
        ready = name + ".ready"
        self.log = os.path.join(os.getcwd(), name + ".log")
        self.process = subprocess.Popen(
            [devsim, "--sessions", "0", "--password", PASSWORD, "--ready", ready,
             "--log", self.log] + options,
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("bench: trelvo-devsim did not start; see " + self.log)
            time.sleep(0.01)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def run(command, stdout):
    """Runs a command in a session of its own, with no standard input, so that
    trelvo's closing key wait ends at once. Returns the start stamp and the
    milliseconds to exit. The wait is a plain blocking one, since a wait with
    a time limit polls in steps of up to 50 ms and would blur the exit time; a
    timer ends a program that hangs."""
    start = time.time_ns()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout,
                               stderr=subprocess.STDOUT, start_new_session=True)
    watchdog = threading.Timer(180, process.kill)
    watchdog.start()
    process.wait()
    elapsed = ms(time.time_ns() - start)
    watchdog.cancel()
    if process.returncode != 0:
        raise SystemExit(f"bench: {command[0]} ended with status {process.returncode}")
    return start, elapsed


def run_trelvo(trelvo, arguments):
    """Runs trelvo with its output in a file, as from a script, and checks that
    the update went through."""
    with open("trelvo.out", "wb") as output:
        start, elapsed = run([trelvo] + arguments, output)
    with open("trelvo.out", "rb") as output:
        text = output.read()
    if b"100 %\nUpdate complete\n" not in text:
        printable = text.decode("ascii", "replace").replace("\b", "")
        raise SystemExit("bench: trelvo did not complete the update:\n" + printable)
    return start, elapsed


def run_trelvo_on_terminal(trelvo, arguments):
    """Runs trelvo with its output on a pseudo-terminal, as a person watching
    it sees it, so that every redraw of the progress line is written out at
    once; cat reads the other end, as quickly as a terminal would. trelvo
    still has no controlling terminal, so the key wait ends at once."""
    master, slave = os.openpty()
    with open("terminal.out", "wb") as output:
        reader = subprocess.Popen(["cat"], stdin=master, stdout=output, stderr=subprocess.DEVNULL)
    os.close(master)
    try:
        start, elapsed = run([trelvo] + arguments, slave)
    finally:
        os.close(slave)
        reader.wait(timeout=10)
    with open("terminal.out", "rb") as output:
        if b"100 %" not in output.read():
            raise SystemExit("bench: trelvo did not complete the update on the terminal")
    return start, elapsed


FLASH_MEASURES = ("to_last_ack", "ack_stream", "to_exit")


def measure_flash(args, sniffer, runs):
    """Takes turns with trelvo writing to a file, the floor client and trelvo
    writing to a terminal. For each of them and each of FLASH_MEASURES, in ms,
    returns the median and the median of each round's ratio to the floor
    client's: the ratio of each round weighs a slow spell of the machine that
    hits that round on both sides alike."""
    flash_arguments = ["image.rom", FLASH_ADDRESS, "-P" + PASSWORD]
    commands = {
        "file": lambda: run_trelvo(args.trelvo, flash_arguments),
        "floor": lambda: run([args.floor, "image.rom", FLASH_ADDRESS, str(FLASH_PORT), PASSWORD],
                             subprocess.DEVNULL),
        "terminal": lambda: run_trelvo_on_terminal(args.trelvo, flash_arguments),
    }
    samples = {name: {measure: [] for measure in FLASH_MEASURES} for name in commands}
    for round_number in range(runs + 1):
        for name, command in commands.items():
            sniffer.take()
            start, elapsed = command()
            acks = acknowledgements(sniffer.take())
            if round_number == 0:
                continue
            samples[name]["to_last_ack"].append(ms(acks[-1] - start))
            samples[name]["ack_stream"].append(ms(acks[-1] - acks[0]))
            samples[name]["to_exit"].append(elapsed)
    median = statistics.median
    return {name: {measure: (median(values), median(
        value / floor for value, floor in zip(values, samples["floor"][measure])))
        for measure, values in measures.items()}
        for name, measures in samples.items()}


def measure_discovery(args, sniffer, runs):
    """Returns the medians, in ms, of the discovery stage, from the request
    leaving to the connection attempt that follows the quiet second, and of
    the whole way from trelvo's start to that connection attempt."""
    stages, totals = [], []
    for _ in range(runs):
        sniffer.take()
        start, _ = run_trelvo(args.trelvo, ["image.rom", "-P" + PASSWORD])
        packets = sniffer.take()
        attempt = connection_attempt(packets)
        stages.append(ms(attempt - discovery_request(packets)))
        totals.append(ms(attempt - start))
    return statistics.median(stages), statistics.median(totals)


LWIP_MEASURES = ("to_last_ack", "size_to_block0", "login_rows")


def measure_lwip_flash(args, sniffer, runs):
    """trelvo (output to a file) and the floor client in turns against the
    lwIP device. For each, the medians in ms of LWIP_MEASURES."""
    commands = {
        "file": lambda: run_trelvo(args.trelvo, ["image.rom", LWIP_DEVICE_ADDRESS,
                                                 "-P" + PASSWORD]),
        "floor": lambda: run([args.floor, "image.rom", LWIP_DEVICE_ADDRESS, str(FLASH_PORT),
                              PASSWORD], subprocess.DEVNULL),
    }
    samples = {name: {measure: [] for measure in LWIP_MEASURES} for name in commands}
    for round_number in range(runs + 1):
        for name, command in commands.items():
            sniffer.take()
            start, _ = command()
            packets = sniffer.take()
            acks = acknowledgements(packets)
            segments = tool_segments(packets)
            if round_number == 0:
                continue
            samples[name]["to_last_ack"].append(ms(acks[-1] - start))
            samples[name]["size_to_block0"].append(ms(size_to_block_zero(segments)))
            samples[name]["login_rows"].append(ms(login_rows_span(segments)))
    return {name: {measure: statistics.median(values) for measure, values in measures.items()}
            for name, measures in samples.items()}


def lwip_built(devsim):
    stacks = subprocess.run([devsim, "--stacks"], capture_output=True, text=True).stdout
    return "lwip" in stacks.split()


def add_lwip_tap():
    for command in (("tuntap", "add", "dev", LWIP_TAP, "mode", "tap"),
                    ("addr", "add", LWIP_HOST_ADDRESS, "dev", LWIP_TAP),
                    ("link", "set", LWIP_TAP, "up")):
        subprocess.run(["ip", *command], check=True)


def lwip_device(args, name, options):
    return Device(args.devsim, name, ["--stack", "lwip", "--tap", LWIP_TAP, "--ip",
                                      LWIP_DEVICE_ADDRESS + "/24", "--no-discovery"] + options)


def measure_startup(args, runs):
    usage, floor = [], []
    for _ in range(runs):
        usage.append(run([args.trelvo], subprocess.DEVNULL)[1])
        floor.append(run(["/bin/true"], subprocess.DEVNULL)[1])
    return statistics.median(usage), statistics.median(floor)


def peak_memory(command, runs=5):
    """The median over a few runs of a command's peak resident memory, in KiB,
    as GNU time reports it. It is measured through that small program rather
    than as a child of this script: a child forked from the Python interpreter
    starts out with the interpreter's pages, and they would count."""
    peaks = []
    for _ in range(runs):
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "rss.out"] + command,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, start_new_session=True, timeout=180,
                       check=True)
        with open("rss.out") as f:
            peaks.append(int(f.read().split()[-1]))
    return statistics.median(peaks)


def verdict(ok):
    return "ok" if ok else "MISSED"


def ansible_row(args, runs):
    """The Ansible row, from tests/ansible/bench.py, which makes namespaces
    of its own inside this one; none where it cannot run (it says why)."""
    done = subprocess.run([sys.executable, args.ansible, "--fleet", args.fleet, "--devsim",
                           args.devsim, "--signature", args.signature, "--runs", str(runs)],
                          capture_output=True, text=True)
    rows = [json.loads(line[4:]) for line in done.stdout.splitlines() if line.startswith("ROW ")]
    if done.returncode == 77:
        print(done.stdout.strip())
    elif not rows:
        raise SystemExit("bench: the Ansible row failed:\n%s" % done.stdout[-3000:])
    return [tuple(row) for row in rows]


def report_rows(args, runs):
    """The trelvo-report rows, from tests/report/bench.py: a page of 100,000
    devices written, and loaded by headless Chromium."""
    done = subprocess.run([sys.executable, args.report_bench, "--report", args.report,
                           "--work", args.work, "--runs", str(runs),
                           "--outer-netns", args.outer_netns],
                          capture_output=True, text=True)
    rows = [json.loads(line[4:]) for line in done.stdout.splitlines() if line.startswith("ROW ")]
    if not rows:
        raise SystemExit("bench: the report rows failed:\n%s%s" % (done.stdout[-3000:],
                                                                    done.stderr[-3000:]))
    for line in done.stdout.splitlines():
        if not line.startswith("ROW "):
            print(line)
    return [tuple(row) for row in rows]


def print_table(rows):
    header = ("measure", "trelvo", "floor", "ratio", "target")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(cells)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    for row in rows:
        print(line(row))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trelvo", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--signature", required=True)
    parser.add_argument("--fleet", help="trelvo-fleet, for its rows")
    parser.add_argument("--ansible", help="tests/ansible/bench.py, for the Ansible row")
    parser.add_argument("--report", help="trelvo-report, for its rows")
    parser.add_argument("--report-bench", help="tests/report/bench.py, for the report rows")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--outer-netns", required=True,
                        help="the network namespace that scripts/bench was started in")
    lwip = parser.add_mutually_exclusive_group(required=True)
    lwip.add_argument("--require-lwip", dest="lwip", action="store_true",
                      help="lwIP is installed: a device built without it is an error")
    lwip.add_argument("--no-lwip", dest="lwip", action="store_false",
                      help="lwIP cannot be had here: leave the lwIP rows out")
    args = parser.parse_args()
    # The discovery broadcast and the packet socket must never meet the
    # machine's real network, even when this file is started by hand.
    if os.readlink("/proc/self/ns/net") == args.outer_netns:
        raise SystemExit("bench: refusing to run outside a private network namespace")
    if args.lwip and not lwip_built(args.devsim):
        raise SystemExit("bench: lwIP is installed but trelvo-devsim was built without it; "
                         "configure and build again (cmake --preset default)")
    os.chdir(args.work)
    # The fleet rows keep their records, as every run does, in the bench's
    # own folder, never in the home of whoever runs it.
    os.environ["XDG_STATE_HOME"] = os.path.join(args.work, "state")
    make_image("image.rom", args.signature)
    runs = args.runs
    sniffer = Sniffer()
    print(f"bench: {runs} runs of each measure, medians shown; a {IMAGE_BYTES}-byte image "
          f"({BLOCKS} blocks)", flush=True)

    device = Device(args.devsim, "device", [])
    try:
        fast = measure_flash(args, sniffer, runs)
        discovery, discovery_total = measure_discovery(args, sniffer, runs)
        flash_peak = peak_memory([args.trelvo, "image.rom", FLASH_ADDRESS, "-P" + PASSWORD])
        discovery_peak = peak_memory([args.trelvo, "image.rom", "-P" + PASSWORD])
    finally:
        device.stop()
    device = Device(args.devsim, "device-delay", ["--delay-ms", "1", "--no-discovery"])
    try:
        slow = measure_flash(args, sniffer, runs)
    finally:
        device.stop()
    embedded = {}
    if args.lwip:
        add_lwip_tap()
        for label, options in (("no device delay", []), ("device 1 ms per block",
                                                          ["--delay-ms", "1"])):
            device = lwip_device(args, "device-lwip", options)
            try:
                embedded[label] = measure_lwip_flash(args, sniffer, runs)
            finally:
                device.stop()
    fleet_rows = []
    if args.fleet:
        fleet_rows, _ = bench_fleet.measure_fleet(args.fleet, args.trelvo, args.devsim,
                                                  "image.rom", PASSWORD, runs)
    ansible_rows = ansible_row(args, runs) if args.ansible and args.fleet else []
    report_table = report_rows(args, runs) if args.report and args.report_bench else []
    usage, spawn_floor = measure_startup(args, max(runs, 21))
    usage_peak = peak_memory([args.trelvo])
    wrapper_floor = peak_memory(["/bin/true"])

    rows = []
    for label, result in (("no device delay", fast), ("device 1 ms per block", slow)):
        for measure, title in (("to_last_ack", "start to last ack (ms)"),
                               ("ack_stream", "first to last ack (ms)"),
                               ("to_exit", "start to exit (ms)")):
            (file_ms, file_ratio), (terminal_ms, terminal_ratio) = \
                result["file"][measure], result["terminal"][measure]
            target = ""
            if measure == "to_last_ack":
                # The target is for the exchange itself, so it is judged with
                # the output in a file; on a terminal every redraw of the
                # percentage must be written out at once, a cost of its own
                # that the table shows beside it.
                target = f"{verdict(file_ratio <= FLASH_RATIO_LIMIT)} (file)"
            rows.append((f"flash, {label}: {title}", f"{file_ms:.1f} / {terminal_ms:.1f}",
                         f"{result['floor'][measure][0]:.1f}",
                         f"{file_ratio:.3f} / {terminal_ratio:.3f}", target))
        rows.append((f"flash, {label}: blocks per second",
                     f"{BLOCKS / result['file']['to_last_ack'][0] * 1000:.0f} / "
                     f"{BLOCKS / result['terminal']['to_last_ack'][0] * 1000:.0f}",
                     f"{BLOCKS / result['floor']['to_last_ack'][0] * 1000:.0f}", "", ""))
    for label, result in embedded.items():
        for measure, title in (("to_last_ack", "start to last ack (ms)"),
                               ("size_to_block0", "size line to block 0 (ms)"),
                               ("login_rows", "first to last login row (ms)")):
            trelvo_ms, floor_ms = result["file"][measure], result["floor"][measure]
            ratio = f"{trelvo_ms / floor_ms:.3f}" if floor_ms > 0 else ""
            rows.append((f"lwIP flash, {label}: {title}", f"{trelvo_ms:.1f}",
                         f"{floor_ms:.1f}", ratio, ""))
    rows.append(("discovery, one device: request to connection attempt (ms)",
                 f"{discovery:.1f}", f"{DISCOVERY_FLOOR_MS:.0f}",
                 f"+{discovery - DISCOVERY_FLOOR_MS:.1f} ms",
                 verdict(discovery - DISCOVERY_FLOOR_MS <= DISCOVERY_EXCESS_LIMIT_MS)))
    rows.append(("discovery, one device: start to connection attempt (ms)",
                 f"{discovery_total:.1f}", f"{DISCOVERY_FLOOR_MS:.0f}",
                 f"+{discovery_total - DISCOVERY_FLOOR_MS:.1f} ms", ""))
    rows.append(("usage path (no arguments): start to exit (ms)", f"{usage:.2f}",
                 f"{spawn_floor:.2f}", f"{usage / spawn_floor:.2f}", ""))
    for label, peak in (("usage path", usage_peak), ("flash", flash_peak),
                        ("discovery and flash", discovery_peak)):
        rows.append((f"peak resident memory, {label} (KiB)", f"{peak}", f"{wrapper_floor}", "",
                     verdict(peak < PEAK_RSS_LIMIT_KIB)))
    rows += fleet_rows
    rows += ansible_rows
    rows += report_table
    print()
    print_table(rows)
    print()
    print("Flash rows: trelvo with its output to a file / to a terminal, against the floor")
    print("client scripts/bench_client.cpp, which does the bare exchange in C++; each ratio")
    print("is the median of the rounds' own ratios. 'First to last ack' is the block stream")
    print("alone; 'start to exit' includes the device's 100 ms pause before its closing text.")
    print("Discovery cannot end before one quiet second after the device's reply. Start-up")
    print("is compared with /bin/true, memory with /bin/true under the same GNU time.")
    if embedded:
        print("lwIP rows: the same device on lwIP behind a TAP interface, trelvo with its")
        print("output to a file; lwIP acknowledges a lone segment on its 250 ms timer, which")
        print("a row or the size line sent behind an unacknowledged one waits for (Nagle).")
    if fleet_rows:
        bench_fleet.explain()
    if ansible_rows:
        print("Ansible row: one play of trelvo.fleet.flash over SSH to 16 sites of 16 devices")
        print("each (2 ms per block), forks 16, against the same play on one site; goal:")
        print("within 1.5 times one site's play. Its second row: the same play again once")
        print("every device is done (skip_updated, nobody contacted), against one site's.")
    if report_table:
        print("Report rows: trelvo-report writing one page of 100 sites of 1000 devices (each")
        print("site a history folder of one run, 1 % not ok), start to exit, against 2 s; and")
        print("headless Chromium loading that page to its first screenshot, against 5 s.")
    # The table is also a check: a missed target fails the run.
    missed = [row[0] for row in rows if row[4].startswith("MISSED")]
    if missed:
        print()
        print("bench: FAILED: %d target%s missed: %s" % (
            len(missed), "" if len(missed) == 1 else "s", "; ".join(missed)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
