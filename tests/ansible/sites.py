"""Sites for the Ansible collection's cases: each a network namespace of its
own with a real SSH server (dropbear, in the foreground) and simulated
devices that only that site reaches, driven by ansible-playbook from the
case's own namespace, the controller.

The runner starts itself again under "unshare -n -m" (enter()). That
namespace is the controller: it holds lo and the controller's end of one
veth pair per site. Each site's namespace holds the other end, the site's
address on it and its devices' addresses on its own loopback, so two sites
may use the same device addresses, as real sites do, and never reach each
other's devices. In the private mount namespace a copy of /etc/passwd
names the case's own folder as the user's home, so that dropbear reads the
case's authorized_keys and the sessions on the sites work there; ssh and
Ansible are given the case's key, known hosts and settings; nothing of the
machine's is read or written.

The SSH servers change users and groups for their sessions, which only real
root can do; elsewhere the cases say SKIPPED (and fail under CI=true).
"""

import json
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import case  # noqa: E402
import netns  # noqa: E402

Failure = case.Failure
Skipped = case.Skipped

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COLLECTIONS = os.path.join(REPO, "ansible")
COLLECTION = os.path.join(COLLECTIONS, "ansible_collections", "trelvo", "fleet")
# The sites' Python: the system's, which Ansible's own modules are made for.
PYTHON = "/usr/bin/python3"
PROGRAMS = ("ansible-playbook", "ansible-doc", "ansible-galaxy", "ansible-inventory",
            "ansible-test", "ssh",
            "ssh-keygen", "dropbearkey", "nsenter")
# What installs each program (scripts/test installs them as root).
PACKAGES = {"ssh": "openssh-client", "ssh-keygen": "openssh-client",
            "dropbearkey": "dropbear-bin", "dropbear": "dropbear-bin",
            "nsenter": "util-linux"}


