"""Every native output on seeded random stacks from the whole domain (see
differential.random_stack) against an independent implementation: R, T and
the amplitudes against the NumPy reflection-ratio recursion, absorption and
fields against the NumPy characteristic matrices, every derivative against
central differences of the module's own R and T. A NaN or infinity where the
reference is finite fails.

FILMSTACK_DIFFERENTIAL sets the number of stacks of the R/T comparison (the
per-point comparisons take a tenth); CI runs the default on both
interpreters."""

from __future__ import annotations

import os

import differential as ref
import numpy as np
import numpy_inside
import pytest

import filmstack

from filmstack_tools import _engine

STACKS = int(os.environ.get("FILMSTACK_DIFFERENTIAL", "1500"))
# Two double-precision routes through the same physics: their rounding,
# amplified by the conditioning of a stack (resonances of high-finesse
# cavities, grazing waves), stays well below this, relative to max(1, |x|).
ROUTES = 1e-9
# Central differences of step H (relative to the scale of the quantity):
# truncation and rounding, relative to max(1, |derivative|).
H = 1e-5
FD = 1e-3
KEYS = ("R_s", "R_p", "T_s", "T_p")
# The characteristic matrices grow as exp(|Im delta|) through a film: beyond
# this optical depth they lose more digits than ROUTES allows, and their
# comparisons are skipped (the reflection-ratio reference covers R and T).
SHALLOW = 8.0


def stacks(mixed, count, seed):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        yield ref.random_stack(rng, mixed)


def assert_close(got, want, tol, what):
    got = np.asarray(got)
    want = np.asarray(want)
    finite = np.isfinite(want)
    assert np.isfinite(got[finite]).all(), f"{what}: non-finite where the reference is finite"
    err = np.abs(got[finite] - want[finite]) / np.maximum(1.0, np.abs(want[finite]))
    assert err.max(initial=0.0) <= tol, (what, float(err.max()))


# The conditioned comparison: each point may differ from the reference by
# CONDITION times the largest change a relative PERTURB of every input
# (indices, thicknesses, angles, wavelengths) makes in the reference, plus
# ULPS units of the last place of max(1, |x|). Four digits lost on a
# well-conditioned point fail; resonances and grazing waves, whose inputs
# move the answer, keep their honest allowance.
PERTURB = 1e-15
CONDITION = 64.0
ULPS = 16.0


def reference_rt(n, d, c, angles, wl, flow=False, extended=False):
    return (ref.coherent(n, d, angles, wl, flow=flow) if c is None else
            ref.incoherent(n, d, c, angles, wl, flow=flow, extended=extended))


def conditioned_tolerance(n, d, c, angles, wl, want, rng, flow=False, draws=3, extended=False):
    """Per point and quantity: the allowance of the conditioned comparison."""
    change = {k: np.zeros(np.shape(want[k])) for k in KEYS}
    for _ in range(draws):
        def moved(x):
            x = np.asarray(x)
            sign = rng.choice([-1.0, 1.0], x.shape)
            if np.iscomplexobj(x):
                sign = sign + 1j * rng.choice([-1.0, 1.0], x.shape)
            return x * (1.0 + PERTURB * sign)
        other = reference_rt(moved(n), moved(d), c, np.clip(moved(angles), -90.0, 90.0),
                             moved(wl), flow, extended)
        for k in KEYS:
            with np.errstate(invalid="ignore"):
                delta = np.abs(other[k] - want[k])
            change[k] = np.fmax(change[k], np.where(np.isfinite(delta), delta, np.inf))
    return {k: CONDITION * change[k] + ULPS * np.finfo(float).eps *
            np.maximum(1.0, np.abs(want[k])) for k in KEYS}


def assert_conditioned(got, want, tol, what):
    got, want = np.asarray(got), np.asarray(want)
    finite = np.isfinite(want)
    assert np.isfinite(got[finite]).all(), f"{what}: non-finite where the reference is finite"
    err = np.abs(got[finite] - want[finite])
    excess = err / tol[finite]
    worst = int(np.argmax(excess)) if excess.size else 0
    assert excess.size == 0 or excess[worst] <= 1.0, (
        what, float(err[worst]), float(tol[finite][worst]), float(want[finite][worst]))


