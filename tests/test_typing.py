"""What type checkers, IDEs and inspect see: the package's names, its version, mypy on the README's example, and
signatures of static and bound methods."""

import ast
import inspect
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import tandrel
from tandrel import tandrel as compiled

ROOT = Path(__file__).resolve().parent.parent
CLASSES = sorted(name for name, value in vars(compiled).items() if isinstance(value, type))
FUNCTIONS = ["get_threads", "set_threads"]  # of the runtime module


def readme_example():
    text = (ROOT / "README.md").read_text()
    return re.search(r"^## From Python\n.*?^```python\n(.*?)^```", text, re.S | re.M).group(1)


def test_every_class_of_the_compiled_module_is_reexported_by_name():
    # Statically: `from .tandrel import X as X` is what type checkers take for a re-export.
    tree = ast.parse(Path(tandrel.__file__).read_text())
    reexported = {
        a.name
        for node in tree.body
        if isinstance(node, ast.ImportFrom) and node.module == "tandrel" and node.level == 1
        for a in node.names
        if a.asname == a.name
    }
    assert reexported == set(CLASSES)
    assert sorted(tandrel.__all__) == sorted(CLASSES + FUNCTIONS + ["PanicException", "optimize"])
    assert all(getattr(tandrel, name) is getattr(compiled, name) for name in CLASSES)
    runtime = sys.modules["tandrel._runtime"]
    assert all(getattr(tandrel, name) is getattr(runtime, name) for name in FUNCTIONS)


def test_version_is_the_project_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert tandrel.__version__ == tomllib.load(f)["project"]["version"]


@pytest.fixture(scope="module")
def mypy_reports(tmp_path_factory):
    """mypy --strict on the README's example and on a file naming every class: {file name: report lines}."""
    pytest.importorskip("mypy")
    d = tmp_path_factory.mktemp("mypy")
    (d / "readme_example.py").write_text(readme_example())
    (d / "all_names.py").write_text(
        "import tandrel\n"
        f"from tandrel import {', '.join(CLASSES)}, PanicException\n"
        f"classes: list[type] = [{', '.join(CLASSES)}]\n"
        f"qualified: list[type] = [{', '.join('tandrel.' + c for c in CLASSES)}]\n"
        "panic: type[BaseException] = PanicException\n"
        "threads: int = tandrel.get_threads()\n"
        "tandrel.set_threads(threads)\n"
        "version: str = tandrel.__version__\n"
    )
    files = ["readme_example.py", "all_names.py"]
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(d / "cache"), *files],
        cwd=d, capture_output=True, text=True,
    )
    assert done.returncode in (0, 1), done.stderr
    return {f: [line for line in done.stdout.splitlines() if line.startswith(f + ":")] for f in files}


@pytest.mark.parametrize("file", ["readme_example.py", "all_names.py"])
def test_mypy_is_clean(mypy_reports, file):
    assert mypy_reports[file] == []


# ---- inspect.signature ---------------------------------------------------------------------------------------------


def functions_of_the_module():
    """(unbound function, static function or bound method) for every function the module's classes define."""
    out = []
    for name in CLASSES:
        cls = getattr(compiled, name)
        for attr, raw in vars(cls).items():
            kind = type(raw).__name__
            if kind == "nb_func":  # a static method
                out.append(pytest.param(raw, getattr(cls, attr), id=f"{name}.{attr}"))
            elif kind == "nb_method":  # bound to a stand-in: only calling it would check the receiver's type
                out.append(pytest.param(raw, raw.__get__(object(), cls), id=f"{name}().{attr}"))
    return out


@pytest.mark.parametrize("raw, target", functions_of_the_module())
def test_signature_of_every_static_and_bound_method(raw, target):
    text = raw.__text_signature__
    names = [p.strip().split("=")[0] for p in text.strip("()").split(",") if p.strip()]
    names = [n.lstrip("*") for n in names if n not in ("$self", "/", "*")]
    sig = inspect.signature(target)
    assert list(sig.parameters) == names


# The targets are made in the test: objects held by the parameter lists would outlive the module at exit.
@pytest.mark.parametrize(
    "target, expected",
    [
        pytest.param(lambda: tandrel.Gate.from_name, "(name)", id="static"),
        pytest.param(lambda: tandrel.RawECCs.generate,
                     "(evaluator, gates, max_size, *, progress=None, reuse_params=False)", id="static-keyword-only"),
        pytest.param(lambda: tandrel.Gate.from_name("h").__call__, "(*args)", id="bound-varargs"),
        pytest.param(lambda: tandrel.Gate.from_name("h").adjoint, "()", id="bound"),
        pytest.param(lambda: tandrel.Gate.from_name("h").__eq__, "(arg, /)", id="bound-positional"),
        pytest.param(lambda: tandrel.Circ([]).__init__, "(instrs, perm=None)", id="bound-default"),
        pytest.param(lambda: tandrel.Evaluator, "(nqubits, seed=None)", id="class"),
        pytest.param(lambda: tandrel.Evaluator.evaluate, "(self, /, instrs)", id="unbound"),
    ],
)
def test_signatures_read_like_python_ones(target, expected):
    assert str(inspect.signature(target())) == expected


def test_signatures_bind_arguments_as_calls_do():
    sig = inspect.signature(tandrel.Circ([]).__init__)
    assert sig.parameters["perm"].default is None
    assert sig.bind([], perm=(1, 0)).arguments == {"instrs": [], "perm": (1, 0)}
    with pytest.raises(TypeError):
        inspect.signature(tandrel.Gate.from_name("h").__eq__).bind(arg=1)  # positional-only
