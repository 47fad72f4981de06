"""The simulated coater: films deposited from the substrate up (the stack's
last film first, numbered as in fits, film 1 under the ambient) in blocks of
runs. Each film of each run: the rate follows its errors, the monitored chip
(the product, or a witness) grows with it, the instrument sees its noisy
signal and decides when to close the shutter
(:mod:`filmstack_tools.manufacturing.monitor`), the shutter closes after its
delay, and the film keeps the thickness deposited by then. Later films are
monitored on what was really deposited below them, so their errors depend on
the earlier ones as in a coater.

Every random draw is addressed by (seed, run, film, what, sample)
(:mod:`filmstack_tools.manufacturing.noise`), so a run's films depend
neither on the thread count nor on the block that simulates it.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..design.targets import Target
from ..errors import StackError
from ..stack import Stack
from . import noise
from .monitor import (MIN_LEVEL_SLOPE, MIN_SWING, SIGNIFICANCE, TP_MATCH, WINDOW_QW, Errors,
                      Monitor, first, quadratic_fits, turning_points)
from .optics import ComplexArray, Optics
from .results import Record

BLOCK = 256
# The turning-point and broadband rules arm this far (as a fraction of the
# nominal time) from the previous turning point (or the film's start) to the
# one aimed at: past the previous extremum, early enough for rates 40 % fast.
ARM = 0.5
# Memory of one block's largest complex arrays (elements), which caps the
# block for long films or many spectrometer wavelengths.
BLOCK_ELEMENTS = 4_000_000


@dataclass
class _Plan:
    """What is fixed for all runs: the films in deposition order, the
    instrument's predictions, the chip."""

    order: list[int]
    materials: list[str]
    design: FloatArray
    n_monitor: ComplexArray  # (F, W) design indices at the monitoring wavelengths
    column: list[int]  # per film: its monitoring wavelength's column (-1: all)
    optics: Optics
    sub_optics: list[Optics]
    arm: FloatArray  # per film: nominal nm after which the rule may close
    kind: list[bool]  # turning point: is a maximum
    level: FloatArray
    direction: FloatArray
    rates: FloatArray
    offsets: FloatArray
    noise: FloatArray
    chip_starts: set[int]
    window: list[int] = field(default_factory=list)
    # per film: nominal nm of the turning point or spectrum match aimed at
    aim: FloatArray = field(default_factory=lambda: np.zeros(0))


def _films(stack: Stack) -> None:
    if stack.anisotropic or stack.graded:
        raise StackError(f"{stack.name}: the coater simulation deposits isotropic, "
                         "homogeneous films")
    bad = [k + 1 for k, layer in enumerate(stack.layers) if not layer.coherent]
    if bad:
        raise StackError(f"{stack.name}: film {bad[0]} is incoherent (a thick slab): the "
                         "coater deposits thin films; make it the substrate")
    if not stack.layers:
        raise StackError(f"{stack.name}: the design has no films to deposit")


def _wavelengths(stack: Stack, targets: Sequence[Target], monitor: Monitor) -> FloatArray:
    F = len(stack.layers)
    if monitor.strategy == "broadband":
        if monitor.broadband_nm is not None:
            return np.asarray(monitor.broadband_nm, dtype=float).ravel()
        if targets:
            lo = min(float(t.wavelength_nm.min()) for t in targets)
            hi = max(float(t.wavelength_nm.max()) for t in targets)
        else:
            lo, hi = 400.0, 800.0
        return np.linspace(lo, hi, 41)
    wl = monitor.wavelength_nm
    if wl is None:
        if monitor.strategy == "time":
            return np.full(F, 550.0 if not targets else float(np.median(
                np.concatenate([t.wavelength_nm for t in targets]))))
        if monitor.strategy == "turning-point" or not targets:
            raise ValueError(f"{monitor.strategy} monitoring needs a monitoring wavelength "
                             "(monitor_wavelength)")
        wl = float(np.median(np.concatenate([t.wavelength_nm for t in targets])))
    arr = np.asarray(wl, dtype=float).ravel()
    if arr.size == 1:
        arr = np.full(F, arr[0])
    if arr.size != F:
        raise ValueError(f"give one monitoring wavelength or one per film: {arr.size} for "
                         f"{F} films")
    if not (np.isfinite(arr).all() and (arr > 0).all()):
        raise ValueError("monitoring wavelengths must be finite and > 0")
    return arr