def call_rt(core, n, d, c, angles, wl):
    if c is None:
        return core.calc_coherent(n, list(d), list(angles), list(wl))
    return core.calc_incoherent(n, list(d), c, list(angles), list(wl))


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_rt_against_reference(core, mixed):
    rng = np.random.default_rng(71 + mixed)
    for s, (n, d, c, angles, wl) in enumerate(stacks(mixed, STACKS, 19 + mixed)):
        got = call_rt(core, n, d, c, angles, wl)
        want = reference_rt(n, d, c, angles, wl)
        tol = conditioned_tolerance(n, d, c, angles, wl, want, rng)
        ctx = f"stack {s}: n={n[0].tolist()} d={d.tolist()} c={c} angles={angles.tolist()}"
        for k in KEYS:
            assert_conditioned(got[k], want[k], tol[k], f"{k} {ctx}")
        for avg, (a, b) in (("R_avg", ("R_s", "R_p")), ("T_avg", ("T_s", "T_p"))):
            assert np.array_equal(got[avg], (got[a] + got[b]) * 0.5, equal_nan=True)
        # Energy: a lossless stack between lossless media keeps every watt.
        lossless = np.all(n.imag == 0)
        if lossless:
            for p in "sp":
                total = got[f"R_{p}"] + got[f"T_{p}"]
                assert np.allclose(total, 1.0, atol=1e-11), (p, ctx)


