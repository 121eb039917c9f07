#!/usr/bin/python3
"""Fails when a test, fuzz seed generator or benchmark script uses a Python module or a program
that no package installed by scripts/install-deps.sh brings along.

A machine set up by hand can hold packages a fresh one lacks; a test that imports such a
module then fails deep inside the suite, minutes into the build. This check runs before the
build and names the module or program and the package it came from instead.

What it reads, under tests/, fuzz/ and bench/:
  - Python statements `import a, b as c` and `from a import b`, in .py files and in the
    Python snippets that the C++ tests hand to /usr/bin/python3 (string literals, with their
    "\\n" escapes taken as line breaks);
  - programs the C++ tests start: QProcess::start's program, the first word of a command line
    given to runCommand/std::system/popen, and every word in command position of a shell
    line (start, after `$(`, `|`, `&&`, `;`) that names an installed program;
  - absolute program paths ("/usr/bin/...").

Allowed are the packages install-deps.sh lists, everything they depend on (recursively,
through Depends and Pre-Depends), and Debian's essential set. Benchmark files may also use
the benchmark-only packages that scripts/bench.sh installs.

Usage: scripts/check-test-deps.py [source root]
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SCANNED = ("tests", "fuzz", "bench")
SOURCE_SUFFIXES = (".cpp", ".h", ".py", ".sh", ".cmake")

# Words in command position that are shell syntax or builtins, not programs.
SHELL_WORDS = {"cd", "echo", "export", "set", "exit", "read", "test", "true", "false", "if", "then",
               "else", "fi", "for", "do", "done", "while", "case", "esac", "exec", "eval", "source"}


def read_package_list(script, variable):
    """The package names of a bash array `variable=( ... )` in `script`, comments dropped."""
    text = open(os.path.join(ROOT, "scripts", script), encoding="utf-8").read()
    match = re.search(variable + r"=\(\s*\n(.*?)\n\)", text, re.S)
    if not match:
        match = re.search(r"for p in ([^;]+);", text)
        return set(match.group(1).split()) if match else set()
    names = set()
    for line in match.group(1).splitlines():
        names.update(line.split("#", 1)[0].split())
    return names


def installed_graph():
    """Installed packages: name -> (dependency alternatives, provided names, essential)."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${Status}\t${Essential}\t${Pre-Depends}\t${Depends}\t${Provides}\n"],
        capture_output=True, text=True, check=True).stdout
    graph, provides = {}, {}
    for line in out.splitlines():
        name, status, essential, predepends, depends, provided = (line.split("\t") + [""] * 6)[:6]
        if "install ok installed" not in status:
            continue
        alternatives = []
        for field in (predepends, depends):
            for clause in filter(None, (c.strip() for c in field.split(","))):
                alternatives.append([re.split(r"[\s(:]", a.strip())[0] for a in clause.split("|")])
        graph[name] = (alternatives, essential == "yes")
        for p in filter(None, (p.strip() for p in provided.split(","))):
            provides.setdefault(re.split(r"[\s(:]", p)[0], []).append(name)
    return graph, provides


def closure(roots, graph, provides):
    seen, stack = set(), list(roots)
    while stack:
        name = stack.pop()
        for real in [name] + provides.get(name, []):
            if real in seen or real not in graph:
                continue
            seen.add(real)
            for alternatives in graph[real][0]:
                stack.extend(alternatives)
    return seen


SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def owners(paths):
    """path -> the package that installed it (or the link's target, or its merged-/usr twin)."""
    candidates = {}
    for path in paths:
        alternatives = [path, os.path.realpath(path)]
        for a in list(alternatives):
            if a.startswith("/usr/bin/") or a.startswith("/usr/sbin/"):
                alternatives.append(a[4:])
            elif a.startswith("/bin/") or a.startswith("/sbin/"):
                alternatives.append("/usr" + a)
        candidates[path] = alternatives
    everything = sorted({a for alts in candidates.values() for a in alts})
    result = subprocess.run(["dpkg", "-S"] + everything, capture_output=True, text=True) if everything else None
    found = {}
    for line in (result.stdout.splitlines() if result else []):
        package, _, file = line.partition(": ")
        if "diversion" in line:
            continue
        found.setdefault(file.strip(), package.split(",")[0].split(":")[0].strip())
    return {path: next((found[a] for a in alts if a in found), None) for path, alts in candidates.items()}


