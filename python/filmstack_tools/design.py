"""Coating design: targets, a merit function, gradient refinement of the
thicknesses and needle optimisation.

Targets come from TOML:

    [design]
    name = "broadband AR"
    ambient = "air"
    substrate = "BK7"
    materials = ["TiO2", "SiO2"]        # what needles may be made of
    max_layers = 30
    max_thickness = "3 um"              # total of the films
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

The merit is the root-mean-square of the weighted deviations over all target
points: sqrt(sum(((X - value) / tolerance)^2) / N); an inequality target
counts only its excess over the bound.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import pathlib
import re
import sys
import threading
import time
import tomllib
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from . import inside
from ._native import filmstack_module
from ._response import POLS, select
from .materials import Material, MaterialError, lookup
from .stack import (Layer, Stack, StackError, _material_from_table, _optional, _Places, dump_stack,
                    load_stack, parse_range)
from .units import UnitError, to_nm

FloatArray = npt.NDArray[np.float64]
PHASE = ("GD", "GDD")  # the phase quantities (fs, fs^2), drawn on their own axis


@dataclass(frozen=True)
class FixedLayer(Layer):
    """A film the design keeps as it is, material and thickness (a protective
    top layer, an adhesion layer): never refined, removed, merged or split,
    and no layer is grown inside it.

    Examples
    --------
    >>> from filmstack_tools import lookup
    >>> from filmstack_tools.design import FixedLayer
    >>> cap = FixedLayer(lookup("SiO2"), 20.0)  # a protective top layer the design keeps
    >>> cap.thickness_nm, cap.coherent
    (20.0, True)
    """


def _free(layer: Layer) -> bool:
    """A coherent film the design may change."""
    return layer.coherent and not isinstance(layer, FixedLayer)


class TargetError(ValueError):
    """A targets file that cannot be used; the message names the file, line and field.

    Examples
    --------
    >>> from filmstack_tools.design import TargetError, parse_targets
    >>> try:
    ...     parse_targets("[design]\\nsubstrate = 'BK7'\\n")
    ... except TargetError as e:
    ...     print("refused")
    refused
    """


@dataclass(init=False)
class Target:
    """Target spectrum: ``quantity`` R, T or A in polarisation ``pol``, at
    ``angles`` (degrees) and ``wavelength_nm``; equal to ``value``, or at most
    ``high``, or at least ``low``, within ``tolerance``.

    ``quantity`` may also be psi or delta (degrees, coherent stacks), or GD
    (group delay, fs) or GDD (group-delay dispersion, fs^2) of reflection
    (``of`` = "R") or transmission (``of`` = "T"), with the dispersion of
    every material (see :mod:`filmstack_tools.phase`); their ``value``,
    bounds and ``tolerance`` are in those units.

    A colour target gives ``lab`` (CIELAB L*, a*, b*) or ``xy`` (CIE 1931
    chromaticity) instead: the colour of R or T at each angle, seen under
    ``illuminant`` by the standard ``observer`` (see
    :func:`filmstack_tools.colour_of`), within a colour difference
    ``tolerance`` (CIE76 ΔE*ab for lab, the distance in the xy plane for xy);
    its wavelengths are the colour sums' own (360-780 nm, 5 nm).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.design import Target
    >>> Target("T", np.arange(560.0, 681.0, 10.0), [0.0], low=0.95).goal
    '>= 0.95'
    >>> Target("R", None, [0.0, 30.0], lab=[60, -15, -20]).points  # one colour per angle
    2
    """

    quantity: str
    wavelength_nm: FloatArray
    angles: FloatArray
    pol: str
    value: float | None
    low: float | None
    high: float | None
    tolerance: float
    lab: FloatArray | None
    illuminant: str
    observer: str
    xy: FloatArray | None
    of: str

    def __init__(self, quantity: str, wavelength_nm: npt.ArrayLike | None, angles: npt.ArrayLike,
                 pol: str = "avg", value: float | None = None, low: float | None = None,
                 high: float | None = None, tolerance: float = 0.01,
                 lab: npt.ArrayLike | None = None, illuminant: str = "D65",
                 observer: str = "2", xy: npt.ArrayLike | None = None, of: str = "R") -> None:
        from . import colour

        self.quantity = quantity
        self.lab = None if lab is None else np.asarray(lab, dtype=float).ravel()
        self.xy = None if xy is None else np.asarray(xy, dtype=float).ravel()
        self.illuminant, self.observer = illuminant, str(observer)
        self.of = of
        if self.lab is not None and self.xy is not None:
            raise ValueError("give lab or xy, not both")
        if self.colour:
            wavelength_nm = colour.GRID
        self.wavelength_nm = np.asarray(wavelength_nm, dtype=float).ravel()
        self.angles = np.atleast_1d(np.asarray(angles, dtype=float)).ravel()
        self.pol, self.value, self.low, self.high = pol, value, low, high
        self.tolerance = tolerance
        if self.quantity not in ("R", "T", "A", "psi", "delta", "GD", "GDD"):
            raise ValueError("quantity must be R, T, A, psi, delta, GD or GDD, got "
                             f"{self.quantity!r}")
        if self.quantity not in ("R", "T") and self.colour:
            raise ValueError("a colour target is of R or T")
        if self.of not in ("R", "T"):
            raise ValueError(f"of must be R (reflection) or T (transmission), got {self.of!r}")
        if self.pol not in POLS:
            raise ValueError(f"polarisation must be s, p or avg, got {self.pol!r}")
        given = [x is not None for x in (self.value, self.low, self.high)]
        if self.colour:
            if any(given):
                raise ValueError("a colour target (lab or xy) takes no value, min or max")
            if self.lab is not None and (self.lab.size != 3 or not np.isfinite(self.lab).all()):
                raise ValueError(f"lab must be three finite numbers L*, a*, b*, got {lab!r}")
            if self.xy is not None and (self.xy.size != 2 or not np.isfinite(self.xy).all()
                                        or not (self.xy > 0).all() or self.xy.sum() >= 1):
                raise ValueError(f"xy must be two chromaticity coordinates x, y > 0 with "
                                 f"x + y < 1, got {xy!r}")
            colour.illuminant_on_grid(self.illuminant)  # refuses unknown names
            colour.observer_table(self.observer)
        elif sum(given) != 1:
            raise ValueError("give exactly one of value, min and max")
        if not (self.tolerance > 0 and math.isfinite(self.tolerance)):
            raise ValueError(f"tolerance must be > 0, got {self.tolerance}")
        if not self.wavelength_nm.size or not (np.isfinite(self.wavelength_nm).all()
                                               and (self.wavelength_nm > 0).all()):
            raise ValueError("wavelengths must be finite, > 0 and at least one")
        if not self.angles.size or not (np.abs(self.angles) < 90).all():
            raise ValueError("angles must lie strictly between -90 and 90 degrees")

    @property
    def colour(self) -> bool:
        """A colour target (lab or xy)."""
        return self.lab is not None or self.xy is not None

    @property
    def label(self) -> str:
        """The quantity's name in tables: R_avg, GDD of R_p, psi, ..."""
        if self.quantity in ("GD", "GDD"):
            return f"{self.quantity} of {self.of}_{self.pol}"
        if self.quantity in ("psi", "delta"):
            return self.quantity
        return f"{self.quantity}_{self.pol}"

    @property
    def points(self) -> int:
        """How many terms the target adds to the merit: one per grid point, or
        one colour per angle."""
        return int(self.angles.size if self.colour else
                   self.wavelength_nm.size * self.angles.size)

    def score(self, X: FloatArray) -> tuple[float, FloatArray]:
        """The target's sum of squared scaled deviations for the spectra X (W,
        A), and its derivative by every X."""
        if not self.colour:
            dev = self.deviation(X) / self.tolerance
            return float((dev * dev).sum()), 2.0 * dev / self.tolerance
        from . import colour

        cmf = colour.observer_table(self.observer)
        S = colour.illuminant_on_grid(self.illuminant)
        k = 100.0 / np.sum(S * cmf[:, 1])
        white = k * S @ cmf
        XYZ = k * (S[:, None] * X).T @ cmf  # (A, 3)
        if self.xy is not None:
            # x = X / s, y = Y / s with s = X + Y + Z; a black spectrum has no
            # chromaticity, so s is kept off 0 (it then counts as far off).
            tot = np.maximum(XYZ.sum(axis=1), 1e-12)
            xy = XYZ[:, :2] / tot[:, None]
            diff = (xy - self.xy) / self.tolerance  # (A, 2)
            gx, gy = 2.0 * diff[:, 0] / self.tolerance, 2.0 * diff[:, 1] / self.tolerance
            t2 = tot**2
            gXYZ = np.stack([gx * (tot - XYZ[:, 0]) / t2 - gy * XYZ[:, 1] / t2,
                             -gx * XYZ[:, 0] / t2 + gy * (tot - XYZ[:, 1]) / t2,
                             -(gx * XYZ[:, 0] + gy * XYZ[:, 1]) / t2], axis=1)
            return float((diff * diff).sum()), k * S[:, None] * (cmf @ gXYZ.T)
        eps, kappa = 216 / 24389, 24389 / 27
        r = XYZ / white
        f = np.where(r > eps, np.cbrt(r), (kappa * r + 16) / 116)
        df = np.where(r > eps, np.cbrt(np.maximum(r, eps)) ** -2 / 3.0, kappa / 116) / white
        lab = np.stack([116 * f[:, 1] - 16, 500 * (f[:, 0] - f[:, 1]),
                        200 * (f[:, 1] - f[:, 2])], axis=1)
        diff = (lab - self.lab) / self.tolerance  # (A, 3)
        # d(sum diff^2)/dXYZ through the Lab map, then dXYZ/dX = k S cmf.
        gL = 2.0 * diff / self.tolerance
        gX = 500 * gL[:, 1] * df[:, 0]
        gY = 116 * gL[:, 0] * df[:, 1] - 500 * gL[:, 1] * df[:, 1] + 200 * gL[:, 2] * df[:, 1]
        gZ = -200 * gL[:, 2] * df[:, 2]
        g = np.stack([gX, gY, gZ], axis=1)  # (A, 3)
        w = k * S[:, None] * (cmf @ g.T)  # (W, A)
        return float((diff * diff).sum()), w

    def colour_difference(self, X: FloatArray) -> FloatArray:
        """The colour difference of X (W, A) from the target at every angle:
        ΔE*ab (CIE76) for a lab target, the xy distance for an xy target."""
        assert self.colour
        from . import colour

        out = []
        for j in range(self.angles.size):
            c = colour.colour_of(self.wavelength_nm, X[:, j], self.illuminant, self.observer)
            got, want = (c["Lab"], self.lab) if self.lab is not None else (c["xy"], self.xy)
            out.append(float(np.linalg.norm(np.asarray(got) - want)))
        return np.asarray(out)

    def deviation(self, X: FloatArray) -> FloatArray:
        """Signed deviation from the target (0 where an inequality holds); for
        delta (degrees, on a circle) the shorter way round."""
        if self.quantity == "delta" and self.value is not None:
            return (X - self.value + 180.0) % 360.0 - 180.0
        if self.value is not None:
            return X - self.value
        if self.high is not None:
            return np.maximum(X - self.high, 0.0)
        assert self.low is not None
        return np.minimum(X - self.low, 0.0)

    @property
    def goal(self) -> str:
        if self.lab is not None:
            L, a, b = self.lab
            return f"Lab = ({L:g}, {a:g}, {b:g}) within dE {self.tolerance:g}"
        if self.xy is not None:
            return f"xy = ({self.xy[0]:g}, {self.xy[1]:g}) within {self.tolerance:g}"
        if self.value is not None:
            return f"= {self.value:g}"
        return f"<= {self.high:g}" if self.high is not None else f">= {self.low:g}"


