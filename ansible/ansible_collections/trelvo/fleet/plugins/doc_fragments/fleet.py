# -*- coding: utf-8 -*-
# Copyright (c) 2026 The Trelvo developers
# MIT License (see https://opensource.org/licenses/MIT)
#
# What every module of the collection documents alike: the trelvo-fleet it
# runs on the managed host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  executable:
    description:
      - The C(trelvo-fleet) program to run. Default, the one on the managed
        host's C(PATH).
    type: path
requirements:
  - trelvo-fleet on the managed host (the C(trelvo) Debian package holds it)
attributes:
  diff_mode:
    support: none
'''