def literals_and_lines(text):
    """C++ string literals (raw ones too) with "\\n" taken as line breaks, and the file's lines."""
    pieces = [m.group(1) for m in re.finditer(r'R"\((.*?)\)"', text, re.S)]
    without_raw = re.sub(r'R"\((.*?)\)"', "", text, flags=re.S)
    pieces += [m.group(1) for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"', without_raw)]
    return [p.replace("\\n", "\n") for p in pieces]


IMPORT = re.compile(r"^\s*(?:import\s+([\w.]+(?:\s+as\s+\w+)?(?:\s*,\s*[\w.]+(?:\s+as\s+\w+)?)*)\s*(?:;|$)"
                    r"|from\s+([\w.]+)\s+import\s)", re.M)


def python_modules(snippet, whole_file=False):
    """Modules imported by `snippet`. In a C++ literal a statement counts only when a line break
    or ';' ends it, so that a message such as "import failed" is not taken for Python."""
    modules = set()
    statements = re.split(r"[;\n]", snippet)
    if not whole_file:
        statements = statements[:-1]
    for statement in statements:
        m = IMPORT.match(statement + "\n")
        if not m:
            continue
        if m.group(1):
            for part in m.group(1).split(","):
                modules.add(part.split()[0].split(".")[0])
        elif m.group(2) and not m.group(2).startswith("."):
            modules.add(m.group(2).split(".")[0])
    return modules


def shell_statements(text):
    """The C++ statements that hand a command line to the shell: runCommand, std::system and
    popen calls, and the command strings put together for them (`cmd`, `command` ...)."""
    return [m.group(0) for m in re.finditer(
        r"(?:\brunCommand\s*\(|\bsystem\s*\(|\bpopen\s*\(|std::string\s+(?:cmd|command\w*)\s*=)[^;]*;",
        text)]


def command_words(literal):
    words = set()
    for m in re.finditer(r"(?:^|\$\(|\|\||&&|[|;`])\s*([A-Za-z_][\w.+-]*)(?=\s|$|\))", literal):
        words.add(m.group(1))
    return words


def main():
    graph, provides = installed_graph()
    essential = {name for name, (_, is_essential) in graph.items() if is_essential}
    listed = read_package_list("install-deps.sh", "PACKAGES")
    bench_listed = read_package_list("bench.sh", "bench_packages")
    allowed = closure(listed | essential, graph, provides)
    allowed_bench = closure(listed | essential | bench_listed, graph, provides)
    stdlib = set(sys.stdlib_module_names)

    modules, programs, required_programs = {}, {}, {}
    for folder in SCANNED:
        for base, _, files in os.walk(os.path.join(ROOT, folder)):
            for f in files:
                if not f.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(base, f)
                rel = os.path.relpath(path, ROOT)
                text = open(path, encoding="utf-8", errors="replace").read()
                snippets = [text] if f.endswith(".py") else literals_and_lines(text)
                for s in snippets:
                    for mod in python_modules(s, f.endswith(".py")):
                        modules.setdefault(mod, set()).add(rel)
                if f.endswith((".cpp", ".h")):
                    for statement in shell_statements(text):
                        for lit in literals_and_lines(statement):
                            for word in command_words(lit):
                                programs.setdefault(word, set()).add(rel)
                    for m in re.finditer(r'start\(\s*QStringLiteral\("([^"]+)"', text):
                        required_programs.setdefault(os.path.basename(m.group(1)), set()).add(rel)
                    for m in re.finditer(r'"(/usr/(?:s?bin|local/bin)/[\w.+-]+)"', text):
                        required_programs.setdefault(os.path.basename(m.group(1)), set()).add(rel)

    failures = []
    to_judge = []  # (kind, name, users, path)

    # Modules are resolved by Debian's interpreter, the one the tests run.
    for mod, users in sorted(modules.items()):
        if mod in stdlib or mod == "__future__":
            continue
        probe = subprocess.run(["/usr/bin/python3", "-c",
                                "import importlib.util,sys\n"
                                "s=importlib.util.find_spec(sys.argv[1])\n"
                                "print(s.origin if s and s.origin and s.origin!='built-in' else "
                                "(list(s.submodule_search_locations)[0] if s and s.submodule_search_locations else ''))",
                                mod], capture_output=True, text=True)
        location = probe.stdout.strip()
        if not location:
            if all(u.startswith("bench/") for u in users) and "python3-" + mod in bench_listed:
                continue  # a benchmark-only peer that scripts/bench.sh installs
            failures.append(f"python module '{mod}' (used by {', '.join(sorted(users))}) is not installed: "
                            "add its Debian package (python3-...) to scripts/install-deps.sh")
            continue
        to_judge.append(("python module", mod, users, location))

    for prog, users in sorted(required_programs.items()):
        if prog in SHELL_WORDS:
            continue
        where = shutil.which(prog, path=SYSTEM_PATH)
        if not where:
            failures.append(f"program '{prog}' (used by {', '.join(sorted(users))}) is not installed: "
                            "add its Debian package to scripts/install-deps.sh")
            continue
        to_judge.append(("program", prog, users, where))

    for prog, users in sorted(programs.items()):
        if prog in SHELL_WORDS or prog in required_programs:
            continue
        where = shutil.which(prog, path=SYSTEM_PATH)
        if where:  # otherwise not a program here: a word of some other text
            to_judge.append(("program", prog, users, where))

    packages = owners([path for *_, path in to_judge])
    if os.environ.get("CHECK_TEST_DEPS_VERBOSE"):
        for kind, name, _, path in to_judge:
            print(f"  {kind} {name}: {path} ({packages[path]})")
    for kind, name, users, path in to_judge:
        package = packages[path]
        pool = allowed_bench if all(u.startswith("bench/") for u in users) else allowed
        if package is None:
            failures.append(f"{kind} '{name}' (used by {', '.join(sorted(users))}) belongs to no Debian package")
        elif package not in pool:
            failures.append(f"{kind} '{name}' (used by {', '.join(sorted(users))}) comes from package "
                            f"'{package}', which scripts/install-deps.sh does not install")

    if failures:
        for line in failures:
            print("check-test-deps: " + line, file=sys.stderr)
        return 1
    print(f"check-test-deps: the {len(to_judge)} python modules and programs the tests use come from "
          "packages scripts/install-deps.sh installs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
