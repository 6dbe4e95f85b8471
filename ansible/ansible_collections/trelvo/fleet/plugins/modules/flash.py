#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The Trelvo developers
# MIT License (see https://opensource.org/licenses/MIT)
#
# The module holds no device logic of its own. It builds one trelvo-fleet
# command line, hands the password over on standard input (never on a command
# line), lets trelvo-fleet do the work, reads back its JSON Lines results and
# maps its exit status: 0 every device ok or skipped, 1 some device not,
# 2 nothing was started. In check mode it runs trelvo-fleet --check, whose
# plan has one line per device, address first:
#
#   ADDRESS  wave N of M
#   ADDRESS  skipped  DETAIL

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: flash
short_description: Update the firmware of a site's devices with trelvo-fleet
version_added: "1.0.0"
description:
  - Runs C(trelvo-fleet) on the managed host, which updates every device
    named with one firmware image, several at a time and in waves, and
    returns every device's outcome.
  - The module holds no device logic of its own; the devices are reached
    from the managed host, so a site's device network needs no route from
    the controller.
  - The password is handed to C(trelvo-fleet) on its standard input, so that
    it is on no command line of the managed host and, since the option is
    marked C(no_log), in no output of Ansible.
  - In check mode it runs C(trelvo-fleet --check), which checks everything a
    run would check (the image, every address, the list, the password file,
    the output paths) and plans the waves, and contacts no device.
author:
  - Trelvo developers
