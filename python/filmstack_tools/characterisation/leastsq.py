"""The least-squares pieces fits share: observed and model spectra,
weighted residuals (Delta's modulo 360 degrees), statistics, confidence
intervals by the profile likelihood, and the global searches for a start."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._optional import optional as _optional
from .._types import FloatArray
from ..analysis.instrument import Instrument
from ..analysis.response import Parameter, Quantity, parameter_values, with_values
from ..engine.conventions import delta_difference
from ..errors import MaterialError
from ..stack import Stack
from .data import Data, model_spectra


SEARCHES = ("scan", "differential_evolution", "basinhopping")


SPREAD = "thickness_spread"  # the instrument's thickness spread as a fit variable


def confidence_intervals(lmfit: Any, minimizer: Any, out: Any, residual: Any, shown: dict[str, str]
               ) -> dict[str, dict[int, tuple[float, float]]]:
    """Profile-likelihood intervals at 1 and 2 sigma by the names shown
    (lmfit's name -> the name to report): lmfit's conf_interval, or for a
    single parameter the rise of chi^2 found directly."""
    if not out.errorbars:
        raise ValueError("confidence intervals need a fit with a covariance")
    if len(shown) == 1:
        inner = next(iter(shown))
        return {shown[inner]: profile_1d(residual, out, inner)}
    intervals = {}
    for inner, rows in lmfit.conf_interval(minimizer, out, sigmas=[1, 2]).items():
        # rows: (probability, value) from -2 sigma to +2 sigma.
        intervals[shown[inner]] = {1: (float(rows[1][1]), float(rows[3][1])),
                                   2: (float(rows[0][1]), float(rows[4][1]))}
    return intervals


def statistics(out: Any, shown: dict[str, str]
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


def observed(data: Data) -> tuple[list[Quantity], FloatArray, FloatArray,
                                   npt.NDArray[np.bool_]]:
    """The data's quantities, their values (quantity, wavelength), the weights
    1/sigma (1 without sigma) and which rows are Delta."""
    qs = list(data.values)
    wl = data.wavelength_nm
    obs = np.stack([data.values[q] for q in qs])
    weight = np.stack([1.0 / data.sigma[q] if q in data.sigma else np.ones_like(wl) for q in qs])
    return qs, obs, weight, np.array([q.is_angle for q in qs])[:, None]


def weighted(obs: FloatArray, model: FloatArray, weight: FloatArray,
              is_delta: npt.NDArray[np.bool_]) -> FloatArray:
    """The weighted residuals (data - model) / sigma; Delta's difference is
    taken modulo 360 degrees, into [-180, 180)."""
    diff = obs - model
    diff = np.where(is_delta, delta_difference(diff), diff)
    return np.asarray(diff * weight, dtype=float)


def profile_1d(residual: Any, out: Any, name: str) -> dict[int, tuple[float, float]]:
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


def global_start(stack: Stack, params: list[Parameter], data: Data, qs: list[Quantity],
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
                   stack.layers[p.layer - 1].material.parameter_bounds(p.coefficient))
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
            model, _ = model_spectra(with_values(stack, chosen, x), qs, data.wavelength_nm, (), False,
                              instrument)
        except (ValueError, MaterialError):
            return math.inf
        r = weighted(obs, model, weight, is_delta)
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

