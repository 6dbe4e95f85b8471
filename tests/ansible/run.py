#!/usr/bin/env python3
"""Runs one case of the Ansible collection trelvo.fleet.

  run.py --list
  run.py --fleet PATH --devsim PATH --signature SIG --version V CASE

The cases that play over SSH make sites (see sites.py): a network namespace
each, with a real dropbear SSH server and simulated devices that only that
site reaches, and run the real ansible-playbook from the case's own
namespace against them; the modules run the real trelvo-fleet on each site.
What the module returned is kept on each site and read back as JSON; what
every device received and stored is checked.
"""

import argparse
import csv
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sites  # noqa: E402
from sites import Failure, Skipped, case, netns  # noqa: E402

PLAYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plays")
COLUMNS = ("address", "outcome", "percent", "seconds", "detail")
REFUSE_ROM = ("--refuse", "3:+")      # "Incorrect ROM for this product" at block 3


def check(condition, what, *shown):
    if not condition:
        raise Failure(what + "".join("\n  %s" % (s,) for s in shown))


def registered(site):
    with open(os.path.join(site.base, "registered.json")) as f:
        return json.load(f)


def site_vars(lab, site, devices):
    """The variables of plays/: the password comes from secrets()."""
    site.vars.update(image=lab.image_path, site_devices=devices, site_dir=site.base,
                     fleet=lab.args.fleet)


def secrets(lab, **values):
    """A vars file for -e @FILE: the password on no command line."""
    path = lab.path("secrets.json")
    with open(path, "w") as f:
        json.dump(values, f)
    return path


class ProcessWatch:
    """Reads every process's command line while a play runs and keeps those
    that hold the secret."""

    def __init__(self, secret, devsim):
        self.secret = secret.encode()
        # The simulated devices are the case's own, told the password to
        # expect on their command lines.
        self.devsim = devsim.encode() + b"\0"
        self.seen = set()
        self.looks = 0

    def __call__(self):
        self.looks += 1
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    line = f.read()
            except OSError:
                continue
            if self.secret in line and not line.startswith(self.devsim):
                self.seen.add(line.replace(b"\0", b" ").decode("latin-1"))


def check_devices(result, expected, what, keys=COLUMNS):
    """expected: address -> outcome, in the order given."""
    rows = result.get("devices")
    check(isinstance(rows, list), "%s: no devices returned" % what, result)
    check([(r.get("address"), r.get("outcome")) for r in rows] == list(expected.items()),
          "%s: the devices' outcomes" % what, rows, list(expected.items()))
    for row in rows:
        check(all(key in row for key in keys), "%s: a row without the expected keys" % what,
              row)
    summary = {}
    for outcome in expected.values():
        summary[outcome] = summary.get(outcome, 0) + 1
    check(result.get("summary") == summary, "%s: the summary" % what, result.get("summary"))


def case_two_sites(lab):
    password = "pw-" + os.urandom(6).hex()
    slow = ("--password", password, "--delay-ms", "20")
    # Both sites use the same device addresses, each reaching only its own.
    plant = lab.site("plant", devices=[("10.0.0.1", slow), ("10.0.0.2", slow)])
    branch = lab.site("branch", devices=[("10.0.0.1", slow),
                                         ("10.0.0.2", slow + REFUSE_ROM)])
    # A site whose only device is switched off.
    shed = lab.site("shed")
    lab.ready()
    # trelvo-fleet behind a wrapper that keeps its command line: the fleet
    # blanks a -P from its own at once, too soon for the watch to see.
    wrapper = lab.path("trelvo-fleet")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s.argv\nexec %s \"$@\"\n"
                % (shlex.quote(wrapper), shlex.quote(lab.args.fleet)))
    os.chmod(wrapper, 0o755)
    for site in (plant, branch, shed):
        site_vars(lab, site, ["10.0.0.1", "10.0.0.2"] if site is not shed else ["10.0.0.1"])
        site.vars["fleet"] = wrapper
    inventory = lab.inventory([plant, branch, shed])
    watch = ProcessWatch(password, lab.args.devsim)
    status, output = lab.playbook(os.path.join(PLAYS, "flash.yml"), inventory, "-vvv",
                                  "-e", "@" + secrets(lab, site_password=password),
                                  watch=watch)
    check(status == 0, "ansible-playbook: status %d, expected 0 (the failure ignored)" % status)

    ok = registered(plant)
    check_devices(ok, {"10.0.0.1": "ok", "10.0.0.2": "ok"}, "plant")
    check(ok.get("failed") is False and ok["changed"] is True and ok["rc"] == 0,
          "plant: failed, changed, rc", {k: ok.get(k) for k in ("failed", "changed", "rc")})
    refused = registered(branch)
    check_devices(refused, {"10.0.0.1": "ok", "10.0.0.2": "refused"}, "branch")
    check(refused.get("failed") is True and refused["changed"] is True and refused["rc"] == 1,
          "branch: failed, changed, rc",
          {k: refused.get(k) for k in ("failed", "changed", "rc")})
    check(refused.get("msg") == "1 of 2 devices not ok: 1 refused (10.0.0.2); every row is in "
          "devices", "branch: the message", refused.get("msg"))
    off = registered(shed)
    check_devices(off, {"10.0.0.1": "unreachable"}, "shed")
    check(off.get("failed") is True and off["changed"] is False and off["rc"] == 1,
          "shed, its device switched off: failed, changed, rc",
          {k: off.get(k) for k in ("failed", "changed", "rc")})

    whole = case.padded(lab.image)
    for site in (plant, branch):
        for address in ("10.0.0.1", "10.0.0.2"):
            check(site.accepts(address) == 1, "%s %s: %d connections, expected 1"
                  % (site.name, address, site.accepts(address)))
        check(site.stored("10.0.0.1") == whole, "%s: the stored image" % site.name)
        # Every key of the fleet's results, which its CSV kept on the host
        # has as columns, and the signature's trusted comment, which only the
        # JSON rows carry.
        kept = read_csv(os.path.join(site.base, "results.csv"))
        for row in registered(site)["devices"]:
            check(set(row) == {*kept[0], "image_trusted_comment"},
                  "%s: not the fleet's keys" % site.name, row, list(kept[0]))

    check(password.encode() not in output, "the password in ansible-playbook -vvv's output")
    check(watch.looks > 10, "the command lines were hardly read (%d times)" % watch.looks)
    check(not watch.seen, "the password on a command line", *sorted(watch.seen))
    with open(wrapper + ".argv") as f:
        started = f.read()
    check(started.count("\n") == 3 and password not in started,
          "the password on trelvo-fleet's command line", started)


