"""Reverse engineering: what a coating run deposited, found from the measured
spectra of the coating (or from the monitoring record of the run).

Error models of growing complexity are fitted in turn, each by
least squares with the analytic Jacobian (thickness gradients and index
derivatives of the kernels, through :func:`filmstack_tools.analysis.response.response`;
an index gradient's column, a direction in the slices' indices, by a
central difference along it):

- ``scale``: every film of a material thicker or thinner by one factor;
- ``scale+index``: and a relative index error per material;
- ``absorbing``: the scale factors and an extinction kappa per material;
- ``inhomogeneous``: the scale factors and an index gradient per material
  (the relative change of the index from a film's bottom to its top, as it
  grew; linear, each film computed in SLICES slices);
- ``transition``: the scale factors and an interdiffused layer between
  neighbouring films of different materials, one thickness per ordered pair
  (``t_H_on_L``: H deposited on L), of the two materials' mean index and
  taking half its thickness from each film;
- ``layers``: an error of its own for every film's thickness;
- ``layers+index``: the per-film errors and an index error per material.

The model chosen is the one of least Bayesian information criterion
N ln(chi^2 / N) + P ln N (N data, P parameters). Standard errors come from
the covariance (J^T J)^-1 scaled by the reduced chi^2; parameters whose
correlation exceeds DEGENERATE in magnitude (or that lie along a direction
the data do not see) are reported as indistinguishable: the data fix their
combination, not the split.
"""

from __future__ import annotations

import math
import pathlib
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .._optional import optional as _optional
from .._types import FloatArray
from ..analysis.response import Quantity, parse_parameter, response
from ..characterisation.data import Data
from ..characterisation.leastsq import observed, weighted
from ..errors import StackError
from ..materials.base import Material
from ..stack import Layer, Stack

MODELS = ("scale", "scale+index", "absorbing", "inhomogeneous", "transition", "layers",
          "layers+index")
# An inhomogeneous film is computed as this many homogeneous slices, each at
# the index of the linear profile at its middle: the staircase's error in R
# and T stays below 4e-4 for a 2 % gradient across a 60 nm film of index
# 2.35 at 400 nm (it falls as 1/SLICES^2).
SLICES = 8
# Bounds: a gradient of at most 30 % of the index from a film's bottom to
# its top, an interdiffused layer of at most 10 nm.
GRADIENT_MAX = 0.3
TRANSITION_MAX_NM = 10.0
# The gradient's derivative is a central difference along the slices'
# profile: truncation of order STEP^2, rounding of order 1e-16 / STEP.
GRADIENT_STEP = 1e-6
# |correlation| above which two found errors are reported as one combination.
DEGENERATE = 0.99
# Singular values of the scaled Jacobian below this fraction of the largest
# are directions the data do not see.
RANK_RCOND = 1e-8
# The smallest residual per datum (in units of its sigma) the criterion
# tells apart.
CHI_FLOOR = 1e-6


@dataclass(frozen=True)
class Shifted(Material):
    """A film's material with a relative index error ``dn`` and an added
    extinction ``dk``: index = base (1 + dn) + i dk (kappa > 0 absorbs)."""

    base: Material
    dn: float = 0.0
    dk: float = 0.0
    name: str = "shifted"

    def index(self, wavelength_nm: npt.ArrayLike) -> Any:
        return self.base.index(wavelength_nm) * (1.0 + self.dn) + 1j * self.dk

    @property
    def parameters(self) -> dict[str, float]:
        return {"dn": self.dn, "dk": self.dk}

    def with_parameters(self, values: dict[str, float]) -> Material:
        return Shifted(self.base, values.get("dn", self.dn), values.get("dk", self.dk),
                       self.name)

    def index_derivative(self, wavelength_nm: npt.ArrayLike, key: str) -> Any:
        if key == "dn":
            return self.base.index(wavelength_nm)
        return np.full(np.shape(np.asarray(wavelength_nm, dtype=float)), 1j)


@dataclass(frozen=True)
class Blend(Material):
    """An interdiffused layer between two materials: the mean of their
    complex indices (kappa > 0 absorbs)."""

    a: Material
    b: Material
    name: str = "blend"

    def index(self, wavelength_nm: npt.ArrayLike) -> Any:
        return 0.5 * (self.a.index(wavelength_nm) + self.b.index(wavelength_nm))


