#!/usr/bin/python3
"""scripts/only-sanitizer-tracer-failed.py on ctest logs made here: the failed programs are run
again only when each of them failed by LeakSanitizer's tracer crashing at its exit after all its
cases passed, and nothing else was reported: not an AddressSanitizer error, a leak report or
undefined behaviour, before or after the tracer's lines.

Usage: OnlySanitizerTracerFailedTest.py <source root>   (the clone whose script is tested)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "only-sanitizer-tracer-failed.py")

PASSED = ("[==========] 3 tests from 1 test suite ran. (120 ms total)\n"
          "[  PASSED  ] 3 tests.\n")
TRACER = ("Tracer caught signal 11: addr=0x7f0000001000 pc=0x55d1 sp=0x7f00\n"
          "==4242==LeakSanitizer has encountered a fatal error.\n"
          "==4242==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1\n"
          "==4242==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n")
LEAKS = ("==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
         "Direct leak of 24 byte(s) in 1 object(s) allocated from:\n"
         "    #0 0x55d1 in operator new(unsigned long)\n"
         "SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).\n")
ASAN = ("==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x6030 at pc 0x55d1\n"
        "READ of size 8 at 0x6030 thread T3\n"
        "SUMMARY: AddressSanitizer: heap-use-after-free /work/x/tarvex/log/Log.cpp:88:5\n")
UBSAN = "/work/x/tarvex/scene/io/mesh/MeshFileIO.cpp:162:17: runtime error: signed integer overflow\n"
DEADLY = ("AddressSanitizer:DEADLYSIGNAL\n"
          "==4242==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n")
FAILED_CASE = ("[  FAILED  ] DicomImport.FolderCases (812 ms)\n"
               "[==========] 3 tests from 1 test suite ran. (900 ms total)\n"
               "[  PASSED  ] 2 tests.\n[  FAILED  ] 1 test, listed below:\n")
PYTHON_FAIL = "FAIL: test_each_fault_is_placed\nRan 1 test in 0.4s\nFAILED (failures=1)\n"


def write_run(folder, programs):
    """ctest's LastTest.log and LastTestsFailed.log for `programs`: (name, output, failed)."""
    log = [f"Start testing: Dec 14 20:00 UTC\n{'-' * 58}\n"]
    for i, (name, output, _) in enumerate(programs, 1):
        log.append(f"{i}/{len(programs)} Testing: {name}\n{i}/{len(programs)} Test: {name}\n"
                   f'Command: "/work/x/build/test/tests/{name}"\nOutput:\n{"-" * 58}\n'
                   f"[==========] Running 3 tests from 1 test suite.\n{output}"
                   f'<end of output>\nTest time =   1.20 sec\n{"-" * 58}\nTest Failed.\n'
                   f'"{name}" end time: Dec 14 20:00 UTC\n"{name}" time elapsed: 00:00:01\n{"-" * 58}\n\n')
    with open(os.path.join(folder, "LastTest.log"), "w") as f:
        f.write("".join(log))
    with open(os.path.join(folder, "LastTestsFailed.log"), "w") as f:
        f.write("".join(f"{i}:{name}\n" for i, (name, _, failed) in enumerate(programs, 1) if failed))


def verdict(programs):
    with tempfile.TemporaryDirectory() as folder:
        write_run(folder, programs)
        return subprocess.run(["/usr/bin/python3", SCRIPT, folder], capture_output=True).returncode


class OnlyTracerFailed(unittest.TestCase):
    def test_rerun_only_when_the_tracer_is_all_that_failed(self):
        # (what, programs (name, output, failed), rerun)
        rows = [
            ("the tracer after every case passed", [("scene_dicom_import_test", PASSED + TRACER, True)], True),
            ("two programs, each the tracer alone; a passing one beside them",
             [("log_test", PASSED + TRACER, True), ("mesh_test", PASSED, False),
              ("views_test", PASSED + TRACER, True)], True),
            ("a leak report before the tracer", [("log_test", PASSED + LEAKS + TRACER, True)], False),
            ("a leak report after the tracer", [("log_test", PASSED + TRACER + LEAKS, True)], False),
            ("an AddressSanitizer error before the cases ended",
             [("log_test", ASAN + PASSED + TRACER, True)], False),
            ("undefined behaviour reported without halting", [("mesh_test", UBSAN + PASSED + TRACER, True)], False),
            ("a deadly signal and the tracer", [("mesh_test", PASSED + DEADLY + TRACER, True)], False),
            ("the tracer, and a failed case", [("scene_dicom_import_test", FAILED_CASE + TRACER, True)], False),
            ("one program the tracer alone, another a leak report",
             [("log_test", PASSED + TRACER, True), ("mesh_test", PASSED + LEAKS, True)], False),
            ("a leak report alone", [("log_test", PASSED + LEAKS, True)], False),
            ("a program without gtest's lines", [("scripts_fuzz_triage_test", PYTHON_FAIL + TRACER, True)], False),
            ("nothing failed", [("log_test", PASSED, False)], False),
        ]
        for what, programs, rerun in rows:
            with self.subTest(what):
                self.assertEqual(verdict(programs), 0 if rerun else 1)


if __name__ == "__main__":
    unittest.main()
