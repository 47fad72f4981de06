"""Inside the stack: amplitudes, ellipsometry, absorption per layer, fields."""

import cmath
import math

import numpy as np
import pytest

import filmstack
import numpy_inside
from conftest import TOL, index_matrix
from filmstack_tools import absorption, amplitudes, ellipsometry, field

WL = np.array([450.0, 532.0, 633.0, 800.0])
ANGLES = np.array([0.0, 25.0, 50.0, 75.0, 89.0])


def random_stack(rng, layers, lossy=True, entry=1.0):
    """Entry medium, `layers` films, absorbing exit."""
    films = rng.uniform(1.3, 2.6, layers) + 1j * (rng.uniform(0, 0.3, layers) if lossy else 0)
    exit_n = rng.uniform(1.4, 4.0) + 1j * rng.uniform(0, 1.0)
    n = np.array([entry, *films, exit_n])
    d = [0.0, *rng.uniform(5, 300, layers), 0.0]
    return n, d


# ---- amplitudes ------------------------------------------------------------------------


def test_amplitudes_reproduce_r_and_t_of_the_module(rng, core):
    for _ in range(5):
        n, d = random_stack(rng, 6)
        nm = index_matrix(n, WL)
        a = amplitudes(nm, d, ANGLES, WL)
        rt = core.calc_coherent(nm, d, ANGLES, WL)
        assert a["r_s"].dtype == np.complex128 and a["r_s"].shape == (len(WL), len(ANGLES))
        th = np.deg2rad(ANGLES)
        q0 = n[0] * np.cos(th)
        qe = numpy_inside._kz(n[-1], n[0] * np.sin(th))
        ce = qe / n[-1]
        Ts = abs(a["t_s"]) ** 2 * qe.real / q0.real
        Tp = abs(a["t_p"]) ** 2 * (n[-1] * np.conj(ce)).real / (n[0] * np.cos(th)).real
        np.testing.assert_allclose(abs(a["r_s"]) ** 2, rt["R_s"], rtol=0, atol=1e-14)
        np.testing.assert_allclose(abs(a["r_p"]) ** 2, rt["R_p"], rtol=0, atol=1e-14)
        np.testing.assert_allclose(Ts, rt["T_s"], rtol=0, atol=1e-14)
        np.testing.assert_allclose(Tp, rt["T_p"], rtol=0, atol=1e-14)


def test_fresnel_amplitudes_including_total_internal_reflection():
    n1, n2 = 1.5, 1.0
    angles = np.array([0.0, 20.0, 41.0, 42.0, 60.0, 85.0])
    a = amplitudes(index_matrix([n1, n2], [500.0]), [0, 0], angles, [500.0])
    for j, deg in enumerate(angles):
        t = math.radians(deg)
        c1 = math.cos(t)
        c2 = cmath.sqrt(1 - (n1 * math.sin(t) / n2) ** 2)
        if c2.imag < 0:
            c2 = -c2
        rs = (n1 * c1 - n2 * c2) / (n1 * c1 + n2 * c2)
        rp = (n2 * c1 - n1 * c2) / (n2 * c1 + n1 * c2)
        ts = 2 * n1 * c1 / (n1 * c1 + n2 * c2)
        tp = 2 * n1 * c1 / (n2 * c1 + n1 * c2)
        for key, want in (("r_s", rs), ("r_p", rp), ("t_s", ts), ("t_p", tp)):
            assert abs(a[key][0, j] - want) < TOL["closed_form"], (deg, key)
        if math.sin(t) * n1 > n2:
            # Beyond the critical angle: |r| = 1 with the textbook phase
            # shifts, arg r_s = -2 atan(sqrt(n1^2 sin^2 - n2^2) / (n1 cos)).
            root = math.sqrt((n1 * math.sin(t)) ** 2 - n2**2)
            assert abs(abs(a["r_s"][0, j]) - 1) < TOL["closed_form"]
            assert abs(abs(a["r_p"][0, j]) - 1) < TOL["closed_form"]
            assert cmath.phase(a["r_s"][0, j]) == pytest.approx(-2 * math.atan(root / (n1 * c1)), abs=1e-13)


