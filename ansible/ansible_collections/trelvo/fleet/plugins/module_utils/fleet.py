# -*- coding: utf-8 -*-
# Copyright (c) 2026 The Trelvo developers
# MIT License (see https://opensource.org/licenses/MIT)
#
# What every module of the collection does alike: find the trelvo-fleet to
# run on the managed host, or say how to install it, and run it so that the
# end of the task's session reaches it.
#
# trelvo-fleet takes a hang-up as a first interrupt: it starts no further
# device and lets the running ones finish. A second interrupt or a
# termination would end the running flashes too, so every end seen here
# (this module's standard output with no reader, its parent gone, a
# signal, the task's temporary folder removed) is handed on as one SIGHUP,
# and only as that. The last is how a task's timeout shows: Ansible ends
# the task on the controller alone, leaves the SSH client waiting for
# output that nobody will read, and only removes the task's folder on the
# host. trelvo-fleet runs in
# a session of its own, so that a signal meant for this module's process
# group never reaches it as a second request, with SIGHUP at its default;
# on Linux it is also sent SIGHUP by the kernel when this module dies
# without a word (SIGKILL), through its parent-death signal.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import select
import signal
import subprocess
import sys

from ansible.module_utils.common.text.converters import to_text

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


# Signals that end this module's session; each is handed on as a hang-up.
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)
# How often, in seconds, the session is looked at while trelvo-fleet runs.
LOOK_SECONDS = 0.2
PR_SET_PDEATHSIG = 1


def _parent_death_signal():
    """In the child between fork and exec: SIGHUP at its default, and on
    Linux SIGHUP once this module's process ends. A parent already gone
    (before the signal was asked for) hangs the child up at once, before
    trelvo-fleet could start a device."""
    for number in ENDING_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    if not sys.platform.startswith('linux'):
        return
    parent = os.getppid()
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGHUP), 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGHUP)


def _session_ended(parent, output, folder):
    """Whether this module's standard output has no reader any more, its
    parent (the SSH server's session) has gone or the task's temporary
    folder has been removed."""
    if os.getppid() != parent:
        return True
    if folder is not None and not os.path.isdir(folder):
        return True
    if output is None:
        return False
    try:
        for _, events in output.poll(0):
            if events & (select.POLLERR | select.POLLHUP | select.POLLNVAL):
                return True
    except (OSError, ValueError):
        return True
    return False


def run_fleet(module, cmd, data, folder=None):
    """Runs trelvo-fleet with data on its standard input; returns its exit
    status, standard output and standard error, as run_command does. folder
    is the task's temporary folder on the host, if it has one: once it is
    gone, the task has ended."""
    ended = []

    def on_signal(number, frame):
        ended.append(number)

    saved = dict((number, signal.signal(number, on_signal)) for number in ENDING_SIGNALS)
    output = None
    try:
        # An event mask of 0 still reports a standard output whose reader
        # has gone (POLLERR on a pipe, POLLHUP on a socket).
        output = select.poll()
        output.register(sys.stdout.fileno(), 0)
    except (AttributeError, OSError, ValueError):
        output = None
    parent = os.getppid()
    if ended or _session_ended(parent, output, folder):
        # Nobody waits for this task any more: start no device at all.
        module.fail_json(msg="the task had ended before trelvo-fleet started; no device was "
                         "contacted", devices=[], summary={})
    try:
        process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, close_fds=True,
                                   start_new_session=True, preexec_fn=_parent_death_signal)
    except OSError as e:
        module.fail_json(msg="cannot run %s: %s" % (cmd[0], e), devices=[], summary={})
    try:
        if data is not None:
            process.stdin.write(data.encode('utf-8') if not isinstance(data, bytes) else data)
        process.stdin.close()
    except (IOError, OSError):
        pass
    out_fd, err_fd = process.stdout.fileno(), process.stderr.fileno()
    chunks = {out_fd: [], err_fd: []}
    open_fds = [out_fd, err_fd]
    hung_up = False
    while open_fds or process.poll() is None:
        if not hung_up and (ended or _session_ended(parent, output, folder)):
            hung_up = True
            try:
                os.kill(process.pid, signal.SIGHUP)
            except OSError:
                pass
        if not open_fds:
            try:
                process.wait(LOOK_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            continue
        try:
            ready, _, _ = select.select(open_fds, [], [], LOOK_SECONDS)
        except (OSError, select.error):
            continue
        for fd in ready:
            chunk = os.read(fd, 65536)
            if chunk:
                chunks[fd].append(chunk)
            else:
                open_fds.remove(fd)
    process.stdout.close()
    process.stderr.close()
    for number, handler in saved.items():
        signal.signal(number, handler)
    return (process.returncode, to_text(b''.join(chunks[out_fd]), errors='surrogate_or_replace'),
            to_text(b''.join(chunks[err_fd]), errors='surrogate_or_replace'))