def _plan(stack: Stack, targets: Sequence[Target], monitor: Monitor, errors: Errors) -> _Plan:
    _films(stack)
    F = len(stack.layers)
    materials = [layer.material.name for layer in stack.layers]
    design = np.array([layer.thickness_nm for layer in stack.layers], dtype=float)
    if (design <= 0).any():
        k = int(np.flatnonzero(design <= 0)[0]) + 1
        raise StackError(f"{stack.name}: film {k} has no thickness to deposit")
    wls = _wavelengths(stack, targets, monitor)
    broadband = monitor.strategy == "broadband"
    grid = wls if broadband else np.unique(wls)
    column = [-1] * F if broadband else [int(np.searchsorted(grid, w)) for w in wls]
    n_amb = stack.entry_index(grid)
    optics = Optics.build(grid, n_amb, stack.substrate.index(grid), monitor.angle_deg,
                          monitor.pol, monitor.quantity,
                          monitor.substrate_mm if monitor.back_side else None)
    sub = [optics if broadband else optics.take(column[k]) for k in range(F)]
    n_monitor = np.stack([layer.material.index(grid) for layer in stack.layers])
    order = list(range(F - 1, -1, -1))
    changes = set(monitor.witness_changes) if monitor.witness else set()
    for c in changes:
        if not 1 <= c <= F:
            raise ValueError(f"witness_changes names film {c}: films are 1..{F}")
    plan = _Plan(order, materials, design, n_monitor, column, optics, sub,
                 np.zeros(F), [False] * F, np.full(F, np.nan), np.zeros(F),
                 np.array([monitor.rate(m) for m in materials]),
                 errors.per_film("rate_offset", materials),
                 errors.per_film("thickness_noise", materials),
                 {c - 1 for c in changes} | {order[0]})
    _predict(plan, monitor)
    return plan