def end_from_above(how):
    """What ends the controller's side once two devices have started: the
    watch of a play, doing it once."""
    done = []

    def watch(lab, site):
        if done or sum(site.accepts(address) for address in site.devices) < 2:
            return
        done.append(how)
        play = lab.running
        if how == "ctrl-c":
            # What a terminal's Ctrl+C sends: SIGINT to the foreground job,
            # ansible-playbook and the SSH clients it started.
            os.killpg(play.pid, signal.SIGINT)
        elif how == "ssh killed":
            for pid in sites.descendants(play.pid):
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if os.path.basename(f.read().split(b"\0")[0]) == b"ssh":
                        os.kill(pid, signal.SIGKILL)
        elif how == "module killed":
            # The module is trelvo-fleet's parent on the site.
            for pid in site.running(lab.args.fleet):
                os.kill(sites.parent_of(pid), signal.SIGKILL)
    if how == "task timeout":
        # The task's own timeout ends it: nothing to do from outside.
        done.append(how)
    return watch, done


def case_end_from_above(lab):
    """The controller's end reaches the site, with pipelining: no further
    device starts, the running ones finish, the site's results are whole."""
    password = "pw-" + os.urandom(6).hex()
    # 32 blocks of 100 ms: a device takes over three seconds.
    slow = ("--password", password, "--delay-ms", "100")
    addresses = ["10.0.0.%d" % n for n in range(1, 7)]
    ways = ("ctrl-c", "ssh killed", "module killed", "task timeout")
    for number, how in enumerate(ways):
        # Ansible ends a task past its timeout on the controller alone: 8 s
        # is past the first two devices' start under load, and the last two
        # would start only after 12.8 s (blocks of 200 ms there), seconds
        # after the hang-up has reached the site.
        timed = how == "task timeout"
        options = slow[:-1] + ("200",) if timed else slow
        site = lab.site("site%d" % number, devices=[(address, options) for address in addresses])
        site_vars(lab, site, addresses)
        site.vars["site_jobs"] = 2
        if timed:
            site.vars["site_timeout"] = 8
    lab.ready()
    whole = case.padded(lab.image)
    for site, how in zip(lab.sites, ways):
        watch, done = end_from_above(how)
        status, _ = lab.playbook(os.path.join(PLAYS, "flash.yml"), lab.inventory([site]),
                                 "-e", "@" + secrets(lab, site_password=password),
                                 watch=lambda: watch(lab, site))
        # The play ignores the module's failure; an interrupted one ends 99.
        check(done and (status == 99) == (how == "ctrl-c"),
              "%s: the play's end (status %d)" % (how, status))
        deadline = time.monotonic() + 60
        while site.running(lab.args.fleet):
            check(time.monotonic() < deadline, "%s: trelvo-fleet still runs on the site" % how)
            time.sleep(0.05)
        rows = read_csv(os.path.join(site.base, "results.csv"))
        started = [address for address in addresses if site.accepts(address) > 0]
        check(2 <= len(started) < len(addresses), "%s: the devices started" % how, started)
        check([(row["address"], row["outcome"]) for row in rows]
              == [(address, "ok" if address in started else "stopped")
                  for address in addresses], "%s: the site's results" % how, rows)
        for address in started:
            check(site.stored(address) == whole, "%s: %s was cut short" % (how, address))


