"""Fitting measured spectra, coating design and tolerance analysis."""

import dataclasses
import os
import subprocess
import sys

import numpy as np
import pytest

from filmstack_tools import Cauchy, Constant, Layer, Sellmeier, Stack, lookup, parse_stack
from filmstack_tools.stack import dump_stack

pytest.importorskip("scipy", reason="design and fitting need SciPy (a compiled package)")
lmfit = pytest.importorskip("lmfit", reason="fitting needs lmfit (on SciPy)")

from filmstack_tools import design as design_mod  # noqa: E402
from filmstack_tools.design.merit import with_thicknesses as _with_thicknesses  # noqa: E402
from filmstack_tools.characterisation.data import (data_to_csv, load_data, parse_data,  # noqa: E402
                                                    synthetic_data)
from filmstack_tools.characterisation.fit import fit  # noqa: E402
from filmstack_tools.design.tolerance import tolerance  # noqa: E402
from filmstack_tools.errors import DataError  # noqa: E402
from filmstack_tools.analysis.response import parameter_values, parse_parameter, parse_quantity, \
    response, with_values  # noqa: E402

WL = np.arange(400.0, 801.0, 10.0)
AIR, SI, SIO2, BK7 = lookup("air"), lookup("Si"), lookup("SiO2"), lookup("BK7")


def oxide(d=104.3, material=SIO2):
    return Stack(AIR, [Layer(material, d)], SI, name="oxide on Si")


# ---- the analytic Jacobian -------------------------------------------------------------


def two_film_stack():
    film = Cauchy(1.62, 0.006, 1e-4, 0.002, name="film")
    glass = Sellmeier((1.03961212, 0.231792344), (0.00600069867, 0.0200179144), name="glass")
    return Stack(AIR, [Layer(film, 180.0), Layer(glass, 95.0)], SI)


@pytest.mark.parametrize("name, step", [
    ("d1", 1e-4), ("d2", 1e-4), ("A_1", 1e-7), ("B_1", 1e-8), ("C_1", 1e-9), ("k_1", 1e-7),
    ("A_2", 1e-7), ("B1_2", 1e-7), ("C2_2", 1e-8),
])
def test_jacobian_against_central_differences(name, step):
    stack = two_film_stack()
    qs = [parse_quantity(q) for q in ("R_s@55", "T_p@55", "R@0", "A@20", "psi@70", "delta@70")]
    p = parse_parameter(stack, name)
    _, jac = response(stack, qs, WL, [p])
    x = parameter_values(stack, [p])
    up, _ = response(with_values(stack, [p], x + step), qs, WL, jacobian=False)
    down, _ = response(with_values(stack, [p], x - step), qs, WL, jacobian=False)
    fd = (up - down) / (2 * step)
    np.testing.assert_allclose(jac[..., 0], fd, rtol=1e-5, atol=1e-6 * np.abs(fd).max())


@pytest.mark.parametrize("name, message", [
    ("d3", "the stack has films 1..2"),
    ("A_3", "the stack has films 1..2"),
    ("Q_1", "has coefficients A, B, C, k"),
    ("thickness", "expected d<k>"),
])
def test_parameter_names_are_checked(name, message):
    with pytest.raises(ValueError, match=message):
        parse_parameter(two_film_stack(), name)
    with pytest.raises(ValueError, match="has no dispersion model"):
        parse_parameter(oxide(material=lookup("TiO2")), "A_1")


# ---- fitting ---------------------------------------------------------------------------


@pytest.mark.parametrize("quantities, noise", [
    (["R@0"], {"R": 0.002}),
    (["psi@70", "delta@70"], {"psi": 0.05, "delta": 0.1}),
    (["R_s@45", "T_p@45"], {"R": 0.002, "T": 0.002}),
])
def test_fit_recovers_the_thickness_within_its_uncertainty(quantities, noise):
    truth = oxide(104.3, Constant(1.46, name="oxide"))
    truth = dataclasses.replace(truth, substrate=Constant(1.52, name="glass")) \
        if quantities[0].startswith("R_s") else truth
    data = synthetic_data(truth, quantities, WL, noise, seed=7)
    start = with_values(truth, [parse_parameter(truth, "d1")], [90.0])
    res = fit(start, data, ["d1"])
    assert res.success, res.message
    err = res.stderr["d1"]
    assert err is not None and 0 < err < 5.0
    assert abs(res.values["d1"] - 104.3) < 3 * err
    assert 0.5 < res.redchi < 1.6  # the noise was drawn with the stated sigma


def test_fit_recovers_dispersion_and_thickness_with_correlations():
    film = Cauchy(1.46, 0.0035, name="film")
    truth = Stack(AIR, [Layer(film, 250.0)], SI)
    data = synthetic_data(truth, ["R@0", "psi@70", "delta@70"], WL,
                                  {"R": 0.002, "psi": 0.05, "delta": 0.1}, seed=3)
    start = Stack(AIR, [Layer(Cauchy(1.5, 0.002, name="film"), 240.0)], SI)
    res = fit(start, data, ["d1", "A_1", "B_1"])
    assert res.success
    for name, true in (("d1", 250.0), ("A_1", 1.46), ("B_1", 0.0035)):
        assert abs(res.values[name] - true) < 3 * res.stderr[name], name
    # Thickness and index trade off against each other: strongly anticorrelated.
    assert res.correlations[("d1", "A_1")] < -0.5
    # The fitted stack carries the fitted values.
    assert res.stack.layers[0].thickness_nm == pytest.approx(res.values["d1"])
    assert res.stack.layers[0].material.A == pytest.approx(res.values["A_1"])
    assert "[[Variables]]" in res.report


