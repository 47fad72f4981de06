"""Markers for tests that need packages the free-threaded interpreter lacks."""

import pytest


def importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


# Fits run on lmfit and SciPy, compiled packages of the regular interpreter only.
needs_fitting = pytest.mark.skipif(
    not (importable("scipy.optimize") and importable("lmfit")),
    reason="fitting needs SciPy and lmfit (compiled packages of the regular interpreter)")
