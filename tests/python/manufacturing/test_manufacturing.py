"""Simulated deposition runs, their yield, and reverse engineering of what a
run deposited."""

from __future__ import annotations

import json

import numpy as np
import pytest

from filmstack_tools import Constant, Layer, Stack, dump_stack, synthetic_data
from filmstack_tools.design import Target
from filmstack_tools.engine.batch import stack_rt
from filmstack_tools.manufacturing import (Errors, Monitor, meets, reverse, reverse_record,
                                           simulate)
from filmstack_tools.manufacturing.optics import Optics
from filmstack_tools.manufacturing.yields import Scaled
from support.optional import needs_fitting

H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
AIR, GLASS = Constant(1.0, name="air"), Constant(1.52, name="glass")


def qw(m: Constant, k: int = 1) -> Layer:
    return Layer(m, k * 550.0 / (4 * m.n.real))


MIRROR = Stack(AIR, [qw(H), qw(L)] * 3 + [qw(H)], GLASS, name="mirror")
# (HL)^5 HH (LH)^5: the spacer is film 11.
FILTER = Stack(AIR, [qw(H), qw(L)] * 5 + [qw(H, 2)] + [qw(L), qw(H)] * 5, GLASS, name="nb")
PEAK = [Target("T", [550.0], [0.0], low=0.9, tolerance=0.001)]


def peak_nm(stack: Stack, deposited: np.ndarray) -> float:
    wl = np.arange(540.0, 575.0, 0.05)
    made = Stack(AIR, [Layer(x.material, t) for x, t in zip(stack.layers, deposited)], GLASS)
    n, d, _ = made.matrices(wl)
    return float(wl[np.argmax(stack_rt(n, d, None, [0.0], wl)["T_avg"][:, 0])])


def test_monitor_signal_is_that_of_the_chip_with_its_back_side():
    """The closed-form growth signal against the package's kernels: the films
    on a 1 mm plate whose back face adds in power (an incoherent slab)."""
    wl = np.array([480.0, 633.0])
    films = [(2.35 + 0.01j, 60.0), (1.46, 90.0), (2.0 + 0.3j, 20.0)]
    sub = 1.52 + 1e-7j
    for angle, pol, q, back in [(0.0, "avg", "R", None), (35.0, "p", "T", 1.0),
                                (35.0, "avg", "R", 1.0), (60.0, "s", "T", None)]:
        o = Optics.build(wl, np.ones(2), np.full(2, sub), angle, pol, q, back)
        M = o.identity(1)
        for N, t in films[:0:-1]:
            M = o.grow(M, *o.film(np.full((1, 2), N)), np.array([t]))
        grown = [0.0, 25.0, 60.0]
        got = o.signal(M, *o.film(np.full((1, 2), films[0][0])), np.array([grown]))[0]
        for j, t0 in enumerate(grown):
            n = np.array([[1.0, *(f[0] for f in films), sub] + ([1.0] if back else [])] * 2)
            d = [0.0, t0, *(f[1] for f in films[1:]), *([1e6] if back else []), 0.0]
            c = ["i", "c", "c", "c", "i", "i"] if back else None
            ref = stack_rt(n, d, c, [angle], wl)[f"{q}_{pol}"][:, 0]
            np.testing.assert_allclose(got[j], ref, rtol=0, atol=1e-13)


def test_quarter_waves_cut_at_their_turning_points_by_the_closed_form():
    """Noise-free turning-point monitoring of (HL)^3 H reproduces the design
    and stops each film where R = ((1 - Y) / (1 + Y))^2 with Y -> n^2 / Y."""
    mon = Monitor(strategy="turning-point", wavelength_nm=550.0, quantity="R",
                  back_side=False)
    res = simulate(MIRROR, monitor=mon, runs=3, keep=1)
    assert np.abs(res.errors_nm).max() < 1e-4
    Y = 1.52
    for rec, layer in zip(res.records[0], MIRROR.layers[::-1]):
        Y = layer.material.n.real ** 2 / Y
        assert rec.signal[-1] == pytest.approx(((1 - Y) / (1 + Y)) ** 2, abs=1e-6)
        assert rec.stop == pytest.approx(layer.thickness_nm, abs=1e-4)