def test_fit_that_does_not_converge_says_so():
    truth = oxide()
    data = synthetic_data(truth, ["R@0"], WL, {"R": 0.002}, seed=1)
    res = fit(oxide(60.0), data, ["d1"], max_nfev=2)
    assert not res.success
    assert "did NOT converge" in res.summary()
    assert res.message
    # The best point the optimiser reached, not a wild trial step.
    assert 0.0 <= res.values["d1"] < 200.0
    assert res.stack.layers[0].thickness_nm == res.values["d1"]


CSV_CASES = [
    ("", "no header line"),
    ("lambda,R@0\n500,0.1\n", ":1: field 'lambda': the first column must be"),
    ("wavelength_nm,R@0,Q@0\n500,0.1,0.2\n", ":1: field 'Q@0': expected a quantity"),
    ("wavelength_nm,R@0\n500,0.1\n600,x\n", ":3: field 'R@0': 'x' is not a number"),
    ("wavelength_nm,R@0\n500,0.1,7\n", ":2: 3 fields, the header has 2"),
    ("wavelength_nm,R@0\n500,0.1\n600,nan\n700,0.2\n800,inf\n",
     "non-finite values on lines 3, 5"),
    ("wavelength_nm,R@0:sigma\n500,0.1\n", "without a 'R_avg@0' column"),
    ("wavelength_nm,R@0,R@0:err\n500,0.1,1\n", "the only column suffix is ':sigma'"),
    ("wavelength_nm,R@0,R@0:sigma\n500,0.1,0\n", "sigma must be > 0"),
    ("wavelength_nm,R_s@95\n500,0.1\n", "strictly between -90 and 90"),
    ("wavelength_nm,psi_s@70\n500,0.1\n", "take no polarisation"),
]


@pytest.mark.parametrize("text, message", CSV_CASES)
def test_data_files_that_cannot_be_used_name_the_place(tmp_path, text, message):
    path = tmp_path / "data.csv"
    path.write_text(text)
    with pytest.raises(DataError, match=message.replace("(", r"\(").replace(")", r"\)")):
        load_data(path)


def test_data_round_trip_and_units(tmp_path):
    data = parse_data("# measured\nwavelength_um,R_s@45,R_s@45:sigma,delta@70\n"
                              "0.5,0.1,0.01,120\n0.6,0.2,0.01,-30\n", "x.csv")
    np.testing.assert_array_equal(data.wavelength_nm, [500.0, 600.0])
    q = parse_quantity("R_s@45")
    assert data.sigma[q].tolist() == [0.01, 0.01]
    again = parse_data(data_to_csv(data))
    assert {k.label: v.tolist() for k, v in again.values.items()} == \
        {k.label: v.tolist() for k, v in data.values.items()}


# ---- design ----------------------------------------------------------------------------


def ar_targets(**extra):
    return design_mod.Target("R", np.arange(500.0, 601.0, 10.0), [0.0], value=0.0,
                             tolerance=0.001, **extra)


def test_merit_gradient_against_central_differences():
    stack = Stack(AIR, [Layer(lookup("TiO2"), 60.0), Layer(SIO2, 110.0),
                        Layer(lookup("TiO2"), 25.0)], BK7)
    targets = [ar_targets(), design_mod.Target("T", [450.0, 700.0], [0.0, 40.0], pol="p",
                                               low=0.99, tolerance=0.01)]
    v = design_mod.merit(stack, targets, gradient=True)
    for k in range(3):
        d = [layer.thickness_nm for layer in stack.layers]
        up, down = list(d), list(d)
        up[k] += 1e-4
        down[k] -= 1e-4
        fd = (design_mod.merit(_with_thicknesses(stack, up), targets).merit ** 2
              - design_mod.merit(_with_thicknesses(stack, down), targets).merit ** 2
              ) / 2e-4
        assert v.gradient[k] == pytest.approx(fd, rel=1e-5, abs=1e-9)


def test_needle_function_predicts_the_merit_change_of_an_insertion():
    stack = Stack(AIR, [Layer(SIO2, 95.0), Layer(lookup("TiO2"), 40.0)], BK7)
    targets = [ar_targets()]
    tio2 = lookup("TiO2")
    z = np.array([10.0, 47.5, 80.0])
    P = design_mod.needle_function(stack, targets, tio2, z)
    base = design_mod.merit(stack, targets).merit ** 2
    h = 0.01
    for m, zz in enumerate(z):
        inserted = design_mod.insert_needle(stack, 0, zz, tio2, h, snap_nm=0.0)
        changed = design_mod.merit(inserted, targets).merit ** 2
        assert (changed - base) / h == pytest.approx(P[m], rel=2e-3)