def _predict(plan: _Plan, monitor: Monitor) -> None:
    """The instrument's plan for every film from the design: where it arms,
    which turning point or level it stops at; refuses films the strategy
    cannot terminate."""
    ratio = monitor.witness_ratio if monitor.witness else 1.0
    dt = monitor.sample_nm
    plan.aim = plan.design.copy()
    M = None
    for k in plan.order:
        if M is None or k in plan.chip_starts:
            M = plan.optics.identity(1)
        d = plan.design[k]
        kq, eta = plan.optics.film(plan.n_monitor[k][None, :])
        if monitor.strategy in ("level", "turning-point"):
            c = plan.column[k]
            o = plan.sub_optics[k]
            tau = np.arange(0.0, monitor.limit * d + dt, dt)
            S = o.signal(M[:, c:c + 1], kq[:, c:c + 1], eta[:, c:c + 1], ratio * tau[None])[0, :, 0]
            at = float(o.wavelength_nm[0])
            where = f"film {k + 1} ({plan.materials[k]}, {d:.2f} nm) at {at:g} nm"
            swing = np.ptp(S[tau <= d]) / max(float(np.abs(S[tau <= d]).max()), 1e-300)
            if swing < MIN_SWING:
                raise ValueError(f"{where}: the monitoring signal changes by {swing:.2g} of its "
                                 "value over the film; it cannot be monitored there (choose "
                                 "another wavelength)")
            tps = turning_points(tau, S)
            if monitor.strategy == "turning-point":
                near = [(abs(t - d), t, is_max) for t, is_max in tps]
                if not near or min(near)[0] > max(TP_MATCH * d, 0.5):
                    nearest = f"the nearest at {min(near)[1]:.2f} nm" if near else "none"
                    raise ValueError(f"{where}: the film does not end on a turning point of the "
                                     f"signal ({nearest}); turning-point monitoring cannot "
                                     "terminate it")
                _, tp, is_max = min(near)
                plan.aim[k] = tp
                before = [t for t, _ in tps if t < tp - 1e-9]
                previous = before[-1] if before else 0.0
                plan.arm[k] = previous + ARM * (tp - previous)
                plan.kind[k] = is_max
            else:
                end = o.signal(M[:, c:c + 1], kq[:, c:c + 1], eta[:, c:c + 1],
                               ratio * np.array([[0.99 * d, d]]))[0, :, 0]
                near_tp = any(abs(t - d) <= max(TP_MATCH * d, 0.5) for t, _ in tps)
                if near_tp or abs(end[1] - end[0]) < MIN_LEVEL_SLOPE * max(abs(end[1]), 1e-300):
                    raise ValueError(f"{where}: the film ends on (or next to) a turning point of "
                                     "the signal, where a level cannot be cut; use "
                                     "turning-point monitoring or another wavelength")
                before = [t for t, _ in tps if t < d]
                plan.arm[k] = before[-1] if before else 0.0
                plan.level[k] = end[1]
                plan.direction[k] = np.sign(end[1] - end[0])
        elif monitor.strategy == "broadband":
            tau = np.arange(0.0, d + dt, dt)
            S = plan.optics.signal(M, kq, eta, ratio * tau[None])[0]
            swing = float((np.ptp(S, axis=0) / np.maximum(np.abs(S).max(axis=0), 1e-300)).max())
            if swing < MIN_SWING:
                raise ValueError(f"film {k + 1} ({plan.materials[k]}): the spectrum changes by "
                                 f"{swing:.2g} of its value at most over the film; broadband monitoring "
                                 "cannot terminate it")
            plan.arm[k] = ARM * d
            plan.aim[k] = d
        # The fit window: given, or a fifth of the film's quarter wave (at the
        # middle of a spectrometer's range).
        mid = plan.column[k] if plan.column[k] >= 0 else plan.optics.wavelength_nm.size // 2
        quarter = np.pi / (2.0 * max(float(kq[0, mid, 0].real), 1e-12))
        span = monitor.window_nm if monitor.window_nm is not None else WINDOW_QW * quarter
        plan.window.append(max(3, int(round(span / dt))))
        M = Optics.grow(M, kq, eta, np.array([ratio * d]))


def _draws(errors: Errors, plan: _Plan, seed: int, ids: npt.NDArray[np.int64],
           witness: bool) -> tuple[dict[str, FloatArray], FloatArray]:
    """Each run's index factor per material and true ratio per witness chip,
    drawn by address (the materials and chips numbered after the films)."""
    F = plan.design.size
    names = sorted(set(plan.materials))
    fixed = errors.index_offsets(plan.materials)

    def one(slot: int, stream: int) -> FloatArray:
        return noise.gaussian(noise.key(seed, ids, slot, stream), 0, 1)[:, 0]

    factors = {m: 1.0 + fixed[m] + errors.index_sigma * one(F + i, noise.INDEX)
               for i, m in enumerate(names)}
    chips = len(plan.chip_starts)
    ratio = np.ones((ids.size, chips))
    if witness and errors.witness_ratio_sigma:
        ratio += errors.witness_ratio_sigma * np.stack(
            [one(F + len(names) + c, noise.RATIO) for c in range(chips)], axis=1)
    return factors, ratio