@pytest.mark.parametrize("film", [1.38, 2.1 + 0.2j])
@pytest.mark.parametrize("deg", [0.0, 35.0, 70.0])
def test_single_film_airy_formula(film, deg):
    n0, n2, dd, wl = 1.0, 1.52 + 0.01j, 123.0, 550.0
    t = math.radians(deg)
    beta = n0 * math.sin(t)
    q = [numpy_inside._kz(np.array(m, complex), beta) for m in (n0, film, n2)]
    c = [q[k] / m for k, m in enumerate((n0, film, n2))]
    m = (n0, film, n2)

    def fres(i, j, pol):
        if pol == "s":
            return (q[i] - q[j]) / (q[i] + q[j]), 2 * q[i] / (q[i] + q[j])
        den = m[j] * c[i] + m[i] * c[j]
        return (m[j] * c[i] - m[i] * c[j]) / den, 2 * m[i] * c[i] / den

    a = amplitudes(index_matrix(m, [wl]), [0, dd, 0], [deg], [wl])
    e = ellipsometry(index_matrix(m, [wl]), [0, dd, 0], [deg], [wl])
    ph = np.exp(1j * 2 * np.pi / wl * q[1] * dd)
    got = {}
    for pol in ("s", "p"):
        r01, t01 = fres(0, 1, pol)
        r12, t12 = fres(1, 2, pol)
        den = 1 + r01 * r12 * ph**2
        got[pol] = (r01 + r12 * ph**2) / den
        assert abs(a[f"r_{pol}"][0, 0] - got[pol]) < TOL["closed_form"]
        assert abs(a[f"t_{pol}"][0, 0] - t01 * t12 * ph / den) < TOL["closed_form"]
    rho = got["p"] / got["s"]
    assert e["rho"][0, 0] == pytest.approx(rho, abs=1e-12)
    assert e["psi"][0, 0] == pytest.approx(math.degrees(math.atan(abs(rho))), abs=1e-10)
    wrapped = (e["delta"][0, 0] - math.degrees(cmath.phase(rho)) + 180) % 360 - 180
    assert abs(wrapped) < 1e-10


# ---- ellipsometry ----------------------------------------------------------------------


def test_bare_substrate_psi_delta_and_pseudo_dielectric_function():
    glass = 1.5
    brewster = math.degrees(math.atan(glass))
    angles = np.array([0.0, 30.0, brewster - 1, brewster + 1, 80.0])
    e = ellipsometry(index_matrix([1.0, glass], [600.0]), [0, 0], angles, [600.0])
    assert e["psi"][0, 0] == pytest.approx(45.0, abs=1e-12)
    np.testing.assert_array_equal(e["delta"][0], [180.0, 180.0, 180.0, 0.0, 0.0])
    assert np.isnan(e["eps"][0, 0])  # undefined at normal incidence
    np.testing.assert_allclose(e["eps"][0, 1:], glass**2, atol=1e-12)
    # <eps> of a bare substrate is its own dielectric function, absorbing or not.
    for sub in (4.0 + 0.5j, 0.2 + 3.0j, 3.9 + 0.02j):
        e = ellipsometry(index_matrix([1.0, sub], [600.0]), [0, 0], [45.0, 70.0], [600.0])
        np.testing.assert_allclose(e["eps"][0], sub**2, rtol=1e-12)
        assert np.all((e["delta"] > -180) & (e["delta"] <= 180))


# ---- absorption ------------------------------------------------------------------------


def energy_gap(res, pol):
    return np.abs(res[f"R_{pol}"] + res[f"T_{pol}"] + res[f"A_{pol}"].sum(axis=-1) - 1).max()


