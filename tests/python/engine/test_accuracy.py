"""R and T of the R/T module against a 50-digit reference on a table of
stacks (lossless, absorbing and gain media, total internal reflection,
within 1e-6 degrees of the critical angle, 0 and 90 degrees, thick and
opaque absorbing films, an evanescent gap, reversed stacks, mixed stacks with
sub-stacks on both sides of a slab): for every case and output the error is
at most twice that of the earlier arithmetic (recorded in
data/accuracy_today.json by tools/accuracy_baseline.py), or ACCURACY_FLOOR;
where the earlier arithmetic gave no finite number, the result is finite and
within 1e-14."""

import json
import pathlib

import numpy as np
import pytest

mp_reference = pytest.importorskip("mp_reference", reason="needs mpmath")

# Absolute floor of the allowed error: 2.5e-15 (about 20 ulp of 1) covers the
# rounding of a 22-layer stack, where the earlier arithmetic landed within a
# few ulp at some points by chance.
ACCURACY_FLOOR = 2.5e-15
OUTPUTS = ("R_s", "R_p", "T_s", "T_p")
TODAY = json.loads((pathlib.Path(__file__).resolve().parents[1] / "data" / "accuracy_today.json").read_text())


@pytest.mark.parametrize("name", list(mp_reference.cases()))
def test_error_against_high_precision_reference(name, core):
    case = mp_reference.cases()[name]
    got = mp_reference.solver(case, core)
    ref = mp_reference.reference(case)
    assert np.isfinite(got).all()
    err = np.abs(got - ref)
    # Cases added after the baseline was recorded are those on which the
    # earlier arithmetic gave no finite number (mixed stacks at total
    # internal reflection).
    recorded = TODAY[name]["error"] if name in TODAY else np.full(err.shape, None).tolist()
    today = np.array([[[np.nan if e is None else e for e in row] for row in q]
                      for q in recorded])
    for q, key in enumerate(OUTPUTS):
        if np.isnan(today[q]).any():
            assert err[q][np.isnan(today[q])].max() <= 1e-14, key
        allowed = max(2.0 * np.nanmax(today[q], initial=0.0), ACCURACY_FLOOR)
        assert err[q].max() <= allowed, (key, err[q].max(), allowed)
