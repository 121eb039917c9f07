#!/usr/bin/python3
"""Tells whether every program of ctest's last run that failed did so only because
LeakSanitizer's tracer crashed at the program's exit, after all its cases passed: its output
holds the tracer's message and no other sanitizer report (an AddressSanitizer error, a leak
report, an undefined-behaviour "runtime error", a sanitizer's own failed check), wherever it
stands, and the test framework's line that every case passed.

Usage: only-sanitizer-tracer-failed.py <build>/Testing/Temporary
Exit 0 when so (and at least one program failed), 1 otherwise.
"""
import os
import re
import sys

TRACER = "LeakSanitizer has encountered a fatal error"
# Any report of a fault the tracer's crash would hide: the sanitizers' errors and warnings (a
# leak report is "ERROR: LeakSanitizer: detected memory leaks"), their deadly signals and
# summaries, undefined behaviour reported without halting, a sanitizer's own failed check.
OTHER_REPORT = re.compile(r"(ERROR|WARNING): \w*Sanitizer|\w*Sanitizer:DEADLYSIGNAL|SUMMARY: \w*Sanitizer|"
                          r": runtime error: |Sanitizer CHECK failed")


def outputs(log):
    """The output of each program in ctest's LastTest.log, by name."""
    found, name, lines = {}, None, []
    for line in log.splitlines():
        m = re.match(r'^\d+/\d+ Test: (\S+)$', line)
        if m:
            name, lines = m.group(1), []
            continue
        m = re.match(r'^"(\S+)" end time:', line)
        if m and name == m.group(1):
            found[name] = "\n".join(lines)
            name = None
            continue
        if name:
            lines.append(line)
    return found


def main():
    folder = sys.argv[1]
    try:
        with open(os.path.join(folder, "LastTestsFailed.log")) as f:
            failed = [line.strip().split(":", 1)[1] for line in f if ":" in line]
        with open(os.path.join(folder, "LastTest.log"), errors="replace") as f:
            log = outputs(f.read())
    except OSError:
        return 1
    if not failed:
        return 1
    for name in failed:
        out = log.get(name, "")
        if TRACER not in out or OTHER_REPORT.search(out) or "[  FAILED  ]" in out or "[  PASSED  ]" not in out:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
