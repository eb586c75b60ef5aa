"""Writes the type stubs of the compiled module: <package dir>/tandrel.pyi and the py.typed marker.

Usage: make_stubs.py PACKAGE_DIR [NANOBIND_CMAKE_DIR]. The stub generator is nanobind's; when the interpreter has
no nanobind of its own, it is imported from the installation whose CMake files the build used.

The module's classes report "builtins" as their module; the stub generator would take them for aliases of
builtins and drop them, so they are attributed to the module while the stubs are generated.
"""

import importlib
import sys
from pathlib import Path


def import_stubgen(nanobind_cmake_dir: str | None):
    try:
        import nanobind.stubgen
    except ImportError:
        if not nanobind_cmake_dir:
            raise
        # <dir>/nanobind/cmake: the folder that holds the nanobind package is two levels up.
        sys.path.append(str(Path(nanobind_cmake_dir).resolve().parent.parent))
        import nanobind.stubgen
    return nanobind.stubgen.StubGen


def main(package_dir: str, nanobind_cmake_dir: str | None = None) -> None:
    StubGen = import_stubgen(nanobind_cmake_dir)
    pkg = Path(package_dir)
    sys.path.insert(0, str(pkg))
    module = importlib.import_module("tandrel")
    classes = [v for v in vars(module).values() if isinstance(v, type)]
    for cls in classes:
        cls.__module__ = "tandrel"
    try:
        gen = StubGen(module)
        gen.put(module)
        text = gen.get()
    finally:
        for cls in classes:
            cls.__module__ = "builtins"
    (pkg / "tandrel.pyi").write_text(text)
    (pkg / "py.typed").touch()


if __name__ == "__main__":
    main(*sys.argv[1:3])