def _photometer(signal: FloatArray, errors: Errors, seed: int, ids: npt.NDArray[np.int64],
                film: int) -> FloatArray:
    """What the photometer reads of the signal (R, S, W): gain noise in
    proportion to it, then additive noise, each sample's draws addressed by
    (run, film, stream, sample) with one stream per wavelength."""
    out = signal
    R, S, W = signal.shape
    for w in range(W):
        if errors.signal_noise_relative:
            g = noise.gaussian(noise.key(seed, ids, film, noise.GAIN + 16 * w), 0, S)
            out = out.copy() if out is signal else out
            out[:, :, w] *= 1.0 + errors.signal_noise_relative * g
        if errors.signal_noise:
            g = noise.gaussian(noise.key(seed, ids, film, noise.SIGNAL + 16 * w), 0, S)
            out = out.copy() if out is signal else out
            out[:, :, w] += errors.signal_noise * g
    return out


def _block(plan: _Plan, monitor: Monitor, errors: Errors, seed: int, block: int, R: int,
           keep: int, first_run: int, threads: int = 1
           ) -> tuple[FloatArray, npt.NDArray[np.bool_], dict[int, str], dict[str, FloatArray],
                      list[list[Record]]]:
    ids = np.arange(first_run, first_run + R, dtype=np.int64)
    F = plan.design.size
    dt = monitor.sample_nm
    factors, ratios = _draws(errors, plan, seed, ids, monitor.witness)
    nominal_ratio = monitor.witness_ratio if monitor.witness else 1.0
    deposited = np.zeros((R, F))
    failed = np.zeros(R, dtype=bool)
    failures: dict[int, str] = {}
    records: list[list[Record]] = [[] for _ in range(min(keep, R))]
    strategy = monitor.strategy
    M = belief = None
    chip = -1
    for k in plan.order:
        if M is None or k in plan.chip_starts:
            chip += 1
            M = plan.optics.identity(R)
            belief = plan.optics.identity(1)
        assert belief is not None
        ratio = nominal_ratio * ratios[:, chip]
        d = plan.design[k]
        mat = plan.materials[k]
        rate = plan.rates[k]
        N = plan.n_monitor[k][None, :] * factors[mat][:, None]  # (R, W)
        kq, eta = plan.optics.film(N)
        kq0, eta0 = plan.optics.film(plan.n_monitor[k][None, :])
        delay = errors.shutter_delay_s + errors.shutter_jitter_s * noise.gaussian(
            noise.key(seed, ids, k, noise.SHUTTER), 0, 1)[:, 0]
        e = plan.offsets[k] + plan.noise[k] * noise.gaussian(
            noise.key(seed, ids, k, noise.FILM_RATE), 0, 1)[:, 0]
        c = plan.column[k]
        o = plan.sub_optics[k]
        cols = slice(None) if c < 0 else slice(c, c + 1)
        # The samples the rule may close at: up to the operator's limit.
        last = int(math.ceil(monitor.limit * d / dt)) + 1
        rule = None
        if strategy != "time":
            rule = _Rule.of(plan, monitor, k, o, belief[:, cols], kq0[:, cols], eta0[:, cols],
                            nominal_ratio, last)
        film = _Film(plan, monitor, errors, seed, k, o, cols, rule, last)
        native = NATIVE and strategy in OPTICAL and _propagating(kq[:, cols], eta[:, cols])
        if native:
            assert rule is not None
            final, got, ok = film.native(M[:, cols], kq[:, cols], eta[:, cols], ratio, e,
                                         delay, ids, threads)
            shown = min(keep, R)
        else:
            shown = R
        rows = None
        if shown:
            rows = film.numpy(M[:shown, cols], kq[:shown, cols], eta[:shown, cols],
                              ratio[:shown], e[:shown], delay[:shown], ids[:shown],
                              min(keep, R))
        if not native:
            assert rows is not None
            final, got, ok = rows.final, rows.got, rows.ok
        deposited[:, k] = got
        for bad in np.flatnonzero(~ok & ~failed):
            what = {"level": f"the signal did not reach its level {plan.level[k]:.4f}",
                    "turning-point": "no turning point was seen",
                    "broadband": "no spectrum matched the predicted one"}[strategy]
            failures[int(bad)] = (f"film {k + 1} ({mat}, {d:.2f} nm): {what} within "
                                f"{monitor.limit:g} times its nominal time; stopped there")
        failed |= ~ok
        if records:
            # The kept runs' records, from the array form's samples (under the
            # native kernel, where the shutter closed is the kernel's).
            assert rows is not None
            predicted = None
            if rule is not None and strategy != "broadband":
                predicted = o.signal(belief[:, cols], kq0[:, cols], eta0[:, cols],
                                     np.asarray(nominal_ratio * rows.tau[None, :],
                                                dtype=float))[0, :, 0]
            for r in range(len(records)):
                upto = rows.tau <= final[r] + 1e-12
                records[r].append(Record(
                    k + 1, mat, rows.tau[upto],
                    np.asarray([] if rows.y is None else rows.y[r, upto]),
                    None if predicted is None else predicted[upto], float(final[r]),
                    float(plan.level[k]) if strategy == "level" else None,
                    None if strategy == "broadband" else float(o.wavelength_nm[0])))
        M = Optics.grow(M, kq, eta, ratio * got)
        if monitor.re_estimate:
            belief = _re_estimate(plan, o, belief, M, kq0, eta0, nominal_ratio * d, errors,
                                  noise.key(seed, ids, k, noise.ESTIMATE),
                                  R)
        else:
            belief = Optics.grow(belief, kq0, eta0, np.array([nominal_ratio * d]))
    return deposited, failed, failures, {m: np.asarray(v) for m, v in factors.items()}, records


