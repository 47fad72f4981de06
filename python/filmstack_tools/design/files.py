"""Targets files: a design problem (targets, materials, limits, start) read
from TOML, with every error naming the file, line and field:

    [design]
    name = "broadband AR"
    ambient = "air"
    substrate = "BK7"
    materials = ["TiO2", "SiO2"]        # what needles may be made of
    max_layers = 30
    max_thickness = "3 um"              # total of the films
    min_layer = "3 nm"                  # the thinnest film kept (default 0)
    min_metal = "5 nm"                  # the thinnest metal film (kappa > n)
    [design.start]
    layers = "SiO2"                     # or "(TiO2 SiO2)^8 TiO2", or a list of names
    quarter_wave = "550 nm"             # every start layer a quarter-wave here
    # or: file = "start.toml"           # a stack file (its films are the start)

    [[target]]
    quantity = "R"                      # R, T or A
    polarisation = "avg"                # s, p or avg (default)
    angle = 0                           # degrees; or angles = [0, 15, 30]
    wavelengths = "420:680:5"           # nm: start:stop:step, or a list
    value = 0.0                         # or max = 0.005, or min = 0.99
    tolerance = 0.001                   # or weight = 1000 (= 1 / tolerance)

A target may follow a curve: ``value``, ``min``, ``max``, ``tolerance`` or
``weight`` given as a list with one entry per wavelength (or per angle at
one wavelength), or ``curve = "target.csv"``, a file of columns wavelength
(nm; or angle, degrees), then value (or min, or max), then optionally
tolerance (or weight). A curve file's points are the target's grid unless
``wavelengths`` (or ``angles``) are given: the curve is then interpolated
linearly onto them (``interpolation = "linear"``, the one kind), and grid
points outside the file's range are refused.
"""

from __future__ import annotations

import dataclasses
import math
import pathlib
import re
import tomllib
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .._types import FloatArray
from ..errors import MaterialError, StackError, TargetError, UnitError
from ..materials.base import Material
from ..materials.catalogue import lookup
from ..stack import Layer, Stack, load_stack, parse_range
from ..stack.files import Places, material_from_table
from ..units import to_nm
from .targets import DesignProblem, FixedLayer, JointProblem, JointTarget, Target


def expand_layers(pattern: str | Sequence[str]) -> list[str]:
    """'(TiO2 SiO2)^3 TiO2' -> [TiO2, SiO2, TiO2, SiO2, TiO2, SiO2, TiO2]."""
    if not isinstance(pattern, str):
        return [str(s) for s in pattern]
    text = pattern
    group = re.compile(r"\(([^()]*)\)\s*\^\s*(\d+)")
    while True:
        m = group.search(text)
        if not m:
            break
        text = text[: m.start()] + " ".join([m.group(1)] * int(m.group(2))) + text[m.end():]
    if "(" in text or ")" in text or "^" in text:
        raise ValueError(f"cannot read the layer pattern {pattern!r}: write (A B)^n C")
    return text.split()


def quarter_wave_stack(names: Sequence[str], ambient: Material, substrate: Material,
                       wavelength_nm: float, name: str = "start",
                       known: dict[str, Material] | None = None) -> Stack:
    """Quarter-wave films at `wavelength_nm` of the named materials (`known`
    first, then the catalogue)."""
    layers = []
    for nm in names:
        mat = (known or {}).get(nm) or lookup(nm)
        n = float(mat.index(np.array([wavelength_nm]))[0].real)
        layers.append(Layer(mat, wavelength_nm / (4.0 * n)))
    return Stack(ambient, layers, substrate, name=name)


_CURVE_X = {"wavelength": "wavelength", "wavelength_nm": "wavelength", "angle": "angle",
            "angle_deg": "angle"}


