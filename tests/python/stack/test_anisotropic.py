"""Stacks with anisotropic layers (the 4x4 kernel): the isotropic limit
against the 2x2 kernels on random stacks from the whole domain, random
anisotropic stacks against an independent NumPy Berreman implementation, a
50-digit table, reciprocity, energy, invariances, Mueller matrices and
generalised ellipsometry, and the front end (materials, stack files,
errors)."""

from __future__ import annotations

import os
import pathlib
import sys
import warnings

import differential as ref
import numpy as np
import pytest

import filmstack
from optional import needs_fitting
from filmstack_tools import (Biaxial, Constant, IncoherentModelWarning, Layer, MaterialError, Stack,
                             StackError, Uniaxial, _engine, dump_stack, lookup, parse_stack)
from filmstack_tools.stack.polarised import cloude_eigenvalues, mueller_from_jones, sweep

sys.path.append(str(pathlib.Path(__file__).resolve().parents[3] / "bench"))
import numpy_berreman  # noqa: E402

STACKS = int(os.environ.get("FILMSTACK_DIFFERENTIAL", "1500")) // 5
AMP = ("r_ss", "r_pp", "t_ss", "t_pp")
CROSS = ("r_sp", "r_ps", "t_sp", "t_ps")
# The isotropic limit: the same physics and the same phase arithmetic as the
# 2x2 kernels, by other linear algebra; relative to max(1, |x|). Each route
# rounds q = n cos t its own way (one ulp), which moves a film's phase by its
# phase thickness in ulp: for stacks tens of micrometres thick the bound
# grows with the total phase thickness (radians) beyond 10.
ISOTROPIC = 1e-13
# Two double-precision routes (reflection matrices against a product of
# transfer matrices), relative to max(1, |x|), where the transfer product
# has not grown beyond GROWTH.
ROUTES = 1e-9
GROWTH = 1e4
# The 50-digit table: R and T.
DIGITS = 1e-13


def close(got, want, tol, what):
    got, want = np.asarray(got), np.asarray(want)
    finite = np.isfinite(want)
    assert np.isfinite(got[finite]).all(), f"{what}: non-finite where the reference is finite"
    err = np.abs(got[finite] - want[finite]) / np.maximum(1.0, np.abs(want[finite]))
    assert err.max(initial=0.0) <= tol, (what, float(err.max(initial=0.0)))


def isotropic_call(n, d, angles, wl, azimuths=(0.0,)):
    L = n.shape[1]
    p = np.ascontiguousarray(np.repeat(n[:, :, None], 3, axis=2))
    return _engine.aniso_jones(p, [0] * L, [0.0] * (3 * L), list(d), list(angles),
                               list(azimuths), list(wl))


def test_isotropic_stacks_equal_the_2x2_kernels():
    """Every output of random isotropic stacks (total internal reflection,
    gain, opaque films, grazing, 90 degree and negative angles, empty and
    one-film stacks) equals the 2x2 kernels; the cross terms are exactly 0."""
    rng = np.random.default_rng(2026)
    core = filmstack.core()
    for _ in range(STACKS):
        n, d, _, angles, wl = ref.random_stack(rng, False)
        got = isotropic_call(n, d, angles, wl, (0.0, 137.0))
        amp = _engine.amplitudes(n, list(d), list(angles), list(wl))
        rt = core.calc_coherent(n, list(d), list(angles), list(wl))
        phase = (2 * np.pi * np.abs(n) * d / wl[:, None]).sum(axis=1).max()
        tol = ISOTROPIC * max(1.0, phase / 10.0)
        for z in range(2):
            for key, want in zip(AMP, ("r_s", "r_p", "t_s", "t_p")):
                close(got[key][..., z], amp[want], tol, key)
            for key in ("R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"):
                close(got[key][..., z], rt[key], tol, key)
            for key in CROSS:
                assert (got[key] == 0).all(), key


def random_anisotropic(rng):
    """A random stack with isotropic, uniaxial and biaxial films (lossless,
    absorbing, gain, opaque), a dense entry medium now and then (total
    internal reflection), an isotropic or anisotropic exit, at random,
    grazing and negative angles and azimuths."""
    L = int(rng.integers(2, 7))
    p = np.empty((L, 3), complex)
    kinds = [0] * L
    euler = np.zeros((L, 3))
    p[0] = rng.choice([1.0, 1.33, 1.9])
    for k in range(1, L):
        kind = int(rng.integers(0, 3))
        base = rng.uniform(1.2, 2.6, 3)
        loss = rng.choice([0.0, 0.0, 0.02, 0.4, -0.01]) * rng.uniform(0.2, 1.0, 3)
        if k == L - 1 and loss[0] < 0:
            loss = -loss
        p[k] = base + 1j * loss
        if kind == 0:
            p[k] = p[k, 0]
        elif kind == 1:
            p[k, 1] = p[k, 0]
        kinds[k] = kind
        euler[k] = rng.uniform(-180, 180, 3) if kind else 0.0
    d = np.concatenate([[0.0], rng.choice([0.0, 30.0, 300.0, 2000.0], L - 2)
                        * rng.uniform(0.0, 1.0, L - 2), [0.0]])[:L]
    d[0] = d[-1] = 0.0
    angles = np.concatenate([rng.uniform(-89.0, 89.0, 3), [89.99, -60.0, 0.0]])
    azimuths = np.concatenate([rng.uniform(-180, 180, 2), [0.0]])
    wl = np.sort(rng.uniform(350.0, 1200.0, 2))
    return p, kinds, euler, d, angles, azimuths, wl


def test_random_anisotropic_stacks_match_numpy_berreman():
    rng = np.random.default_rng(44)
    compared = 0
    for _ in range(STACKS):
        p, kinds, euler, d, angles, azimuths, wl = random_anisotropic(rng)
        pw = np.ascontiguousarray(np.repeat(p[None], len(wl), axis=0))
        got = _engine.aniso_jones(pw, kinds, euler.ravel().tolist(), list(d), list(angles),
                                  list(azimuths), list(wl))
        for z, az in enumerate(azimuths):
            r, t, R, T, growth = numpy_berreman.jones(pw, kinds, euler, d, angles, wl, az)
            ok = growth < GROWTH
            compared += int(ok.sum())
            for key, (o, i) in {"r_ss": (0, 0), "r_sp": (0, 1), "r_ps": (1, 0),
                                "r_pp": (1, 1)}.items():
                close(got[key][..., z][ok], r[..., o, i][ok], ROUTES, key)
                close(got["t" + key[1:]][..., z][ok], t[..., o, i][ok], ROUTES, "t" + key[1:])
            for key, arr, pol in (("R_s", R, 0), ("R_p", R, 1), ("T_s", T, 0), ("T_p", T, 1)):
                close(got[key][..., z][ok], arr[..., pol][ok], ROUTES, key)
            for key in ("R_s", "R_p", "T_s", "T_p"):
                assert np.isfinite(got[key][..., z]).all(), key
    assert compared > STACKS * 20  # the skip is the exception


