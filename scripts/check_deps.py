#!/usr/bin/python3
"""Fails when a source file includes something its folder may not depend on.

Every file of tarvex/, plugins/, launcher/ and fuzz/ belongs to a unit (UNITS, by path). A unit
may include its own files, TarvexExport.h, and the units ALLOWED lists for it; and from Qt only
the modules QT lists for it (OpenGL counts as the module "GL", whether it comes from Qt's
QOpenGL* classes or from the GL/ headers). Every include form is read: quotes, angle brackets,
paths relative to the including file, and the custom-widget headers of Designer forms. The few
includes that point against the order are listed one by one in EXCEPTIONS with their reason; a
listed include that no longer exists is reported too, so the list only shrinks.

Usage: check_deps.py [source root]   (default: the clone this script is in)
"""

import fnmatch
import glob
import os
import re
import sys

# ---- units: the first pattern that matches a path (relative to the root) names its unit ----
# "dir/" is the whole folder, "dir/*" its files without subfolders, anything else a glob.
UNITS = [
    ("tarvex/TarvexExport.h", "export"),
    ("tarvex/log/", "log"),
    ("tarvex/files/", "files"),
    ("tarvex/shell/cipher/", "cipher"),
    ("tarvex/shell/modules/", "modules"),
    ("tarvex/shell/datamanager/", "datamanager"),
    ("tarvex/shell/registration/", "shell/registration"),
    ("tarvex/shell/mainwindow/", "mainwindow"),
    ("tarvex/shell/app/", "app"),
    ("tarvex/shell/*", "shell"),
    ("tarvex/scene/math/", "math"),
    ("tarvex/scene/model/", "base"),
    ("tarvex/scene/transforms/", "transforms"),
    ("tarvex/scene/pointsets/", "pointsets"),
    ("tarvex/scene/annotations/", "annotations"),
    ("tarvex/scene/widgets/", "widgets"),
    ("tarvex/scene/images/", "images"),
    # The reader program's picture jobs: Qt's image handlers, in the program alone.
    ("tarvex/scene/io/reader/PictureJob.cpp", "io/pictures"),
    ("tarvex/scene/io/", "io"),
    ("tarvex/scene/loaders/", "loaders"),
    ("tarvex/scene/ui/", "ui"),
    # The Scene, above the item folders, loaders and io.
    ("tarvex/scene/*", "scene"),
    ("tarvex/robotics/kinematics/", "kinematics"),
    # robot/, registration/ and any later robotics folder.
    ("tarvex/robotics/", "robotics"),
    ("tarvex/views/capture/", "capture"),
    ("tarvex/views/drawing/", "drawing"),
    ("tarvex/views/editors/", "editors"),
    ("tarvex/views/image2d/", "image2d"),
    ("tarvex/views/panels/", "panels"),
    # The views themselves: the GL views, gl/, input/, menu/ (one target, whose parts use each
    # other) and any later views folder.
    ("tarvex/views/", "views"),
    ("tarvex/tools/processing/", "processing"),
    # The outside segmentation program's argument list: a pure function (Qt Core).
    ("tarvex/tools/external/", "external"),
    # The tool base, fiducial/, segmentation/ and any later tool folder.
    ("tarvex/tools/", "tools"),
    ("tarvex/data/", "art"),
    ("tarvex/shaders/", "shaders"),
    ("plugins/pelorin/cpd/", "pelorin/cpd"),
    ("plugins/pelorin/icp/", "pelorin/icp"),
    ("plugins/pelorin/worker/", "pelorin/worker"),
    ("plugins/pelorin/", "pelorin"),
    ("plugins/lumetra/trackersim/", "lumetra/trackersim"),
    ("plugins/lumetra/ToolRecords.*", "lumetra/records"),
    ("plugins/lumetra/", "lumetra"),
    ("plugins/brenno/protocol/", "brenno/protocol"),
    ("plugins/brenno/", "brenno"),
    ("launcher/", "launcher"),
    ("fuzz/", "fuzz"),
]
# A folder of tarvex/ that no pattern above names more closely; its files must be placed.
UNPLACED = ("tarvex/",)
# Any other plug-in folder is a plug-in of its own: public headers of Tarvex only.
OTHER_PLUGIN = re.compile(r"^plugins/([^/]+)/")

SCENE = ["log", "math", "base", "transforms", "pointsets", "annotations", "widgets", "images", "io", "loaders",
         "scene"]
