"""Benchmark of stacks with anisotropic layers (the 4x4 kernel), side by side
with the isotropic R/T sweep on the same grid and with a vectorised NumPy
4x4 implementation (numpy_berreman), in one run.

The stack: 22 films of a quarter-wave mirror (24 layers with the outer
media) on a 401 x 82 grid; its films isotropic (through the 4x4 kernel),
every high-index film uniaxial (optic axis tilted 40 deg, azimuth 30 deg)
or every high-index film biaxial. Times per point with one thread, the
kernels timed in alternation (best pass each); NumPy on a subgrid (every
angle, every 40th wavelength: its memory grows with the grid), per point,
alternated with the 4x4 kernel on the same subgrid, also with one thread. Also the 50-digit accuracy table of the tests.
Usage (through `make bench`): python aniso_bench.py
"""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python" / "support"))
sys.path.insert(0, str(HERE.parent / "tests" / "python" / "stack"))
from bench import ANG, WL, best_time  # noqa: E402

FILMS = 22
# NumPy runs on every angle of every SUB_WL-th wavelength (its memory grows
# with the grid); the 4x4 kernel is timed on the same subgrid.
SUB_WL = 40


def stack(kind):
    """Principal indices (L, 3), kinds, Euler angles (L, 3), thicknesses."""
    L = FILMS + 2
    p = np.ones((L, 3), complex)
    kinds = [0] * L
    euler = np.zeros((L, 3))
    d = np.zeros(L)
    for k in range(1, L - 1):
        high = k % 2 == 1
        n = 2.3 if high else 1.46
        p[k] = n
        d[k] = 550 / (4 * n)
        if high and kind == "uniaxial":
            p[k] = [2.3, 2.3, 2.45]
            kinds[k] = 1
            euler[k] = [30.0, 40.0, 0.0]
        elif high and kind == "biaxial":
            p[k] = [2.3, 2.36, 2.45]
            kinds[k] = 2
            euler[k] = [30.0, 40.0, 20.0]
    p[-1] = 1.52
    return p, kinds, euler, d


def calls(wl, ang):
    import filmstack

    from filmstack_tools import _engine

    core = filmstack.core()
    p_iso = stack("isotropic")[0]
    n = np.ascontiguousarray(np.tile(p_iso[:, 0], (len(wl), 1)))
    out = {"rt": lambda: core.calc_coherent(n, stack("isotropic")[3].tolist(), ang, wl)}
    for kind in ("isotropic", "uniaxial", "biaxial"):
        p, kinds, euler, d = stack(kind)
        pw = np.ascontiguousarray(np.repeat(p[None], len(wl), axis=0))
        out[kind] = (lambda pw=pw, kinds=kinds, euler=euler, d=d: _engine.aniso_jones(
            pw, kinds, euler.ravel().tolist(), d.tolist(), ang, [0.0], wl))
    # The uniaxial mirror on a 1 mm glass plate flagged incoherent, in air:
    # the Mueller power chain, against the coherent 4x4 sweep of the same
    # films on a glass substrate (both asked for the powers only, as
    # Stack.sweep asks).
    p, kinds, euler, d = stack("uniaxial")
    powers = ["R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"]
    pm = np.vstack([p[:-1], [[1.52] * 3], [[1.0] * 3]])
    pm = np.ascontiguousarray(np.repeat(pm[None], len(wl), axis=0))
    em = np.vstack([euler[:-1], [[0.0] * 3], [[0.0] * 3]]).ravel().tolist()
    dm = [*d[:-1].tolist(), 1e6, 0.0]
    flags = ["i"] + ["c"] * FILMS + ["i", "i"]
    out["uniaxial on 1 mm glass"] = lambda: _engine.aniso_mueller(
        pm, [*kinds[:-1], 0, 0], em, dm, flags, ang, [0.0], wl, powers)
    pw = np.ascontiguousarray(np.repeat(p[None], len(wl), axis=0))
    out["uniaxial powers"] = lambda: _engine.aniso_jones(
        pw, kinds, euler.ravel().tolist(), d.tolist(), ang, [0.0], wl, powers)
    return out


