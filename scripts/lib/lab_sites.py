#!/usr/bin/env python3
"""The sites of scripts/lab --sites: run by scripts/lab inside the lab's own
network and mount namespaces, never by hand.

It makes the sites exactly as the collection's tests do (tests/ansible/
sites.py: a network namespace each, a dropbear SSH server and the site's own
simulated devices), writes the inventory sites.yml in the collection's
README's form with all that the rollout playbook needs, and ansible.cfg,
runs the command (or a shell) with Ansible pointed at them and at the
project's collection, and removes every site at the end.

On each site device K is at 192.168.10.K, the same addresses at every site,
as real sites may have: each site reaches only its own.
"""

import argparse
import os
import shlex
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "ansible"))

import sites  # noqa: E402
from sites import netns  # noqa: E402

# The lab's password for every device; the simulated devices take any. Not
# a word that paths hold: Ansible hides the password wherever it shows up in
# what a module returns, a path as well.
PASSWORD = "trelvo-lab-password"
DEVICE_NETWORK = "192.168.10."


def parse(argv):
    parser = argparse.ArgumentParser(prog="lab")
    parser.add_argument("--outer-netns", required=True)
    parser.add_argument("--sites", type=int, required=True)
    parser.add_argument("--per-site", type=int, required=True)
    parser.add_argument("--fault", action="append", default=[],
                        help="SITE/K:OPTION:VALUE, checked by scripts/lab")
    parser.add_argument("--bin", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--caller-dir", required=True)
    parser.add_argument("command", nargs="?")
    return parser.parse_args(argv)


def device_options(faults, site, device):
    """The trelvo-devsim options of a site's device, and whether it is off."""
    options, off = [], False
    for fault in faults:
        where, kind, value = fault.split(":", 2)
        if where != "%d/%d" % (site, device):
            continue
        if kind == "off":
            off = True
        else:
            options += ["--refuse", "%s:%s" % (value, "+" if kind == "refuse" else "X")]
    return options, off


def inventory(lab, per_site, fleet):
    """sites.yml as the README writes it, with the lab's own values."""
    lines = ["all:", "  children:", "    sites:", "      hosts:"]
    for site in lab.sites:
        devices = ", ".join(DEVICE_NETWORK + str(k) for k in range(1, per_site + 1))
        lines += ["        %s:" % site.name,
                  "          ansible_host: %s" % site.address,
                  "          trelvo_devices: [%s]" % devices,
                  "          trelvo_remote_dir: %s" % os.path.join(site.base, "remote")]
    lines += ["      vars:",
              "        ansible_user: root",
              "        ansible_python_interpreter: %s" % sites.PYTHON,
              "        ansible_pipelining: true",
              "        trelvo_password: %s" % PASSWORD,
              "        trelvo_waves: [\"1\", \"100%\"]",
              "        trelvo_expect: Update complete",
              "        trelvo_fleet: %s" % fleet]
    path = lab.path("sites.yml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def programs_on_path(lab, folder):
    """The built programs in /usr/local/bin, in this mount namespace alone,
    over what is there: the sites' sessions, which share it, find them on the
    PATH that the SSH server gives them."""
    links = lab.path("programs")
    os.makedirs(links)
    for name in ("trelvo", "trelvo-fleet", "trelvo-devsim"):
        os.symlink(os.path.join(folder, name), os.path.join(links, name))
    if not os.path.isdir("/usr/local/bin"):
        return False
    done = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                           "lowerdir=%s:/usr/local/bin" % links, "/usr/local/bin"],
                          capture_output=True)
    return done.returncode == 0


def sweep(site):
    """Ends everything in the site's network namespace, the SSH server, the
    devices and whatever a session left running, as scripts/lab ends what is
    left in its own."""
    if site.process.poll() is not None:
        return
    subprocess.run(site.inside("bash", "-c", '. "$1"; lab_sweep', "sweep",
                               os.path.join(REPO, "scripts", "lib", "lab.sh")))


def main(argv):
    args = parse(argv)
    netns._namespace["original"] = int(args.outer_netns.strip("net:[]"))
    if netns.net_namespace_id() == netns._namespace["original"]:
        print("lab: refusing to run outside a private network namespace", file=sys.stderr)
        return 1
    netns._ip("link", "set", "lo", "up")
    netns._namespace["verified"] = True
    lab_args = argparse.Namespace(devsim=os.path.join(args.bin, "trelvo-devsim"), signature="",
                                  fleet=os.path.join(args.bin, "trelvo-fleet"))
    lab = None
    status = 0
    try:
        lab = sites.Lab(lab_args, args.folder)
        with open(args.image, "rb") as f:
            lab.image = f.read()
        os.replace(args.image, lab.image_path)
        for number in range(1, args.sites + 1):
            site = lab.site("site%d" % number)
            for device in range(1, args.per_site + 1):
                options, off = device_options(args.fault, number, device)
                if not off:
                    site.device(DEVICE_NETWORK + str(device), options)
        lab.ready()
        on_path = programs_on_path(lab, args.bin)
        path = inventory(lab, args.per_site, lab_args.fleet)
        env = lab.environment(lab.config())
        env.update(TRELVO_LAB_DIR=lab.folder, TRELVO_LAB_IMAGE=lab.image_path,
                   PATH=args.bin + os.pathsep + os.environ.get("PATH", ""))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        count = len(lab.sites)
        print("lab: %d site%s (%s), %d simulated device%s each; the inventory: "
              "$TRELVO_LAB_DIR/sites.yml, the image: $TRELVO_LAB_IMAGE"
              % (count, "s" if count > 1 else "", ", ".join(s.name for s in lab.sites),
                 args.per_site, "s" if args.per_site > 1 else ""), file=sys.stderr)
        if not on_path:
            print("lab: the built programs could not be put on the sites' PATH; the "
                  "inventory names trelvo-fleet as trelvo_fleet", file=sys.stderr)
        # A stop signal while the command runs reaches it too; the sites are
        # removed once it has ended.
        interrupted = []
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, lambda n, f: interrupted.append(n))
        if args.command is not None:
            words = ["bash", "-c", args.command]
        else:
            rc = lab.path("bashrc")
            with open(rc, "w") as f:
                f.write("[ -f ~/.bashrc ] && . ~/.bashrc\nPATH=%s\n"
                        "PS1='[trelvo lab: %d sites] \\w\\$ '\n"
                        % (shlex.quote(env["PATH"]), count))
            print("lab: try ansible-playbook -i \"$TRELVO_LAB_DIR/sites.yml\" "
                  "trelvo.fleet.rollout (see the collection's README); leave with 'exit'",
                  file=sys.stderr)
            words = ["bash", "--rcfile", rc, "-i"]
        process = subprocess.Popen(words, cwd=args.caller_dir, env=env,
                                   preexec_fn=lambda: [signal.signal(n, signal.SIG_DFL) for n in
                                                       (signal.SIGINT, signal.SIGTERM,
                                                        signal.SIGHUP)])
        while True:
            try:
                status = process.wait()
                break
            except InterruptedError:
                continue
        if interrupted and status == 0:
            status = 130
    except sites.Failure as why:
        print("lab: %s" % why, file=sys.stderr)
        status = 1
    finally:
        if lab is not None:
            for site in lab.sites:
                sweep(site)
            lab.stop()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
