# -*- coding: utf-8 -*-
# Copyright (c) 2026 The Trelvo developers
# MIT License (see https://opensource.org/licenses/MIT)
#
# What every module of the collection does alike: find the trelvo-fleet to
# run on the managed host, or say how to install it.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

INSTALL_HINT = ("install the trelvo package on the managed host (apt-get install "
                "./trelvo_VERSION_ARCH.deb), or give its path as executable")


def find_fleet(module, **empty):
    """The path of trelvo-fleet; fails the module, with empty as the values
    it returns, when there is none."""
    executable = module.params['executable']
    if executable:
        if os.path.isfile(executable) and os.access(executable, os.X_OK):
            return executable
        module.fail_json(msg="trelvo-fleet %s is not an executable file: %s"
                         % (executable, INSTALL_HINT), **empty)
    found = module.get_bin_path('trelvo-fleet')
    if found is None:
        module.fail_json(msg="trelvo-fleet was not found on the managed host's PATH (%s): %s"
                         % (os.environ.get('PATH', ''), INSTALL_HINT), **empty)
    return found
