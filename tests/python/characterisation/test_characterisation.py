"""Characterisation models: effective-medium mixtures and the parameters of
every oscillator model as fit variables (derivatives, limits, recovery of
synthetic truths)."""

import numpy as np
import pytest
from optional import needs_fitting

from filmstack_tools import (Bruggeman, Cauchy, CodyLorentz, Constant, Drude, GeneralOscillator,
                             Layer, Looyenga,
                             Lorentz, MaterialError, MaxwellGarnett, Stack, StackError,
                             TaucLorentz, dump_stack, fit, lookup, parse_stack, synthetic_data)
from filmstack_tools.analysis.response import (parameter_values, parse_parameter, parse_quantity,
                                               response, with_values)

WL = np.linspace(400.0, 900.0, 11)


A, B, C = Cauchy(2.3, 0.02, k=0.01, name="a"), Constant(1.0, name="b"), Constant(1.5 + 0.2j,
                                                                                   name="c")
MIXTURES = [Bruggeman, MaxwellGarnett, Looyenga]


@pytest.mark.parametrize("cls", MIXTURES, ids=lambda c: c.__name__)
def test_mixtures_reduce_to_their_components_and_match_their_closed_forms(cls):
    eps = {m.name: m.index(WL) ** 2 for m in (A, B, C)}
    for f, want in ((0.0, A), (1.0, B)):
        np.testing.assert_allclose(cls((A, B), (1 - f, f)).index(WL), want.index(WL), rtol=1e-14,
                                   atol=1e-15)
    # A third component of fraction 0 changes nothing.
    np.testing.assert_allclose(cls((A, C, B), (0.6, 0.4, 0.0)).index(WL),
                               cls((A, C), (0.6, 0.4)).index(WL), rtol=1e-12)
    mix = cls((A, C), (0.6, 0.4)).index(WL) ** 2
    e1, e2 = eps["a"], eps["c"]
    if cls is Looyenga:
        want = (0.6 * e1 ** (1 / 3) + 0.4 * e2 ** (1 / 3)) ** 3
    elif cls is MaxwellGarnett:
        s = 0.4 * (e2 - e1) / (e2 + 2 * e1)
        want = e1 * (1 + 2 * s) / (1 - s)
    else:  # the defining equation holds
        want = mix
        np.testing.assert_allclose(0.6 * (e1 - mix) / (e1 + 2 * mix)
                                   + 0.4 * (e2 - mix) / (e2 + 2 * mix), 0, atol=1e-13)
        # and it is symmetric in its components
        np.testing.assert_allclose(cls((C, A), (0.4, 0.6)).index(WL) ** 2, mix, rtol=1e-13)
    np.testing.assert_allclose(mix, want, rtol=1e-13)
    assert (cls((A, C), (0.6, 0.4)).index(WL).imag >= 0).all()


def test_a_dilute_maxwell_garnett_mixture_agrees_with_bruggeman():
    """To first order in the inclusions' fraction the two agree."""
    f = 1e-4
    mg = MaxwellGarnett((A, C), (1 - f, f)).index(WL)
    br = Bruggeman((A, C), (1 - f, f)).index(WL)
    assert np.abs(mg - br).max() < 1e-7 < np.abs(mg - A.index(WL)).max()


# Free carriers, an interband edge and a bound oscillator as one material.
GENERAL = GeneralOscillator(2.1, (TaucLorentz(40.0, 4.2, 1.8, 3.3, 0.0),
                                  Drude(0.0, 1.6, 0.15), Lorentz(0.0, (0.3,), (5.5,), (0.8,))),
                            name="ito")


def test_a_general_oscillator_is_the_sum_of_its_terms_and_stays_causal():
    from filmstack_tools.materials.oscillators import energy_ev, kramers_kronig_eps1

    E = energy_ev(WL)
    terms = GENERAL.terms
    want = 2.1 + sum(t.eps(E) - t.eps_inf for t in terms)
    np.testing.assert_allclose(GENERAL.eps(E), want, rtol=1e-14)
    np.testing.assert_allclose(GENERAL.index(WL) ** 2, want, rtol=1e-13)
    assert (GENERAL.index(WL).imag >= 0).all()
    # without the Drude term (its pole at E = 0 is outside a grid from 0),
    # eps1 - eps_inf is the Kramers-Kronig transform of eps2
    bound = GeneralOscillator(2.1, (terms[0], terms[2]))
    grid = np.linspace(1e-3, 200.0, 400001)
    e2 = bound.eps(grid).imag
    np.testing.assert_allclose(kramers_kronig_eps1(e2, grid, E), bound.eps(E).real - 2.1,
                               atol=2e-3)
    # dispersion in closed form only where every term has one
    n, dn, d2n = GENERAL.dispersion(WL)
    h = 1e-3
    np.testing.assert_allclose(dn, (GENERAL.index(WL + h) - GENERAL.index(WL - h)) / (2 * h),
                               rtol=1e-6)


def test_general_oscillators_in_stack_files():
    text = """
[stack]
ambient = "air"
substrate = "BK7"

[materials.ito]
type = "general_oscillator"
eps_inf = 2.1
terms = [
  { type = "tauc_lorentz", A = 40.0, E0 = 4.2, C = 1.8, Eg = 3.3 },
  { type = "drude", Ep = 1.6, Gamma = 0.15 },
  { type = "lorentz", f = [0.3], E0 = [5.5], Gamma = [0.8] },
]

[[layer]]
material = "ito"
thickness = "150 nm"
"""
    stack = parse_stack(text)
    np.testing.assert_allclose(stack.layers[0].material.index(WL), GENERAL.index(WL), rtol=1e-14)
    again = parse_stack(dump_stack(stack))
    np.testing.assert_array_equal(again.layers[0].material.index(WL), GENERAL.index(WL))
    assert parse_parameter(stack, "Ep_t2_1").coefficient == "Ep_t2"
    assert parse_parameter(stack, "f1_t3_1").coefficient == "f1_t3"
    for edit, message in (
            (lambda t: t.replace('type = "drude"', 'type = "sellmeier"'), "type must be one of"),
            (lambda t: t.replace(", Gamma = 0.15", ""), "Gamma"),
            (lambda t: t.replace("eps_inf = 2.1", "eps_inf = 2.1\nwidth = 1"),
             "unknown field 'width'"),
            (lambda t: t.replace("terms = [", "terms = []\nold = ["), "must be a list of tables")):
        with pytest.raises(StackError, match=message):
            parse_stack(edit(text))


