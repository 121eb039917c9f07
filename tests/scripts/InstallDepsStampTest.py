#!/usr/bin/python3
"""scripts/install-deps.sh's stamp, with dpkg's record and dpkg-query stood in for: a run asks
dpkg about the packages only when no stamp records the same list and the same record of what is
installed. Nothing is installed; the stand-in reports every package installed.

Usage: InstallDepsStampTest.py <source root>   (the clone whose scripts/install-deps.sh is tested)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "install-deps.sh")

# Every package installed; each query noted in the file the test reads back.
FAKE_DPKG_QUERY = """#!/bin/sh
echo "$*" >>"$QUERY_LOG"
printf 'install ok installed'
"""


class InstallDepsStamp(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.TemporaryDirectory()
        top = self.top.name
        self.bin = os.path.join(top, "bin")
        self.admin = os.path.join(top, "dpkg")
        self.stamps = os.path.join(top, "stamps")
        self.queries = os.path.join(top, "queries")
        os.makedirs(self.bin)
        os.makedirs(self.admin)
        with open(os.path.join(self.bin, "dpkg-query"), "w") as f:
            f.write(FAKE_DPKG_QUERY)
        os.chmod(os.path.join(self.bin, "dpkg-query"), 0o755)
        self.set_status("Package: cmake\nStatus: install ok installed\n")

    def tearDown(self):
        self.top.cleanup()

    def set_status(self, text):
        with open(os.path.join(self.admin, "status"), "w") as f:
            f.write(text)

    def run_script(self, *extra):
        """Runs the script; returns how many packages it asked dpkg about."""
        if os.path.exists(self.queries):
            os.remove(self.queries)
        env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "DPKG_ADMINDIR": self.admin,
            "TARVEX_DEPS_STAMP_DIR": self.stamps,
            "QUERY_LOG": self.queries,
        }
        done = subprocess.run(["bash", SCRIPT, *extra], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("install-deps: all packages present", done.stdout)
        if not os.path.exists(self.queries):
            return 0
        with open(self.queries) as f:
            return len(f.read().splitlines())

    def test_queries_only_when_the_list_or_the_installed_packages_changed(self):
        # Each step runs on what the steps before it left.
        steps = [
            ("fresh: no stamp yet", lambda: None, (), True),
            ("same list, nothing installed since", lambda: None, (), False),
            ("a package added to the list", lambda: None, ("extra-tool",), True),
            ("the longer list again", lambda: None, ("extra-tool",), False),
            ("the first list's stamp is kept", lambda: None, (), False),
            ("a package removed since", lambda: self.set_status("Package: cmake\nStatus: deinstall ok config-files\n"),
             (), True),
            ("nothing changed since", lambda: None, (), False),
        ]
        for name, change, extra, queries in steps:
            with self.subTest(name):
                change()
                asked = self.run_script(*extra)
                if queries:
                    self.assertGreater(asked, 1)
                else:
                    self.assertEqual(asked, 0)

    def test_without_dpkg_record_every_run_checks(self):
        os.remove(os.path.join(self.admin, "status"))
        self.assertGreater(self.run_script(), 1)
        self.assertGreater(self.run_script(), 1)

if __name__ == "__main__":
    unittest.main()