def test_coherent_absorption_closes_energy_and_matches_the_module(rng, core):
    for _ in range(5):
        n, d = random_stack(rng, 7)
        nm = index_matrix(n, WL)
        res = absorption(nm, d, None, ANGLES, WL)
        assert res["A_s"].shape == (len(WL), len(ANGLES), len(n))
        for pol in ("s", "p"):
            assert energy_gap(res, pol) < TOL["energy"]
        np.testing.assert_array_equal(res["A_s"][..., [0, -1]], 0.0)
        np.testing.assert_array_equal(res["A_avg"], (res["A_s"] + res["A_p"]) * 0.5)
        rt = core.calc_coherent(nm, d, ANGLES, WL)
        for k in rt:
            np.testing.assert_allclose(res[k], rt[k], rtol=0, atol=1e-14)


def test_lossless_films_absorb_nothing(rng):
    n, d = random_stack(rng, 5, lossy=False)
    res = absorption(index_matrix(n, WL), d, None, ANGLES, WL)
    assert np.abs(res["A_avg"][..., 1:-1]).max() < 1e-14


def test_mixed_stack_closes_energy_and_matches_the_module(core):
    n = [1.0, 2.0 + 0.05j, 1.52 + 1e-7j, 1.38, 2.3 + 0.1j, 1.52, 1.0]
    d = [0, 40, 2e5, 100, 60, 1e6, 0]
    c = ["i", "c", "i", "c", "c", "i", "i"]
    nm = index_matrix(n, WL)
    res = absorption(nm, d, c, ANGLES, WL)
    for pol in ("s", "p"):
        assert energy_gap(res, pol) < TOL["energy"]
    rt = core.calc_incoherent(nm, d, c, ANGLES, WL)
    # The thick layers' single-pass powers take Im(n cos t) from another
    # route (Snell's invariant rather than the chain of arcsines): the two
    # differ by rounding, magnified by the thickness in the exponent.
    for k in rt:
        np.testing.assert_allclose(res[k], rt[k], rtol=0, atol=TOL["energy"])
    assert np.all(res["A_avg"][..., [1, 2, 4]] > 0)
    assert np.abs(res["A_avg"][..., [3, 5]]).max() < TOL["energy"]  # lossless layers


def test_mixed_absorption_is_the_phase_average_of_coherent_absorption():
    """A lossless slab flagged incoherent is the average of the coherent
    solution over the slab's round-trip phase: per layer too."""
    wl, deg = 600.0, 30.0
    n = [1.0, 2.2 + 0.3j, 1.5, 1.9 + 0.2j, 1.0]
    d = np.array([0, 35.0, 50_000.0, 45.0, 0])
    c = ["i", "c", "i", "c", "i"]
    inc = absorption(index_matrix(n, [wl]), list(d), c, [deg], [wl])
    # One free spectral range of the slab: its thickness changes by
    # wl / (2 n cos t) for a round-trip phase of 2 pi.
    cos_slab = math.sqrt(1 - (math.sin(math.radians(deg)) / 1.5) ** 2)
    period = wl / (2 * 1.5 * cos_slab)
    samples = 400
    acc = {"A_s": 0.0, "A_p": 0.0, "R_s": 0.0, "T_p": 0.0}
    for s in range(samples):
        dd = d.copy()
        dd[2] += period * s / samples
        coh = absorption(index_matrix(n, [wl]), list(dd), None, [deg], [wl])
        for k in acc:
            acc[k] = acc[k] + coh[k][0, 0] / samples
    for k in acc:
        np.testing.assert_allclose(acc[k], inc[k][0, 0], atol=1e-9)


# ---- fields ----------------------------------------------------------------------------