# The optical rules' films run on the native kernel where the growing film is
# lossless at its monitoring wavelengths (tests switch it off to compare with
# the array form below).
NATIVE = True
OPTICAL = ("level", "turning-point", "broadband")


def _propagating(kq: ComplexArray, eta: ComplexArray) -> bool:
    """Whether a film is lossless for the monitor: k0 q and eta real."""
    return bool(np.abs(kq.imag).max(initial=0.0) == 0.0
                and np.abs(eta.imag).max(initial=0.0) == 0.0)


def native_films(plan: _Plan, monitor: Monitor) -> bool:
    """Whether every film runs on the native kernel: an optical rule (level,
    turning point, broadband) with each film lossless (a propagating wave)
    at its monitoring wavelengths; the runs' index errors scale the index by
    a real factor and keep it so."""
    if not NATIVE or monitor.strategy not in OPTICAL:
        return False
    for k in plan.order:
        c = plan.column[k]
        cols = slice(None) if c < 0 else slice(c, c + 1)
        kq, eta = plan.optics.film(plan.n_monitor[k][None, :])
        if not _propagating(kq[:, cols], eta[:, cols]):
            return False
    return True


@dataclass
class _Rule:
    """What an optical rule knows of one film before any run, from the curve
    the design predicts (the signal, or the mean square difference from the
    final spectrum): the first sample it may close at, the first its fits
    read, the fits' errors on the predicted curve (level) and the table that
    maps a fitted vertex to the true one (turning point, broadband)."""

    target: FloatArray | None  # (1 or R, W): broadband, the spectrum at the film's end
    window: int
    first: int
    look: int
    bias_value: FloatArray | None = None
    bias_slope: FloatArray | None = None
    table: tuple[FloatArray, FloatArray] | None = None
    want: float = 1.0

    @classmethod
    def of(cls, plan: _Plan, monitor: Monitor, k: int, o: Optics, belief: ComplexArray,
           kq0: ComplexArray, eta0: ComplexArray, nominal_ratio: float, last: int) -> _Rule:
        dt = monitor.sample_nm
        d = plan.design[k]
        w = plan.window[plan.order.index(k)]
        tau = np.arange(last) * dt
        predicted = o.signal(belief, kq0, eta0, np.asarray(nominal_ratio * tau[None, :],
                                                           dtype=float))
        target = None
        if monitor.strategy == "broadband":
            target = o.signal(belief, kq0, eta0, np.array([[nominal_ratio * d]]))[:, 0, :]
            shape = np.mean((predicted - target[:, None, :]) ** 2, axis=-1)
        else:
            shape = predicted[..., 0]
        j_arm = int(math.ceil(plan.arm[k] / dt))
        # The rule looks at the samples from its arming on (and the window
        # before them): the earlier ones are only recorded.
        j0 = max(0, j_arm) if j_arm > w - 1 else 0
        j0 = max(0, j0 - (w - 1))
        rule = cls(target, w, max(j_arm, w - 1), j0)
        shp = shape[:, j0:]
        pa, pb, pc, _ = quadratic_fits(shp, w, dt)
        with np.errstate(divide="ignore", invalid="ignore"):
            if monitor.strategy == "level":
                rule.bias_value = np.asarray((pa - shp)[0], dtype=float)
                rule.bias_slope = np.asarray((pb - np.gradient(shp, dt, axis=-1))[0],
                                             dtype=float)
            else:
                rule.want = -1.0 if (monitor.strategy == "turning-point" and plan.kind[k]) \
                    else 1.0
                on = np.arange(j0, last) >= rule.first
                rule.table = _vertex_table(-pb[0] / (2.0 * pc[0]), plan.aim[k] - tau[j0:], on,
                                           0.5 * (plan.aim[k] - plan.arm[k]))
        return rule


