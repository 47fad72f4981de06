"""The package's rooms import one way: every import (at module level, in a
function, or for type checking only) goes to a lower floor or, within a
room, to a module that does not import back; nothing imports the commands.
Parsed from the sources, so the rule is checked, not remembered."""

from __future__ import annotations

import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "filmstack_tools"

# Floors, lowest first. A module may import from its own floor's room (the
# graph inside a room stays acyclic) and from lower floors only.
FLOORS = {
    "ground": 0,        # errors, _types, _optional, units, colour
    "engine": 1,        # the native calls and the conventions (with _engine)
    "materials": 2,
    "stack": 3,
    "integrations": 4,  # PyTorch, Dask
    "analysis": 5,
    "plots": 6,
    "characterisation": 7,
    "design": 8,
    "manufacturing": 9,
    "facade": 10,       # the package's own names and the public module paths
    "apps": 11,         # commands and the web page: nothing imports them
}
GROUND = {"errors", "_types", "_optional", "units", "colour"}
FACADE = {"torch", "distributed"}
# Lines above which a module needs a reason in its opening docstring.
MAX_LINES = 800


def modules() -> dict[str, pathlib.Path]:
    out = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join(parts)] = path
    return out


def room(name: str) -> str:
    """The room (floor name) of a module of the package."""
    parts = name.split(".")
    if len(parts) == 1 or parts[-1] == "__main__" or parts[1] in ("apps", "web"):
        return "facade" if len(parts) == 1 else "apps"
    if parts[1] in GROUND:
        return "ground"
    if parts[1] == "_engine":
        return "engine"
    if parts[1] in FACADE:
        return "facade"
    return parts[1]


def imports(name: str, path: pathlib.Path, known: set[str]) -> list[tuple[int, str]]:
    """(line, module) of every import of the package in a module."""
    tree = ast.parse(path.read_text(), filename=str(path))
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    out = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            out += [(node.lineno, a.name) for a in node.names
                    if a.name.split(".")[0] == "filmstack_tools"]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[: len(base) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            if target.split(".")[0] != "filmstack_tools":
                continue
            for alias in node.names:
                sub = f"{target}.{alias.name}"
                out.append((node.lineno, sub if sub in known or sub.endswith("._engine")
                            else target))
    return out


def graph() -> dict[str, list[tuple[int, str]]]:
    mods = modules()
    known = set(mods)
    return {name: imports(name, path, known) for name, path in mods.items()}


def test_every_room_has_a_floor():
    unknown = sorted({room(m) for m in modules()} - set(FLOORS))
    assert not unknown, f"modules in rooms without a floor: {unknown}"


def test_imports_run_down_the_floors():
    wrong = []
    for name, edges in graph().items():
        for line, target in edges:
            src, dst = room(name), room(target)
            if FLOORS[dst] > FLOORS[src] or (FLOORS[dst] == FLOORS[src] and dst != src):
                wrong.append(f"{modules()[name].relative_to(PACKAGE.parent)}:{line}: {name} "
                             f"({src}) imports {target} ({dst})")
            elif dst == "apps" and not target.startswith(name.rpartition(".")[0]) \
                    and not name.endswith("__main__"):
                wrong.append(f"{name} imports the command module {target}")
    assert not wrong, "imports against the floors:\n" + "\n".join(wrong)


def test_no_import_circles():
    g = {name: sorted({t for _, t in edges if t in graph_modules()}) for name, edges
         in graph().items()}
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(n: str) -> list[str] | None:
        state[n] = 1
        stack.append(n)
        for m in g.get(n, []):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(g):
        if n not in state:
            circle = visit(n)
            assert circle is None, "import circle: " + " -> ".join(circle)


def graph_modules() -> set[str]:
    return set(modules())


@pytest.mark.parametrize("name", sorted(modules()))
def test_long_modules_say_why(name):
    path = modules()[name]
    text = path.read_text()
    if text.count("\n") <= MAX_LINES:
        return
    doc = ast.get_docstring(ast.parse(text)) or ""
    assert "longer than" in doc.lower(), (
        f"{path.relative_to(PACKAGE.parent)} has {text.count(chr(10))} lines: split it by concern, "
        "or say in its opening docstring why it is longer than that")


def test_the_rule_catches_an_upward_import(tmp_path, monkeypatch):
    """A stack module importing design is reported, with file and name."""
    fake = tmp_path / "filmstack_tools"
    for rel in ("__init__.py", "stack/__init__.py", "stack/core.py", "design/__init__.py",
                "design/merit.py"):
        (fake / rel).parent.mkdir(parents=True, exist_ok=True)
        (fake / rel).write_text("")
    (fake / "stack" / "core.py").write_text("def f():\n    from ..design.merit import merit\n")
    monkeypatch.setattr(__import__(__name__), "PACKAGE", fake)
    with pytest.raises(AssertionError, match=r"stack/core.py:2: .*imports filmstack_tools\.design"):
        test_imports_run_down_the_floors()