def test_agrees_with_an_independent_numpy_implementation(rng):
    for _ in range(4):
        n, d = random_stack(rng, 5)
        z = np.concatenate([np.linspace(-120, sum(d) + 120, 37), np.cumsum(d[1:-1])])
        wl, deg = 587.0, 40.0
        nm = index_matrix(n, [wl])
        a = amplitudes(nm, d, [deg], [wl])
        ab = absorption(nm, d, None, [deg], [wl])
        f = field(nm, d, [deg], [wl], z)
        ref = numpy_inside.solve(n, d, math.radians(deg), wl)
        for pol in ("s", "p"):
            assert abs(a[f"r_{pol}"][0, 0] - ref[pol]["r"]) < 1e-10
            assert abs(a[f"t_{pol}"][0, 0] - ref[pol]["t"]) < 1e-10
            np.testing.assert_allclose(ab[f"A_{pol}"][0, 0], ref[pol]["A"], atol=1e-10)
            assert abs(ab[f"T_{pol}"][0, 0] - ref[pol]["T"]) < 1e-10
            want = np.array([ref[pol]["profile"](x) for x in z])
            np.testing.assert_allclose(f[f"E2_{pol}"][0, 0], want[:, 0], rtol=1e-10, atol=1e-12)
            np.testing.assert_allclose(f[f"absorbed_{pol}"][0, 0], want[:, 1], rtol=1e-10,
                                       atol=1e-14)


def test_local_absorption_integrates_to_each_films_absorption(rng):
    n, d = random_stack(rng, 4)
    wl, angles = [520.0, 700.0], [0.0, 55.0]
    nm = index_matrix(n, wl)
    ab = absorption(nm, d, None, angles, wl)
    front = 0.0
    for k in range(1, len(n) - 1):
        z = np.linspace(front, front + d[k], 2001)
        z[-1] = np.nextafter(z[-1], -np.inf)  # stay inside the film
        f = field(nm, d, angles, wl, z)
        for pol in ("s", "p"):
            y = f[f"absorbed_{pol}"]
            integral = (y[..., 1:] + y[..., :-1]).sum(axis=-1) * 0.5 * (z[1] - z[0])
            np.testing.assert_allclose(integral, ab[f"A_{pol}"][..., k], rtol=2e-6, atol=1e-12)
        front += d[k]


def test_tangential_field_is_continuous_and_exit_field_is_t(rng):
    n, d = random_stack(rng, 4)
    wl, angles = [500.0], [0.0, 30.0, 70.0]
    nm = index_matrix(n, wl)
    edges = np.cumsum([0.0, *d[1:-1]])
    eps = 1e-9
    z = np.concatenate([edges - eps, edges])
    f = field(nm, d, angles, wl, z)
    k = len(edges)
    # |E_y|^2 of s light is continuous across every interface.
    np.testing.assert_allclose(f["E2_s"][..., :k], f["E2_s"][..., k:], rtol=1e-7)
    # In a lossless exit medium: |E|^2 = |t|^2 everywhere behind the stack.
    n2 = n.copy()
    n2[-1] = 1.7
    f = field(index_matrix(n2, wl), d, angles, wl, [edges[-1], edges[-1] + 1e4])
    a = amplitudes(index_matrix(n2, wl), d, angles, wl)
    np.testing.assert_allclose(f["E2_s"][0], np.abs(a["t_s"][0])[:, None] ** 2 * [1, 1], rtol=1e-12)


def test_standing_wave_in_front_of_a_quarter_wave_mirror():
    """In front of a quarter-wave mirror |E|^2 = |exp(i k z) + r exp(-i k z)|^2,
    a standing wave with a node at the surface of a mirror whose first layer
    has the high index."""
    n = [1.0, *[2.35, 1.46] * 10, 1.52]
    wl = 600.0
    d = [0.0, *[wl / 4 / 2.35, wl / 4 / 1.46] * 10, 0.0]
    z = np.linspace(-600, 0, 61)
    f = field(index_matrix(n, [wl]), d, [0.0], [wl], z)
    r = amplitudes(index_matrix(n, [wl]), d, [0.0], [wl])["r_s"][0, 0]
    want = np.abs(np.exp(2j * np.pi * z / wl) + r * np.exp(-2j * np.pi * z / wl)) ** 2
    np.testing.assert_allclose(f["E2_s"][0, 0], want, rtol=1e-12, atol=1e-15)
    assert abs(r) ** 2 > 0.9998  # (HL)^10 on glass: R = 99.98 %
    assert f["E2_s"][0, 0, -1] < 0.01  # a node at the surface of an H-first mirror


