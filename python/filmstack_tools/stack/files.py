"""Stack files (TOML): read, written, and the shipped example."""

from __future__ import annotations

import pathlib
import re
import tomllib
from collections.abc import Callable
from functools import partial
from typing import Any

import numpy as np

from .._types import FloatArray
from ..errors import MaterialError, StackError, UnitError
from ..materials.base import Material, TableContext
from ..materials.catalogue import lookup
from ..materials.registry import TYPES
from ..units import to_nm
from .base import Layer
from .core import Stack


class Places:
    """Line numbers of tables and keys in a TOML text, for error messages."""

    _header = re.compile(r"^\s*\[\[?\s*([^\]]+?)\s*\]\]?\s*(#.*)?$")
    _key = re.compile(r"^\s*([A-Za-z0-9_\-\"']+)\s*=")

    def __init__(self, text: str) -> None:
        self.tables: list[tuple[str, int, dict[str, int]]] = []
        current: dict[str, int] = {}
        self.tables.append(("", 1, current))
        for lineno, line in enumerate(text.splitlines(), start=1):
            h = self._header.match(line)
            if h:
                current = {}
                self.tables.append((h.group(1).strip(), lineno, current))
                continue
            k = self._key.match(line)
            if k:
                current.setdefault(k.group(1).strip("\"'"), lineno)

    def line(self, table: str, index: int = 0, key: str | None = None) -> int | None:
        seen = [t for t in self.tables if t[0] == table]
        if index >= len(seen):
            return None
        _, header_line, keys = seen[index]
        if key is None:
            return header_line
        return keys.get(key, header_line)


def material_from_table(
    name: str, entry: dict[str, Any], base: pathlib.Path, where: Callable[[str | None], str],
    resolve: Callable[[str], Material] | None = None,
) -> Material:
    """The material of a [materials] table named `name` (its type's class
    reads it; see :data:`filmstack_tools.materials.registry.TYPES`), file
    names relative to `base`, other materials by `resolve` (default: the
    catalogue); errors name the place by `where`."""
    kind = entry.get("type")
    cls = TYPES.get(kind) if isinstance(kind, str) else None
    if cls is None:
        raise StackError(f"{where('type')}: material {name!r} has type {kind!r}; expected one of "
                         + ", ".join(map(repr, TYPES)))
    try:
        return cls.from_table(name, entry, TableContext(resolve or lookup, base))
    except KeyError as e:
        raise StackError(f"{where(None)}: material {name!r} is missing field {e.args[0]!r}") from None
    except (TypeError, ValueError, OSError) as e:
        raise StackError(f"{where(None)}: material {name!r}: {e}") from None


def parse_stack(text: str, source: str = "<string>", base: pathlib.Path | None = None) -> Stack:
    """A stack from the text of a stack file (TOML).

    Parameters
    ----------
    text : str
        The file's text: a ``[stack]`` table (ambient, substrate, name),
        ``[[layer]]`` tables (material, thickness with unit, coherent) and
        optional ``[materials.NAME]`` tables of any model.
    source : str
        The name errors give for the text.
    base : pathlib.Path, optional
        Folder that material files are read relative to (default: the
        current one).

    Returns
    -------
    Stack

    Raises
    ------
    StackError
        For text that cannot be used; the message names the line and field.

    Examples
    --------
    >>> from filmstack_tools import parse_stack
    >>> stack = parse_stack('''
    ... [stack]
    ... ambient = "air"
    ... substrate = "BK7"
    ... [[layer]]
    ... material = "MgF2"
    ... thickness = "99.6 nm"
    ... ''')
    >>> [layer.material.name for layer in stack.layers]
    ['MgF2']
    """
    base = base or pathlib.Path.cwd()
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise StackError(f"{source}: {e}") from None
    places = Places(text)

    def at(table: str, index: int = 0, key: str | None = None) -> str:
        line = places.line(table, index, key)
        loc = f"{source}:{line}" if line else source
        return f"{loc}: [{table}]" + (f" field {key!r}" if key else "")

    custom: dict[str, Material] = {}
    for name, entry in doc.get("materials", {}).items():
        if not isinstance(entry, dict):
            raise StackError(f"{at('materials')}: material {name!r} must be a table")
        custom[name] = material_from_table(name, entry, base, partial(at, f"materials.{name}", 0),
                                            lambda m: custom[m] if m in custom else lookup(m))

    def material(value: Any, where: str) -> Material:
        if not isinstance(value, str):
            raise StackError(f"{where}: expected a material name, got {value!r}")
        if value in custom:
            return custom[value]
        try:
            return lookup(value)
        except MaterialError as e:
            raise StackError(f"{where}: {e}") from None

    head = doc.get("stack")
    if not isinstance(head, dict):
        raise StackError(f"{source}: missing [stack] table with 'ambient' and 'substrate'")
    for key in ("ambient", "substrate"):
        if key not in head:
            raise StackError(f"{at('stack')}: missing field {key!r}")
    ambient = material(head["ambient"], at("stack", 0, "ambient"))
    substrate = material(head["substrate"], at("stack", 0, "substrate"))
    known_layer_keys = {"material", "thickness", "coherent"}
    layers: list[Layer] = []
    raw_layers = doc.get("layer", [])
    if not isinstance(raw_layers, list):
        raise StackError(f"{at('layer')}: layers are written as [[layer]] tables")
    for i, raw in enumerate(raw_layers):
        for key in ("material", "thickness"):
            if key not in raw:
                raise StackError(f"{at('layer', i)} (layer {i + 1}): missing field {key!r}")
        extra = set(raw) - known_layer_keys
        if extra:
            key = sorted(extra)[0]
            raise StackError(f"{at('layer', i, key)} (layer {i + 1}): unknown field")
        mat = material(raw["material"], f"{at('layer', i, 'material')} (layer {i + 1})")
        try:
            thickness = to_nm(raw["thickness"])
        except UnitError as e:
            raise StackError(f"{at('layer', i, 'thickness')} (layer {i + 1}): {e}") from None
        if not (thickness >= 0 and np.isfinite(thickness)):
            raise StackError(
                f"{at('layer', i, 'thickness')} (layer {i + 1}): "
                f"thickness must be finite and >= 0, got {raw['thickness']!r}"
            )
        coherent = raw.get("coherent", True)
        if not isinstance(coherent, bool):
            raise StackError(f"{at('layer', i, 'coherent')} (layer {i + 1}): expected true or false")
        layers.append(Layer(mat, thickness, coherent))
    return Stack(ambient, layers, substrate, name=str(head.get("name", "stack")), source=source)