# (principal indices, kinds, Euler angles, thicknesses nm, angle, azimuth, wavelength)
MP_CASES = {
    "degenerate: optic axis along the normal, normal incidence": (
        [[1, 1, 1], [1.7, 1.7, 1.5], [1.52] * 3], [0, 1, 0], [[0] * 3, [0, 0, 0], [0] * 3],
        [0, 321.0, 0], 0.0, 0.0, 550.0),
    "nearly degenerate: tilt 1e-7 deg": (
        [[1, 1, 1], [1.7, 1.7, 1.5], [1.52] * 3], [0, 1, 0], [[0] * 3, [30, 1e-7, 0], [0] * 3],
        [0, 321.0, 0], 1e-6, 0.0, 550.0),
    "grazing on a tilted uniaxial film": (
        [[1, 1, 1], [1.55, 1.55, 1.65], [1.45] * 3], [0, 1, 0], [[0] * 3, [40, 35, 0], [0] * 3],
        [0, 210.0, 0], 89.9, 20.0, 633.0),
    "absorbing biaxial film": (
        [[1, 1, 1], [2.0 + 0.3j, 2.2 + 0.1j, 1.9 + 0.2j], [1.5] * 3], [0, 2, 0],
        [[0] * 3, [20, 40, 60], [0] * 3], [0, 150.0, 0], 55.0, 30.0, 500.0),
    "opaque biaxial film": (
        [[1, 1, 1], [2.0 + 0.3j, 2.2 + 0.25j, 1.9 + 0.2j], [1.5] * 3], [0, 2, 0],
        [[0] * 3, [20, 40, 60], [0] * 3], [0, 2500.0, 0], 40.0, 0.0, 500.0),
    "total internal reflection, uniaxial gap": (
        [[1.9] * 3, [1.5, 1.5, 1.6], [1.9] * 3], [0, 1, 0], [[0] * 3, [10, 70, 0], [0] * 3],
        [0, 200.0, 0], 60.0, 45.0, 600.0),
    "hyperbolic uniaxial film": (
        [[1, 1, 1], [1.6 + 0.01j, 1.6 + 0.01j, 0.2 + 2.0j], [1.5] * 3], [0, 1, 0],
        [[0] * 3, [0, 50, 0], [0] * 3], [0, 80.0, 0], 35.0, 60.0, 700.0),
    "uniaxial substrate, optic axis in the plane of incidence": (
        [[1, 1, 1], [1.46] * 3, [1.77, 1.77, 1.76]], [0, 0, 1], [[0] * 3, [0] * 3, [0, 90, 0]],
        [0, 120.0, 0], 65.0, 0.0, 589.0),
    "biaxial stack of three films": (
        [[1, 1, 1], [1.5, 1.6, 1.7], [2.1, 2.1, 2.3], [1.6 + 0.01j, 1.55, 1.5], [1.52] * 3],
        [0, 2, 1, 2, 0], [[0] * 3, [10, 20, 30], [45, 80, 0], [100, 60, 20], [0] * 3],
        [0, 90.0, 140.0, 60.0, 0], -35.0, 15.0, 480.0),
}


@pytest.mark.parametrize("case", list(MP_CASES), ids=list(MP_CASES))
def test_fifty_digit_reference(case):
    mp_berreman = pytest.importorskip("mp_berreman", reason="needs mpmath")
    p, kinds, euler, d, angle, az, wl = MP_CASES[case]
    p = np.asarray(p, complex)
    got = _engine.aniso_jones(p[None], kinds, np.ravel(euler).astype(float).tolist(), d, [angle],
                              [az], [wl])
    r, t, R, T = mp_berreman.jones(p, kinds, euler, d, angle, wl, az)
    for key, want in (("R_s", R[0]), ("R_p", R[1]), ("T_s", T[0]), ("T_p", T[1])):
        assert abs(float(got[key].ravel()[0]) - want) <= DIGITS, (key, float(got[key].ravel()[0]), want)
    rr = np.array([[got["r_ss"], got["r_sp"]], [got["r_ps"], got["r_pp"]]]).reshape(2, 2)
    assert np.abs(rr - np.array(r)).max() <= 1e-12


def quartz_film(azimuth=30.0, tilt=70.0, d=400.0):
    film = Uniaxial(1.544 + 0.002j, 1.553, tilt_deg=tilt, azimuth_deg=azimuth)
    other = Biaxial(1.6, 1.65, 1.72, euler_deg=(15.0, 50.0, 80.0))
    return Stack(lookup("air"), [Layer(film, d), Layer(other, 250.0), Layer(lookup("SiO2"), 80.0)],
                 lookup("BK7"))


WL = np.array([450.0, 600.0, 750.0])
ANG = np.array([-70.0, -20.0, 0.0, 35.0, 80.0])


def test_reflection_is_reciprocal():
    """Reversing the path of reflected light (the sample turned by 180
    degrees) transposes the reflection matrix, with the sign the p
    convention gives the cross terms."""
    stack = quartz_film()
    a = stack.jones(WL, ANG, azimuth_deg=[10.0, 190.0, 77.0, 257.0])
    for z, back in ((0, 1), (2, 3)):
        close(a["r_ss"][..., z], a["r_ss"][..., back], 1e-13, "r_ss")
        close(a["r_pp"][..., z], a["r_pp"][..., back], 1e-13, "r_pp")
        close(a["r_sp"][..., z], -a["r_ps"][..., back], 1e-13, "r_sp")


def test_energy_balance_and_absorption():
    lossless = Stack(Constant(1.52), [Layer(Uniaxial(1.6, 1.8, 40.0, 20.0), 300.0),
                                      Layer(Biaxial(1.5, 1.7, 1.9, (10.0, 70.0, 30.0)), 500.0)],
                     lookup("air"))  # total internal reflection beyond 41 degrees
    res = lossless.jones(WL, np.linspace(-85, 85, 9), azimuth_deg=[0.0, 60.0])
    for pol in ("s", "p"):
        close(res[f"R_{pol}"] + res[f"T_{pol}"], np.ones_like(res[f"R_{pol}"]), 1e-12, pol)
    lossy = quartz_film()
    res = lossy.jones(WL, ANG)
    for pol in ("s", "p"):
        a = 1.0 - res[f"R_{pol}"] - res[f"T_{pol}"]
        assert (a > 0).all() and (a < 1).all()