def read_curve(path: pathlib.Path) -> tuple[str, str, FloatArray, FloatArray, str | None,
                                             FloatArray | None]:
    """A target curve from a CSV file: a header naming the columns (wavelength
    or wavelength_nm, or angle; then value, min or max; then optionally
    tolerance or weight), '#' comments, commas, tabs or spaces. Returns
    (along, kind, x, y, 'tolerance' / 'weight' / None, its column)."""
    from ..characterisation.data import read_text

    try:
        text = read_text(path, "a target curve (CSV: wavelength, value[, tolerance])")
    except ValueError as e:
        raise TargetError(str(e)) from None
    rows = [(i, re.split(r"[,;\s]+", line.strip())) for i, line in enumerate(text.splitlines(), 1)
            if line.strip() and not line.lstrip().startswith("#")]
    if len(rows) < 2:
        raise TargetError(f"{path}: a target curve needs a header line and at least one row")
    head_line, head = rows[0]
    names = [h.strip().lower() for h in head]
    if (len(names) not in (2, 3) or names[0] not in _CURVE_X
            or names[1] not in ("value", "min", "max")
            or (len(names) == 3 and names[2] not in ("tolerance", "weight"))):
        raise TargetError(f"{path}:{head_line}: the header must name wavelength (or angle), "
                          f"then value, min or max, then optionally tolerance or weight; got {head}")
    table = []
    for lineno, cells in rows[1:]:
        if len(cells) != len(names):
            raise TargetError(f"{path}:{lineno}: {len(cells)} values for {len(names)} columns")
        try:
            table.append([float(c) for c in cells])
        except ValueError:
            raise TargetError(f"{path}:{lineno}: {cells} are not all numbers") from None
    arr = np.asarray(table, dtype=float)
    if not np.isfinite(arr).all():
        raise TargetError(f"{path}: the curve holds values that are not finite")
    return (_CURVE_X[names[0]], names[1], arr[:, 0], arr[:, 1],
            names[2] if len(names) == 3 else None, arr[:, 2] if len(names) == 3 else None)