@dataclass
class ModelFit:
    """One error model fitted: its parameters (name -> value, standard
    error), chi^2, the information criterion and the per-film thickness
    errors with their standard errors (nm)."""

    model: str
    names: list[str]
    values: FloatArray
    stderr: FloatArray
    correlation: FloatArray
    chisqr: float
    ndata: int
    bic: float
    thickness_error_nm: FloatArray
    thickness_sigma_nm: FloatArray
    degenerate: list[tuple[str, str, float]]
    model_values: FloatArray
    success: bool
    films: FloatArray = field(default_factory=lambda: np.zeros(0))
    made: Stack | None = None


@dataclass
class ReverseResult:
    """The error models tried on a run's data and the one chosen.

    Examples
    --------
    See :func:`filmstack_tools.manufacturing.reverse`.
    """

    stack: Stack
    data: Data
    fits: list[ModelFit]
    chosen: ModelFit
    quantities: list[Quantity] = field(default_factory=list)

    @property
    def model(self) -> str:
        return self.chosen.model

    def deposited(self) -> Stack:
        """The design with the chosen model's errors: what was deposited (with
        the slices of inhomogeneous films or the interdiffused layers where
        the model has them)."""
        assert self.chosen.made is not None
        return self.chosen.made

    def layers(self) -> list[dict[str, Any]]:
        ch = self.chosen
        out = []
        for k in range(len(self.stack.layers)):
            row: dict[str, Any] = {"layer": k + 1,
                                   "material": self.stack.layers[k].material.name,
                                   "thickness_error_nm": float(ch.thickness_error_nm[k]),
                                   "sigma_nm": float(ch.thickness_sigma_nm[k])}
            names = {f"e{k + 1}", f"scale_{row['material']}"}
            partners = sorted({b if a in names else a for a, b, _ in ch.degenerate
                               if a in names or b in names})
            if partners:
                row["indistinguishable_from"] = partners
            out.append(row)
        return out

    def to_dict(self) -> dict[str, Any]:
        ch = self.chosen
        return {
            "model": ch.model,
            "layers": self.layers(),
            "parameters": {n: {"value": float(v), "sigma": float(s)}
                           for n, v, s in zip(ch.names, ch.values, ch.stderr)},
            "degenerate": [{"a": a, "b": b, "correlation": c} for a, b, c in ch.degenerate],
            "models": [{"model": f.model, "parameters": len(f.names), "chisqr": f.chisqr,
                        "bic": f.bic} for f in self.fits],
            "ndata": ch.ndata,
        }

    def summary(self) -> str:
        lines = [f"{self.stack.name}: {len(self.stack.layers)} films, {self.chosen.ndata} data"]
        lines.append("model            params   chi^2        BIC")
        for f in self.fits:
            mark = " <- chosen" if f is self.chosen else ""
            lines.append(f"{f.model:<16} {len(f.names):>6}   {f.chisqr:<12.5g} {f.bic:<.5g}{mark}")
        ch = self.chosen
        for n, v, s in zip(ch.names, ch.values, ch.stderr):
            lines.append(f"  {n:<14} {v:+.5g} +- {s:.2g}")
        for a, b, c in ch.degenerate:
            lines.append(f"  {a} and {b} cannot be told apart in these data (correlation "
                         f"{c:+.3f}): only their combination is found")
        worst = int(np.argmax(np.abs(ch.thickness_error_nm) /
                              np.maximum(ch.thickness_sigma_nm, 1e-12)))
        lines.append(f"largest error: film {worst + 1} ({self.stack.layers[worst].material.name})"
                     f" {ch.thickness_error_nm[worst]:+.3f} +- "
                     f"{ch.thickness_sigma_nm[worst]:.3f} nm")
        return "\n".join(lines)

    def plot(self, path: str | pathlib.Path | None = None) -> Any:
        """The data against the design and against the chosen model."""
        plt = _optional("matplotlib.pyplot", "plotting")
        qs = self.quantities
        fig, axes = plt.subplots(len(qs), 1, figsize=(8, 2.6 * len(qs)), squeeze=False,
                                 sharex=True)
        design, _ = response(self.stack, qs, self.data.wavelength_nm, (), False)
        for i, q in enumerate(qs):
            ax = axes[i, 0]
            ax.plot(self.data.wavelength_nm, self.data.values[q], ".", ms=2.5, color="k",
                    label="measured")
            ax.plot(self.data.wavelength_nm, design[i], lw=0.9, ls="--", color="0.5",
                    label="design")
            ax.plot(self.data.wavelength_nm, self.chosen.model_values[i], lw=1.1, color="C3",
                    label=f"found ({self.chosen.model})")
            ax.set_ylabel(q.label)
        axes[0, 0].legend(fontsize=8)
        axes[-1, 0].set_xlabel("wavelength (nm)")
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig


def _materials(stack: Stack) -> list[str]:
    return sorted({layer.material.name for layer in stack.layers})


def _pairs(stack: Stack) -> list[tuple[str, str]]:
    """The ordered pairs (film above, film below) of neighbouring films of
    different materials, in the order they first occur."""
    out: list[tuple[str, str]] = []
    for a, b in zip(stack.layers[:-1], stack.layers[1:]):
        pair = (a.material.name, b.material.name)
        if pair[0] != pair[1] and pair not in out:
            out.append(pair)
    return out


@dataclass
class _Layout:
    """An error model's parameters (names, start, bounds), the linear maps
    from them to each film's (thickness, dn, dk) (``A``, ``b``: (3F, P),
    (3F,)) and to the optical layers' (``A_opt``, ``b_opt``: (3G, P)) with
    those layers' base materials: the films themselves, or the films in
    slices (inhomogeneous) or with interdiffused layers between them
    (transition). ``profile``: per optical layer, the column of the
    material's index gradient and the layer's height in its film (relative
    to the film's middle), for the gradient's directional derivative."""

    names: list[str]
    start: FloatArray
    lo: FloatArray
    hi: FloatArray
    A: FloatArray
    b: FloatArray
    A_opt: FloatArray
    b_opt: FloatArray
    bases: list[Material]
    profile: list[tuple[int, float]] = field(default_factory=list)


def _layout(stack: Stack, model: str) -> _Layout:
    F = len(stack.layers)
    mats = _materials(stack)
    d0 = np.array([layer.thickness_nm for layer in stack.layers])
    names: list[str] = []
    cols: list[FloatArray] = []
    start: list[float] = []
    lo: list[float] = []
    hi: list[float] = []
    b = np.zeros(3 * F)
    b[0::3] = d0
    of = [layer.material.name for layer in stack.layers]

    def add(name: str, col: FloatArray, s: float, low: float, high: float) -> None:
        names.append(name)
        cols.append(col)
        start.append(s)
        lo.append(low)
        hi.append(high)

    if model.startswith("scale") or model in ("absorbing", "inhomogeneous", "transition"):
        for m in mats:
            col = np.zeros(3 * F)
            for k in range(F):
                if of[k] == m:
                    col[3 * k] = d0[k]
            b[0::3][[k for k in range(F) if of[k] == m]] = 0.0
            add(f"scale_{m}", col, 1.0, 0.5, 1.5)
    if model.startswith("layers"):
        for k in range(F):
            col = np.zeros(3 * F)
            col[3 * k] = 1.0
            add(f"e{k + 1}", col, 0.0, -0.9 * d0[k], 0.9 * d0[k])
    if model.endswith("+index"):
        for m in mats:
            col = np.zeros(3 * F)
            for k in range(F):
                if of[k] == m:
                    col[3 * k + 1] = 1.0
            add(f"dn_{m}", col, 0.0, -0.3, 0.3)
    if model == "absorbing":
        for m in mats:
            col = np.zeros(3 * F)
            for k in range(F):
                if of[k] == m:
                    col[3 * k + 2] = 1.0
            add(f"k_{m}", col, 0.0, 0.0, 1.0)
    grad: dict[str, int] = {}
    if model == "inhomogeneous":
        for m in mats:
            grad[m] = len(names)
            add(f"grad_{m}", np.zeros(3 * F), 0.0, -GRADIENT_MAX, GRADIENT_MAX)
    pair_col: dict[tuple[str, str], int] = {}
    if model == "transition":
        for pair in _pairs(stack):
            pair_col[pair] = len(names)
            add(f"t_{pair[0]}_on_{pair[1]}", np.zeros(3 * F), 0.0, 0.0, TRANSITION_MAX_NM)
    P = len(names)
    A = np.stack(cols, axis=1) if cols else np.zeros((3 * F, 0))
    rows: list[FloatArray] = []
    offs: list[float] = []
    bases: list[Material] = []
    profile: list[tuple[int, float]] = []

    def put(base: Material, rd: FloatArray, bd: float, rn: FloatArray, bn: float, rk: FloatArray,
            bk: float, where: tuple[int, float] = (-1, 0.0)) -> None:
        rows.extend([rd, rn, rk])
        offs.extend([bd, bn, bk])
        bases.append(base)
        profile.append(where)

    for k, layer in enumerate(stack.layers):
        rd, rn, rk = A[3 * k].copy(), A[3 * k + 1], A[3 * k + 2]
        bd, bn, bk = b[3 * k], b[3 * k + 1], b[3 * k + 2]
        if model == "inhomogeneous":
            # Slices top first; a slice's height from the film's middle, as a
            # fraction of the film (the gradient is the index's relative
            # change from the film's bottom to its top, as it grew).
            for j in range(SLICES):
                put(layer.material, rd / SLICES, bd / SLICES, rn, bn, rk, bk,
                    (grad[of[k]], 0.5 - (j + 0.5) / SLICES))
            continue
        if model == "transition":
            # Each interdiffused layer takes half its thickness from each of
            # the two films it joins.
            above = (of[k - 1], of[k]) if k > 0 else None
            below = (of[k], of[k + 1]) if k + 1 < F else None
            for joint in (above, below):
                if joint is not None and joint in pair_col:
                    rd[pair_col[joint]] -= 0.5
            put(layer.material, rd, bd, rn, bn, rk, bk)
            if k + 1 < F and (of[k], of[k + 1]) in pair_col:
                rt = np.zeros(P)
                rt[pair_col[(of[k], of[k + 1])]] = 1.0
                put(Blend(layer.material, stack.layers[k + 1].material,
                          name=f"{of[k]}/{of[k + 1]}"), rt, 0.0, np.zeros(P), 0.0, np.zeros(P),
                    0.0)
            continue
        put(layer.material, rd, bd, rn, bn, rk, bk)
    A_opt = np.stack(rows) if rows else np.zeros((0, P))
    return _Layout(names, np.array(start), np.array(lo), np.array(hi), A, b,
                   A_opt.reshape(-1, P), np.array(offs), bases, profile)