def test_invariances():
    """Splitting a film changes nothing; a film's own azimuth and the
    sample's add; an index-matched layer on top changes no power (only the
    plane the amplitudes' phases refer to)."""
    base = quartz_film(azimuth=30.0)
    want = base.jones(WL, ANG, azimuth_deg=25.0)
    film = base.layers[0].material
    split = Stack(base.ambient, [Layer(film, 150.0), Layer(film, 250.0), *base.layers[1:]],
                  base.substrate)
    turned = Stack(base.ambient, [Layer(Uniaxial(film.ordinary, film.extraordinary, 70.0, 55.0),
                                        400.0),
                                  Layer(Biaxial(1.6, 1.65, 1.72, (40.0, 50.0, 80.0)), 250.0),
                                  *base.layers[2:]], base.substrate)
    matched = Stack(base.ambient, [Layer(lookup("air"), 500.0), *base.layers], base.substrate)
    for other, az in ((split, 25.0), (turned, 0.0)):
        got = other.jones(WL, ANG, azimuth_deg=az)
        for key in (*AMP, *CROSS, "R_s", "T_p"):
            close(got[key], want[key], 1e-12, key)
    got = matched.jones(WL, ANG, azimuth_deg=25.0)
    for key in (*AMP, *CROSS):
        close(abs(got[key]), abs(want[key]), 1e-12, key)
    for key in ("R_s", "R_p", "T_s", "T_p"):
        close(got[key], want[key], 1e-12, key)


def test_mueller_matrices():
    stack = quartz_film()
    j = stack.jones(WL, ANG)
    m = stack.mueller(WL, ANG)
    assert m["M_R"].shape == m["M_T"].shape == (3, 5, 4, 4)
    close(m["M_R"][..., 0, 0], j["R_avg"], 1e-13, "M_R00")
    close(m["M_T"][..., 0, 0], j["T_avg"], 1e-13, "M_T00")
    for key in ("M_R", "M_T"):
        ev = cloude_eigenvalues(m[key])
        scale = m[key][..., 0, 0, None]
        assert (ev >= -1e-12 * scale).all(), key  # realisable
        assert (ev[..., :3] <= 1e-12 * scale).all(), key  # not depolarising
        close(ev[..., 3], m[key][..., 0, 0], 1e-12, key)


def test_mueller_of_an_isotropic_sample_has_the_standard_form():
    film = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
    m = film.mueller([400.0, 633.0], [55.0, 70.0])["M_R"]
    e = film.ellipsometry([400.0, 633.0], [55.0, 70.0])
    psi, delta = np.radians(e["psi"]), np.radians(e["delta"])
    N, C, S = np.cos(2 * psi), np.sin(2 * psi) * np.cos(delta), np.sin(2 * psi) * np.sin(delta)
    z = np.zeros_like(N)
    o = np.ones_like(N)
    want = np.moveaxis(np.array([[o, -N, z, z], [-N, o, z, z], [z, z, C, S], [z, z, -S, C]]),
                       (0, 1), (-2, -1))
    close(m / m[..., :1, :1], want, 1e-12, "normalised Mueller matrix")


def test_quarter_wave_plate_makes_circular_light():
    """A quarter-wave plate at 45 degrees between index-matched media turns
    p light into circular light: M_T[3, 1] = +-1 relative to M_T[0, 0]; a
    linear polariser's Mueller matrix from its Jones matrix as a check of
    the Stokes convention."""
    no, ne, wl = 1.5443, 1.5534, 550.0
    d = wl / 4 / (ne - no)
    plate = Uniaxial(Constant(no), Constant(ne), tilt_deg=90.0, azimuth_deg=45.0)
    # Embedded in a medium of the mean index: reflections of 1e-6.
    med = Constant((no + ne) / 2)
    m = Stack(med, [Layer(plate, d)], med).mueller([wl], [0.0])["M_T"][0, 0]
    assert abs(abs(m[3, 1] / m[0, 0]) - 1.0) < 1e-4
    p_pass = mueller_from_jones([[0.0, 0.0], [0.0, 1.0]])  # passes p
    assert np.allclose(p_pass @ [1, 0, 0, 0], [0.5, 0.5, 0, 0])


def test_generalised_ellipsometry():
    iso = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
    ge = iso.generalised_ellipsometry(WL, [50.0, 70.0])
    e = iso.ellipsometry(WL, [50.0, 70.0])
    close(ge["psi_pp"], e["psi"], 1e-10, "psi_pp")
    close(ge["delta_pp"], e["delta"], 1e-10, "delta_pp")
    assert (ge["psi_ps"] == 0).all() and (ge["psi_sp"] == 0).all()
    stack = quartz_film()
    ge = stack.generalised_ellipsometry(WL, ANG, azimuth_deg=[0.0, 40.0])
    j = stack.jones(WL, ANG, azimuth_deg=[0.0, 40.0])
    ratio = np.tan(np.radians(ge["psi_ps"])) * np.exp(1j * np.radians(ge["delta_ps"]))
    close(ratio, j["r_ps"] / j["r_pp"], 1e-10, "r_ps / r_pp")
    assert ge["psi_sp"].shape == (3, 5, 2)


def test_sweep_and_azimuth_axis():
    stack = quartz_film()
    sw = stack.sweep(WL, ANG, chunk=2)
    j = stack.jones(WL, ANG)
    for key in ("R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"):
        assert np.array_equal(sw[key], j[key]), key
    close(sw["A_avg"], 1 - j["R_avg"] - j["T_avg"], 1e-15, "A_avg")
    many = stack.jones(WL, ANG, azimuth_deg=[0.0, 33.0])
    one = stack.jones(WL, ANG, azimuth_deg=33.0)
    assert np.array_equal(many["r_sp"][..., 1], one["r_sp"])


def test_labelled_results():
    pytest.importorskip("pandas", reason="xarray and pandas: compiled packages of the regular "
                        "interpreter")
    pytest.importorskip("xarray")
    stack = quartz_film()
    ds = stack.jones(WL, ANG, azimuth_deg=[0.0, 33.0]).to_xarray()
    assert ds["r_ps"].dims == ("wavelength", "angle", "azimuth")
    assert ds["r_ps"].sel(azimuth=33.0).shape == (3, 5)
    mx = stack.mueller(WL, ANG).to_xarray()
    assert mx["M_R"].dims == ("wavelength", "angle", "row", "col")
    df = stack.mueller(WL, ANG).to_dataframe()
    assert len(df) == 15 and np.array_equal(df["M_T_31"].to_numpy(),
                                            stack.mueller(WL, ANG)["M_T"][..., 3, 1].ravel())