def case_check_mode(lab):
    password = "pw-" + os.urandom(6).hex()
    plant = lab.site("plant", devices=[("10.0.0.1", ()), ("10.0.0.2", ())])
    branch = lab.site("branch", devices=[("10.0.0.1", ())])
    spare = lab.site("spare")
    lab.ready()
    site_vars(lab, plant, ["10.0.0.1", "10.0.0.2"])
    plant.vars["site_waves"] = ["1", "100%"]
    # An address that trelvo would refuse: the fleet refuses the whole run.
    site_vars(lab, branch, ["10.0.0.1", "10.0.0.300"])
    site_vars(lab, spare, ["10.0.0.1"])
    spare.vars["fleet"] = lab.path("nowhere", "trelvo-fleet")
    status, _ = lab.playbook(os.path.join(PLAYS, "flash.yml"),
                             lab.inventory([plant, branch, spare]), "--check",
                             "-e", "@" + secrets(lab, site_password=password))
    check(status == 0, "ansible-playbook --check: status %d, expected 0" % status)

    planned = registered(plant)
    check(planned["devices"] == [
        {"address": "10.0.0.1", "outcome": "planned", "wave": 1, "waves": 2},
        {"address": "10.0.0.2", "outcome": "planned", "wave": 2, "waves": 2}],
        "plant: the plan", planned["devices"])
    check(planned.get("failed") is False and planned["changed"] is True,
          "plant: failed, changed", planned)
    refused = registered(branch)
    check(refused.get("failed") is True and refused["rc"] == 2
          and "10.0.0.300" in refused.get("msg", ""), "branch: the refusal", refused)
    missing = registered(spare)
    check(missing.get("failed") is True and spare.vars["fleet"] in missing.get("msg", "")
          and "install" in missing["msg"], "spare: the missing trelvo-fleet", missing)
    for site in (plant, branch):
        for address in site.devices:
            check(site.accepts(address) == 0, "%s %s: contacted in check mode"
                  % (site.name, address))


def readme_inventory(lab):
    """The inventory example of the collection's README, as written."""
    with open(os.path.join(sites.COLLECTION, "README.md")) as f:
        text = f.read()
    found = re.search(r"```yaml\n(all:\n.*?)```", text, re.S)
    check(found, "no inventory example (a yaml block starting with all:) in the README")
    path = lab.path("sites.yml")
    with open(path, "w") as f:
        f.write(found.group(1))
    listed = subprocess.run([sites.program("ansible-inventory"), "-i", path, "--list"],
                            capture_output=True, text=True, cwd=lab.folder,
                            env=lab.environment(lab.config()))
    check(listed.returncode == 0, "ansible-inventory of the README's example", listed.stderr)
    data = json.loads(listed.stdout)
    return path, data["sites"]["hosts"], data["_meta"]["hostvars"]


def warnings(output):
    """The warnings of a play but the one Ansible gives for every playbook
    of a collection."""
    return [line for line in output.decode("utf-8", "replace").splitlines()
            if "[WARNING]" in line and "running playbook inside collection" not in line]


def recap(output):
    """host -> its counts in the play's recap."""
    found = {}
    for line in output.decode("utf-8", "replace").split("PLAY RECAP")[-1].splitlines():
        words = re.findall(r"(\w+)=(\d+)", line)
        if words and ":" in line:
            found[line.split(":")[0].strip()] = {k: int(v) for k, v in words}
    return found


def case_rollout(lab):
    """The example playbook with the README's inventory: a failing canary
    stops the sites after it; then every site is updated."""
    password = "pw-" + os.urandom(6).hex()
    inventory, names, hostvars = readme_inventory(lab)
    check(len(names) >= 3, "the README's inventory has fewer than three sites", names)
    overrides = {}
    listed = {}
    for name in names:
        devices = hostvars[name].get("trelvo_devices")
        site = lab.site(name)
        if devices is None:
            # A site given as a list on its host: two devices of its own.
            devices = ["192.168.20.5", "192.168.20.6"]
            with open(os.path.join(site.base, "devices.txt"), "w") as f:
                f.write("".join(address + "\n" for address in devices))
            site.vars["trelvo_device_list"] = os.path.join(site.base, "devices.txt")
        for address in devices:
            site.device(address, ("--password", password))
        listed[name] = devices
        site.vars.update(trelvo_remote_dir=os.path.join(site.base, "remote"),
                         trelvo_fleet=lab.args.fleet)
        overrides[name] = site
    lab.ready()
    canary = lab.sites[0]
    sha256 = hashlib.sha256(lab.image).hexdigest()
    # The image as the README names it: relative, from where ansible-playbook
    # runs (the case's folder).
    words = ["-e", "trelvo_image=" + os.path.basename(lab.image_path),
             "-e", "trelvo_image_sha256=" + sha256,
             "-e", "@" + secrets(lab, vault_trelvo_password=password)]

    # The canary has a device that is not there: no other site is touched.
    canary.vars["trelvo_devices"] = listed[canary.name] + ["192.168.10.99"]
    failing = lab.inventory(lab.sites, name="failing.json")
    status, output = lab.playbook("trelvo.fleet.rollout", inventory, "-i", failing, *words)
    check(status != 0, "a failed canary: ansible-playbook ended with status 0")
    copy = os.path.join(canary.vars["trelvo_remote_dir"], os.path.basename(lab.image_path))
    check(os.path.exists(copy), "the image was not copied to the canary's trelvo_remote_dir",
          copy)
    counts = recap(output)
    check(counts.get(canary.name, {}).get("failed") == 1, "the recap: the canary not failed",
          counts)
    # The failure says what failed in a line of its own, the rows held back.
    check(('fatal: [%s]: FAILED! => {"changed": false, "msg": "1 of %d devices not ok: '
           '1 unreachable (192.168.10.99); every row is in devices"}'
           % (canary.name, len(listed[canary.name]) + 1)).encode() in output,
          "the canary's failure message", output.decode()[-3000:])
    for site in lab.sites[1:]:
        check(site.name not in counts, "the recap names %s, which never ran" % site.name, counts)
        for address in site.devices:
            check(site.accepts(address) == 0, "%s %s: contacted after the canary failed"
                  % (site.name, address))
    gathered = read_csv(os.path.join(latest_rollout(lab), canary.name + ".csv"))
    check([row["outcome"] for row in gathered][-1] == "unreachable",
          "the canary's results gathered", gathered)

    canary.vars["trelvo_devices"] = listed[canary.name]
    passing = lab.inventory(lab.sites, name="passing.json")
    status, output = lab.playbook("trelvo.fleet.rollout", inventory, "-i", passing, *words)
    check(status == 0, "every site ok: ansible-playbook status %d" % status)
    check(not warnings(output), "a warning in a normal run", *warnings(output))
    counts = recap(output)
    whole = case.padded(lab.image)
    for site in lab.sites:
        check(counts.get(site.name, {}).get("failed") == 0, "the recap of %s" % site.name,
              counts)
        gathered = read_csv(os.path.join(latest_rollout(lab), site.name + ".csv"))
        # The canary's devices were updated by the failed run already.
        done = "skipped" if site is canary else "ok"
        check([(row["address"], row["outcome"]) for row in gathered]
              == [(address, done) for address in listed[site.name]],
              "%s: the results gathered" % site.name, gathered)
        for address in listed[site.name]:
            check(site.stored(address) == whole, "%s %s: the stored image"
                  % (site.name, address))