READERS = ["log", "math", "base", "transforms", "pointsets", "annotations", "widgets", "images", "io"]
ROBOTICS = ["kinematics", "robotics"]
VIEWS = ["views", "capture", "editors", "image2d", "panels"]
TOOLS = ["tools", "processing", "external"]
# Everything of the library below the shell's main window and modules.
BELOW_SHELL = SCENE + ["ui"] + ROBOTICS + VIEWS + ["drawing"] + TOOLS + ["shell", "cipher"]
LIBRARY_UNITS = BELOW_SHELL + ["modules", "datamanager", "shell/registration", "mainwindow", "app"]
# What a plug-in, the launcher and the plug-ins' own libraries may use of the library: its headers,
# except the views' drawing code, which the items reach through their drawing table only.
PUBLIC = [u for u in LIBRARY_UNITS if u != "drawing"]

ALLOWED = {
    "log": [],
    "files": [],
    "math": [],
    "base": ["log", "files"],
    "transforms": ["log", "math", "base"],
    "pointsets": ["log", "math", "base", "transforms"],
    "annotations": ["log", "math", "base"],
    "widgets": ["log", "math", "base", "transforms", "pointsets"],
    "images": ["log", "math", "base", "annotations"],
    "io": ["log", "math", "base", "pointsets", "annotations", "widgets", "images"],
    "io/pictures": ["log", "math", "base", "pointsets", "annotations", "widgets", "images", "io"],
    "loaders": ["log", "math", "base", "pointsets", "annotations", "widgets", "images", "io"],
    "scene": ["log", "math", "base", "transforms", "pointsets", "annotations", "widgets", "images", "io", "loaders"],
    "ui": SCENE,
    "kinematics": [],
    "robotics": SCENE + ["kinematics"],
    "capture": [],
    "views": SCENE + ROBOTICS + ["capture"],
    "drawing": SCENE + ["views"],
    "editors": SCENE + ROBOTICS + ["views"],
    "image2d": SCENE + ROBOTICS + ["views", "capture", "editors"],
    "panels": SCENE + ROBOTICS + ["views", "editors"],
    "processing": SCENE,
    "tools": SCENE + ROBOTICS + VIEWS + ["processing", "external"],
    "shell": ["log"],
    "cipher": ["log"],
    # The modules and the main window use each other: the main window creates the modules and
    # lists them, and every module docks into the one main window (TarvexGUI::getInstance).
    "modules": BELOW_SHELL + ["mainwindow"],
    "datamanager": BELOW_SHELL + ["modules", "mainwindow"],
    "shell/registration": BELOW_SHELL + ["modules", "mainwindow"],
    "mainwindow": BELOW_SHELL + ["modules", "datamanager", "shell/registration"],
    "app": LIBRARY_UNITS,
    "art": [],
    "shaders": [],
    "pelorin/cpd": [],
    "pelorin/icp": PUBLIC,
    "pelorin/worker": PUBLIC + ["pelorin/icp", "pelorin/cpd"],
    "pelorin": PUBLIC + ["pelorin/icp", "pelorin/cpd", "pelorin/worker"],
    "lumetra/trackersim": [],
    "lumetra/records": ["lumetra/trackersim", "files"],
    "lumetra": PUBLIC + ["lumetra/trackersim", "lumetra/records"],
    "brenno/protocol": [],
    "brenno": PUBLIC + ["brenno/protocol"],
    "launcher": PUBLIC,
    "external": [],
    # The fuzz harness runs the readers alone: no loader threads, no dialogs, no views. The
    # Data Manager's two file readers are compiled into it from their sources (EXCEPTIONS).
    "fuzz": READERS + ROBOTICS + ["cipher", "external", "lumetra/trackersim", "lumetra/records",
                                  "brenno/protocol"],
}
# Units that may include the library's headers only (not its sources).
HEADERS_ONLY = {"pelorin/icp", "pelorin/worker", "pelorin", "lumetra", "brenno", "launcher"}