@dataclass
class _Rows:
    """The array form's film in some runs: the nominal time axis, the watched
    curve (None under time termination without kept runs), where the shutter
    closed, the films grown and which runs terminated."""

    tau: FloatArray
    y: FloatArray | None
    final: FloatArray
    got: FloatArray
    ok: npt.NDArray[np.bool_]


@dataclass
class _Film:
    """One film of a block of runs, deposited by the native kernel or by the
    array form."""

    plan: _Plan
    monitor: Monitor
    errors: Errors
    seed: int
    k: int
    o: Optics
    cols: slice
    rule: _Rule | None
    last: int

    def native(self, M: ComplexArray, kq: ComplexArray, eta: ComplexArray, ratio: FloatArray,
               e: FloatArray, delay: FloatArray, ids: npt.NDArray[np.int64], threads: int
               ) -> tuple[FloatArray, FloatArray, npt.NDArray[np.bool_]]:
        """The film in every run on the native kernel: M (R, W, P, 2, 2), kq
        and eta (R, W, P) at the rule's W monitoring wavelengths."""
        from .._engine import monitor_film
        plan, mon, err, rule, k = self.plan, self.monitor, self.errors, self.rule, self.k
        assert rule is not None
        o = self.o
        W = o.wavelength_nm.size
        # The photometer's streams at wavelength w are those of the array form.
        streams = [noise.RATE] + [s + 16 * w for w in range(W) for s in (noise.SIGNAL,
                                                                        noise.GAIN)]
        keys = np.stack([noise.key(self.seed, ids, k, s) for s in streams], axis=1)
        back = None if o.back is None else np.stack([np.asarray(b, dtype=float)
                                                     for b in o.back])
        table = rule.table
        # The instrument's predicted spectrum at the film's end: one, or each
        # run's where it re-estimates the films (W, or (R, W)).
        target = None if rule.target is None else np.ascontiguousarray(
            rule.target if rule.target.shape[0] > 1 else rule.target[0], dtype=float)
        out = monitor_film(
            np.ascontiguousarray(M), np.ascontiguousarray(kq[:, :, 0].real),
            np.ascontiguousarray(eta.real), np.ascontiguousarray(e, dtype=float),
            np.ascontiguousarray(delay * plan.rates[k], dtype=float),
            np.ascontiguousarray(ratio, dtype=float), np.ascontiguousarray(keys),
            np.ascontiguousarray(o.eta0), np.ascontiguousarray(o.eta_sub), back,
            o.quantity, mon.strategy, mon.sample_nm, float(plan.rates[k]),
            float(mon.limit * plan.design[k]), self.last, rule.window, rule.first, rule.look,
            SIGNIFICANCE, float(plan.level[k]) if mon.strategy == "level" else 0.0,
            float(plan.direction[k]), rule.bias_value, rule.bias_slope, rule.want, target,
            None if table is None else table[0], None if table is None else table[1],
            err.signal_noise, err.signal_noise_relative, err.signal_drift, err.rate_noise,
            err.rate_drift, threads)
        return (np.asarray(out["final_nm"], dtype=float), np.asarray(out["grown_nm"], dtype=float),
                np.asarray(out["terminated"], dtype=bool))

    def numpy(self, M: ComplexArray, kq: ComplexArray, eta: ComplexArray, ratio: FloatArray,
              e: FloatArray, delay: FloatArray, ids: npt.NDArray[np.int64], keep: int) -> _Rows:
        plan, monitor, errors, rule, k = self.plan, self.monitor, self.errors, self.rule, self.k
        o, cols = self.o, self.cols
        R = ids.size
        dt = monitor.sample_nm
        d = plan.design[k]
        rate = plan.rates[k]
        pad = int(math.ceil(max(0.0, float(delay.max(initial=0.0)) * rate) / dt)) + 2
        S = self.last + pad
        tau = np.asarray(np.arange(S) * dt, dtype=float)
        f = 1.0 + e[:, None] + errors.rate_drift * tau[None, :] / rate
        if errors.rate_noise:
            f = f + errors.rate_noise * noise.gaussian(noise.key(self.seed, ids, k, noise.RATE),
                                                       0, S)
        grown = np.zeros((R, S))
        np.cumsum(np.maximum(f[:, :-1], 0.0) * dt, axis=1, out=grown[:, 1:])
        watch = R if monitor.strategy != "time" else min(keep, R)
        measured = None
        if watch:
            measured = o.signal(M[:watch], kq[:watch], eta[:watch],
                                np.asarray(ratio[:watch, None] * grown[:watch], dtype=float))
            measured = _photometer(measured, errors, self.seed, ids[:watch], k)
            if errors.signal_drift:
                measured = measured + (errors.signal_drift * tau / rate)[None, :, None]
        stop = np.full(R, d)
        ok = np.ones(R, dtype=bool)
        y = None if measured is None else measured[..., 0]
        if rule is not None:
            assert measured is not None
            if rule.target is not None:
                y = np.mean((measured - rule.target[:, None, :]) ** 2, axis=-1)
            assert y is not None
            w, j0 = rule.window, rule.look
            ys, taus = y[:, j0:self.last], tau[j0:self.last]
            on = np.arange(j0, self.last) >= rule.first
            qa, qb, qc, se = quadratic_fits(ys, w, dt)
            with np.errstate(divide="ignore", invalid="ignore"):
                if monitor.strategy == "level":
                    # The fit's value and slope now, less their errors on the
                    # predicted curve; close where the line crosses the level.
                    level = float(plan.level[k])
                    assert rule.bias_value is not None and rule.bias_slope is not None
                    value = qa - rule.bias_value
                    slope = qb - rule.bias_slope
                    cond = on & (plan.direction[k] * (value + slope * dt - level) >= 0)
                    u = (level - value) / slope
                else:
                    # The fitted vertex less the same fit's error on the
                    # predicted curve, whose extremum (or match) is at aim.
                    u = _unbiased(-qb / (2.0 * qc), rule.table)
                    cond = on & (rule.want * qc > SIGNIFICANCE * se) & (u <= dt) & (u >= -w * dt)
            j, ok = first(np.nan_to_num(cond, nan=0).astype(bool))
            uj = np.nan_to_num(np.take_along_axis(u, j[:, None], axis=1)[:, 0], nan=0.0)
            stop = np.where(ok, taus[j] + np.clip(uj, 0.0, dt), monitor.limit * d)
        final = np.clip(stop + delay * rate, 0.0, tau[-1])
        i = np.minimum((final / dt).astype(int), S - 2)
        frac = final / dt - i
        rows = np.arange(R)
        got = grown[rows, i] + frac * (grown[rows, i + 1] - grown[rows, i])
        return _Rows(tau, y, final, got, ok)


