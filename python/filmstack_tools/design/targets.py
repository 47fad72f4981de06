"""Design targets and problems: what a coating should do, read from TOML.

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
"""

from __future__ import annotations

import dataclasses
import math
import pathlib
import re
import threading
import time
import tomllib
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .. import colour
from .._types import FloatArray
from ..analysis.response import POLS
from ..errors import MaterialError, StackError, TargetError, UnitError
from ..materials.base import Material
from ..materials.catalogue import lookup
from ..stack import Layer, Stack, load_stack, parse_range
from ..stack.files import Places, material_from_table
from ..units import to_nm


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


@dataclass(init=False)
class Target:
    """Target spectrum: ``quantity`` R, T or A in polarisation ``pol``, at
    ``angles`` (degrees) and ``wavelength_nm``; equal to ``value``, or at most
    ``high``, or at least ``low``, within ``tolerance``.

    ``quantity`` may also be psi or delta (degrees, coherent stacks), or GD
    (group delay, fs) or GDD (group-delay dispersion, fs^2) of reflection
    (``of`` = "R") or transmission (``of`` = "T"), with the dispersion of
    every material (see :mod:`filmstack_tools.stack.phase`); their ``value``,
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


def targets_from_doc(doc: dict[str, Any], at: Callable[..., str]) -> list[Target]:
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
    return targets_from_doc(doc, locator(text, str(path)))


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
        if not (min_layer >= 0 and math.isfinite(min_layer)):
            raise ValueError(f"min_layer must be finite and >= 0, got {head.get('min_layer')!r}")
    except (TypeError, ValueError, UnitError) as e:
        raise TargetError(f"{at('design')}: {e}") from None

    targets = targets_from_doc(doc, at)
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
