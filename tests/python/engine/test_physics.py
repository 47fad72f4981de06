"""Physics through the Python surface: closed forms and conservation laws."""

import numpy as np
import pytest

from conftest import TOL, index_matrix

WL = np.linspace(380, 1000, 32)
ANG = np.array([0, 15, 30, 45, 60, 75, 89])


def test_normal_incidence_fresnel(core):
    for n1 in (1.5, 2.4, 4.0 + 0.5j, 0.2 + 3j):
        res = core.calc_coherent(index_matrix([1, n1], WL), [0, 0], [0], WL)
        R = abs((1 - n1) / (1 + n1)) ** 2
        np.testing.assert_allclose(res["R_s"], R, atol=TOL["closed_form"])
        np.testing.assert_allclose(res["R_p"], R, atol=TOL["closed_form"])
        np.testing.assert_allclose(res["T_avg"], 1 - R, atol=TOL["energy"])


def test_random_lossless_stacks_conserve_energy(core, rng):
    for layers in (2, 3, 7, 25):
        idx = np.concatenate([[1.0], rng.uniform(1.2, 2.6, layers - 1)])
        d = np.concatenate([[0], rng.uniform(5, 400, layers - 2), [0]]) if layers > 2 else [0, 0]
        res = core.calc_coherent(index_matrix(idx, WL), d, ANG, WL)
        for pol in "sp":
            np.testing.assert_allclose(res[f"R_{pol}"] + res[f"T_{pol}"], 1, atol=TOL["energy"])


@pytest.mark.parametrize("n1", [4 + 0.5j, 0.2 + 3j])
@pytest.mark.parametrize("method", ["coherent", "incoherent"])
def test_absorbing_exit_conserves_energy(core, n1, method):
    angles = [0, 30, 60, 85]
    n = index_matrix([1, n1], WL)
    if method == "coherent":
        res = core.calc_coherent(n, [0, 0], angles, WL)
    else:
        res = core.calc_incoherent(n, [0, 0], ["i", "i"], angles, WL)
    for pol in "sp":
        np.testing.assert_allclose(res[f"R_{pol}"] + res[f"T_{pol}"], 1, atol=TOL["energy"])


def test_quarter_wave_antireflection(core):
    n1 = np.sqrt(1.52)
    design = 550.0
    res = core.calc_coherent([[1, n1, 1.52]], [0, design / (4 * n1), 0], [0], [design])
    assert res["R_avg"][0, 0] < TOL["closed_form"]
    # Away from the design wavelength the film reflects.
    off = core.calc_coherent(index_matrix([1, n1, 1.52], [400]), [0, design / (4 * n1), 0], [0], [400])
    assert off["R_avg"][0, 0] > 1e-4


def test_bragg_mirror(core):
    nH, nL, ns, design = 2.4, 1.46, 1.52, 550.0
    pairs = 10
    idx = [1] + [nH, nL] * pairs + [ns]
    d = [0] + [design / (4 * nH), design / (4 * nL)] * pairs + [0]
    res = core.calc_coherent([idx], d, [0], [design])
    Y = (nH / nL) ** (2 * pairs) * ns
    assert res["R_s"][0, 0] == pytest.approx(((1 - Y) / (1 + Y)) ** 2, abs=TOL["closed_form"])


def test_total_internal_reflection_and_grazing(core):
    res = core.calc_coherent(index_matrix([1.5, 1.0], WL), [0, 0], [45, 60, 89], WL)
    for pol in "sp":
        np.testing.assert_allclose(res[f"R_{pol}"], 1, atol=TOL["energy"])
        assert np.abs(res[f"T_{pol}"]).max() < TOL["tiny_T"]
    graze = core.calc_coherent(index_matrix([1.0, 1.5], WL), [0, 0], [90, -90], WL)
    np.testing.assert_allclose(graze["R_avg"], 1, atol=TOL["energy"])
    assert np.isfinite(graze["T_avg"]).all() and graze["T_avg"].max() < TOL["tiny_T"]


def test_incoherent_matches_coherent_for_one_sub_stack(core):
    n = index_matrix([1, 2.1 + 0.05j, 1.38, 1.52], WL)
    d = [0, 70, 100, 0]
    coh = core.calc_coherent(n, d, ANG, WL)
    inc = core.calc_incoherent(n, d, ["i", "c", "c", "i"], ANG, WL)
    for k in coh:
        np.testing.assert_allclose(inc[k], coh[k], atol=TOL["routes"])


def test_thick_slab_removes_fringes(core):
    # 1 mm glass in air: coherent treatment oscillates fast, the incoherent
    # one is smooth and equals the fringe average.
    # Ten free spectral ranges, sampled evenly in the slab's phase (1/lambda).
    k0, periods = 1 / 600, 10
    wl = 1 / (k0 + np.arange(4000) / 4000 * periods / (2 * 1.52 * 1e6))
    n = index_matrix([1, 1.52, 1], wl)
    coh = core.calc_coherent(n, [0, 1e6, 0], [0], wl)["R_s"][:, 0]
    inc = core.calc_incoherent(n, [0, 1e6, 0], ["i", "i", "i"], [0], wl)["R_s"][:, 0]
    assert np.ptp(coh) > 0.1
    assert np.ptp(inc) < 1e-12
    assert coh.mean() == pytest.approx(inc.mean(), rel=1e-6)
    r = ((1 - 1.52) / (1 + 1.52)) ** 2
    assert inc[0] == pytest.approx(2 * r / (1 + r), rel=1e-12)
