"""The gradient of a weighted sum over the grid (vjp): against central
differences of the R/T module on random stacks, against the per-point
thickness gradients, the same bits for every thread count, and its errors."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import differential as ref
import filmstack
from filmstack_tools import _engine, gradient, vjp

KEYS = ("R_s", "R_p", "T_s", "T_p")
H = 1e-5
# Central differences of step H: truncation and rounding, relative to the
# largest derivative of the stack.
FD = 1e-5


def loss(core, n, d, angles, wl, weights):
    r = core.calc_coherent(n, list(d), list(angles), list(wl))
    r["A_avg"] = 1.0 - r["R_avg"] - r["T_avg"]
    return sum(float(np.sum(w * r[k])) for k, w in weights.items())


def stacks(count, seed):
    """Random coherent stacks of the differential tests, away from the points
    where R and T have no derivative (grazing, critical angles)."""
    rng = np.random.default_rng(seed)
    while count:
        n, d, _, angles, wl = ref.random_stack(rng, False)
        angles = np.clip(angles, -80.0, 80.0)
        beta = np.abs(n[:, :1].real * np.sin(np.deg2rad(angles))[None, :])
        if np.any(np.abs(beta[:, :, None] - n.real[:, None, 1:]) < 0.05):
            continue
        d = np.minimum(d, 2000.0)
        n = np.where(np.abs(n.imag) > 2.0, n.real + 2.0j, n)
        count -= 1
        yield rng, n, d, angles, wl


@pytest.mark.parametrize("seed", range(4))
def test_against_central_differences(core, seed):
    for rng, n, d, angles, wl in stacks(8, 100 + seed):
        shape = (len(wl), len(angles))
        weights = {k: rng.normal(size=shape) for k in rng.choice(KEYS, 2, replace=False)}
        weights["A_avg"] = rng.normal()
        g = vjp(n, d, angles, wl, weights)
        assert g["value"] == pytest.approx(loss(core, n, d, angles, wl, weights), rel=1e-12,
                                           abs=1e-12)
        fd_d = np.zeros(len(d))
        for k in range(1, len(d) - 1):
            hi, lo = d.copy(), d.copy()
            hi[k] += H * max(d[k], 10.0)
            lo[k] = max(d[k] - H * max(d[k], 10.0), 0.0)
            fd_d[k] = (loss(core, n, hi, angles, wl, weights)
                       - loss(core, n, lo, angles, wl, weights)) / (hi[k] - lo[k])
        scale = max(1.0, np.abs(fd_d).max())
        np.testing.assert_allclose(g["dd"], fd_d, atol=FD * scale, rtol=0)
        # The index of every layer behind the entry at one wavelength; kappa of a
        # lossless outer medium sits on the branch rule's fold: one-sided there.
        i = int(rng.integers(len(wl)))
        for k in range(1, len(d)):
            parts = []
            for step in (1.0, 1j):
                one_sided = step == 1j and k == len(d) - 1 and n[i, k].imag == 0
                at = []
                for m in ((0, 1, 2) if one_sided else (-1, 1)):
                    x = n.copy()
                    x[i, k] += m * H * step
                    at.append(loss(core, x, d, angles, wl, weights))
                # Second order either way: (-3 f0 + 4 f1 - f2) / 2h from one side.
                parts.append((-3 * at[0] + 4 * at[1] - at[2]) / (2 * H) if one_sided
                             else (at[1] - at[0]) / (2 * H))
            want = complex(*parts)
            got = g["dn"][i, k]
            assert abs(got - want) <= 10 * FD * max(1.0, abs(want)), (k, got, want, n[i], d, angles)
        assert np.all(g["dn"][:, 0] == 0)


def test_equals_the_weighted_per_point_gradients():
    rng = np.random.default_rng(7)
    for _, n, d, angles, wl in stacks(10, 7):
        shape = (len(wl), len(angles))
        weights = {k: rng.normal(size=shape) for k in KEYS}
        g = vjp(n, d, angles, wl, weights)
        full = gradient(n, d, None, angles, wl)
        want = sum(np.einsum("wa,wal->l", weights[k], full["d" + k]) for k in KEYS)
        scale = sum(np.abs(w).sum() for w in weights.values())
        np.testing.assert_allclose(g["dd"], want, rtol=1e-10, atol=1e-13 * scale)


def test_weight_keys_combine_as_their_definitions():
    n = np.tile(np.array([1.0, 2.1 + 0.05j, 1.46, 1.52]), (5, 1))
    d = [0, 80.0, 120.0, 0]
    angles, wl = [0.0, 40.0], np.linspace(450, 650, 5)
    avg = vjp(n, d, angles, wl, {"R_avg": 1.0, "T_avg": 2.0})
    parts = vjp(n, d, angles, wl, {"R_s": 0.5, "R_p": 0.5, "T_s": 1.0, "T_p": 1.0})
    for k in ("dd", "dn"):
        np.testing.assert_allclose(avg[k], parts[k], rtol=1e-13, atol=1e-15)
    a = vjp(n, d, angles, wl, {"A_s": 1.0})
    ra = vjp(n, d, angles, wl, {"R_s": -1.0, "T_s": -1.0})
    assert a["value"] == pytest.approx(ra["value"] + 10.0)
    np.testing.assert_array_equal(a["dd"], ra["dd"])


_CHILD = """
import json, sys, numpy as np
from filmstack_tools import vjp
rng = np.random.default_rng(3)
W, A, L = 37, 29, 12
n = rng.uniform(1.3, 2.4, (W, L)) + 1j * rng.uniform(0, 0.05, (W, L))
n[:, 0] = 1.0
d = rng.uniform(10, 300, L)
w = {"R_avg": rng.normal(size=(W, A)), "T_p": rng.normal(size=(W, A))}
g = vjp(n, d, np.linspace(-80, 80, A), np.linspace(400, 800, W), w)
print(json.dumps({"value": g["value"].hex(), "dd": g["dd"].tobytes().hex(),
                  "dn": g["dn"].tobytes().hex()}))
"""


def test_thread_counts_give_identical_bits():
    def child(threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.dirname(filmstack.__file__), env.get("PYTHONPATH", "")])
        proc = subprocess.run([sys.executable, "-c", _CHILD], env=env, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    assert child(1) == child(2)


@pytest.mark.parametrize(
    "call, exc, match",
    [
        (lambda: vjp([[1, 1.5]], [0, 0], [0], [500], {"R": 1.0}), ValueError, "unknown weight"),
        (lambda: vjp([[1, 1.5]], [0, 0], [0, 10], [500], {"R_s": np.ones(3)}), ValueError,
         "does not broadcast"),
        (lambda: vjp([[1, 1.5, 1]], [0, 1e5, 0], [0], [500], {"R_s": 1}, c="cic"), ValueError,
         "2 incoherent layers"),
        (lambda: _engine.vjp(np.ones((1, 2), complex), [0, 0], [0.0], [500.0], np.ones((1, 2)),
                             np.ones((1, 1)), np.ones((1, 1)), np.ones((1, 1))), ValueError,
         r"shape \(1, 1\)"),
        (lambda: vjp([[1]], [0], [0], [500], {"R_s": 1}), ValueError, "needs >= 2 layers"),
    ],
    ids=["key", "shape", "flags", "native-shape", "one-layer"],
)
def test_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()
