"""Many stacks in one call (batch, batch_vjp): each stack's results against
the single-stack sweeps bit for bit, padding against the unpadded stacks,
gradients against central differences, and the errors."""

import warnings

import numpy as np
import pytest

import differential as ref
from filmstack_tools import EntryMediumWarning, batch, batch_vjp, vjp

KEYS = ("R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p")
# Central differences of step H relative to the scale of the quantity:
# truncation and rounding, relative to max(1, |derivative|).
H = 1e-6
FD = 1e-5


def population(rng, S, L, W, mixed):
    """S random stacks of L layers over W wavelengths (lossless, absorbing and
    gain films; thick incoherent slabs where mixed, without gain: a thick
    amplifying slab is past any laser threshold) and their flags."""
    n = rng.uniform(1.2, 2.8, (S, W, L)) + 1j * rng.choice([0.0, 0.02, 0.3, -0.01], (S, W, L))
    n[:, :, 0] = rng.uniform(1.0, 1.6, (S, 1))
    n[:, :, -1] = n[:, :, -1].real
    d = rng.uniform(0.0, 400.0, (S, L))
    d[:, [0, -1]] = 0.0
    flags = None
    if mixed:
        flags = []
        for s in range(S):
            f = ["i"] + list(rng.choice(["c", "c", "i"], L - 2)) + ["i"]
            flags.append("".join(f))
            d[s] = np.where(np.array(f) == "i", rng.uniform(1e4, 1e6), d[s])
            d[s, [0, -1]] = 0.0
            thick = np.array(f) == "i"
            n[s, :, thick] = np.where(n[s, :, thick].imag < 0, n[s, :, thick].real, n[s, :, thick])
    return n, d, flags


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_each_stack_equals_its_single_sweep_bit_for_bit(core, mixed):
    rng = np.random.default_rng(5 + mixed)
    n, d, flags = population(rng, 40, 7, 9, mixed)
    if mixed:  # stack 0's indices serve every stack's flags below: no gain in them
        n[0] = np.where(n[0].imag < 0, n[0].real, n[0])
    angles = [-30.0, 0.0, 41.5, 70.0, 89.9]
    wl = np.linspace(400.0, 900.0, 9)
    out = batch(n, d, angles, wl, flags)
    shared = batch(n[0], d, angles, wl, flags)  # one index matrix for every stack
    for s in range(len(d)):
        for m, res in ((n[s], out), (n[0], shared)):
            single = (core.calc_coherent(m, list(d[s]), angles, list(wl)) if flags is None else
                      core.calc_incoherent(m, list(d[s]), list(flags[s]), angles, list(wl)))
            for k in KEYS:
                assert res[k].shape == (len(d), len(wl), len(angles))
                np.testing.assert_array_equal(res[k][s], single[k], err_msg=f"{k} stack {s}")


def test_padding_gives_the_unpadded_results_exactly(core):
    """Stacks of 2 to 8 layers padded to 8 by zero-thickness films repeating
    the index in front of them (anywhere, not only at the end)."""
    rng = np.random.default_rng(11)
    angles, wl = [0.0, 35.0, 80.0], np.linspace(450.0, 750.0, 5)
    L = 8
    n = np.empty((12, len(wl), L), complex)
    d = np.zeros((12, L))
    flags, singles = [], []
    for s in range(12):
        m, dm, fm = (x[0] for x in population(rng, 1, int(rng.integers(2, 9)), len(wl), s % 2 == 1)) \
            if s % 2 else (*(x[0] for x in population(rng, 1, int(rng.integers(2, 9)), len(wl),
                                                      False)[:2]), None)
        fm = fm if fm is not None else "i" + "c" * (m.shape[1] - 2) + "i" if m.shape[1] > 2 \
            else "ii"
        singles.append(core.calc_incoherent(m, list(dm), list(fm), angles, list(wl)))
        cols, fl = list(range(m.shape[1])), list(fm)
        while len(cols) < L:  # a pad after a random layer (not after the exit)
            at = int(rng.integers(0, len(cols) - 1))
            cols.insert(at + 1, cols[at])
            fl.insert(at + 1, "c")
        n[s] = m[:, cols]
        pads = [k for k in range(1, L) if cols[k] == cols[k - 1]]
        d[s] = [0.0 if k in pads else dm[cols[k]] for k in range(L)]
        flags.append("".join(fl))
    out = batch(n, d, angles, wl, flags)
    for s in range(12):
        for k in KEYS:
            np.testing.assert_array_equal(out[k][s], singles[s][k], err_msg=f"{k} stack {s}")