def test_stack_files_round_trip():
    text = """
[stack]
ambient = "air"
substrate = "BK7"
[materials.n_e]
type = "cauchy"
A = 1.7
B = 0.01
[materials.lc]
type = "uniaxial"
ordinary = 1.52
extraordinary = "n_e"
tilt = 60
azimuth = 15
[materials.film]
type = "biaxial"
nx = "SiO2"
ny = 1.5
nz = "TiO2"
euler = [10, 20, 30]
[[layer]]
material = "lc"
thickness = "2 um"
[[layer]]
material = "film"
thickness = "150 nm"
"""
    stack = parse_stack(text)
    lc, film = (layer.material for layer in stack.layers)
    assert isinstance(lc, Uniaxial) and (lc.tilt_deg, lc.azimuth_deg) == (60.0, 15.0)
    assert isinstance(film, Biaxial) and film.euler_deg == (10.0, 20.0, 30.0)
    again = parse_stack(dump_stack(stack))
    a, b = stack.jones(WL, ANG), again.jones(WL, ANG)
    for key in (*AMP, *CROSS):
        assert np.array_equal(a[key], b[key]), key


@pytest.mark.parametrize("table, message", [
    ('type = "uniaxial"\nordinary = 1.5\nextraordinary = 1.6\ntwist = 3', "unknown field 'twist'"),
    ('type = "uniaxial"\nordinary = 1.5', "missing field 'extraordinary'"),
    ('type = "biaxial"\nnx = 1.5\nny = 1.5\nnz = 1.6\neuler = [1, 2]', "'euler' must be"),
    ('type = "biaxial"\nnx = 1.5\nny = true\nnz = 1.6', "'ny' must be a material name or a number"),
])
def test_stack_file_errors(table, message):
    text = f'[stack]\nambient = "air"\nsubstrate = "BK7"\n[materials.x]\n{table}\n'
    with pytest.raises(StackError, match=message):
        parse_stack(text + '[[layer]]\nmaterial = "x"\nthickness = "1 nm"\n')


def test_refusals():
    film = Uniaxial(1.5, 1.6, 30.0)
    aniso = Stack(lookup("air"), [Layer(film, 100.0)], lookup("BK7"))
    with pytest.raises(StackError, match="anisotropic layers"):
        aniso.amplitudes(WL, ANG)
    with pytest.raises(StackError, match="ambient"):
        Stack(film, [], lookup("BK7")).jones(WL, ANG)
    slab = Stack(lookup("air"), [Layer(film, 100.0), Layer(lookup("BK7"), 1e6, coherent=False)],
                 lookup("air"))
    with pytest.raises(StackError, match="Jones matrices need a coherent stack"):
        slab.jones(WL, ANG)
    with pytest.raises(MaterialError, match="no single index"):
        film.index(WL)
    with pytest.raises(MaterialError, match="must be a Material or a number"):
        Uniaxial("glass", 1.6)  # type: ignore[arg-type]
    with pytest.raises(MaterialError, match="finite"):
        Uniaxial(1.5, 1.6, tilt_deg=float("nan"))
    with pytest.raises(MaterialError, match="three finite angles"):
        Biaxial(1.5, 1.6, 1.7, euler_deg=(1.0, 2.0))
    with pytest.raises(ValueError, match="azimuths must be finite"):
        aniso.jones(WL, ANG, azimuth_deg=float("inf"))
    with pytest.raises(ValueError, match="Angle out of range"):
        aniso.jones(WL, [91.0])


@pytest.mark.parametrize("text, kind, pol, angle, azimuth", [
    ("m12@65/30", "m12", "", 65.0, 30.0),
    ("mt33@0", "mt33", "", 0.0, 0.0),
    ("psi_ps@70", "psi_ps", "", 70.0, 0.0),
    ("delta_sp@-40/ 120", "delta_sp", "", -40.0, 120.0),
    ("R_s@45/90", "R", "s", 45.0, 90.0),
    ("psi@70", "psi", "", 70.0, 0.0),
])
def test_polarised_quantities_parse(text, kind, pol, angle, azimuth):
    from filmstack_tools.analysis.response import parse_quantity

    q = parse_quantity(text)
    assert (q.kind, q.pol, q.angle, q.azimuth) == (kind, pol, angle, azimuth)
    assert parse_quantity(q.label) == q


@pytest.mark.parametrize("text", ["m00@70", "m14@70", "psi_pp_s@70", "m12@70/nan", "m12@95"])
def test_polarised_quantities_refused(text):
    from filmstack_tools.analysis.response import parse_quantity

    with pytest.raises(ValueError):
        parse_quantity(text)


def test_polarised_values_agree_with_the_results():
    from filmstack_tools.analysis.response import parse_quantity, response

    stack = quartz_film()
    qs = [parse_quantity(t) for t in ("m12@55/30", "mt31@0/30", "psi_ps@55/30", "delta@55/30",
                                      "R_p@55/30")]
    values, _ = response(stack, qs, WL)
    m = stack.mueller(WL, [0.0, 55.0], 30.0)
    ge = stack.generalised_ellipsometry(WL, [55.0], 30.0)
    j = stack.jones(WL, [55.0], 30.0)
    close(values[0], m["M_R"][:, 1, 1, 2] / m["M_R"][:, 1, 0, 0], 1e-14, "m12")
    close(values[1], m["M_T"][:, 0, 3, 1] / m["M_T"][:, 0, 0, 0], 1e-14, "mt31")
    close(values[2], ge["psi_ps"][:, 0], 1e-14, "psi_ps")
    close(values[3], ge["delta_pp"][:, 0], 1e-14, "delta")
    close(values[4], j["R_p"][:, 0], 1e-14, "R_p")


def _extrapolated_differences(stack, qs, wl, params):
    """Central differences of the kernel's values (steps h and h / 2, h = 1e-5
    max(1, |x|), Richardson-extrapolated; Delta's differences modulo 360)."""
    from filmstack_tools.analysis.response import _values_4x4, parameter_values, with_values
    from filmstack_tools.engine.conventions import delta_difference

    x = parameter_values(stack, params)
    wrap = np.array([q.is_angle for q in qs])[:, None]
    out = np.zeros((len(qs), len(wl), len(params)))
    for k in range(len(params)):
        est = []
        for h in (1e-5 * max(1.0, abs(x[k])), 0.5e-5 * max(1.0, abs(x[k]))):
            up, down = x.copy(), x.copy()
            up[k] += h
            down[k] -= h
            diff = (_values_4x4(with_values(stack, params, up), qs, wl)
                    - _values_4x4(with_values(stack, params, down), qs, wl))
            est.append(np.where(wrap, delta_difference(diff), diff) / (2 * h))
        out[:, :, k] = (4 * est[1] - est[0]) / 3
    return out