# ---- invariances and opaque stacks -----------------------------------------------------


def test_splitting_a_film_changes_nothing(rng):
    n, d = random_stack(rng, 4)
    n_split = np.insert(n, 2, n[2])
    d_split = list(d)
    d_split[2:3] = [d[2] * 0.3, d[2] * 0.7]
    nm, nm2 = index_matrix(n, WL), index_matrix(n_split, WL)
    a, a2 = amplitudes(nm, d, ANGLES, WL), amplitudes(nm2, d_split, ANGLES, WL)
    for k in a:
        np.testing.assert_allclose(a2[k], a[k], rtol=0, atol=1e-13)
    ab, ab2 = absorption(nm, d, None, ANGLES, WL), absorption(nm2, d_split, None, ANGLES, WL)
    merged = ab2["A_avg"][..., 2] + ab2["A_avg"][..., 3]
    np.testing.assert_allclose(merged, ab["A_avg"][..., 2], atol=1e-13)
    z = np.linspace(-50, sum(d) + 50, 101)
    f, f2 = field(nm, d, ANGLES, WL, z), field(nm2, d_split, ANGLES, WL, z)
    for k in f:
        np.testing.assert_allclose(f2[k], f[k], rtol=1e-11, atol=1e-14)


def test_opaque_stack_stays_finite(core):
    """60 films of 5 um at kappa = 1: every quantity stays finite and right,
    in the R/T module (its transfer product scaled by powers of two) and
    inside the stack: R is that of the front surface alone, T underflows."""
    n = [1.0, *[2.0 + 1.0j, 1.5 + 1.0j] * 30, 1.5]
    d = [0.0, *[5000.0] * 60, 0.0]
    wl, angles = [500.0, 900.0], [0.0, 45.0]
    nm = index_matrix(n, wl)
    rt = core.calc_coherent(nm, d, angles, wl)
    a = amplitudes(nm, d, angles, wl)
    bare = amplitudes(index_matrix(n[:2], wl), [0, 0], angles, wl)
    np.testing.assert_allclose(rt["R_s"], np.abs(bare["r_s"]) ** 2, rtol=1e-14)
    np.testing.assert_allclose(rt["R_p"], np.abs(bare["r_p"]) ** 2, rtol=1e-14)
    np.testing.assert_array_equal(rt["T_avg"], 0)
    for k in ("r_s", "r_p"):
        np.testing.assert_allclose(a[k], bare[k], atol=1e-15)  # only the front surface counts
    np.testing.assert_array_equal(a["t_s"], 0)
    ab = absorption(nm, d, None, angles, wl)
    assert np.isfinite(ab["A_avg"]).all()
    np.testing.assert_allclose(ab["A_s"][..., 1], 1 - ab["R_s"], atol=1e-15)
    f = field(nm, d, angles, wl, [-10.0, 1.0, 7e4, 4e5])
    assert all(np.isfinite(v).all() for v in f.values())


# ---- bad input -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda n: amplitudes(n, [0, 0, 0, 0], [0], [500.0]), RuntimeError, "Dimension mismatch"),
        (lambda n: ellipsometry(n, [0, 10, 0], [91], [500.0]), ValueError, "Angle out of range"),
        (lambda n: absorption(n, [0, 10, 0], ["i", "c"], [0], [500.0]), RuntimeError,
         "Dimension mismatch in incoherent setup."),
        (lambda n: absorption(n, [0, 10, 0], ["c", "c", "c"], [0], [500.0]), ValueError,
         "vector too long"),
        (lambda n: absorption(n, [0, 10, 0], ["i", "c", "c"], [0], [500.0]), ValueError,
         "Incoherent system needs >= 2 incoherent layers."),
        (lambda n: amplitudes(n, [0, 10, 0], [0], [500.0], c=["i", "i", "i"]), ValueError,
         "needs a coherent stack, but layer 1 is flagged incoherent"),
        (lambda n: field(n, [0, 10, 0], [0], [500.0], [0.0, np.nan]), ValueError,
         r"Depths must be finite: z\[1\]"),
        (lambda n: field(n, [0, -10, 0], [0], [500.0], [0.0]), ValueError,
         "finite thicknesses >= 0: layer 1"),
        (lambda n: amplitudes(n[:, :1], [0], [0], [500.0]), ValueError,
         "Coherent system needs >= 2 layers."),
        (lambda n: field(n[0], [0, 10, 0], [0], [500.0], [0.0]), ValueError,
         "array has incorrect number of dimensions: 1; expected 2"),
    ],
)
def test_errors(call, exc, message):
    n = index_matrix([1.0, 1.5, 1.52], [500.0])
    with pytest.raises(exc, match=message):
        call(n)


