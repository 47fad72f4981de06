"""Characterisation: fit layer thicknesses and dispersion coefficients of a
stack to measured R, T and ellipsometric spectra, with lmfit and the analytic
Jacobian, and report standard errors, correlations and the reduced chi^2.

Data files are CSV with one header line (blank lines and lines starting with
'#' are skipped):

    wavelength_nm, R@0, R@0:sigma, psi@70, delta@70

* the first column is the vacuum wavelength: ``wavelength_nm`` or
  ``wavelength_um`` (``wavelength`` alone is nm);
* every other column is a measured quantity: ``R``, ``T`` or ``A`` with an
  optional polarisation ``_s``, ``_p`` or ``_avg`` (unpolarised, the
  default), or ``psi`` / ``delta`` (degrees), then ``@`` and the angle of
  incidence in degrees: ``R_s@45``, ``T@0``, ``psi@70``;
* a column ``<quantity>:sigma`` gives that quantity's one-sigma
  uncertainties (same units); without it every point of the quantity has
  weight 1 and the standard errors are scaled by the reduced chi^2.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import io
import math
import pathlib
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._response import POLARISED, Parameter, Quantity, default_bounds, parameter_values, parse_parameter, \
    parse_quantity, response, with_values
from .instrument import Instrument, measured
from .materials import MaterialError
from .stack import Stack, StackError, _optional, dump_stack, load_stack
from .units import unit_factor

FloatArray = npt.NDArray[np.float64]


class DataError(ValueError):
    """A data file that cannot be used; the message names the file, line and field.

    Examples
    --------
    >>> from filmstack_tools import DataError, parse_data
    >>> try:
    ...     parse_data("wavelength_nm,X@0\\n500,1\\n")
    ... except DataError as e:
    ...     print("refused")
    refused
    """


@dataclass
class Data:
    """Measured spectra on one wavelength grid (nm).

    Examples
    --------
    >>> from filmstack_tools import parse_data
    >>> parse_data("wavelength_nm,R@0,R@0:sigma\\n500,0.04,0.001\\n").wavelength_nm
    array([500.])
    """

    wavelength_nm: FloatArray
    values: dict[Quantity, FloatArray]
    sigma: dict[Quantity, FloatArray] = field(default_factory=dict)
    source: str = "<data>"

    def __post_init__(self) -> None:
        wl = np.asarray(self.wavelength_nm, dtype=float).ravel()
        self.wavelength_nm = wl
        for table, what in ((self.values, "values"), (self.sigma, "sigma")):
            for q, v in table.items():
                arr = np.asarray(v, dtype=float).ravel()
                if arr.shape != wl.shape:
                    raise DataError(f"{self.source}: {q.label} {what} have {arr.size} points for "
                                    f"{wl.size} wavelengths")
                bad = np.flatnonzero(~np.isfinite(arr))
                if bad.size:
                    raise DataError(f"{self.source}: non-finite {q.label} {what} in rows "
                                    f"{', '.join(str(int(b) + 1) for b in bad[:10])}")
                if what == "sigma" and (arr <= 0).any():
                    raise DataError(f"{self.source}: {q.label} sigma must be > 0")
                table[q] = arr
        bad = np.flatnonzero(~(np.isfinite(wl) & (wl > 0)))
        if bad.size:
            raise DataError(f"{self.source}: wavelengths must be finite and > 0 (rows "
                            f"{', '.join(str(int(b) + 1) for b in bad[:10])})")
        if not self.values:
            raise DataError(f"{self.source}: no quantity columns")


def parse_data(text: str, source: str = "<data>") -> Data:
    """Measured data from CSV text.

    One header line: ``wavelength_nm`` (or ``wavelength_um``), then quantity
    columns ``R``, ``T`` or ``A`` with an optional ``_s``, ``_p`` or ``_avg``,
    or ``psi``, ``delta`` (degrees), each followed by ``@`` and the angle of
    incidence (``R@0``, ``psi@70``); a column ``<quantity>:sigma`` gives one-
    sigma uncertainties. ``#`` lines are comments.

    Raises
    ------
    DataError
        For text that cannot be used; the message names the line.

    Examples
    --------
    >>> from filmstack_tools import parse_data
    >>> data = parse_data("wavelength_nm,psi@70,delta@70\\n500,30.1,100.5\\n")
    >>> sorted(q.kind for q in data.values)
    ['delta', 'psi']
    """
    rows: list[tuple[int, list[str]]] = []
    for lineno, line in enumerate(io.StringIO(text), start=1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        rows.append((lineno, next(csv.reader([line]))))
    if not rows:
        raise DataError(f"{source}: no header line")
    head_line, head = rows[0]
    head = [h.strip() for h in head]
    unit = {"wavelength": "nm", "wavelength_nm": "nm", "wavelength_um": "um"}.get(head[0])
    if unit is None:
        raise DataError(f"{source}:{head_line}: field {head[0]!r}: the first column must be "
                        "wavelength_nm, wavelength_um or wavelength")
    columns: list[tuple[Quantity, bool]] = []
    for name in head[1:]:
        base, _, tag = name.partition(":")
        if tag and tag != "sigma":
            raise DataError(f"{source}:{head_line}: field {name!r}: the only column suffix is "
                            "':sigma'")
        try:
            q = parse_quantity(base)
        except ValueError as e:
            raise DataError(f"{source}:{head_line}: field {name!r}: {e}") from None
        if (q, bool(tag)) in columns:
            raise DataError(f"{source}:{head_line}: field {name!r} appears twice")
        columns.append((q, bool(tag)))
    cells = np.empty((len(rows) - 1, len(head)))
    nonfinite: list[int] = []
    for r, (lineno, row) in enumerate(rows[1:]):
        if len(row) != len(head):
            raise DataError(f"{source}:{lineno}: {len(row)} fields, the header has {len(head)}")
        for c, cell in enumerate(row):
            try:
                cells[r, c] = float(cell)
            except ValueError:
                raise DataError(f"{source}:{lineno}: field {head[c]!r}: {cell.strip()!r} is not "
                                "a number") from None
        if not np.isfinite(cells[r]).all():
            nonfinite.append(lineno)
    if nonfinite:
        raise DataError(f"{source}: non-finite values on lines {', '.join(map(str, nonfinite[:10]))}"
                        + (" ..." if len(nonfinite) > 10 else ""))
    values = {q: cells[:, c + 1] for c, (q, sig) in enumerate(columns) if not sig}
    sigma = {q: cells[:, c + 1] for c, (q, sig) in enumerate(columns) if sig}
    for q in sigma:
        if q not in values:
            raise DataError(f"{source}:{head_line}: field '{q.label}:sigma' without a "
                            f"'{q.label}' column")
    return Data(cells[:, 0] * unit_factor(unit), values, sigma, source)


def load_data(path: str | pathlib.Path) -> Data:
    """Measured data from a CSV file (see :func:`parse_data` for the columns).

    Raises
    ------
    DataError
        For a file that cannot be read or used; the message names the line.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from filmstack_tools import load_data
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "r.csv"
    >>> _ = path.write_text("wavelength_nm,R@0\\n500,0.04\\n600,0.05\\n")
    >>> load_data(path).wavelength_nm
    array([500., 600.])
    """
    path = pathlib.Path(path)
    try:
        text = path.read_text()
    except OSError as e:
        raise DataError(f"{path}: {e.strerror or e}") from None
    return parse_data(text, str(path))


def data_to_csv(data: Data) -> str:
    head = ["wavelength_nm"]
    cols = [data.wavelength_nm]
    for q, v in data.values.items():
        head.append(q.label)
        cols.append(v)
        if q in data.sigma:
            head.append(q.label + ":sigma")
            cols.append(data.sigma[q])
    lines = [",".join(head)]
    lines += [",".join(repr(float(x)) for x in row) for row in np.column_stack(cols)]
    return "\n".join(lines) + "\n"


def synthetic_data(stack: Stack, quantities: Sequence[str], wavelength_nm: npt.ArrayLike,
                   noise: dict[str, float] | float = 0.0, seed: int = 0,
                   instrument: Instrument | None = None) -> Data:
    """The stack's own spectra with Gaussian noise of the given sigma (per
    kind, such as {'R': 0.002, 'psi': 0.05, 'delta': 0.1}), seeded.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Layer, Stack, lookup, synthetic_data
    >>> oxide = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
    >>> data = synthetic_data(oxide, ["R@0", "psi@70"], np.arange(400.0, 801.0, 100.0),
    ...                       noise={"R": 0.001}, seed=0)
    >>> sorted(q.kind for q in data.sigma)  # sigma only where noise was added
    ['R']
    """
    qs = [parse_quantity(q) for q in quantities]
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    values, _ = _model(stack, qs, wl, (), False, instrument)
    rng = np.random.default_rng(seed)
    out: dict[Quantity, FloatArray] = {}
    sig: dict[Quantity, FloatArray] = {}
    for i, q in enumerate(qs):
        s = noise.get(q.kind, 0.0) if isinstance(noise, dict) else float(noise)
        out[q] = values[i] + (rng.normal(0.0, s, wl.size) if s > 0 else 0.0)
        if s > 0:
            sig[q] = np.full(wl.size, s)
    return Data(wl, out, sig, source="synthetic")


@dataclass
class FitResult:
    """The outcome of a fit. ``success`` is False when the optimiser did not
    converge: the parameters are then its best ones, and ``message`` says why.

    Examples
    --------
    See :func:`filmstack_tools.fit`; ``result.summary()`` is the report in
    a few lines, ``result.plot()`` the data against the model.

    >>> from filmstack_tools import FitResult
    >>> [f for f in ("values", "stderr", "redchi") if f in FitResult.__dataclass_fields__]
    ['values', 'stderr', 'redchi']
    """

    stack: Stack
    values: dict[str, float]
    stderr: dict[str, float | None]
    correlations: dict[tuple[str, str], float]
    redchi: float
    chisqr: float
    ndata: int
    nfev: int
    success: bool
    message: str
    report: str
    data: Data
    model: dict[Quantity, FloatArray]
    # profile-likelihood intervals: name -> {sigma: (low, high)} (fit(ci=True))
    intervals: dict[str, dict[int, tuple[float, float]]] = field(default_factory=dict)
    # MCMC samples of the posterior: name -> (samples,) (fit(mcmc=...))
    posterior: dict[str, FloatArray] = field(default_factory=dict)
    # how the start was found: "" (given) or the global search's report
    search: str = ""

    def plot_correlations(self, path: str | pathlib.Path | None = None) -> Any:
        """The correlation matrix of the fitted parameters as a heat map."""
        plt = _optional("matplotlib.pyplot", "plotting")
        names = list(self.values)
        m = np.eye(len(names))
        for (a, b), v in self.correlations.items():
            m[names.index(a), names.index(b)] = m[names.index(b), names.index(a)] = v
        fig, ax = plt.subplots(figsize=(1.2 * len(names) + 2.5, 1.0 * len(names) + 2))
        im = ax.imshow(m, vmin=-1, vmax=1, cmap="RdBu_r")
        ax.set_xticks(range(len(names)), names, rotation=45)
        ax.set_yticks(range(len(names)), names)
        for i in range(len(names)):
            for j in range(len(names)):
                ax.text(j, i, f"{m[i, j]:.2f}", ha="center", va="center", fontsize=8)
        fig.colorbar(im, label="correlation")
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig

    def plot_posterior(self, path: str | pathlib.Path | None = None) -> Any:
        """A corner plot of the MCMC posterior (fit(mcmc=...)): each
        parameter's histogram on the diagonal, the pairs' samples below it,
        the least-squares value and its standard error marked."""
        if not self.posterior:
            raise ValueError("no posterior: fit with mcmc={...} first")
        plt = _optional("matplotlib.pyplot", "plotting")
        names = list(self.posterior)
        k = len(names)
        fig, axes = plt.subplots(k, k, figsize=(2.4 * k + 1, 2.4 * k + 1), squeeze=False)
        for i, a in enumerate(names):
            for j, b in enumerate(names):
                ax = axes[i][j]
                if j > i:
                    ax.axis("off")
                    continue
                if i == j:
                    ax.hist(self.posterior[a], bins=40, color="C0", alpha=0.8)
                    ax.axvline(self.values[a], color="k", lw=1)
                    e = self.stderr.get(a)
                    if e:
                        for x in (self.values[a] - e, self.values[a] + e):
                            ax.axvline(x, color="k", lw=0.8, ls="--")
                else:
                    ax.plot(self.posterior[b], self.posterior[a], ".", ms=1, alpha=0.3)
                if i == k - 1:
                    ax.set_xlabel(b)
                if j == 0 and i > 0:
                    ax.set_ylabel(a)
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig

    def summary(self) -> str:
        lines = [f"fit {'converged' if self.success else 'did NOT converge'}: {self.message}",
                 f"reduced chi^2 = {self.redchi:.4g} ({self.ndata} points, {self.nfev} "
                 "evaluations)"]
        if self.search:
            lines.insert(0, self.search)
        for name, v in self.values.items():
            e = self.stderr[name]
            line = f"  {name} = {v:.6g}" + (f" +/- {e:.2g}" if e is not None else
                                             " (no standard error)")
            if name in self.intervals:
                lo, hi = self.intervals[name][1]
                line += f"; 1-sigma profile interval {lo:.6g}..{hi:.6g}"
            if name in self.posterior:
                q = np.percentile(self.posterior[name], [16, 50, 84])
                line += f"; posterior median {q[1]:.6g} (16-84 % {q[0]:.6g}..{q[2]:.6g})"
            lines.append(line)
        return "\n".join(lines)

    def plot(self, path: str | pathlib.Path | None = None) -> Any:
        """Data against the fitted model, with residuals, one panel column per
        quantity. Returns the matplotlib figure (saved when `path` is given)."""
        plt = _optional("matplotlib.pyplot", "plotting")
        qs = list(self.data.values)
        fig, axes = plt.subplots(2, len(qs), figsize=(4.2 * len(qs), 5.2), sharex=True,
                                 squeeze=False, gridspec_kw={"height_ratios": [3, 1]})
        wl = self.data.wavelength_nm
        for col, q in enumerate(qs):
            top, bottom = axes[0, col], axes[1, col]
            top.plot(wl, self.data.values[q], ".", ms=3, label="data")
            model = np.array(self.model[q], dtype=float)
            if q.is_angle:
                # Break the line where Delta wraps from +180 to -180.
                jumps = np.flatnonzero(np.abs(np.diff(model)) > 180.0)
                model[jumps] = np.nan
            top.plot(wl, model, "-", lw=1.3, label="model")
            top.set_title(q.label)
            top.set_ylabel(q.kind + (" (deg)" if q.kind.startswith(("psi", "delta")) else ""))
            top.legend(fontsize=8)
            resid = self.data.values[q] - self.model[q]
            if q.is_angle:
                resid = (resid + 180.0) % 360.0 - 180.0
            bottom.plot(wl, resid, ".", ms=3)
            bottom.axhline(0.0, color="k", lw=0.6)
            bottom.set_xlabel("wavelength (nm)")
            bottom.set_ylabel("data - model")
        fig.suptitle(f"{self.stack.name}: reduced chi^2 {self.redchi:.3g}")
        fig.tight_layout()
        if path is not None:
            fig.savefig(path, dpi=120)
        return fig


def fit(stack: Stack, data: Data | str | pathlib.Path, vary: Sequence[str], *,
        bounds: dict[str, tuple[float | None, float | None]] | None = None,
        max_nfev: int | None = None, search: str | None = None,
        search_vary: Sequence[str] | None = None,
        search_bounds: dict[str, tuple[float, float]] | None = None, seed: int = 0,
        ci: bool = False, mcmc: dict[str, int] | None = None,
        instrument: Instrument | None = None) -> FitResult:
    """Fits the named parameters of `stack` to `data` by Levenberg-Marquardt
    (lmfit ``leastsq``) with the analytic Jacobian.

    ``vary``: ``d<k>`` for the thickness of film k (nm; film 1 lies under the
    ambient), ``<coefficient>_<k>`` for a coefficient of film k's model:
    Cauchy (A, B, C, k), Sellmeier (A, B1, C1, ..., k), an oscillator's fields
    (``Eg_2``, ``E0_2``, ``C_2``, ``eps_inf_2`` of a Tauc-Lorentz film 2; a
    Lorentz film's ``f1``, ``E01``, ``Gamma1``, ...) or a mixture's volume
    fraction (``fraction_3``). Thicknesses are bounded below by 0, fractions
    to 0..1, gaps, energies and broadenings below by 0; ``bounds`` gives
    (low, high) per parameter instead. Residuals are
    (data - model) / sigma, with Delta's difference taken modulo 360 degrees.

    Global search, for fits with many minima (the periodic chi^2 of a thick
    film): ``search`` = "scan" (a grid of 2,001 values of one parameter, then
    Levenberg-Marquardt from the five lowest minima of the grid),
    "differential_evolution" or "basinhopping" (SciPy's, seeded by ``seed``)
    over ``search_vary`` (default: every varied parameter; the others held at
    their start) within ``search_bounds`` (default: the natural bounds where
    finite, else 0.5 to 1.5 times the start), then Levenberg-Marquardt on
    every varied parameter from the best point found.

    Uncertainties besides the covariance: ``ci=True`` adds profile-likelihood
    confidence intervals at 1 and 2 sigma (lmfit ``conf_interval``) as
    ``result.intervals``; ``mcmc={"steps": 2000, "walkers": 32, "burn": 500}``
    samples the posterior by emcee (through lmfit, seeded by ``seed``,
    uniform priors within the bounds) as ``result.posterior``, drawn by
    ``result.plot_posterior()``.

    ``instrument`` (:class:`filmstack_tools.instrument.Instrument`): the model
    is what that instrument measures (bandwidth, angle spread, thickness
    non-uniformity, back-side reflection), with its Jacobian. ``vary`` may
    name ``thickness_spread``, the relative width of the films' thickness
    distribution over the spot (within 0..0.5; it starts from the
    instrument's value, or 0.01 where that is 0 or no instrument is given;
    its derivative is a central difference).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Layer, Stack, fit, lookup, synthetic_data
    >>> truth = Stack(lookup("air"), [Layer(lookup("SiO2"), 104.3)], lookup("Si"))
    >>> data = synthetic_data(truth, ["R@0"], np.arange(400.0, 801.0, 10.0))
    >>> start = Stack(lookup("air"), [Layer(lookup("SiO2"), 95.0)], lookup("Si"))
    >>> round(fit(start, data, vary=["d1"]).values["d1"], 3)
    104.3
    """
    lmfit = _optional("lmfit", "fitting")
    if isinstance(data, (str, pathlib.Path)):  # (a Data of the module run as a command too)
        data = load_data(data)
    if not vary:
        raise ValueError("nothing to vary: name at least one parameter (such as d1)")
    if len(set(vary)) != len(vary):
        raise ValueError("a parameter is named twice in vary")
    # The instrument's thickness spread is a parameter of the measurement,
    # not of the stack: it starts from the instrument's value, or 1 % where
    # that is 0 (its derivative vanishes at 0, where the spread is even).
    spread = SPREAD in vary
    if spread:
        base = instrument or Instrument()
        instrument = dataclasses.replace(
            base, thickness_spread=base.thickness_spread if base.thickness_spread > 0 else 0.01)
    params = [parse_parameter(stack, v) for v in vary if v != SPREAD]
    names = [p.name for p in params] + ([SPREAD] if spread else [])
    qs, obs, weight, is_delta = _observed(data)
    wl = data.wavelength_nm
    bounds = bounds or {}
    report = ""
    if search is not None:
        if not params:
            raise ValueError("the global search varies the stack's parameters: vary one besides "
                             "thickness_spread")
        stack, report = _global_start(stack, params, data, qs, obs, weight, is_delta, bounds,
                                      search, search_vary, search_bounds or {}, seed,
                                      instrument)

    lm_params = lmfit.Parameters()
    start = parameter_values(stack, params)
    naturals = [(0.0, None) if p.coefficient is None else
                default_bounds(stack.layers[p.layer - 1].material, p.coefficient) for p in params]
    if spread:
        assert instrument is not None
        start = np.append(start, instrument.thickness_spread)
        naturals.append((0.0, 0.5))
    for name, v, natural in zip(names, start, naturals):
        low, high = bounds.get(name, natural)
        lm_params.add(name, value=float(v),
                      min=-np.inf if low is None else low, max=np.inf if high is None else high)

    def current(pars: Any) -> FloatArray:
        return np.array([pars[name].value for name in names])

    def split(x: FloatArray) -> tuple[Stack, Instrument | None]:
        """The stack and the instrument at parameter vector x."""
        inst = instrument
        if spread:
            assert inst is not None
            inst = dataclasses.replace(inst, thickness_spread=float(x[-1]))
        return with_values(stack, params, x[:len(params)]), inst

    # A trial step can leave the domain (an infinite thickness from a long
    # step through lmfit's bound transform): such a point gets a residual far
    # above any real one, so the optimiser rejects the step and shortens it.
    outside = np.full(obs.size, 1e10)
    # The optimiser's last point is not its best when it stops early: keep the
    # best point seen, which is what a failed fit returns.
    best_seen: list[Any] = [np.inf, start]

    def residual(pars: Any) -> FloatArray:
        x = current(pars)
        if not np.isfinite(x).all():
            return outside
        st, inst = split(x)
        model, _ = _model(st, qs, wl, (), False, inst)
        r = _weighted(obs, model, weight, is_delta).ravel()
        chi2 = float(r @ r)
        if chi2 < best_seen[0]:
            best_seen[:] = [chi2, x]
        return r

    def jacobian(pars: Any) -> FloatArray:
        x = current(pars)
        if not np.isfinite(x).all():
            return np.zeros((obs.size, len(names)))
        st, inst = split(x)
        cols = []
        if params:
            _, jac = _model(st, qs, wl, params, True, inst)
            assert jac is not None
            cols.append(jac)
        if spread:
            # By central differences in the spread (one-sided at 0): the
            # quadrature's nodes move with it, smoothly.
            assert inst is not None
            h = 1e-4 * max(x[-1], 0.01)
            lo = max(x[-1] - h, 0.0)
            up, _ = _model(st, qs, wl, (), False,
                           dataclasses.replace(inst, thickness_spread=float(x[-1] + h)))
            down, _ = _model(st, qs, wl, (), False,
                             dataclasses.replace(inst, thickness_spread=lo))
            diff = np.where(is_delta, (up - down + 180.0) % 360.0 - 180.0, up - down)
            cols.append((diff / (x[-1] + h - lo))[..., None])
        jac = np.concatenate(cols, axis=-1)
        return np.asarray((-jac * weight[:, :, None]).reshape(-1, len(names)))

    minimizer = lmfit.Minimizer(residual, lm_params)
    kws: dict[str, Any] = {"Dfun": jacobian}
    if max_nfev is not None:
        kws["max_nfev"] = max_nfev
    out = minimizer.minimize(method="leastsq", **kws)
    best = current(out.params)
    if not out.success:
        best = np.asarray(best_seen[1], dtype=float)
    fitted, fitted_instrument = split(best)
    model_values, _ = _model(fitted, qs, wl, (), False, fitted_instrument)
    stderr, corr, message = _statistics(out, dict(zip(names, names)))
    success = bool(out.success)
    intervals = (_intervals(lmfit, minimizer, out, residual, dict(zip(names, names)))
                 if ci else {})
    posterior: dict[str, FloatArray] = {}
    if mcmc is not None:
        _optional("emcee", "MCMC sampling")
        known = {"steps", "walkers", "burn", "thin"}
        if set(mcmc) - known:
            raise ValueError(f"mcmc: unknown settings {sorted(set(mcmc) - known)}; use "
                             f"{sorted(known)}")
        sampled = minimizer.minimize(
            method="emcee", params=out.params, steps=int(mcmc.get("steps", 2000)),
            nwalkers=int(mcmc.get("walkers", max(32, 4 * len(names)))),
            burn=int(mcmc.get("burn", 500)), thin=int(mcmc.get("thin", 1)),
            is_weighted=True, seed=seed, progress=False)
        posterior = {name: np.asarray(sampled.flatchain[name], dtype=float) for name in names}
    return FitResult(fitted, dict(zip(names, map(float, best))), stderr, corr,
                     float(out.redchi), float(out.chisqr), int(out.ndata), int(out.nfev),
                     bool(success), message, lmfit.fit_report(out), data,
                     {q: model_values[i] for i, q in enumerate(qs)}, intervals, posterior,
                     report)


SEARCHES = ("scan", "differential_evolution", "basinhopping")
SPREAD = "thickness_spread"  # the instrument's thickness spread as a fit variable


def _intervals(lmfit: Any, minimizer: Any, out: Any, residual: Any, shown: dict[str, str]
               ) -> dict[str, dict[int, tuple[float, float]]]:
    """Profile-likelihood intervals at 1 and 2 sigma by the names shown
    (lmfit's name -> the name to report): lmfit's conf_interval, or for a
    single parameter the rise of chi^2 found directly."""
    if not out.errorbars:
        raise ValueError("confidence intervals need a fit with a covariance")
    if len(shown) == 1:
        inner = next(iter(shown))
        return {shown[inner]: _profile_1d(residual, out, inner)}
    intervals = {}
    for inner, rows in lmfit.conf_interval(minimizer, out, sigmas=[1, 2]).items():
        # rows: (probability, value) from -2 sigma to +2 sigma.
        intervals[shown[inner]] = {1: (float(rows[1][1]), float(rows[3][1])),
                                   2: (float(rows[0][1]), float(rows[4][1]))}
    return intervals


def _statistics(out: Any, shown: dict[str, str]
                ) -> tuple[dict[str, float | None], dict[tuple[str, str], float], str]:
    """Standard errors and correlations of an lmfit result by the names shown
    (``shown``: lmfit's name -> the name to report), and its message."""
    stderr: dict[str, float | None] = {}
    corr = {}
    for inner, name in shown.items():
        par = out.params[inner]
        stderr[name] = None if par.stderr is None else float(par.stderr)
        for other, v in (par.correl or {}).items():
            corr[(name, shown[other])] = float(v)
    message = str(out.message)
    if out.success and not out.errorbars:
        message += " (the covariance could not be estimated: a parameter has no effect or two " \
                   "are fully correlated)"
    return stderr, corr, message


def _observed(data: Data) -> tuple[list[Quantity], FloatArray, FloatArray,
                                   npt.NDArray[np.bool_]]:
    """The data's quantities, their values (quantity, wavelength), the weights
    1/sigma (1 without sigma) and which rows are Delta."""
    qs = list(data.values)
    wl = data.wavelength_nm
    obs = np.stack([data.values[q] for q in qs])
    weight = np.stack([1.0 / data.sigma[q] if q in data.sigma else np.ones_like(wl) for q in qs])
    return qs, obs, weight, np.array([q.is_angle for q in qs])[:, None]


def _weighted(obs: FloatArray, model: FloatArray, weight: FloatArray,
              is_delta: npt.NDArray[np.bool_]) -> FloatArray:
    """The weighted residuals (data - model) / sigma; Delta's difference is
    taken modulo 360 degrees, into [-180, 180)."""
    diff = obs - model
    diff = np.where(is_delta, (diff + 180.0) % 360.0 - 180.0, diff)
    return np.asarray(diff * weight, dtype=float)


def _model(stack: Stack, qs: Sequence[Quantity], wl: FloatArray, params: Sequence[Parameter],
           jacobian: bool, instrument: Instrument | None
           ) -> tuple[FloatArray, FloatArray | None]:
    """The ideal spectra, or those the instrument measures."""
    if instrument is not None and (stack.anisotropic or any(q.kind in POLARISED or q.azimuth
                                                            for q in qs)):
        raise StackError(f"{stack.name}: the measurement models (instrument=...) are for "
                         "isotropic stacks and R, T, psi, Delta; fit this stack without one")
    if instrument is None:
        return response(stack, qs, wl, params, jacobian)
    return measured(stack, qs, wl, instrument, params, jacobian)


def _profile_1d(residual: Any, out: Any, name: str) -> dict[int, tuple[float, float]]:
    """The profile-likelihood interval of a single fitted parameter (lmfit's
    needs two or more): where chi^2 rises by n^2 times the reduced chi^2 of
    the fit (the same scaling as its F-test for one parameter), found on
    each side by bracketing in steps of the standard error and bisection."""
    optimize = _optional("scipy.optimize", "confidence intervals")
    pars = out.params.copy()
    best = float(pars[name].value)
    step = float(pars[name].stderr or max(abs(best), 1.0) * 1e-3)
    lo_bound, hi_bound = float(pars[name].min), float(pars[name].max)

    def rise(x: float) -> float:
        pars[name].value = x
        r = residual(pars)
        return float(r @ r) - float(out.chisqr)

    found: dict[int, tuple[float, float]] = {}
    for n in (1, 2):
        level = n * n * float(out.redchi)
        ends = []
        for sign in (-1.0, 1.0):
            x = best
            for _ in range(60):
                nxt = min(max(x + sign * step, lo_bound), hi_bound)
                if rise(nxt) >= level or nxt == x:
                    break
                x = nxt
            else:
                nxt = x
            ends.append(float(optimize.brentq(lambda v: rise(v) - level, min(x, nxt),
                                              max(x, nxt))) if rise(nxt) >= level else nxt)
        found[n] = (ends[0], ends[1])
    return found


def _global_start(stack: Stack, params: list[Parameter], data: Data, qs: list[Quantity],
                  obs: FloatArray, weight: FloatArray, is_delta: npt.NDArray[np.bool_],
                  bounds: dict[str, tuple[float | None, float | None]], search: str,
                  search_vary: Sequence[str] | None,
                  search_bounds: dict[str, tuple[float, float]],
                  seed: int, instrument: Instrument | None = None) -> tuple[Stack, str]:
    """The start of the final Levenberg-Marquardt: the best point a global
    search over some of the parameters finds (see :func:`fit`)."""
    optimize = _optional("scipy.optimize", "global search")
    if search not in SEARCHES:
        raise ValueError(f"search must be one of {', '.join(SEARCHES)}, got {search!r}")
    names = list(search_vary) if search_vary else [p.name for p in params]
    by_name = {p.name: p for p in params}
    unknown = [n for n in names if n not in by_name]
    if unknown:
        raise ValueError(f"search_vary: {unknown[0]!r} is not among the varied parameters")
    chosen = [by_name[n] for n in names]
    x0 = parameter_values(stack, chosen)
    box = []
    for p, v in zip(chosen, x0):
        natural = ((0.0, None) if p.coefficient is None else
                   default_bounds(stack.layers[p.layer - 1].material, p.coefficient))
        lo, hi = bounds.get(p.name, natural)
        if p.name in search_bounds:
            lo, hi = search_bounds[p.name]
        elif lo is None or hi is None:
            span = 0.5 * abs(v) if v else 1.0
            lo = v - span if lo is None else max(lo, v - span)
            hi = v + span if hi is None else min(hi, v + span)
        if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi):
            raise ValueError(f"search_bounds: {p.name} needs finite low < high")
        box.append((float(lo), float(hi)))

    def chi2(x: FloatArray) -> float:
        try:
            model, _ = _model(with_values(stack, chosen, x), qs, data.wavelength_nm, (), False,
                              instrument)
        except (ValueError, MaterialError):
            return math.inf
        r = _weighted(obs, model, weight, is_delta)
        value = float(np.sum(r * r))
        return value if math.isfinite(value) else math.inf

    if search == "scan":
        if len(chosen) != 1:
            raise ValueError("search='scan' scans one parameter: give search_vary=[name]")
        grid = np.linspace(box[0][0], box[0][1], 2001)
        values = np.array([chi2(np.array([g])) for g in grid])
        low = np.flatnonzero((values <= np.roll(values, 1)) & (values <= np.roll(values, -1)))
        picks = low[np.argsort(values[low])][:5] if low.size else [int(np.argmin(values))]
        best_x, best_c = None, math.inf
        for i in picks:
            res = optimize.minimize(lambda x: chi2(x), [grid[i]], method="L-BFGS-B",
                                    bounds=box)
            if res.fun < best_c:
                best_x, best_c = res.x, float(res.fun)
        assert best_x is not None
        x = np.asarray(best_x, dtype=float)
        how = f"scan of {chosen[0].name} over {box[0][0]:g}..{box[0][1]:g} (2001 points)"
    elif search == "differential_evolution":
        res = optimize.differential_evolution(chi2, box, rng=np.random.default_rng(seed),
                                              tol=1e-10, maxiter=300, polish=True)
        x, how = np.asarray(res.x, dtype=float), f"differential evolution, {res.nfev} evaluations"
    else:
        res = optimize.basinhopping(chi2, x0, niter=60, rng=np.random.default_rng(seed),
                                    minimizer_kwargs={"method": "L-BFGS-B", "bounds": box},
                                    stepsize=0.25 * float(np.mean([hi - lo for lo, hi in box])))
        x, how = np.asarray(res.x, dtype=float), f"basin hopping, {res.nfev} evaluations"
    found = ", ".join(f"{p.name} = {v:.6g}" for p, v in zip(chosen, x))
    return with_values(stack, chosen, x), f"global search ({how}): {found}"


# ---- command line ----------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="filmstack-fit",
        description="Fit layer thicknesses and dispersion coefficients of a stack to measured "
                    "spectra (CSV: wavelength_nm, then columns such as R@0, T_s@45, psi@70, "
                    "delta@70, optional <column>:sigma).")
    ap.add_argument("stack", help="stack file (TOML); or, alone, the description file of a "
                                  "joint fit (see filmstack-fit-joint)")
    ap.add_argument("data", nargs="?", help="measured spectra (CSV)")
    ap.add_argument("--vary",
                    help="comma-separated parameters: d<k> thickness of film k, <coef>_<k> a "
                         "dispersion coefficient of film k (A_1, B1_2, ...), thickness_spread "
                         "the instrument's relative thickness spread")
    ap.add_argument("--search", choices=SEARCHES,
                    help="a global search before Levenberg-Marquardt (for many minima)")
    ap.add_argument("--search-vary", help="comma-separated parameters searched globally "
                                          "(default: every varied one)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the search and of MCMC")
    ap.add_argument("--ci", action="store_true",
                    help="profile-likelihood confidence intervals (1 and 2 sigma)")
    ap.add_argument("--mcmc", type=int, metavar="STEPS",
                    help="sample the posterior by MCMC (emcee) with this many steps")
    ap.add_argument("--layout", choices=("csv", "long", "blocks"), default="csv",
                    help="the data file's layout: filmstack's CSV (default), or ellipsometry "
                         "exchange files: one row per point (long) or two columns per angle "
                         "(blocks)")
    ap.add_argument("--bandwidth", type=float, default=0.0, metavar="NM",
                    help="the instrument's spectral bandwidth (FWHM of a triangular slit, nm)")
    ap.add_argument("--angle-spread", type=float, default=0.0, metavar="DEG",
                    help="angles of incidence spread uniformly by +- this much")
    ap.add_argument("--cone", action="store_true",
                    help="the angle spread is a cone about the central ray (not in-plane)")
    ap.add_argument("--numerical-aperture", type=float, default=0.0, metavar="NA",
                    help="a cone of incidence of this numerical aperture (in air)")
    ap.add_argument("--thickness-spread", type=float, default=0.0, metavar="REL",
                    help="relative standard deviation of the films' thickness over the spot")
    ap.add_argument("--backside", type=float, metavar="FRACTION",
                    help="fraction of the back side's reflection collected (the stack's last "
                         "layer is the finite substrate)")
    ap.add_argument("--out", default="fit", help="output prefix (default: fit)")
    ap.add_argument("--no-plot", action="store_true", help="do not write the PNG")
    args = ap.parse_args(argv)
    if args.data is None:  # a joint fit's description file
        from .joint import main as joint_main

        return joint_main([args.stack, "--out", args.out] + (["--no-plot"] if args.no_plot else []))
    if not args.vary:
        ap.error("--vary is required with a stack and a data file")
    try:
        stack = load_stack(args.stack)
        if args.layout == "csv":
            data = load_data(args.data)
        else:
            from .ellipsometry_data import load_ellipsometry

            data = load_ellipsometry(args.data, args.layout)
        inst = Instrument(bandwidth_nm=args.bandwidth, angle_spread_deg=args.angle_spread,
                          cone=args.cone, numerical_aperture=args.numerical_aperture,
                          thickness_spread=args.thickness_spread, backside=args.backside)
        result = fit(stack, data, [v.strip() for v in args.vary.split(",") if v.strip()],
                     search=args.search, seed=args.seed, ci=args.ci,
                     search_vary=[v.strip() for v in args.search_vary.split(",")]
                     if args.search_vary else None,
                     mcmc=None if args.mcmc is None else {"steps": args.mcmc,
                                                          "burn": args.mcmc // 4},
                     instrument=None if inst.ideal else inst)
    except (StackError, DataError, ValueError, OSError) as e:
        print(f"filmstack-fit: {e}", file=sys.stderr)
        return 2
    out = pathlib.Path(args.out)
    if out.parent != pathlib.Path("."):
        out.parent.mkdir(parents=True, exist_ok=True)
    stack_path = out.with_name(out.name + "_stack.toml")
    stack_path.write_text(dump_stack(result.stack))
    report_path = out.with_name(out.name + "_report.txt")
    report_path.write_text(result.summary() + "\n\n" + result.report + "\n")
    written = [stack_path, report_path]
    if not args.no_plot:
        import matplotlib

        matplotlib.use("Agg")
        png = out.with_name(out.name + ".png")
        result.plot(png)
        written.append(png)
        if len(result.values) > 1 and result.correlations:
            corr_png = out.with_name(out.name + "_correlations.png")
            result.plot_correlations(corr_png)
            written.append(corr_png)
        if result.posterior:
            post_png = out.with_name(out.name + "_posterior.png")
            result.plot_posterior(post_png)
            written.append(post_png)
    print(result.summary())
    print("wrote " + ", ".join(map(str, written)))
    return 0 if result.success else 1


if __name__ == "__main__":
    raise SystemExit(main())