def program(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if found is None:
        raise Skipped("%s is not installed (package %s)"
                      % (name, PACKAGES.get(name, "ansible-core")))
    return found


def require_root():
    """Real root: uid 0 of the machine's own user namespace, not one mapped
    to 0 in a namespace of a normal user, where changing groups fails."""
    try:
        with open("/proc/self/uid_map") as f:
            whole = f.read().split() == ["0", "0", "4294967295"]
    except OSError:
        whole = True
    if os.geteuid() != 0 or not whole:
        raise Skipped("the SSH servers change users and groups, which needs real root")


def enter(argv, script):
    """Starts script again in private network and mount namespaces, unless
    it runs in them already; returns that run's exit status, or None there."""
    if "--in-namespace" in argv:
        at = argv.index("--in-namespace")
        original = int(argv[at + 1])
        del argv[at:at + 2]
        netns._namespace["original"] = original
        if netns.net_namespace_id() == original:
            raise SystemExit("still in the original network namespace; refusing to run")
        netns._check_interfaces({"lo"})
        netns._ip("link", "set", "lo", "up")
        netns._namespace["verified"] = True
        return None
    unshare = shutil.which("unshare") or shutil.which("unshare", path="/usr/bin:/bin")
    if unshare is None:
        print("FAILED: the 'unshare' command (util-linux) is not installed")
        return 1
    sys.stdout.flush()
    # Root needs no user namespace (the cases that play over SSH need real
    # root); a normal user needs one to make the others.
    flags = ["-n", "-m"] if os.geteuid() == 0 else ["-r", "-n", "-m"]
    command = [unshare, *flags, sys.executable, os.path.abspath(script), *argv,
               "--in-namespace", str(netns.net_namespace_id())]
    return subprocess.run(command).returncode


def run(command, what, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise Failure("%s failed (status %d): %s\n%s" % (what, done.returncode,
                                                         shlex.join(command), done.stderr))
    return done.stdout


class Lab:
    """The case's folder, its own home there as the user's, the
    controller's key and the sites."""

    def __init__(self, args, folder):
        netns.require_private_network()
        self.args = args
        self.folder = folder
        self.sites = []
        self.home = self.path("home")
        ssh = os.path.join(self.home, ".ssh")
        os.makedirs(ssh, mode=0o700)
        self.passwd = self.own_home()
        self.key = os.path.join(ssh, "id_ed25519")
        run([program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", "controller",
             "-f", self.key], "ssh-keygen")
        shutil.copy(self.key + ".pub", os.path.join(ssh, "authorized_keys"))
        os.chmod(os.path.join(ssh, "authorized_keys"), 0o600)
        self.known_hosts = self.path("known_hosts")
        open(self.known_hosts, "w").close()
        self.image = case.make_image(8192, args.signature.encode("latin-1"),
                                        case.SIGNATURE_OFFSET)
        self.image_path = self.path("firmware.rom")
        with open(self.image_path, "wb") as f:
            f.write(self.image)

    def own_home(self):
        """Makes the case's home folder the user's, in this mount namespace
        only, by a copy of /etc/passwd put over it: the SSH server reads
        authorized_keys from the home folder that the user's entry names.
        Nothing of the real home is hidden or touched."""
        name = pwd.getpwuid(os.geteuid()).pw_name
        with open("/etc/passwd") as f:
            lines = f.read().splitlines()
        changed = []
        for line in lines:
            fields = line.split(":")
            if len(fields) == 7 and fields[0] == name:
                fields[5] = self.home
                line = ":".join(fields)
            changed.append(line)
        if changed == lines:
            raise Failure("user %s has no entry in /etc/passwd to give the case's home" % name)
        path = self.path("passwd")
        with open(path, "w") as f:
            f.write("\n".join(changed) + "\n")
        os.chmod(path, 0o644)
        run(["mount", "--bind", path, "/etc/passwd"], "putting the case's home in /etc/passwd")
        return path

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def site(self, name, devices=(), links=()):
        """A site with devices on its loopback (address -> trelvo-devsim
        options) and devices behind links of its own (link name -> address
        and options), for the scan."""
        site = Site(self, name, len(self.sites) + 1)
        self.sites.append(site)
        for address, options in devices:
            site.device(address, options)
        for link, (address, options) in links:
            site.linked_device(link, address, options)
        return site

    def ready(self):
        for site in self.sites:
            site.wait_ready()

    def private_system(self):
        """/usr and /var of the machine seen through overlays whose changes
        go to the case's folder, in this mount namespace alone, so that a
        package installed on a site (which shares the machine's files)
        changes nothing of the machine's own. Refuses to go on unless both
        are such overlays."""
        self.overlays = []
        for top in ("/usr", "/var"):
            changes = self.path("system", top.strip("/"))
            for name in ("upper", "work"):
                os.makedirs(os.path.join(changes, name))
            done = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                   "lowerdir=%s,upperdir=%s/upper,workdir=%s/work"
                                   % (top, changes, changes), top], capture_output=True,
                                  text=True)
            if done.returncode != 0:
                raise Skipped("%s cannot be given an overlay here: %s"
                              % (top, done.stderr.strip()))
            self.overlays.append(top)
        with open("/proc/self/mountinfo") as f:
            mounted = [line.split() for line in f]
        for top in ("/usr", "/var"):
            last = [fields for fields in mounted if fields[4] == top][-1:]
            if not last or "overlay" not in last[0][last[0].index("-") + 1]:
                raise Failure("%s is not the case's overlay: refusing to install" % top)
        return self.path("system")

    def stop(self):
        for site in self.sites:
            site.stop()
        for top in reversed(getattr(self, "overlays", [])):
            subprocess.run(["umount", "-l", top], capture_output=True)
        if getattr(self, "passwd", None):
            subprocess.run(["umount", "-l", "/etc/passwd"], capture_output=True)

    def config(self, forks=8):
        """ansible.cfg for the case: its own temporary folders, the case's
        known hosts, no shared SSH connections (two cases may give their
        sites the same addresses) and the piped transfer (dropbear has no
        SFTP server). ssh checks the length of its control socket's path
        even when it shares no connection, and a path below the case folder
        passes the bound of a socket's path (108 bytes) in a clone at an
        ordinary depth: the control path is off, and Ansible, which adds one
        of its own when the arguments name ControlPersist, is given none."""
        path = self.path("ansible.cfg")
        ssh_args = ("-F /dev/null -o ControlMaster=no -o ControlPath=none "
                    "-o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes "
                    "-o IdentityFile=%s -o IdentitiesOnly=yes -o BatchMode=yes"
                    % (self.known_hosts, self.key))
        with open(path, "w") as f:
            f.write("[defaults]\n"
                    "home = %(home)s\n"
                    "local_tmp = %(tmp)s/local\n"
                    "remote_tmp = %(tmp)s/remote\n"
                    "collections_paths = %(collections)s\n"
                    "interpreter_python = %(python)s\n"
                    "forks = %(forks)d\n"
                    "retry_files_enabled = false\n"
                    "nocolor = true\n"
                    "timeout = 30\n"
                    "[ssh_connection]\n"
                    "ssh_args = %(ssh_args)s\n"
                    "pipelining = true\n"
                    "transfer_method = piped\n"
                    "usetty = false\n"
                    % {"home": self.path("ansible-home"), "tmp": self.path("tmp"),
                       "collections": COLLECTIONS, "python": PYTHON,
                       "forks": forks, "ssh_args": ssh_args})
        return path

    def environment(self, config):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("ANSIBLE_")}
        env.update(ANSIBLE_CONFIG=config, HOME=self.home, TMPDIR=self.path("tmp"),
                   ANSIBLE_FORCE_COLOR="0", PYTHONDONTWRITEBYTECODE="1")
        os.makedirs(self.path("tmp"), exist_ok=True)
        return env

    def playbook(self, playbook, inventory, *words, forks=8, limit=240.0, watch=None, env=None):
        """Runs ansible-playbook to its end; returns its status and output
        (standard output and error together). watch, when given, is called
        every few milliseconds while it runs, which is self.running."""
        command = [program("ansible-playbook"), "-i", inventory, *words, playbook]
        env = dict(self.environment(self.config(forks)), **(env or {}))
        sys.stdout.write("ran %s\n" % shlex.join(command))
        # A process group of its own, as a terminal's foreground job has, so
        # that a case can send it what Ctrl+C sends.
        process = subprocess.Popen(command, cwd=self.folder, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.running = process
        chunks = []
        reader = threading.Thread(target=lambda: chunks.append(process.stdout.read()))
        reader.start()
        deadline = time.monotonic() + limit
        while process.poll() is None:
            if watch is not None:
                watch()
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                reader.join()
                raise Failure("ansible-playbook was still running after %.0f s:\n%s"
                              % (limit, b"".join(chunks).decode("utf-8", "replace")[-4000:]))
            time.sleep(0.01)
        reader.join()
        output = b"".join(chunks)
        text = output.decode("utf-8", "replace")
        sys.stdout.write("  status %d\n%s" % (process.returncode, indent(text[-6000:])))
        return process.returncode, output

    def inventory(self, sites, group_vars=None, name="inventory.yml"):
        """A YAML inventory whose group "sites" holds the sites in order,
        each with its host variables (site.vars)."""
        hosts = {site.name: {"ansible_host": site.address, "ansible_user": "root",
                             **site.vars} for site in sites}
        data = {"all": {"children": {"sites": {"hosts": hosts, "vars": group_vars or {}}}}}
        path = self.path(name)
        with open(path, "w") as f:
            json.dump(data, f, indent=1)    # JSON is YAML
        return path


class Site:
    """One site: a network namespace with dropbear in the foreground at
    172.31.N.2, reached from the controller's 172.31.N.1 over link sN."""

    def __init__(self, lab, name, number):
        self.lab = lab
        self.name = name
        self.link = "s%d" % number
        self.address = "172.31.%d.2" % number
        self.vars = {}
        self.devices = {}
        self.extra_links = []
        base = lab.path(name)
        os.makedirs(base)
        self.base = base
        host_key = os.path.join(base, "host_key")
        run([program("dropbearkey"), "-t", "ed25519", "-f", host_key], "dropbearkey")
        public = run([program("dropbearkey"), "-y", "-f", host_key], "dropbearkey -y")
        line = next(text for text in public.splitlines() if text.startswith("ssh-"))
        with open(lab.known_hosts, "a") as f:
            f.write("%s %s\n" % (self.address, " ".join(line.split()[:2])))
        netns._ip("link", "add", self.link, "type", "veth", "peer", "name", self.link + "p")
        netns._ip("addr", "add", "172.31.%d.1/24" % number, "dev", self.link)
        netns._ip("link", "set", self.link, "up")
        moved = os.path.join(base, "moved")
        ip = netns._ip_command()
        # The site's side waits for its end of the link, takes the site's
        # address and becomes the SSH server: in the foreground (-F), logging
        # to standard error (-E), keys only (-s), no forwarding (-j -k).
        script = ("while [ ! -e %(moved)s ]; do sleep 0.01; done; "
                  "%(ip)s link set lo up && %(ip)s addr add %(address)s/24 dev %(peer)s && "
                  "%(ip)s link set %(peer)s up && exec \"$@\"" % {
                      "moved": shlex.quote(moved), "ip": shlex.quote(ip),
                      "address": self.address, "peer": self.link + "p"})
        dropbear = [program("dropbear"), "-F", "-E", "-s", "-j", "-k", "-r", host_key,
                    "-P", os.path.join(base, "dropbear.pid"), "-p", self.address + ":22"]
        self.stderr = open(os.path.join(base, "dropbear.log"), "wb")
        self.process = subprocess.Popen(["unshare", "-n", "sh", "-c", script, "sh", *dropbear],
                                        stdin=subprocess.DEVNULL, stdout=self.stderr,
                                        stderr=self.stderr)
        own = netns.net_namespace_id()
        deadline = time.monotonic() + 10
        while self.namespace() == own:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("the namespace of site %s was not made: %s"
                              % (name, self.read_log()))
            time.sleep(0.01)
        netns._ip("link", "set", self.link + "p", "netns", str(self.process.pid))
        open(moved, "w").close()

    def namespace(self):
        try:
            return os.stat("/proc/%d/ns/net" % self.process.pid).st_ino
        except OSError:
            return None

    def inside(self, *command):
        """command, run in the site's network namespace."""
        return [program("nsenter"), "-t", str(self.process.pid), "-n", *command]

    def device(self, address, options=()):
        """trelvo-devsim at address on the site's loopback."""
        run(self.inside(netns._ip_command(), "addr", "add", address + "/32", "dev", "lo"),
            "adding %s to site %s" % (address, self.name))
        self._start_device(address, self.inside, ("--no-discovery", *options))

    def empty_link(self, link, network):
        """A link of the site's (address .1 of the /24 network) with nothing
        behind it but its other end: the site's scan hears nobody there."""
        for words in (("link", "add", link, "type", "veth", "peer", "name", link + "d"),
                      ("addr", "add", network + ".1/24", "dev", link),
                      ("link", "set", link, "up"), ("link", "set", link + "d", "up")):
            run(self.inside(netns._ip_command(), *words), "link %s of site %s" % (link, self.name))

    def linked_device(self, link, address, options=()):
        """trelvo-devsim in a namespace of its own behind the site's link
        named link (the site has address .1 of the device's /24 there), so
        that the site's scan finds it."""
        network = address.rsplit(".", 1)[0]
        ip = shlex.quote(netns._ip_command())
        moved = os.path.join(self.base, "%s.moved" % link)
        run(self.inside(netns._ip_command(), "link", "add", link, "type", "veth", "peer",
                        "name", link + "d"), "a link of site %s" % self.name)
        run(self.inside(netns._ip_command(), "addr", "add", network + ".1/24", "dev", link),
            "the site's address on %s" % link)
        run(self.inside(netns._ip_command(), "link", "set", link, "up"), "link up")
        script = ("while [ ! -e %(moved)s ]; do sleep 0.01; done; "
                  "%(ip)s link set lo up && %(ip)s addr add %(address)s/24 dev %(peer)s && "
                  "%(ip)s link set %(peer)s up && exec \"$@\"" % {
                      "moved": shlex.quote(moved), "ip": ip, "address": address,
                      "peer": link + "d"})

        def behind(*command):
            return self.inside("unshare", "-n", "sh", "-c", script, "sh", *command)

        process = self._start_device(address, behind, options)
        deadline = time.monotonic() + 10
        # The process starts in the controller's namespace, enters the
        # site's, then makes its own: only then does the link's end go there.
        earlier = (netns.net_namespace_id(), self.namespace())
        while True:
            try:
                theirs = os.stat("/proc/%d/ns/net" % process.pid).st_ino
            except OSError:
                theirs = earlier[0]
            if theirs not in earlier:
                break
            if process.poll() is not None or time.monotonic() > deadline:
                raise Failure("the namespace behind %s of site %s was not made"
                              % (link, self.name))
            time.sleep(0.01)
        run(self.inside(netns._ip_command(), "link", "set", link + "d", "netns",
                        str(process.pid)), "moving the device's end of %s" % link)
        open(moved, "w").close()

    def _start_device(self, address, wrap, options):
        base = os.path.join(self.base, "device-%s" % address)
        command = wrap(self.lab.args.devsim, "--listen", address, "--sessions", "0",
                       *options, "--ready", base + ".ready", "--log", base + ".log",
                       "--store", base + ".store")
        stderr = open(base + ".stderr", "wb")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stderr,
                                   stderr=stderr)
        self.devices[address] = (process, base, stderr)
        return process

    def wait_ready(self, seconds=20.0):
        deadline = time.monotonic() + seconds
        for address, (process, base, _) in self.devices.items():
            while not os.path.exists(base + ".ready"):
                if process.poll() is not None or time.monotonic() > deadline:
                    raise Failure("device %s of site %s was not ready: %s" % (
                        address, self.name, read(base + ".stderr") + read(base + ".log")))
                time.sleep(0.01)
        # The server listens once it has written its pid file.
        pid = os.path.join(self.base, "dropbear.pid")
        while not os.path.exists(pid):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("the SSH server of site %s did not start: %s"
                              % (self.name, self.read_log()))
            time.sleep(0.01)

    def accepts(self, address):
        """How many connections the device at address took."""
        return ("\n" + read(self.devices[address][1] + ".log")).count("\naccept ")

    def stored(self, address):
        try:
            with open(self.devices[address][1] + ".store", "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def read_log(self):
        return read(os.path.join(self.base, "dropbear.log"))

    def running(self, path):
        """The processes in the site's namespace that run the program at
        path (the session's processes were started by the case, over SSH)."""
        own = self.namespace()
        found = []
        for name in os.listdir("/proc"):
            try:
                if name.isdigit() and os.stat("/proc/%s/ns/net" % name).st_ino == own:
                    with open("/proc/%s/cmdline" % name, "rb") as f:
                        if f.read().split(b"\0")[0] == path.encode():
                            found.append(int(name))
            except OSError:
                continue
        return found

    def stop(self):
        for process, _, stderr in self.devices.values():
            stop(process)
            stderr.close()
        stop(self.process)
        self.stderr.close()


def descendants(pid):
    """The processes below pid, by their parent's id."""
    parents = {}
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
    found, level = [], [pid]
    while level:
        level = [child for child, parent in parents.items() if parent in level]
        found += level
    return found


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def indent(text):
    return "".join("    %s\n" % line for line in text.splitlines())