def test_result_too_large_raises_memory_error_and_next_call_works():
    wl = np.linspace(400, 800, 3000)
    n = index_matrix([1.0, 1.5, 1.52], wl)
    with pytest.raises(MemoryError):
        field(n, [0, 10, 0], np.linspace(0, 80, 3000), wl, np.linspace(0, 10, 10**6))
    ok = field(n[:2], [0, 10, 0], [0.0], wl[:2], [0.0])
    assert ok["E2_s"].shape == (2, 1, 1)


def test_empty_grids_and_depths():
    n = index_matrix([1.0, 1.5, 1.52], [])
    assert absorption(n, [0, 10, 0], None, [0.0], [])["A_s"].shape == (0, 1, 3)
    n = index_matrix([1.0, 1.5, 1.52], [500.0])
    assert field(n, [0, 10, 0], [0.0], [500.0], [])["E2_p"].shape == (1, 1, 0)
    assert amplitudes(n, [0, 10, 0], [], [500.0])["r_s"].shape == (1, 0)


def test_results_do_not_depend_on_the_grid_scheme():
    """W < A shares each wavelength's angles; W >= A shares wavelengths: the
    same point gives the same bits either way."""
    wl = np.linspace(400, 800, 3)
    angles = np.linspace(0, 85, 7)
    n = np.array([1.0, 2.0 + 0.1j, 1.45, 1.52])[None, :] * (1 + 0.01 * np.arange(3))[:, None]
    d = [0, 80, 120, 0]
    wide = absorption(n, d, None, angles, wl)
    for i in range(3):
        tall = absorption(np.repeat(n[i : i + 1], 9, axis=0), d, None, angles[:2], [wl[i]] * 9)
        for k in wide:
            np.testing.assert_array_equal(tall[k][0], wide[k][i, :2])


def test_module_surface_is_unchanged():
    """The R/T module has no new names: the new quantities live in our own."""
    assert sorted(n for n in dir(filmstack) if not n.startswith("_")) == ["core", "result"]


# ---- thickness gradients ---------------------------------------------------------------


@pytest.mark.parametrize("lossy", [False, True])
def test_thickness_gradient_against_central_differences(rng, lossy):
    from filmstack_tools import gradient

    for _ in range(3):
        n, d = random_stack(rng, 5, lossy=lossy)
        if not lossy:
            n[-1] = 1.52
        nm = index_matrix(n, WL)
        g = gradient(nm, d, None, ANGLES[:4], WL)
        assert g["dR_s"].shape == (len(WL), 4, len(n)) and g["dr_p"].dtype == np.complex128
        np.testing.assert_array_equal(g["dR_s"][..., [0, -1]], 0.0)
        for k in range(1, len(n) - 1):
            h = 1e-4 * d[k]
            plus, minus = list(d), list(d)
            plus[k] += h
            minus[k] -= h
            ap, am = amplitudes(nm, plus, ANGLES[:4], WL), amplitudes(nm, minus, ANGLES[:4], WL)
            rp = absorption(nm, plus, None, ANGLES[:4], WL)
            rm = absorption(nm, minus, None, ANGLES[:4], WL)
            for key in ("r_s", "r_p", "t_s", "t_p"):
                fd = (ap[key] - am[key]) / (2 * h)
                np.testing.assert_allclose(g["d" + key][..., k], fd, rtol=1e-6,
                                           atol=1e-6 * np.abs(fd).max() + 1e-12)
            for key in ("R_s", "R_p", "T_s", "T_p"):
                fd = (rp[key] - rm[key]) / (2 * h)
                np.testing.assert_allclose(g["d" + key][..., k], fd, rtol=1e-6,
                                           atol=1e-6 * np.abs(fd).max() + 1e-12)
        # Lossless: what R gains, T loses.
        if not lossy:
            np.testing.assert_allclose(g["dR_s"] + g["dT_s"], 0.0, atol=1e-12)