@needs_fitting
def test_fit_of_a_general_oscillator_film():
    """A transparent conductor (Tauc-Lorentz edge plus free carriers) from R
    and T at normal incidence and psi/Delta at 65 degrees: thickness, the
    plasma energy, the damping and the gap come back within 3 sigma."""
    truth = Stack(lookup("air"), [Layer(GENERAL, 150.0)], lookup("BK7"))
    wl = np.arange(350.0, 1701.0, 10.0)
    data = synthetic_data(truth, ["R@0", "T@0", "psi@65", "delta@65"], wl,
                          {"R": 1e-3, "T": 1e-3, "psi": 0.03, "delta": 0.08}, seed=7)
    names = ["d1", "Ep_t2_1", "Gamma_t2_1", "Eg_t1_1"]
    start = with_values(truth, [parse_parameter(truth, n) for n in names],
                        [140.0, 1.4, 0.2, 3.2])
    res = fit(start, data, names)
    assert res.success and 0.6 < res.redchi < 1.5
    for name, true in zip(names, (150.0, 1.6, 0.15, 3.3)):
        assert abs(res.values[name] - true) < 3 * res.stderr[name], name


def every_parameter():
    models = [Bruggeman((A, C), (0.7, 0.3)), MaxwellGarnett((A, C, B), (0.6, 0.3, 0.1)),
              Looyenga((A, B), (0.5, 0.5)), Drude(1.0, 9.0, 0.1),
              Lorentz(2.0, (0.5, 0.2), (4.0, 6.0), (0.3, 0.5)),
              TaucLorentz(120.0, 3.6, 2.4, 1.6, 1.0),
              CodyLorentz(50.0, 3.8, 1.8, 1.9, 1.0, Et=2.4, Eu=0.1, eps_inf=1.5),
              GENERAL]
    return [(m, key) for m in models for key in m.parameters]


@pytest.mark.parametrize("mat, key", every_parameter(),
                         ids=lambda x: x if isinstance(x, str) else type(x).__name__)
def test_index_derivative_of_every_parameter_agrees_with_differences(mat, key):
    v = mat.parameters[key]
    h = 1e-5 * max(abs(v), 1e-2)
    fd = (mat.with_parameters({key: v + h}).index(WL)
          - mat.with_parameters({key: v - h}).index(WL)) / (2 * h)
    assert np.abs(mat.index_derivative(WL, key) - fd).max() <= 1e-7 * max(np.abs(fd).max(), 1e-6)


@pytest.mark.parametrize("name", ["fraction_1", "Eg_2", "E0_2", "eps_inf_2", "d1", "d2"])
def test_jacobian_of_new_parameters_against_central_differences(name):
    rough = Bruggeman((lookup("TiO2"), lookup("air")), (0.5, 0.5), name="rough")
    asi = TaucLorentz(120.0, 3.6, 2.4, 1.6, 1.0, name="a-Si")
    stack = Stack(lookup("air"), [Layer(rough, 12.0), Layer(asi, 60.0)], lookup("BK7"))
    qs = [parse_quantity(q) for q in ("R@0", "T@0", "psi@65", "delta@65")]
    p = parse_parameter(stack, name)
    _, jac = response(stack, qs, WL, [p])
    x = parameter_values(stack, [p])
    step = 1e-6 * max(abs(float(x[0])), 1e-2)
    up, _ = response(with_values(stack, [p], x + step), qs, WL, jacobian=False)
    down, _ = response(with_values(stack, [p], x - step), qs, WL, jacobian=False)
    fd = (up - down) / (2 * step)
    np.testing.assert_allclose(jac[..., 0], fd, rtol=1e-5, atol=1e-6 * np.abs(fd).max())


@needs_fitting
def test_fit_of_a_rough_film_recovers_thickness_and_void_fraction():
    """A TiO2 film under a Bruggeman roughness layer (TiO2 and voids) on
    glass, from R and T at normal incidence and R at 60 degrees (R and T at
    one angle alone leave the void fraction and the thicknesses nearly
    degenerate), with noise: thickness of both and the void fraction come
    back within three standard errors."""
    tio2 = lookup("TiO2")
    truth = Stack(lookup("air"), [Layer(Bruggeman((tio2, lookup("air")), (0.55, 0.45),
                                                  name="rough"), 15.0),
                                  Layer(tio2, 120.0)], lookup("BK7"))
    wl = np.arange(400.0, 901.0, 5.0)
    data = synthetic_data(truth, ["R@0", "T@0", "R@60"], wl, {"R": 0.001, "T": 0.001}, seed=5)
    start = with_values(truth, [parse_parameter(truth, n) for n in ("d1", "fraction_1", "d2")],
                        [10.0, 0.3, 110.0])
    res = fit(start, data, ["d1", "fraction_1", "d2"])
    assert res.success, res.message
    for name, true in (("d1", 15.0), ("fraction_1", 0.45), ("d2", 120.0)):
        assert abs(res.values[name] - true) < 3 * res.stderr[name], name
    assert 0.6 < res.redchi < 1.5