def targets_from_doc(doc: dict[str, Any], at: Callable[..., str],
                     base: pathlib.Path | None = None) -> list[Target]:
    """The [[target]] tables; errors name the line and field. Curve files
    are found relative to `base` (None: curve files are refused)."""
    raw_targets = doc.get("target", [])
    if not isinstance(raw_targets, list) or not raw_targets:
        raise TargetError(f"{at('target').split(': [')[0]}: no [[target]] tables")
    known = {"quantity", "polarisation", "angle", "angles", "wavelengths", "value", "min", "max",
             "tolerance", "weight", "lab", "xy", "illuminant", "observer", "of", "curve",
             "interpolation"}
    targets: list[Target] = []
    for i, raw in enumerate(raw_targets):
        def where(key: str | None = None, i: int = i) -> str:
            return f"{at('target', i, key)} (target {i + 1})"

        if not isinstance(raw, dict):
            raise TargetError(f"{where()}: targets are written as [[target]] tables")
        extra = set(raw) - known
        if extra:
            raise TargetError(f"{where(sorted(extra)[0])}: unknown field")
        colour_target = "lab" in raw or "xy" in raw
        if "curve" in raw:
            targets.append(_curve_target(raw, where, base))
            continue
        for key in ("quantity",) if colour_target else ("quantity", "wavelengths"):
            if key not in raw:
                raise TargetError(f"{where()}: missing field {key!r}")
        if colour_target and "wavelengths" in raw:
            raise TargetError(f"{where('wavelengths')}: a colour target (lab or xy) sums "
                              "over 360-780 nm itself")

        def number(key: str, default: float | None = None) -> Any:
            """A number, or a list of numbers (a curve on the grid)."""
            if key not in raw:
                return default
            v = raw[key]
            if isinstance(v, list) and v and all(isinstance(x, (int, float))
                                                 and not isinstance(x, bool) for x in v):
                return np.asarray(v, dtype=float)
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                raise TargetError(f"{where(key)}: expected a number or a list of numbers, got "
                                  f"{v!r}")
            return float(v)

        try:
            wl_raw = raw.get("wavelengths", [500.0])
            wl = parse_range(wl_raw) if isinstance(wl_raw, str) else np.asarray(wl_raw, float)
        except (TypeError, ValueError) as e:
            raise TargetError(f"{where('wavelengths')}: {e}") from None
        angle_key = "angles" if "angles" in raw else "angle"
        try:
            angles = np.atleast_1d(np.asarray(raw.get(angle_key, 0.0), dtype=float))
        except (TypeError, ValueError) as e:
            raise TargetError(f"{where(angle_key)}: {e}") from None
        tol = number("tolerance")
        if "weight" in raw:
            if tol is not None:
                raise TargetError(f"{where('weight')}: give tolerance or weight, not both")
            weight = number("weight")
            if weight is None or not np.all(np.asarray(weight) > 0):
                raise TargetError(f"{where('weight')}: weight must be > 0")
            tol = 1.0 / weight
        checks: list[tuple[str, Callable[[], object]]] = [
                  ("quantity", lambda: Target(str(raw["quantity"]), [500.0], [0.0], value=0.0)),
                  ("of", lambda: Target("GD", [500.0], [0.0], value=0.0,
                                        of=str(raw.get("of", "R")))),
                  ("polarisation", lambda: Target("R", [500.0], [0.0],
                                                  pol=str(raw.get("polarisation", "avg")),
                                                  value=0.0)),
                  ("wavelengths", lambda: Target("R", wl, [0.0], value=0.0)),
                  (angle_key, lambda: Target("R", [500.0], angles, value=0.0)),
                  ("tolerance" if "weight" not in raw else "weight",
                   lambda: Target("R", wl, angles, value=0.0,
                                  tolerance=0.01 if tol is None else tol))]
        for key, check in checks:
            try:
                check()
            except ValueError as e:
                raise TargetError(f"{where(key)}: {e}") from None
        if colour_target:
            key = "lab" if "lab" in raw else "xy"
            try:
                lab = np.asarray(raw["lab"], dtype=float) if "lab" in raw else None
                xy = np.asarray(raw["xy"], dtype=float) if "xy" in raw else None
                targets.append(Target(str(raw["quantity"]), None, angles,
                                      pol=str(raw.get("polarisation", "avg")),
                                      tolerance=(1.0 if lab is not None else 0.01)
                                      if tol is None else tol, lab=lab, xy=xy,
                                      illuminant=str(raw.get("illuminant", "D65")),
                                      observer=str(raw.get("observer", "2"))))
            except (TypeError, ValueError) as e:
                raise TargetError(f"{where(key)}: {e}") from None
            continue
        try:
            targets.append(Target(str(raw["quantity"]), wl, angles,
                                  pol=str(raw.get("polarisation", "avg")),
                                  value=number("value"), low=number("min"), high=number("max"),
                                  tolerance=0.01 if tol is None else tol,
                                  of=str(raw.get("of", "R"))))
        except ValueError as e:
            raise TargetError(f"{where()}: {e}") from None
    return targets