def test_a_small_design_reaches_its_target():
    """One quarter-wave of SiO2 on BK7 leaves R near 2.8 %; the needle steps
    add TiO2 until R <= 0.4 % holds over 480-620 nm."""
    target = design_mod.Target("R", np.arange(480.0, 621.0, 10.0), [0.0], high=0.004,
                               tolerance=0.001)
    problem = design_mod.DesignProblem([target], AIR, BK7, [lookup("TiO2"), SIO2],
                                 design_mod.quarter_wave_stack(["SiO2"], AIR, BK7, 550.0),
                                 max_layers=8)
    seen = []
    res = design_mod.design(problem, progress=seen.append)
    assert res.merit <= 1e-9 and res.stopped == "every target met"
    assert {layer.material.name for layer in res.stack.layers} == {"TiO2", "fused_silica"}
    assert [h["kind"] for h in res.history][:2] == ["start", "refine"]
    assert any(h["kind"].startswith("needle") for h in res.history)
    assert seen == res.history and res.history[-1]["merit"] == res.merit
    assert res.stack.sweep(target.wavelength_nm, [0.0])["R_avg"].max() <= 0.004 + 1e-9


def test_refinement_holds_the_total_thickness_limit():
    """A mirror wants every nanometre it can get: refined under a 400 nm limit
    on the total (not only on each film), it ends on the limit, not beyond."""
    h, low = Constant(2.35, name="H"), Constant(1.46, name="L")
    start = design_mod.quarter_wave_stack(["H", "L"] * 3 + ["H"], AIR, Constant(1.52), 550.0,
                                          known={"H": h, "L": low})
    targets = [design_mod.Target("R", np.arange(450.0, 651.0, 10.0), [0.0], value=1.0,
                                 tolerance=0.01)]
    before = sum(layer.thickness_nm for layer in start.layers)
    held, m_held = design_mod.refine(start, targets, max_thickness_nm=400.0)
    total = sum(layer.thickness_nm for layer in held.layers)
    assert before > 400.0
    assert 396.0 <= total <= 400.0 + 1e-9
    scaled = _with_thicknesses(
        start, [layer.thickness_nm * 400.0 / before for layer in start.layers])
    assert m_held < design_mod.merit(scaled, targets).merit  # from the feasible start


def test_growth_continues_where_no_needle_helps(tmp_path):
    """Broadband AR with constant indices from one quarter wave: the needles
    stop at two layers (a stationary design for thin layers); growth (single
    layers and pairs, their thickness searched) carries on to a far lower
    merit, and the history's design cloud is plotted."""
    h, low = Constant(2.35, name="H"), Constant(1.46, name="L")
    glass = Constant(1.52, name="glass")
    target = design_mod.Target("R", np.arange(400.0, 901.0, 20.0), [0.0], value=0.0,
                               tolerance=0.001)
    problem = design_mod.DesignProblem([target], AIR, glass, [h, low],
                                       design_mod.quarter_wave_stack(["L"], AIR, glass, 550.0,
                                                                     known={"L": low}),
                                       max_layers=8, max_thickness_nm=2000.0)
    plain = design_mod.design(problem, grow=False)
    grown = design_mod.design(problem)
    assert plain.stopped == "no needle lowers the merit" and len(plain.stack.layers) <= 2
    assert grown.merit < 0.6 * plain.merit
    assert any(entry["kind"].startswith("grow") for entry in grown.history)
    assert len(grown.stack.layers) <= 8
    assert sum(layer.thickness_nm for layer in grown.stack.layers) <= 2000.0 + 1e-9
    optical = [entry["optical_thickness_nm"] for entry in grown.history]
    assert all(x > 0 for x in optical)
    grown.plot_cloud(tmp_path / "cloud.png")
    assert (tmp_path / "cloud.png").stat().st_size > 0


def test_no_layer_thinner_than_the_minimum(tmp_path):
    (tmp_path / "t.toml").write_text(
        "[design]\nsubstrate={ n = 1.52 }\nmaterials=[{ n = 2.35, name = 'H' }, "
        "{ n = 1.46, name = 'L' }]\nmax_layers=10\nmax_thickness='1 um'\nmin_layer='15 nm'\n"
        "[design.start]\nlayers='L H L'\nquarter_wave='550 nm'\n"
        "[[target]]\nquantity='R'\nwavelengths='420:820:20'\nvalue=0\ntolerance=0.001\n")
    problem = design_mod.load_targets(tmp_path / "t.toml")
    assert problem.min_layer_nm == 15.0
    res = design_mod.design(problem)
    free = design_mod.design(dataclasses.replace(problem, min_layer_nm=0.0))
    assert min(layer.thickness_nm for layer in free.stack.layers) < 15.0  # the limit matters
    assert res.merit < res.history[0]["merit"]
    assert min(layer.thickness_nm for layer in res.stack.layers) >= 15.0
    for entry in res.history[1:]:  # every refined design on the way, too
        assert min((layer.thickness_nm for layer in entry["stack"].layers), default=15.0) >= 15.0