@needs_fitting
def test_fit_of_tauc_lorentz_from_ellipsometry_at_three_angles():
    asi = TaucLorentz(120.0, 3.6, 2.4, 1.6, 1.0, name="a-Si")
    truth = Stack(lookup("air"), [Layer(asi, 80.0)], lookup("BK7"))
    wl = np.arange(350.0, 901.0, 10.0)
    qs = [f"{q}@{a}" for a in (55, 65, 75) for q in ("psi", "delta")]
    data = synthetic_data(truth, qs, wl, {"psi": 0.02, "delta": 0.05}, seed=2)
    start = Stack(lookup("air"), [Layer(TaucLorentz(110.0, 3.5, 2.4, 1.45, 1.0, name="a-Si"),
                                        85.0)], lookup("BK7"))
    res = fit(start, data, ["d1", "A_1", "E0_1", "Eg_1"])
    assert res.success, res.message
    for name, true in (("d1", 80.0), ("A_1", 120.0), ("E0_1", 3.6), ("Eg_1", 1.6)):
        assert abs(res.values[name] - true) < 3 * res.stderr[name], name


def test_mixtures_in_stack_files_and_their_errors():
    text = """
[stack]
ambient = "air"
substrate = "BK7"
[materials.film]
type = "cauchy"
A = 2.0
[materials.rough]
type = "bruggeman"
materials = ["film", "air"]
fractions = [0.5, 0.5]
[materials.porous]
type = "maxwell_garnett"
materials = ["SiO2", "air"]
fractions = [0.8, 0.2]
[[layer]]
material = "rough"
thickness = 8
[[layer]]
material = "porous"
thickness = 100
"""
    stack = parse_stack(text)
    back = parse_stack(dump_stack(stack))
    for a, b in zip(stack.layers, back.layers):
        np.testing.assert_array_equal(a.material.index(WL), b.material.index(WL))
    with pytest.raises(StackError, match="fractions must lie in 0..1 and add up to 1"):
        parse_stack(text.replace("[0.8, 0.2]", "[0.8, 0.3]"))
    with pytest.raises(StackError, match="'unobtainium'"):
        parse_stack(text.replace('["SiO2", "air"]', '["unobtainium", "air"]'))
    with pytest.raises(MaterialError, match="no parameter 'fraction2'"):
        stack.layers[0].material.index_derivative(WL, "fraction2")


# ---- global search and uncertainties -------------------------------------------------


def thick_oxide():
    truth = Stack(lookup("air"), [Layer(lookup("SiO2"), 2000.0)], lookup("Si"))
    data = synthetic_data(truth, ["R@0"], np.arange(400.0, 901.0, 2.0), {"R": 0.002}, seed=3)
    start = Stack(lookup("air"), [Layer(lookup("SiO2"), 1400.0)], lookup("Si"))
    return data, start


@needs_fitting
@pytest.mark.parametrize("search", ["scan", "differential_evolution", "basinhopping"])
def test_global_search_finds_a_thick_film_where_levenberg_marquardt_alone_fails(search):
    """2 um of SiO2 on Si from a start 30 % off: chi^2 is periodic in the
    thickness, and the local fit stops in a wrong minimum."""
    data, start = thick_oxide()
    local = fit(start, data, ["d1"])
    assert abs(local.values["d1"] - 2000.0) > 100 and local.redchi > 100
    res = fit(start, data, ["d1"], search=search, search_bounds={"d1": (1000.0, 2600.0)},
              seed=0, ci=True)
    assert abs(res.values["d1"] - 2000.0) < 3 * res.stderr["d1"]
    assert 0.7 < res.redchi < 1.4 and res.search.startswith("global search")
    # One parameter: its profile interval is the standard error's (chi^2 is
    # near-parabolic at the minimum).
    lo, hi = res.intervals["d1"][1]
    assert (hi - lo) / 2 == pytest.approx(res.stderr["d1"], rel=0.05)


@needs_fitting
def test_profile_intervals_and_posterior_agree_with_the_covariance():
    """A well-posed fit (thickness and index of a film): the profile-likelihood
    1-sigma interval and the MCMC posterior's spread match the standard error."""
    film = Cauchy(1.46, 0.0035, name="film")
    truth = Stack(lookup("air"), [Layer(film, 250.0)], lookup("Si"))
    data = synthetic_data(truth, ["R@0", "psi@70", "delta@70"], np.arange(400.0, 801.0, 10.0),
                          {"R": 0.002, "psi": 0.05, "delta": 0.1}, seed=3)
    res = fit(truth, data, ["d1", "A_1"], ci=True,
              mcmc={"steps": 1500, "walkers": 16, "burn": 300}, seed=1)
    for name in ("d1", "A_1"):
        v, e = res.values[name], res.stderr[name]
        lo, hi = res.intervals[name][1]
        assert lo < v < hi and (hi - lo) / 2 == pytest.approx(e, rel=0.2)
        lo2, hi2 = res.intervals[name][2]
        assert lo2 < lo and hi < hi2
        post = res.posterior[name]
        assert np.std(post) == pytest.approx(e, rel=0.25)
        assert abs(np.median(post) - v) < 0.5 * e
    assert "posterior median" in res.summary() and "profile interval" in res.summary()


@needs_fitting
@pytest.mark.parametrize("kwargs, message", [
    ({"search": "annealing"}, "search must be one of"),
    ({"search": "scan", "search_vary": ["d1", "A_1"]}, "scans one parameter"),
    ({"search": "scan", "search_vary": ["d2"]}, "'d2' is not among the varied parameters"),
    ({"mcmc": {"steps": 10, "chains": 3}}, "mcmc: unknown settings"),
    ({"search": "scan", "search_vary": ["d1"], "search_bounds": {"d1": (5.0, 1.0)}},
     "needs finite low < high"),
])
def test_search_and_sampling_settings_are_checked(kwargs, message):
    film = Cauchy(1.46, 0.0035, name="film")
    stack = Stack(lookup("air"), [Layer(film, 250.0)], lookup("Si"))
    data = synthetic_data(stack, ["R@0"], np.arange(400.0, 801.0, 50.0), {"R": 0.002}, seed=3)
    with pytest.raises(ValueError, match=message):
        fit(stack, data, ["d1", "A_1"], **kwargs)


