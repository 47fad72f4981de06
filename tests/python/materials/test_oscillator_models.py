"""The dispersion models ellipsometry software fits: every oscillator's eps1
against an adaptive Kramers-Kronig integral of its eps2 to infinity, closed
forms at chosen energies against independent evaluations, parameter and
wavelength derivatives against differences, and fits that recover the
parameters from synthetic psi/Delta."""

import mpmath as mp
import numpy as np
import pytest
from optional import needs_fitting

from filmstack_tools import (Cauchy, CauchyUrbach, CodyLorentz, Drude, Gaussian, GeneralOscillator,
                             Layer, Lorentz, Pole, Stack, Tanguy, TaucLorentz, lookup,
                             synthetic_data)
from filmstack_tools.materials.oscillators import HC_EV_NM, dawson, digamma

CAUSAL = {
    "drude": Drude(eps_inf=1.0, Ep=8.9, Gamma=0.3),
    "lorentz": Lorentz(eps_inf=2.0, f=(0.05, 0.3), E0=(2.3, 5.0), Gamma=(0.1, 0.4)),
    "tauc-lorentz": TaucLorentz(A=120.0, E0=3.6, C=2.4, Eg=1.6, eps_inf=1.0),
    "cody-lorentz": CodyLorentz(A=50.0, E0=3.8, Gamma=1.8, Eg=2.9, Ep=1.0, Et=2.4, Eu=0.05),
    "cody-lorentz, no tail": CodyLorentz(A=80.0, E0=4.2, Gamma=2.5, Eg=1.7, Ep=1.3),
    "gaussian": Gaussian(A=2.0, E0=4.0, Br=1.0, eps_inf=2.0),
    "gaussian, broad and low": Gaussian(A=0.7, E0=0.8, Br=2.5, eps_inf=1.0),
    "tanguy": Tanguy(A=5.0, R=0.02, Eg=1.5, Gamma=0.02, eps_inf=1.0),
}
ENERGIES = np.array([0.4, 1.2, 1.49, 1.6, 2.4, 2.9, 3.7, 5.5, 9.0])


def kk_reference(model, E):
    """(2 / pi) P int_0^inf x eps2(x) / (x^2 - E^2) dx by adaptive quadrature:
    the pole by a Cauchy weight on the piece that holds it, the pieces split
    at the model's kinks, the last one to infinity."""
    integrate = pytest.importorskip("scipy.integrate")
    of_x = getattr(model, "eps2", None) or (lambda x: model.eps(x).imag)
    eps2 = lambda x: float(of_x(np.array([x]))[0])  # noqa: E731
    kinks = [getattr(model, k, None) for k in ("Eg", "Et", "E0")]
    edges = sorted({1e-12, 60.0, *[k for k in kinks if isinstance(k, float) and 0 < k < 60
                                 and abs(k - E) > 1e-3]})
    total = 0.0
    opts = dict(limit=500, epsabs=1e-13, epsrel=1e-13)
    for a, b in zip(edges, edges[1:]):
        if a < E < b:
            total += integrate.quad(lambda x: x * eps2(x) / (x + E), a, b, weight="cauchy",
                                    wvar=E, **opts)[0]
        else:
            total += integrate.quad(lambda x: x * eps2(x) / (x * x - E * E), a, b, **opts)[0]
    total += integrate.quad(lambda x: x * eps2(x) / (x * x - E * E), 60.0, np.inf, **opts)[0]
    return 2 / np.pi * total


@pytest.mark.parametrize("name", list(CAUSAL))
def test_eps1_is_the_kramers_kronig_transform_of_eps2(name):
    model = CAUSAL[name]
    got = model.eps(ENERGIES).real - model.eps_inf
    want = np.array([kk_reference(model, e) for e in ENERGIES])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-8)


def test_closed_forms_at_chosen_energies():
    mp.mp.dps = 30
    # Dawson's integral and the digamma function against mpmath.
    for x in (-6.0, -0.3, 0.0, 0.7, 2.5, 9.0):
        want = float(mp.exp(-x * x) * mp.quad(lambda t: mp.exp(t * t), [0, x]))
        assert abs(dawson(x) - want) < 1e-15 * max(1.0, abs(want))
    for z in (0.05 + 0.01j, 1.3 - 2.0j, 7.0 + 0.5j, 25.0 + 3.0j):
        assert abs(digamma(z) - complex(mp.digamma(z))) < 1e-14 * abs(complex(mp.digamma(z)))
    # A Gaussian peaks at A at E0 (less its mirror image at -E0).
    g = Gaussian(A=2.0, E0=4.0, Br=1.0, eps_inf=2.0)
    s = 1.0 / (2 * np.sqrt(np.log(2)))
    assert g.eps(np.array([4.0]))[0].imag == pytest.approx(2.0 * (1 - np.exp(-(8 / s) ** 2)),
                                                             rel=1e-15)
    assert g.eps(np.array([4.5]))[0].imag == pytest.approx(1.0, abs=1e-12)  # half maximum
    # A pole is lossless; the infrared pole is -A / E^2.
    p = Pole(A=60.0, E0=11.0, eps_inf=1.2)
    np.testing.assert_allclose(p.eps(np.array([2.0])), [1.2 + 60.0 / (121.0 - 4.0)], rtol=1e-15)
    assert Pole(A=0.5, E0=0.0, eps_inf=3.0).eps(np.array([0.5]))[0] == 3.0 - 2.0
    # Tanguy's form, term by term in mpmath.
    t = Tanguy(A=5.0, R=0.02, Eg=1.5, Gamma=0.02, eps_inf=1.0)
    for E in (0.9, 1.48, 2.2):
        z = mp.mpc(E, 0.02)
        xi = lambda w: mp.sqrt(mp.mpf("0.02") / (mp.mpf("1.5") - w))  # noqa: E731
        g_ = lambda v: 2 * mp.log(v) - 2 * mp.pi * mp.cot(mp.pi * v) - 2 * mp.digamma(v) - 1 / v  # noqa: E731
        want = 1 + 5 * mp.sqrt(mp.mpf("0.02")) / z**2 * (g_(xi(z)) + g_(xi(-z)) - 2 * g_(xi(0)))
        assert abs(t.eps(np.array([E]))[0] - complex(want)) < 1e-12 * abs(complex(want))
    # Cauchy's extinction terms and the Urbach edge.
    assert Cauchy(1.5, k=0.001, k1=0.002, k2=0.003).index([1000.0])[0] == 1.5 + 0.006j
    cu = CauchyUrbach(A=1.9, B=0.02, Ak=0.01, Bk=5.0, Eb=3.5)
    assert cu.index([HC_EV_NM / 3.5])[0].imag == pytest.approx(0.01, rel=1e-14)
    assert cu.index([HC_EV_NM / 3.3])[0].imag == pytest.approx(0.01 * np.exp(-1.0), rel=1e-13)