def case_check_rollout(lab):
    """The playbook in check mode changes nothing on the hosts: no folder
    made, no image copied, no device contacted, no results gathered; each
    site's plan is shown without -v. And --list-hosts shows the canary's
    play first, alone."""
    password = "pw-" + os.urandom(6).hex()
    plant = lab.site("plant", devices=[("10.0.0.1", ()), ("10.0.0.2", ())])
    branch = lab.site("branch", devices=[("10.0.0.1", ())])
    lab.ready()
    # The canary has no folder yet; the other one has an empty one.
    os.makedirs(os.path.join(branch.base, "remote"))
    for site in (plant, branch):
        site.vars.update(trelvo_remote_dir=os.path.join(site.base, "remote"),
                         trelvo_fleet=lab.args.fleet, trelvo_devices=list(site.devices),
                         trelvo_password=password, trelvo_expect="Update complete",
                         trelvo_waves=["1", "100%"])
    inventory = lab.inventory([plant, branch])
    sha256 = hashlib.sha256(lab.image).hexdigest()
    words = ["-e", "trelvo_image=firmware.rom", "-e", "trelvo_image_sha256=" + sha256]
    listed = subprocess.run([sites.program("ansible-playbook"), "-i", inventory, *words,
                             "--list-hosts", "trelvo.fleet.rollout"], capture_output=True,
                            text=True, cwd=lab.folder, env=lab.environment(lab.config()))
    plays = re.findall(r"play #\d+ \(([^)]*)\).*?hosts \(\d+\):\n((?:\s+\S+\n)+)",
                       listed.stdout, re.S)
    # The check of a signed image's signature on every site comes before them;
    # without trelvo_trusted_keys it ends at once.
    check([sorted(hosts.split()) for _, hosts in plays] == [["branch", "plant"], ["plant"],
                                                             ["branch"]],
          "--list-hosts: the canary's play first, alone, after the signatures' check",
          listed.stdout + listed.stderr)

    status, output = lab.playbook("trelvo.fleet.rollout", inventory, "--check", *words)
    check(status == 0, "--check: status %d" % status)
    counts = recap(output)
    for site in (plant, branch):
        check(counts.get(site.name, {}).get("changed", 0) >= 1 and
              counts[site.name]["failed"] == 0, "the recap of %s" % site.name, counts)
        for address in site.devices:
            check(site.accepts(address) == 0, "%s %s: contacted" % (site.name, address))
    check(not os.path.exists(os.path.join(plant.base, "remote")),
          "check mode made the canary's folder")
    check(os.listdir(os.path.join(branch.base, "remote")) == [],
          "check mode wrote into a site's folder", os.listdir(os.path.join(branch.base, "remote")))
    check(not os.path.exists(lab.path("results")), "check mode gathered results")
    text = output.decode()
    shown = text.split("TASK [Show the site's plan]")[1:2]
    for line in ("10.0.0.1  wave 1 of 2", "10.0.0.2  wave 2 of 2"):
        check(shown and line in shown[0].split("TASK [")[0],
              "the canary's plan without -v: %s" % line, text)
    check(not warnings(output), "a warning in a check run", *warnings(output))


def minisign(lab, *words):
    done = subprocess.run(["minisign", *words], cwd=lab.folder, stdin=subprocess.DEVNULL,
                          capture_output=True)
    check(done.returncode == 0, "minisign %s failed" % " ".join(words), done.stdout, done.stderr)