options:
  image:
    description:
      - Path of the firmware image on the managed host.
      - One of I(image) and I(src) is required.
    type: path
  src:
    description:
      - Path of the firmware image on the controller, in place of I(image).
        It is copied for this task alone into the task's own temporary
        folder on the managed host, which is removed when the task ends, so
        that a check run leaves nothing behind on the host.
      - A relative path is looked for as M(ansible.builtin.copy) looks for
        its I(src).
    type: path
  devices:
    description:
      - The devices' addresses, in the order they are to be updated.
      - An element may also be a mapping with an C(address) key, such as an
        element of the C(devices) that M(trelvo.fleet.scan) returns.
      - Devices named here follow those of I(device_list).
    type: list
    elements: raw
  device_list:
    description:
      - Path on the managed host of a list file, one device a line (an
        address and, optionally, that device's own password), as
        C(trelvo-fleet --list) reads it.
      - At least one of I(devices) and I(device_list) is required.
    type: path
  password:
    description:
      - The password of every device whose list line names none.
      - Handed to C(trelvo-fleet) on its standard input; keep it in a vault.
      - Not together with I(password_file).
    type: str
  password_file:
    description:
      - Path on the managed host of a file whose first line is the password.
    type: path
  image_sha256:
    description:
      - The sha256 of the image that is meant, as C(sha256sum) prints it.
        The run is refused, before any device is contacted, when the image
        on the host has another.
    type: str
  trusted_key:
    description:
      - The minisign public keys that the image must be signed with, any one
        of them (C(trelvo-fleet --trusted-key)); with any, a run, and a check
        run too, is refused before any device is contacted unless
        I(image_signature) is a good signature of the image by one of them.
      - Each element is a path on the managed host of a public key file as
        C(minisign -G) writes it, or the key's text itself, the file's two
        lines or the base64 line alone that C(minisign -P) takes.
    type: list
    elements: str
  image_signature:
    description:
      - Path on the managed host of the image's minisign signature; by
        default the image's path with C(.minisig) added.
      - Only together with I(trusted_key).
    type: path
  signature_src:
    description:
      - Path on the controller of the image's signature, in place of
        I(image_signature), copied for this task alone beside the copy that
        I(src) makes.
      - Only together with I(src) and I(trusted_key).
    type: path
  jobs:
    description:
      - How many devices are updated at the same time (C(trelvo-fleet -j)),
        1 to 256.
    type: int
  waves:
    description:
      - The sizes of the waves, each a count (C(1)) or a share of the devices
        (C(10%)); the last size repeats until every device had its wave.
      - Each wave starts only after the one before it has ended without a
        failure (after the first wave, within I(max_failed) when given).
    type: list
    elements: str
  max_failed:
    description:
      - Starts no further device once more than this many devices (C(N)) or
        this share of them (C(N%)) have failed; running ones finish. No more
        than the failures still allowed plus one run at once.
    type: str
  expect:
    description:
      - The closing text of a device that means success, such as
        C(Update complete).
      - Required, since without it C(trelvo-fleet) reports no device as
        C(ok); a device may close with a text of failure as well, and nothing
        else tells them apart.
    type: str
    required: true
  device_limit:
    description:
      - The most seconds one device may take; a device past it is reported
        as C(timed-out).
    type: int
  only_failed:
    description:
      - Path on the managed host of the CSV results of an earlier run; the
        devices it records as done are skipped.
      - It must name another file than I(results).
      - When the file is not there (the site never ran), every device is
        updated, and a warning says so.
    type: path
  history:
    description:
      - Folder on the managed host for the record of every run
        (C(trelvo-fleet --history)), one folder per run, with C(run.json)
        and C(results.jsonl). Its path is returned as I(record).
      - Without it the run keeps no record (C(--no-history)); the module
        never lets C(trelvo-fleet) fall back on a folder in the home of
        the user it runs as.
    type: path
  skip_updated:
    description:
      - Skips the devices whose latest record in I(history) is C(ok) with
        this image (C(trelvo-fleet --skip-updated)), so that running the
        task again updates only those not yet done, and contacts nobody
        once every device is.
    type: bool
    default: false
  results:
    description:
      - Path on the managed host where the CSV results of this run are kept,
        for a later run's I(only_failed).
    type: path
  log_dir:
    description:
      - Folder on the managed host for one transcript per device.
    type: path
notes:
  - Check mode is supported; it contacts no device.
  - A flash once started is never cut short by the end of the task or of
    the connection; C(trelvo-fleet) lets it finish.
  - When the task's session ends before C(trelvo-fleet) does (Ctrl+C on the
    controller, a lost SSH connection, a task timeout, the module ended by
    a signal), the module hands that on to C(trelvo-fleet) as one hang-up;
    a task's timeout reaches the module when Ansible removes the task's
    temporary folder on the host;
    no further device starts, the running ones finish, and the site's
    results are written whole. On Linux C(trelvo-fleet) is also hung up
    when the module is killed outright.
seealso:
  - module: trelvo.fleet.scan
extends_documentation_fragment:
  - trelvo.fleet.fleet
attributes:
  check_mode:
    support: full
'''

EXAMPLES = r'''
- name: Update the site's devices, one first, then the rest
  trelvo.fleet.flash:
    image: /var/lib/trelvo/firmware.rom
    image_sha256: 4f0c1e5a3ad2b6d8e1c3b09a7f2e5d6c8b9a0f1e2d3c4b5a69788796a5b4c3d2
    devices:
      - 192.168.10.21
      - 192.168.10.22
      - 192.168.10.23
    password: "{{ vault_trelvo_password }}"
    waves: ["1", "100%"]
    expect: Update complete
    results: /var/lib/trelvo/results.csv
  register: site

- name: Update them with an image signed by the vendor's key
  trelvo.fleet.flash:
    image: /var/lib/trelvo/firmware.rom
    image_signature: /var/lib/trelvo/firmware.rom.minisig
    trusted_key:
      - /etc/trelvo/vendor.pub
    device_list: /etc/trelvo/devices.txt
    password_file: /etc/trelvo/password
    expect: Update complete

- name: Later, update again only the devices that were not done
  trelvo.fleet.flash:
    image: /var/lib/trelvo/firmware.rom
    device_list: /etc/trelvo/devices.txt
    password_file: /etc/trelvo/password
    only_failed: /var/lib/trelvo/results.csv
    expect: Update complete
    results: /var/lib/trelvo/results-2.csv