POWER_KEYS = ("R_s", "R_p", "T_s", "T_p")


def mixed_stack(rng):
    """Films, a thick weakly absorbing slab, films, an absorbing substrate:
    every layer absorbs a little, so no finite difference straddles the
    branch change of a lossless layer turned into a gain medium."""
    n = np.array([1.0, *(rng.uniform(1.3, 2.4, 2) + 0.01j), 1.6 + 2e-5j,
                  *(rng.uniform(1.3, 2.4, 2) + 0.02j), 3.5 + 0.3j])
    d = [0.0, *rng.uniform(30, 200, 2), 20000.0, *rng.uniform(30, 200, 2), 0.0]
    return n, d, ["i", "c", "c", "i", "c", "c", "i"]


def powers(nm, d, c, angles, wl):
    r = absorption(nm, d, c, angles, wl)
    return np.stack([r[k] for k in POWER_KEYS])


def test_mixed_thickness_gradient_against_central_differences(rng):
    from filmstack_tools import gradient

    n, d, c = mixed_stack(rng)
    nm = index_matrix(n, WL)
    g = gradient(nm, d, c, ANGLES[:4], WL)
    assert set(g) == {"dR_s", "dR_p", "dT_s", "dT_p", "R_avg", "T_avg", *POWER_KEYS}
    rt = filmstack.core().calc_incoherent(nm, d, c, ANGLES[:4], WL)
    for key in POWER_KEYS:
        np.testing.assert_allclose(g[key], rt[key], rtol=0, atol=1e-12)
    for k in range(len(n)):
        h = 1e-4 * max(d[k], 1.0)
        plus, minus = list(d), list(d)
        plus[k] += h
        minus[k] -= h
        fd = (powers(nm, plus, c, ANGLES[:4], WL) - powers(nm, minus, c, ANGLES[:4], WL)) / (2 * h)
        an = np.stack([g["d" + key][..., k] for key in POWER_KEYS])
        np.testing.assert_allclose(an, fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max() + 1e-13)
    # The absorbing slab's thickness matters through its absorption.
    assert np.abs(g["dT_s"][..., 3]).max() > 0


@pytest.mark.parametrize("mixed", [False, True])
def test_index_gradient_against_differences(rng, mixed):
    from filmstack_tools import index_gradient

    if mixed:
        n, d, c = mixed_stack(rng)
    else:
        n, d = random_stack(rng, 4)
        c = None
    nm = index_matrix(n, WL)
    angles = ANGLES[:4]
    for layer in range(len(n)):
        g = index_gradient(nm, d, c, angles, WL, layer)
        for part, step in (("n", 1e-6), ("k", 1e-6j)):
            if part == "k" and layer == 0:
                continue  # a lossless entry medium cannot be made absorbing and stay one
            up, down = nm.copy(), nm.copy()
            up[:, layer] += step
            down[:, layer] -= step
            fd = (powers(up, d, c, angles, WL) - powers(down, d, c, angles, WL)) / 2e-6
            an = np.stack([g[f"d{key}_d{part}"] for key in POWER_KEYS])
            np.testing.assert_allclose(an, fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max() + 1e-12,
                                       err_msg=f"layer {layer} by {part}")
        if not mixed:
            # r is holomorphic in the index: dr/dn from the amplitudes too.
            up = nm.copy()
            up[:, layer] += 1e-6
            down = nm.copy()
            down[:, layer] -= 1e-6
            fd = (amplitudes(up, d, angles, WL)["r_p"] - amplitudes(down, d, angles, WL)["r_p"]) / 2e-6
            np.testing.assert_allclose(g["dr_p_dn"], fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max())
    with pytest.raises(IndexError, match="layer 9 is out of range for a stack of"):
        index_gradient(nm, d, c, angles, WL, 9)


