#!/usr/bin/env python3
"""The end-to-end runner leaves no case folder behind, also after a failing
case, unless TRELVO_KEEP_CASE_DIRS asks it to keep them.

Usage: cleanup_test.py path/to/trelvo

The failing run is the usage case with the real tool behind a prefix that
throws its output away, so that the comparison fails.
"""

import os
import subprocess
import sys
import tempfile
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
TRELVO = None


class CaseFolders(unittest.TestCase):
    def run_case(self, work_dir, tool_prefix, keep):
        env = dict(os.environ)
        env.pop("TRELVO_KEEP_CASE_DIRS", None)
        if keep:
            env["TRELVO_KEEP_CASE_DIRS"] = "1"
        command = [sys.executable, RUN, "--trelvo", TRELVO, "--signature", "S" * 16,
                   "--work-dir", work_dir, "usage"]
        if tool_prefix:
            command.insert(2, "--tool-prefix=" + tool_prefix)
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)

    def test_a_folder_stays_only_when_asked(self):
        # (a prefix that makes the case fail or none; whether to keep; the
        #  status the case must end with)
        cases = {
            "passed": ("", False, 0),
            "failed": ("sh -c '\"$0\" \"$@\" >/dev/null'", False, 1),
            "failed, kept": ("sh -c '\"$0\" \"$@\" >/dev/null'", True, 1),
        }
        for name, (prefix, keep, status) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as work_dir:
                result = self.run_case(work_dir, prefix, keep)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                left = os.listdir(work_dir)
                if not keep:
                    self.assertEqual(left, [], result.stdout)
                    continue
                self.assertEqual(len(left), 1, left)
                self.assertIn("files kept in %s" % os.path.join(work_dir, left[0]),
                              result.stdout)


def main():
    global TRELVO
    if len(sys.argv) != 2:
        sys.stderr.write("usage: %s path/to/trelvo\n" % sys.argv[0])
        return 2
    TRELVO = os.path.abspath(sys.argv[1])
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