# ---- the measurement ------------------------------------------------------------------

from filmstack_tools.analysis.instrument import Instrument, depolarisation, measured  # noqa: E402

OXIDE = Stack(lookup("air"), [Layer(lookup("SiO2"), 1500.0)], lookup("Si"))
QS = [parse_quantity(q) for q in ("R@0", "T_s@30", "psi@70", "delta@70")]
GRID = np.arange(500.0, 701.0, 10.0)


@pytest.mark.parametrize("instrument", [Instrument(bandwidth_nm=1e-7),
                                        Instrument(angle_spread_deg=1e-7),
                                        Instrument(thickness_spread=1e-10),
                                        Instrument(resolving_power=1e12),
                                        Instrument(angle_spread_deg=1e-7, cone=True),
                                        Instrument(numerical_aperture=1e-9, spread="gaussian")],
                         ids=["slit", "angles", "thickness", "resolving power", "cone",
                              "aperture"])
def test_averaging_converges_to_the_ideal_as_its_width_vanishes(instrument):
    ideal, _ = response(OXIDE, QS, GRID, jacobian=False)
    got, _ = measured(OXIDE, QS, GRID, instrument, jacobian=False)
    np.testing.assert_allclose(got, ideal, rtol=0, atol=1e-7)
    assert Instrument().ideal and not instrument.ideal


def brute(stack, quantities, wl, offsets, weights, kind):
    """The average over a fine grid of the distribution, point by point."""
    weights = np.asarray(weights) / np.sum(weights)
    out = 0.0
    for o, w in zip(offsets, weights):
        if kind == "wavelength":
            v, _ = response(stack, quantities, wl + o, jacobian=False)
        elif kind == "angle":
            qs = [parse_quantity(f"{q.kind}{'_' + q.pol if q.pol else ''}@{q.angle + o}")
                  for q in quantities]
            v, _ = response(stack, qs, wl, jacobian=False)
        else:
            scaled = Stack(stack.ambient, [Layer(x.material, x.thickness_nm * (1 + o))
                                           for x in stack.layers], stack.substrate)
            v, _ = response(scaled, quantities, wl, jacobian=False)
        out = out + w * v
    return out


@pytest.mark.parametrize("instrument, kind, offsets, weights", [
    (Instrument(bandwidth_nm=4.0, nodes=12), "wavelength", np.linspace(-4, 4, 4001),
     1 - np.abs(np.linspace(-4, 4, 4001)) / 4),
    (Instrument(bandwidth_nm=3.0, slit="gaussian", nodes=16), "wavelength",
     np.linspace(-8, 8, 4001), np.exp(-0.5 * (np.linspace(-8, 8, 4001) / (3.0 / 2.3548)) ** 2)),
    (Instrument(angle_spread_deg=2.0, nodes=12), "angle", np.linspace(-2, 2, 2001),
     np.r_[0.5, np.ones(1999), 0.5]),
    (Instrument(thickness_spread=0.01, nodes=16), "thickness", np.linspace(-0.06, 0.06, 2001),
     np.exp(-0.5 * (np.linspace(-0.06, 0.06, 2001) / 0.01) ** 2)),
], ids=["triangular slit", "gaussian slit", "angle spread", "thickness spread"])
def test_averages_match_a_brute_force_average(instrument, kind, offsets, weights):
    qs = QS[:2]
    got, _ = measured(OXIDE, qs, GRID, instrument, jacobian=False)
    want = brute(OXIDE, qs, GRID, offsets, weights, kind)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


def _cone_by_vectors(stack, theta0, half_angle_deg, wl, t_points=1500, phi_points=48):
    """R for s and p input, psi and the Fourier coefficient beta (= C, the
    normalised M33) as a rotating-analyser ellipsometer (polariser at 45
    degrees) measures them under a uniformly
    filled cone, by brute force: a fine midpoint grid over the pupil, each
    ray's Jones matrix in the instrument's frame built from 3-D vectors (the
    instrument's s and p projected onto the ray's transverse plane)."""
    t = (np.arange(t_points) + 0.5) / t_points
    phi = (np.arange(phi_points) + 0.5) * 2 * np.pi / phi_points
    alpha = np.radians(half_angle_deg) * np.sqrt(t)
    a, p = [x.ravel() for x in np.meshgrid(alpha, phi, indexing="ij")]
    t0 = np.radians(theta0)
    k0, e1, y = np.array([np.sin(t0), 0, np.cos(t0)]), np.array([np.cos(t0), 0, -np.sin(t0)]), \
        np.array([0.0, 1.0, 0.0])
    k = (np.cos(a)[:, None] * k0 + np.sin(a)[:, None] * (np.cos(p)[:, None] * e1
                                                       + np.sin(p)[:, None] * y))
    kr = k * np.array([1.0, 1.0, -1.0])
    theta = np.degrees(np.arccos(k[:, 2]))
    amps = stack.amplitudes(wl, theta)
    rs, rp = amps["r_s"], amps["r_p"]                      # (W, rays)
    unit = lambda v: v / np.linalg.norm(v, axis=-1, keepdims=True)  # noqa: E731
    s_loc = unit(np.cross(np.array([0.0, 0.0, 1.0]), k))
    p_in, p_out = np.cross(s_loc, k), np.cross(s_loc, kr)
    es_in = unit(y - (k @ y)[:, None] * k)
    es_out = unit(y - (kr @ y)[:, None] * kr)
    ep_in, ep_out = np.cross(es_in, k), np.cross(es_out, kr)
    dot = lambda u, v: np.sum(u * v, axis=-1)  # noqa: E731

    def jones(e_out, e_in):
        return (dot(e_out, s_loc) * rs * dot(s_loc, e_in)
                + dot(e_out, p_out) * rp * dot(p_in, e_in))

    jss, jsp, jps, jpp = jones(es_out, es_in), jones(es_out, ep_in), jones(ep_out, es_in), \
        jones(ep_out, ep_in)
    R_s = (np.abs(jss) ** 2 + np.abs(jps) ** 2).mean(axis=1)
    R_p = (np.abs(jsp) ** 2 + np.abs(jpp) ** 2).mean(axis=1)
    # polariser at 45 degrees: E = J (1, 1) / sqrt(2); analyser at A from p:
    # I(A) = |E_p cos A + E_s sin A|^2 = I0 (1 + alpha cos 2A + beta sin 2A)
    Es, Ep = (jss + jsp) / np.sqrt(2), (jps + jpp) / np.sqrt(2)
    i0 = (np.abs(Ep) ** 2 + np.abs(Es) ** 2).mean(axis=1)
    alpha_ = (np.abs(Ep) ** 2 - np.abs(Es) ** 2).mean(axis=1) / i0
    beta = (2 * (Ep * Es.conj()).real).mean(axis=1) / i0
    psi = np.degrees(np.arctan(np.sqrt((1 + alpha_) / (1 - alpha_))))
    return R_s, R_p, psi, beta