def test_colour_targets_gradient_and_design(tmp_path):
    """A reflected colour (L*a*b* under D65 at 0 and 30 degrees) as a target:
    its merit agrees with colour_of, its gradient with differences, and a
    design reaches a colour another stack has, from a different start."""
    from filmstack_tools import colour_of

    h, low = Constant(2.35, name="H"), Constant(1.46, name="L")
    glass = Constant(1.52, name="glass")
    goal_stack = Stack(AIR, [Layer(h, 70.0), Layer(low, 120.0), Layer(h, 55.0)], glass)
    grid = np.arange(360.0, 781.0, 5.0)
    R = goal_stack.sweep(grid, [0.0, 30.0])["R_avg"]
    lab = colour_of(grid, R[:, 0])["Lab"]
    target = design_mod.Target("R", None, [0.0, 30.0], lab=lab, tolerance=1.0)
    start = Stack(AIR, [Layer(h, 50.0), Layer(low, 90.0), Layer(h, 40.0)], glass)
    v = design_mod.merit(start, [target], gradient=True)
    dE = target.colour_difference(v.spectra[0])
    assert v.merit == pytest.approx(np.sqrt(np.sum(dE**2) / 2), rel=1e-12)
    for k in range(3):
        d = [layer.thickness_nm for layer in start.layers]
        up, down = list(d), list(d)
        up[k] += 1e-4
        down[k] -= 1e-4
        fd = (design_mod.merit(_with_thicknesses(start, up), [target]).merit ** 2
              - design_mod.merit(_with_thicknesses(start, down), [target]).merit ** 2
              ) / 2e-4
        assert v.gradient[k] == pytest.approx(fd, rel=1e-5, abs=1e-9)
    (tmp_path / "t.toml").write_text(
        "[design]\nsubstrate={ n = 1.52 }\nmaterials=[{ n = 2.35, name = 'H' }, "
        "{ n = 1.46, name = 'L' }]\nmax_layers=6\n[design.start]\nlayers='H L H'\n"
        f"[[target]]\nquantity='R'\nangle=0\nlab=[{lab[0]}, {lab[1]}, {lab[2]}]\n"
        "tolerance=0.5\n")
    problem = design_mod.load_targets(tmp_path / "t.toml")
    res = design_mod.design(problem)
    assert problem.targets[0].colour_difference(res.spectra()[0])[0] < 0.5
    bad = tmp_path / "bad.toml"
    bad.write_text((tmp_path / "t.toml").read_text().replace("lab=[", "wavelengths='400:700:10'\nlab=["))
    with pytest.raises(design_mod.TargetError, match="sums over 360-780 nm"):
        design_mod.load_targets(bad)


def merit_differences(stack, targets, k, h=1e-4):
    d = [layer.thickness_nm for layer in stack.layers]
    up, down = list(d), list(d)
    up[k] += h
    down[k] -= h
    return (design_mod.merit(_with_thicknesses(stack, up), targets).merit ** 2
            - design_mod.merit(_with_thicknesses(stack, down), targets).merit ** 2
            ) / (2 * h)


def test_phase_and_chromaticity_targets_have_exact_gradients():
    """GD and GDD of r and t (with the materials' dispersion, at 0 and 40
    degrees) and an xy colour target, mixed with R: the merit's gradient
    agrees with differences of the merit."""
    from filmstack_tools import colour_of

    tio2, sio2 = Cauchy(2.25, 0.03, 0.001, name="H"), Cauchy(1.45, 0.004, name="L")
    stack = Stack(AIR, [Layer(tio2 if k % 2 == 0 else sio2, 90.0 + 11.0 * k) for k in range(6)],
                  lookup("fused_silica"))
    wl = np.arange(700.0, 901.0, 20.0)
    R = stack.sweep(np.arange(360.0, 781.0, 5.0), [0.0])["R_avg"][:, 0]
    xy = colour_of(np.arange(360.0, 781.0, 5.0), R)["xy"] + [0.01, -0.02]
    targets = [design_mod.Target("GDD", wl, [0.0, 40.0], value=-50.0, tolerance=10.0),
               design_mod.Target("GD", wl, [40.0], pol="p", value=5.0, tolerance=2.0, of="T"),
               design_mod.Target("R", wl, [0.0], low=0.99, tolerance=0.001),
               design_mod.Target("R", None, [0.0, 20.0], xy=xy, tolerance=0.01)]
    v = design_mod.merit(stack, targets, gradient=True)
    assert targets[3].colour_difference(v.spectra[3])[0] == pytest.approx(np.hypot(0.01, 0.02),
                                                                           rel=1e-9)
    for k in range(6):
        assert v.gradient[k] == pytest.approx(merit_differences(stack, targets, k), rel=1e-5)
    assert "GDD of R_avg" in targets[0].label and targets[1].label == "GD of T_p"