def _curve_target(raw: dict[str, Any], where: Callable[..., str],
                  base: pathlib.Path | None) -> Target:
    """A [[target]] with ``curve = "file.csv"``."""
    for key in ("value", "min", "max", "tolerance", "weight"):
        if key in raw and key not in ("tolerance", "weight"):
            raise TargetError(f"{where(key)}: a curve file gives the {key}; give one or the other")
    if "lab" in raw or "xy" in raw:
        raise TargetError(f"{where('curve')}: a colour target (lab or xy) takes no curve")
    if str(raw.get("interpolation", "linear")) != "linear":
        raise TargetError(f"{where('interpolation')}: a curve is interpolated linearly "
                          "(interpolation = \"linear\")")
    if base is None:
        raise TargetError(f"{where('curve')}: curve files are read from a targets file; give "
                          "the curve inline (value = [...]) here")
    along, kind, x, y, extra, column = read_curve(base / str(raw["curve"]))
    tol: Any = 0.01
    if extra == "tolerance":
        tol = column
    elif extra == "weight":
        assert column is not None
        if not (column > 0).all():
            raise TargetError(f"{where('curve')}: a weight must be > 0")
        tol = 1.0 / column
    for key in ("tolerance", "weight"):
        if key in raw:
            if extra is not None:
                raise TargetError(f"{where(key)}: the curve file gives the {extra} already")
            v = raw[key]
            if isinstance(v, bool) or not isinstance(v, (int, float)) or not v > 0:
                raise TargetError(f"{where(key)}: expected a number > 0, got {v!r}")
            tol = float(v) if key == "tolerance" else 1.0 / float(v)
    grid_key = "wavelengths" if along == "wavelength" else "angles"
    other_key = "angles" if along == "wavelength" else "wavelengths"
    try:
        grid = None
        if grid_key in raw:
            g = raw[grid_key]
            grid = parse_range(g) if isinstance(g, str) else np.asarray(g, dtype=float)
        other: Any = raw.get(other_key,
                             raw.get("angle", 0.0) if along == "wavelength" else None)
        if along == "angle" and other is None:
            raise ValueError("a curve along the angle is at one wavelength: give wavelengths")
        if isinstance(other, str):
            other = parse_range(other)
        return Target.from_curve(str(raw.get("quantity", "")), x, y, kind=kind, tolerance=tol,
                                 along=along, grid=grid,
                                 wavelength_nm=None if along == "wavelength" else other,
                                 angles=other if along == "wavelength" else 0.0,
                                 pol=str(raw.get("polarisation", "avg")),
                                 of=str(raw.get("of", "R")))
    except (TypeError, ValueError) as e:
        raise TargetError(f"{where('curve')}: {e}") from None


def load_target_list(path: str | pathlib.Path) -> list[Target]:
    """Only the [[target]] tables of a targets file."""
    path = pathlib.Path(path)
    try:
        text = path.read_text()
        doc = tomllib.loads(text)
    except OSError as e:
        raise TargetError(f"{path}: {e.strerror or e}") from None
    except tomllib.TOMLDecodeError as e:
        raise TargetError(f"{path}: {e}") from None
    return targets_from_doc(doc, locator(text, str(path)), path.parent)


def locator(text: str, source: str) -> Callable[..., str]:
    places = Places(text)

    def at(table: str, index: int = 0, key: str | None = None) -> str:
        line = places.line(table, index, key)
        return (f"{source}:{line}" if line else source) + f": [{table}]" + \
            (f" field {key!r}" if key else "")

    return at


def parse_targets(text: str, source: str = "<targets>", base: pathlib.Path | None = None,
                  overrides: dict[str, Any] | None = None) -> DesignProblem:
    """A design problem (targets, materials, limits, start) from TOML text;
    errors name the file, line and field. ``overrides`` (ambient, substrate,
    materials, start, max_layers, max_thickness) take the place of the file's
    [design] entries.

    Examples
    --------
    >>> from filmstack_tools.design import parse_targets
    >>> problem = parse_targets('''
    ... [design]
    ... substrate = { n = 1.52 }
    ... materials = [{ n = 2.35, name = "H" }, { n = 1.46, name = "L" }]
    ... max_layers = 10
    ... [[target]]
    ... quantity = "GDD"
    ... of = "R"
    ... wavelengths = "700:900:50"
    ... value = -50.0
    ... tolerance = 10.0
    ... ''')
    >>> problem.targets[0].label, problem.max_layers
    ('GDD of R_avg', 10)
    """
    base = base or pathlib.Path.cwd()
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise TargetError(f"{source}: {e}") from None
    at = locator(text, source)
    if "stack" in doc:
        raise TargetError(f"{at('stack')}: [[stack]] tables describe several coatings designed "
                          "together: read the file with load_joint_targets (filmstack-design "
                          "does)")
    return _problem(doc, at, source, base, overrides)


