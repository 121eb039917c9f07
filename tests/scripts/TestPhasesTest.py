#!/usr/bin/python3
"""scripts/test-phases.sh, the phases and exit trap of scripts/test.sh, in small scripts made
here: a run exits with the status of its failing phase (also after a build was started in the
background, which the trap then stops), a failing background build fails its phase, and a run
where all passes exits 0 with every phase's time printed.

Usage: TestPhasesTest.py <source root>
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
LIBRARY = os.path.join(ROOT, "scripts", "test-phases.sh")

# A CMake project without a compiler whose only build step runs the given shell command.
PROJECT = """cmake_minimum_required(VERSION 3.16)
project(background NONE)
add_custom_target(step ALL COMMAND sh -c "{command}" VERBATIM)
"""


class TestPhases(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def background_dir(self, command, name="build"):
        """Configures a build folder whose build runs `command` (@ is the test's folder)."""
        source = os.path.join(self.tmp.name, name + "-src")
        build = os.path.join(self.tmp.name, name)
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(command=command.replace("@", self.tmp.name)))
        subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return build

    def run_script(self, body):
        script = os.path.join(self.tmp.name, "run.sh")
        with open(script, "w") as f:
            f.write("set -euo pipefail\njobs=2\nsource '%s'\nphases_begin\n" % LIBRARY)
            f.write(textwrap.dedent(body))
        return subprocess.run(["bash", script], capture_output=True, text=True, timeout=120)

    def test_exit_status_is_the_failing_phase(self):
        cases = [
            ("first phase fails", 'phase "one" false\nphase "two" true\n', 1),
            ("later phase fails", 'phase "one" true\nphase "two" bash -c "exit 3"\n', 3),
            ("script fails between phases", 'phase "one" true\nexit 4\n', 4),
        ]
        for name, body, status in cases:
            with self.subTest(name):
                result = self.run_script(body)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn("phase times (2 cores)", result.stdout)
                if status != 4:
                    self.assertRegex(result.stdout, r"(one|two) +failed after \d+:\d\d")

    def test_failure_after_background_start_fails_and_stops_the_build(self):
        # The build writes its shell's pid, then waits long: the trap must end it.
        build = self.background_dir("echo $$ > @/build.pid; sleep 60")
        result = self.run_script(f"""
            start_background_builds '{build}'
            for _ in $(seq 100); do [ -s '{self.tmp.name}/build.pid' ] && break; sleep 0.1; done
            phase "tests" false
            phase "never" true
            """)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"tests +failed after")
        self.assertNotIn("never", result.stdout)
        with open(os.path.join(self.tmp.name, "build.pid")) as f:
            pid = int(f.read())
        for _ in range(50):
            if not os.path.exists(f"/proc/{pid}"):
                break
            time.sleep(0.1)
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "the background build still runs")

    def test_background_build_result(self):
        cases = [
            ("passes", "echo built", 0),
            ("fails", "echo broken step; exit 7", 1),
        ]
        for name, command, status in cases:
            with self.subTest(name):
                build = self.background_dir(command, name)
                result = self.run_script(f"""
                    start_background_builds '{build}'
                    phase "tests" true
                    phase "background (rest)" finish_background_build '{build}' "background build"
                    phase "after" true
                    """)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn("background build: 0:", result.stdout)
                if status:
                    self.assertIn("broken step", result.stdout)  # the log's tail is shown
                    self.assertIn("background build failed", result.stderr)
                    self.assertRegex(result.stdout, r"background \(rest\) +failed after")
                else:
                    self.assertRegex(result.stdout, r"after +0:0\d")
                self.assertRegex(result.stdout, r"total +\d+:\d\d")

    def test_scratch_folders_are_private_and_gone_at_the_end(self):
        # Whatever way the run ends, its folders in memory must not outlive it.
        for name, last, status in [("passes", "true", 0), ("fails", "false", 1)]:
            with self.subTest(name):
                listing = os.path.join(self.tmp.name, name + ".txt")
                result = self.run_script(f"""
                    scratch_folder first tarvex-phases-test
                    scratch_folder second tarvex-phases-test
                    touch "$first/file"
                    printf '%s\\n%s\\n' "$first" "$second" > '{listing}'
                    phase "last" {last}
                    """)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                with open(listing) as f:
                    folders = f.read().split()
                self.assertEqual(len(set(folders)), 2, folders)
                for folder in folders:
                    self.assertRegex(os.path.basename(folder), r"^tarvex-phases-test\.")
                    self.assertFalse(os.path.exists(folder), folder + " is left behind")


    def test_private_display_leaves_the_phases_trap_in_place(self):
        # Starting a display after the phases' trap is set must neither replace that trap (the
        # run would end without its summary and status) nor outlive the run.
        display = os.path.join(ROOT, "scripts", "display.sh")
        pid_file = os.path.join(self.tmp.name, "xvfb.pid")
        result = self.run_script(f"""
            source '{display}'
            unset DISPLAY
            ensure_display
            echo "$TARVEX_XVFB_PID" > '{pid_file}'
            phase "tests" false
            """)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"tests +failed after")
        with open(pid_file) as f:
            pid = int(f.read())
        for _ in range(50):
            if not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z":
                break
            time.sleep(0.1)
        alive = os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z"
        self.assertFalse(alive, "the private Xvfb outlived the run")

if __name__ == "__main__":
    unittest.main()
