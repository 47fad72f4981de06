"""Computational manufacturing: simulated deposition runs of a design under a
monitoring strategy and error sources (:mod:`filmstack_tools.manufacturing.coater`),
their yield against the design's targets, strategies compared, and monitoring
wavelengths chosen by yield.

Runs are simulated in blocks on a pool of threads; every random draw is
addressed by (seed, run, film, what, sample), so the results depend neither
on the thread count nor on the blocks.
"""

from __future__ import annotations

import dataclasses
import pathlib
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..design.targets import Target
from ..engine.threads import threads as package_threads
from ..errors import StackError
from ..stack import Stack
from .coater import BLOCK, BLOCK_ELEMENTS, _block, _plan, _wavelengths, native_films
from .monitor import Errors, Monitor
from .results import ManufacturingResult, Record
from .yields import Scaled, meets

__all__ = ["ManufacturingResult", "Record", "Scaled", "choose_wavelengths", "compare", "meets",
           "simulate"]


def _threads(threads: int | None) -> int:
    """The runs' thread count: given, or the package's (filmstack_tools.threads)."""
    if threads is not None:
        if threads < 1:
            raise ValueError(f"threads must be >= 1, got {threads}")
        return threads
    return package_threads()


def simulate(stack: Stack | str | pathlib.Path,
             targets: Sequence[Target] | str | pathlib.Path | None = None, *,
             strategy: str | None = None, monitor_wavelength: float | Sequence[float] | None = None,
             runs: int = 100, seed: int = 0, thickness_noise: float | None = None,
             signal_noise: float | None = None, monitor: Monitor | None = None,
             errors: Errors | None = None, keep: int = 3, threads: int | None = None,
             bands_nm: npt.ArrayLike | None = None) -> ManufacturingResult:
    """Simulates `runs` deposition runs of the design `stack` (a Stack or a
    stack file) and, with `targets` (Targets or a targets file), which runs
    meet them: the yield.

    ``strategy`` (time, level, turning-point, broadband) and
    ``monitor_wavelength`` (nm, one or one per film) override those of
    ``monitor`` (:class:`~filmstack_tools.manufacturing.Monitor`, the
    coater's settings); ``thickness_noise`` (relative, per film) and
    ``signal_noise`` (absolute) those of ``errors``
    (:class:`~filmstack_tools.manufacturing.Errors`). ``keep``: how many
    runs keep their monitoring records (for plots). Seeded by ``seed``;
    the same for any ``threads``.

    Examples
    --------
    >>> from filmstack_tools import Constant, Layer, Stack
    >>> from filmstack_tools.manufacturing import simulate
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> qw = [Layer(m, 550.0 / (4 * m.n)) for m in (H, L, H, L, H)]
    >>> mirror = Stack(Constant(1.0, name="air"), qw, Constant(1.52, name="glass"))
    >>> res = simulate(mirror, strategy="turning-point", monitor_wavelength=550.0, runs=4,
    ...                signal_noise=0.0)
    >>> bool(abs(res.errors_nm).max() < 0.05)  # cut at the extrema, whatever the noise-free run
    True
    """
    from ..design.files import load_target_list
    from ..stack import load_stack
    if not isinstance(stack, Stack):
        stack = load_stack(stack)
    if targets is None:
        target_list: list[Target] = []
    elif isinstance(targets, (str, pathlib.Path)):
        target_list = load_target_list(targets)
    else:
        target_list = list(targets)
    if runs < 1:
        raise ValueError(f"runs must be >= 1, got {runs}")
    if keep < 0:
        raise ValueError(f"keep must be >= 0, got {keep}")
    monitor = monitor or Monitor()
    changes: dict[str, Any] = {}
    if strategy is not None:
        changes["strategy"] = strategy
    if monitor_wavelength is not None:
        changes["wavelength_nm"] = monitor_wavelength
    if changes:
        monitor = dataclasses.replace(monitor, **changes)
    errors = errors or Errors()
    changes = {}
    if thickness_noise is not None:
        changes["thickness_noise"] = thickness_noise
    if signal_noise is not None:
        changes["signal_noise"] = signal_noise
    if changes:
        errors = dataclasses.replace(errors, **changes)
    plan = _plan(stack, target_list, monitor, errors)
    longest = int(monitor.limit * plan.design.max() / monitor.sample_nm) + 1
    width = plan.optics.wavelength_nm.size if monitor.strategy == "broadband" else 1
    size = max(1, min(BLOCK, BLOCK_ELEMENTS // (longest * width * len(plan.optics.pols))))
    team = _threads(threads)
    if native_films(plan, monitor):
        # Every film on the native kernel, which holds a few numbers per run:
        # one block, the kernel's team sharing out its runs.
        size, kernel = runs, team
    else:
        kernel = 1
    starts = list(range(0, runs, size))

    def one(b: int) -> Any:
        r0 = starts[b]
        return _block(plan, monitor, errors, seed, b, min(size, runs - r0),
                      max(0, keep - r0), r0, kernel)

    with ThreadPoolExecutor(max_workers=min(team, len(starts))) as pool:
        parts = list(pool.map(one, range(len(starts))))
    deposited = np.concatenate([p[0] for p in parts])
    failed = np.concatenate([p[1] for p in parts])
    failures = {starts[b] + r: why for b, p in enumerate(parts) for r, why in p[2].items()}
    factors = {m: np.concatenate([p[3][m] for p in parts]) for m in parts[0][3]}
    records = [rec for p in parts for rec in p[4]]
    passed = ~failed
    if target_list:
        passed &= meets(stack, target_list, deposited, factors)
    wls = None if monitor.strategy in ("broadband",) else \
        np.asarray(_wavelengths(stack, target_list, monitor), dtype=float)
    result = ManufacturingResult(stack, target_list, monitor, errors, seed, plan.design,
                                 deposited, failed, failures, passed, wls, records,
                                 index_factors=factors)
    result.set_bands(factors, None if bands_nm is None else np.asarray(bands_nm, dtype=float))
    return result


def compare(stack: Stack, targets: Sequence[Target], *,
            strategies: Sequence[str] = ("time", "level", "turning-point", "broadband"),
            monitor_wavelengths: Sequence[float] = (), runs: int = 200, seed: int = 0,
            monitor: Monitor | None = None, errors: Errors | None = None,
            threads: int | None = None) -> list[dict[str, Any]]:
    """The yield of every strategy (and, for level and turning-point
    monitoring, every wavelength of `monitor_wavelengths`) for one design
    under the same errors and the same seed, best first: rows of
    strategy, wavelength_nm, yield, failed_runs, or ``refused`` with the
    reason a strategy cannot terminate some film there.

    Examples
    --------
    >>> from filmstack_tools import Constant, Layer, Stack
    >>> from filmstack_tools.design import Target
    >>> from filmstack_tools.manufacturing import Errors
    >>> from filmstack_tools.manufacturing.runs import compare
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> qw = [Layer(m, 550.0 / (4 * m.n)) for m in (H, L, H)]
    >>> stack = Stack(Constant(1.0, name="air"), qw, Constant(1.52, name="glass"))
    >>> rows = compare(stack, [Target("R", [550.0], [0.0], low=0.65, tolerance=0.001)],
    ...                strategies=["time", "turning-point"], monitor_wavelengths=[550.0],
    ...                runs=20, errors=Errors(thickness_noise=0.08, signal_noise=1e-4))
    >>> [(row["strategy"], row["yield"]) for row in rows]  # the peak of R is a turning point
    [('turning-point', 1.0), ('time', 0.2)]
    """
    if not targets:
        raise ValueError("comparing strategies needs targets: the yield is against them")
    rows: list[dict[str, Any]] = []
    for strategy in strategies:
        wls: Sequence[float | None] = (list(monitor_wavelengths) or [None]) \
            if strategy in ("level", "turning-point") else [None]
        for wl in wls:
            row: dict[str, Any] = {"strategy": strategy, "wavelength_nm": wl}
            try:
                res = simulate(stack, targets, strategy=strategy, monitor_wavelength=wl,
                               runs=runs, seed=seed, monitor=monitor, errors=errors, keep=0,
                               threads=threads)
            except (ValueError, StackError) as e:
                row.update({"yield": None, "refused": str(e)})
            else:
                row.update({"yield": res.yield_, "failed_runs": int(res.failed.sum())})
            rows.append(row)
    return sorted(rows, key=lambda r: -1.0 if r["yield"] is None else -r["yield"])


def choose_wavelengths(stack: Stack, targets: Sequence[Target], candidates: Sequence[float], *,
                       strategy: str = "level", runs: int = 100, seed: int = 0,
                       monitor: Monitor | None = None, errors: Errors | None = None,
                       threads: int | None = None) -> tuple[FloatArray, float]:
    """A monitoring wavelength per film that maximises the yield: the best
    single wavelength of `candidates` first, then each film in deposition
    order tries every candidate and keeps the one of highest yield (the
    same seed throughout, so the comparisons share their errors). Returns
    the wavelengths (one per film, numbered as in fits) and their yield.

    Examples
    --------
    >>> from filmstack_tools import Constant, Layer, Stack
    >>> from filmstack_tools.design import Target
    >>> from filmstack_tools.manufacturing import Errors
    >>> from filmstack_tools.manufacturing.runs import choose_wavelengths
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> films = [Layer(H, 40.0), Layer(L, 70.0)]
    >>> stack = Stack(Constant(1.0, name="air"), films, Constant(1.52, name="glass"))
    >>> wl, y = choose_wavelengths(stack, [Target("R", [500.0], [0.0], value=0.2, tolerance=0.02)],
    ...                            [450.0, 600.0], runs=20, errors=Errors(signal_noise=2e-3))
    >>> wl.shape, 0.0 <= y <= 1.0
    ((2,), True)
    """
    if not candidates:
        raise ValueError("give at least one candidate wavelength")
    F = len(stack.layers)

    def score(wl: FloatArray) -> float:
        try:
            res = simulate(stack, targets, strategy=strategy, monitor_wavelength=list(wl),
                           runs=runs, seed=seed, monitor=monitor, errors=errors, keep=0,
                           threads=threads)
        except (ValueError, StackError):
            return -1.0
        return res.yield_

    best, best_yield = None, -1.0
    for c in candidates:
        y = score(np.full(F, float(c)))
        if y > best_yield:
            best, best_yield = np.full(F, float(c)), y
    if best is None:
        raise ValueError(f"{strategy} monitoring cannot terminate every film at any of the "
                         f"candidates {list(candidates)} alone")
    for k in range(F - 1, -1, -1):
        for c in candidates:
            if c == best[k]:
                continue
            trial = best.copy()
            trial[k] = c
            y = score(trial)
            if y > best_yield:
                best, best_yield = trial, y
    return best, best_yield
