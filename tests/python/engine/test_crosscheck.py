"""filmstack against an independent NumPy implementation of the same physics."""

import pathlib
import sys

import numpy as np
import pytest

sys.path.append(str(pathlib.Path(__file__).resolve().parents[3] / "bench"))
import numpy_tmm  # noqa: E402

# Independent routes (different operation order, NumPy's own complex functions).
CROSS = 1e-9


@pytest.mark.parametrize("layers", [2, 3, 6, 14])
def test_coherent_random_stacks(core, rng, layers):
    wl = np.linspace(400, 800, 9)
    angles = np.linspace(0, 85, 7)
    n = rng.uniform(1.0, 2.6, (len(wl), layers)) + 1j * rng.uniform(0, 0.3, (len(wl), layers))
    n[:, 0] = 1.0
    d = rng.uniform(10, 300, layers)
    got = core.calc_coherent(n, d, angles, wl)
    want = numpy_tmm.coherent(n, d, angles, wl)
    for k, v in want.items():
        np.testing.assert_allclose(got[k], v, atol=CROSS, err_msg=k)


@pytest.mark.parametrize("flags", ["icii", "iciccii", "iiiii", "iicci"])
def test_incoherent_random_stacks(core, rng, flags):
    L = len(flags)
    wl = np.linspace(400, 800, 9)
    angles = np.linspace(0, 80, 6)
    n = rng.uniform(1.3, 2.4, (len(wl), L)) + 1j * rng.uniform(0, 1e-4, (len(wl), L))
    n[:, 0] = 1.0
    d = np.where(np.array(list(flags)) == "i", 2e5, rng.uniform(20, 200, L))
    got = core.calc_incoherent(n, d, list(flags), angles, wl)
    want = numpy_tmm.incoherent(n, d, flags, angles, wl)
    for k, v in want.items():
        np.testing.assert_allclose(got[k], v, atol=CROSS, err_msg=k)