def test_a_chirped_start_refines_towards_negative_dispersion(tmp_path):
    """A targets file with a GDD target: the design's dispersion moves to the
    goal from a chirped quarter-wave start, under a short time budget."""
    (tmp_path / "t.toml").write_text(
        "[design]\nsubstrate={ n = 1.45 }\nmaterials=[{ n = 2.3, name = 'H' }, "
        "{ n = 1.45, name = 'L' }]\nmax_layers=24\nmax_thickness='4 um'\n"
        "[design.start]\nlayers='(H L)^10'\nquarter_wave='800 nm'\n"
        "[[target]]\nquantity='R'\nwavelengths='760:840:10'\nmin=0.99\ntolerance=0.01\n"
        "[[target]]\nquantity='GDD'\nof='R'\nwavelengths='760:840:10'\nvalue=-40\n"
        "tolerance=10\n")
    problem = design_mod.load_targets(tmp_path / "t.toml")
    before = design_mod.merit(problem.start, problem.targets)
    res = design_mod.design(problem, budget_s=6.0, workers=2)
    assert res.merit < 0.5 * before.merit
    gdd = res.spectra()[1]
    assert abs(gdd.mean() + 40.0) < abs(before.spectra[1].mean() + 40.0)


def test_time_budget_and_reference_search():
    """A budget stops a run between and inside its refinements; the reference
    multi-start refines seeded random starts within the limits."""
    import time

    h, low = Constant(2.35, name="H"), Constant(1.46, name="L")
    glass = Constant(1.52, name="glass")
    target = design_mod.Target("R", np.arange(400.0, 901.0, 10.0), [0.0, 30.0], value=0.0,
                               tolerance=0.001)
    problem = design_mod.DesignProblem([target], AIR, glass, [h, low],
                                       design_mod.quarter_wave_stack(["L"], AIR, glass, 550.0,
                                                                     known={"L": low}),
                                       max_layers=30, max_thickness_nm=2500.0)
    t0 = time.monotonic()
    res = design_mod.design(problem, budget_s=1.0, workers=2)
    assert time.monotonic() - t0 < 10.0  # a refinement in progress stops at its next step
    assert "best of" in res.stopped
    ref = design_mod.multistart(problem, 1.5, seed=4, workers=2)
    assert ref.runs >= 2 and ref.merit == min(h["merit"] for h in ref.history)
    for h in ref.history:
        st = h["stack"]
        assert len(st.layers) <= 30
        assert sum(layer.thickness_nm for layer in st.layers) <= 2500.0 * (1 + 1e-9)
        assert design_mod.merit(st, [target]).merit == pytest.approx(h["merit"], rel=1e-9)
    # Starts are drawn from the seed and their index: the same seed, the same first start.
    a = design_mod.random_start(problem, np.random.default_rng([4, 0]))
    b = design_mod.random_start(problem, np.random.default_rng([4, 0]))
    assert [x.thickness_nm for x in a.layers] == [x.thickness_nm for x in b.layers]


@pytest.mark.parametrize("quantity", ["psi", "delta"])
def test_ellipsometric_targets(quantity):
    """psi or Delta at 70 degrees as a target (a reference sample): the
    gradient against differences, and refinement finds the oxide thickness
    that gives the wanted values."""
    wl = np.arange(450.0, 701.0, 25.0)
    want = design_mod.merit(oxide(104.3), [design_mod.Target(quantity, wl, [70.0], value=0.0,
                                                             tolerance=1.0)]).spectra[0]
    target = design_mod.Target(quantity, wl, [65.0, 70.0], value=float(want.mean()),
                               tolerance=0.5)
    start = oxide(90.0)
    v = design_mod.merit(start, [target], gradient=True)
    up = design_mod.merit(oxide(90.0 + 1e-4), [target]).merit ** 2
    down = design_mod.merit(oxide(90.0 - 1e-4), [target]).merit ** 2
    assert v.gradient[0] == pytest.approx((up - down) / 2e-4, rel=1e-5, abs=1e-9)
    exact = design_mod.Target(quantity, [550.0], [70.0],
                              value=float(want[wl.tolist().index(550.0), 0]), tolerance=0.01)
    refined, m = design_mod.refine(start, [exact])
    assert m < 1e-3 and refined.layers[0].thickness_nm == pytest.approx(104.3, abs=0.05)


def test_sensitivity_is_the_rms_merit_change_for_small_thickness_errors():
    stack = Stack(AIR, [Layer(lookup("TiO2"), 60.0), Layer(SIO2, 110.0),
                        Layer(lookup("TiO2"), 25.0)], BK7)
    targets = [ar_targets()]
    m0 = design_mod.merit(stack, targets).merit
    res = design_mod.DesignResult(stack, m0, [], targets, "given")
    rng = np.random.default_rng(5)
    sigma = 0.01
    changes = []
    for _ in range(400):
        d = [layer.thickness_nm + sigma * rng.normal() for layer in stack.layers]
        changes.append(design_mod.merit(_with_thicknesses(stack, d), targets).merit - m0)
    rms = float(np.sqrt(np.mean(np.square(changes))))
    assert res.sensitivity(sigma) == pytest.approx(rms, rel=0.15)


