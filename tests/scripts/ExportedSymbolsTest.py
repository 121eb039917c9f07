#!/usr/bin/python3
"""The dynamic symbol table of libTarvex holds what carries TARVEX_EXPORT and nothing else.

The library is built with hidden visibility, so the launcher, the plug-ins and the tests see
only the marked surface. Should the hidden default be lost (a new folder's target, a flag
dropped from the build), every class and every template instantiated inside the library is
exported again: then the Eigen code the library instantiates and the views' own helpers, which
no plug-in uses, show up here. A class the plug-ins build on must stay exported whole, with its
vtable, type info (dynamic_cast, qobject_cast) and meta-object.

Usage: ExportedSymbolsTest.py <path of libTarvex.so>
"""
import subprocess
import sys


def dynamic_symbols(library):
    """Mangled names of the symbols the library defines in its dynamic symbol table."""
    out = subprocess.run(["/usr/bin/nm", "-D", "--defined-only", library],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def main():
    symbols = dynamic_symbols(sys.argv[1])
    failures = []

    # Classes a plug-in uses whole: the module base it derives from, the scene it reads, a
    # scene item it casts to.
    for name, meaning in [
        ("_ZTV12ModuleWidget", "vtable for ModuleWidget"),
        ("_ZTI12ModuleWidget", "typeinfo for ModuleWidget"),
        ("_ZN12ModuleWidget16staticMetaObjectE", "ModuleWidget::staticMetaObject"),
        ("_ZN5Scene16staticMetaObjectE", "Scene::staticMetaObject"),
        ("_ZTI10MeshObject", "typeinfo for MeshObject"),
    ]:
        if name not in symbols:
            failures.append(f"not exported: {meaning} ({name})")

    # Inside only: Eigen's templates instantiated by the library, and a part the views are
    # made of that nothing outside uses (the guard that makes a view's GL context current).
    hidden_prefixes = [
        ("_ZN5Eigen", "an Eigen instantiation"),
        ("_ZNK5Eigen", "an Eigen instantiation"),
        ("_ZN6glview12ContextGuard", "glview::ContextGuard"),
    ]
    for prefix, meaning in hidden_prefixes:
        leaked = sorted(s for s in symbols if s.startswith(prefix))
        if leaked:
            failures.append(f"exported, but {meaning} is internal: {leaked[0]} and {len(leaked) - 1} more")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