def insert(n, d, c, k, local, n_needle, thickness):
    """The stack with a layer of n_needle inserted in film k at `local` from
    its front."""
    n2 = [*n[:k], n[k], n_needle, n[k], *n[k + 1:]]
    d2 = [*d[:k], local, thickness, d[k] - local, *d[k + 1:]]
    c2 = None if c is None else [*c[:k], "c", "c", "c", *c[k + 1:]]
    return np.array(n2), d2, c2


@pytest.mark.parametrize("mixed", [False, True])
def test_needle_against_an_inserted_thin_layer(rng, mixed):
    from filmstack_tools import needle

    if mixed:
        n, d, c = mixed_stack(rng)
        films = [1, 2, 4, 5]
    else:
        n, d = random_stack(rng, 4)
        c = None
        films = [1, 2, 3, 4]
    fronts = np.cumsum([0.0, *d[1:-1]])
    places = [(k, f * d[k]) for k in films for f in (0.0, 0.37, 1.0)]
    z = [fronts[k - 1] + local for k, local in places]
    n_needle = 1.38 + 0.001j
    g = needle(index_matrix(n, WL), d, c, ANGLES[:4], WL, n_needle, z)
    assert g["dR_s"].shape == (len(WL), 4, len(z))
    h = 0.01  # nm: one-sided, second order (a layer cannot be thinner than 0)
    for m, (k, local) in enumerate(places):
        p = [powers(index_matrix(nn, WL), dd, cc, ANGLES[:4], WL)
             for nn, dd, cc in (insert(n, d, c, k, local, n_needle, e) for e in (0.0, h, 2 * h))]
        fd = (-3 * p[0] + 4 * p[1] - p[2]) / (2 * h)
        an = np.stack([g["d" + key][..., m] for key in POWER_KEYS])
        np.testing.assert_allclose(an, fd, rtol=0, atol=2e-6 * np.abs(fd).max(),
                                   err_msg=f"film {k} at {local}")


def test_needle_of_a_film_material_is_its_thickness_gradient(rng):
    from filmstack_tools import gradient, needle

    n, d = random_stack(rng, 3)
    nm = index_matrix(n, WL)
    g = gradient(nm, d, None, ANGLES, WL)
    fronts = np.cumsum([0.0, *d[1:-1]])
    for k in (1, 2, 3):
        nd = needle(nm, d, None, ANGLES, WL, nm[:, k], [fronts[k - 1] + 0.5 * d[k]])
        for key in ("dR_s", "dT_p"):
            np.testing.assert_allclose(nd[key][..., 0], g[key][..., k], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("z, message", [
    ([-1.0], "Needle depths must lie in coherent films"),
    ([1e9], "Needle depths must lie in coherent films"),
    ([float("nan")], "Needle depths must lie in coherent films"),
])
def test_needle_refuses_depths_outside_the_films(z, message):
    from filmstack_tools import needle

    nm = index_matrix([1.0, 1.5, 2.0, 1.52], [500.0])
    with pytest.raises(ValueError, match=message):
        needle(nm, [0, 10, 20, 0], None, [0.0], [500.0], 1.4, z)
    with pytest.raises(ValueError, match="n_needle needs one index per wavelength"):
        needle(nm, [0, 10, 20, 0], None, [0.0], [500.0], [1.4, 1.5], [5.0])
    # Inside a thick incoherent slab there is no coherent film to put it in.
    with pytest.raises(ValueError, match="Needle depths must lie in coherent films"):
        needle(nm, [0, 10, 1e5, 0], ["i", "c", "i", "i"], [0.0], [500.0], 1.4, [500.0])