def test_fixed_layers_stay_as_given(tmp_path):
    """A protective top layer and an adhesion layer at the substrate, fixed in
    material and thickness, through refinement, needles, growth and restarts."""
    (tmp_path / "t.toml").write_text(
        "[design]\nsubstrate={ n = 1.52 }\nmaterials=[{ n = 2.35, name = 'H' }, "
        "{ n = 1.46, name = 'L' }]\nmax_layers=9\nmax_thickness='1 um'\n"
        "top = [{ material = { n = 1.46, name = 'cap' }, thickness = '20 nm' }]\n"
        "bottom = [{ material = { n = 2.0, name = 'glue' }, thickness = '5 nm' }]\n"
        "[design.start]\nlayers='L'\n"
        "[[target]]\nquantity='R'\nwavelengths='420:820:20'\nvalue=0\ntolerance=0.001\n")
    problem = design_mod.load_targets(tmp_path / "t.toml")
    assert [layer.material.name for layer in problem.start.layers] == ["cap", "L", "glue"]
    for res in (design_mod.design(problem),
                design_mod.design(problem, budget_s=2.0, workers=2)):
        first, last = res.stack.layers[0], res.stack.layers[-1]
        assert isinstance(first, design_mod.FixedLayer) and first.material.name == "cap"
        assert first.thickness_nm == 20.0
        assert isinstance(last, design_mod.FixedLayer) and last.material.name == "glue"
        assert last.thickness_nm == 5.0
        assert sum(isinstance(layer, design_mod.FixedLayer) for layer in res.stack.layers) == 2
        assert res.merit < res.history[0]["merit"] and len(res.stack.layers) > 3
        assert sum(layer.thickness_nm for layer in res.stack.layers) <= 1000.0 + 1e-9


def test_restarts_within_a_budget_keep_the_best_and_a_pareto_set():
    h, low = Constant(2.35, name="H"), Constant(1.46, name="L")
    glass = Constant(1.52, name="glass")
    target = design_mod.Target("R", np.arange(400.0, 901.0, 25.0), [0.0], value=0.0,
                               tolerance=0.001)
    problem = design_mod.DesignProblem([target], AIR, glass, [h, low],
                                       design_mod.quarter_wave_stack(["L"], AIR, glass, 550.0,
                                                                     known={"L": low}),
                                       max_layers=6, max_thickness_nm=1000.0)
    one = design_mod.design(problem)
    many = design_mod.design(problem, budget_s=4.0, seed=3, workers=2)
    assert many.runs >= 3 and "best of" in many.stopped
    assert many.merit <= one.merit  # the problem's own start is the first run
    assert all(k <= 6 for k in many.pareto)
    assert min(m for m, _ in many.pareto.values()) == pytest.approx(many.merit)
    for k, (m, st) in many.pareto.items():
        assert len(st.layers) == k
        assert design_mod.merit(st, [target]).merit == pytest.approx(m, rel=1e-9)


def test_quarter_wave_at_its_wavelength_is_stationary_for_needles():
    """At the design wavelength a quarter-wave film's interfaces are where a
    needle would go, and there the needle function vanishes (a known property
    of quarter-wave layers): nothing to insert."""
    stack = design_mod.quarter_wave_stack(["SiO2"], AIR, BK7, 550.0)
    targets = [design_mod.Target("R", [550.0], [0.0], value=0.0)]
    P = design_mod.needle_function(stack, targets, lookup("TiO2"),
                                   [0.0, stack.layers[0].thickness_nm])
    assert np.abs(P).max() < 1e-12


def test_clean_removes_empty_films_and_merges_neighbours():
    mgf2 = lookup("MgF2")
    stack = Stack(AIR, [Layer(SIO2, 30.0), Layer(mgf2, 0.0), Layer(SIO2, 20.0), Layer(mgf2, 5.0),
                        Layer(BK7, 1e6, coherent=False)], AIR)
    out = design_mod.clean(stack)
    assert [(layer.material.name, layer.thickness_nm) for layer in out.layers] == \
        [("fused_silica", 50.0), ("MgF2", 5.0), ("BK7", 1e6)]
    targets = [design_mod.Target("R", [500.0, 600.0], [0.0], value=0.0)]
    refined, m = design_mod.refine(Stack(AIR, [Layer(mgf2, 60.0)], BK7), targets)
    assert m < design_mod.merit(Stack(AIR, [Layer(mgf2, 60.0)], BK7), targets).merit


