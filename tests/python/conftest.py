import pathlib
import sys
import threading

import numpy as np
import pytest

from filmstack_tools.engine import native as _native

# The tests' helpers (independent implementations, references, optional
# imports) live in one folder.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))

# On the free-threaded interpreter importing filmstack enables the GIL with
# CPython's RuntimeWarning: that warning alone is allowed, here, by message
# (every other warning stays an error).
filmstack = _native.filmstack_module()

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


def run_at_barrier(body, threads, timeout):
    """Run body(k) on `threads` threads released together at one barrier;
    fail on any exception raised in a thread, or on a thread still running
    after `timeout` seconds (a deadlock)."""
    barrier = threading.Barrier(threads)
    errors = []

    def worker(k):
        barrier.wait()
        try:
            body(k)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    pool = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(timeout=timeout)
    assert not any(t.is_alive() for t in pool), "deadlock: threads still running"
    assert not errors, errors[:3]