def _random_gradient_stack(rng):
    from filmstack_tools import Cauchy

    def cauchy():
        return Cauchy(A=float(rng.uniform(1.35, 2.3)), B=float(rng.uniform(0.0, 0.03)),
                      k=float(rng.choice([0.0, rng.uniform(0.0, 0.05)])))

    layers, names = [], []
    for k in range(1, int(rng.integers(1, 4)) + 1):
        kind = rng.integers(0, 3)
        d = float(rng.uniform(20.0, 600.0))
        if kind == 0:
            layers.append(Layer(cauchy(), d))
            names += [f"d{k}", f"A_{k}", f"k_{k}"]
        elif kind == 1:
            layers.append(Layer(Uniaxial(cauchy(), cauchy(), float(rng.uniform(0, 180)),
                                         float(rng.uniform(-180, 180))), d))
            names += [f"d{k}", f"tilt_{k}", f"azimuth_{k}", f"A_o_{k}", f"B_e_{k}", f"k_e_{k}"]
        else:
            film = Biaxial(complex(rng.uniform(1.4, 2.2), rng.uniform(0, 0.05)),
                           float(rng.uniform(1.4, 2.2)), cauchy(),
                           tuple(float(a) for a in rng.uniform(-180, 180, 3)))
            layers.append(Layer(film, d))
            names += [f"d{k}", f"alpha_{k}", f"beta_{k}", f"gamma_{k}", f"n_x_{k}", f"k_x_{k}",
                      f"n_y_{k}", f"A_z_{k}"]
    sub = lookup("BK7") if rng.random() < 0.7 else Uniaxial(1.76, 1.77, 30.0, 10.0)
    return Stack(lookup("air"), layers, sub), names


GRADIENT_QUANTITIES = ("R_s@50", "T_avg@50", "A_p@50", "psi@65", "delta@65", "psi_ps@65/30",
                       "delta_sp@65/30", "psi_pp@70/-40", "m12@65/30", "m33@55", "mt23@20/45",
                       "R_p@0/10", "T_s@-35/75")