TARGET_CASES = [
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n", "no [[target]] tables"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='R'\n",
     ":4: [target] (target 1): missing field 'wavelengths'"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='X'\n"
     "wavelengths='400:500:10'\nvalue=0\n", ":5: [target] field 'quantity' (target 1)"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='R'\n"
     "wavelengths='400:500:10'\nvalue=0\nmax=1\n", "give exactly one of value, min and max"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='R'\n"
     "wavelengths='400:500:10'\nvalue='low'\n", ":7: [target] field 'value' (target 1)"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='R'\n"
     "wavelengths='400:500:10'\nvalue=0\nangle=95\n", ":8: [target] field 'angle'"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='R'\n"
     "wavelengths='400:500:10'\nvalue=0\ncolour=1\n", ":8: [target] field 'colour' (target 1): "
     "unknown field"),
    ("[design]\nsubstrate='Unobtainium'\nmaterials=['SiO2']\n", ":2: [design] field 'substrate'"),
    ("[design]\nmaterials=['SiO2']\n[[target]]\n", "missing field 'substrate'"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[design.start]\nlayers='(SiO2'\n"
     "[[target]]\nquantity='R'\nwavelengths='400:500:10'\nvalue=0\n", "[design.start]"),
    ("[design\n", "targets.toml: "),
    ("[design]\nsubstrate={ n = 'x' }\nmaterials=['SiO2']\n", ":2: [design] field 'substrate'"),
    ("[design]\nsubstrate='BK7'\nmaterials=['H']\n[materials.H]\ntype='cauchy'\n",
     "material 'H' is missing field 'A'"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='GDD'\nof='A'\n"
     "wavelengths='700:900:10'\nvalue=0\n", ":6: [target] field 'of' (target 1): of must be R "
     "(reflection) or T"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='R'\n"
     "xy=[0.3, 0.8]\n", ":6: [target] field 'xy' (target 1): xy must be two chromaticity"),
    ("[design]\nsubstrate='BK7'\nmaterials=['SiO2']\n[[target]]\nquantity='GD'\n"
     "lab=[50, 0, 0]\n", "a colour target is of R or T"),
]


@pytest.mark.parametrize("text, message", TARGET_CASES)
def test_targets_files_that_cannot_be_used_name_the_place(tmp_path, text, message):
    path = tmp_path / "targets.toml"
    path.write_text(text)
    with pytest.raises(design_mod.TargetError) as info:
        design_mod.load_targets(path)
    assert message in str(info.value)
    assert str(path) in str(info.value)


def test_targets_name_any_material_a_stack_file_can_describe(tmp_path):
    """Inline tables ({ n = 1.52 }), [materials.NAME] tables of any model and
    catalogue names side by side; the start's quarter waves use them."""
    (tmp_path / "targets.toml").write_text(
        "[design]\nambient='air'\nsubstrate={ n = 1.52 }\n"
        "materials=['H', { n = 1.46, name = 'L' }, 'MgF2']\n"
        "[design.start]\nlayers='H L'\nquarter_wave='550 nm'\n"
        "[materials.H]\ntype='cauchy'\nA=2.2\nB=0.02\n"
        "[[target]]\nquantity='R'\nwavelengths='450:650:50'\nvalue=0\n")
    p = design_mod.load_targets(tmp_path / "targets.toml")
    assert p.substrate.index(np.array([500.0]))[0] == 1.52
    assert [m.name for m in p.materials] == ["H", "L", "MgF2"]
    h, low = p.start.layers
    assert h.material is p.materials[0] and low.material is p.materials[1]
    assert low.thickness_nm == pytest.approx(550.0 / (4 * 1.46))
    n_h = p.materials[0].index(np.array([550.0]))[0].real
    assert 2.2 < n_h < 2.3 and h.thickness_nm == pytest.approx(550.0 / (4 * n_h))


def test_layer_patterns():
    assert design_mod.expand_layers("(H L)^2 H") == ["H", "L", "H", "L", "H"]
    assert design_mod.expand_layers(["A", "B"]) == ["A", "B"]
    with pytest.raises(ValueError, match="cannot read the layer pattern"):
        design_mod.expand_layers("(H L^2")


# ---- stack files written back ----------------------------------------------------------


def test_written_stacks_read_back_with_the_same_spectra():
    from filmstack_tools import Drude

    stack = Stack(AIR, [Layer(Cauchy(1.45, 0.004, name='my "film'), 123.4),
                        Layer(SIO2, 10.0),
                        Layer(Sellmeier((1.0, 0.2), (0.006, 0.02), A=1.1, k=1e-3, name="sm"), 40.0),
                        Layer(Constant(2.0 + 0.1j, name="c"), 15.0),
                        Layer(Drude(eps_inf=1.0, Ep=9.0, Gamma=0.05, name="metal"), 5.0),
                        Layer(BK7, 1e6, coherent=False)], AIR, name="round trip")
    again = parse_stack(dump_stack(stack))
    assert again.name == "round trip" and [layer.coherent for layer in again.layers] == \
        [True] * 5 + [False]
    a, b = stack.sweep(WL, [0.0, 45.0]), again.sweep(WL, [0.0, 45.0])
    for key in ("R_s", "T_p"):
        np.testing.assert_array_equal(a[key], b[key])


# ---- tolerance analysis ----------------------------------------------------------------