@pytest.mark.parametrize("strategy, wavelength, settings", [
    ("level", 600.0, {}), ("broadband", None, {}),
    ("broadband", None, {"strategy": "broadband", "re_estimate": True}),
    ("time", None, {}), ("level", 480.0, {"angle_deg": 30.0, "pol": "avg", "quantity": "R"}),
    ("level", [600.0, 480.0, 600.0, 700.0, 600.0, 480.0, 600.0], {}),
])
def test_runs_without_errors_reproduce_the_design(strategy, wavelength, settings):
    res = simulate(MIRROR, strategy=strategy, monitor_wavelength=wavelength, runs=2,
                   monitor=Monitor(**settings))
    assert np.abs(res.errors_nm).max() < 1e-3
    assert not res.failed.any()


def test_a_fast_spacer_moves_the_peak_under_time_but_not_under_turning_points():
    rate = np.zeros(21)
    rate[10] = 0.05  # the spacer, 5 % fast
    timed = simulate(FILTER, strategy="time", runs=1, errors=Errors(rate_offset=rate))
    tp = simulate(FILTER, strategy="turning-point", monitor_wavelength=550.0, runs=1,
                  errors=Errors(rate_offset=rate))
    assert timed.errors_nm[0, 10] == pytest.approx(0.05 * FILTER.layers[10].thickness_nm)
    assert peak_nm(FILTER, timed.deposited_nm[0]) == pytest.approx(560.5, abs=0.3)
    assert peak_nm(FILTER, tp.deposited_nm[0]) == pytest.approx(550.0, abs=0.2)
    assert abs(tp.errors_nm[0, 10]) < 0.3


def test_turning_points_compensate_their_errors():
    """The classic result: the thickness errors of noisy turning-point
    monitoring leave a narrow-band filter on target far more often than
    independent errors of the same size per film."""
    tp = simulate(FILTER, PEAK, strategy="turning-point", monitor_wavelength=550.0, runs=200,
                  signal_noise=5e-4, seed=2)
    sigma = np.array([row["std_error_nm"] for row in tp.layer_statistics()])
    assert not tp.failed.any() and sigma.mean() > 0.3  # the noise does move the cuts
    alone = simulate(FILTER, PEAK, strategy="time", runs=200,
                     thickness_noise=sigma / tp.design_nm, seed=2)
    again = np.array([row["std_error_nm"] for row in alone.layer_statistics()])
    np.testing.assert_allclose(again, sigma, rtol=0.3)  # the same size per film
    assert tp.yield_ > 0.9 and alone.yield_ < 0.3


def test_yield_is_that_of_an_independent_recomputation():
    err = Errors(thickness_noise=0.01, index_sigma=0.005, signal_noise=1e-4)
    res = simulate(MIRROR, strategy="level", monitor_wavelength=600.0, runs=40, errors=err,
                   seed=5)
    wl = np.arange(500.0, 601.0, 20.0)
    lowest = []
    for r in range(res.runs):
        f = {m: float(v[r]) for m, v in res.index_factors.items()}
        made = Stack(AIR, [Layer(Scaled(x.material, f[x.material.name]), t)
                           for x, t in zip(MIRROR.layers, res.deposited_nm[r])], GLASS)
        lowest.append(float(made.sweep(wl, [0.0, 20.0])["R_avg"].min()))
    bound = float(np.median(lowest))  # a target half the runs meet
    targets = [Target("R", wl, [0.0, 20.0], low=bound + 0.002, tolerance=0.002)]
    got = meets(MIRROR, targets, res.deposited_nm, res.index_factors)
    np.testing.assert_array_equal(got, np.array(lowest) >= bound)
    assert 0 < got.sum() < res.runs


def test_results_do_not_depend_on_the_threads():
    kw = dict(strategy="turning-point", monitor_wavelength=550.0, runs=300, seed=4,
              signal_noise=2e-4, errors=Errors(rate_noise=0.01))
    one = simulate(MIRROR, threads=1, **kw)
    two = simulate(MIRROR, threads=2, **kw)
    np.testing.assert_array_equal(one.deposited_nm, two.deposited_nm)