def case_signed_rollout(lab):
    """With trelvo_trusted_keys the image's signature is checked on every
    site before any device is touched: one site that trusts another key
    stops them all, the canary included; a check run checks it from the
    controller's copy; then every site is updated, and the key is on
    record."""
    if shutil.which("minisign") is None:
        raise Skipped("no minisign (package minisign) to sign the image with")
    password = "pw-" + os.urandom(6).hex()
    plant = lab.site("plant", devices=[("10.0.0.1", ("--password", password))])
    branch = lab.site("branch", devices=[("10.0.0.1", ("--password", password)),
                                         ("10.0.0.2", ("--password", password))])
    lab.ready()
    for name in ("vendor", "other"):
        minisign(lab, "-G", "-W", "-p", name + ".pub", "-s", name + ".key")
    minisign(lab, "-S", "-s", "vendor.key", "-m", os.path.basename(lab.image_path),
             "-t", "release 7")
    with open(lab.path("vendor.pub")) as f:
        vendor = f.read()
    key_id = vendor.split("\n")[0].split()[-1].zfill(16)
    for site in (plant, branch):
        for name in ("vendor", "other"):
            shutil.copy(lab.path(name + ".pub"), os.path.join(site.base, name + ".pub"))
        site.vars.update(trelvo_remote_dir=os.path.join(site.base, "remote"),
                         trelvo_fleet=lab.args.fleet, trelvo_devices=list(site.devices),
                         trelvo_password=password, trelvo_expect="Update complete")
    # The canary trusts the key given as its text, the other site a file on
    # its host: first the wrong one.
    plant.vars["trelvo_trusted_keys"] = [vendor]
    branch.vars["trelvo_trusted_keys"] = [os.path.join(branch.base, "other.pub")]
    words = ["-e", "trelvo_image=" + os.path.basename(lab.image_path)]
    status, output = lab.playbook("trelvo.fleet.rollout", lab.inventory([plant, branch]), *words)
    check(status != 0, "a site that trusts another key: ansible-playbook status 0")
    check(b"was made by the key %s, which is not a trusted one" % key_id.encode() in output,
          "branch's refusal of the signature", output.decode()[-3000:])
    def nobody_contacted():
        for site in (plant, branch):
            for address in site.devices:
                check(site.accepts(address) == 0, "%s %s: contacted although a site refused "
                      "the signature" % (site.name, address))
    nobody_contacted()
    # A canary that trusts no key (its image checked by its sha256) does not
    # spare the site after it its check before the canary's devices.
    del plant.vars["trelvo_trusted_keys"]
    plant.vars["trelvo_image_sha256"] = hashlib.sha256(lab.image).hexdigest()
    status, output = lab.playbook("trelvo.fleet.rollout",
                                  lab.inventory([plant, branch], name="unsigned-canary.json"),
                                  *words)
    check(status != 0, "an unsigned canary, a site that trusts another key: ansible-playbook "
          "status 0")
    check(b"which is not a trusted one" in output, "branch's refusal after an unsigned canary",
          output.decode()[-3000:])
    nobody_contacted()

    plant.vars["trelvo_trusted_keys"] = [vendor]
    del plant.vars["trelvo_image_sha256"]
    branch.vars["trelvo_trusted_keys"] = [os.path.join(branch.base, "vendor.pub")]
    inventory = lab.inventory([plant, branch], name="trusted.json")
    status, output = lab.playbook("trelvo.fleet.rollout", inventory, "--check", *words)
    check(status == 0, "--check with a good signature: status %d" % status)
    status, output = lab.playbook("trelvo.fleet.rollout", inventory, *words)
    check(status == 0, "a good signature: ansible-playbook status %d" % status)
    whole = case.padded(lab.image)
    for site in (plant, branch):
        gathered = read_csv(os.path.join(latest_rollout(lab), site.name + ".csv"))
        check([(row["outcome"], row["image_key"]) for row in gathered]
              == [("ok", key_id)] * len(site.devices), "%s: the results" % site.name, gathered)
        for address in site.devices:
            check(site.accepts(address) == 1 and site.stored(address) == whole,
                  "%s %s: not updated once" % (site.name, address))


def case_install(lab):
    """The install role on a site: the package that scripts/package builds
    is installed (into the case's overlays of /usr and /var, never the
    machine's), then a second run changes nothing."""
    built = lab.path("package-build")
    sites.run([os.path.join(sites.REPO, "scripts", "package"), "--native", built],
              "scripts/package --native")
    changes = lab.private_system()
    site = lab.site("plant")
    lab.ready()
    site.vars["trelvo_packages_dir"] = os.path.join(built, "packages")
    inventory = lab.inventory([site])
    play = os.path.join(PLAYS, "install.yml")
    # A check run says that it would install, and installs nothing.
    for run, words, changed in (("check", ["--check"], True), ("first", [], True),
                                ("second", [], False), ("check again", ["--check"], False)):
        status, output = lab.playbook(play, inventory, *words)
        counts = recap(output).get(site.name, {})
        check(status == 0 and counts.get("failed") == 0, "%s run: status %d" % (run, status),
              output[-3000:].decode("utf-8", "replace"))
        check((counts.get("changed", 0) > 0) == changed, "%s run: changed" % run, counts)
        check(not warnings(output), "%s run: a warning" % run, *warnings(output))
        if run == "check":
            found = subprocess.run(site.inside("dpkg-query", "--show", "trelvo"),
                                   capture_output=True, text=True)
            check(found.returncode != 0, "the check run installed the package", found.stdout)
    shown = sites.run(site.inside("dpkg-query", "--show", "trelvo"), "dpkg-query")
    check(shown.split() == ["trelvo", lab.args.version], "the package installed", shown)
    version = sites.run(site.inside("trelvo-fleet", "--version"), "trelvo-fleet --version")
    check(version.strip() == "trelvo-fleet %s" % lab.args.version, "trelvo-fleet", version)
    check(os.path.exists(os.path.join(changes, "usr", "upper", "bin", "trelvo-fleet")),
          "the package did not go to the case's overlay of /usr")