@pytest.mark.parametrize("theta0", [65.0, -40.0, 0.0])
def test_a_cone_of_incidence_matches_its_brute_force_average(theta0):
    """Out of the plane of incidence the rays' s and p are rotated against
    the instrument's: R for s input takes some of R_p, and psi/Delta move.
    The quadrature (7 x 14 rays) against 72,000 rays built from vectors, and
    what a rotating-analyser ellipsometer would report from them."""
    inst = Instrument(angle_spread_deg=4.0, cone=True)
    qs = [parse_quantity(f"{q}@{theta0:g}") for q in ("R_s", "R_p", "psi", "delta")]
    got, _ = measured(OXIDE, qs, GRID, inst, jacobian=False)
    R_s, R_p, psi, beta = _cone_by_vectors(OXIDE, theta0, 4.0, GRID)
    np.testing.assert_allclose(got[0], R_s, atol=1e-6)
    np.testing.assert_allclose(got[1], R_p, atol=1e-6)
    if theta0:
        np.testing.assert_allclose(got[2], psi, atol=1e-5)
        # beta = C = (1 - depolarisation) sin(2 psi) cos(Delta): the light is
        # partly depolarised, so a rotating analyser's cos(Delta) = C /
        # sqrt(1 - N^2) is not the Delta reported (that of N, C, S)
        depol = depolarisation(OXIDE, theta0, GRID, inst)
        assert depol.max() > 1e-3
        c = (1 - depol) * np.sin(np.radians(2 * got[2])) * np.cos(np.radians(got[3]))
        np.testing.assert_allclose(c, beta, atol=1e-6)
    # the rotation matters: the in-plane model of the same spread differs
    flat, _ = measured(OXIDE, qs, GRID, Instrument(angle_spread_deg=4.0), jacobian=False)
    assert np.abs(flat[0] - got[0]).max() > 1e-4


def test_numerical_aperture_and_a_gaussian_cone():
    na = Instrument(numerical_aperture=np.sin(np.radians(3.0)))
    same = Instrument(angle_spread_deg=3.0, cone=True)
    a, _ = measured(OXIDE, QS, GRID, na, jacobian=False)
    b, _ = measured(OXIDE, QS, GRID, same, jacobian=False)
    np.testing.assert_allclose(a, b, rtol=1e-12)
    # a Gaussian cone of small width: the second moment is what counts, so
    # it matches a uniform cone of the same mean-square angle (half-angle
    # sqrt(2) sigma... for the pupil's two axes: <alpha^2> = 2 sigma^2 = a^2 / 2)
    g, _ = measured(OXIDE, QS, GRID, Instrument(angle_spread_deg=0.05, cone=True,
                                                spread="gaussian", nodes=12), jacobian=False)
    u, _ = measured(OXIDE, QS, GRID, Instrument(angle_spread_deg=0.1, cone=True, nodes=12),
                    jacobian=False)
    ideal, _ = response(OXIDE, QS, GRID, jacobian=False)
    assert np.abs(g - u).max() < 0.05 * np.abs(u - ideal).max()
    with pytest.raises(ValueError, match="not both"):
        Instrument(angle_spread_deg=1.0, numerical_aperture=0.1)


def test_psi_delta_average_the_polarisation_sums_and_depolarise():
    inst = Instrument(bandwidth_nm=4.0, nodes=10)
    got, _ = measured(OXIDE, QS[2:], GRID, inst, jacobian=False)
    off, w = inst.wavelength_nodes(GRID)
    amps = [OXIDE.amplitudes(GRID + off[:, i], [70.0]) for i in range(off.shape[1])]
    sss = sum(wi * np.abs(a["r_s"][:, 0]) ** 2 for wi, a in zip(w, amps))
    spp = sum(wi * np.abs(a["r_p"][:, 0]) ** 2 for wi, a in zip(w, amps))
    sps = sum(wi * a["r_p"][:, 0] * np.conj(a["r_s"][:, 0]) for wi, a in zip(w, amps))
    np.testing.assert_allclose(got[0], np.degrees(np.arctan(np.sqrt(spp / sss))), atol=1e-10)
    np.testing.assert_allclose(got[1], np.degrees(np.angle(sps)), atol=1e-9)
    mean_psi = sum(wi * np.degrees(np.arctan(np.abs(a["r_p"][:, 0] / a["r_s"][:, 0])))
                   for wi, a in zip(w, amps))
    assert np.abs(got[0] - mean_psi).max() > 1e-3  # not the mean of psi
    assert depolarisation(OXIDE, 70.0, GRID, inst).max() > 0.01
    assert depolarisation(OXIDE, 70.0, GRID, Instrument()).max() < 1e-12