@dataclass
class DesignProblem:
    targets: list[Target]
    ambient: Material
    substrate: Material
    materials: list[Material]
    start: Stack
    name: str = "design"
    max_layers: int = 40
    max_thickness_nm: float = 20_000.0
    min_layer_nm: float = 0.0  # the thinnest coherent film a design may keep
    # time.monotonic() after which a run stops where it is (set by design()
    # for a time budget; refinements stop at their next iteration)
    deadline: float | None = None
    # set when a parallel run has met every target: the others stop too
    stop: threading.Event | None = field(default=None, compare=False, repr=False)

    def expired(self) -> bool:
        return (self.deadline is not None and time.monotonic() >= self.deadline) or \
            (self.stop is not None and self.stop.is_set())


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


def _targets(doc: dict[str, Any], at: Callable[..., str]) -> list[Target]:
    """The [[target]] tables; errors name the line and field."""
    raw_targets = doc.get("target", [])
    if not isinstance(raw_targets, list) or not raw_targets:
        raise TargetError(f"{at('target').split(': [')[0]}: no [[target]] tables")
    known = {"quantity", "polarisation", "angle", "angles", "wavelengths", "value", "min", "max",
             "tolerance", "weight", "lab", "xy", "illuminant", "observer", "of"}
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
        for key in ("quantity",) if colour_target else ("quantity", "wavelengths"):
            if key not in raw:
                raise TargetError(f"{where()}: missing field {key!r}")
        if colour_target and "wavelengths" in raw:
            raise TargetError(f"{where('wavelengths')}: a colour target (lab or xy) sums "
                              "over 360-780 nm itself")

        def number(key: str, default: float | None = None) -> float | None:
            if key not in raw:
                return default
            v = raw[key]
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                raise TargetError(f"{where(key)}: expected a number, got {v!r}")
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
            if not weight or weight <= 0:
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
                   lambda: Target("R", [500.0], [0.0], value=0.0,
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
    return _targets(doc, _locator(text, str(path)))


def _locator(text: str, source: str) -> Callable[..., str]:
    places = _Places(text)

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
    at = _locator(text, source)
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
            return _material_from_table(name, entry, base, lambda key: where,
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
        if not (min_layer >= 0 and math.isfinite(min_layer)):
            raise ValueError(f"min_layer must be finite and >= 0, got {head.get('min_layer')!r}")
    except (TypeError, ValueError, UnitError) as e:
        raise TargetError(f"{at('design')}: {e}") from None

    targets = _targets(doc, at)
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
                      max_thickness_nm=max_thickness, min_layer_nm=min_layer)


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


# ---- merit -----------------------------------------------------------------------------


@dataclass
class MeritValue:
    merit: float
    gradient: FloatArray | None  # d(merit^2) / d(thickness of every film), per nm
    spectra: list[FloatArray]     # per target (W, A)
    # per target: d(merit^2) / dX at every point, for needle functions
    weights: list[FloatArray] = field(default_factory=list)


# Index matrices of the stacks a design run evaluates, by target and by the
# layers' materials (a refinement changes only thicknesses, so each matrix is
# built once instead of at every evaluation). The materials are kept with
# their matrix, so an identity in the key cannot be reused by another object.
_INDEX_CACHE: dict[tuple[int, tuple[int, ...]], tuple[list[object], npt.NDArray[np.complex128]]]
_INDEX_CACHE = {}
_INDEX_CACHE_SIZE = 512


def _matrices(stack: Stack, t: Target) -> tuple[npt.NDArray[np.complex128], list[float],
                                                list[str]]:
    mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
    key = (id(t), tuple(id(m) for m in mats))
    hit = _INDEX_CACHE.get(key)
    d = [0.0, *(layer.thickness_nm for layer in stack.layers), 0.0]
    c = ["i", *("c" if layer.coherent else "i" for layer in stack.layers), "i"]
    if hit is not None and all(a is b for a, b in zip(hit[0], mats)):
        return hit[1], d, c
    n, _, _ = stack.matrices(t.wavelength_nm)
    if len(_INDEX_CACHE) >= _INDEX_CACHE_SIZE:
        _INDEX_CACHE.clear()
    _INDEX_CACHE[key] = ([*mats, t], n)
    return n, d, c


def _refuse_graded(stack: Stack) -> None:
    if stack.graded:
        raise StackError(f"{stack.name}: graded films are not designed; design with "
                         "homogeneous films (stack.sliced(wavelengths) gives a graded film's "
                         "slices)")


def merit(stack: Stack, targets: Sequence[Target], gradient: bool = False) -> MeritValue:
    """The merit sqrt(sum((deviation / tolerance)^2) / N) and, with `gradient`,
    the derivative of its square with respect to every film's thickness.

    Per target one R/T sweep, and for the gradient the engine's
    vector-Jacobian product with the weights d(merit^2)/dX: no per-point
    derivative arrays are formed.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import merit
    >>> bare = Stack(air, [], glass)
    >>> round(merit(bare, [target]).merit, 1)  # R = 4.26 % everywhere, tolerance 0.1 %
    42.6
    """
    _refuse_graded(stack)
    core = filmstack_module().core()
    total = sum(t.points for t in targets)
    S = 0.0
    grad = np.zeros(len(stack.layers)) if gradient else None
    spectra, weights = [], []
    for t in targets:
        n, d, c = _matrices(stack, t)
        flags = c if stack.mixed else None
        angles, wl = list(t.angles), list(t.wavelength_nm)
        rt = ({} if t.quantity in ("psi", "delta", "GD", "GDD") else
              core.calc_coherent(n, d, angles, wl) if flags is None else
              core.calc_incoherent(n, d, flags, angles, wl))
        dX: FloatArray | None = None
        if t.quantity in ("psi", "delta"):
            X, dX = _ellipsometric(n, d, flags, t, gradient)
        elif t.quantity in ("GD", "GDD"):
            X, dX = _phase(stack, t, gradient)
        else:
            X = select(rt, t.quantity, t.pol)
        term, dterm = t.score(X)
        S += term
        w = dterm / total  # d(merit^2)/dX
        spectra.append(X)
        weights.append(w)
        if grad is not None and dX is not None:
            grad += (w[:, :, None] * dX).sum(axis=(0, 1))[1:-1]
        elif grad is not None:
            g = inside.vjp(n, d, t.angles, t.wavelength_nm, {f"{t.quantity}_{t.pol}": w}, c=flags)
            grad += g["dd"][1:-1]
    return MeritValue(math.sqrt(S / total), grad, spectra, weights)


def _ellipsometric(n: npt.NDArray[np.complex128], d: list[float], flags: list[str] | None,
                   t: Target, gradient: bool) -> tuple[FloatArray, FloatArray | None]:
    """psi or Delta (degrees, the ellipsometry convention of the kernels) of a
    coherent stack, and with `gradient` their derivatives by every thickness
    (W, A, L) from those of r_s and r_p: d|r| = Re(conj(r) dr) / |r|,
    d arg r = Im(dr / r)."""
    if flags is not None:
        raise TargetError("psi and delta targets need a coherent stack (phases are not defined "
                          "across a layer that adds its reflections in power)")
    e = inside.ellipsometry(n, d, t.angles, t.wavelength_nm)
    X = np.asarray(e["psi" if t.quantity == "psi" else "delta"], dtype=float)
    if not gradient:
        return X, None
    g = inside.gradient(n, d, None, t.angles, t.wavelength_nm)
    a = inside.amplitudes(n, d, t.angles, t.wavelength_nm)
    rs, rp = a["r_s"][..., None], a["r_p"][..., None]
    drs, drp = g["dr_s"], g["dr_p"]
    deg = 180.0 / math.pi
    if t.quantity == "psi":
        ars, arp = np.abs(rs), np.abs(rp)
        dars = (np.conj(rs) * drs).real / ars
        darp = (np.conj(rp) * drp).real / arp
        return X, deg * (ars * darp - arp * dars) / (ars**2 + arp**2)
    return X, deg * ((drp / rp).imag - (drs / rs).imag)


_JET_CACHE: dict[tuple[int, int], tuple[object, object, Any]] = {}


def _phase(stack: Stack, t: Target, gradient: bool) -> tuple[FloatArray, FloatArray | None]:
    """GD or GDD of r or t (fs, fs^2) and with `gradient` their derivatives by
    every thickness (W, A, L + 2); the media's index jets are cached per
    target and material, as the index matrices are."""
    from . import phase

    if stack.mixed:
        raise TargetError("GD and GDD targets need a coherent stack (phases are not defined "
                          "across a layer that adds its reflections in power)")
    mats = [stack.ambient, *(layer.material for layer in stack.layers), stack.substrate]
    jets = []
    for m in mats:
        key = (id(t), id(m))
        hit = _JET_CACHE.get(key)
        if hit is None or hit[0] is not m or hit[1] is not t:
            if len(_JET_CACHE) >= _INDEX_CACHE_SIZE:
                _JET_CACHE.clear()
            hit = (m, t, phase.index_jets(m, t.wavelength_nm))
            _JET_CACHE[key] = hit
        jets.append(hit[2])
    d = [0.0, *(layer.thickness_nm for layer in stack.layers), 0.0]
    return phase.phase_target(jets, d, t.wavelength_nm, t.angles, t.of.lower(), t.pol,
                              1 if t.quantity == "GD" else 2, gradient)


def needle_function(stack: Stack, targets: Sequence[Target], material: Material,
                    z_nm: npt.ArrayLike, value: MeritValue | None = None) -> FloatArray:
    """d(merit^2)/d(thickness) of a thin layer of `material` inserted at each
    depth (nm from the first interface): negative where such a layer helps.
    Targets of psi, delta, GD or GDD add no term (the needle kernel gives R
    and T); their part is found by the insertion's own search and refinement.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import needle_function
    >>> film = Stack(air, [Layer(L, 94.0)], glass)
    >>> needle_function(film, [target], H, [0.0, 47.0, 94.0]).shape
    (3,)
    """
    _refuse_graded(stack)
    z = np.asarray(z_nm, dtype=float).ravel()
    value = value or merit(stack, targets)
    out = np.zeros(z.size)
    for t, w in zip(targets, value.weights):
        if t.quantity in ("psi", "delta", "GD", "GDD"):
            continue  # the needle kernel gives R and T only: these targets add no needle term
        n, d, c = _matrices(stack, t)
        g = inside.needle(n, d, c if stack.mixed else None, t.angles, t.wavelength_nm,
                          material.index(t.wavelength_nm), z)
        out += np.einsum("wa,waz->z", w, select(g, t.quantity, t.pol, prefix="d"))
    return out


# ---- refinement and needles ------------------------------------------------------------


def _with_thicknesses(stack: Stack, d: npt.ArrayLike) -> Stack:
    values = np.asarray(d, dtype=float).ravel()
    layers = [type(layer)(layer.material, float(x), layer.coherent)
              for layer, x in zip(stack.layers, values)]
    return dataclasses.replace(stack, layers=layers)


def clean(stack: Stack, min_thickness_nm: float = 1e-3) -> Stack:
    """Removes films thinner than `min_thickness_nm` and merges neighbours of
    one material (coherent films only)."""
    out: list[Layer] = []
    for layer in stack.layers:
        if _free(layer) and layer.thickness_nm < min_thickness_nm:
            continue
        if out and _free(out[-1]) and _free(layer) and out[-1].material is layer.material:
            out[-1] = Layer(layer.material, out[-1].thickness_nm + layer.thickness_nm)
        else:
            out.append(layer)
    return dataclasses.replace(stack, layers=out)


def refine(stack: Stack, targets: Sequence[Target], max_iter: int = 200,
           max_thickness_nm: float | None = None,
           min_layer_nm: float = 0.0, deadline: float | None = None) -> tuple[Stack, float]:
    """Gradient refinement of the coherent films' thicknesses (L-BFGS-B, bounds
    thickness >= 0, the analytic gradient); films that reach zero are
    removed. With `max_thickness_nm`, the limit holds for the total thickness
    of the coherent films: a quadratic penalty on the excess steers the
    refinement, and a result still beyond the limit is scaled back onto it.
    With `min_layer_nm`, no film is refined below it (the lower bound).
    With `deadline` (a time.monotonic() value), the refinement stops at the
    first iteration after it, keeping its best point so far.
    Returns the refined stack and its merit.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import refine
    >>> film = Stack(air, [Layer(L, 80.0)], glass)
    >>> better, m = refine(film, [target])
    >>> 90.0 < better.layers[0].thickness_nm < 100.0  # near a quarter wave at 550 nm
    True
    """
    optimize = _optional("scipy.optimize", "design")
    free = [k for k, layer in enumerate(stack.layers) if _free(layer)]
    if not free:
        return stack, merit(stack, targets).merit
    d0 = np.maximum(np.array([stack.layers[k].thickness_nm for k in free]), min_layer_nm)
    base = [layer.thickness_nm for layer in stack.layers]
    # The limit holds for the total; fixed films take their share of it.
    held = sum(layer.thickness_nm for layer in stack.layers
               if layer.coherent and not _free(layer))
    limit = max_thickness_nm - held if max_thickness_nm else math.inf
    if d0.sum() > limit:
        d0 = d0 * (max(limit, 0.0) / d0.sum())

    def build(x: FloatArray) -> Stack:
        d = list(base)
        for k, v in zip(free, x):
            d[k] = max(float(v), 0.0)
        return _with_thicknesses(stack, d)

    # Penalty weight: an excess of 1 % of the limit costs as much as a merit
    # of 1 (the merit is in units of the targets' tolerances).
    mu = 1e4 / limit**2 if math.isfinite(limit) else 0.0

    def fun(x: FloatArray) -> tuple[float, FloatArray]:
        v = merit(build(x), targets, gradient=True)
        assert v.gradient is not None
        excess = max(float(np.sum(np.maximum(x, 0.0))) - limit, 0.0)
        return v.merit**2 + mu * excess**2, v.gradient[free] + 2.0 * mu * excess

    upper = limit if math.isfinite(limit) else None

    def stop(intermediate_result: Any) -> None:
        if deadline is not None and time.monotonic() >= deadline:
            raise StopIteration

    res = optimize.minimize(fun, d0, jac=True, method="L-BFGS-B",
                            bounds=[(min_layer_nm, upper)] * len(free),
                            options={"maxiter": max_iter, "ftol": 1e-12, "gtol": 1e-12},
                            callback=stop if deadline is not None else None)
    x = np.maximum(res.x, min_layer_nm)
    if x.sum() > limit:
        x = x * (limit / x.sum())
    out = clean(build(x))
    return out, merit(out, targets).merit


def _depths(stack: Stack, step_nm: float) -> tuple[FloatArray, list[tuple[int, float]]]:
    """Depths through the coherent films (every interface and about every
    step_nm inside), with the film and the depth in it."""
    zs: list[float] = []
    where: list[tuple[int, float]] = []
    front = 0.0
    for k, layer in enumerate(stack.layers):
        d = layer.thickness_nm
        if _free(layer) and d > 0:
            count = max(int(math.ceil(d / step_nm)), 1)
            for i in range(count + 1):
                zs.append(front + d * i / count)
                where.append((k, d * i / count))
        front += d
    return np.asarray(zs), where


def insert_needle(stack: Stack, film: int, local_nm: float, material: Material,
                  thickness_nm: float, snap_nm: float = 0.5) -> Stack:
    """A layer of `material` inserted in film `film` (0-based) at `local_nm`
    from its front: between films when within snap_nm of an interface."""
    layers = list(stack.layers)
    host = layers[film]
    needle = Layer(material, thickness_nm)
    if local_nm <= snap_nm:
        layers.insert(film, needle)
    elif host.thickness_nm - local_nm <= snap_nm:
        layers.insert(film + 1, needle)
    else:
        layers[film: film + 1] = [Layer(host.material, local_nm), needle,
                                  Layer(host.material, host.thickness_nm - local_nm)]
    return clean(dataclasses.replace(stack, layers=layers))


@dataclass
class DesignResult:
    """The outcome of :func:`design`: the best ``stack`` and its ``merit``, the
    ``history`` of its run (one entry per intermediate design: step, kind,
    layers, thickness, optical thickness, merit, seconds, stack), the
    ``targets``, why it ``stopped``, the best design at each layer count
    (``pareto``) and the number of ``runs``. ``plot()`` draws the spectra
    against the targets, ``plot_cloud()`` the design cloud, ``sensitivity()``
    the merit's first-order sensitivity to thickness errors.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, design
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> target = Target("R", [550.0], [0.0], value=0.0, tolerance=0.001)
    >>> problem = DesignProblem([target], air, glass, [Constant(1.38, name="F")],
    ...                         Stack(air, [Layer(Constant(1.38, name="F"), 80.0)], glass),
    ...                         max_layers=1)
    >>> result = design(problem)
    >>> [h["kind"] for h in result.history][:2], round(result.stack.layers[0].thickness_nm, 1)
    (['start', 'refine'], 99.6)
    """

    stack: Stack
    merit: float
    history: list[dict[str, Any]]
    targets: list[Target]
    stopped: str
    # layer count -> (merit, stack): the best design seen at each count
    pareto: dict[int, tuple[float, Stack]] = field(default_factory=dict)
    runs: int = 1

    def spectra(self) -> list[FloatArray]:
        return merit(self.stack, self.targets).spectra

    def sensitivity(self, sigma_nm: float = 1.0) -> float:
        """The design's first-order sensitivity: the RMS change of the merit
        when every coherent film's thickness errs independently by `sigma_nm`
        (RMS), ``sigma |grad merit|``, from the analytic gradient. Of two designs
        of near merit, the one with the smaller figure is the robust one."""
        v = merit(self.stack, self.targets, gradient=True)
        assert v.gradient is not None
        if v.merit == 0.0:
            return 0.0
        g = v.gradient / (2.0 * v.merit)  # d merit / d d_k
        free = [k for k, layer in enumerate(self.stack.layers) if layer.coherent]
        return float(sigma_nm * np.linalg.norm(g[free]))

    def plot_cloud(self, path: str | pathlib.Path | None = None) -> Any:
        """The design cloud: the merit of every intermediate design against its
        total optical thickness (coherent films, at the first target's median
        wavelength) and against its layer count, so a shorter or thinner
        design of nearly the same merit can be picked from the history."""
        plt = _optional("matplotlib.pyplot", "plotting")
        fig, (ax, bx) = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
        merits = [max(h["merit"], 1e-12) for h in self.history]
        optical = [h["optical_thickness_nm"] for h in self.history]
        layers = [h["layers"] for h in self.history]
        steps = range(len(self.history))
        for axis, x, label in ((ax, optical, "total optical thickness (nm)"),
                               (bx, layers, "layers")):
            axis.plot(x, merits, color="0.8", lw=0.8, zorder=1)
            pts = axis.scatter(x, merits, c=list(steps), cmap="viridis", s=22, zorder=2)
            axis.set_yscale("log")
            axis.set_xlabel(label)
        ax.set_ylabel("merit")
        fig.colorbar(pts, ax=[ax, bx], label="step")
        fig.suptitle(f"{self.stack.name}: design cloud ({len(self.history)} designs)")
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig

    def plot(self, path: str | pathlib.Path | None = None) -> Any:
        """Every target's spectrum against its goal, and the merit history."""
        plt = _optional("matplotlib.pyplot", "plotting")
        fig, (ax, hx) = plt.subplots(1, 2, figsize=(11, 4.2),
                                     gridspec_kw={"width_ratios": [2.2, 1]})
        # The design's spectra over the whole span of the targets (thin
        # lines), with each target's goal (dashed) and its points (dots).
        lo = min(t.wavelength_nm.min() for t in self.targets)
        hi = max(t.wavelength_nm.max() for t in self.targets)
        pad = 0.05 * (hi - lo)
        wl = np.linspace(max(lo - pad, 1.0), hi + pad, 600)
        colours: dict[tuple[str, str, float], Any] = {}
        phase_ax = ax.twinx() if any(t.quantity in PHASE for t in self.targets) else None

        def axis_of(t: Target) -> Any:
            return phase_ax if t.quantity in PHASE else ax

        for t in self.targets:
            for a in t.angles:
                key = (t.label, t.pol, float(a))
                if key in colours:
                    continue
                probe = Target(t.quantity, wl, [a], pol=t.pol, value=0.0, of=t.of)
                X = merit(self.stack, [probe]).spectra[0][:, 0]
                line, = axis_of(t).plot(wl, X, lw=1.0, ls=":" if t.quantity in PHASE else "-",
                                        label=f"{t.label} at {a:g} deg",
                                        color=f"C{len(colours) % 10}")
                colours[key] = line.get_color()
        for t, X in zip(self.targets, self.spectra()):
            if t.colour:
                continue  # a colour: its spectrum is drawn, its goal is not a line
            goal = t.value if t.value is not None else (t.high if t.high is not None else t.low)
            for j, a in enumerate(t.angles):
                colour = colours[(t.label, t.pol, float(a))]
                axis_of(t).plot(t.wavelength_nm, X[:, j], ".", ms=3, color=colour)
                axis_of(t).plot(t.wavelength_nm, np.full(t.wavelength_nm.size, goal), "--",
                                lw=1.2, color="k", alpha=0.6)
        if phase_ax is not None:
            phase_ax.set_ylabel("GD (fs) or GDD (fs$^2$), dotted")
            phase_ax.legend(fontsize=7, loc="lower right")
        ax.set_xlabel("wavelength (nm)")
        ax.set_ylabel("R, T or A" if any(t.quantity not in PHASE for t in self.targets) else "")
        ax.set_title(f"{self.stack.name}: {len(self.stack.layers)} layers, "
                     f"{sum(layer.thickness_nm for layer in self.stack.layers):.0f} nm, "
                     f"merit {self.merit:.3g}")
        ax.legend(fontsize=7)
        hx.semilogy([max(h["merit"], 1e-12) for h in self.history], "o-", ms=3)
        hx.set_xlabel("step")
        hx.set_ylabel("merit")
        hx.set_title("merit history")
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig


def design(problem: DesignProblem, *, max_needles: int = 60, needle_step_nm: float = 2.0,
           progress: Callable[[dict[str, Any]], None] | None = None,
           min_gain: float = 1e-3, tries: int = 4, grow: bool = True,
           budget_s: float | None = None, seed: int = 0, workers: int | None = None,
           deadline: float | None = None, client: Any = None) -> DesignResult:
    """Refines the start design, then alternates needle insertion and
    refinement: each needle is a thin layer of an allowed material at the
    depth where the needle function is most negative, kept when the refined
    merit falls by more than `min_gain` (relative); up to `tries` of the
    needle function's deepest minima are tried in turn; a new layer's
    thickness is searched (up to 60 nm), not fixed. When no needle helps and
    `grow`, the design grows by a layer at the surface or at the substrate
    (gradual evolution) and the needles resume. Stops when nothing helps, at
    the limits on the number of layers or total thickness (the total held
    during refinement too), or when every target is met.

    With `budget_s`, seeded restarts (quarter-wave stacks at several centre
    wavelengths and layer counts, and random thickness vectors) run the same
    evolution on `workers` threads (default: the cores) until the budget
    (seconds, from the call) is spent; the best design wins, and
    ``result.pareto`` keeps the best design found at each layer count.
    With a Dask ``client`` (and `budget_s`), the screening and the runs are
    tasks on its cluster instead (`workers` defaults to its threads); the
    workers need filmstack_tools importable. A run that meets every target
    ends the search (the others stop at their next step; on a cluster, no
    new run starts).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import design
    >>> start = quarter_wave_stack(["L"], air, glass, 550.0, known={"L": L})
    >>> problem = DesignProblem([target], air, glass, [H, L], start, max_layers=6,
    ...                         max_thickness_nm=800.0)
    >>> result = design(problem)
    >>> result.merit < 0.5 * 40, len(result.stack.layers) <= 6
    (True, True)
    """
    if client is not None and budget_s is None:
        raise ValueError("a Dask client is used for the restarts: give budget_s too")
    if budget_s is not None:
        return _restarts(problem, budget_s, seed, workers, max_needles=max_needles,
                         needle_step_nm=needle_step_nm, progress=progress, min_gain=min_gain,
                         tries=tries, grow=grow, client=client)
    history: list[dict[str, Any]] = []
    t0 = time.perf_counter()
    if deadline is not None:
        problem = dataclasses.replace(problem, deadline=deadline)

    wl0 = np.array([float(np.median(problem.targets[0].wavelength_nm))])

    def record(kind: str, s: Stack, m: float) -> None:
        optical = sum(float(layer.material.index(wl0)[0].real) * layer.thickness_nm
                      for layer in s.layers if layer.coherent)
        entry = {"step": len(history), "kind": kind, "layers": len(s.layers),
                 "thickness_nm": float(sum(layer.thickness_nm for layer in s.layers)),
                 "optical_thickness_nm": optical, "merit": m,
                 "seconds": time.perf_counter() - t0, "stack": s}
        history.append(entry)
        if progress is not None:
            progress(entry)

    stack = dataclasses.replace(problem.start, name=problem.name)
    record("start", stack, merit(stack, problem.targets).merit)
    stack, m = _refine(problem, stack)
    record("refine", stack, m)
    stopped = "needle limit"
    for _ in range(max_needles):
        if problem.expired():
            stopped = "time budget spent"
            break
        if m <= 1e-9:
            stopped = "every target met"
            break
        if len(stack.layers) + 2 > problem.max_layers:
            stopped = f"layer limit ({problem.max_layers})"
            break
        total = sum(layer.thickness_nm for layer in stack.layers)
        if total >= problem.max_thickness_nm:
            stopped = f"thickness limit ({problem.max_thickness_nm:g} nm)"
            break
        value = merit(stack, problem.targets)
        z, where = _depths(stack, needle_step_nm)
        if not z.size:
            stopped = "no coherent films"
            break
        # Candidates: the deepest local minima of every material's needle
        # function (a needle of a film's own material only moves its
        # thickness, so those are left out), most negative first.
        candidates: list[tuple[float, int, Material]] = []
        for mat in problem.materials:
            P = needle_function(stack, problem.targets, mat, z, value)
            low = (P <= np.roll(P, 1)) & (P <= np.roll(P, -1))
            for at in np.flatnonzero(low):
                if P[at] < 0 and stack.layers[where[at][0]].material is not mat:
                    candidates.append((float(P[at]), int(at), mat))
        candidates.sort(key=lambda c: c[0])
        accepted = False
        for _, i, mat in candidates[:tries]:
            if problem.expired():
                break
            film, local = where[i]
            room = problem.max_thickness_nm - sum(layer.thickness_nm for layer in stack.layers)
            trial = _best_insertion(stack, problem.targets, room, problem.min_layer_nm,
                                    lambda e: insert_needle(stack, film, local, mat, e))
            new, new_m = _refine(problem, trial)
            if new_m < m * (1.0 - min_gain) and len(new.layers) <= problem.max_layers:
                stack, m = new, new_m
                record(f"needle {mat.name}", stack, m)
                accepted = True
                break
        if not accepted and grow and not problem.expired():
            # Gradual evolution: no thin layer helps here, so the design grows
            # (a layer of each material at the surface or at the substrate,
            # its thickness searched, then refined), and the needles resume.
            grown = _grow(stack, m, problem, min_gain, needle_step_nm)
            if grown is not None:
                stack, m, kind = grown
                record(kind, stack, m)
                accepted = True
        if not accepted and problem.expired():
            stopped = "time budget spent"
            break
        if not accepted:
            stopped = ("no needle and no growth lowers the merit" if grow else
                       "no needle lowers the merit")
            break
    return DesignResult(stack, m, history, list(problem.targets), stopped, _pareto(history))


def _refine(problem: DesignProblem, stack: Stack) -> tuple[Stack, float]:
    """Refinement under the problem's limits: the total thickness, and the
    thinnest layer allowed (a lower bound on every film; a film that ends on
    it is removed, its neighbours merged and the rest refined again, where
    that does not raise the merit)."""
    mn = problem.min_layer_nm
    out, m = refine(stack, problem.targets, max_thickness_nm=problem.max_thickness_nm,
                    min_layer_nm=mn, deadline=problem.deadline)
    if mn <= 0:
        return out, m
    for k in reversed(range(len(out.layers))):
        if problem.expired():
            break
        layer = out.layers[k]
        if not (_free(layer) and layer.thickness_nm <= mn * (1 + 1e-6)) or k >= len(out.layers):
            continue
        trial = clean(dataclasses.replace(out, layers=out.layers[:k] + out.layers[k + 1:]))
        new, new_m = refine(trial, problem.targets, max_thickness_nm=problem.max_thickness_nm,
                            min_layer_nm=mn, deadline=problem.deadline)
        if new_m <= m:
            out, m = new, new_m
    return out, m


def _fixed_ends(stack: Stack) -> tuple[int, int]:
    """How many fixed films the stack has next to the ambient and next to the
    substrate: growth at the surface or the substrate goes inside them."""
    top = 0
    while top < len(stack.layers) and isinstance(stack.layers[top], FixedLayer):
        top += 1
    bottom = 0
    while bottom < len(stack.layers) - top and isinstance(stack.layers[-1 - bottom], FixedLayer):
        bottom += 1
    return top, bottom


def _pareto(history: Sequence[dict[str, Any]]) -> dict[int, tuple[float, Stack]]:
    best: dict[int, tuple[float, Stack]] = {}
    for h in history:
        if "stack" in h and (h["layers"] not in best or h["merit"] < best[h["layers"]][0]):
            best[h["layers"]] = (h["merit"], h["stack"])
    return dict(sorted(best.items()))


def _starts(problem: DesignProblem, seed: int, count: int) -> list[Stack]:
    """Seeded starts: the structured ones (:func:`_structured_starts`), then
    random thickness vectors of random layer counts (alternating materials,
    the total within the limit), `count` in all."""
    rng = np.random.default_rng(seed)
    out = _structured_starts(problem)
    while len(out) < count:
        out.append(random_start(problem, rng))
    return out[:count]


def _structured_starts(problem: DesignProblem) -> list[Stack]:
    """Quarter-wave stacks of the first two materials at three centre
    wavelengths and three layer counts; for phase targets, chirped ones
    first."""
    mats = problem.materials if len(problem.materials) > 1 else problem.materials * 2
    lo = min(t.wavelength_nm.min() for t in problem.targets)
    hi = max(t.wavelength_nm.max() for t in problem.targets)
    centre = 0.5 * (lo + hi)
    out: list[Stack] = []
    counts = sorted({max(2, problem.max_layers // 4), max(2, problem.max_layers // 2),
                     max(2, problem.max_layers - 2)})
    for n_layers in counts:
        for wl in (0.8 * centre, centre, 1.25 * centre):
            layers = []
            for k in range(n_layers):
                mat = mats[k % 2]
                layers.append(Layer(mat, wl / (4.0 * float(mat.index(np.array([wl]))[0].real))))
            total = sum(layer.thickness_nm for layer in layers)
            if total <= problem.max_thickness_nm:
                out.append(Stack(problem.ambient, layers, problem.substrate, name=problem.name))
    if any(t.quantity in PHASE for t in problem.targets):
        # Chirped quarter-wave stacks for phase targets, first: the centre
        # wavelength grows with depth (long wavelengths penetrate deeper, a
        # negative GDD) or falls (a positive one), across the targets' band.
        plain, out = out, []
        for n_layers in counts:
            for first, last in ((lo, hi), (0.9 * lo, 1.1 * hi), (hi, lo)):
                layers = []
                for k in range(n_layers):
                    mat = mats[k % 2]
                    wl = first + (last - first) * k / max(n_layers - 1, 1)
                    layers.append(Layer(mat, wl / (4.0 * float(mat.index(np.array([wl]))[0].real))))
                if sum(layer.thickness_nm for layer in layers) <= problem.max_thickness_nm:
                    out.append(Stack(problem.ambient, layers, problem.substrate,
                                     name=problem.name))
        out += plain
    return out


def _run_start(problem: DesignProblem, start: Stack, deadline_s: float,
               options: dict[str, Any]) -> DesignResult:
    """One restart: the evolution from `start` for at most `deadline_s` seconds
    (checked between its steps)."""
    return design(dataclasses.replace(problem, start=start),
                  deadline=time.monotonic() + deadline_s, **options)


def _restarts(problem: DesignProblem, budget_s: float, seed: int, workers: int | None,
              progress: Callable[[dict[str, Any]], None] | None, client: Any = None,
              **options: Any) -> DesignResult:
    import concurrent.futures
    import functools
    import os

    t0 = time.monotonic()
    end = t0 + budget_s
    if workers is None:
        workers = (sum(client.nthreads().values()) if client is not None else
                   os.cpu_count() or 1)
    workers = max(1, workers)
    top, bottom = _fixed_ends(problem.start)
    ends = (problem.start.layers[:top], problem.start.layers[len(problem.start.layers) - bottom:])
    every = [problem.start] + [
        dataclasses.replace(st, layers=[*ends[0], *st.layers, *ends[1]])
        for st in _starts(problem, seed, 200)]
    structured = len(_structured_starts(problem)) + 1
    results: list[DesignResult] = []
    # Screening: the start design and the structured starts are refined
    # first (within at most half the budget); the evolutions then run
    # from the refined designs, best first, and the random starts follow.
    met = threading.Event()
    # On a cluster the runs get the problem without the event (it stays in
    # this process: there it only stops new runs from starting).
    problem = dataclasses.replace(problem, stop=None if client is not None else met)

    def executor() -> concurrent.futures.Executor:
        if client is not None:
            return client.get_executor(pure=False)  # type: ignore[no-any-return]
        return concurrent.futures.ThreadPoolExecutor(workers)

    screen = dataclasses.replace(problem, deadline=min(end, t0 + budget_s / 2))
    with executor() as pool:
        screened = list(pool.map(functools.partial(_refine, screen), every[:structured]))
    order = sorted(range(structured), key=lambda i: screened[i][1])
    starts = [screened[i][0] for i in order] + every[structured:]

    def better(r: DesignResult) -> None:
        results.append(r)
        if progress is not None:
            best = min(results, key=lambda x: x.merit)
            progress({"step": len(results), "kind": f"restart {len(results)}",
                      "layers": len(best.stack.layers), "merit": best.merit,
                      "seconds": time.monotonic() - t0})

    # The restarts share the process: the kernels release the interpreter
    # while they run (on the free-threaded build the Python side runs in
    # parallel too), and each thread keeps its own solver.
    with executor() as pool:
        queue = iter(starts)
        pending = {pool.submit(_run_start, problem, st, max(end - time.monotonic(), 0.0),
                               options) for st, _ in zip(queue, range(workers))}
        while pending:
            done, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                better(fut.result())
                if results[-1].merit <= 1e-9:
                    met.set()  # every target met: the other runs stop, none starts
                if time.monotonic() < end and not met.is_set():
                    st = next(queue, None)
                    if st is not None:
                        pending.add(pool.submit(_run_start, problem, st,
                                                max(end - time.monotonic(), 0.0), options))
    best = min(results, key=lambda r: r.merit)
    pareto: dict[int, tuple[float, Stack]] = {}
    for r in results:
        for n_layers, (m, st) in _pareto(r.history).items():
            if n_layers not in pareto or m < pareto[n_layers][0]:
                pareto[n_layers] = (m, st)
    return dataclasses.replace(best, pareto=dict(sorted(pareto.items())), runs=len(results),
                               stopped=f"{best.stopped}; best of {len(results)} runs in "
                                       f"{time.monotonic() - t0:.0f} s")


def random_start(problem: DesignProblem, rng: np.random.Generator) -> Stack:
    """A random start: a random layer count (2 to the limit), the allowed
    materials alternating from a random first, thicknesses uniform around
    the mean the total-thickness limit allows (and at most about a half wave
    of the targets' centre wavelength each)."""
    mats = problem.materials if len(problem.materials) > 1 else problem.materials * 2
    lo = min(t.wavelength_nm.min() for t in problem.targets)
    hi = max(t.wavelength_nm.max() for t in problem.targets)
    centre = 0.5 * (lo + hi)
    n_layers = int(rng.integers(2, max(problem.max_layers, 2) + 1))
    first = int(rng.integers(2))
    mean = min(problem.max_thickness_nm / n_layers, 0.5 * centre / 1.5) * 0.8
    layers = [Layer(mats[(first + k) % 2], float(rng.uniform(0.2, 1.8) * mean))
              for k in range(n_layers)]
    return Stack(problem.ambient, layers, problem.substrate, name=problem.name)


def multistart(problem: DesignProblem, budget_s: float, seed: int = 0,
               workers: int | None = None,
               progress: Callable[[dict[str, Any]], None] | None = None) -> DesignResult:
    """The reference search to judge :func:`design` by: seeded random starts
    (:func:`random_start`, start i drawn from the seed sequence (seed, i)),
    each only refined (L-BFGS-B with the analytic gradient, under the
    problem's limits; no needles, no growth), on `workers` threads (default:
    the cores) until `budget_s` seconds are spent. The best refined design
    wins; ``pareto`` keeps the best at each layer count and ``runs`` counts
    the refinements.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import multistart
    >>> problem = DesignProblem([target], air, glass, [H, L], Stack(air, [Layer(L, 90.0)], glass),
    ...                         max_layers=4, max_thickness_nm=600.0)
    >>> ref = multistart(problem, budget_s=1.0, seed=0, workers=1)
    >>> ref.runs >= 1 and ref.merit == min(h["merit"] for h in ref.history)
    True
    """
    import concurrent.futures
    import os
    import threading

    t0 = time.monotonic()
    problem = dataclasses.replace(problem, deadline=t0 + budget_s)
    workers = max(1, workers if workers is not None else os.cpu_count() or 1)
    top, bottom = _fixed_ends(problem.start)
    ends = (problem.start.layers[:top], problem.start.layers[len(problem.start.layers) - bottom:])
    lock = threading.Lock()
    counter = iter(range(10**9))
    history: list[dict[str, Any]] = []

    def work() -> None:
        while not problem.expired():
            with lock:
                i = next(counter)
            st = random_start(problem, np.random.default_rng([seed, i]))
            st = dataclasses.replace(st, layers=[*ends[0], *st.layers, *ends[1]])
            out, m = _refine(problem, st)
            if problem.expired() and i >= workers:
                return  # cut short by the budget: not a finished refinement
            entry = {"step": i, "kind": f"start {i}", "layers": len(out.layers),
                     "thickness_nm": float(sum(layer.thickness_nm for layer in out.layers)),
                     "optical_thickness_nm": 0.0, "merit": m,
                     "seconds": time.monotonic() - t0, "stack": out}
            with lock:
                history.append(entry)
                if progress is not None:
                    progress(entry)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for fut in [pool.submit(work) for _ in range(workers)]:
            fut.result()
    history.sort(key=lambda h: h["step"])
    best = min(history, key=lambda h: h["merit"])
    return DesignResult(best["stack"], best["merit"], history, list(problem.targets),
                        f"best of {len(history)} refined random starts in "
                        f"{time.monotonic() - t0:.0f} s", _pareto(history), runs=len(history))


def _best_insertion(stack: Stack, targets: Sequence[Target], room_nm: float, min_nm: float,
                    make: Callable[[float], Stack], up_to_nm: float = 60.0) -> Stack:
    """The new layer's thickness by a bounded one-dimensional search of the
    merit (from 0.2 nm or `min_nm`, the thinnest layer allowed, up to
    `up_to_nm` or the room the thickness limit leaves, from the best of a
    coarse scan), not only a thin needle."""
    optimize = _optional("scipy.optimize", "design")
    lo = max(0.2, min_nm)
    hi = max(min(max(up_to_nm, 3.0 * lo), room_nm), lo)
    grid = np.geomspace(lo, hi, 8) if hi > lo else np.array([lo])
    scores = [merit(make(float(e)), targets).merit for e in grid]
    k = int(np.argmin(scores))
    lo_e, hi_e = float(grid[max(k - 1, 0)]), float(grid[min(k + 1, grid.size - 1)])
    if hi_e > lo_e:
        res = optimize.minimize_scalar(lambda e: merit(make(float(e)), targets).merit,
                                       bounds=(lo_e, hi_e), method="bounded",
                                       options={"xatol": 0.05})
        if float(res.fun) < scores[k]:
            return make(float(res.x))
    return make(float(grid[k]))


def _grow(stack: Stack, m: float, problem: DesignProblem, min_gain: float,
          needle_step_nm: float = 2.0) -> tuple[Stack, float, str] | None:
    """The best growth that lowers the refined merit by more than `min_gain`
    (relative), or None: a layer of an allowed material added at the surface
    (next to the ambient), at the substrate, or inside the design where its
    needle function is least positive (no thin layer helps there, but a
    thicker one may), its thickness searched."""
    if len(stack.layers) + 1 > problem.max_layers:
        return None
    room = problem.max_thickness_nm - sum(layer.thickness_nm for layer in stack.layers)
    best: tuple[Stack, float, str] | None = None
    z, where_z = _depths(stack, needle_step_nm)
    value = merit(stack, problem.targets)
    top, bottom = _fixed_ends(stack)
    for mat in problem.materials:
        moves: list[tuple[str, Callable[[float], Stack]]] = []
        for where in ("surface", "substrate"):
            def edge(e: float, mat: Material = mat, where: str = where) -> Stack:
                layers = list(stack.layers)
                layers.insert(top if where == "surface" else len(layers) - bottom,
                              Layer(mat, e))
                return clean(dataclasses.replace(stack, layers=layers))

            moves.append((f"at the {where}", edge))
        if z.size:
            P = needle_function(stack, problem.targets, mat, z, value)
            hosts = np.array([stack.layers[f].material is not mat for f, _ in where_z])
            if hosts.any():
                at = int(np.flatnonzero(hosts)[np.argmin(P[hosts])])
                film, local = where_z[at]

                def inner(e: float, mat: Material = mat, film: int = film,
                          local: float = local) -> Stack:
                    return insert_needle(stack, film, local, mat, e)

                moves.append((f"in layer {film + 1}", inner))
        for label, make in moves:
            if problem.expired():
                return best
            trial = _best_insertion(stack, problem.targets, room, problem.min_layer_nm, make)
            new, new_m = _refine(problem, trial)
            if new_m < m * (1.0 - min_gain) and len(new.layers) <= problem.max_layers and \
                    (best is None or new_m < best[1]):
                best = (new, new_m, f"grow {mat.name} {label}")
    if best is not None or len(stack.layers) + 2 > problem.max_layers:
        return best
    # A pair of two materials, each an eighth wave at the targets' median
    # wavelength, at an interface: where no single layer helps, a pair often
    # does (it adds a period to the design). Every position is refined (the
    # merit before refinement ranks them poorly).
    wl0 = float(np.median(problem.targets[0].wavelength_nm))
    for a in problem.materials:
        for b in problem.materials:
            if a is b:
                continue
            ea = wl0 / (8.0 * float(a.index(np.array([wl0]))[0].real))
            eb = wl0 / (8.0 * float(b.index(np.array([wl0]))[0].real))
            if ea + eb > room:
                continue
            for pos in range(top, len(stack.layers) - bottom + 1):
                if problem.expired():
                    return best
                layers = list(stack.layers)
                layers[pos:pos] = [Layer(a, ea), Layer(b, eb)]
                trial = clean(dataclasses.replace(stack, layers=layers))
                new, new_m = _refine(problem, trial)
                if new_m < m * (1.0 - min_gain) and len(new.layers) <= problem.max_layers and \
                        (best is None or new_m < best[1]):
                    best = (new, new_m, f"grow a {a.name}/{b.name} pair at interface {pos}")
    return best


# ---- command line ----------------------------------------------------------------------


def _terminal_progress(stream: Any) -> Callable[[dict[str, Any]], None] | None:
    if not stream.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    bar = tqdm(desc="design", unit=" step", file=stream, leave=True)

    def show(entry: dict[str, Any]) -> None:
        bar.set_postfix(merit=f"{entry['merit']:.4g}", layers=entry["layers"])
        bar.update(1)

    return show


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="filmstack-design",
        description="Design a coating for target spectra: refinement and needle optimisation.")
    ap.add_argument("targets", help="targets file (TOML)")
    ap.add_argument("--materials", help="comma-separated materials for new layers")
    ap.add_argument("--substrate", help="substrate material")
    ap.add_argument("--ambient", help="ambient material")
    ap.add_argument("--start", help="start design: a stack file, or a pattern such as "
                                    "'(TiO2 SiO2)^4' of quarter-wave layers")
    ap.add_argument("--max-layers", type=int)
    ap.add_argument("--max-thickness", help="limit on the total thickness, such as '3 um'")
    ap.add_argument("--max-needles", type=int, default=60)
    ap.add_argument("--budget", help="seeded restarts on every core until this time is spent, "
                    "such as '60s' or '2min' (default: one run from the start design)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the restarts (default 0)")
    ap.add_argument("--workers", type=int, help="threads for the restarts (default: cores)")
    ap.add_argument("--out", default="design", help="output prefix (default: design)")
    ap.add_argument("--no-plot", action="store_true")
    args = ap.parse_args(argv)
    overrides: dict[str, Any] = {"materials": args.materials, "substrate": args.substrate,
                                 "ambient": args.ambient, "max_layers": args.max_layers,
                                 "max_thickness": args.max_thickness}
    if args.start:
        overrides["start"] = ({"file": str(pathlib.Path(args.start).resolve())}
                              if args.start.endswith(".toml") else {"layers": args.start})
    t0 = time.perf_counter()
    try:
        problem = load_targets(args.targets, overrides)
        budget = None
        if args.budget is not None:
            text = str(args.budget).strip().lower()
            scale = {"s": 1.0, "min": 60.0, "h": 3600.0}
            unit = next((u for u in ("min", "s", "h") if text.endswith(u)), "s")
            try:
                budget = float(text[: len(text) - len(unit)] if text.endswith(unit) else text) \
                    * scale[unit]
            except ValueError:
                budget = math.nan
            if not (budget > 0 and math.isfinite(budget)):
                raise ValueError(f"--budget must be a positive time such as '60s', got "
                                 f"{args.budget!r}")
        result = design(problem, max_needles=args.max_needles,
                        progress=_terminal_progress(sys.stderr), budget_s=budget,
                        seed=args.seed, workers=args.workers)
    except (TargetError, StackError, ValueError, OSError) as e:
        print(f"filmstack-design: {e}", file=sys.stderr)
        return 2
    out = pathlib.Path(args.out)
    if out.parent != pathlib.Path("."):
        out.parent.mkdir(parents=True, exist_ok=True)
    toml_path = out.with_name(out.name + ".toml")
    toml_path.write_text(f"# {result.stack.name}: merit {result.merit:.6g}; stopped: "
                         f"{result.stopped}\n" + dump_stack(result.stack))
    hist_path = out.with_name(out.name + "_history.csv")
    hist_path.write_text("step,kind,layers,thickness_nm,optical_thickness_nm,merit,seconds\n" +
                         "".join(f"{h['step']},{h['kind']},{h['layers']},{h['thickness_nm']:.3f},"
                                 f"{h['optical_thickness_nm']:.3f},{h['merit']:.6g},"
                                 f"{h['seconds']:.3f}\n" for h in result.history))
    written = [toml_path, hist_path]
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        png = out.with_name(out.name + ".png")
        result.plot(png)
        cloud = out.with_name(out.name + "_cloud.png")
        result.plot_cloud(cloud)
        written += [png, cloud]
    for i, (t, X) in enumerate(zip(result.targets, result.spectra())):
        if t.colour:
            dE = ", ".join(f"{e:.3g} at {a:g} deg" for e, a in zip(t.colour_difference(X),
                                                                     t.angles))
            print(f"target {i + 1}: colour of {t.quantity}_{t.pol}, {t.goal}: dE {dE}")
            continue
        print(f"target {i + 1}: {t.label} {t.goal} over {t.wavelength_nm.min():g}-"
              f"{t.wavelength_nm.max():g} nm: mean {X.mean():.4g}, min {X.min():.4g}, "
              f"max {X.max():.4g}")
    print(f"{len(result.stack.layers)} layers, "
          f"{sum(layer.thickness_nm for layer in result.stack.layers):.1f} nm, merit "
          f"{result.merit:.4g}, sensitivity {result.sensitivity():.3g} per nm of thickness "
          f"error ({result.stopped}); {time.perf_counter() - t0:.1f} s")
    print("wrote " + ", ".join(map(str, written)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