def test_kernel_derivatives_match_differences_of_numpy_berreman():
    """The kernel's analytic derivatives (aniso_jones_gradient) on the random
    stacks of the whole domain (total internal reflection, gain, opaque and
    empty films, grazing and negative angles, anisotropic exits, stacks
    without films) against Richardson-extrapolated central differences of
    the independent NumPy 4x4 implementation: every amplitude and power, by
    every film's index slots (real and imaginary parts), Euler angles and
    thickness, where its transfer matrices stay well conditioned."""
    rng = np.random.default_rng(20270105)
    compared = 0

    def powers_of(p, kinds, euler, d, angles, wl, az):
        r, t, R, T, growth = numpy_berreman.jones(p, kinds, euler, d, angles, wl, az)
        amps = np.concatenate([r.reshape(r.shape[:2] + (4,)), t.reshape(t.shape[:2] + (4,))], -1)
        return amps, np.concatenate([R, T], -1), growth

    for _ in range(STACKS // 3):
        p, kinds, euler, d, angles, azimuths, wl = random_anisotropic(rng)
        az = float(azimuths[0])
        L = len(kinds)
        films = list(range(1, L - 1))
        pw = np.ascontiguousarray(np.repeat(p[None], len(wl), axis=0))
        g = _engine.aniso_jones_gradient(pw, kinds, euler.ravel().tolist(), list(d), list(angles),
                                         [az], list(wl), films)
        assert g["d_amp"].shape == (len(wl), len(angles), 1, len(films), 7, 8)
        _, _, growth = powers_of(pw, kinds, euler, d, angles, wl, az)
        ok = growth < GROWTH
        for f, k in enumerate(films):
            slots = [0] if kinds[k] == 0 else ([0, 2] if kinds[k] == 1 else [0, 1, 2])
            moves = [("n", s, part) for s in slots for part in (1.0, 1j)]
            moves += [("euler", a, 1.0) for a in range(3) if kinds[k]] + [("d", 0, 1.0)]
            for what, slot, part in moves:
                def moved(h, what=what, slot=slot, part=part):
                    q, e, dd = pw.copy(), euler.copy(), np.array(d, float)
                    if what == "n":
                        axes = [0, 1, 2] if kinds[k] == 0 else ([0, 1] if slot == 0 and kinds[k] == 1
                                                               else [slot])
                        q[:, k, axes] += part * h
                    elif what == "euler":
                        e[k, slot] += h
                    else:
                        dd[k] += h
                    return powers_of(q, kinds, e, dd, angles, wl, az)[:2]

                h = 1e-5 * (max(1.0, d[k]) if what == "d" else 1.0)
                if what == "d" and d[k] < h:
                    continue  # a film of zero thickness: no central difference
                est = []
                for step in (h, h / 2):
                    (a1, p1), (a0, p0) = moved(step), moved(-step)
                    est.append(((a1 - a0) / (2 * step), (p1 - p0) / (2 * step)))
                fd_amp = (4 * est[1][0] - est[0][0]) / 3
                fd_pow = (4 * est[1][1] - est[0][1]) / 3
                col = {"n": slot, "euler": 3 + slot, "d": 6}[what]
                amp = g["d_amp"][:, :, 0, f, col, :]
                pow_ = g["d_pow"][:, :, 0, f, col, :]
                pow_ = pow_.imag if part == 1j else pow_.real
                if part == 1j:
                    amp = amp * 1j  # holomorphic: d/dkappa = i d/dn
                for got, want, name in ((amp, fd_amp, "amplitudes"), (pow_, fd_pow, "powers")):
                    scale = np.maximum(1.0, np.abs(np.nan_to_num(want)).max(axis=-1))[..., None]
                    finite = np.isfinite(want) & ok[..., None]
                    err = np.abs(got - want) / scale
                    assert (err[finite] < 1e-6).all(), (what, slot, part, name,
                                                        float(err[finite].max()))
                compared += int(ok.sum())
    assert compared > STACKS * 20


def _weighted(p, kinds, euler, d, angles, azimuths, wl, rng):
    """A random stack's inputs for aniso_jones_vjp with random weights
    (complex on the amplitudes, none on t behind an anisotropic exit)."""
    pw = np.ascontiguousarray(np.repeat(p[None], len(wl), axis=0))
    shape = (len(wl), len(angles), len(azimuths))
    w_amp = rng.normal(size=shape + (8,)) + 1j * rng.normal(size=shape + (8,))
    if kinds[-1] != 0:
        w_amp[..., 4:] = 0.0
    w_pow = rng.normal(size=shape + (4,))
    return (pw, kinds, euler.ravel().tolist(), list(d), list(angles), list(azimuths),
            list(wl)), w_amp, w_pow


def test_vjp_equals_the_weighted_jacobian():
    """aniso_jones_vjp on the random stacks of the whole domain: its value is
    the weighted sum of the outputs and its gradient the Jacobian of
    aniso_jones_gradient contracted with the weights (by every index slot's
    real and imaginary parts, Euler angle and thickness), to rounding; its
    outputs are the Jacobian's bit for bit."""
    rng = np.random.default_rng(20270106)
    for _ in range(STACKS // 3):
        args, w_amp, w_pow = _weighted(*random_anisotropic(rng), rng)
        films = list(range(1, len(args[1]) - 1))
        v = _engine.aniso_jones_vjp(*args, films, w_amp, w_pow)
        g = _engine.aniso_jones_gradient(*args, films)
        amps = np.stack([g[k] for k in ("r_ss", "r_sp", "r_ps", "r_pp",
                                        "t_ss", "t_sp", "t_ps", "t_pp")], -1)
        pows = np.stack([g[k] for k in ("R_s", "R_p", "T_s", "T_p")], -1)
        for k in ("r_ss", "t_pp", "R_s", "T_p"):
            assert np.array_equal(v[k], g[k], equal_nan=True), k
        weighted = w_amp != 0
        value = (np.where(weighted, np.conj(w_amp) * amps, 0.0).real.sum()
                 + (w_pow * pows).sum())
        # dL/d(Re) + i dL/d(Im) of each amplitude's holomorphic derivative D
        # is w conj(D); of the powers' d/dRe + i d/dIm, w times it.
        da, dp = g["d_amp"], g["d_pow"]
        terms = (np.where(weighted[..., None, None, :], w_amp[..., None, None, :] * np.conj(da),
                          0.0).sum(-1) + (w_pow[..., None, None, :] * dp).sum(-1))
        want = terms.sum(axis=(0, 1, 2))
        want[:, 3:] = want[:, 3:].real
        scale = 1.0 + np.abs(terms).sum(axis=(0, 1, 2))
        assert abs(v["value"] - value) <= 1e-12 * (1.0 + np.abs(amps[weighted]).sum()
                                                     + np.abs(pows).sum())
        assert v["grad"].shape == (len(films), 7)
        err = np.abs(v["grad"] - want) / scale
        assert err.max(initial=0.0) <= 1e-10, (args[1], float(err.max()))


def test_vjp_is_the_same_on_any_number_of_threads_and_checks_its_weights():
    rng = np.random.default_rng(5)
    p, kinds, euler, d, _, _, _ = random_anisotropic(rng)
    while len(kinds) < 4:
        p, kinds, euler, d, _, _, _ = random_anisotropic(rng)
    angles, azimuths, wl = np.linspace(-70, 70, 9), np.array([0.0, 45.0]), np.linspace(400, 900, 40)
    args, w_amp, w_pow = _weighted(p, kinds, euler, d, angles, azimuths, wl, rng)
    films = list(range(1, len(kinds) - 1))
    before = _engine.set_team_size(1)
    try:
        one = _engine.aniso_jones_vjp(*args, films, w_amp, w_pow)
        _engine.set_team_size(4)
        four = _engine.aniso_jones_vjp(*args, films, w_amp, w_pow)
    finally:
        _engine.set_team_size(before)
    assert one["value"] == four["value"]
    assert np.array_equal(one["grad"], four["grad"])
    # The thicknesses alone: the same bits, the rest 0.
    thick = _engine.aniso_jones_vjp(*args, films, w_amp, w_pow, thickness_only=True)
    assert np.array_equal(thick["grad"][:, 6], one["grad"][:, 6])
    assert not thick["grad"][:, :6].any()
    with pytest.raises(ValueError, match="w_amp must have shape"):
        _engine.aniso_jones_vjp(*args, films, w_amp[:, :1], w_pow)
    with pytest.raises(ValueError, match="derivatives are taken by inner layers"):
        _engine.aniso_jones_vjp(*args, [0], w_amp, w_pow)
    # Behind an anisotropic exit t is NaN: weights on it are refused.
    exit_aniso = (args[0], [*args[1][:-1], 1], *args[2:])
    w_t = w_amp.copy()
    w_t[..., 4] = 1.0
    with pytest.raises(ValueError, match="no s/p basis behind an anisotropic exit"):
        _engine.aniso_jones_vjp(*exit_aniso, films, w_t, w_pow)


def test_anisotropic_derivatives_are_analytic():
    """Every polarised quantity by every parameter of random stacks of
    isotropic, uniaxial and biaxial films (on glass or a uniaxial crystal):
    the kernel's analytic derivatives against extrapolated central
    differences of its values, relative to max(1, |derivative|)."""
    from filmstack_tools.analysis.response import parse_parameter, parse_quantity, response

    rng = np.random.default_rng(20270105)
    wl = np.linspace(420.0, 780.0, 7)
    for _ in range(6):
        stack, names = _random_gradient_stack(rng)
        qs = [parse_quantity(t) for t in GRADIENT_QUANTITIES]
        if isinstance(stack.substrate, Uniaxial):
            qs = [q for q in qs if not q.kind.startswith(("T", "A", "mt"))]
        params = [parse_parameter(stack, n) for n in names]
        _, jac = response(stack, qs, wl, params)
        want = _extrapolated_differences(stack, qs, wl, params)
        err = np.abs(jac - want) / np.maximum(1.0, np.abs(want))
        worst = np.unravel_index(np.argmax(err), err.shape)
        assert err.max() < 1e-6, (str(stack), qs[worst[0]], names[worst[2]], float(err.max()))


def test_isotropic_stack_derivatives_agree_with_the_2x2_kernels():
    """An isotropic stack asked at a sample azimuth takes the 4x4 kernel;
    its analytic thickness and coefficient derivatives equal the 2x2
    kernels' (another route: their own adjoint) to rounding."""
    from filmstack_tools import Cauchy
    from filmstack_tools.analysis.response import parse_parameter, parse_quantity, response

    stack = Stack(lookup("air"), [Layer(Cauchy(A=2.1, B=0.02, k=0.01), 90.0),
                                  Layer(Cauchy(A=1.46, B=0.004), 160.0)], lookup("BK7"))
    params = [parse_parameter(stack, n) for n in ("d1", "d2", "A_1", "k_1", "B_2")]
    wl = np.linspace(400.0, 800.0, 9)
    plain = [parse_quantity(t) for t in ("R_s@50", "T_p@50", "A_p@50", "psi@65", "delta@65")]
    turned = [parse_quantity(t + "/30") for t in ("R_s@50", "T_p@50", "A_p@50", "psi@65",
                                                  "delta@65")]
    _, j2 = response(stack, plain, wl, params)
    _, j4 = response(stack, turned, wl, params)
    assert np.abs(j4 - j2).max() / np.abs(j2).max() < 1e-10


@needs_fitting
def test_fit_mueller_and_generalised_ellipsometry():
    """Thickness, optic-axis orientation and the extraordinary index of a
    tilted uniaxial film from noisy Mueller elements at two angles and two
    azimuths and generalised ellipsometry: the truth within 3 sigma."""
    from filmstack_tools import Cauchy, fit, synthetic_data

    def film(tilt, azimuth, a_e, d):
        return Stack(lookup("air"), [Layer(Uniaxial(Cauchy(1.55, 0.004), Cauchy(a_e, 0.006),
                                                     tilt, azimuth), d)], lookup("BK7"))

    truth = {"d1": 420.0, "tilt_1": 35.0, "azimuth_1": 20.0, "A_e_1": 1.62}
    qs = [f"m{i}{j}@{a}/{z}" for a in (55, 70) for z in (0, 45)
          for i, j in ((0, 1), (1, 2), (2, 3), (1, 3), (2, 1))] + ["psi_ps@65/30", "delta_pp@65/30"]
    noise = {f"m{i}{j}": 0.002 for i in range(4) for j in range(4)} | {"psi_ps": 0.02,
                                                                        "delta_pp": 0.05}
    data = synthetic_data(film(35.0, 20.0, 1.62, 420.0), qs, np.arange(400.0, 801.0, 10.0),
                          noise=noise, seed=3)
    res = fit(film(28.0, 12.0, 1.62, 400.0), data, vary=list(truth))
    assert res.success and 0.6 < res.redchi < 1.5
    for name, want in truth.items():
        assert abs(res.values[name] - want) < 3 * res.stderr[name], name


def test_instrument_models_are_refused_for_anisotropic_stacks():
    from filmstack_tools import synthetic_data
    from filmstack_tools.analysis.instrument import Instrument

    with pytest.raises(StackError, match="measurement models"):
        synthetic_data(quartz_film(), ["R@0"], WL, instrument=Instrument(bandwidth_nm=2.0))


def test_plot_mueller_draws_the_sixteen_elements(tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    from filmstack_tools.plots import plot_mueller

    stack = quartz_film()
    res = stack.mueller(WL, [0.0, 45.0], azimuth_deg=[0.0, 30.0])
    fig = plot_mueller(res, "M_R", azimuth_index=1, path=tmp_path / "m.png")
    assert len(fig.axes) == 16 and (tmp_path / "m.png").stat().st_size > 0
    line = fig.axes[6].lines[1].get_ydata()  # m12 at 45 degrees, azimuth 30
    m = res["M_R"][:, 1, 1]
    assert np.allclose(line, m[:, 1, 2] / m[:, 0, 0])


def test_sweep_command_writes_jones_and_mueller(tmp_path, capsys):
    from filmstack_tools.apps import sweep as cli

    path = tmp_path / "plate.toml"
    path.write_text('[stack]\nname = "plate"\nambient = "air"\nsubstrate = "BK7"\n'
                    '[materials.plate]\ntype = "uniaxial"\nordinary = 1.545\n'
                    'extraordinary = 1.565\ntilt = 90\nazimuth = 45\n'
                    '[[layer]]\nmaterial = "plate"\nthickness = "6875 nm"\n')
    out = tmp_path / "out"
    assert cli.main([str(path), "--wavelengths", "500:600:50", "--angles", "0,30",
                     "--quantities", "jones,mueller", "--azimuth", "10", "--out", str(out)]) == 0
    assert "anisotropic layers (4x4)" in capsys.readouterr().out
    saved = np.load(out / "results.npz")
    stack = parse_stack(path.read_text())
    m = stack.mueller([500.0, 550.0, 600.0], [0.0, 30.0], 10.0)
    assert np.array_equal(saved["M_T"], m["M_T"])
    # R and T at the azimuth asked for, like the matrices.
    assert np.array_equal(saved["R_avg"], stack.jones([500.0, 550.0, 600.0], [0.0, 30.0],
                                                      10.0)["R_avg"])
    header = (out / "results.csv").read_text().splitlines()[0].split(",")
    assert "r_ps_im" in header and "M_R33" in header
    # The quantities of isotropic stacks only are refused with the reason.
    assert cli.main([str(path), "--wavelengths", "500", "--angles", "0", "--quantities",
                     "absorption", "--out", str(out)]) == 1
    assert "anisotropic" in capsys.readouterr().err
    # The plate as a 1 mm substrate flagged incoherent: the method says so.
    path.write_text(path.read_text().replace('"6875 nm"', '"1 mm"\ncoherent = false'))
    assert cli.main([str(path), "--wavelengths", "500", "--angles", "0,30", "--quantities",
                     "mueller", "--azimuth", "10", "--out", str(out)]) == 0
    assert "mixed (incoherent layers), anisotropic layers (4x4)" in capsys.readouterr().out
    saved = np.load(out / "results.npz")
    plate = parse_stack(path.read_text())
    m = plate.mueller([500.0], [0.0, 30.0], 10.0)
    assert np.array_equal(saved["M_R"], m["M_R"])
    assert np.array_equal(saved["R_avg"], sweep(plate, [500.0], [0.0, 30.0], 10.0)["R_avg"])
    np.testing.assert_allclose(saved["R_avg"], m["M_R"][..., 0, 0], rtol=0, atol=1e-15)


def test_mixed_isotropic_stacks_equal_the_incoherent_chain():
    """Random isotropic stacks with incoherent layers (thick slabs, total
    internal reflection, grazing and 90 degree angles, index-matched
    layers): the Mueller power chain's R and T equal the isotropic
    incoherent kernel's, and its Mueller matrices equal the coherent ones
    where no layer is flagged."""
    rng = np.random.default_rng(99)
    core = filmstack.core()
    for _ in range(STACKS // 2):
        n, d, c, angles, wl = ref.random_stack(rng, True)
        L = n.shape[1]
        p = np.ascontiguousarray(np.repeat(n[:, :, None], 3, axis=2))
        got = _engine.aniso_mueller(p, [0] * L, [0.0] * (3 * L), list(d), c, list(angles),
                                    [0.0], list(wl))
        want = core.calc_incoherent(n, list(d), c, list(angles), list(wl))
        for key in ("R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"):
            close(got[key][..., 0], want[key], 1e-9, key)
        close(got["M_R"][..., 0, 0, 0], want["R_avg"], 1e-9, "M_R00")
    stack = quartz_film()
    flags = ["i"] + ["c"] * len(stack.layers) + ["i"]
    from filmstack_tools.stack.base import layer_inputs

    p, kinds, euler, d = layer_inputs(stack, WL)
    got = _engine.aniso_mueller(p, kinds, euler, d, flags, list(ANG), [0.0, 50.0], list(WL))
    want = stack.mueller(WL, ANG, [0.0, 50.0])
    for key in ("M_R", "M_T"):
        close(got[key], want[key], 1e-13, key)


def test_incoherent_slab_equals_the_phase_average():
    """An anisotropic coating on both faces of a thick glass slab flagged
    incoherent: its Mueller matrices equal the coherent ones averaged over a
    period of the slab's round-trip phase (64 slab thicknesses; the
    trapezoid rule is exact to rounding for this periodic function), at
    oblique incidence and a turned sample; the beams keep their
    polarisation (the result is not the depolarised sum)."""
    top = Uniaxial(1.62, 1.52, tilt_deg=50.0, azimuth_deg=30.0)
    under = Biaxial(2.0 + 0.01j, 2.1, 2.2, euler_deg=(10.0, 60.0, 20.0))
    glass = lookup("BK7")

    def stack(d, coherent):
        return Stack(lookup("air"), [Layer(top, 300.0), Layer(glass, d, coherent),
                                     Layer(under, 150.0)], lookup("air"))

    wl, ang, az = 600.0, 40.0, 25.0
    n = complex(glass.index(wl))
    q = np.sqrt(n * n - np.sin(np.radians(ang)) ** 2).real
    period = wl / (2 * q)
    d0 = 20000.0
    samples = [stack(d0 + k * period / 64, True).mueller([wl], [ang], az) for k in range(64)]
    for key in ("M_R", "M_T"):
        average = np.mean([m[key][0, 0] for m in samples], axis=0)
        got = stack(d0, False).mueller([wl], [ang], az)[key][0, 0]
        close(got, average, 1e-10, key)
        ev = cloude_eigenvalues(got)
        assert (ev >= -1e-12).all()  # realisable
        assert ev[2] > 1e-4  # several beams: depolarising
    swept = stack(d0, False).sweep([wl], [ang])
    m = stack(d0, False).mueller([wl], [ang])
    close(swept["R_avg"], m["M_R"][..., 0, 0], 1e-15, "R_avg")
    close(swept["R_s"], m["M_R"][..., 0, 0] - m["M_R"][..., 0, 1], 1e-15, "R_s")


def test_thin_incoherent_layer_under_an_anisotropic_film_warns():
    """The incoherent model's check holds for anisotropic stacks too: a
    layer flagged incoherent but thinner than three wavelengths warns from
    mueller and sweep; a thick one does not."""
    film = Uniaxial(1.544, 1.553, tilt_deg=90.0)
    for thickness, warns in ((100.0, True), (1e6, False)):
        stack = Stack(lookup("air"), [Layer(film, 200.0),
                                      Layer(lookup("BK7"), thickness, coherent=False)],
                      lookup("air"))
        for call in (lambda: stack.mueller([500.0, 600.0], [0.0, 30.0]),
                     lambda: stack.sweep([500.0, 600.0], [0.0, 30.0])):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                call()
            hits = [w for w in caught if issubclass(w.category, IncoherentModelWarning)]
            assert bool(hits) == warns, (thickness, [str(w.message) for w in caught])
            if warns:
                assert "layer 2" in str(hits[0].message)
                assert hits[0].filename == __file__


def test_thick_birefringent_plate_adds_its_beams_in_power():
    """A 1 mm birefringent plate flagged incoherent, its optic axis in the
    surface along y, at normal incidence: s light sees n_e, p light n_o, and
    each multiple reflection keeps the retardance of its passes. Its Mueller
    matrices equal the sum of the beams' Mueller matrices, each beam's Jones
    matrix diag(a_s, a_p) built from the bare interfaces' amplitudes and the
    round-trip phases; a lossless plate conserves energy; the sum
    depolarises. The same plate under a coating: realisable and lossless."""
    no, ne, d, wl = 1.544, 1.553, 1e6, 633.0
    plate = Uniaxial(no, ne, tilt_deg=90.0, azimuth_deg=90.0)
    stack = Stack(lookup("air"), [Layer(plate, d, coherent=False)], lookup("air"))
    got = stack.mueller([wl], [0.0])

    def interface(n1, n2):
        n = np.array([[n1, n2]], complex)
        return _engine.amplitudes(n, [0.0, 0.0], [0.0], [wl])

    beams_r, beams_t = [], []
    amps = {}
    for pol, n in (("s", ne), ("p", no)):
        into, out = interface(1.0, n), interface(n, 1.0)
        amps[pol] = (into[f"r_{pol}"][0, 0], into[f"t_{pol}"][0, 0], out[f"r_{pol}"][0, 0],
                     out[f"t_{pol}"][0, 0], np.exp(2j * np.pi / wl * n * d))
    for m in range(40):
        a_r, a_t = [], []
        for pol in ("s", "p"):
            r01, t01, r10, t10, e = amps[pol]
            a_r.append(r01 if m == 0 else t01 * t10 * r10 ** (2 * m - 1) * e ** (2 * m))
            a_t.append(t01 * t10 * r10 ** (2 * m) * e ** (2 * m + 1))
        beams_r.append(np.diag(a_r))
        beams_t.append(np.diag(a_t))
    want_r = mueller_from_jones(np.array(beams_r)).sum(axis=0)
    want_t = mueller_from_jones(np.array(beams_t)).sum(axis=0)
    close(got["M_R"][0, 0], want_r, 1e-9, "M_R")
    close(got["M_T"][0, 0], want_t, 1e-9, "M_T")
    close(got["M_R"][0, 0, 0, 0] + got["M_T"][0, 0, 0, 0], 1.0, 1e-12, "energy")
    ev = cloude_eigenvalues(got["M_R"][0, 0])
    assert (ev >= -1e-12).all() and ev[2] > 1e-4  # several beams: depolarising
    coated = Stack(lookup("air"), [Layer(Constant(1.38), 99.6), Layer(plate, d, coherent=False),
                                   Layer(Biaxial(1.6, 1.65, 1.7, euler_deg=(20.0, 50.0, 0.0)),
                                         300.0)], lookup("air"))
    m = coated.mueller([500.0, 633.0], [0.0, 40.0], azimuth_deg=[0.0, 30.0])
    energy = m["M_R"][..., 0, 0] + m["M_T"][..., 0, 0]
    close(energy, np.ones_like(energy), 1e-12, "energy, coated")
    for key in ("M_R", "M_T"):
        ev = cloude_eigenvalues(m[key])
        assert (ev >= -1e-12).all(), key
