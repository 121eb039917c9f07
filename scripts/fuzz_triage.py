#!/usr/bin/python3
"""Tells where a fault a fuzz target reported lies: in the system's libraries or in our code.

Usage: fuzz_triage.py <root of the clone> <log of the target>
Prints "library: <frame>" (exit 0) or "ours: <frame>" (exit 1).

The fault's place is the first frame of its stack (or the file of an undefined-behaviour report)
that is neither the sanitizers' nor libFuzzer's nor the C and C++ runtime's: a frame in a
shared library under /usr/lib is the library's; a frame in a file of the clone, or one that
cannot be placed, is ours. A frame in a header under /usr/include is a library's template
compiled into whatever called it: it belongs to the first frame below it that is not in such a
header (ours when that is our code: the fault is in how we call it). A broken reader contract
(the harness's own check) is always ours.

A leak report is placed by each of its direct leaks (an indirect leak is held by a direct one):
it is the library's only when every direct leak is placed in a library, and the verdict then
reads "library: a leak, ..." (fuzz.sh asks less of a leak's replay: the memory ends with the
reader program's process, and the file may well read).
"""
import os
import re
import sys

RUNTIME_FUNCTIONS = re.compile(
    r"^(__asan|__sanitizer|__interceptor|__ubsan|__lsan|__msan|__tsan|__cxa_|__gxx_|__GI_|__libc|__assert|"
    r"__assert_fail|abort|raise|gsignal|malloc|calloc|realloc|free|operator new|operator delete|memcpy|memmove|"
    r"memset|memcmp|strlen|strcmp|strncmp|fuzzer::|LLVMFuzzer|std::|__gnu_cxx::|__cxxabiv1|_start|main$)")
RUNTIME_PLACES = re.compile(r"(libc\.so|libc-|libstdc\+\+|libgcc|ld-linux|libm\.so|/clang/|compiler-rt|"
                            r"/usr/include/c\+\+/|/bits/|libFuzzer|sanitizer_common|/libpthread)")
FRAME = re.compile(r"^\s*#\d+\s+0x[0-9a-f]+\s+(?P<rest>.*)$")
BUILD_ID = re.compile(r"\s*\(BuildId: [0-9a-f]+\)\s*$")
MODULE = re.compile(r"\((?P<module>[^()]*\+0x[0-9a-f]+)\)$")
UBSAN = re.compile(r"^(?P<file>[^\s:]+):\d+:\d+: runtime error:")


def split_frame(rest):
    """The function and the place of a stack frame's text after its address. The place is a
    module with an offset in parentheses, or a source file with its line: the last thing on the
    line. Function names can hold parentheses and blanks themselves (template arguments)."""
    rest = BUILD_ID.sub("", rest).rstrip()
    m = MODULE.search(rest)
    if m:
        place, head = "(" + m.group("module") + ")", rest[:m.start()].strip()
    else:
        parts = rest.rsplit(None, 1)
        place, head = parts[-1], (parts[0] if len(parts) > 1 else "")
    func = head[3:].strip() if head.startswith("in ") else head
    return func, place


def place_owner(place, root):
    where = place.strip("()")
    path = where.split(":")[0].split("+")[0]
    if path.startswith(root):
        return "ours"
    if path.startswith("/usr/include"):
        return "header"
    if path.startswith("/usr/lib") or path.startswith("/lib"):
        return "library"
    return "ours"


def place_by_stack(lines, start, root):
    """(owner, text) of the first frame from lines[start] on that places the fault; a frame in
    a library header is placed by the frame that called it."""
    header = None
    for line in lines[start:]:
        m = FRAME.match(line)
        if not m:
            continue
        func, place = split_frame(m.group("rest"))
        if RUNTIME_FUNCTIONS.match(func) or RUNTIME_PLACES.search(place):
            continue
        # The C library's own frames name its sources relative to its build (nptl/..., stdlib/...).
        if not place.startswith("(") and not place.startswith("/"):
            continue
        owner = place_owner(place, root)
        if owner == "header":
            header = header or f"{func} {place}"
            continue
        text = f"{func} {place}"
        return owner, (f"{header}, called from {text}" if header else text)
    if header:
        return "ours", f"{header}, called from no frame that places it"
    return "ours", "no frame to place the fault by"


def place_leaks(lines, start, root):
    """(owner, text) of a LeakSanitizer report from lines[start] on: ours as soon as one direct
    leak is ours (or is placed by nothing), else the library's, named by its first direct leak."""
    first = None
    for i in range(start, len(lines)):
        if not lines[i].startswith("Direct leak"):
            continue
        # The leak's stack ends at the first line that is no frame.
        end = i + 1
        while end < len(lines) and FRAME.match(lines[end]):
            end += 1
        owner, where = place_by_stack(lines[i + 1:end], 0, root)
        if owner != "library":
            return owner, f"a leak, allocated in {where}"
        first = first or where
    if first is None:
        return "ours", "a leak report without a direct leak"
    return "library", f"a leak, allocated in {first}"


def main():
    root, log = os.path.realpath(sys.argv[1]) + "/", sys.argv[2]
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    if any("reader contract broken" in line for line in lines):
        print("ours: the reader contract was broken")
        return 1
    for i, line in enumerate(lines):
        m = UBSAN.match(line)
        if m:
            owner = place_owner(os.path.realpath(m.group("file")), root)
            if owner == "header":
                # Placed by the stack printed below the report.
                owner, where = place_by_stack(lines, i + 1, root)
                print(f"{owner}: {line.strip()} ({where})")
            else:
                print(f"{owner}: {line.strip()}")
            return 0 if owner == "library" else 1
    for i, line in enumerate(lines):
        if "ERROR: LeakSanitizer: detected memory leaks" in line:
            owner, where = place_leaks(lines, i + 1, root)
            print(f"{owner}: {where}")
            return 0 if owner == "library" else 1
        if re.search(r"ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|deadly signal", line):
            owner, where = place_by_stack(lines, i, root)
            print(f"{owner}: {where}")
            return 0 if owner == "library" else 1
    print("ours: no frame to place the fault by")
    return 1


if __name__ == "__main__":
    sys.exit(main())