def _problem(doc: dict[str, Any], at: Callable[..., str], source: str, base: pathlib.Path,
             overrides: dict[str, Any] | None) -> DesignProblem:
    """parse_targets' problem from the parsed document; `at` names places."""
    head = doc.get("design", {})
    if not isinstance(head, dict):
        raise TargetError(f"{source}: [design] must be a table")
    head = {**head, **{k: v for k, v in (overrides or {}).items() if v is not None}}

    # Materials as a stack file describes them: [materials.NAME] tables, used
    # by name, or inline tables ({ n = 1.52 } is a constant index; with
    # `type`, any material model), besides the catalogue's names.
    custom: dict[str, Material] = {}

    def table(name: str, entry: dict[str, Any], where: str) -> Material:
        entry = entry if "type" in entry else {"type": "constant", **entry}
        try:
            return material_from_table(name, entry, base, lambda key: where,
                                        lambda m: custom[m] if m in custom else lookup(m))
        except StackError as e:
            raise TargetError(str(e)) from None

    for name, entry in (doc.get("materials") or {}).items():
        if not isinstance(entry, dict):
            raise TargetError(f"{at('materials')}: material {name!r} must be a table")
        custom[name] = table(name, entry, at(f"materials.{name}"))

    def material(value: Any, where: str) -> Material:
        if isinstance(value, dict):
            label = value.get("name") or (f"n={value['n']}" if "n" in value else "material")
            return table(str(label), {k: v for k, v in value.items() if k != "name"}, where)
        if str(value) in custom:
            return custom[str(value)]
        try:
            return lookup(str(value))
        except MaterialError as e:
            raise TargetError(f"{where}: {e}") from None

    ambient = material(head.get("ambient", "air"), at("design", 0, "ambient"))
    if "substrate" not in head:
        raise TargetError(f"{at('design')}: missing field 'substrate' (or give --substrate)")
    substrate = material(head["substrate"], at("design", 0, "substrate"))
    mats_raw = head.get("materials")
    if isinstance(mats_raw, (str, dict)):
        mats_raw = [mats_raw] if isinstance(mats_raw, dict) else mats_raw
    if isinstance(mats_raw, str):
        mats_raw = [m.strip() for m in mats_raw.split(",") if m.strip()]
    if not mats_raw:
        raise TargetError(f"{at('design')}: missing field 'materials' (or give --materials)")
    materials = [material(m, at("design", 0, "materials")) for m in mats_raw]
    try:
        max_layers = int(head.get("max_layers", 40))
        max_thickness = to_nm(head.get("max_thickness", "20 um"))
        min_layer = to_nm(head.get("min_layer", 0.0))
        min_metal = to_nm(head.get("min_metal", 0.0))
        for key, v in (("min_layer", min_layer), ("min_metal", min_metal)):
            if not (v >= 0 and math.isfinite(v)):
                raise ValueError(f"{key} must be finite and >= 0, got {head.get(key)!r}")
    except (TypeError, ValueError, UnitError) as e:
        raise TargetError(f"{at('design')}: {e}") from None

    targets = targets_from_doc(doc, at, base)
    start_raw = head.get("start", {"layers": [materials[-1].name]})
    if isinstance(start_raw, (str, pathlib.Path)):
        start_raw = {"file": str(start_raw)}
    if not isinstance(start_raw, dict):
        raise TargetError(f"{at('design.start')}: expected a table")
    try:
        if "file" in start_raw:
            loaded = load_stack(base / str(start_raw["file"]))
            start = Stack(ambient, list(loaded.layers), substrate, name="start")
        else:
            names = expand_layers(start_raw.get("layers", [materials[-1].name]))
            qw = to_nm(start_raw.get("quarter_wave", float(np.median(targets[0].wavelength_nm))))
            known = {**{m.name: m for m in materials}, **custom}
            start = quarter_wave_stack(names, ambient, substrate, qw, known=known)
    except (StackError, MaterialError, UnitError, ValueError, OSError) as e:
        raise TargetError(f"{at('design.start')}: {e}") from None
    fixed: dict[str, list[Layer]] = {}
    for side in ("top", "bottom"):
        entries = head.get(side, [])
        entries = [entries] if isinstance(entries, dict) else entries
        if not isinstance(entries, list):
            raise TargetError(f"{at('design', 0, side)}: expected a list of "
                              "{ material = ..., thickness = ... } tables")
        fixed[side] = []
        for entry in entries:
            if not (isinstance(entry, dict) and {"material", "thickness"} <= set(entry)):
                raise TargetError(f"{at('design', 0, side)}: each fixed layer needs 'material' "
                                  "and 'thickness'")
            try:
                fixed[side].append(FixedLayer(material(entry["material"], at("design", 0, side)),
                                              to_nm(entry["thickness"])))
            except (UnitError, StackError) as e:
                raise TargetError(f"{at('design', 0, side)}: {e}") from None
    if fixed["top"] or fixed["bottom"]:
        start = dataclasses.replace(start, layers=[*fixed["top"], *start.layers,
                                                   *fixed["bottom"]])
    return DesignProblem(targets, ambient, substrate, materials, start,
                      name=str(head.get("name", "design")), max_layers=max_layers,
                      max_thickness_nm=max_thickness, min_layer_nm=min_layer,
                      min_metal_nm=min_metal)