def test_tolerance_is_seeded_and_reduces_to_the_nominal_without_errors():
    stack = Stack(AIR, [Layer(lookup("TiO2"), 60.0), Layer(SIO2, 100.0)], BK7)
    none = tolerance(stack, WL, [0.0, 30.0], trials=5)
    np.testing.assert_allclose(none.samples, np.broadcast_to(none.nominal, none.samples.shape),
                               atol=1e-15)
    a = tolerance(stack, WL, 0.0, sigma_nm=1.0, sigma_rel=0.01, sigma_index=0.005,
                            trials=50, seed=3)
    b = tolerance(stack, WL, 0.0, sigma_nm=1.0, sigma_rel=0.01, sigma_index=0.005,
                            trials=50, seed=3)
    np.testing.assert_array_equal(a.samples, b.samples)
    assert a.samples.shape == (50, len(WL), 1)
    bands = a.bands
    assert (bands[5] <= bands[50]).all() and (bands[50] <= bands[95]).all()
    assert (bands[95] - bands[5]).max() > 0
    # Sensitivity: |dR/dd| sigma, root-mean-square over the grid.
    from filmstack_tools import gradient

    n, d, _ = stack.matrices(WL)
    g = gradient(n, d, None, [0.0], WL)
    sigma = np.hypot(1.0, 0.01 * np.array(d[1:-1]))
    expected = np.sqrt(np.mean((g["dR_s"][..., 1:-1] + g["dR_p"][..., 1:-1]) ** 2 / 4 * sigma**2,
                               axis=(0, 1)))
    np.testing.assert_allclose(a.sensitivity, expected, rtol=1e-12)
    with pytest.raises(ValueError, match="sigma_nm must be finite"):
        tolerance(stack, WL, 0.0, sigma_nm=-1.0)


# ---- command lines ---------------------------------------------------------------------


def run(tool, *args, cwd):
    env = {**os.environ, "MPLBACKEND": "Agg",
           "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run([sys.executable, "-m", f"filmstack_tools.apps.{tool}", *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=300, env=env)


def test_command_lines(tmp_path):
    (tmp_path / "stack.toml").write_text(dump_stack(oxide(90.0)))
    data = synthetic_data(oxide(), ["R@0"], WL, {"R": 0.002}, seed=1)
    (tmp_path / "data.csv").write_text(data_to_csv(data))
    r = run("fit", "stack.toml", "data.csv", "--vary", "d1", "--out", "fit", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "d1 = 104." in r.stdout
    fitted = parse_stack((tmp_path / "fit_stack.toml").read_text())
    assert fitted.layers[0].thickness_nm == pytest.approx(104.3, abs=0.3)
    assert (tmp_path / "fit.png").stat().st_size > 0 and (tmp_path / "fit_report.txt").exists()
    bad = run("fit", "stack.toml", "data.csv", "--vary", "d7", cwd=tmp_path)
    assert bad.returncode == 2 and "the stack has films 1..1" in bad.stderr
    r = run("fit", "stack.toml", "data.csv", "--vary", "d1", "--search", "scan",
            "--search-vary", "d1", "--ci", "--mcmc", "400", "--out", "g", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "global search (scan of d1" in r.stdout and "profile interval" in r.stdout
    assert (tmp_path / "g_posterior.png").stat().st_size > 0
    r = run("fit", "stack.toml", "data.csv", "--vary", "d1", "--bandwidth", "2",
            "--angle-spread", "0.5", "--out", "m", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    bad = run("fit", "stack.toml", "data.csv", "--vary", "d1", "--backside", "0.5",
              cwd=tmp_path)
    assert bad.returncode == 2 and "finite substrate" in bad.stderr
    ell = synthetic_data(oxide(), ["psi@70", "delta@70"], WL, seed=1)
    (tmp_path / "scan.dat").write_text("angle = 70\n" + "".join(
        f"{w} {p!r} {d!r}\n" for w, p, d in zip(WL.tolist(), *(v.tolist() for v in
                                                                ell.values.values()))))
    r = run("fit", "stack.toml", "scan.dat", "--layout", "blocks", "--vary", "d1",
            "--no-plot", "--out", "e", cwd=tmp_path)
    assert r.returncode == 0 and "d1 = 104.3" in r.stdout, r.stderr

    (tmp_path / "t.toml").write_text(
        "[design]\nsubstrate='BK7'\nmaterials=['TiO2','SiO2']\nmax_layers=6\n"
        "[[target]]\nquantity='R'\nwavelengths='480:620:10'\nmax=0.004\ntolerance=0.001\n")
    r = run("design", "t.toml", "--out", "d", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    designed = parse_stack((tmp_path / "d.toml").read_text())
    assert designed.sweep(np.arange(480.0, 621.0, 10.0), [0.0])["R_avg"].max() < 0.004 + 1e-9
    assert (tmp_path / "d_history.csv").read_text().startswith("step,kind,layers")
    assert (tmp_path / "d_cloud.png").stat().st_size > 0
    bad = run("design", "t.toml", "--substrate", "Unobtainium", cwd=tmp_path)
    assert bad.returncode == 2 and "unknown material 'Unobtainium'" in bad.stderr
    r = run("design", "t.toml", "--budget", "2s", "--workers", "2", "--out", "b", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "best of" in r.stdout
    bad = run("design", "t.toml", "--budget", "soon", cwd=tmp_path)
    assert bad.returncode == 2 and "--budget" in bad.stderr

    r = run("tolerance", "d.toml", "--wavelengths", "500:600:10", "--trials", "20",
            "--targets", "t.toml", "--out", "tol", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "most sensitive films" in r.stdout and "merit: nominal" in r.stdout
    out = np.load(tmp_path / "tol.npz")
    assert out["samples"].shape == (20, 11, 1) and out["merits"].shape == (20,)
