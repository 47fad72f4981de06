"""Spectral phase: the index derivatives of every material model, and the
phase, group delay and group-delay dispersion of r and t against the engine's
amplitudes, closed forms and differences."""

import numpy as np
import pytest

from filmstack_tools import (Cauchy, CodyLorentz, Constant, Drude, Layer, Lorentz, Sellmeier,
                             Stack, StackError, Tabulated, TaucLorentz, lookup, phase_response)
from filmstack_tools.stack.phase import C_NM_PER_FS, index_jets, phase_target

C = C_NM_PER_FS
SMOOTH = [
    Cauchy(1.45, 0.0042, 1e-4, k=0.002), Sellmeier((1.04, 0.23, 1.01), (0.006, 0.02, 103.6)),
    Drude(1.0, 9.0, 0.1), Lorentz(2.0, (1.2, 0.5), (4.0, 6.0), (0.2, 0.5)),
    TaucLorentz(100.0, 4.0, 1.5, 3.0, 1.8),
    lookup("Si3N4"),  # a database formula
]


@pytest.mark.parametrize("material", SMOOTH, ids=lambda m: m.name)
def test_index_derivatives_of_smooth_models_agree_with_differences(material):
    wl = np.linspace(420.0, 880.0, 9)
    n, d1, d2 = material.dispersion(wl)
    assert np.array_equal(n, material.index(wl))
    h = 0.05
    fd1 = (material.index(wl + h) - material.index(wl - h)) / (2 * h)
    h2 = 0.25
    fd2 = (material.index(wl + h2) - 2 * material.index(wl) + material.index(wl - h2)) / h2**2
    assert np.abs(d1 - fd1).max() <= 1e-6 * np.abs(fd1).max()
    assert np.abs(d2 - fd2).max() <= 1e-4 * np.abs(fd2).max()


def test_a_numerical_kramers_kronig_index_differentiates_to_its_own_accuracy():
    """Cody-Lorentz's eps1 is a numerical integral (its kinks at the grid
    nodes limit any derivative): 1e-2 of the scale is what it gives."""
    cl = CodyLorentz(50.0, 3.8, 1.8, 2.9, 1.0, Et=2.4, Eu=0.05, eps_inf=1.5)
    wl = np.linspace(420.0, 880.0, 9)
    _, d1, _ = cl.dispersion(wl)
    fd1 = (cl.index(wl + 0.5) - cl.index(wl - 0.5)) / 1.0
    assert np.abs(d1 - fd1).max() <= 1e-2 * np.abs(fd1).max()


def test_tabulated_data_differentiate_through_their_interpolant():
    table = Tabulated((400.0, 500.0, 700.0), (2.0, 1.9, 1.8), (0.0, 0.01, 0.0))
    n, d1, d2 = table.dispersion(np.array([400.0, 450.0, 500.0, 650.0, 700.0]))
    assert d1 == pytest.approx([-0.001 + 1e-4j, -0.001 + 1e-4j, -0.0005 - 5e-5j,
                                -0.0005 - 5e-5j, -0.0005 - 5e-5j])
    assert not d2.any()
    tio2 = lookup("TiO2")  # a database table: the same, read from a file
    _, s1, s2 = tio2.dispersion(np.array([800.5]))
    assert s1[0] == pytest.approx((tio2.index([801.0]) - tio2.index([800.0]))[0])
    assert s2[0] == 0
    # At the ends of a model's range the stencil stays inside it.
    bk7 = lookup("BK7")
    _, e1, _ = bk7.dispersion(np.array([300.0, 2500.0]))
    _, i1, _ = Sellmeier(bk7.B, bk7.C).dispersion(np.array([300.0, 2500.0]))
    assert e1 == pytest.approx(i1, rel=1e-6)


def random_stack(rng):
    """Coherent stacks over the domain: dispersive dielectrics, absorbing and
    gain films, an entry medium denser than the exit (total internal
    reflection at the larger angles), 0 to 6 films."""
    mats = [Cauchy(2.2, 0.03, 0.001), Cauchy(1.45, 0.004), Sellmeier((1.1,), (0.01,)),
            Cauchy(1.8, 0.01, k=0.05), Cauchy(1.6, 0.0, k=-0.01), Lorentz(2.5, (0.8,), (5.0,),
                                                                           (0.3,))]
    films = [Layer(mats[rng.integers(len(mats))], float(rng.uniform(5.0, 400.0)))
             for _ in range(rng.integers(0, 7))]
    ambient = Cauchy(float(rng.choice([1.0, 1.52])), 0.0)
    return Stack(ambient, films, Cauchy(float(rng.uniform(1.0, 1.8)), 0.003))


def engine_phase(stack, wl, ang, key):
    return np.angle(stack.amplitudes(wl, ang)[key])


