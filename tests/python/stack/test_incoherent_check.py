"""The incoherent model's check judges a layer by the forward branch of q: a
lossless thick layer whose q carries a rounding-sized negative imaginary part
(light from a medium with a trace of absorption) is not taken for an
evanescent one."""

import warnings

import pytest

from filmstack_tools import Constant, EntryMediumWarning, IncoherentModelWarning, Layer, Stack


@pytest.mark.parametrize("kappa", [0.0, 1e-14, -1e-14])
def test_a_lossless_slab_lit_from_a_nearly_lossless_medium_passes(kappa):
    slab = Stack(Constant(1.5 + 1j * kappa, name="entry"),
                 [Layer(Constant(1.52, name="glass"), 1e6, coherent=False)],
                 Constant(1.0, name="air"))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert slab.check_incoherent([500.0, 800.0], [0.0, 30.0, 60.0]) == []
    # The entry's trace of kappa is dropped, and said so.
    assert [type(w.message) for w in seen] == ([EntryMediumWarning] if kappa else [])


def test_an_evanescent_slab_still_warns():
    slab = Stack(Constant(1.8, name="prism"),
                 [Layer(Constant(1.2, name="gap"), 1e6, coherent=False)], Constant(1.8, name="prism"))
    with pytest.warns(IncoherentModelWarning, match="evanescent"):
        slab.check_incoherent([600.0], [70.0])
