"""The private network namespace every case that can reach a network runs
in: the checks that it is a fresh one of this process's own making, and the
network each kind of case gets inside it.

Nothing that puts traffic on a network may run before enter_private_network
has checked the namespace; require_private_network insists on that.
"""

import os
import re
import shutil
import subprocess
import sys
import time

from case import LAN, LWIP, Failure, Skipped

# The tool's broadcast leaves from 10.0.0.1, the first address of the host
# side of the veth pair. The second one is where a simulated device listens
# and what it announces, so that the tool flashes the device it found.
LAN_DEVICE_ADDRESS = "10.0.0.200"
LAN_SETUP = (
    "link add v0 type veth peer name v1",
    "addr add 10.0.0.1/24 dev v0",
    "addr add 10.0.0.200/24 dev v0",
    "link set v0 up",
    "link set v1 up",
    "route add default via 10.0.0.254 dev v0",
)

# LWIP cases get lo and a bridge that stands for the Ethernet segment of the
# embedded-stack devices: the kernel's side has 10.0.0.1 on the bridge, and
# each lwIP device sits behind a TAP interface of its own (tap0, tap1) that is
# a port of the bridge, with its own address and MAC address in the device
# program. The default route through the bridge carries the limited
# broadcast to every TAP interface at link level.
LWIP_TAPS = ("tap0", "tap1")
LWIP_SETUP = (
    "link add br0 type bridge",
    "addr add 10.0.0.1/24 dev br0",
    "link set br0 up",
) + tuple(command for tap in LWIP_TAPS for command in (
    "tuntap add dev %s mode tap" % tap,
    "link set %s master br0" % tap,
    "link set %s up" % tap,
)) + (
    "route add default via 10.0.0.254 dev br0",
)

# A new namespace holds lo and, when the matching kernel modules are loaded,
# the fallback device of each tunnel driver. Those stay down and carry nothing.
FALLBACK_TUNNELS = {"tunl0", "sit0", "ip6tnl0", "gre0", "gretap0", "erspan0",
                    "ip_vti0", "ip6_vti0", "ip6gre0"}

# Set once the process has checked that it runs in a namespace of its own
# making; every step that can put traffic on a network insists on it.
_namespace = {"original": None, "verified": False}


def net_namespace_id():
    return os.stat("/proc/self/ns/net").st_ino


def require_private_network():
    if not _namespace["verified"] or net_namespace_id() == _namespace["original"]:
        raise Failure("refusing to touch the network outside the private namespace")


def _ip_command():
    found = shutil.which("ip") or shutil.which("ip", path="/usr/sbin:/sbin")
    if found is None:
        raise Failure("the 'ip' command (iproute2) is not installed")
    return found