def parse_joint_targets(text: str, source: str = "<targets>",
                        base: pathlib.Path | None = None) -> JointProblem:
    """Several coatings designed together, from TOML text: a [[stack]] table
    per coating (its ``name``, and any [design] field of its own: start,
    materials, limits), the [design] table's fields shared, its own targets
    as [[stack.target]] tables. A [[target]] without ``stacks`` applies to
    every stack; one with ``stacks = [names]`` is a joint target on the
    quantity combined over them (``combine = "sum"``, the default, or
    ``"product"``). Errors name the file, line and field.

    Examples
    --------
    >>> from filmstack_tools.design import parse_joint_targets
    >>> problem = parse_joint_targets('''
    ... [design]
    ... substrate = { n = 1.52 }
    ... materials = [{ n = 2.35, name = "H" }, { n = 1.46, name = "L" }]
    ... [[stack]]
    ... name = "A"
    ... start = { layers = "(H L)^8", quarter_wave = "780 nm" }
    ... [[stack]]
    ... name = "B"
    ... start = { layers = "(H L)^8", quarter_wave = "820 nm" }
    ... [[target]]
    ... quantity = "R"
    ... wavelengths = "700:900:10"
    ... min = 0.99
    ... [[target]]
    ... quantity = "GDD"
    ... wavelengths = "700:900:10"
    ... stacks = ["A", "B"]
    ... value = -50.0
    ... tolerance = 10.0
    ... ''')
    >>> problem.names, [len(p.targets) for p in problem.problems], problem.joint[0].label
    (['A', 'B'], [1, 1], 'GDD of R_avg, sum over A, B')
    """
    base = base or pathlib.Path.cwd()
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise TargetError(f"{source}: {e}") from None
    at = locator(text, source)
    blocks = doc.get("stack")
    if not (isinstance(blocks, list) and len(blocks) >= 2
            and all(isinstance(b, dict) for b in blocks)):
        raise TargetError(f"{at('stack')}: a joint design has two or more [[stack]] tables")
    raw = doc.get("target", [])
    if not isinstance(raw, list):
        raise TargetError(f"{at('target')}: targets are written as [[target]] tables")
    common = [i for i, t in enumerate(raw) if not (isinstance(t, dict) and "stacks" in t)]
    joint = [i for i in range(len(raw)) if i not in common]
    stripped = [{k: v for k, v in raw[i].items() if k not in ("stacks", "combine")}
                for i in joint]
    head = doc.get("design", {})
    problems, names = [], []
    offset = 0  # [[stack.target]] tables of the blocks before
    for k, block in enumerate(blocks):
        own = block.get("target", [])
        if not isinstance(own, list):
            raise TargetError(f"{at('stack', k, 'target')}: a stack's targets are written as "
                              "[[stack.target]] tables")
        fields = {key: v for key, v in block.items() if key not in ("name", "target")}
        # A stack without targets of its own reads the joint ones for its
        # start's defaults (the quarter-wave wavelength) and then drops them.
        mine = [raw[i] for i in common] + own
        places = [("target", i) for i in common] + [("stack.target", offset + j)
                                                    for j in range(len(own))]
        if not mine:
            mine, places = stripped, [("target", i) for i in joint]

        def at_k(table: str, index: int = 0, key: str | None = None, k: int = k,
                 places: list[tuple[str, int]] = places, fields: dict[str, Any] = fields) -> str:
            if table == "target" and index < len(places):
                return at(places[index][0], places[index][1], key)
            if table in ("design", "design.start") and (key in fields or "start" in fields):
                return at("stack", k, key if key in fields else "start")
            return at(table, index, key)

        sub = {"design": {**head, **fields}, "materials": doc.get("materials", {}),
               "target": mine}
        p = _problem(sub, at_k, source, base, None)
        if not (common or own):
            p.targets = []
        name = str(block.get("name", f"stack {k + 1}"))
        p.name = name
        problems.append(p)
        names.append(name)
        offset += len(own)
    joint_targets: list[JointTarget] = []
    if joint:
        def at_j(table: str, index: int = 0, key: str | None = None) -> str:
            return at("target", joint[index], key) if table == "target" else at(table, index, key)

        parsed = targets_from_doc({"target": stripped}, at_j, base)
        for t, i in zip(parsed, joint):
            stacks = raw[i]["stacks"]
            if not (isinstance(stacks, list) and all(isinstance(x, str) for x in stacks)):
                raise TargetError(f"{at('target', i, 'stacks')}: expected a list of stack names")
            try:
                joint_targets.append(JointTarget(t, tuple(stacks),
                                                 str(raw[i].get("combine", "sum"))))
            except TargetError as e:
                raise TargetError(f"{at('target', i, 'stacks')}: {e}") from None
    try:
        return JointProblem(problems, names, joint_targets,
                            name=str(head.get("name", "joint design")))
    except TargetError as e:
        raise TargetError(f"{at('stack')}: {e}") from None