def load_stack(path: str | pathlib.Path) -> Stack:
    """A stack from a stack file (TOML); see :func:`parse_stack`.

    Material files named in it are read relative to the file.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools import default_stack, dump_stack, load_stack
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "stack.toml"
    >>> _ = path.write_text(dump_stack(default_stack()))
    >>> len(load_stack(path).layers)
    2
    """
    path = pathlib.Path(path)
    return parse_stack(path.read_text(), source=str(path), base=path.parent)


def _toml_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def dump_stack(stack: Stack) -> str:
    """The stack as the text of a stack file, which :func:`parse_stack` reads back.

    Catalogue materials by name, model materials (constant, Cauchy,
    Sellmeier, oscillators) as ``[materials]`` tables, thicknesses in nm.

    Raises
    ------
    StackError
        For a tabulated material (its table cannot be written inline).

    Examples
    --------
    >>> from filmstack_tools import Constant, Layer, Stack, dump_stack, lookup, parse_stack
    >>> film = Stack(lookup("air"), [Layer(Constant(1.38, name="film"), 100.0)], lookup("BK7"))
    >>> parse_stack(dump_stack(film)).layers[0].thickness_nm
    100.0
    """
    mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
    tables: dict[str, dict[str, Any]] = {}
    names: dict[int, str] = {}

    def visit(mat: Material) -> None:
        if id(mat) in names:
            return
        catalogue = False
        try:
            catalogue = lookup(mat.name) is mat
        except MaterialError:
            pass
        table = None
        if not catalogue:
            # Its constituents' tables first, then its own, naming them.
            for c in mat.constituents():
                visit(c)
            table = mat.to_table(lambda c: names[id(c)])
        name = mat.name
        if table is not None:
            base, k = name, 2
            while name in tables and tables[name] != table:
                name, k = f"{base}_{k}", k + 1
            tables[name] = table
        names[id(mat)] = name

    for mat in mats:
        visit(mat)

    def value(v: Any) -> str:
        if isinstance(v, dict):  # an inline table (a general oscillator's term)
            return "{ " + ", ".join(f"{k} = {value(x)}" for k, x in v.items()) + " }"
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        if isinstance(v, str):
            return _toml_string(v)
        return repr(float(v))

    out = ["[stack]", f"name = {_toml_string(stack.name)}",
           f"ambient = {_toml_string(names[id(stack.ambient)])}",
           f"substrate = {_toml_string(names[id(stack.substrate)])}", ""]
    for name, table in tables.items():
        out.append(f"[materials.{_toml_string(name)}]")
        out += [f"{k} = {value(v)}" for k, v in table.items()]
        out.append("")
    for layer in stack.layers:
        out += ["[[layer]]", f"material = {_toml_string(names[id(layer.material)])}",
                f'thickness = "{layer.thickness_nm!r} nm"']
        if not layer.coherent:
            out.append("coherent = false")
        out.append("")
    return "\n".join(out)


def default_stack_text() -> str:
    from importlib.resources import files

    return files("filmstack_tools").joinpath("data/default_stack.toml").read_text()


def default_stack() -> Stack:
    """The shipped example: an MgF2 antireflection coating on a 1 mm BK7 slab in air.

    Examples
    --------
    >>> from filmstack_tools import default_stack
    >>> default_stack().mixed  # the slab is incoherent
    True
    """
    return parse_stack(default_stack_text(), source="default_stack.toml")


def parse_range(text: str) -> FloatArray:
    """'start:stop:step' (stop included when it falls on the grid), or a
    comma-separated list of values."""
    if ":" in text:
        parts = [float(p) for p in text.split(":")]
        if len(parts) != 3 or parts[2] <= 0:
            raise ValueError(f"expected start:stop:step with step > 0, got {text!r}")
        start, stop, step = parts
        count = int(np.floor((stop - start) / step + 1e-9)) + 1
        return np.asarray(start + step * np.arange(max(count, 0)), dtype=float)
    return np.asarray([float(p) for p in text.split(",") if p.strip()], dtype=float)