def _film_stack(stack: Stack, bases: Sequence[Material], x: FloatArray) -> Stack:
    """The optical layers of bases with values x (3G,): thickness, dn, dk of
    each."""
    layers = [Layer(Shifted(base, float(x[3 * g + 1]), float(x[3 * g + 2]), name=base.name),
                    max(float(x[3 * g]), 0.0))
              for g, base in enumerate(bases)]
    return Stack(stack.ambient, layers, stack.substrate, name=stack.name)


def _start(names: list[str], stack: Stack, x: FloatArray, lo: FloatArray,
           hi: FloatArray) -> FloatArray:
    """A model's parameters nearest to the film values x (3F,)."""
    d0 = np.array([layer.thickness_nm for layer in stack.layers])
    of = np.array([layer.material.name for layer in stack.layers])
    out = []
    for name in names:
        kind, _, rest = name.partition("_")
        if name.startswith("e"):
            k = int(name[1:]) - 1
            out.append(x[3 * k] - d0[k])
        elif kind == "scale":
            out.append(float(np.mean(x[0::3][of == rest] / d0[of == rest])))
        elif kind in ("grad", "t"):
            out.append(0.0)
        else:
            column = x[1::3] if kind == "dn" else x[2::3]
            out.append(float(np.mean(column[of == rest])))
    return np.asarray(np.clip(np.array(out), lo, hi), dtype=float)