- name: Show the devices that are not ok
  ansible.builtin.debug:
    msg: "{{ site.devices | rejectattr('outcome', 'in', ['ok', 'skipped']) | list }}"
'''

RETURN = r'''
devices:
  description:
    - One entry per device, in the order given, with every key of
      C(trelvo-fleet)'s JSON Lines results (C(address), C(outcome), C(percent),
      C(seconds), C(detail), and, where the fleet writes them, C(image),
      C(image_bytes), C(image_sha256), C(started), C(ended), C(image_key)
      and C(image_trusted_comment), the id of the trusted key that the
      image's signature verified with and its trusted comment, or null
      without I(trusted_key)).
    - In check mode, each has its C(address) and the C(outcome) C(planned),
      with its C(wave) and the number of C(waves), or C(skipped) with its
      C(detail).
    - Returned also when the task fails, so that a play with
      C(ignore_errors) has every device's row.
  returned: always
  type: list
  elements: dict
  sample:
    - address: 192.168.10.21
      outcome: ok
      percent: 100
      seconds: 4.211
      detail: Update complete
    - address: 192.168.10.22
      outcome: refused
      percent: 50
      seconds: 2.067
      detail: Incorrect ROM for this product
summary:
  description: The number of devices of each outcome.
  returned: always
  type: dict
  sample: {"ok": 1, "refused": 1}
rc:
  description:
    - The exit status of C(trelvo-fleet) (0 every device ok or skipped,
      1 some device not, 2 nothing was started).
  returned: when trelvo-fleet ran
  type: int
  sample: 1
changed:
  description:
    - Whether any device was contacted; in check mode, whether any device
      would be updated.
  returned: always
  type: bool
msg:
  description:
    - When the task fails, the devices that are not C(ok), by outcome in the
      order of C(trelvo-fleet)'s summary (at most five addresses each, the
      rest counted), or, when nothing was started, trelvo-fleet's own
      message. Each device's detail is in I(devices).
  returned: on failure
  type: str
  sample: "1 of 2 devices not ok: 1 refused (192.168.10.22); every row is in devices"
stdout:
  description: What trelvo-fleet printed on its standard output.
  returned: when trelvo-fleet ran
  type: str
stderr:
  description: What trelvo-fleet printed on its standard error.
  returned: when trelvo-fleet ran
  type: str
run:
  description: The run's id, the name of its record's folder in I(history).
  returned: when trelvo-fleet kept a record
  type: str
  sample: 2027-01-04T201502.431Z-3fa9c1
record:
  description: The path of the run's record on the managed host.
  returned: when trelvo-fleet kept a record
  type: str
  sample: /var/lib/trelvo/runs/2027-01-04T201502.431Z-3fa9c1
cmd:
  description: The command that was run; it never holds the password.
  returned: when trelvo-fleet ran
  type: list
  elements: str
