#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 The Trelvo developers
# MIT License (see https://opensource.org/licenses/MIT)
#
# Runs trelvo-fleet --scan on the managed host and reads its list, one line
# per device and link, the address first and a comment naming the link:
#
#   192.168.1.20  # eth0
#   10.0.2.7  # eth1, answered twice
#
# Lines that are only a comment (a device already listed on another link, or
# one that gave no usable address) are not devices to update.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: scan
short_description: Find the devices on a site's own networks with trelvo-fleet
version_added: "1.0.0"
description:
  - Runs C(trelvo-fleet --scan) on the managed host, which sends the
    devices' discovery request once on each of the host's IPv4 links that
    can broadcast (or on those named in I(interfaces) alone), to that
    link's broadcast address only, and lists every device that answers.
  - Returns the devices ready to be given to M(trelvo.fleet.flash) as its
    I(devices).
  - It sends only those broadcasts, on the site's own links, and changes
    nothing, so it runs the same in check mode.
options:
  interfaces:
    description:
      - The host's links to ask on, by name (on Windows, the adapter's name
        as Windows shows it); by default every link that can broadcast.
      - Name the site's device networks, so that devices beyond an uplink
        are not listed. A name that is no link of the host fails the task.
    type: list
    elements: str
author:
  - Trelvo developers
notes:
  - Read the list before updating every device on it; every device that
    answers is on it.
  - The scan ends a second after the last answer, at the latest ten
    seconds after its requests.
  - A scan that no device answers is no failure; C(devices) is empty and
    the module warns.
seealso:
  - module: trelvo.fleet.flash
extends_documentation_fragment:
  - trelvo.fleet.fleet
attributes:
  check_mode:
    support: full
    details: The scan runs in check mode too; it changes nothing.
'''

EXAMPLES = r'''
- name: Find the site's devices on its device network alone
  trelvo.fleet.scan:
    interfaces: [eth1]
  register: found

- name: Update every device found
  trelvo.fleet.flash:
    image: /var/lib/trelvo/firmware.rom
    devices: "{{ found.devices }}"
    password: "{{ vault_trelvo_password }}"
  when: found.devices | length > 0
'''

RETURN = r'''
devices:
  description: Every device that answered, in the order the scan lists them.
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: The address the device gave.
      type: str
      sample: 192.168.1.20
    link:
      description: The host's link it answered on.
      type: str
      sample: eth0
  sample:
    - address: 192.168.1.20
      link: eth0
addresses:
  description: The addresses alone, in the same order.
  returned: always
  type: list
  elements: str
  sample: ["192.168.1.20"]
rc:
  description:
    - The exit status of C(trelvo-fleet --scan) (0 some device answered,
      1 none did or the links could not be listed, 2 bad usage).
  returned: when trelvo-fleet ran
  type: int
stdout:
  description: The scan's list as printed.
  returned: when trelvo-fleet ran
  type: str
stderr:
  description: The scan's messages, such as the links its requests left by.
  returned: when trelvo-fleet ran
  type: str
'''

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.trelvo.fleet.plugins.module_utils.fleet import find_fleet

DEVICE_LINE = re.compile(r"^([^\s#]+)\s+#\s*([^,\s]+)")


def read_list(stdout):
    devices = []
    for line in stdout.splitlines():
        found = DEVICE_LINE.match(line)
        if found:
            devices.append({'address': found.group(1), 'link': found.group(2)})
    return devices


def main():
    module = AnsibleModule(
        argument_spec=dict(executable=dict(type='path'),
                           interfaces=dict(type='list', elements='str')),
        supports_check_mode=True,
    )
    fleet = find_fleet(module, devices=[], addresses=[])
    cmd = [fleet, '--scan']
    for name in module.params['interfaces'] or []:
        cmd += ['--interface', name]
    rc, stdout, stderr = module.run_command(cmd)
    devices = read_list(stdout)
    result = dict(changed=False, devices=devices,
                  addresses=[d['address'] for d in devices],
                  rc=rc, stdout=stdout, stderr=stderr)
    # Status 1 with an empty list is a site where no device answered, which
    # the play decides about; anything else is a failure of the scan.
    nobody = 'trelvo-fleet: no device answered on ' in stderr
    if rc != 0 and not (rc == 1 and not devices and nobody):
        # Its first line says why; the usage after it is in stderr.
        why = (stderr.strip().splitlines() or [""])[0]
        module.fail_json(msg="trelvo-fleet --scan failed (status %d): %s" % (rc, why),
                         **result)
    if rc == 1:
        module.warn("no device answered the scan: %s" % stderr.strip())
    # Ansible takes a result whose rc is not 0 for a failure unless the
    # result says otherwise.
    module.exit_json(failed=False, **result)


if __name__ == '__main__':
    main()