def test_back_side_reflection_of_a_finite_substrate():
    slab = Stack(lookup("air"), [Layer(lookup("MgF2"), 100.0),
                                 Layer(lookup("BK7"), 1e6, coherent=False)], lookup("air"))
    front = Stack(lookup("air"), [Layer(lookup("MgF2"), 100.0)], lookup("BK7"))
    qs = [parse_quantity("R@0"), parse_quantity("T@0")]
    full, _ = response(slab, qs, GRID, jacobian=False)
    only_front, _ = response(front, qs, GRID, jacobian=False)
    for c in (0.0, 0.3, 1.0):
        got, _ = measured(slab, qs, GRID, Instrument(backside=c), jacobian=False)
        np.testing.assert_allclose(got[0], only_front[0] + c * (full[0] - only_front[0]),
                                   rtol=1e-13)
        np.testing.assert_array_equal(got[1], full[1])
    with pytest.raises(StackError, match="finite substrate as the stack's last layer"):
        measured(front, qs, GRID, Instrument(backside=0.5), jacobian=False)
    with pytest.raises(StackError, match="depolarises"):
        measured(slab, [parse_quantity("psi@70")], GRID, Instrument(backside=0.5))


@pytest.mark.parametrize("name", ["d1", "A_1"])
@pytest.mark.parametrize("cone", [False, True], ids=["in-plane", "cone"])
def test_jacobian_of_the_measured_spectra(name, cone):
    film = Cauchy(1.46, 0.0035, name="film")
    stack = Stack(lookup("air"), [Layer(film, 900.0)], lookup("Si"))
    inst = Instrument(bandwidth_nm=3.0, angle_spread_deg=1.0, thickness_spread=0.01, nodes=5,
                      cone=cone)
    p = parse_parameter(stack, name)
    _, jac = measured(stack, QS, GRID, inst, [p])
    x = parameter_values(stack, [p])
    h = 1e-4 if name == "d1" else 1e-7
    up, _ = measured(with_values(stack, [p], x + h), QS, GRID, inst, jacobian=False)
    down, _ = measured(with_values(stack, [p], x - h), QS, GRID, inst, jacobian=False)
    fd = (up - down) / (2 * h)
    np.testing.assert_allclose(jac[..., 0], fd, rtol=1e-5, atol=1e-6 * np.abs(fd).max())


@needs_fitting
def test_a_fit_with_the_instrument_recovers_what_the_ideal_model_cannot():
    """psi/Delta of a 3 um oxide measured with a 4 nm slit: fitted with the
    instrument the thickness comes back with chi^2 near 1; the ideal model
    cannot describe the data."""
    truth = Stack(lookup("air"), [Layer(lookup("SiO2"), 3000.0)], lookup("Si"))
    inst = Instrument(bandwidth_nm=4.0, nodes=9)
    data = synthetic_data(truth, ["psi@70", "delta@70"], np.arange(450.0, 801.0, 5.0),
                          {"psi": 0.05, "delta": 0.1}, seed=4, instrument=inst)
    start = Stack(lookup("air"), [Layer(lookup("SiO2"), 2995.0)], lookup("Si"))
    res = fit(start, data, ["d1"], instrument=inst)
    assert abs(res.values["d1"] - 3000.0) < 3 * res.stderr["d1"] and res.redchi < 1.6
    assert fit(start, data, ["d1"]).redchi > 10 * res.redchi