def _ip(*words):
    result = subprocess.run([_ip_command(), *words], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure("ip %s failed: %s" % (" ".join(words), result.stderr.strip()))
    return result.stdout


def _interfaces():
    """Interface name -> whether it is up, in the current namespace."""
    found = {}
    for line in _ip("-o", "link", "show").splitlines():
        parts = line.split(":", 2)
        if len(parts) < 3:
            continue
        name = parts[1].strip().split("@")[0]
        flags = parts[2].split(">")[0]
        found[name] = "UP" in flags.split("<")[-1].split(",")
    return found


def _check_interfaces(expected):
    for name, up in _interfaces().items():
        if name in expected:
            continue
        if name in FALLBACK_TUNNELS and not up:
            continue
        raise Failure("unexpected interface %r in the namespace" % name)


def private_mounts_unavailable():
    """Why a process cannot be given mounts of its own here, or None when it
    can. A plain chroot whose root is no mount point is such a place: unshare
    cannot make the new namespace's mounts private there (EINVAL), and a
    mount made without that would show in the machine's own namespace too, so
    the cases that need one cannot run there."""
    unshare = shutil.which("unshare") or shutil.which("unshare", path="/usr/bin:/bin")
    if unshare is None:
        return "the 'unshare' command (util-linux) is not installed"
    command = [unshare, "-m"] if os.geteuid() == 0 else [unshare, "-rm"]
    probe = subprocess.run([*command, "true"], capture_output=True, text=True)
    if probe.returncode == 0:
        return None
    return "no private mount namespace can be made here (%s: %s)" % (
        " ".join(command[1:]), probe.stderr.strip() or "exit status %d" % probe.returncode)


def unshare_command():
    """The command prefix that runs a program in a new network namespace, or
    raises Failure with the reason it cannot be done here. Root needs no user
    namespace, and must not ask for one: the kernel refuses it to a chrooted
    process. A normal user needs one (-r) to make the network namespace."""
    unshare = shutil.which("unshare") or shutil.which("unshare", path="/usr/bin:/bin")
    if unshare is None:
        raise Failure("cannot make a private network namespace: the 'unshare' command "
                      "(util-linux) is not installed")
    command = [unshare, "-n"] if os.geteuid() == 0 else [unshare, "-rn"]
    probe = subprocess.run([*command, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise Failure("cannot make a private network namespace: unshare %s: %s"
                      % (command[1], probe.stderr.strip() or "exit status %d" % probe.returncode))
    return command


def run_again_in_namespace(script, argv):
    """Runs the script again with its arguments in a new network namespace,
    telling it the namespace it came from (--in-namespace), and gives its
    exit status; 1, saying why, where no namespace can be made here."""
    try:
        prefix = unshare_command()
    except Failure as why:
        print("FAILED: %s" % why)
        return 1
    sys.stdout.flush()
    command = [*prefix, sys.executable, os.path.abspath(script), *argv,
               "--in-namespace", str(net_namespace_id())]
    return subprocess.run(command).returncode


def _name_servers():
    """The IPv4 name servers that the machine's resolver would ask."""
    found = []
    try:
        with open("/etc/resolv.conf") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver" and re.fullmatch(
                        r"\d+\.\d+\.\d+\.\d+", words[1]):
                    found.append(words[1])
    except OSError:
        pass
    return found


def _refuse_name_servers():
    """Makes every look-up that goes to a name server fail at once. Programs
    look names up by themselves (Wine looks up the host's own name on each
    start), and whether the machine's hosts file answers that is not the
    test's business; where it does not, the query would leave by the case's
    default route, nothing would answer it, and the program would wait
    seconds for a time-out. Name servers on loopback need nothing: nothing
    listens there in the namespace, so they are refused anyway."""
    for address in dict.fromkeys(_name_servers()):
        if not address.startswith("127."):
            _ip("route", "add", "unreachable", address + "/32")


def enter_private_network(original, network, devsim=""):
    """Called in the re-executed runner: checks that this is a namespace of
    its own, fresh and empty, and builds the network the case needs."""
    _namespace["original"] = original
    if net_namespace_id() == original:
        raise Failure("still in the original network namespace; refusing to run")
    _check_interfaces({"lo"})
    _ip("link", "set", "lo", "up")
    expected = {"lo"}
    if network == LAN:
        for command in LAN_SETUP:
            _ip(*command.split())
        _refuse_name_servers()
        expected |= {"v0", "v1"}
    elif network == LWIP:
        _build_lwip_network(devsim)
        expected |= {"br0", *LWIP_TAPS}
    _check_interfaces(expected)
    _namespace["verified"] = True


def _build_lwip_network(devsim):
    # Only a build without lwIP may skip its cases: where the stack is built,
    # a machine without TAP interfaces would otherwise hide every lwIP case.
    if not os.path.exists("/dev/net/tun"):
        why = "no /dev/net/tun: the lwIP device needs a TAP interface"
        if devsim and "lwip" in device_stacks(devsim):
            raise Failure(why + ", and trelvo-devsim was built with lwIP")
        raise Skipped(why)
    for command in LWIP_SETUP:
        _ip(*command.split())


def _link_carries(line):
    """Whether one line of "ip -o -d link show" is a link that carries
    traffic: its carrier is on, the kernel has finished bringing it up
    (operational state UP; until then its queue drops whatever is sent by it)
    and, as the port of a bridge, the bridge forwards through it."""
    if "LOWER_UP" not in line.split(">")[0] or " state UP " not in line:
        return False
    return " bridge_slave " not in line or " bridge_slave state forwarding " in line


def wait_until_carrying(names, seconds=10.0):
    """Waits until each of the links named carries traffic. A link that was
    just made, or whose far end was just opened, takes a moment (more on a
    loaded machine) before the kernel passes anything through it."""
    require_private_network()
    deadline = time.monotonic() + seconds
    while True:
        lines = {}
        for name in names:
            result = subprocess.run([_ip_command(), "-o", "-d", "link", "show", "dev", name],
                                    capture_output=True, text=True)
            lines[name] = result.stdout.strip()
        waiting = [name for name in names if not _link_carries(lines[name])]
        if not waiting:
            return
        if time.monotonic() > deadline:
            raise Failure("after %.0f s, these links carry no traffic yet: %s"
                          % (seconds, "; ".join(lines[name] or name for name in waiting)))
        time.sleep(0.01)


def device_stacks(devsim):
    """The stacks that this build of trelvo-devsim can run on."""
    result = subprocess.run([devsim, "--stacks"], capture_output=True, text=True)
    return set(result.stdout.split())