def _loss(n, d, angles, wl, weights, flags):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EntryMediumWarning)  # the entry's kappa, stepped
        r = batch(n, d, angles, wl, flags)
    return sum(np.sum(w * r[k], axis=(1, 2)) for k, w in weights.items())


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_batch_vjp_against_central_differences(mixed):
    rng = np.random.default_rng(23 + mixed)
    n, d, flags = population(rng, 4, 6, 3, mixed)
    n = np.where(n.imag < 0, n.real, n)  # gain and grazing waves are covered elsewhere
    angles, wl = [0.0, 25.0, 50.0], np.array([480.0, 600.0, 720.0])
    shape = (len(d), len(wl), len(angles))
    weights = {"R_s": rng.normal(size=shape), "T_avg": rng.normal(size=shape)}
    g = batch_vjp(n, d, angles, wl, weights, flags)
    np.testing.assert_allclose(g["value"], _loss(n, d, angles, wl, weights, flags), rtol=1e-12)
    for k in range(1, d.shape[1] - 1):
        h = H * np.maximum(d[:, k], 100.0)
        hi, lo = d.copy(), d.copy()
        hi[:, k] += h
        lo[:, k] -= h
        fd = (_loss(n, hi, angles, wl, weights, flags) - _loss(n, lo, angles, wl, weights, flags)) \
            / (2 * h)
        np.testing.assert_allclose(g["dd"][:, k], fd, rtol=FD, atol=FD, err_msg=f"dd {k}")
    for k in range(d.shape[1]):
        for part, step in (("n'", 1.0), ("kappa", 1j)):
            i = 1
            hi, lo = n.copy(), n.copy()
            hi[:, i, k] += H * step
            lo[:, i, k] -= H * step
            fd = (_loss(hi, d, angles, wl, weights, flags)
                  - _loss(lo, d, angles, wl, weights, flags)) / (2 * H)
            got = g["dn"][:, i, k].real if part == "n'" else g["dn"][:, i, k].imag
            # Every kappa, lossless layers' and the entry's (which sets
            # nothing) included: the branch rule is continuous through 0.
            np.testing.assert_allclose(got, fd, rtol=FD,
                                       atol=FD * max(1.0, np.abs(fd).max(initial=0.0)),
                                       err_msg=f"d/d{part} of layer {k}")


def test_single_stack_vjp_of_a_mixed_stack_is_the_batch_one():
    rng = np.random.default_rng(3)
    n, d, flags = population(rng, 1, 6, 4, True)
    w = {"R_avg": rng.normal(size=(4, 2)), "A_s": 0.5}
    g = vjp(n[0], d[0], [0.0, 30.0], np.linspace(500, 800, 4), w, c=list(flags[0]))
    b = batch_vjp(n, d, [0.0, 30.0], np.linspace(500, 800, 4), w, flags)
    assert g["value"] == b["value"][0]
    np.testing.assert_array_equal(g["dd"], b["dd"][0])
    np.testing.assert_array_equal(g["dn"][:, 1:], b["dn"][0][:, 1:])
    assert np.all(g["dn"][:, 0] == 0)  # the entry medium held, as for coherent stacks


@pytest.mark.parametrize(
    "args, match",
    [
        ((np.ones((2, 3, 4)), np.zeros((3, 4))), r"n has shape \(2, 3, 4\)"),
        ((np.ones((3, 4)), np.zeros(4)), r"d must have shape \(S, L\)"),
        ((np.ones((3, 5)), np.zeros((2, 4))), "n has shape"),
        ((np.ones((3, 4)), np.array([[0, 1.0, np.nan, 0]])), r"d\[0, 2\] = nan"),
        ((np.ones((3, 4)), np.array([[0, 1.0, -2.0, 0]] * 2)), r"d\[0, 2\] = -2"),
        ((np.ones((3, 4)), np.zeros((2, 4)), "icxi"), r"c\[0\] = 'icxi'"),
        ((np.ones((3, 4)), np.zeros((2, 4)), ["iici", "icci", "icci"]), "one per stack"),
        ((np.ones((3, 4)), np.zeros((2, 4)), ["iici", "ccci"]), r"c\[1\]: Incoherent system"),
        ((np.ones((3, 4)), np.zeros((2, 4)), None, [95.0]), "90"),
    ],
    ids=["n-shape", "d-ndim", "n-layers", "nan", "negative", "flag-char", "flag-count",
         "one-incoherent", "angle"],
)
def test_errors_name_the_argument(args, match):
    n, d, *rest = args
    c = rest[0] if rest else None
    angles = rest[1] if len(rest) > 1 else [0.0]
    with pytest.raises(ValueError, match=match):
        batch(n, d, angles, [400.0, 500.0, 600.0], c)
    with pytest.raises(ValueError, match=match):
        batch_vjp(n, d, angles, [400.0, 500.0, 600.0], {"R_s": 1.0}, c)


def test_errors_of_the_weights_and_types():
    n, d = np.ones((3, 4)), np.zeros((2, 4))
    with pytest.raises(ValueError, match="does not broadcast"):
        batch_vjp(n, d, [0.0], [400.0, 500.0, 600.0], {"R_s": np.ones(4)})
    with pytest.raises(ValueError, match="unknown weight"):
        batch_vjp(n, d, [0.0], [400.0, 500.0, 600.0], {"R": 1.0})
    with pytest.raises(TypeError, match="d must hold real numbers"):
        batch(n, d.astype(complex), [0.0], [400.0, 500.0, 600.0])