def _vertex_table(u_pred: FloatArray, truth: FloatArray, armed: npt.NDArray[np.bool_],
                  reach: float) -> tuple[FloatArray, FloatArray] | None:
    """What the fit gives on the predicted curve (its vertex distances u_pred
    (S,)) against the true distance to the extremum (truth (S,)), over the
    armed samples, as a table (x ascending, y): a curve stretched by a rate
    error is read at its own distance from the vertex, where a correction at
    the same time would not be. The table holds the last `reach` nm of the
    approach, where the fitted vertex lies ahead and moves towards the
    extremum; None where it has fewer than two entries."""
    use = armed & np.isfinite(u_pred) & (truth >= 0.0) & (truth <= reach)
    x, y = u_pred[use][::-1], truth[use][::-1]  # towards the extremum last: truth rising
    if x.size < 2:
        return None
    keep = x >= np.maximum.accumulate(x)  # the monotonic part of the approach
    return np.ascontiguousarray(x[keep]), np.ascontiguousarray(y[keep])


def _unbiased(u: FloatArray, table: tuple[FloatArray, FloatArray] | None) -> FloatArray:
    """The measured curve's vertex distances u mapped through the table of
    :func:`_vertex_table`; away from the table the error is that at its
    nearest end."""
    if table is None:
        return u
    x, y = table
    out = np.interp(u, x, y)
    return np.where(u < x[0], u + (y[0] - x[0]), np.where(u > x[-1], u + (y[-1] - x[-1]), out))