def gradient_calls(wl, ang, prefix=""):
    """The uniaxial mirror's derivatives by every parameter of its 22 films
    (aniso_jones_gradient) and its sweep (on a subgrid: the derivatives take
    7 x 12 complex numbers per film and point)."""
    from filmstack_tools import _engine

    p, kinds, euler, d = stack("uniaxial")
    pw = np.ascontiguousarray(np.repeat(p[None], len(wl), axis=0))
    films = list(range(1, FILMS + 1))
    e, dd = euler.ravel().tolist(), d.tolist()
    # The gradient of a weighted sum of every output (a fit's or a design's
    # merit): seeded weights on the eight amplitudes and four powers.
    rng = np.random.default_rng(7)
    shape = (len(wl), len(ang), 1)
    w_amp = rng.normal(size=shape + (8,)) + 1j * rng.normal(size=shape + (8,))
    w_pow = rng.normal(size=shape + (4,))
    return {prefix + "uniaxial gradient": lambda: _engine.aniso_jones_gradient(
                pw, kinds, e, dd, ang, [0.0], wl, films),
            prefix + "uniaxial vjp": lambda: _engine.aniso_jones_vjp(
                pw, kinds, e, dd, ang, [0.0], wl, films, w_amp, w_pow),
            prefix + "uniaxial vjp thicknesses": lambda: _engine.aniso_jones_vjp(
                pw, kinds, e, dd, ang, [0.0], wl, films, w_amp, w_pow, thickness_only=True),
            prefix + "uniaxial": lambda: _engine.aniso_jones(pw, kinds, e, dd, ang, [0.0], wl)}


