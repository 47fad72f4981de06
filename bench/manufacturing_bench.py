"""Benchmark of computational manufacturing: simulated turning-point runs of a
40-film two-cavity narrow-band filter at 550 nm (H 2.35, L 1.46, glass;
photometer noise 5e-4, 0.5 % rate errors per film, signal sampled every
0.1 nm of growth), on one thread and on all, beside the batch kernel's cost
for the same number of stack-points (every sample of every film a
40-film stack evaluated whole at one wavelength, on one thread); and reverse
engineering of
a 30-film coating from R and T at 0 and 45 degrees (500 wavelengths each)
with per-film thickness errors (one thread). Level, time and broadband
monitoring (41 wavelengths) on 1,000 runs each, for comparison. Writes bench/results/manufacturing.json.

Usage (through `make bench`): python manufacturing_bench.py
"""

import json
import os
import pathlib
import time

# Every kernel but the runs' own (whose team simulate() sizes) on one thread:
# the batch floor and the reverse engineering are one-thread figures.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

from filmstack_tools import Constant, Layer, Stack, synthetic_data  # noqa: E402
from filmstack_tools.design import Target  # noqa: E402
from filmstack_tools.manufacturing import Errors, reverse, simulate  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
AIR, GLASS = Constant(1.0, name="air"), Constant(1.52, name="glass")


def qw(m, k=1):
    return Layer(m, k * 550.0 / (4 * m.n.real))


def two_cavity():
    """(HL)^5 HH (LH)^5 L (HL)^4 HH (LH)^4 H: 40 films, every one ending on a
    turning point of T at 550 nm."""
    cavity1 = [qw(H), qw(L)] * 5 + [qw(H, 2)] + [qw(L), qw(H)] * 5
    cavity2 = [qw(H), qw(L)] * 4 + [qw(H, 2)] + [qw(L), qw(H)] * 4
    films = cavity1 + [qw(L)] + cavity2 + [qw(H)]
    assert len(films) == 40
    return Stack(AIR, films, GLASS, name="two-cavity filter")


def best(fn, rounds=3):
    out = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
    return out


def main():
    stack = two_cavity()
    targets = [Target("T", [550.0], [0.0], low=0.5, tolerance=0.001)]
    errors = Errors(thickness_noise=0.005, signal_noise=5e-4)
    cores = len(os.sched_getaffinity(0))
    runs = 10_000
    kw = dict(strategy="turning-point", monitor_wavelength=550.0, runs=runs, seed=1,
              errors=errors, keep=0)
    out = {"machine cores": cores, "runs": runs, "films": len(stack.layers)}
    res = simulate(stack, targets, threads=cores, **kw)
    for threads in sorted({1, min(2, cores), cores}):
        out[f"turning-point {runs} runs, {threads} threads, s"] = best(
            lambda: simulate(stack, targets, threads=threads, **kw), rounds=2)
    out["turning-point yield"] = res.yield_
    # Samples the photometer read per run: 10 per nm of each film's growth.
    samples = float(res.deposited_nm.sum(axis=1).mean() / 0.1)
    out["samples per run"] = samples
    # The floor named for it: the batch kernel evaluating as many stack-points
    # (the whole 40-film stack at one wavelength and angle per sample).
    S = 4096
    n, _, _ = stack.matrices(np.array([550.0]))
    d = np.zeros((S, n.shape[1]))
    d[:, 1:-1] = res.deposited_nm[:S]
    from filmstack_tools import _engine
    t_batch = best(lambda: _engine.batch_rt(n, d, None, [0.0], [550.0]), rounds=5) / S
    out["batch kernel per stack-point, s"] = t_batch
    out["batch floor per run (samples x stack-point), s"] = t_batch * samples
    out["simulated per run, one thread, s"] = out[f"turning-point {runs} runs, 1 threads, s"] / runs
    for strategy, wls in (("level", (600.0, 620.0, 640.0, 500.0, 480.0)), ("time", (None,)),
                          ("broadband", (None,))):
        for wl in wls:  # level monitoring: the first wavelength where no film ends on a turn
            n_runs = 1000
            k2 = dict(kw, strategy=strategy, monitor_wavelength=wl, runs=n_runs)
            try:
                simulate(stack, targets, threads=cores, **dict(k2, runs=1))
            except ValueError:
                continue
            label = f"{strategy}{'' if wl is None else f' at {wl:g} nm'}"
            out[f"{label} {n_runs} runs, {cores} threads, s"] = best(
                lambda: simulate(stack, targets, threads=cores, **k2), rounds=1)
            break

    rng = np.random.default_rng(3)
    films = [Layer(H if k % 2 == 0 else L,
                   550.0 / (4 * (2.35 if k % 2 == 0 else 1.46)) * (1 + 0.5 * rng.random()))
             for k in range(30)]
    design = Stack(AIR, films, GLASS, name="thirty")
    true = rng.normal(0.0, 1.0, 30)
    made = Stack(AIR, [Layer(x.material, x.thickness_nm + e) for x, e in zip(films, true)], GLASS)
    data = synthetic_data(made, ["R@0", "T@0", "R@45", "T@45"], np.linspace(400.0, 900.0, 500),
                          noise=0.001, seed=1)
    found = reverse(design, data)
    out["reverse 30 films, every model, s"] = best(lambda: reverse(design, data))
    out["reverse 30 films, layers model alone, s"] = best(
        lambda: reverse(design, data, models=["layers"]))
    out["reverse chosen model"] = found.model
    z = (found.chosen.thickness_error_nm - true) / found.chosen.thickness_sigma_nm
    out["reverse max |error - truth| / sigma"] = float(np.abs(z).max())

    for k, v in out.items():
        print(f"{k:<55} {v:.4g}" if isinstance(v, float) else f"{k:<55} {v}")
    (HERE / "results" / "manufacturing.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
