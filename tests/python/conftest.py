import numpy as np
import pytest

import filmstack

# Every tolerance of the Python tests, keyed by quantity.
TOL = {
    # closed forms evaluated by another route than the solver's
    "closed_form": 1e-13,
    # R + T = 1 for lossless stacks and lossless-entry absorbing exits
    "energy": 1e-12,
    # transmittance that is only rounding noise (beyond the critical angle, 90 deg)
    "tiny_T": 1e-12,
    # incoherent chain versus coherent product of the same quantity
    "routes": 1e-13,
}

KEYS = ("R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p")


@pytest.fixture
def core():
    return filmstack.core()


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


def index_matrix(indices, wavelengths):
    """One row per wavelength, the same (dispersion-free) indices in each."""
    return np.tile(np.asarray(indices, dtype=complex), (len(wavelengths), 1))


def assert_same(a, b):
    """Two result dictionaries equal bit for bit (NaN equal to NaN)."""
    assert list(a) == list(b)
    for k in a:
        assert a[k].shape == b[k].shape
        assert np.array_equal(a[k], b[k], equal_nan=True), k