#: The mirror's real parameters: a uniaxial film's thickness, two angles and
#: two indices; an isotropic film's thickness and index (central differences
#: take two sweeps each).
GRADIENT_PARAMETERS = (FILMS // 2) * 5 + (FILMS - FILMS // 2) * 2


def alternate(fns, rounds=3):
    best = {k: float("inf") for k in fns}
    for _ in range(rounds):
        for k, fn in fns.items():
            best[k] = min(best[k], best_time(fn, 1, 0.1))
    return best


def numpy_calls(wl, ang):
    """The NumPy 4x4 implementation on the same stacks."""
    import numpy_berreman

    out = {}
    for kind in ("isotropic", "uniaxial", "biaxial"):
        p, kinds, euler, d = stack(kind)
        pw = np.ascontiguousarray(np.repeat(p[None], len(wl), axis=0))
        out["numpy " + kind] = (lambda pw=pw, kinds=kinds, euler=euler, d=d: numpy_berreman.jones(
            pw, kinds, euler, d, ang, wl))
    return out


def one_thread():
    """Child: best times with one thread on the full grid, and on the
    subgrid the 4x4 kernel and NumPy alternated (side by side)."""
    full = alternate(calls(WL.tolist(), ANG.tolist()))
    wl_s = WL[::SUB_WL]
    sub = alternate({**calls(wl_s.tolist(), ANG.tolist()), **numpy_calls(wl_s, ANG),
                     **gradient_calls(wl_s.tolist(), ANG.tolist())}, 7)
    # A one-angle spectrum: every wavelength at 45 degrees.
    spectrum = alternate(gradient_calls(WL.tolist(), [45.0], "spectrum "))
    json.dump({"full": full, "sub": sub, "spectrum": spectrum}, sys.stdout)


def accuracy():
    """Worst |R - R_ref|, |T - T_ref| over the tests' 50-digit table."""
    from test_anisotropic import MP_CASES

    import mp_berreman
    from filmstack_tools import _engine

    rows = []
    for name, (p, kinds, euler, d, angle, az, wl) in MP_CASES.items():
        p = np.asarray(p, complex)
        got = _engine.aniso_jones(p[None], kinds, np.ravel(euler).astype(float).tolist(), d,
                                  [angle], [az], [wl])
        _, _, R, T = mp_berreman.jones(p, kinds, euler, d, angle, wl, az)
        err = max(abs(float(got[k].ravel()[0]) - v)
                  for k, v in (("R_s", R[0]), ("R_p", R[1]), ("T_s", T[0]), ("T_p", T[1])))
        rows.append((name, err))
    return rows


def main():
    env = dict(os.environ, OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, __file__, "--one-thread"], env=env, text=True,
                          capture_output=True, check=True)
    t = json.loads(proc.stdout)
    full, sub, spectrum = t["full"], t["sub"], t["spectrum"]
    points = len(WL) * len(ANG)
    wl_s, ang_s = WL[::SUB_WL], ANG
    sub_points = len(wl_s) * len(ang_s)
    rows = []
    for kind in ("isotropic", "uniaxial", "biaxial"):
        rows.append({"layers": kind, "us_per_point": full[kind] / points * 1e6,
                     "over_isotropic_rt": full[kind] / full["rt"],
                     "x_numpy": sub["numpy " + kind] / sub[kind]})
    mixed = {"layers": "uniaxial on 1 mm glass (incoherent)",
             "us_per_point": full["uniaxial on 1 mm glass"] / points * 1e6,
             "over_coherent_4x4": full["uniaxial on 1 mm glass"] / full["uniaxial powers"]}
    gradient = {"films": FILMS, "parameters": GRADIENT_PARAMETERS,
                "us_per_point": sub["uniaxial gradient"] / sub_points * 1e6,
                "over_sweep": sub["uniaxial gradient"] / sub["uniaxial"],
                "central_differences_over_sweep": 2 * GRADIENT_PARAMETERS,
                "spectrum_over_sweep": (spectrum["spectrum uniaxial gradient"]
                                        / spectrum["spectrum uniaxial"]),
                "vjp_us_per_point": sub["uniaxial vjp"] / sub_points * 1e6,
                "vjp_over_sweep": sub["uniaxial vjp"] / sub["uniaxial"],
                "vjp_spectrum_over_sweep": (spectrum["spectrum uniaxial vjp"]
                                            / spectrum["spectrum uniaxial"]),
                "vjp_thicknesses_over_sweep": (sub["uniaxial vjp thicknesses"]
                                               / sub["uniaxial"]),
                "vjp_thicknesses_spectrum_over_sweep": (
                    spectrum["spectrum uniaxial vjp thicknesses"]
                    / spectrum["spectrum uniaxial"])}
    acc = accuracy()
    result = {"grid": f"{len(WL)} x {len(ANG)}", "films": FILMS,
              "rt_us_per_point": full["rt"] / points * 1e6, "kernels": rows, "mixed": mixed,
              "gradient": gradient,
              "accuracy_vs_50_digits": dict(acc), "subgrid_points_numpy": sub_points}
    out = HERE / "results" / "aniso.json"
    out.write_text(json.dumps(result, indent=2))
    print(f"\nanisotropic layers (grid {len(WL)} x {len(ANG)}, {FILMS} films, one thread, "
          f"alternated; R/T sweep {full['rt'] / points * 1e6:.3f} us/point)")
    print("high-index films | 4x4 us/pt | / isotropic R/T sweep | x NumPy 4x4")
    for r in rows:
        print(f"{r['layers']} | {r['us_per_point']:.3f} | {r['over_isotropic_rt']:.1f} | "
              f"{r['x_numpy']:.0f}")
    print(f"{mixed['layers']}: {mixed['us_per_point']:.3f} us/pt, "
          f"{mixed['over_coherent_4x4']:.2f} x the coherent 4x4 sweep of the films")
    print(f"uniaxial mirror, derivatives by all {GRADIENT_PARAMETERS} parameters of its films: "
          f"{gradient['us_per_point']:.2f} us/pt, {gradient['over_sweep']:.1f} sweeps on the "
          f"subgrid, {gradient['spectrum_over_sweep']:.1f} on a one-angle spectrum of "
          f"{len(WL)} wavelengths (central differences: {2 * GRADIENT_PARAMETERS})")
    print(f"the gradient of a weighted sum of every output (vector-Jacobian product): "
          f"{gradient['vjp_us_per_point']:.2f} us/pt, {gradient['vjp_over_sweep']:.1f} sweeps on "
          f"the subgrid, {gradient['vjp_spectrum_over_sweep']:.1f} on the spectrum; by the "
          f"thicknesses alone {gradient['vjp_thicknesses_over_sweep']:.1f} and "
          f"{gradient['vjp_thicknesses_spectrum_over_sweep']:.1f}")
    print("accuracy against 50 digits (max |error| of R_s, R_p, T_s, T_p):")
    for name, err in acc:
        print(f"  {name}: {err:.1e}")
    print(f"written to {out}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--one-thread"]:
        one_thread()
    else:
        main()
