"""Failures of both sweeps: exception types, exact messages, order of checks."""

import numpy as np
import pytest

from conftest import KEYS

SHAPE_C = "Dimension mismatch: n_matrix must match wavelengths and d-vector."
SHAPE_I = "Dimension mismatch in incoherent setup."
ANGLE = "Angle out of range: Absolute value of angle must be <= 90 degrees."
LAYERS = "Coherent system needs >= 2 layers."


def ndim_message(k):
    return f"array has incorrect number of dimensions: {k}; expected 2"


N2 = np.array([[1, 1.5, 1]] * 2, dtype=complex)


def coh(core, n=N2, d=(0, 50, 0), angles=(0,), wl=(500, 600)):
    return core.calc_coherent(n, list(d), list(angles), list(wl))


def inc(core, n=N2, d=(0, 50, 0), c=("i", "c", "i"), angles=(0,), wl=(500, 600)):
    return core.calc_incoherent(n, list(d), list(c), list(angles), list(wl))


CASES = [
    # (id, call, exception, message)
    ("1d", lambda c: coh(c, n=np.ones(3, complex)), ValueError, ndim_message(1)),
    ("3d", lambda c: coh(c, n=np.ones((2, 3, 1), complex)), ValueError, ndim_message(3)),
    ("scalar", lambda c: coh(c, n=1.5), ValueError, ndim_message(0)),
    ("wl-long", lambda c: coh(c, wl=(500, 600, 700)), RuntimeError, SHAPE_C),
    ("d-short", lambda c: coh(c, d=(0, 0)), RuntimeError, SHAPE_C),
    ("shape-before-angle", lambda c: coh(c, d=(0, 0), angles=(120,)), RuntimeError, SHAPE_C),
    ("angle", lambda c: coh(c, angles=(10, 95, 100)), ValueError, ANGLE),
    ("angle-inf", lambda c: coh(c, angles=(np.inf,)), ValueError, ANGLE),
    ("angle-90.5", lambda c: coh(c, angles=(-90.5,)), ValueError, ANGLE),
    ("one-layer", lambda c: coh(c, n=np.ones((2, 1)), d=(0,)), ValueError, LAYERS),
    ("no-layer", lambda c: coh(c, n=np.ones((2, 0)), d=()), ValueError, LAYERS),
    ("inc-1d", lambda c: inc(c, n=np.ones(3, complex)), ValueError, ndim_message(1)),
    ("inc-c-short", lambda c: inc(c, c=("i", "i")), RuntimeError, SHAPE_I),
    ("inc-c-long", lambda c: inc(c, c=("i", "c", "i", "i")), RuntimeError, SHAPE_I),
    ("inc-d", lambda c: inc(c, d=(0, 0)), RuntimeError, SHAPE_I),
    ("inc-wl", lambda c: inc(c, wl=(500,)), RuntimeError, SHAPE_I),
    ("inc-shape-before-angle", lambda c: inc(c, c=("i",), angles=(120,)), RuntimeError, SHAPE_I),
    ("inc-angle", lambda c: inc(c, angles=(0, 91)), ValueError, ANGLE),
    ("inc-no-i", lambda c: inc(c, c=("c", "I", "x")), ValueError, "vector too long"),
    # An empty stack has no incoherent layer either: the mixed stack's error,
    # not the coherent one.
    ("inc-no-layer", lambda c: inc(c, n=np.ones((1, 0)), d=(), c=(), wl=(500,)), ValueError,
     "vector too long"),
    (
        "inc-one-i",
        lambda c: inc(c, c=("c", "i", "c")),
        ValueError,
        "Incoherent system needs >= 2 incoherent layers.",
    ),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_failure(core, call, exc, message):
    with pytest.raises(exc) as err:
        call(core)
    assert type(err.value) is exc
    assert str(err.value) == message
    # The process keeps running and the next call works.
    assert coh(core)["R_s"].shape == (2, 1)


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda c: coh(c, n=np.ones((0, 1)), d=(0,), angles=(0, 10), wl=()), (0, 2)),
        (lambda c: coh(c, n=np.ones((0, 0)), d=(), angles=(0,), wl=()), (0, 1)),
        (lambda c: coh(c, n=np.ones((2, 1)), d=(0,), angles=()), (2, 0)),
        (lambda c: inc(c, n=np.ones((2, 2)), d=(0, 0), c=("c", "c"), angles=()), (2, 0)),
        (lambda c: inc(c, n=np.ones((0, 1)), d=(0,), c=("x",), wl=()), (0, 1)),
    ],
    ids=["W=0", "W=0,L=0", "A=0,L=1", "inc-A=0-no-i", "inc-W=0"],
)
def test_empty_grids(core, call, shape):
    res = call(core)
    assert tuple(res) == KEYS
    assert all(a.shape == shape and a.dtype == np.float64 for a in res.values())


def test_nan_angle_is_computed(core):
    res = coh(core, angles=(np.nan, 0))
    assert np.isnan(res["R_s"][:, 0]).all()
    assert np.isfinite(res["R_s"][:, 1]).all()


def test_solver_failure_in_parallel_grid(core):
    # Every point fails, on both grid schemes; one exception comes out.
    n = np.ones((50, 1), complex)
    for angles in ([0.0] * 3, [0.0] * 100):
        with pytest.raises(ValueError, match=LAYERS):
            core.calc_coherent(n, [0], angles, [500.0] * 50)