def _re_estimate(plan: _Plan, o: Optics, belief: ComplexArray, M: ComplexArray,
                 kq0: ComplexArray, eta0: ComplexArray, aim: float, errors: Errors,
                 keys: npt.NDArray[np.uint64], R: int) -> ComplexArray:
    """The instrument's chips after it fits the film just deposited to the
    spectrum it measures once the shutter closed: the thickness (within
    +-25 % of the aim) whose predicted spectrum on its chips is the nearest,
    placed between grid points by a parabola."""
    empty = np.zeros((R, 1))
    seen = o.signal(M, np.zeros_like(kq0).repeat(R, 0), eta0.repeat(R, 0), empty)[:, 0]
    if errors.signal_noise:
        seen = seen + errors.signal_noise * noise.gaussian(keys, 0, seen.shape[1])
    grid = aim * np.linspace(0.75, 1.25, 201)
    B = np.broadcast_to(belief, (R, *belief.shape[1:])) if belief.shape[0] == 1 else belief
    model = o.signal(B, kq0.repeat(R, 0), eta0.repeat(R, 0), np.broadcast_to(grid, (R, 201)))
    sse = ((model - seen[:, None, :]) ** 2).sum(axis=-1)
    j = np.clip(np.argmin(sse, axis=1), 1, 199)
    rows = np.arange(R)
    y0, y1, y2 = sse[rows, j - 1], sse[rows, j], sse[rows, j + 1]
    den = y0 - 2 * y1 + y2
    with np.errstate(divide="ignore", invalid="ignore"):
        shift = np.where(den > 0, 0.5 * (y0 - y2) / den, 0.0)
    est = grid[j] + np.clip(shift, -1, 1) * (grid[1] - grid[0])
    return Optics.grow(B.copy(), kq0.repeat(R, 0), eta0.repeat(R, 0), est)
