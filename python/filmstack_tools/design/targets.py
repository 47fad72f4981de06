"""Design targets and problems: what a coating should do (:class:`Target`),
the films a design keeps (:class:`FixedLayer`), and the problem as a whole
(:class:`DesignProblem`). Targets files are read by
:mod:`filmstack_tools.design.files`."""

from __future__ import annotations

import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .. import colour
from .._types import FloatArray
from ..analysis.response import POLS
from ..errors import TargetError
from ..materials.base import Material
from ..stack import Layer, Stack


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
    value: float | FloatArray | None
    low: float | FloatArray | None
    high: float | FloatArray | None
    tolerance: float | FloatArray
    lab: FloatArray | None
    illuminant: str
    observer: str
    xy: FloatArray | None
    of: str

    def __init__(self, quantity: str, wavelength_nm: npt.ArrayLike | None, angles: npt.ArrayLike,
                 pol: str = "avg", value: float | npt.ArrayLike | None = None,
                 low: float | npt.ArrayLike | None = None,
                 high: float | npt.ArrayLike | None = None,
                 tolerance: float | npt.ArrayLike = 0.01,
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
        self.pol = pol
        self.value = self._curve(value, "value")
        self.low = self._curve(low, "min")
        self.high = self._curve(high, "max")
        tol = self._curve(tolerance, "tolerance")
        assert tol is not None
        self.tolerance = tol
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
        if not np.all(np.asarray(self.tolerance) > 0):
            raise ValueError(f"tolerance must be > 0, got {self.tolerance}")
        if not self.wavelength_nm.size or not (np.isfinite(self.wavelength_nm).all()
                                               and (self.wavelength_nm > 0).all()):
            raise ValueError("wavelengths must be finite, > 0 and at least one")
        if not self.angles.size or not (np.abs(self.angles) < 90).all():
            raise ValueError("angles must lie strictly between -90 and 90 degrees")

    def _curve(self, v: float | npt.ArrayLike | None, name: str) -> float | FloatArray | None:
        """A number, or a curve as an array that broadcasts against the
        spectra (W, A): one entry per wavelength (W, 1), per angle at one
        wavelength (1, A), or per grid point (W, A)."""
        if v is None:
            return None
        arr = np.asarray(v, dtype=float)
        W, A = self.wavelength_nm.size, self.angles.size
        if arr.ndim == 0:
            out: FloatArray = arr
        elif arr.shape == (W, A):
            out = arr
        elif arr.ndim == 1 and arr.size == W:
            out = arr[:, None]
        elif arr.ndim == 1 and W == 1 and arr.size == A:
            out = arr[None, :]
        else:
            raise ValueError(f"{name} has {arr.size} entries (shape {arr.shape}): a curve has one "
                             f"per wavelength ({W}), one per angle at one wavelength, or one per "
                             f"(wavelength, angle) {(W, A)}")
        if not np.isfinite(out).all():
            raise ValueError(f"{name} must be finite")
        return float(out) if out.ndim == 0 else out

    @classmethod
    def from_curve(cls, quantity: str, x: npt.ArrayLike, y: npt.ArrayLike, *,
                   kind: str = "value", tolerance: float | npt.ArrayLike = 0.01,
                   along: str = "wavelength", grid: npt.ArrayLike | None = None,
                   wavelength_nm: npt.ArrayLike | None = None, angles: npt.ArrayLike = 0.0,
                   pol: str = "avg", of: str = "R") -> Target:
        """A target that follows the curve y(x): x wavelengths in nm (or, with
        ``along="angle"``, angles in degrees at the one wavelength
        `wavelength_nm`), y the value (``kind="value"``), or the bound
        ``"min"`` or ``"max"``, and `tolerance` a number or one per point.
        Without `grid` the points x are the grid; with it, y and the
        tolerance are interpolated linearly onto it, whose points must lie
        within x's range.

        Examples
        --------
        >>> import numpy as np
        >>> from filmstack_tools.design import Target
        >>> ramp = Target.from_curve("R", [400.0, 700.0], [0.0, 0.3], grid=np.arange(400.0, 701.0, 100))
        >>> ramp.value.ravel().round(3).tolist(), ramp.goal
        ([0.0, 0.1, 0.2, 0.3], '= curve 0..0.3')
        """
        xs = np.asarray(x, dtype=float).ravel()
        ys = np.asarray(y, dtype=float).ravel()
        tol = np.asarray(tolerance, dtype=float)
        if xs.size != ys.size or xs.size == 0:
            raise ValueError(f"a curve needs as many values as points: {ys.size} for {xs.size}")
        if tol.ndim and tol.size != xs.size:
            raise ValueError(f"a curve's tolerance needs one entry per point: {tol.size} for "
                             f"{xs.size}")
        order = np.argsort(xs)
        xs, ys = xs[order], ys[order]
        tol = tol[order] if tol.ndim else tol
        if np.any(np.diff(xs) == 0):
            raise ValueError("a curve's points must differ")
        if kind not in ("value", "min", "max"):
            raise ValueError(f"kind must be value, min or max, got {kind!r}")
        if along not in ("wavelength", "angle"):
            raise ValueError(f"along must be wavelength or angle, got {along!r}")
        at = xs
        if grid is not None:
            at = np.asarray(grid, dtype=float).ravel()
            outside = (at < xs[0]) | (at > xs[-1])
            if outside.any():
                raise ValueError(f"grid point {float(at[outside][0]):g} lies outside the curve's "
                                 f"{xs[0]:g}..{xs[-1]:g}: a curve is interpolated, not "
                                 "extrapolated")
            ys = np.interp(at, xs, ys)
            tol = np.interp(at, xs, tol) if tol.ndim else tol
        bounds: dict[str, FloatArray | None] = {"value": None, "min": None, "max": None}
        bounds[kind] = ys
        if along == "wavelength":
            return cls(quantity, at, angles, pol=pol, value=bounds["value"], low=bounds["min"],
                       high=bounds["max"], tolerance=tol, of=of)
        wl = np.asarray(wavelength_nm if wavelength_nm is not None else [], dtype=float).ravel()
        if wl.size != 1:
            raise ValueError("a curve along the angle is at one wavelength: give wavelength_nm")
        return cls(quantity, wl, at, pol=pol, value=bounds["value"], low=bounds["min"],
                   high=bounds["max"], tolerance=tol, of=of)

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
        def text(v: float | FloatArray) -> str:
            if isinstance(v, float):
                return f"{v:g}"
            return f"curve {float(np.min(v)):g}..{float(np.max(v)):g}"

        if self.value is not None:
            return f"= {text(self.value)}"
        return f"<= {text(self.high)}" if self.high is not None else \
            f">= {text(self.low)}"  # type: ignore[arg-type]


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
    min_metal_nm: float = 0.0  # the thinnest metal film (see min_for)
    # time.monotonic() after which a run stops where it is (set by design()
    # for a time budget; refinements stop at their next iteration)
    deadline: float | None = None
    # set when a parallel run has met every target: the others stop too
    stop: threading.Event | None = field(default=None, compare=False, repr=False)

    def min_for(self, material: Material) -> float:
        """The thinnest film of `material` the design may keep: min_layer_nm,
        and for a metal (kappa > n at the first target's median wavelength)
        at least min_metal_nm."""
        if self.min_metal_nm <= self.min_layer_nm:
            return self.min_layer_nm
        wl0 = np.array([float(np.median(self.targets[0].wavelength_nm))])
        n = complex(material.index(wl0)[0])
        return self.min_metal_nm if n.imag > n.real else self.min_layer_nm

    def expired(self) -> bool:
        return (self.deadline is not None and time.monotonic() >= self.deadline) or \
            (self.stop is not None and self.stop.is_set())


#: How a joint target combines the stacks' spectra.
COMBINE = ("sum", "product")


@dataclass
class JointTarget:
    """A target on a quantity combined over the stacks named `stacks`:
    their ``sum`` (GD, GDD, Delta over successive bounces) or ``product``
    (R or T of a beam meeting each coating in turn); the target's value,
    bounds and tolerance apply to the combination.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.design import JointTarget, Target
    >>> pair = JointTarget(Target("GDD", np.arange(700.0, 901.0, 50.0), [0.0], value=-50.0,
    ...                           tolerance=10.0), ("A", "B"))
    >>> pair.label
    'GDD of R_avg, sum over A, B'
    """

    target: Target
    stacks: tuple[str, ...]
    combine: str = "sum"

    def __post_init__(self) -> None:
        self.stacks = tuple(str(s) for s in self.stacks)
        if len(set(self.stacks)) < 2:
            raise TargetError(f"a joint target names at least two different stacks, got "
                              f"{list(self.stacks)}")
        if self.combine not in COMBINE:
            raise TargetError(f"combine must be one of {', '.join(COMBINE)}, got "
                              f"{self.combine!r}")
        if self.target.colour:
            raise TargetError("a colour target is of one stack: it cannot be combined")
        if self.combine == "product" and self.target.quantity not in ("R", "T"):
            raise TargetError(f"a product combines R or T (a beam meeting each coating in "
                              f"turn), not {self.target.quantity}")

    @property
    def label(self) -> str:
        return f"{self.target.label}, {self.combine} over {', '.join(self.stacks)}"

    def combined(self, spectra: Sequence[FloatArray]) -> FloatArray:
        """The combination of the named stacks' spectra (W, A)."""
        out = np.array(spectra[0], dtype=float)
        for X in spectra[1:]:
            out = out + X if self.combine == "sum" else out * X
        return out

    def share(self, count: int) -> Target:
        """One stack's share of the target when `count` stacks meet it alike
        (before they are designed together): a sum's value, bounds and
        tolerance divided among them; a product's value and bounds as their
        count-th root, the tolerance by the first-order error of a product
        of count equal factors."""
        t = self.target

        def part(v: Any) -> Any:
            if v is None:
                return None
            return v / count if self.combine == "sum" else np.maximum(v, 0.0) ** (1.0 / count)

        goal = t.value if t.value is not None else (t.low if t.low is not None else t.high)
        tol = t.tolerance / count if self.combine == "sum" else \
            t.tolerance / (count * np.maximum(part(goal), 1e-3) ** (count - 1))
        return Target(t.quantity, t.wavelength_nm, t.angles, pol=t.pol, value=part(t.value),
                      low=part(t.low), high=part(t.high), tolerance=tol, of=t.of)

    def on_one(self, others: Sequence[FloatArray]) -> Target:
        """The target on one stack's spectrum with the others' held at
        `others`: exact, term by term."""
        t = self.target
        rest = self.combined(others)
        if self.combine == "sum":
            def move(v: Any) -> Any:
                return None if v is None else v - rest
            tol: Any = t.tolerance
        else:
            scale = np.maximum(rest, 1e-300)  # R and T of a coating are > 0

            def move(v: Any) -> Any:
                return None if v is None else v / scale
            tol = t.tolerance / scale
        return Target(t.quantity, t.wavelength_nm, t.angles, pol=t.pol, value=move(t.value),
                      low=move(t.low), high=move(t.high), tolerance=tol, of=t.of)


@dataclass
class JointProblem:
    """Several coatings designed together: one :class:`DesignProblem` per
    stack (its materials, limits, start and own targets, possibly none) under
    `names`, and the `joint` targets that combine them.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, lookup
    >>> from filmstack_tools.design import (DesignProblem, JointProblem, JointTarget, Target,
    ...                                     quarter_wave_stack)
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> def mirror(centre):
    ...     start = quarter_wave_stack(["H", "L"] * 4, air, glass, centre, known={"H": H, "L": L})
    ...     return DesignProblem([], air, glass, [H, L], start, max_layers=12)
    >>> both = JointTarget(Target("R", np.arange(500.0, 701.0, 10.0), [0.0], low=0.9), ("a", "b"),
    ...                    "product")
    >>> problem = JointProblem([mirror(540.0), mirror(660.0)], ["a", "b"], [both])
    >>> len(problem.problems), problem.points
    (2, 21)
    """

    problems: list[DesignProblem]
    names: list[str]
    joint: list[JointTarget]
    name: str = "joint design"

    def __post_init__(self) -> None:
        if len(self.problems) != len(self.names) or len(self.problems) < 2:
            raise TargetError(f"a joint design has two or more stacks, each with a name: got "
                              f"{len(self.problems)} problems and {len(self.names)} names")
        if len(set(self.names)) != len(self.names):
            raise TargetError(f"the stacks' names must differ, got {self.names}")
        for jt in self.joint:
            unknown = [s for s in jt.stacks if s not in self.names]
            if unknown:
                raise TargetError(f"joint target {jt.label}: no stack named {unknown[0]!r} "
                                  f"(the stacks are {', '.join(self.names)})")
        if not self.joint and not any(p.targets for p in self.problems):
            raise TargetError("a joint design needs targets")

    @property
    def points(self) -> int:
        return sum(t.points for p in self.problems for t in p.targets) + \
            sum(jt.target.points for jt in self.joint)
