"""Characterisation: fit layer thicknesses and dispersion coefficients of a
stack to measured R, T and ellipsometric spectra, with lmfit and the analytic
Jacobian, and report standard errors, correlations and the reduced chi^2.

The data files are those of :mod:`filmstack_tools.characterisation.data`.
"""

from __future__ import annotations

import dataclasses
import pathlib
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._optional import optional as _optional
from .._types import FloatArray
from ..analysis.instrument import Instrument
from ..analysis.response import Quantity, parameter_values, parse_parameter, with_values
from ..engine.conventions import delta_difference
from ..plots import fitting as _figures
from ..stack import Stack
from .data import Data, load_data, model_spectra
from .leastsq import (SPREAD, confidence_intervals, global_start, observed,
                      statistics, weighted)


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
        return _figures.plot_correlations(self, path)

    def plot_posterior(self, path: str | pathlib.Path | None = None) -> Any:
        """A corner plot of the MCMC posterior (fit(mcmc=...)): each
        parameter's histogram on the diagonal, the pairs' samples below it,
        the least-squares value and its standard error marked."""
        return _figures.plot_posterior(self, path)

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
        return _figures.plot_fit(self, path)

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

    ``instrument`` (:class:`filmstack_tools.analysis.instrument.Instrument`): the model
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
    qs, obs, weight, is_delta = observed(data)
    wl = data.wavelength_nm
    bounds = bounds or {}
    report = ""
    if search is not None:
        if not params:
            raise ValueError("the global search varies the stack's parameters: vary one besides "
                             "thickness_spread")
        stack, report = global_start(stack, params, data, qs, obs, weight, is_delta, bounds,
                                      search, search_vary, search_bounds or {}, seed,
                                      instrument)

    lm_params = lmfit.Parameters()
    start = parameter_values(stack, params)
    naturals = [(0.0, None) if p.coefficient is None else
                stack.layers[p.layer - 1].material.parameter_bounds(p.coefficient) for p in params]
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
        model, _ = model_spectra(st, qs, wl, (), False, inst)
        r = weighted(obs, model, weight, is_delta).ravel()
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
            _, jac = model_spectra(st, qs, wl, params, True, inst)
            assert jac is not None
            cols.append(jac)
        if spread:
            # By central differences in the spread (one-sided at 0): the
            # quadrature's nodes move with it, smoothly.
            assert inst is not None
            h = 1e-4 * max(x[-1], 0.01)
            lo = max(x[-1] - h, 0.0)
            up, _ = model_spectra(st, qs, wl, (), False,
                           dataclasses.replace(inst, thickness_spread=float(x[-1] + h)))
            down, _ = model_spectra(st, qs, wl, (), False,
                             dataclasses.replace(inst, thickness_spread=lo))
            diff = np.where(is_delta, delta_difference(up - down), up - down)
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
    model_values, _ = model_spectra(fitted, qs, wl, (), False, fitted_instrument)
    stderr, corr, message = statistics(out, dict(zip(names, names)))
    success = bool(out.success)
    intervals = (confidence_intervals(lmfit, minimizer, out, residual, dict(zip(names, names)))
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


# ---- command line ----------------------------------------------------------------------