def test_a_witness_chip_passes_its_ratio_error_to_every_film_on_it():
    """Level monitoring on witness chips that get 0.8 of the product's
    thickness, a fresh chip for film 4 (films 7, 6, 5 are deposited first, on
    the first chip; 4 to 1 on the second): a chip's true ratio off by e
    leaves every product film on it e/(1 + e) thin, the same for all."""
    mon = Monitor(strategy="level", wavelength_nm=600.0, witness=True, witness_ratio=0.8,
                  witness_changes=[4])
    exact = simulate(MIRROR, monitor=mon, runs=2)
    assert np.abs(exact.errors_nm).max() < 1e-3
    res = simulate(MIRROR, monitor=mon, runs=4, errors=Errors(witness_ratio_sigma=0.03),
                   seed=3)
    rel = res.errors_nm / res.design_nm
    first, second = rel[:, 4:], rel[:, :4]
    assert np.ptp(first, axis=1).max() < 1e-3 and np.ptp(second, axis=1).max() < 1e-3
    assert np.abs(first[:, 0] - second[:, 0]).max() > 1e-3
    assert np.abs(rel).max() > 0.01


@needs_fitting
def test_the_monitoring_record_tells_which_film_went_wrong():
    rate = np.zeros(7)
    rate[2] = 0.08  # film 3 deposited 8 % fast under time termination
    res = simulate(MIRROR, strategy="time", monitor_wavelength=600.0, runs=1, keep=1,
                   errors=Errors(rate_offset=rate, signal_noise=2e-4, rate_noise=0.002), seed=2)
    found = reverse_record(MIRROR, res.records[0], res.monitor)
    assert np.abs(found.thickness_nm - res.deposited_nm[0]).max() < 0.05
    assert int(np.argmax(np.abs(found.errors_nm))) == 2
    assert found.errors_nm[2] == pytest.approx(0.08 * MIRROR.layers[2].thickness_nm, rel=0.05)


@pytest.mark.parametrize("stack, kwargs, message", [
    (Stack(AIR, [Layer(H, 70.0)], GLASS), dict(strategy="turning-point",
                                               monitor_wavelength=550.0),
     "does not end on a turning point"),
    (MIRROR, dict(strategy="level", monitor_wavelength=550.0), "cannot be cut"),
    (Stack(AIR, [Layer(Constant(1.0, name="void"), 80.0)], GLASS),
     dict(strategy="level", monitor_wavelength=550.0), "cannot be monitored"),
    (MIRROR, dict(strategy="turning-point"), "needs a monitoring wavelength"),
    (MIRROR, dict(strategy="sideways"), "strategy must be one of"),
])
def test_strategies_that_cannot_terminate_a_film_are_refused(stack, kwargs, message):
    with pytest.raises(ValueError, match=message):
        simulate(stack, runs=1, **kwargs)


def test_a_run_that_cannot_terminate_a_film_says_which():
    res = simulate(FILTER, strategy="turning-point", monitor_wavelength=550.0, runs=20,
                   signal_noise=0.02, seed=1)
    assert res.failed.any()
    why = res.failures[int(np.flatnonzero(res.failed)[0])]
    assert why.startswith("film ") and "times its nominal time" in why