def _gain_cases(mixed, flow):
    """The worst excess over the conditioned allowance on random stacks with
    gain of every thickness, through the specified module (decay rule) or
    the package's kernels (flow rule), and the stack where it occurs."""
    core = filmstack.core()
    rng = np.random.default_rng(83 + mixed)
    worst, where = 0.0, ""
    for s in range(STACKS // 3):
        n, d, c, angles, wl = ref.random_gain_stack(rng, mixed)
        # The reference's power chain cancels in double precision as a
        # kernel's forms can: extended precision keeps it the reference.
        want = reference_rt(n, d, c, angles, wl, flow=flow, extended=True)
        tol = conditioned_tolerance(n, d, c, angles, wl, want, rng, flow=flow, extended=True)
        if flow:
            got = _engine.batch_rt(n, d[None], None if c is None else ["".join(c)],
                                   list(angles), list(wl))
            got = {k: got[k][0] for k in KEYS}
        else:
            got = call_rt(core, n, d, c, angles, wl)
        for k in KEYS:
            finite = np.isfinite(want[k])
            assert np.isfinite(got[k][finite]).all(), (k, s)
            excess = np.abs(got[k] - want[k])[finite] / tol[k][finite]
            if excess.size and excess.max() > worst:
                worst = float(excess.max())
                where = f"{k} stack {s}: n={n[0].tolist()} d={d.tolist()} c={c} angles={angles.tolist()}"
    return worst, where


@pytest.mark.parametrize("mixed, flow", [(False, False), (False, True), (True, False), (True, True)],
                         ids=["coherent", "coherent-flow", "mixed", "mixed-flow"])
def test_gain_layers_of_every_thickness(mixed, flow):
    """Gain films and thick gain layers between incoherent ones (up to a
    single-pass power gain of e^3), to the conditioned allowance: an
    amplifying layer's powers are as well conditioned as an absorbing
    one's. Under the decay rule a gain layer's backward wave gives its faces
    reflectances far above 1 (219 and 6.4e4 on one stack whose R is 2.0), and
    the chain's sums of them agree to many digits: the mixed case under that
    rule is the one that shows a chain forming R by their difference."""
    worst, where = _gain_cases(mixed, flow)
    assert worst <= 1.0, (worst, where)


@pytest.mark.parametrize("n, grid", [
    # The chain's last gap once lost four digits here (its denominator,
    # exactly 1, formed as Rb + (1 - Rb) with Rb ~ 2e4).
    ([1.0, 1.5 - 1e-5j, 1.52], [(400.0, 0.0), (400.0, 30.0), (550.0, 45.0), (700.0, 60.0)]),
    # Faces reflecting 219 and 6.4e4 (R_p = 2.0), and near the Brewster angle
    # of the entry's face (49 degrees) far more: R formed as a difference of
    # such terms lost up to 200 units of the last place.
    ([1.33, 1.53 - 2.1e-4j, 1.52], [(450.0, 3.0 * j) for j in range(31)]),
], ids=["thin-gain", "brewster"])
def test_gain_chains_keep_their_digits(n, grid):
    """A thick gain layer between incoherent ones (the decay rule's backward
    wave in it), against the 50-digit evaluation of the same power chain:
    every digit but the last few."""
    import mp_reference as mp_ref

    core = filmstack.core()
    n = np.array([n])
    worst = 0.0
    for d in (1e2, 1e4, 2.76e4, 1e5, 1e6):
        if 4 * np.pi * abs(n[0, 1].imag) * d / min(wl for wl, _ in grid) > 3.0:
            continue  # beyond a single-pass gain of e^3 the chain nears its lasing threshold
        for wl, angle in grid:
            got = core.calc_incoherent(n, [0.0, d, 0.0], list("iii"), [angle], [wl])
            want = mp_ref.incoherent(list(n[0]), [0.0, d, 0.0], "iii",
                                     angle * 0.017453292519943295, wl)
            for k, w in zip(KEYS, want):
                worst = max(worst, abs(got[k][0, 0] - float(w)) / abs(float(w)))
    assert worst <= 1e-14, worst


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_absorbing_and_amplifying_outer_media(mixed):
    """Entry media with |kappa| from 1e-9 to 1e-4 (Snell's invariant off the
    real axis) and exits with traces of absorption or gain, next to lossless
    films: the package's kernels, which choose propagating waves by their
    power flow, against the reference under that rule."""
    rng = np.random.default_rng(53 + mixed)
    for s in range(STACKS // 3):
        n, d, c, angles, wl = ref.random_stack(rng, mixed, outer=True)
        ctx = f"stack {s}: n={n[0].tolist()} d={d.tolist()} c={c} angles={angles.tolist()}"
        want = (ref.coherent(n, d, angles, wl, flow=True) if c is None else
                ref.incoherent(n, d, c, angles, wl, flow=True))
        got = _engine.batch_rt(n, d[None], None if c is None else ["".join(c)], list(angles),
                               list(wl))
        absorbed = _engine.absorption(n, list(d), c, list(angles), list(wl))
        for k in KEYS:
            assert_close(got[k][0], want[k], ROUTES, f"{k} {ctx}")
            assert_close(absorbed[k], want[k], ROUTES, f"absorption's {k} {ctx}")
        if c is None:
            amp = _engine.amplitudes(n, list(d), list(angles), list(wl))
            for k in ("r_s", "r_p", "t_s", "t_p"):
                assert_close(amp[k], want[k], ROUTES, f"{k} {ctx}")


def test_amplitudes_and_ellipsometry_against_reference():
    for s, (n, d, _, angles, wl) in enumerate(stacks(False, STACKS // 3, 23)):
        got = _engine.amplitudes(n, list(d), list(angles), list(wl))
        want = ref.coherent(n, d, angles, wl)
        for k in ("r_s", "r_p", "t_s", "t_p"):
            assert_close(got[k], want[k], ROUTES, f"{k} stack {s}")
        # rho = r_p / r_s is as ill-conditioned as r_s is small: it is judged
        # by rho r_s against r_p.
        ell = _engine.ellipsometry(n, list(d), list(angles), list(wl))
        # rho is infinite or 0 / 0 where r_s = 0, and as ill-conditioned as
        # r_s is small.
        defined = np.abs(want["r_s"]) > 1e-6
        with np.errstate(all="ignore"):
            assert_close((ell["rho"] * want["r_s"])[defined], want["r_p"][defined], ROUTES,
                         f"rho {s}")


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_absorption_balances_and_matches(mixed):
    for s, (n, d, c, angles, wl) in enumerate(stacks(mixed, STACKS // 10, 29 + mixed)):
        got = _engine.absorption(n, list(d), c, list(angles), list(wl))
        want = ref.coherent(n, d, angles, wl) if c is None else ref.incoherent(n, d, c, angles, wl)
        ctx = f"stack {s}: n={n[0].tolist()} d={d.tolist()} c={c} angles={angles.tolist()}"
        for k in KEYS:
            assert_close(got[k], want[k], ROUTES, f"{k} {ctx}")
        for p in "sp":
            A = got[f"A_{p}"]
            assert np.isfinite(A).all(), ctx
            # Every watt is reflected, transmitted or absorbed in some layer
            # (the entry medium is lossless; gain films give A < 0).
            total = got[f"R_{p}"] + got[f"T_{p}"] + A.sum(axis=-1)
            scale = np.maximum(1.0, np.abs(A).sum(axis=-1))
            assert np.all(np.abs(total - 1.0) <= 1e-9 * scale), (p, ctx)
        if c is None:
            # Layer by layer against the characteristic matrices, one point at a time.
            th = np.abs(angles) * 0.017453292519943295
            shallow = ref.optical_depth(n, d, angles, wl) < SHALLOW
            for i in range(len(wl)):
                for j in range(len(angles)):
                    if not shallow[i, j]:
                        continue
                    sol = numpy_inside.solve(n[i], d, th[j], wl[i])
                    for p in "sp":
                        assert_close(got[f"A_{p}"][i, j], sol[p]["A"], ROUTES,
                                     f"A_{p} {ctx} at ({i}, {j})")


def test_field_against_characteristic_matrices():
    for s, (n, d, _, angles, wl) in enumerate(stacks(False, STACKS // 10, 31)):
        total = d[1:-1].sum()
        # Depths in the entry, the films and at the exit's front (where the
        # reference would grow an exponential into an absorbing exit).
        z = np.linspace(-0.2 * max(total, 50.0), total, 9)
        got = _engine.field(n, list(d), list(angles), list(wl), list(z))
        th = np.abs(angles) * 0.017453292519943295
        shallow = ref.optical_depth(n, d, angles, wl) < SHALLOW
        for i in range(len(wl)):
            for j in range(len(angles)):
                if not shallow[i, j]:
                    continue
                sol = numpy_inside.solve(n[i], d, th[j], wl[i])
                for p in "sp":
                    want = np.array([sol[p]["profile"](zz) for zz in z])
                    for col, key in enumerate((f"E2_{p}", f"absorbed_{p}")):
                        assert_close(got[key][i, j], want[:, col], ROUTES * 10,
                                     f"{key} stack {s} at ({i}, {j})")


def _fd_stacks(mixed, count, seed):
    """Random stacks away from the points where R and T have no derivative
    (exactly grazing waves, the critical angle) or where central differences
    lose their digits (opaque stacks): the analytic derivatives there are
    covered by their own tests."""
    for n, d, c, angles, wl in stacks(mixed, count, seed):
        angles = np.clip(angles, -85.0, 85.0)
        d = np.minimum(d, 2000.0 if c is None else d)
        if c is not None:
            d = np.where((np.array(c) == "c") & (d > 2000.0), 2000.0, d)
        n = np.where(np.abs(n.imag) > 2.0, n.real + 2.0j, n)
        yield n, d, c, angles, wl


def _critical(n, angles):
    """Grid points within 0.5 degrees of a critical angle of any layer."""
    beta = np.abs(n[:, 0, None].real * np.sin(np.deg2rad(angles))[None, :])
    near = np.zeros(beta.shape, bool)
    for k in range(1, n.shape[1]):
        near |= np.abs(beta - n[:, k, None].real) < 0.01 * n[:, k, None].real
    return near


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_thickness_gradients_against_differences(core, mixed):
    for s, (n, d, c, angles, wl) in enumerate(_fd_stacks(mixed, STACKS // 15, 37 + mixed)):
        got = _engine.gradient(n, list(d), c, list(angles), list(wl))
        keep = ~_critical(n, angles)
        for k in range(1, len(d) - 1):
            h = H * max(d[k], 10.0)
            hi, lo = d.copy(), d.copy()
            hi[k] += h
            lo[k] = max(lo[k] - h, 0.0)
            up, dn = call_rt(core, n, hi, c, angles, wl), call_rt(core, n, lo, c, angles, wl)
            for key in KEYS:
                fd = (up[key] - dn[key]) / (hi[k] - lo[k])
                g = got["d" + key][:, :, k]
                assert_close(g[keep], fd[keep], FD * max(1.0, np.abs(fd).max()),
                             f"d{key}/dd{k} stack {s}: n={n[0].tolist()} d={d.tolist()} c={c}")


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_index_gradients_against_differences(core, mixed):
    for s, (n, d, c, angles, wl) in enumerate(_fd_stacks(mixed, STACKS // 15, 41 + mixed)):
        keep = ~_critical(n, angles)
        layer = int(np.random.default_rng(s).integers(1, len(d)))
        got = _engine.index_gradient(n, list(d), c, list(angles), list(wl), layer)
        for part, step in (("n", 1.0), ("k", 1j)):
            h = H
            hi, lo = n.copy(), n.copy()
            hi[:, layer] += h * step
            # A lossless layer's kappa sits on the branch rule's fold (the
            # wave that decays is chosen on either side): the derivative is
            # the one from the absorbing side, compared with a forward
            # difference.
            one_sided = part == "k" and np.all(n[:, layer].imag == 0)
            if not one_sided:
                lo[:, layer] -= h * step
            up, dn = call_rt(core, hi, d, c, angles, wl), call_rt(core, lo, d, c, angles, wl)
            for key in KEYS:
                fd = (up[key] - dn[key]) / (h if one_sided else 2 * h)
                g = got[f"d{key}_d{part}"]
                assert_close(g[keep], fd[keep], FD * max(1.0, np.abs(fd).max()),
                             f"d{key}/d{part}{layer} stack {s}: n={n[0].tolist()} c={c}")


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_needle_against_an_inserted_layer(core, mixed):
    for s, (n, d, c, angles, wl) in enumerate(_fd_stacks(mixed, STACKS // 15, 43 + mixed)):
        films = [k for k in range(1, len(d) - 1) if d[k] > 1.0 and (c is None or c[k] == "c")]
        if not films:
            continue
        keep = ~_critical(n, angles)
        k = films[s % len(films)]
        front = d[1:k].sum()
        z = front + 0.4 * d[k]
        nm = np.full(len(wl), 1.9 + 0.01j)
        got = _engine.needle(n, list(d), c, list(angles), list(wl), list(nm), [z])
        e = 1e-4
        # The film split at z with a layer of thickness e (and 0) in between.
        n_ins = np.concatenate([n[:, :k + 1], nm[:, None], n[:, k:]], axis=1)
        c_ins = None if c is None else list(c[:k + 1]) + ["c"] + list(c[k:])
        base = np.concatenate([d[:k], [0.4 * d[k], 0.0, 0.6 * d[k]], d[k + 1:]])
        thick = base.copy()
        thick[k + 1] = e
        up, at = (call_rt(core, n_ins, thick, c_ins, angles, wl),
                  call_rt(core, n_ins, base, c_ins, angles, wl))
        for key in KEYS:
            fd = (up[key] - at[key]) / e
            g = got["d" + key][:, :, 0]
            assert_close(g[keep], fd[keep], 10 * FD * max(1.0, np.abs(fd).max()),
                         f"needle d{key} stack {s}")


@pytest.mark.parametrize("flags", [None, list("iccccci")], ids=["coherent", "mixed"])
def test_derivatives_through_an_opaque_film(core, flags):
    """A 28 um metal film attenuates by far more than e^709 (the forward
    passes' products overflow there): every derivative stays finite, those
    by what lies in front of it match central differences, and those by the
    metal and what lies behind it are 0 (below the smallest double; the
    metal's own to rounding, as a difference of two products that agree)."""
    W = 3
    n = np.tile(np.array([1.0, 1.45, 2.1 + 0.01j, 0.36 + 5.3j, 1.6, 2.0, 1.52]), (W, 1))
    d = np.array([0.0, 120.0, 80.0, 2.8e4, 200.0, 90.0, 0.0])
    angles, wl = np.array([0.0, 35.0, 70.0]), np.array([450.0, 563.0, 800.0])
    front, behind = [1, 2], [3, 4, 5]
    got = _engine.gradient(n, list(d), flags, list(angles), list(wl))
    for k in front:
        h = H * d[k]
        hi, lo = d.copy(), d.copy()
        hi[k] += h
        lo[k] -= h
        up, dn = call_rt(core, n, hi, flags, angles, wl), call_rt(core, n, lo, flags, angles, wl)
        for key in KEYS:
            fd = (up[key] - dn[key]) / (2 * h)
            assert_close(got["d" + key][:, :, k], fd, FD * max(1.0, np.abs(fd).max()),
                         f"d{key}/dd{k}")
    for key in KEYS:
        assert np.abs(got["d" + key][:, :, behind]).max() <= 1e-14, key
    # The metal's index moves its front face.
    for layer in front + behind:
        g = _engine.index_gradient(n, list(d), flags, list(angles), list(wl), layer)
        hi, lo = n.copy(), n.copy()
        hi[:, layer] += H
        lo[:, layer] -= H
        up, dn = call_rt(core, hi, d, flags, angles, wl), call_rt(core, lo, d, flags, angles, wl)
        for key in KEYS:
            fd = (up[key] - dn[key]) / (2 * H)
            assert_close(g[f"d{key}_dn"], fd, FD * max(1.0, np.abs(fd).max()), f"d{key}/dn{layer}")
            assert np.isfinite(g[f"d{key}_dk"]).all(), (key, layer)
            if layer > 3:
                assert np.abs(g[f"d{key}_dk"]).max() <= 1e-14, (key, layer)
    needle = _engine.needle(n, list(d), flags, list(angles), list(wl), [1.7] * W,
                            [60.0, 28300.0])
    for key in KEYS:
        assert np.isfinite(needle["d" + key]).all(), key
        assert np.abs(needle["d" + key][:, :, 1]).max() <= 1e-14, key
    if flags is None:
        w = np.random.default_rng(3).uniform(-1.0, 1.0, (4, W, 3))
        v = _engine.vjp(n, list(d), list(angles), list(wl), *w)
        want = sum(np.einsum("wa,wal->l", w[i], got["d" + key]) for i, key in enumerate(KEYS))
        assert np.isfinite(v["dd"]).all() and np.isfinite(v["dn"]).all()
        np.testing.assert_allclose(v["dd"], want, rtol=1e-10, atol=1e-14)


def _kernels(n, d, c, angles, wl):
    """Every native function of both modules on one stack."""
    from filmstack_tools.engine import native as _native

    core = _native.filmstack_module().core()
    out = {"rt": call_rt(core, n, d, c, angles, wl),
           "absorption": _engine.absorption(n, list(d), c, list(angles), list(wl)),
           "gradient": _engine.gradient(n, list(d), c, list(angles), list(wl)),
           "index_gradient": _engine.index_gradient(n, list(d), c, list(angles), list(wl), 1)}
    if c is None:
        out["amplitudes"] = _engine.amplitudes(n, list(d), list(angles), list(wl))
        out["ellipsometry"] = _engine.ellipsometry(n, list(d), list(angles), list(wl))
        out["field"] = _engine.field(n, list(d), list(angles), list(wl), [-10.0, 5.0, 50.0])
    films = [k for k in range(1, len(d) - 1) if d[k] > 0.0 and (c is None or c[k] == "c")]
    if films:
        z = d[1:films[0]].sum() + 0.5 * d[films[0]]
        out["needle"] = _engine.needle(n, list(d), c, list(angles), list(wl),
                                       [1.7] * len(wl), [z])
    return out


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_negative_angles_give_the_positive_results_bit_for_bit(mixed):
    rng = np.random.default_rng(47 + mixed)
    for _ in range(20):
        n, d, c, angles, wl = ref.random_stack(rng, mixed)
        if len(d) < 3:
            continue
        d = d.copy()
        d[1] = max(d[1], 10.0)
        if c is not None:
            c = ["i", "c"] + c[2:]
        angles = np.abs(angles)
        pos = _kernels(n, d, c, angles, wl)
        neg = _kernels(n, d, c, -angles, wl)
        for name in pos:
            for key in pos[name]:
                assert np.array_equal(pos[name][key], neg[name][key], equal_nan=True), (name, key)