def _fit_model(stack: Stack, data: Data, model: str, films_start: FloatArray | None) -> ModelFit:
    scipy_optimize = _optional("scipy.optimize", "fitting")
    lay = _layout(stack, model)
    names, start, lo, hi, A, b = lay.names, lay.start, lay.lo, lay.hi, lay.A_opt, lay.b_opt
    if films_start is not None:
        start = _start(names, stack, films_start, lo, hi)
    qs, obs, weight, is_delta = observed(data)
    wl = data.wavelength_nm
    G = len(lay.bases)
    probe = _film_stack(stack, lay.bases, np.zeros(3 * G))
    params = [parse_parameter(probe, f"d{g + 1}") for g in range(G)]
    for g in range(G):
        params += [parse_parameter(probe, f"dn_{g + 1}"), parse_parameter(probe, f"dk_{g + 1}")]
    # Columns of the optical layers' Jacobian in the order (d_g, dn_g, dk_g) of x.
    order = np.empty(3 * G, dtype=int)
    order[0::3] = np.arange(G)
    order[1::3] = G + 2 * np.arange(G)
    order[2::3] = G + 2 * np.arange(G) + 1
    need = np.flatnonzero(np.abs(A).sum(axis=1) > 0)
    # The index gradients move every slice's dn by its height times the
    # gradient: a direction in the slices' indices, differentiated centrally.
    gradients = sorted({c for c, _ in lay.profile if c >= 0})
    heights = np.array([h for _, h in lay.profile])
    on = np.array([c for c, _ in lay.profile])

    def optical(p: FloatArray) -> FloatArray:
        x = np.asarray(A @ p + b)
        for c in gradients:
            x[1::3] += np.where(on == c, heights * p[c], 0.0)
        return x

    def residual(p: FloatArray) -> FloatArray:
        model_values, _ = response(_film_stack(stack, lay.bases, optical(p)), qs, wl, (), False)
        return weighted(obs, model_values, weight, is_delta).ravel()

    def jacobian(p: FloatArray) -> FloatArray:
        used = [params[i] for i in order[need]]
        x = optical(p)
        _, jac = response(_film_stack(stack, lay.bases, x), qs, wl, used, True)
        assert jac is not None
        J = jac.reshape(-1, len(used)) @ A[need]
        for c in gradients:
            step = np.zeros(3 * G)
            step[1::3] = np.where(on == c, heights * GRADIENT_STEP, 0.0)
            up, _ = response(_film_stack(stack, lay.bases, x + step), qs, wl, (), False)
            down, _ = response(_film_stack(stack, lay.bases, x - step), qs, wl, (), False)
            J[:, c] = ((up - down) / (2.0 * GRADIENT_STEP)).ravel()
        return np.asarray(-J * weight.reshape(-1, 1))

    out = scipy_optimize.least_squares(residual, start, jac=jacobian, bounds=(lo, hi),
                                       method="trf", x_scale="jac", xtol=1e-12, ftol=1e-12,
                                       gtol=1e-12, max_nfev=200)
    p = out.x
    r = residual(p)
    chi2 = float(r @ r)
    N, P = r.size, p.size
    J = jacobian(p)
    # The covariance through the SVD: directions the data do not see are
    # left out (and reported), instead of an inverse that invents them.
    U, s, Vt = np.linalg.svd(J, full_matrices=False)
    keep = s > RANK_RCOND * s.max() if s.size else s.astype(bool)
    scale = chi2 / max(N - P, 1)
    cov = (Vt[keep].T / s[keep] ** 2) @ Vt[keep] * scale
    blind = Vt[~keep]
    stderr = np.sqrt(np.maximum(np.diag(cov), 0.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        corr = cov / np.outer(stderr, stderr)
    degenerate = [(names[i], names[j], float(corr[i, j])) for i in range(P)
                  for j in range(i + 1, P) if abs(corr[i, j]) > DEGENERATE]
    for v in blind:
        big = np.flatnonzero(np.abs(v) > 0.1 * np.abs(v).max())
        for i, j in zip(big[:-1], big[1:]):
            degenerate.append((names[i], names[j], float(np.sign(v[i] * v[j]))))
            stderr[[i, j]] = np.inf
    # Thickness errors of the films (as deposited: before any interdiffusion)
    # and their standard errors.
    Ad = lay.A[0::3]
    err = Ad @ p + lay.b[0::3] - np.array([layer.thickness_nm for layer in stack.layers])
    covd = Ad @ cov @ Ad.T
    sig = np.sqrt(np.maximum(np.diag(covd), 0.0))
    for v in blind:
        sig = np.where(np.abs(Ad @ v) > 1e-12, np.inf, sig)
    # chi^2 is floored at a residual of CHI_FLOOR per datum: data without
    # noise would otherwise rank models by rounding.
    bic = N * math.log(max(chi2 / N, CHI_FLOOR**2)) + P * math.log(N)
    made = _film_stack(stack, lay.bases, optical(p))
    model_values, _ = response(made, qs, wl, (), False)
    return ModelFit(model, names, p, stderr, np.nan_to_num(corr), chi2, N, bic, err, sig,
                    degenerate, model_values, bool(out.success), np.asarray(lay.A @ p + lay.b),
                    made)


def _scan(stack: Stack, data: Data) -> FloatArray:
    """Film values (3F,) with every thickness scaled by the common factor
    (0.85 to 1.15 in steps of 0.25 %) that fits the data best."""
    qs, obs, weight, is_delta = observed(data)
    F = len(stack.layers)
    x = np.zeros(3 * F)
    d0 = np.array([layer.thickness_nm for layer in stack.layers])
    best = (math.inf, 1.0)
    for f in np.linspace(0.85, 1.15, 121):
        x[0::3] = d0 * f
        model_values, _ = response(_film_stack(stack, [layer.material for layer in stack.layers],
                                               x), qs, data.wavelength_nm, (), False)
        r = weighted(obs, model_values, weight, is_delta)
        best = min(best, (float((r * r).sum()), float(f)))
    x[0::3] = d0 * best[1]
    return x


def reverse(stack: Stack | str | pathlib.Path, measured: Data | str | pathlib.Path, *,
            models: Sequence[str] = MODELS, format: str = "auto") -> ReverseResult:
    """Finds what was deposited for the design `stack` (a Stack or a stack
    file) from `measured` spectra of the coating (a Data, or a file in any
    format :func:`filmstack_tools.load_ellipsometry` reads: R/T at any
    angles, psi/Delta): every error model of `models` (see the module) is
    fitted and the one of least BIC chosen.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, synthetic_data
    >>> from filmstack_tools.manufacturing import reverse
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> design = Stack(Constant(1.0, name="air"), [Layer(H, 58.5), Layer(L, 94.2), Layer(H, 58.5)],
    ...                Constant(1.52, name="glass"))
    >>> made = Stack(design.ambient, [Layer(H, 61.4), Layer(L, 94.2), Layer(H, 61.4)],
    ...              design.substrate)
    >>> data = synthetic_data(made, ["R@0", "T@45"], np.arange(400.0, 801.0, 5.0))
    >>> found = reverse(design, data, models=["scale", "layers"])
    >>> found.model, round(float(found.chosen.values[0]), 3)  # H 5 % thick, L as designed
    ('scale', 1.05)
    """
    from ..characterisation.formats import load_ellipsometry
    from ..stack import load_stack
    if not isinstance(stack, Stack):
        stack = load_stack(stack)
    if not isinstance(measured, Data):
        measured = load_ellipsometry(measured, format)
    if stack.anisotropic or stack.graded or stack.mixed:
        raise StackError(f"{stack.name}: reverse engineering fits isotropic, homogeneous, "
                         "coherent films")
    if not stack.layers:
        raise StackError(f"{stack.name}: the design has no films")
    unknown = [m for m in models if m not in MODELS]
    if unknown or not models:
        raise ValueError(f"models must be among {', '.join(MODELS)}, got {list(models)}")
    for mat in [stack.ambient, stack.substrate, *(x.material for x in stack.layers)]:
        rng = mat.range_nm
        wl = measured.wavelength_nm
        if rng is not None and (wl.min() < rng[0] or wl.max() > rng[1]):
            raise ValueError(f"the measured data span {wl.min():g}-{wl.max():g} nm, beyond "
                             f"{mat.name}'s data ({rng[0]:g}-{rng[1]:g} nm): measure within "
                             "the design's range or give the material there")
    # The spectra of a many-film coating have many minima in the films'
    # thicknesses: the first model starts from a scan of one common scale,
    # every later one from the best film values found so far.
    films = _scan(stack, measured)
    fits = []
    for m in models:
        fits.append(_fit_model(stack, measured, m, films))
        films = min(fits, key=lambda f: f.chisqr).films
    chosen = min(fits, key=lambda f: f.bic)
    return ReverseResult(stack, measured, fits, chosen, list(measured.values))


@dataclass
class RecordFit:
    """Film thicknesses found from a run's monitoring record: per film
    (numbered as in fits) the thickness, its standard error and the error
    against the design (nm), and the rate factor the signal implies."""

    stack: Stack
    thickness_nm: FloatArray
    sigma_nm: FloatArray
    rate_factor: FloatArray

    @property
    def errors_nm(self) -> FloatArray:
        return np.asarray(self.thickness_nm - [x.thickness_nm for x in self.stack.layers])

    def summary(self) -> str:
        z = np.abs(self.errors_nm) / np.maximum(self.sigma_nm, 1e-12)
        worst = int(np.argmax(np.abs(self.errors_nm)))
        lines = [f"{self.stack.name}: {len(self.stack.layers)} films from the monitoring record"]
        for k in range(len(self.stack.layers)):
            lines.append(f"  film {k + 1:>3} ({self.stack.layers[k].material.name}): "
                         f"{self.errors_nm[k]:+.3f} +- {self.sigma_nm[k]:.3f} nm "
                         f"({z[k]:.1f} sigma)")
        lines.append(f"largest error: film {worst + 1}, {self.errors_nm[worst]:+.3f} nm")
        return "\n".join(lines)


def reverse_record(stack: Stack, records: Sequence[Any], monitor: Any) -> RecordFit:
    """The films a run deposited, found from what its photometer saw: for
    each film in deposition order (`records`, as a kept run of
    :func:`~filmstack_tools.manufacturing.simulate` holds them: the signal
    against nominal thickness tau up to the shutter's closing), the rate
    factor f such that the signal of a film f tau thick on the films found
    so far fits the record by least squares; the film is then f times its
    tau at closing thick. Design indices, the monitor's chip and
    wavelength; level, turning-point and time records (one wavelength).
    Each film's standard error is that of its own fit on the films found
    below it (their errors are not carried up).

    Examples
    --------
    >>> from filmstack_tools import Constant, Layer, Stack
    >>> from filmstack_tools.manufacturing import Errors, simulate
    >>> from filmstack_tools.manufacturing.reverse import reverse_record
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> films = [Layer(m, 550.0 / (4 * m.n)) for m in (H, L, H, L, H)]
    >>> stack = Stack(Constant(1.0, name="air"), films, Constant(1.52, name="glass"))
    >>> run = simulate(stack, strategy="level", monitor_wavelength=600.0, runs=1, keep=1,
    ...                errors=Errors(rate_offset=[0, 0, 0.1, 0, 0], shutter_delay_s=2.0))
    >>> found = reverse_record(stack, run.records[0], run.monitor)
    >>> bool(abs(found.thickness_nm - run.deposited_nm[0]).max() < 0.01)
    True
    """
    from .optics import Optics
    scipy_optimize = _optional("scipy.optimize", "fitting")
    if monitor.strategy == "broadband":
        raise ValueError("a broadband record holds the spectrum match, not a signal: fit its "
                         "spectra with reverse()")
    F = len(stack.layers)
    if len(records) != F:
        raise ValueError(f"the record holds {len(records)} films for the design's {F}")
    ratio = monitor.witness_ratio if monitor.witness else 1.0
    changes = set(monitor.witness_changes) if monitor.witness else set()
    thickness = np.zeros(F)
    sigma = np.zeros(F)
    factor = np.zeros(F)
    M = None
    for rec in records:
        k = rec.film - 1
        if rec.wavelength_nm is None or rec.signal.size < 3:
            raise ValueError(f"film {rec.film}: the record holds no signal to fit")
        wl = np.array([rec.wavelength_nm])
        o = Optics.build(wl, stack.entry_index(wl), stack.substrate.index(wl),
                         monitor.angle_deg, monitor.pol, monitor.quantity,
                         monitor.substrate_mm if monitor.back_side else None)
        if M is None or rec.film in changes:
            M = o.identity(1)
        kq, eta = o.film(stack.layers[k].material.index(wl)[None, :])
        chip = M

        def residual(f: FloatArray) -> FloatArray:
            return np.asarray(o.signal(chip, kq, eta, ratio * f[0] * rec.tau[None, :])[0, :, 0]
                              - rec.signal)

        out = scipy_optimize.least_squares(residual, [1.0], bounds=([0.2], [5.0]),
                                           xtol=1e-14, ftol=1e-14, gtol=1e-14)
        r = out.fun
        J = out.jac
        dof = max(r.size - 1, 1)
        var = float(r @ r) / dof / max(float((J.T @ J)[0, 0]), 1e-300)
        factor[k] = out.x[0]
        thickness[k] = out.x[0] * rec.stop
        sigma[k] = np.sqrt(var) * rec.stop
        M = Optics.grow(M, kq, eta, np.array([ratio * thickness[k]]))
    return RecordFit(stack, thickness, sigma, factor)
