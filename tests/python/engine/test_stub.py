"""The hand-written type stub agrees with the runtime docstrings."""

import ast
import pathlib

import filmstack

STUB = pathlib.Path(__file__).resolve().parents[3] / "src" / "bindings" / "filmstack.pyi"


def rendered(fn: ast.FunctionDef, cls: str) -> str:
    args = []
    for a in fn.args.args:
        ann = f"filmstack.{cls}" if a.arg == "self" else ast.unparse(a.annotation)
        args.append(f"{a.arg}: {ann}")
    return f"{fn.name}({', '.join(args)}) -> {ast.unparse(fn.returns)}\n"


def test_stub_matches_runtime():
    tree = ast.parse(STUB.read_text())
    assert ast.get_docstring(tree) == filmstack.__doc__
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    assert list(classes) == ["result", "core"]
    fields = [n.target.id for n in classes["result"].body if isinstance(n, ast.AnnAssign)]
    assert fields == [k for k, v in vars(filmstack.result).items() if isinstance(v, property)]
    methods = {n.name: n for n in classes["core"].body if isinstance(n, ast.FunctionDef)}
    assert list(methods) == ["__init__", "version", "calc_coherent", "calc_incoherent"]
    for name in ("__init__", "calc_coherent", "calc_incoherent"):
        assert rendered(methods[name], "core") == getattr(filmstack.core, name).__doc__
    assert isinstance(filmstack.core.version, property)
    stub_names = {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    assert stub_names == {"__version__"}


def test_engine_stub_matches_runtime():
    from filmstack_tools import _engine

    path = pathlib.Path(__file__).resolve().parents[3] / "python" / "filmstack_tools" / "_engine.pyi"
    tree = ast.parse(path.read_text())
    assert ast.get_docstring(tree) == _engine.__doc__
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    runtime = sorted(n for n in dir(_engine) if not n.startswith("_"))
    assert sorted(functions) == runtime
    for name, fn in functions.items():
        given = fn.args.args
        defaults = [None] * (len(given) - len(fn.args.defaults)) + list(fn.args.defaults)
        args = ", ".join(f"{a.arg}: {ast.unparse(a.annotation)}"
                         + ("" if v is None else f" = {ast.unparse(v)}")
                         for a, v in zip(given, defaults))
        signature = f"{name}({args}) -> {ast.unparse(fn.returns)}"
        assert getattr(_engine, name).__doc__ == f"{signature}\n\n{ast.get_docstring(fn)}\n"