@needs_fitting
def test_reverse_finds_the_model_and_the_errors():
    rng = np.random.default_rng(3)
    films = [Layer(H if k % 2 == 0 else L,
                   550.0 / (4 * (2.35 if k % 2 == 0 else 1.46)) * (1 + 0.5 * rng.random()))
             for k in range(30)]
    design = Stack(AIR, films, GLASS, name="thirty")
    true = rng.normal(0.0, 1.0, 30)
    made = Stack(AIR, [Layer(x.material, x.thickness_nm + e) for x, e in zip(films, true)], GLASS)
    data = synthetic_data(made, ["R@0", "T@0", "R@45", "T@45"], np.linspace(400.0, 900.0, 500),
                          noise=0.001, seed=1)
    found = reverse(design, data)
    assert found.model == "layers"
    z = (found.chosen.thickness_error_nm - true) / found.chosen.thickness_sigma_nm
    assert np.abs(z).max() < 4 and np.abs(z).mean() < 1.2
    # A uniform 4 % of every H film is found as such, not as 15 free errors.
    scaled = Stack(AIR, [Layer(x.material, x.thickness_nm * (1.04 if x.material is H else 1))
                         for x in films], GLASS)
    data = synthetic_data(scaled, ["R@0", "T@45"], np.linspace(400.0, 900.0, 300),
                          noise=0.001, seed=2)
    found = reverse(design, data)
    assert found.model == "scale"
    values = dict(zip(found.chosen.names, found.chosen.values))
    assert values["scale_H"] == pytest.approx(1.04, abs=5e-4)
    assert values["scale_L"] == pytest.approx(1.0, abs=5e-4)


def _design(F: int = 16, seed: int = 5) -> Stack:
    rng = np.random.default_rng(seed)
    return Stack(AIR, [Layer(H if k % 2 == 0 else L,
                             550.0 / (4 * (2.35 if k % 2 == 0 else 1.46)) * (1 + 0.6 * rng.random()))
                       for k in range(F)], GLASS, name="sixteen")


SPECTRA = (["R@0", "T@0", "R@45", "T@45"], np.linspace(400.0, 900.0, 400))


@needs_fitting
def test_reverse_finds_interdiffused_interfaces():
    """Interfaces 2 nm (H on L) and 0.8 nm (L on H) thick, each at the mean
    of its two indices and taking half its thickness from each neighbour,
    built film by film here: found as such, within their uncertainties."""
    design = _design()
    true = {("H", "L"): 2.0, ("L", "H"): 0.8}
    mix = Constant((2.35 + 1.46) / 2, name="mix")
    films = design.layers
    layers = []
    for k, x in enumerate(films):
        t = x.thickness_nm
        if k > 0:
            t -= 0.5 * true[(films[k - 1].material.name, x.material.name)]
        if k + 1 < len(films):
            t -= 0.5 * true[(x.material.name, films[k + 1].material.name)]
        layers.append(Layer(x.material, t))
        if k + 1 < len(films):
            layers.append(Layer(mix, true[(x.material.name, films[k + 1].material.name)]))
    data = synthetic_data(Stack(AIR, layers, GLASS), *SPECTRA, noise=0.001, seed=4)
    found = reverse(design, data)
    assert found.model == "transition"
    values = dict(zip(found.chosen.names, found.chosen.values))
    sigma = dict(zip(found.chosen.names, found.chosen.stderr))
    for (a, b), t in true.items():
        assert abs(values[f"t_{a}_on_{b}"] - t) < 4 * sigma[f"t_{a}_on_{b}"] < 0.5
    assert np.abs(found.chosen.thickness_error_nm).max() < 0.2  # deposited as designed
    # What was deposited carries the interfaces: its spectra are the data's.
    made = found.deposited()
    assert len(made.layers) == 2 * len(films) - 1
    again = synthetic_data(made, *SPECTRA)
    for q, v in data.values.items():
        np.testing.assert_allclose(again.values[q], v, atol=0.005)  # 5 sigma of the noise


@needs_fitting
def test_reverse_finds_an_index_gradient():
    """H films whose index rises 3 % from bottom to top as they grew (a
    linear profile of the package's graded material, sliced to its own
    tolerance): found as the H gradient, L without one."""
    from filmstack_tools.materials.graded import Graded
    design = _design()
    n = 2.35
    graded = Graded(H, profile="linear", offsets=(0.015 * n, -0.015 * n), name="H")
    made = Stack(AIR, [Layer(graded if x.material is H else x.material, x.thickness_nm)
                       for x in design.layers], GLASS)
    data = synthetic_data(made, *SPECTRA, noise=0.001, seed=5)
    found = reverse(design, data)
    assert found.model == "inhomogeneous"
    values = dict(zip(found.chosen.names, found.chosen.values))
    sigma = dict(zip(found.chosen.names, found.chosen.stderr))
    assert abs(values["grad_H"] - 0.03) < 4 * sigma["grad_H"] + 1e-3
    assert abs(values["grad_L"]) < 4 * sigma["grad_L"] + 1e-3
    assert values["scale_H"] == pytest.approx(1.0, abs=2e-3)