# Qt modules (and "GL") each unit may include; a unit not listed may use any.
CORE = {"Core"}
WIDGETS = {"Core", "Gui", "Widgets"}
QT = {
    "log": CORE,
    "files": set(),
    "math": set(),
    "base": CORE, "transforms": CORE, "pointsets": CORE, "annotations": CORE, "widgets": CORE,
    "images": CORE, "io": CORE, "loaders": CORE, "scene": CORE,
    "io/pictures": {"Core", "Gui"},
    "ui": WIDGETS,
    "kinematics": set(),
    "robotics": CORE,
    "capture": CORE,
    "processing": CORE,
    "external": CORE,
    "shell": WIDGETS,
    "cipher": CORE,
    "art": {"Core", "Gui"},
    "pelorin/cpd": set(),
    "pelorin/icp": CORE,
    "pelorin/worker": CORE,
    "lumetra/trackersim": set(),
    "lumetra/records": set(),
    "brenno/protocol": {"Core", "Network"},
    "fuzz": CORE,
}

# (including file, included file, reason): includes allowed against the order.
EXCEPTIONS = [
    ("fuzz/ReaderHarness.cpp", "tarvex/shell/datamanager/LabelFileReader.h",
     "the Data Manager's label file reader is fuzzed alone, compiled into the harness from its source"),
    ("fuzz/ReaderHarness.cpp", "tarvex/shell/datamanager/MatrixFile.h",
     "the Data Manager's \"Load Matrix\" reader is fuzzed alone, compiled into the harness from its source"),
    ("tarvex/scene/annotations/Plane.cpp", "tarvex/scene/images/VolumeObject.h",
     "a plane follows the volume it cuts (the volume's box-changed and destroyed signals)"),
    ("tarvex/views/image2d/Composite2DView.cpp", "tarvex/scene/ui/LastDirectory.h",
     "the capture's save dialog starts in the folder all file dialogs share"),
    ("plugins/pelorin/cpd/Nonrigid.cpp", "tarvex/scene/math/UsableCores.h",
     "the kernel product counts the cores of the affinity mask as the library does; the header is "
     "self-contained (no Qt, nothing of Tarvex), so pelorin_cpd still links nothing of Tarvex"),
]

SOURCE_DIRS = ["tarvex", "plugins", "launcher", "fuzz"]
CODE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".inl", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
UI_HEADER = re.compile(r"<header[^>]*>\s*([^<\s]+)\s*</header>")


def unit_of(path):
    """The unit of a root-relative path, None outside the checked folders, "?" when unplaced."""
    for pattern, unit in UNITS:
        if pattern.endswith("/"):
            if path.startswith(pattern):
                return unit
        elif pattern.endswith("/*"):
            folder = pattern[:-1]
            if path.startswith(folder) and "/" not in path[len(folder):]:
                return unit
        elif fnmatch.fnmatchcase(path, pattern):
            return unit
    m = OTHER_PLUGIN.match(path)
    if m:
        return "plugins/" + m.group(1)
    if path.startswith(UNPLACED):
        return "?"
    return None


def allowed_for(unit):
    if unit.startswith("plugins/"):
        return PUBLIC
    return ALLOWED.get(unit, [])


def qt_header_dir():
    override = os.environ.get("TARVEX_QT_HEADERS")
    candidates = [override] if override else sorted(glob.glob("/usr/include/*/qt5")) + ["/usr/include/qt5"]
    for c in candidates:
        if c and os.path.isdir(os.path.join(c, "QtCore")):
            return c
    return None


def qt_modules(qt_dir):
    """Header name (as included) -> module name; "GL" for Qt's OpenGL classes and modules."""
    modules = {}
    for module_dir in sorted(os.listdir(qt_dir)):
        full = os.path.join(qt_dir, module_dir)
        if not module_dir.startswith("Qt") or not os.path.isdir(full):
            continue
        module = module_dir[2:]
        if module in ("OpenGL", "OpenGLExtensions"):
            module = "GL"
        modules[module_dir] = module
        for name in os.listdir(full):
            if os.path.isfile(os.path.join(full, name)):
                kind = "GL" if name.startswith(("QOpenGL", "QGL", "qopengl")) else module
                modules.setdefault(name, kind)
                modules[module_dir + "/" + name] = kind
    return modules


def gl_header(name):
    return name.startswith(("GL/", "GLES", "EGL/", "KHR/")) or name in ("glew.h", "glut.h", "freeglut.h")