@pytest.mark.parametrize("kwargs, message", [
    ({"bandwidth_nm": -1.0}, "bandwidth_nm must be finite and >= 0"),
    ({"bandwidth_nm": 1.0, "resolving_power": 100.0}, "not both"),
    ({"slit": "square"}, "slit must be"),
    ({"backside": 1.5}, "backside must lie within 0..1"),
    ({"nodes": 0}, "nodes must lie within"),
])
def test_instrument_settings_are_checked(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Instrument(**kwargs)


# ---- ellipsometry data in exchange layouts ------------------------------------------

from filmstack_tools import load_ellipsometry  # noqa: E402
from filmstack_tools.characterisation.exchange import parse_ellipsometry  # noqa: E402
from filmstack_tools import DataError  # noqa: E402


def ellipsometry_truth():
    stack = Stack(lookup("air"), [Layer(lookup("SiO2"), 104.3)], lookup("Si"))
    wl = np.arange(400.0, 801.0, 20.0)
    data = synthetic_data(stack, ["psi@65", "delta@65", "psi@75", "delta@75"], wl,
                          {"psi": 0.02, "delta": 0.05}, seed=9)
    return stack, wl, data


@needs_fitting
@pytest.mark.parametrize("layout", ["long", "long-energy", "blocks"])
def test_exchange_layouts_read_back_the_same_data(tmp_path, layout):
    """Files written in each layout (rows shuffled, errors per point) read
    back to the values and sigmas they were written from, and fit."""
    stack, wl, data = ellipsometry_truth()
    rng = np.random.default_rng(0)
    lines = []
    for a in (65.0, 75.0):
        psi, delta = data.values[parse_quantity(f"psi@{a:g}")], \
            data.values[parse_quantity(f"delta@{a:g}")]
        rows = [(w, a, p, d, 0.02, 0.05) for w, p, d in zip(wl, psi, delta)]
        if layout == "blocks":
            lines.append(f"angle = {a:g}")
            lines += [f"{float(w)!r} {float(p)!r} {float(d)!r} {ep} {ed}"
                      for w, _, p, d, ep, ed in rows]
            lines.append("")
        else:
            lines += [(f"{1239.841984 / float(w)!r}" if layout == "long-energy" else
                       f"{float(w)!r}") + f",{a:g},{float(p)!r},{float(d)!r},{ep},{ed}"
                      for w, a, p, d, ep, ed in rows]
    if layout != "blocks":
        lines = list(rng.permutation(lines))
        head = "energy" if layout == "long-energy" else "wavelength"
        lines.insert(0, f"{head},angle,psi,delta,psi_err,delta_err")
    path = tmp_path / "scan.dat"
    path.write_text("# exported by an ellipsometer\n" + "\n".join(lines) + "\n")
    got = load_ellipsometry(path)
    np.testing.assert_allclose(got.wavelength_nm, wl, rtol=1e-12)
    for q, v in data.values.items():
        np.testing.assert_allclose(got.values[q], v, rtol=1e-12)
        np.testing.assert_allclose(got.sigma[q], 0.02 if q.kind == "psi" else 0.05)
    start = Stack(lookup("air"), [Layer(lookup("SiO2"), 95.0)], lookup("Si"))
    res = fit(start, got, ["d1"])
    assert abs(res.values["d1"] - 104.3) < 3 * res.stderr["d1"]


@pytest.mark.parametrize("text, message", [
    ("wavelength,psi,delta\n500,30,100\n", "must name wavelength"),
    ("wavelength angle psi delta\n500 65 30\n", ":2: 3 values for 4 columns"),
    ("wavelength angle psi delta\n500 65 30 x\n", ":2: delta 'x' is not a number"),
    ("wavelength angle psi delta\n500 65 30 100\n500 65 31 101\n", "given twice"),
    ("wavelength angle psi delta\n500 65 30 100\n600 75 31 101\n",
     "every angle must cover the same ones"),
    ("500 30 100\n", ":1: a data row before the first 'angle =' line"),
    ("angle = 95\n500 30 100\n", "outside -90..90"),
    ("angle = 65\n500 30 100 0.1\n", "expected wavelength, psi, delta"),
    ("angle = 65\n500 30 100 0.1 0.2\n600 31 101\n", "some rows have errors"),
])
def test_exchange_files_that_cannot_be_used_name_the_line(text, message):
    layout = "long" if text.startswith("wavelength") else "blocks"
    with pytest.raises(DataError, match=message):
        parse_ellipsometry(text, "scan.dat", layout)


# ---- joint fits ---------------------------------------------------------------------------

from filmstack_tools.characterisation.data import data_to_csv  # noqa: E402
from filmstack_tools.apps.joint import main as joint_main  # noqa: E402
from filmstack_tools.characterisation.joint import Sample, fit_joint, load_joint  # noqa: E402
from filmstack_tools.materials import Sellmeier  # noqa: E402
from filmstack_tools.stack import load_stack  # noqa: E402


def _oxide(b1, d, substrate="Si", cap=None):
    silica = lookup("SiO2")
    film = Sellmeier(A=silica.A, B=(b1, *silica.B[1:]), C=silica.C, name="oxide")
    layers = ([Layer(cap, 40.0)] if cap is not None else []) + [Layer(film, d)]
    return Stack(lookup("air"), layers, lookup(substrate))


THICKNESSES = (60.0, 250.0, 900.0)


def _series(truth_b1=0.6962, start_b1=0.66, shift=6.0):
    """Three oxides on silicon, psi/Delta at 70 degrees and R at normal
    incidence with noise, started off in B1 and in every thickness."""
    wl = np.arange(400.0, 901.0, 10.0)
    return [Sample(f"t{int(d)}", _oxide(start_b1, d + shift),
                   synthetic_data(_oxide(truth_b1, d), ["psi@70", "delta@70", "R@0"], wl,
                                  {"psi": 0.03, "delta": 0.06, "R": 0.001}, seed=i),
                   vary=["d1"])
            for i, d in enumerate(THICKNESSES)]


@needs_fitting
def test_joint_fit_of_a_thickness_series_sharing_one_sellmeier():
    res = fit_joint(_series(), shared=["B1_1"], ci=True)
    assert res.success and 0.6 < res.redchi < 1.5
    assert abs(res.values["B1_1"] - 0.6962) < 3 * res.stderr["B1_1"]
    # a well-posed fit: the profile intervals agree with the standard errors
    for name, v in res.values.items():
        lo, hi = res.intervals[name][1]
        assert lo < v < hi and 0.7 < (hi - lo) / (2 * res.stderr[name]) < 1.3, name
    assert "profile interval" in res.summary()
    for d in THICKNESSES:
        name = f"t{int(d)}.d1"
        assert abs(res.values[name] - d) < 3 * res.stderr[name], name
        assert res.stacks[f"t{int(d)}"].layers[0].thickness_nm == res.values[name]
    # every data set's chi^2 is reported and they add up to the total
    assert len(res.contributions) == 3
    assert sum(c for c, _ in res.contributions.values()) == pytest.approx(res.chisqr, rel=1e-9)
    assert sum(n for _, n in res.contributions.values()) == res.ndata
    # the thin film alone cannot separate index and thickness as well as the series
    alone = fit(_series()[0].stack, _series()[0].datasets[0], ["d1", "B1_1"])
    assert res.stderr["B1_1"] < 0.5 * alone.stderr["B1_1"]
    assert "B1_1" in res.summary() and "t60/synthetic" in res.summary()


@needs_fitting
def test_joint_fit_maps_a_shared_parameter_onto_another_film_number():
    """The same film on silicon (film 1), measured with a 3 nm slit, and
    capped on glass (film 2)."""
    wl = np.arange(400.0, 901.0, 10.0)
    cap = Constant(1.38, name="cap")
    slit = Instrument(bandwidth_nm=3.0)
    bare = Sample("bare", _oxide(0.67, 1205.0), synthetic_data(
        _oxide(0.6962, 1200.0), ["psi@65"], wl, {"psi": 0.03}, seed=1, instrument=slit),
        vary=["d1"], instrument=slit)
    capped = Sample("capped", _oxide(0.67, 500.0, "BK7", cap), synthetic_data(
        _oxide(0.6962, 500.0, "BK7", cap), ["R@0", "T@0"], wl, {"R": 5e-4, "T": 5e-4}, seed=2),
        vary=["d2"], alias={"B1_1": "B1_2"})
    res = fit_joint([bare, capped], shared=["B1_1"])
    assert abs(res.values["B1_1"] - 0.6962) < 3 * res.stderr["B1_1"]
    assert abs(res.values["bare.d1"] - 1200.0) < 3 * res.stderr["bare.d1"]
    assert 0.6 < res.redchi < 1.5
    assert res.stacks["capped"].layers[1].material.B[0] == res.values["B1_1"]
    assert res.stacks["capped"].layers[0].material.name == "cap"


@needs_fitting
def test_joint_description_file_and_command(tmp_path):
    series = _series()
    for s in series:
        (tmp_path / f"{s.name}.toml").write_text(dump_stack(s.stack))
        (tmp_path / f"{s.name}.csv").write_text(data_to_csv(s.datasets[0]))
    rows = "".join(f'[[sample]]\nname = "{s.name}"\nstack = "{s.name}.toml"\n'
                   f'data = ["{s.name}.csv"]\nvary = ["d1"]\n\n' for s in series)
    desc = tmp_path / "joint.toml"
    desc.write_text('shared = ["B1_1"]\n[bounds]\nB1_1 = [0.5, 0.9]\n\n' + rows)
    samples, shared, bounds = load_joint(desc)
    assert [s.name for s in samples] == ["t60", "t250", "t900"] and bounds == {"B1_1": (0.5, 0.9)}
    out = tmp_path / "out" / "j"
    assert joint_main([str(desc), "--out", str(out), "--no-plot"]) == 0
    fitted = load_stack(tmp_path / "out" / "j_t900_stack.toml")
    assert abs(fitted.layers[0].thickness_nm - 900.0) < 1.0
    assert "chi^2 by data set" in (tmp_path / "out" / "j_report.txt").read_text()
    # filmstack-fit given the description alone runs the same joint fit
    from filmstack_tools.apps.fit import main as fit_main

    assert fit_main([str(desc), "--out", str(tmp_path / "again"), "--no-plot"]) == 0
    assert (tmp_path / "again_t60_stack.toml").exists()
    with pytest.raises(SystemExit):
        fit_main([str(tmp_path / "t60.toml"), str(tmp_path / "t60.csv")])


def test_the_shipped_joint_example_reads_both_layouts():
    root = __import__("pathlib").Path(__file__).resolve().parents[3]
    samples, shared, _ = load_joint(root / "examples/fit/joint/joint.toml")
    assert shared == ["B1_1"] and [s.name for s in samples] == ["t60", "t250", "t900"]
    for s in samples:
        csv, blocks = s.datasets
        assert [q.label for q in csv.values] == ["R_avg@0"]
        assert sorted(q.label for q in blocks.values) == ["delta@65", "delta@75", "psi@65",
                                                          "psi@75"]
        assert set(blocks.sigma) == set(blocks.values)


@needs_fitting
@pytest.mark.parametrize("edit, message", [
    (lambda t: t.replace('data = ["t60.csv"]\n', ""), "sample 1: missing 'data'"),
    (lambda t: t.replace('name = "t60"', 'name = "../t60"'), "letters, digits"),
    (lambda t: t.replace('"B1_1"]', '"B9_1"]'), "sample 't60': parameter 'B9_1'"),
    (lambda t: t.replace("t60.csv", "nowhere.csv"), "sample 't60'"),
    (lambda t: t.replace("[bounds]", "[bounds]\nd7 = [0, 1]"), "bounds for 'd7'"),
    (lambda t: t.replace('name = "t250"', 'name = "t60"'), "same name"),
    (lambda t: t + "colour = 1\n", "unknown key 'colour'"),
])
def test_joint_descriptions_that_cannot_be_used_are_refused(tmp_path, capsys, edit, message):
    oxide = _oxide(0.6962, 60.0)
    (tmp_path / "s.toml").write_text(dump_stack(oxide))
    (tmp_path / "t60.csv").write_text(data_to_csv(synthetic_data(oxide, ["R@0"], [500.0, 600.0])))
    text = ('shared = ["B1_1"]\n[bounds]\n\n'
            '[[sample]]\nname = "t60"\nstack = "s.toml"\ndata = ["t60.csv"]\nvary = ["d1"]\n\n'
            '[[sample]]\nname = "t250"\nstack = "s.toml"\ndata = "t60.csv"\n')
    desc = tmp_path / "joint.toml"
    desc.write_text(edit(text))
    assert joint_main([str(desc), "--no-plot", "--out", str(tmp_path / "o")]) == 2
    assert message in capsys.readouterr().err


@needs_fitting
def test_thickness_spread_is_a_fit_variable():
    """A 1.5 um oxide whose thickness varies by 2 % over the spot: psi/Delta's
    fringes lose contrast. Fitting the spread with the thickness recovers
    both (from the default start of 1 %); without it chi^2 is far worse."""
    truth = Stack(lookup("air"), [Layer(lookup("SiO2"), 1500.0)], lookup("Si"))
    inst = Instrument(thickness_spread=0.02, nodes=9)
    data = synthetic_data(truth, ["psi@70", "delta@70", "R@0"], np.arange(450.0, 851.0, 4.0),
                          {"psi": 0.05, "delta": 0.1, "R": 1e-3}, seed=8, instrument=inst)
    start = Stack(lookup("air"), [Layer(lookup("SiO2"), 1497.0)], lookup("Si"))
    res = fit(start, data, ["d1", "thickness_spread"], instrument=Instrument(nodes=9))
    assert res.success and 0.6 < res.redchi < 1.5
    for name, true in (("d1", 1500.0), ("thickness_spread", 0.02)):
        assert abs(res.values[name] - true) < 3 * res.stderr[name], name
    assert fit(start, data, ["d1"]).redchi > 10 * res.redchi
    with pytest.raises(ValueError, match="besides thickness_spread"):
        fit(start, data, ["thickness_spread"], search="scan")
