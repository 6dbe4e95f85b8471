# -*- coding: utf-8 -*-
# Copyright (c) 2026 The Trelvo developers
# MIT License (see https://opensource.org/licenses/MIT)
#
# The controller's side of trelvo.fleet.flash. With src, the image is put in
# the task's own temporary folder on the managed host, which Ansible removes
# when the task ends, and the module is given that copy as its image: a
# check run checks the very bytes a run would use and leaves nothing behind
# on the host; with signature_src, the image's signature goes beside it.
# That folder's removal is also how a module still running learns that its
# task has ended on the controller (a task's timeout).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args.copy()
        source = args.pop('src', None)
        signature = args.pop('signature_src', None)
        try:
            if signature is not None and source is None:
                result.update(failed=True, devices=[], summary={},
                              msg="signature_src goes with src; give image_signature with image")
                return result
            if source is not None:
                if args.get('image') is not None:
                    result.update(failed=True, devices=[], summary={},
                                  msg="src and image cannot both be given")
                    return result
                try:
                    local = self._find_needle('files', source)
                except AnsibleError as e:
                    result.update(failed=True, devices=[], summary={}, msg=to_text(e))
                    return result
                folder = self._connection._shell.tmpdir or self._make_tmp_path()
                remote = self._connection._shell.join_path(folder, os.path.basename(local))
                self._transfer_file(local, remote)
                copies = [remote]
                # The signature goes beside the image, under the name that
                # trelvo-fleet looks for by default.
                if signature is not None:
                    try:
                        local_signature = self._find_needle('files', signature)
                    except AnsibleError as e:
                        result.update(failed=True, devices=[], summary={}, msg=to_text(e))
                        return result
                    signed = remote + '.minisig'
                    self._transfer_file(local_signature, signed)
                    copies.append(signed)
                    args['image_signature'] = signed
                self._fixup_perms2([folder] + copies)
                args['image'] = remote
            try:
                result.update(self._execute_module(module_name='trelvo.fleet.flash',
                                                   module_args=args, task_vars=task_vars))
            except BaseException:
                # The task ended before the module did (its timeout, an
                # interrupt): the module takes its task's folder gone as
                # its session's end, even where remote files are kept.
                if self._connection._shell.tmpdir:
                    try:
                        self._remove_tmp_path(self._connection._shell.tmpdir, force=True)
                    except Exception:
                        pass
                raise
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