@needs_fitting
def test_reverse_says_when_errors_cannot_be_told_apart():
    """One film seen at one angle over a narrow band: its thickness and its
    index enter through their product only."""
    design = Stack(AIR, [Layer(H, 200.0)], GLASS)
    made = Stack(AIR, [Layer(H, 204.0)], GLASS)
    data = synthetic_data(made, ["R@0"], np.linspace(540.0, 560.0, 21), noise=1e-4, seed=0)
    found = reverse(design, data, models=["scale+index"])
    assert any({a, b} == {"scale_H", "dn_H"} for a, b, _ in found.chosen.degenerate)
    assert "cannot be told apart" in found.summary()
    assert found.layers()[0]["indistinguishable_from"] == ["dn_H"]


@needs_fitting
def test_commands_write_their_results(tmp_path):
    from filmstack_tools.apps.manufacture import main

    (tmp_path / "nb.toml").write_text(dump_stack(FILTER))
    (tmp_path / "t.toml").write_text("[[target]]\nquantity='T'\nwavelengths='550'\nmin=0.9\n"
                                     "tolerance=0.001\n")
    out = tmp_path / "sim"
    assert main(["simulate", str(tmp_path / "nb.toml"), str(tmp_path / "t.toml"),
                 "--strategy", "turning-point", "--monitor-wavelength", "550", "--runs", "20",
                 "--seed", "1", "--thickness-noise", "0.02", "--signal-noise", "0.0002",
                 "--out", str(out), "--no-plot"]) == 0
    summary = json.loads((out / "summary.json").read_text())
    assert summary["runs"] == 20 and summary["strategy"] == "turning-point"
    assert 0.0 <= summary["yield"] <= 1.0
    assert (out / "layers.csv").read_text().count("\n") == 22
    made = Stack(AIR, [Layer(x.material, x.thickness_nm * 1.02) for x in FILTER.layers], GLASS)
    synthetic_data(made, ["T@0"], np.linspace(450.0, 650.0, 201), noise=0.001)
    data = synthetic_data(made, ["T@0", "R@0"], np.linspace(450.0, 650.0, 201), noise=0.001)
    from filmstack_tools.characterisation.data import data_to_csv
    (tmp_path / "m.csv").write_text(data_to_csv(data))
    assert main(["reverse", str(tmp_path / "nb.toml"), str(tmp_path / "m.csv"), "--out",
                 str(tmp_path / "rev"), "--no-plot", "--models", "scale,layers"]) == 0
    errors = json.loads((tmp_path / "rev" / "errors.json").read_text())
    assert errors["model"] == "scale"
    assert [e["layer"] for e in errors["layers"]] == list(range(1, 22))
    assert errors["layers"][0]["thickness_error_nm"] == pytest.approx(
        0.02 * FILTER.layers[0].thickness_nm, abs=0.05)
    assert main(["simulate", str(tmp_path / "nb.toml"), str(tmp_path / "t.toml"),
                 "--strategy", "turning-point", "--out", str(out)]) == 2
    # Broadband monitoring on a spectrometer of one's own, on one thread.
    bb = tmp_path / "bb"
    assert main(["simulate", str(tmp_path / "nb.toml"), str(tmp_path / "t.toml"),
                 "--strategy", "broadband", "--spectrometer", "500:600:10", "--runs", "8",
                 "--threads", "1", "--out", str(bb), "--no-plot"]) == 0
    assert json.loads((bb / "summary.json").read_text())["strategy"] == "broadband"
    for bad in (["--strategy", "turning-point", "--monitor-wavelength", "550",
                 "--spectrometer", "500:600:10"], ["--threads", "0"]):
        assert main(["simulate", str(tmp_path / "nb.toml"), str(tmp_path / "t.toml"), *bad,
                     "--out", str(bb), "--no-plot"]) == 2