'''

import json
import os
import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.trelvo.fleet.plugins.module_utils.fleet import find_fleet, run_fleet

# A key given as its text, not as a path: the file's two lines, or the base64
# line of "Ed", its id and the key, as minisign -P takes it.
KEY_TEXT = re.compile(r"\n|^\s*RW[A-Za-z0-9+/]{54}\s*$")
# Outcomes after which the device needs nothing more.
DONE = ("ok", "skipped")
# Every outcome, in the order trelvo-fleet's summary names them.
OUTCOMES = ("ok", "unconfirmed", "refused", "failed", "login-failed", "unreachable",
            "timed-out", "held", "stopped", "skipped", "error")
# The addresses a failure message names for one outcome.
ADDRESSES_SHOWN = 5
PLAN_WAVE = re.compile(r"^(\S+)\s+wave\s+(\d+)\s+of\s+(\d+)\s*$")
PLAN_SKIPPED = re.compile(r"^(\S+)\s+skipped(?:\s+(.*))?$")


def device_addresses(module):
    addresses = []
    for entry in module.params['devices'] or []:
        if isinstance(entry, dict):
            entry = entry.get('address')
        if not isinstance(entry, str) or not entry:
            module.fail_json(msg="devices: %r is neither an address nor a mapping with one"
                             % (entry,), devices=[], summary={})
        addresses.append(entry)
    return addresses


def build_command(module, fleet, json_path):
    p = module.params
    cmd = [fleet]
    if p['password'] is not None:
        # Read from standard input: on no command line, in no file.
        cmd += ['--password-file', '-']
    elif p['password_file']:
        cmd += ['--password-file', p['password_file']]
    for option, name in (('-j', 'jobs'), ('--max-failed', 'max_failed'),
                         ('--expect', 'expect'), ('--device-limit', 'device_limit'),
                         ('--image-sha256', 'image_sha256'),
                         ('--only-failed', 'only_failed_found'), ('--csv', 'results'),
                         ('--log-dir', 'log_dir'), ('--list', 'device_list')):
        if p[name] is not None:
            cmd += [option, str(p[name])]
    if p['waves']:
        cmd += ['--waves', ','.join(str(size) for size in p['waves'])]
    cmd += ['--history', p['history']] if p['history'] else ['--no-history']
    if p['skip_updated']:
        cmd.append('--skip-updated')
    for number, key in enumerate(p['trusted_key'] or []):
        if KEY_TEXT.search(key):
            # The key's text goes to a file in the module's own temporary
            # folder, which Ansible removes when the module ends.
            path = os.path.join(module.tmpdir, 'trusted-%d.pub' % number)
            with open(path, 'w') as f:
                f.write(key.strip() + '\n')
            key = path
        cmd += ['--trusted-key', key]
    if p['image_signature'] is not None:
        cmd += ['--image-signature', p['image_signature']]
    if module.check_mode:
        cmd.append('--check')
    else:
        cmd += ['--json', json_path]
    # Everything after "--" is the image and the addresses, even one that
    # begins with a dash.
    return cmd + ['--', p['image']] + device_addresses(module)


def read_results(path):
    devices = []
    try:
        with open(path, 'rb') as f:
            for line in f:
                if line.strip():
                    devices.append(json.loads(line.decode('utf-8', 'replace')))
    except (IOError, OSError, ValueError):
        return []
    return devices


def runs_in(history):
    """The names of the runs recorded in the history folder: the one that
    is new after a run is that run's."""
    if not history:
        return set()
    try:
        return set(name for name in os.listdir(history)
                   if os.path.isfile(os.path.join(history, name, 'run.json')))
    except OSError:
        return set()


def read_plan(stdout):
    devices = []
    for line in stdout.splitlines():
        wave = PLAN_WAVE.match(line)
        if wave:
            devices.append({'address': wave.group(1), 'outcome': 'planned',
                            'wave': int(wave.group(2)), 'waves': int(wave.group(3))})
            continue
        skipped = PLAN_SKIPPED.match(line)
        if skipped:
            devices.append({'address': skipped.group(1), 'outcome': 'skipped',
                            'detail': (skipped.group(2) or '').strip()})
    return devices


def count(devices):
    summary = {}
    for device in devices:
        summary[device['outcome']] = summary.get(device['outcome'], 0) + 1
    return summary


def contacted(device):
    # A device counts as contacted when its trelvo ran and got past the
    # connection: one that could not be reached holds its old image.
    return device.get('seconds') is not None and device.get('outcome') != 'unreachable'


def failure_message(rc, devices, stderr, check_mode):
    """Short, so that it reads at a glance: the devices not done by outcome,
    in the order of trelvo-fleet's summary, or what trelvo-fleet said."""
    not_done = [d for d in devices if d.get('outcome') not in DONE]
    if rc == 2 or not not_done:
        said = [line for line in stderr.splitlines() if line.startswith('trelvo-fleet: ')]
        text = " ".join(said) or stderr.strip() or "trelvo-fleet ended with status %d" % rc
        if rc != 2:
            return text
        if check_mode:
            return "trelvo-fleet --check: the run would start nothing: %s" % text
        return "trelvo-fleet started nothing: %s" % text
    by_outcome = {}
    for d in not_done:
        by_outcome.setdefault(d.get('outcome'), []).append(str(d.get('address')))
    known = [outcome for outcome in OUTCOMES if outcome in by_outcome]
    words = []
    for outcome in known + sorted(set(by_outcome) - set(known), key=str):
        addresses = by_outcome[outcome]
        shown = ", ".join(addresses[:ADDRESSES_SHOWN])
        if len(addresses) > ADDRESSES_SHOWN:
            shown += " and %d more" % (len(addresses) - ADDRESSES_SHOWN)
        words.append("%d %s (%s)" % (len(addresses), outcome, shown))
    return "%d of %d devices not ok: %s; every row is in devices" % (
        len(not_done), len(devices), ", ".join(words))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            image=dict(type='path'),
            # Replaced by image on the controller's side (the action plugin).
            src=dict(type='path'),
            devices=dict(type='list', elements='raw'),
            device_list=dict(type='path'),
            password=dict(type='str', no_log=True),
            # A path, not a secret: Ansible would warn for the word in it.
            password_file=dict(type='path', no_log=False),
            image_sha256=dict(type='str'),
            trusted_key=dict(type='list', elements='str', no_log=False),
            image_signature=dict(type='path'),
            # Replaced by image_signature on the controller's side.
            signature_src=dict(type='path'),
            jobs=dict(type='int'),
            waves=dict(type='list', elements='str'),
            max_failed=dict(type='str'),
            expect=dict(type='str', required=True),
            device_limit=dict(type='int'),
            only_failed=dict(type='path'),
            results=dict(type='path'),
            log_dir=dict(type='path'),
            history=dict(type='path'),
            skip_updated=dict(type='bool', default=False),
            executable=dict(type='path'),
        ),
        required_one_of=[('devices', 'device_list'), ('image', 'src')],
        required_if=[('skip_updated', True, ('history',))],
        mutually_exclusive=[('password', 'password_file'),
                            ('image_signature', 'signature_src')],
        required_by={'image_signature': 'trusted_key'},
        supports_check_mode=True,
    )
    fleet = find_fleet(module, devices=[], summary={})
    # The JSON results go to the module's own temporary folder (below
    # Ansible's remote_tmp), which Ansible removes when the module ends.
    json_path = os.path.join(module.tmpdir, 'results.json')
    only_failed = module.params['only_failed']
    module.params['only_failed_found'] = only_failed
    if only_failed is not None and not os.path.exists(only_failed):
        # A site that never ran has no results yet: all of it is to be done.
        module.params['only_failed_found'] = None
        module.warn("only_failed: %s is not there (no earlier run on this host): every "
                    "device is updated" % only_failed)
    cmd = build_command(module, fleet, json_path)
    earlier = runs_in(module.params['history'])
    password = module.params['password']
    data = None if password is None else password + '\n'
    rc, stdout, stderr = run_fleet(module, cmd, data, module.tmpdir)
    devices = read_plan(stdout) if module.check_mode else read_results(json_path)

    if module.check_mode:
        changed = any(d['outcome'] == 'planned' for d in devices)
    else:
        changed = any(contacted(d) for d in devices)
    result = dict(changed=changed, devices=devices, summary=count(devices), rc=rc,
                  stdout=stdout, stderr=stderr, cmd=cmd)
    made = sorted(runs_in(module.params['history']) - earlier)
    if made:
        result.update(run=made[-1], record=os.path.join(module.params['history'], made[-1]))
    if rc != 0:
        module.fail_json(msg=failure_message(rc, devices, stderr, module.check_mode), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