def test_phase_gd_gdd_agree_with_the_engine_over_random_stacks():
    """Seeded: the phase of every amplitude equals the engine's, and GD and
    GDD equal differences of the engine's phase in omega, at angles from
    -85 to 85 degrees (beyond the critical angle where the entry is denser)."""
    rng = np.random.default_rng(7)
    wl = np.linspace(500.0, 900.0, 9)
    omega = 2 * np.pi * C / wl
    h = 5e-5  # rad/fs
    for _ in range(40):
        stack = random_stack(rng)
        ang = np.concatenate([[0.0], rng.uniform(-85.0, 85.0, 3)])
        got = phase_response(stack, wl, ang)
        amp = stack.amplitudes(wl, ang)
        for key in ("r_s", "r_p", "t_s", "t_p"):
            unit = np.exp(1j * got[f"phase_{key}"])
            ok = np.abs(amp[key]) > 1e-9
            assert np.abs(unit - amp[key] / np.abs(amp[key]))[ok].max(initial=0) < 1e-10
            plus = engine_phase(stack, 2 * np.pi * C / (omega + h), ang, key)
            zero = engine_phase(stack, wl, ang, key)
            minus = engine_phase(stack, 2 * np.pi * C / (omega - h), ang, key)
            up, down = np.angle(np.exp(1j * (plus - zero))), np.angle(np.exp(1j * (zero - minus)))
            gd, gdd = (up + down) / (2 * h), (up - down) / h**2
            big = ok & (np.abs(amp[key]) > 1e-3)  # the phase is well defined there
            scale_gd = np.abs(got[f"gd_{key}"][big]).max(initial=1.0) + 1.0
            scale_gdd = np.abs(got[f"gdd_{key}"][big]).max(initial=1.0) + 1.0
            assert np.abs(gd - got[f"gd_{key}"])[big].max(initial=0) < 1e-5 * scale_gd
            assert np.abs(gdd - got[f"gdd_{key}"])[big].max(initial=0) < 1e-3 * scale_gdd


def test_group_delay_of_an_index_matched_slab_is_its_group_index_times_its_thickness():
    """Ambient, film and substrate of one dispersive glass: t = exp(i omega n
    d / c), so GD = n_g d / c with the group index n_g = n - lambda dn/dlambda,
    and GDD = d / c (2 dn/domega + omega d2n/domega2); r = 0."""
    glass = lookup("BK7")
    d = 1e5  # 0.1 mm
    wl = np.array([450.0, 633.0, 800.0])
    got = phase_response(Stack(glass, [Layer(glass, d)], glass), wl, 0.0)
    n, dn, _ = glass.dispersion(wl)
    assert got["gd_t_s"][:, 0] == pytest.approx((n.real - wl * dn.real) * d / C, rel=1e-9)
    _, nw1, nw2 = index_jets(glass, wl)
    omega = 2 * np.pi * C / wl
    assert got["gdd_t_s"][:, 0] == pytest.approx(d / C * (2 * nw1.real + omega * nw2.real),
                                                 rel=1e-7)
    assert got["gd_t_p"] == pytest.approx(got["gd_t_s"], rel=1e-12)


@pytest.mark.parametrize("which", ["r", "t"])
@pytest.mark.parametrize("pol", ["s", "p", "avg"])
def test_gd_gdd_gradients_by_thickness_agree_with_differences(which, pol):
    h, low = Cauchy(2.2, 0.03, 0.001), Cauchy(1.45, 0.004)
    stack = Stack(Constant(1.0), [Layer(h if k % 2 == 0 else low, 80.0 + 9.0 * k)
                                  for k in range(7)], lookup("fused_silica"))
    wl = np.linspace(650.0, 950.0, 13)
    ang = np.array([0.0, 35.0])
    jets = [index_jets(m, wl) for m in [stack.ambient, *(x.material for x in stack.layers),
                                         stack.substrate]]
    d = [0.0, *(x.thickness_nm for x in stack.layers), 0.0]
    for order in (1, 2):
        _, dX = phase_target(jets, d, wl, ang, which, pol, order, True)
        assert not dX[..., 0].any() and not dX[..., -1].any()
        for k in (1, 4, 7):
            up, down = list(d), list(d)
            up[k] += 1e-3
            down[k] -= 1e-3
            fd = (phase_target(jets, up, wl, ang, which, pol, order, False)[0]
                  - phase_target(jets, down, wl, ang, which, pol, order, False)[0]) / 2e-3
            assert np.abs(dX[..., k] - fd).max() <= 1e-6 * (np.abs(fd).max() + 1e-3)


def test_phase_quantities_refuse_incoherent_stacks_and_bad_grids():
    slab = Stack(Constant(1.0), [Layer(Constant(1.5), 1e6, coherent=False)], Constant(1.0))
    with pytest.raises(StackError, match="phase quantities needs a coherent stack"):
        phase_response(slab, [500.0])
    ok = Stack(Constant(1.0), [], Constant(1.5))
    with pytest.raises(ValueError, match="strictly between -90 and 90"):
        phase_response(ok, [500.0], 90.0)
    res = ok.phase([500.0, 600.0], [0.0, 10.0])  # a bare interface: no delay
    assert res["gd_r_s"].shape == (2, 2) and not res["gd_r_s"].any()
    assert res["phase_r_s"][:, 0] == pytest.approx([np.pi, np.pi])  # r_s = -0.2
    assert res["phase_r_p"][:, 0] == pytest.approx([0.0, 0.0])  # r_p = -r_s