class Checker:
    def __init__(self, root, qt_dir):
        self.root = os.path.abspath(root)
        self.qt = qt_modules(qt_dir) if qt_dir else {}
        self.files = []
        for top in SOURCE_DIRS:
            for folder, dirs, names in os.walk(os.path.join(self.root, top)):
                dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                for n in sorted(names):
                    if n.endswith(CODE_SUFFIXES) or n.endswith(".ui"):
                        self.files.append(os.path.relpath(os.path.join(folder, n), self.root))
        self.known = set(self.files)
        # Folders a plug-in's and the harness's targets add to the include path, for their plain
        # "File.h" includes: every folder of the same plug-in (or of fuzz/ and the plug-ins).
        self.by_name = {}
        for f in self.files:
            self.by_name.setdefault(os.path.basename(f), []).append(f)

    def resolve(self, including, name, quoted):
        """The root-relative path an include names, or None when it is not one of ours."""
        candidates = []
        if quoted:
            candidates.append(os.path.join(os.path.dirname(including), name))
        candidates.append(os.path.join("tarvex", name))
        for c in candidates:
            c = os.path.normpath(c)
            if c in self.known:
                return c
        # A plug-in's own libraries add their folders to the include path: look in the same
        # top folder (the plug-in, or fuzz/ for the plug-ins' readers) for a unique match.
        base = os.path.normpath(name)
        if base.startswith(".."):
            return None
        matches = [f for f in self.by_name.get(os.path.basename(base), []) if f == base or f.endswith("/" + base)]
        top = including.split("/")[:2] if including.startswith("plugins/") else including.split("/")[:1]
        near = [m for m in matches if m.split("/")[:len(top)] == top]
        if len(near) == 1:
            return near[0]
        if len(matches) == 1 and not matches[0].startswith("tarvex/"):
            return matches[0]
        return None

    def includes(self, path):
        full = os.path.join(self.root, path)
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if path.endswith(".ui"):
            for m in UI_HEADER.finditer(text):
                yield text.count("\n", 0, m.start()) + 1, '"', m.group(1)
            return
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2).strip()

    def qt_module_of(self, name):
        if gl_header(name):
            return "GL"
        return self.qt.get(name)

    def run(self):
        problems = []
        used = set()
        excepted = {(f, inc): reason for f, inc, reason in EXCEPTIONS}
        for path in self.files:
            unit = unit_of(path)
            if unit is None or unit == "shaders":
                continue
            if unit == "?":
                problems.append(f"{path}: folder not in the table of scripts/check_deps.py")
                continue
            allowed = set(allowed_for(unit)) | {unit, "export"}
            qt_allowed = QT.get(unit)
            headers_only = unit in HEADERS_ONLY or unit.startswith("plugins/")
            for number, form, name in self.includes(path):
                where = f"{path}:{number} includes {form}{name}{'>' if form == '<' else form}"
                target = self.resolve(path, name, form == '"')
                if target is None:
                    module = self.qt_module_of(name)
                    if module is not None and qt_allowed is not None and module not in qt_allowed:
                        what = "OpenGL" if module == "GL" else f"Qt {module}"
                        permitted = ", ".join(sorted("OpenGL" if m == "GL" else "Qt " + m for m in qt_allowed))
                        problems.append(f"{where}: {what} is not allowed in {unit} "
                                        f"(it may use {permitted or 'no Qt and no OpenGL'})")
                    continue
                to = unit_of(target)
                if to is None:
                    continue
                if to == "?":
                    problems.append(f"{where}: {target} is in a folder not in the table of scripts/check_deps.py")
                    continue
                if to in allowed:
                    if headers_only and to != unit and target.startswith("tarvex/") and not target.endswith(
                            (".h", ".hh", ".hpp", ".hxx")):
                        problems.append(f"{where}: a plug-in may use the library's public headers only")
                    continue
                if (path, target) in excepted:
                    used.add((path, target))
                    continue
                if headers_only and to in LIBRARY_UNITS:
                    problems.append(f"{where}: a plug-in may use the library's public headers only "
                                    f"({to} is not one of them)")
                else:
                    problems.append(f"{where}: {unit} may not depend on {to}")
        for f, inc, _ in EXCEPTIONS:
            if (f, inc) not in used:
                problems.append(f"listed exception no longer found, remove it: {f} -> {inc}")
        return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    qt_dir = qt_header_dir()
    if qt_dir is None:
        print("check-deps: Qt 5 headers not found (set TARVEX_QT_HEADERS); run scripts/install-deps.sh",
              file=sys.stderr)
        return 2
    problems = Checker(root, qt_dir).run()
    for p in problems:
        print(f"check-deps: {p}", file=sys.stderr)
    if problems:
        print("check-deps: includes against the folder order (see the README's layout table and "
              "scripts/check_deps.py)", file=sys.stderr)
        return 1
    print("check-deps: includes follow the folder order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
