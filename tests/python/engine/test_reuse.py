"""What the vector kernels keep from one vector of points to the next along
a spectrum at one angle through layers of constant index (each layer's
normal wave number, the indices' squares and ratios): a point's result is
bit for bit the one it has computed alone, also where the indices change
for a few wavelengths and come back, or where another call on the same
thread left its values behind."""

import numpy as np
import pytest

from conftest import KEYS, filmstack
from filmstack_tools import _engine

W = 45


def _stack(mixed):
    base = np.array([1.0, 2.3 + 0.01j, 1.46, 2.3 + 0.01j, 1.46, 1.52, 1.0], complex)
    n = np.tile(base, (W, 1))
    # Each change in a vector of its own (8, 4 or 2 lanes), the constant rows
    # between them: one wavelength where a layer's index differs, one where
    # an absorption alone does, two more, the entry's index by one ulp.
    n[9, 2] = 1.47
    n[26, 3] = 2.3 + 0.0101j
    n[34:36, 1] = 2.31
    n[42, 0] = np.nextafter(1.0, 2.0)
    d = [0.0, 60.0, 95.0, 40.0, 120.0, 2e5 if mixed else 50.0, 0.0]
    c = ["i", "c", "c", "c", "c", "i" if mixed else "c", "i"]
    return n, d, c


@pytest.mark.parametrize("angle", [0.0, 37.0, 89.0])
@pytest.mark.parametrize("mixed", [False, True])
def test_spectrum_points_equal_the_points_alone(angle, mixed):
    core = filmstack.core()
    n, d, c = _stack(mixed)
    wl = list(np.linspace(420.0, 780.0, W))
    calls = {
        "rt": lambda nn, w: (core.calc_incoherent(nn, d, c, [angle], w) if mixed
                             else core.calc_coherent(nn, d, [angle], w)),
        "absorption": lambda nn, w: _engine.absorption(nn, d, c if mixed else None, [angle], w),
        "gradient": lambda nn, w: _engine.gradient(nn, d, c if mixed else None, [angle], w),
    }
    if not mixed:
        calls["amplitudes"] = lambda nn, w: _engine.amplitudes(nn, d, [angle], w)
    for name, call in calls.items():
        whole = call(n, wl)
        # An unrelated call in between leaves other rows and angles behind.
        core.calc_coherent(np.tile(np.array([1.0, 1.7, 1.5], complex), (3, 1)), [0.0, 80.0, 0.0],
                           [angle / 2.0], [500.0, 510.0, 520.0])
        for i in range(W):
            alone = call(n[i : i + 1], [wl[i]])
            for key, arr in whole.items():
                assert np.array_equal(arr[i], alone[key][0], equal_nan=True), (name, key, i)
