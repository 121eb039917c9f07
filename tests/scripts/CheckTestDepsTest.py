#!/usr/bin/python3
"""scripts/check-test-deps.py on small source trees made here: a tree whose tests use only what
its install script brings passes; a tree that uses a Python module or a program that script does
not bring fails and names it.

Usage: CheckTestDepsTest.py <source root>   (the clone whose scripts/check-test-deps.py is tested)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-test-deps.py")

# The install list of the made trees: python3-numpy and xauth, nothing else of the machine's.
INSTALL = "PACKAGES=(\n  # what the checkers use\n  python3-numpy xauth\n)\n"
BENCH = "bench_packages=(\n  python3-open3d\n)\n"

CLEAN = {
    "scripts/install-deps.sh": INSTALL,
    "scripts/bench.sh": BENCH,
    "tests/checker.py": "import numpy as np\nimport os, sys\n",
    # A Python snippet inside a C++ test, and a program it starts.
    "tests/ReadBackTest.cpp": 'const char* script = "import numpy\\nprint(numpy.pi)\\n";\n'
                              'void run() { process.start(QStringLiteral("/usr/bin/xauth"), {}); }\n'
                              '// a message, not Python: "import failed"\n',
    # A benchmark may use the benchmark-only peers bench.sh installs, even where absent here.
    "bench/peer.py": "import open3d\n",
}


def write_tree(top, files):
    for rel, text in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def check(files):
    with tempfile.TemporaryDirectory() as top:
        write_tree(top, files)
        run = subprocess.run(["/usr/bin/python3", SCRIPT, top], capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


class CheckTestDeps(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = check(CLEAN)
        self.assertEqual(code, 0, out)

    def test_each_fault_fails_with_its_reason(self):
        # (what, file, text, words the failure must name)
        rows = [
            ("a module no package brings", "tests/checker2.py", "import tarvex_no_such_module\n",
             ["tarvex_no_such_module", "not installed"]),
            ("a module of a package the list lacks", "tests/Snippet.cpp",
             'const char* s = "import scipy.ndimage\\n";\n', ["'scipy'", "python3-scipy"]),
            ("a program of a package the list lacks", "tests/Runner.cpp",
             'void run() { process.start(QStringLiteral("/usr/bin/Xvfb"), {}); }\n', ["'Xvfb'", "'xvfb'"]),
            ("a program that is nowhere", "tests/Missing.cpp",
             'void run() { process.start(QStringLiteral("/usr/bin/tarvex-no-such-program"), {}); }\n',
             ["tarvex-no-such-program", "not installed"]),
            ("a benchmark-only peer used by a test", "tests/peer.py", "import open3d\n", ["open3d"]),
        ]
        for what, rel, text, words in rows:
            with self.subTest(what):
                code, out = check(dict(CLEAN, **{rel: text}))
                self.assertNotEqual(code, 0, out)
                for word in words:
                    self.assertIn(word, out)


if __name__ == "__main__":
    unittest.main()
