"""Light from a medium with a trace of absorption (a database glass as a
prism): every path takes the entry medium's real part, says so once and
gives the lossless prism's numbers; more absorption is refused, naming the
medium. Gain and loss in the exit medium change R and T continuously through
kappa = 0."""

import warnings

import numpy as np
import pytest

from filmstack_tools import (Constant, EntryMediumWarning, Layer, Stack, StackError, Uniaxial,
                             absorption, batch, lookup, phase_response)
from filmstack_tools.design import Target, merit

WL = [633.0, 700.0]
ANGLES = [40.0, 60.0, 72.0]


def prism(kappa, film=None):
    """The surface-plasmon geometry: prism, 50 nm of gold, a 30 nm film,
    water."""
    return Stack(Constant(1.515 + 1j * kappa, name="prism"),
                 [Layer(lookup("Au"), 50.0), Layer(film or Constant(2.1, name="film"), 30.0)],
                 Constant(1.333, name="water"))


def test_the_prism_of_a_database_glass_gives_the_lossless_numbers():
    # The lossless prism's values (R_p stays below 1 for a passive stack).
    want = prism(0.0).sweep([633.0], ANGLES)
    np.testing.assert_allclose(want["R_p"][0], [0.849048, 0.887594, 0.931866], atol=1e-6)
    for kappa in (1e-9, 1e-7, -1e-8, 1e-4):
        with pytest.warns(EntryMediumWarning, match=rf"prism.*\|kappa\| up to {kappa and abs(kappa):.3g}"):
            got = prism(kappa).sweep([633.0], ANGLES)
        for key in ("R_s", "R_p", "T_s", "T_p"):
            np.testing.assert_array_equal(got[key], want[key])


def _paths(stack):
    """Every computation of a stack that lights it from its ambient."""
    target = Target(quantity="R", pol="p", angles=(60.0,), wavelength_nm=np.array(WL), value=0.5,
                    tolerance=0.01)
    return {
        "sweep": lambda: stack.sweep(WL, ANGLES)["R_p"],
        "absorption": lambda: stack.absorption(WL, ANGLES)["A_p"],
        "field": lambda: stack.field(WL, ANGLES, [0.0, 40.0])["E2_p"],
        "ellipsometry": lambda: stack.ellipsometry(WL, ANGLES)["delta"],
        "phase": lambda: phase_response(stack, WL, 60.0)["gd_r_p"],
        "jones (4x4)": lambda: stack.jones(WL, ANGLES)["r_pp"],
        "merit": lambda: merit(stack, [target], gradient=True).gradient,
    }


@pytest.mark.parametrize("path", list(_paths(prism(0.0))))
def test_every_path_takes_the_real_part_and_says_so(path):
    want = _paths(prism(0.0))[path]()
    with pytest.warns(EntryMediumWarning, match="prism"):
        got = _paths(prism(1e-8))[path]()
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("path", list(_paths(prism(0.0))))
def test_an_absorbing_entry_medium_is_refused_by_name(path):
    with pytest.raises(StackError, match="ambient prism: the entry medium absorbs"):
        _paths(prism(1e-3))[path]()


def test_the_anisotropic_sweep_takes_it_too():
    film = Uniaxial(1.6, 1.8, tilt_deg=40.0, azimuth_deg=20.0)
    want = prism(0.0, film).sweep(WL, ANGLES)["R_avg"]
    with pytest.warns(EntryMediumWarning):
        np.testing.assert_array_equal(prism(1e-9, film).sweep(WL, ANGLES)["R_avg"], want)


def test_arrays_take_their_entry_column_the_same_way():
    n, d, _ = prism(0.0).matrices(WL)
    want = batch(n, np.array([d]), ANGLES, WL)
    traced = n.copy()
    traced[:, 0] += 1e-7j
    with pytest.warns(EntryMediumWarning, match=r"n\[\.\.\., 0\]"):
        got = batch(traced, np.array([d]), ANGLES, WL)
    with pytest.warns(EntryMediumWarning):
        inside = absorption(traced, d, None, ANGLES, WL)
    for key in ("R_s", "R_p", "T_s", "T_p"):
        np.testing.assert_array_equal(got[key], want[key])
        np.testing.assert_array_equal(inside[key], want[key][0])
    traced[:, 0] += 1e-3j
    with pytest.raises(ValueError, match=r"n\[\.\.\., 0\] \(the entry medium\): the entry medium absorbs"):
        batch(traced, np.array([d]), ANGLES, WL)
    assert traced[0, 0].imag > 1e-3  # the caller's array is left as it was


@pytest.mark.parametrize("angle", [0.0, 30.0, 70.0])
def test_loss_and_gain_in_the_exit_change_r_and_t_continuously(angle):
    """A glass exit with kappa = -1e-9, 0, 1e-9: the outgoing wave carries
    power away on both sides of 0 (a decay rule alone would turn to the
    backward wave in the amplifying exit)."""
    def sweep(kappa):
        s = Stack(Constant(1.0, name="air"), [Layer(Constant(2.1, name="film"), 120.0)],
                  Constant(1.52 + 1j * kappa, name="glass"))
        return s.sweep(WL, [angle])

    at = sweep(0.0)
    for kappa in (-1e-9, 1e-9):
        near = sweep(kappa)
        for key in ("R_s", "R_p", "T_s", "T_p"):
            np.testing.assert_allclose(near[key], at[key], atol=1e-8, err_msg=f"{key} {kappa}")
    assert (at["T_avg"] > 0.5).all()


def test_warned_once_per_call():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        prism(1e-9).sweep(WL, ANGLES)
    assert len([w for w in seen if issubclass(w.category, EntryMediumWarning)]) == 1