def latest_rollout(lab):
    """The folder of the last rollout's results on the controller."""
    found = sorted(os.listdir(lab.path("results"))) if os.path.isdir(lab.path("results")) else []
    check(found, "no rollout's folder in results/")
    return lab.path("results", found[-1])


def read_jsonl(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        raise Failure("no record %s" % path)


def case_idempotent(lab):
    """The playbook again with the same image contacts nobody and changes
    nothing (changed=0 on every line); each rollout's records go to a folder
    of their own on the controller, a site that did not run having none
    there, with the report made across the sites where trelvo-report is on
    the controller's PATH, and a line saying how where it is not; a site
    without the only_failed file updates every device, saying so."""
    plant = lab.site("plant", devices=[("10.0.0.1", ()), ("10.0.0.2", ())])
    branch = lab.site("branch", devices=[("10.0.0.1", ())])
    lab.ready()
    for site in (plant, branch):
        site.vars.update(trelvo_remote_dir=os.path.join(site.base, "remote"),
                         trelvo_fleet=lab.args.fleet, trelvo_devices=list(site.devices),
                         trelvo_password="pw", trelvo_expect="Update complete")
    branch.vars["trelvo_only_failed"] = os.path.join(branch.base, "never-ran.csv")
    sha256 = hashlib.sha256(lab.image).hexdigest()
    words = ["-e", "trelvo_image=firmware.rom", "-e", "trelvo_image_sha256=" + sha256]
    # trelvo-report beside the fleet that the case runs, on the PATH or not.
    with_report = {"PATH": os.path.dirname(lab.args.fleet) + os.pathsep + os.environ["PATH"]}
    rollouts = []

    def rollout(what, inventory, env):
        before = set(os.listdir(lab.path("results"))) if os.path.isdir(lab.path("results")) \
            else set()
        status, output = lab.playbook("trelvo.fleet.rollout", inventory, *words, env=env)
        made = sorted(set(os.listdir(lab.path("results"))) - before)
        check(len(made) == 1, "%s: not one new rollout folder" % what, made)
        rollouts.append(lab.path("results", made[0]))
        return status, output, rollouts[-1]

    inventory = lab.inventory([plant, branch])
    status, output, first = rollout("the first run", inventory, with_report)
    check(status == 0, "the first run: status %d" % status)
    # Ansible wraps a warning's lines.
    check("never-ran.csv is not there (no earlier run on this host): every device is updated"
          in " ".join(output.decode().split()), "branch: no word on the missing only_failed file")
    def each_device_once(folder, outcome, what):
        """Every device contacted once in all, and the rollout's records
        of each site: every device of the outcome."""
        for site in (plant, branch):
            for address in site.devices:
                check(site.accepts(address) == 1, "%s: %s %s contacted %d times"
                      % (what, site.name, address, site.accepts(address)))
            rows = read_jsonl(os.path.join(folder, site.name + ".jsonl"))
            check([r["outcome"] for r in rows] == [outcome] * len(site.devices),
                  "%s: the record of %s" % (what, site.name), rows)
            check(read_jsonl(os.path.join(folder, site.name + ".run.json"))[0]["image_sha256"]
                  == sha256, "%s: the run's record of %s" % (what, site.name))

    def files_in(folder):
        found = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                found[name] = f.read()
        return found

    each_device_once(first, "ok", "the first run")
    check(os.path.exists(os.path.join(first, "report.html")), "no report across the sites",
          sorted(os.listdir(first)))
    with open(os.path.join(first, "report.html"), "rb") as f:
        page = f.read()
    check(b"plant" in page and b"branch" in page, "the report across the sites")
    kept = files_in(first)

    # Again, the same image, trelvo-report nowhere: nobody contacted.
    del branch.vars["trelvo_only_failed"]
    status, output, second = rollout("the re-run", lab.inventory([plant, branch]), None)
    counts = recap(output)
    check(status == 0 and all(counts.get(site.name, {}).get("changed") == 0
                              for site in (plant, branch)), "the re-run's recap", counts)
    each_device_once(second, "skipped", "the re-run")
    check(not os.path.exists(os.path.join(second, "report.html")), "a report without trelvo-report")
    check("trelvo-report is not on the controller's PATH" in output.decode(),
          "no word on how to make the report", output.decode()[-3000:])
    check(not warnings(output), "a warning in the re-run", *warnings(output))
    check(kept == files_in(first), "the first run's files changed")

    # A device added to the canary that is not there: only it is tried, the
    # canary fails, and the other site, which never ran, has no file.
    plant.vars["trelvo_devices"] = list(plant.devices) + ["10.0.0.9"]
    status, output, third = rollout("the failed canary", lab.inventory([plant, branch]),
                                    with_report)
    check(status != 0, "the failed canary: status 0")
    check([plant.accepts(address) for address in plant.devices] == [1, 1],
          "the canary's devices done before: contacted again")
    check(sorted(os.listdir(third)) == ["plant.csv", "plant.jsonl", "plant.run.json",
                                        "report.html"],
          "the failed canary's rollout folder", sorted(os.listdir(third)))
    rows = read_jsonl(os.path.join(third, "plant.jsonl"))
    check([r["outcome"] for r in rows] == ["skipped", "skipped", "unreachable"],
          "the failed canary's record", rows)


def read_csv(path):
    try:
        with open(path, newline="") as f:
            return list(csv.DictReader(f))
    except FileNotFoundError:
        raise Failure("no results file %s" % path)


def case_scan(lab):
    password = "pw-" + os.urandom(6).hex()
    plant = lab.site("plant", links=[("eth1", ("192.168.50.2", ("--password", password))),
                                     ("eth2", ("192.168.60.2", ("--password", password)))])
    # A site with no devices: its scan finds nobody, which is no failure.
    shed = lab.site("shed")
    shed.empty_link("eth1", "192.168.70")
    lab.ready()
    site_vars(lab, plant, [])
    site_vars(lab, shed, [])
    status, _ = lab.playbook(os.path.join(PLAYS, "scan.yml"), lab.inventory([plant, shed]),
                             "-e", "@" + secrets(lab, site_password=password))
    check(status == 0, "ansible-playbook: status %d" % status)
    nobody = registered(shed)["found"]
    check(nobody.get("failed") is not True and nobody["devices"] == []
          and any("no device answered" in text for text in nobody.get("warnings", [])),
          "a site with no devices: not an empty list and a warning", nobody)
    kept = registered(plant)
    check(kept["found"]["devices"] == [{"address": "192.168.50.2", "link": "eth1"},
                                       {"address": "192.168.60.2", "link": "eth2"}],
          "the devices found", kept["found"])
    check_devices(kept["flashed"], {"192.168.50.2": "ok", "192.168.60.2": "ok"}, "flashed")
    for address in plant.devices:
        check(plant.accepts(address) == 1, "%s: %d connections" % (address, plant.accepts(address)))

    # The site's second link alone: the device behind the first is neither
    # listed nor contacted; a link the host does not have fails the task.
    plant.vars["site_interfaces"] = ["eth2"]
    status, _ = lab.playbook(os.path.join(PLAYS, "scan.yml"), lab.inventory([plant]),
                             "-e", "@" + secrets(lab, site_password=password))
    check(status == 0, "ansible-playbook, interfaces [eth2]: status %d" % status)
    kept = registered(plant)
    check(kept["found"]["devices"] == [{"address": "192.168.60.2", "link": "eth2"}],
          "the devices found on eth2", kept["found"])
    check([plant.accepts(address) for address in plant.devices] == [1, 2],
          "connections after the scan of eth2", [plant.accepts(a) for a in plant.devices])
    plant.vars["site_interfaces"] = ["uplink9"]
    status, output = lab.playbook(os.path.join(PLAYS, "scan.yml"), lab.inventory([plant]),
                                  "-e", "@" + secrets(lab, site_password=password))
    check(status != 0 and b"there is no interface named 'uplink9'" in output,
          "a link the host does not have: status %d" % status)


def case_doc(lab):
    """The collection builds as a tarball of the project's version, and
    ansible-doc renders both modules as Ansible's own."""
    env = lab.environment(lab.config())
    built = subprocess.run([sites.program("ansible-galaxy"), "collection", "build",
                            "--output-path", lab.folder, sites.COLLECTION],
                           capture_output=True, text=True, env=env, cwd=lab.folder)
    check(built.returncode == 0, "ansible-galaxy collection build", built.stdout + built.stderr)
    tarball = lab.path("trelvo-fleet-%s.tar.gz" % lab.args.version)
    check(os.path.exists(tarball), "no %s: the collection's version is not the project's"
          % os.path.basename(tarball), os.listdir(lab.folder))
    with tarfile.open(tarball) as tar:
        names = set(tar.getnames())
    for name in ("MANIFEST.json", "README.md", "meta/runtime.yml", "playbooks/rollout.yml",
                 "playbooks/tasks/site.yml", "plugins/action/flash.py",
                 "roles/install/tasks/main.yml",
                 "plugins/modules/flash.py", "plugins/modules/scan.py"):
        check(name in names, "the tarball lacks %s" % name, sorted(names))
    for module, options in (("flash", FLASH_OPTIONS), ("scan", ("executable", "interfaces"))):
        shown = subprocess.run([sites.program("ansible-doc"), "trelvo.fleet." + module],
                               capture_output=True, text=True, env=env, cwd=lab.folder)
        text = shown.stdout
        check(shown.returncode == 0 and "[WARNING]" not in shown.stderr,
              "ansible-doc trelvo.fleet.%s" % module, shown.stderr)
        for heading in ("> TRELVO.FLEET.%s" % module.upper(), "OPTIONS", "EXAMPLES:",
                        "RETURN VALUES:", "check_mode"):
            check(heading in text, "ansible-doc %s shows no %s" % (module, heading), text)
        for option in options:
            check(re.search(r"^[-=] %s$" % option, text, re.M),
                  "ansible-doc %s: option %s" % (module, option), text)


# The sanity tests that install pinned requirements from the network before
# they run; the case runs offline, so it leaves them out.
NEEDS_NETWORK = ("ansible-doc", "import", "pep8", "pylint", "runtime-metadata",
                 "validate-modules", "yamllint")


def case_sanity(lab):
    """ansible-test sanity, the tests that run offline, on a copy of the
    collection (ansible-test writes its output into the collection)."""
    copy = lab.path("ansible_collections", "trelvo", "fleet")
    shutil.copytree(sites.COLLECTION, copy)
    env = lab.environment(lab.config())
    # ansible-test takes the files from git: inside the project's work tree,
    # whose git ignores the build folder, it would find none. The copy is a
    # repository of its own, with every file untracked.
    if shutil.which("git"):
        sites.run(["git", "init", "-q", copy], "git init")
    test = sites.program("ansible-test")
    listed = subprocess.run([test, "sanity", "--list-tests"], capture_output=True, text=True,
                            env=env, cwd=copy)
    check(listed.returncode == 0, "ansible-test sanity --list-tests", listed.stderr)
    tests = listed.stdout.split()
    check(set(NEEDS_NETWORK) <= set(tests), "tests no longer known", NEEDS_NETWORK, tests)
    version = subprocess.run(
        [sites.PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
        capture_output=True, text=True).stdout.strip()
    words = [test, "sanity", "--python", version, "--python-interpreter", sites.PYTHON,
             "--color", "no"]
    for name in NEEDS_NETWORK:
        words += ["--skip-test", name]
    ran = subprocess.run(words, capture_output=True, text=True, env=env, cwd=copy)
    sys.stdout.write("ran %s\n  status %d\n%s" % (" ".join(words), ran.returncode,
                                                  sites.indent(ran.stdout + ran.stderr)))
    check(ran.returncode == 0, "ansible-test sanity: status %d" % ran.returncode)
    for name in set(tests) - set(NEEDS_NETWORK):
        check('Running sanity test "%s"' % name in ran.stdout + ran.stderr,
              "sanity test %s did not run" % name)


FLASH_OPTIONS = ("image", "src", "history", "skip_updated", "devices", "device_list", "password", "password_file",
                 "image_sha256", "jobs", "waves", "max_failed", "expect", "device_limit",
                 "only_failed", "results", "log_dir", "executable")


# name: (the case, the longest a correct run may take in seconds, whether it
# plays over SSH, which needs real root)
CASES = {
    "two-sites": (case_two_sites, 300, True),
    "check-mode": (case_check_mode, 300, True),
    "end-from-above": (case_end_from_above, 300, True),
    "rollout": (case_rollout, 480, True),
    "check-rollout": (case_check_rollout, 300, True),
    "signed-rollout": (case_signed_rollout, 300, True),
    "install": (case_install, 600, True),
    "idempotent": (case_idempotent, 300, True),
    "scan": (case_scan, 300, True),
    "doc": (case_doc, 180, False),
    "sanity": (case_sanity, 300, False),
}


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true",
                        help="print the case names and their time limits")
    parser.add_argument("--fleet", default="")
    parser.add_argument("--devsim", default="")
    parser.add_argument("--signature", default="")
    parser.add_argument("--version", default="")
    parser.add_argument("--work-dir")
    parser.add_argument("--keep", action="store_true", help="keep the case's folder")
    parser.add_argument("--in-namespace", help=argparse.SUPPRESS)
    parser.add_argument("case", nargs="?")
    return parser.parse_args(argv)


def skipped(why):
    print("SKIPPED: %s" % why)
    if case.in_ci():
        print("FAILED: a case cannot be skipped under CI=true")
        return 1
    return 77


def main(argv):
    args = parse(argv)
    if args.list:
        for name, (_, seconds, _) in CASES.items():
            print("%s %d" % (name, seconds))
        return 0
    if args.case not in CASES:
        print("run.py: a case is required, one of %s" % ", ".join(CASES))
        return 2
    function, _, over_ssh = CASES[args.case]
    try:
        for name in sites.PROGRAMS:
            sites.program(name)
        if over_ssh:
            sites.program("dropbear")
            sites.require_root()
            for name, path in (("--fleet", args.fleet), ("--devsim", args.devsim)):
                if not (path and os.access(path, os.X_OK)):
                    raise Failure("%s %r is not a built program" % (name, path))
    except Skipped as why:
        return skipped(why)
    except Failure as why:
        print("FAILED: %s" % why)
        return 1
    args.fleet = os.path.abspath(args.fleet) if args.fleet else ""
    args.devsim = os.path.abspath(args.devsim) if args.devsim else ""

    # The sites' SSH servers read the case's own /etc/passwd, which only a
    # private mount namespace can give them.
    why = netns.private_mounts_unavailable()
    if why is not None:
        return skipped(why)
    entered = sites.enter(argv, __file__)
    if entered is not None:
        return entered
    if args.work_dir:
        os.makedirs(args.work_dir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="trelvo-ansible-%s-" % args.case, dir=args.work_dir)
    lab = None
    try:
        lab = sites.Lab(args, folder)
        function(lab)
    except Skipped as why:
        return skipped(why)
    except Failure as why:
        print("FAILED: %s" % why)
        if lab is not None:
            for site in lab.sites:
                log = site.read_log()
                sys.stdout.write("SSH server of %s:\n%s" % (site.name, sites.indent(log[-3000:])))
        print("files kept in %s" % folder)
        return 1
    finally:
        if lab is not None:
            lab.stop()
    if args.keep or os.environ.get(case.KEEP_VARIABLE, "") not in ("", "0"):
        print("files kept in %s" % folder)
    else:
        shutil.rmtree(folder, ignore_errors=True)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