MODELS = {
    "gaussian": Gaussian(A=2.0, E0=4.0, Br=1.0, eps_inf=2.0),
    "pole": Pole(A=60.0, E0=11.0, eps_inf=1.2),
    "tanguy": Tanguy(A=5.0, R=0.02, Eg=1.5, Gamma=0.02, eps_inf=2.5),
    "cauchy": Cauchy(1.6, 0.01, 1e-4, k=0.001, k1=0.002, k2=1e-4),
    "cauchy-urbach": CauchyUrbach(A=1.9, B=0.02, C=1e-4, Ak=0.01, Bk=5.0, Eb=3.5),
    "general": GeneralOscillator(2.0, (Gaussian(A=1.0, E0=4.5, Br=0.8, eps_inf=0.0),
                                       Pole(A=40.0, E0=10.0, eps_inf=0.0),
                                       Tanguy(A=3.0, R=0.02, Eg=1.5, Gamma=0.03, eps_inf=0.0))),
}
WL = np.array([300.0, 420.0, 560.0, 830.0, 1300.0])


@pytest.mark.parametrize("name", list(MODELS))
def test_parameter_and_wavelength_derivatives_against_differences(name):
    """Closed forms to 1e-6. Tanguy's derivatives are themselves differences
    (no closed form): by its parameters of step 1e-5, by the wavelength the
    generic five-point stencil of step 1e-3 of the wavelength, coarse beside
    its exciton lines (0.02 eV wide here): 1e-3."""
    model = MODELS[name]
    rtol = 1e-3 if name in ("tanguy", "general") else 1e-6
    for key, value in model.parameters.items():
        h = 1e-5 * max(abs(value), 1e-2)
        up = model.with_parameters({key: value + h}).index(WL)
        dn = model.with_parameters({key: value - h}).index(WL)
        np.testing.assert_allclose(model.index_derivative(WL, key), (up - dn) / (2 * h),
                                   rtol=rtol, atol=1e-8, err_msg=f"{name} d/d{key}")
    n, d1, d2 = model.dispersion(WL)
    h = 1e-3
    plus, minus = model.index(WL + h), model.index(WL - h)
    np.testing.assert_allclose(d1, (plus - minus) / (2 * h), rtol=rtol, atol=1e-10)
    np.testing.assert_allclose(d2, (plus - 2 * n + minus) / h**2, rtol=100 * rtol, atol=1e-9)


@needs_fitting
@pytest.mark.parametrize("film, start", [
    (GeneralOscillator(2.1, (Gaussian(A=1.2, E0=4.3, Br=0.9, eps_inf=0.0),
                             Pole(A=30.0, E0=9.0, eps_inf=0.0)), name="film"),
     {"A_t1": 1.0, "E0_t1": 4.1}),
    (CauchyUrbach(A=1.95, B=0.015, Ak=0.02, Bk=4.0, Eb=3.6, name="film"), {"A": 1.9, "Ak": 0.03}),
    (Cauchy(1.7, 0.01, k=0.001, k1=0.003, name="film"), {"A": 1.65, "k1": 0.001}),
    (Tanguy(A=4.0, R=0.03, Eg=2.2, Gamma=0.05, eps_inf=2.2, name="film"), {"A": 3.5, "Eg": 2.15}),
], ids=["gaussian+pole", "cauchy-urbach", "cauchy-k", "tanguy"])
def test_a_fit_recovers_the_parameters_from_synthetic_psi_delta(film, start):
    """80 nm of the film on silicon, psi/Delta at 65 and 75 degrees with
    noise; the fit starts off in the thickness and two of the model's
    parameters (named <parameter>_1 for film 1)."""
    from filmstack_tools import fit

    truth = Stack(lookup("air"), [Layer(film, 80.0)], lookup("Si"))
    wl = np.linspace(300.0, 900.0, 61)
    data = synthetic_data(truth, ["psi@65", "delta@65", "psi@75", "delta@75"], wl,
                          {"psi": 0.01, "delta": 0.02}, seed=3)
    first = Stack(lookup("air"), [Layer(film.with_parameters(start), 76.0)], lookup("Si"))
    res = fit(first, data, ["d1", *(f"{k}_1" for k in start)])
    want = {"d1": 80.0, **{f"{k}_1": film.parameters[k] for k in start}}
    for k, v in want.items():
        assert abs(res.values[k] - v) < 4 * res.stderr[k], (k, res.values[k], v, res.stderr[k])