def load_joint_targets(path: str | pathlib.Path) -> JointProblem:
    """A joint design from a targets file with [[stack]] tables (see
    :func:`parse_joint_targets`)."""
    path = pathlib.Path(path)
    try:
        text = path.read_text()
    except OSError as e:
        raise TargetError(f"{path}: {e.strerror or e}") from None
    return parse_joint_targets(text, str(path), path.parent)


def load_targets(path: str | pathlib.Path, overrides: dict[str, Any] | None = None) -> DesignProblem:
    """A design problem from a targets file (see :func:`parse_targets`).

    Raises
    ------
    TargetError
        For a file that cannot be read or used; the message names the file,
        line and field.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools.design import load_targets
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "ar.toml"
    >>> _ = path.write_text('''
    ... [design]
    ... substrate = "BK7"
    ... materials = ["TiO2", "SiO2"]
    ... [[target]]
    ... quantity = "R"
    ... wavelengths = "450:650:10"
    ... value = 0.0
    ... ''')
    >>> problem = load_targets(path)
    >>> problem.targets[0].points, problem.max_layers
    (21, 40)
    """
    path = pathlib.Path(path)
    try:
        text = path.read_text()
    except OSError as e:
        raise TargetError(f"{path}: {e.strerror or e}") from None
    return parse_targets(text, str(path), path.parent, overrides)