def test_batch_sweep_without_a_cluster_is_one_native_call_per_kind(core, monkeypatch):
    """Stacks of different lengths, coherent and mixed, Stack objects and
    matrices: each equals its own sweep bit for bit, and no cluster starts."""
    from filmstack_tools import default_stack
    from filmstack_tools.integrations import distributed

    monkeypatch.setattr(distributed, "_client", lambda client: pytest.fail("cluster started"))
    rng = np.random.default_rng(8)
    wl, angles = np.linspace(400.0, 800.0, 6), np.array([0.0, 50.0])
    stacks = [default_stack()]
    for L, mixed in ((2, False), (5, False), (3, True), (7, True), (4, False)):
        n, d, flags = population(rng, 1, L, len(wl), mixed)
        stacks.append((n[0], list(d[0]), None if flags is None else list(flags[0])))
    out = distributed.batch_sweep(stacks, wl, angles)
    for s, st in enumerate(stacks):
        n, d, c = distributed._matrices(st, wl)
        single = (core.calc_coherent(n, d, list(angles), list(wl)) if c is None else
                  core.calc_incoherent(n, d, c, list(angles), list(wl)))
        for k in KEYS:
            np.testing.assert_array_equal(out[k][s], single[k], err_msg=f"{k} stack {s}")
        np.testing.assert_array_equal(out["A_avg"][s], 1.0 - single["R_avg"] - single["T_avg"])


def test_amplitudes_ellipsometry_and_absorption_equal_the_single_stack_kernels():
    from filmstack_tools import (absorption, amplitudes, batch_absorption, batch_amplitudes,
                                 batch_ellipsometry, ellipsometry)

    rng = np.random.default_rng(17)
    angles, wl = [0.0, 45.0, 75.0], np.linspace(420.0, 780.0, 4)
    n, d, _ = population(rng, 6, 6, len(wl), False)
    # Stack 0 padded by a zero-thickness copy of layer 2: its padding absorbs 0.
    n[0, :, 3], d[0, 3] = n[0, :, 2], 0.0
    amp = batch_amplitudes(n, d, angles, wl)
    ell = batch_ellipsometry(n, d, angles, wl)
    absn = batch_absorption(n, d, angles, wl)
    for s in range(len(d)):
        keep = [k for k in range(d.shape[1]) if s != 0 or k != 3]  # stack 0 unpadded
        m, t = n[s][:, keep], d[s][keep]
        for got, want in ((amp, amplitudes(m, t, angles, wl)),
                          (ell, ellipsometry(m, t, angles, wl)),
                          (absn, absorption(m, t, None, angles, wl))):
            for k in want:
                w = np.asarray(want[k])
                if k.startswith("A_"):
                    assert np.all(got[k][s][..., 3 if s == 0 else []] == 0)
                    g = got[k][s][..., keep]
                else:
                    g = got[k][s]
                np.testing.assert_array_equal(g, w, err_msg=f"{k} stack {s}")
    nm, dm, flags = population(rng, 5, 7, len(wl), True)
    absm = batch_absorption(nm, dm, angles, wl, flags)
    for s in range(len(dm)):
        want = absorption(nm[s], dm[s], list(flags[s]), angles, wl)
        for k in want:
            np.testing.assert_array_equal(absm[k][s], np.asarray(want[k]), err_msg=f"{k} {s}")
    with pytest.raises(ValueError, match="c\\[0\\]"):
        batch_absorption(nm, dm, angles, wl, ["iccc"] * 5)


_CHILD = """
import hashlib, json, numpy as np
from filmstack_tools import batch, batch_vjp
rng = np.random.default_rng(3)
S, W, L = 40, 20, 6  # enough work for a team of threads
n = rng.uniform(1.3, 2.4, (S, W, L)) + 1j * rng.uniform(0, 0.05, (S, W, L))
n[:, :, 0] = 1.0
d = rng.uniform(10, 300, (S, L))
ang, wl = [0.0, 30.0, 60.0], np.linspace(400, 800, W)
out = {}
for c in (None, "iccici"):
    r = batch(n, d, ang, wl, c)
    g = batch_vjp(n, d, ang, wl, {"R_avg": rng.normal(size=(S, W, 3))}, c)
    for k, v in list(r.items()) + list(g.items()):
        out[f"{c} {k}"] = hashlib.sha256(np.ascontiguousarray(v).tobytes()).hexdigest()
# One stack on a large grid: the team shares out its rows.
one = batch(n[:1, :1].repeat(300, axis=1), d[:1], np.linspace(0, 80, 20), np.linspace(400, 800, 300))
out["one"] = hashlib.sha256(one["R_avg"].tobytes()).hexdigest()
print(json.dumps(out))
"""


def test_thread_counts_give_identical_bits():
    import json
    import os
    import subprocess
    import sys

    import filmstack

    def child(threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.dirname(filmstack.__file__), env.get("PYTHONPATH", "")])
        proc = subprocess.run([sys.executable, "-c", _CHILD], env=env, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    assert child(1) == child(2)
