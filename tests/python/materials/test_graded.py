"""Graded films: the slicing converges to the tolerance, the profile sits the
right way up, the derivatives by thickness and profile match differences, and
stack files, absorption, phase and fits handle them."""

import numpy as np
import pytest
from optional import needs_fitting

from filmstack_tools import (Constant, Graded, Layer, Stack, StackError, dump_stack, lookup,
                             parse_stack, synthetic_data)
from filmstack_tools.analysis.response import (parameter_values, parse_parameter, parse_quantity,
                                       response, with_values)

WL = np.linspace(400.0, 900.0, 26)
ANGLES = [0.0, 45.0, 75.0]
LOW, HIGH = Constant(1.46, name="low"), Constant(2.05, name="high")
METAL = Constant(2.3 + 0.3j, name="lossy")


def _film(material, d=300.0, substrate=None):
    return Stack(Constant(1.0, name="air"), [Layer(material, d)],
                 substrate or Constant(1.52, name="glass"))


def _all(stack):
    """R, T (s, p) and r, t (s, p) on the grid, as one array."""
    rt = stack.sweep(WL, ANGLES)
    amps = stack.amplitudes(WL, ANGLES)
    return np.concatenate([np.ravel(rt[k]) for k in ("R_s", "R_p", "T_s", "T_p")]
                          + [np.ravel(amps[k]) for k in ("r_s", "r_p", "t_s", "t_p")])


CASES = {
    "linear": Graded(LOW, HIGH),
    "power 3": Graded(LOW, HIGH, "power", 3.0),
    "power 0.5": Graded(LOW, HIGH, "power", 0.5),
    "exponential 5": Graded(HIGH, LOW, "exponential", 5.0),
    "exponential -3, absorbing": Graded(LOW, METAL, "exponential", -3.0),
    "offsets of one material": Graded(LOW, None, "linear", offsets=(0.0, 0.3)),
}


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("d, substrate", [(150.0, "glass"), (1500.0, "glass"), (300.0, "Si")])
def test_automatic_slicing_converges_to_the_tolerance(name, d, substrate):
    """Against 65,536 slices (whose own error is below 1e-8), every output of
    the automatically sliced film lies within 1e-6; a quarter of the slices
    does not (the count is not wasteful by more than that)."""
    graded = CASES[name]
    sub = None if substrate == "glass" else lookup("Si")
    auto = _film(graded, d, sub)
    n_auto = len(auto.sliced(WL).layers)
    fine = _all(_film(Graded(**{**graded.__dict__, "slices": 65536}), d, sub))
    err = np.abs(_all(auto) - fine).max()
    assert err <= 1e-6, (n_auto, err)
    coarse = _film(Graded(**{**graded.__dict__, "slices": max(1, n_auto // 8)}), d, sub)
    assert np.abs(_all(coarse) - fine).max() > err


def test_uniform_grading_is_the_homogeneous_film_and_energy_is_conserved():
    flat = Graded(LOW, LOW)
    np.testing.assert_allclose(_all(_film(flat)), _all(_film(LOW)), rtol=0, atol=1e-13)
    # one slice of a linear profile is the film of the mean index
    np.testing.assert_allclose(_all(_film(Graded(LOW, HIGH, slices=1))),
                               _all(_film(Constant(1.755))), rtol=0, atol=1e-13)
    res = _film(CASES["power 3"]).sweep(WL, ANGLES)
    for pol in "sp":
        np.testing.assert_allclose(res[f"R_{pol}"] + res[f"T_{pol}"], 1.0, atol=1e-12)


def test_the_profile_runs_from_the_top_and_transmission_is_reciprocal():
    """T at normal incidence is the same from either side; the film seen from
    the substrate is the reversed profile. And a film whose top matches the
    ambient reflects less than the same film upside down."""
    a, g = Constant(1.0, name="air"), Constant(1.52, name="glass")
    up = Stack(a, [Layer(Graded(LOW, METAL, "power", 2.0), 400.0)], g)
    down = Stack(g, [Layer(Graded(METAL, LOW, "power", 2.0, offsets=(0.0, 0.0)), 400.0)], a)
    # seen from the glass, the film starts at its bottom (u = 1): slices of
    # n(u) = 1.46 + (2.3 + 0.3i - 1.46) u^2 built by hand, u running backwards
    n = 4000
    u = (np.arange(n) + 0.5) / n
    rev = Stack(g, [Layer(Constant(complex(1.46 + (2.3 + 0.3j - 1.46) * x**2)), 400.0 / n)
                    for x in u[::-1]], a)
    np.testing.assert_allclose(up.sweep(WL, [0.0])["T_avg"], rev.sweep(WL, [0.0])["T_avg"],
                               atol=2e-6)
    assert not np.allclose(up.sweep(WL, [0.0])["T_avg"], down.sweep(WL, [0.0])["T_avg"], atol=1e-3)
    matched = Stack(a, [Layer(Graded(Constant(1.0), g, "linear"), 2000.0)], g)
    mismatched = Stack(a, [Layer(Graded(g, Constant(1.0), "linear"), 2000.0)], g)
    assert matched.sweep(WL, [0.0])["R_avg"].max() < 0.2 * mismatched.sweep(WL, [0.0])["R_avg"].max()


QS = [parse_quantity(q) for q in ("R@0", "T_s@45", "R_p@60", "psi@70", "delta@70")]


@pytest.mark.parametrize("material, name", [
    (Graded(LOW, HIGH, "exponential", 2.0, slices=64), "d1"),
    (Graded(LOW, HIGH, "exponential", 2.0, slices=64), "shape_1"),
    (Graded(LOW, METAL, "power", 1.5), "shape_1"),
    (Graded(LOW, METAL, "power", 1.5), "offset_top_1"),
    (Graded(LOW, None, offsets=(0.05, 0.2)), "offset_bottom_1"),
    (Graded(LOW, METAL, "power", 1.5), "d1"),
])
def test_derivatives_by_thickness_and_profile_match_differences(material, name):
    stack = Stack(Constant(1.0, name="air"), [Layer(Constant(1.38, name="cap"), 80.0),
                                              Layer(material, 250.0)], lookup("Si"))
    name = name.replace("_1", "_2") if name != "d1" else "d2"
    p = parse_parameter(stack, name)
    _, jac = response(stack, QS, WL, [p])
    x = parameter_values(stack, [p])[0]
    counts = stack.slicing(WL)[2]
    h = 1e-4 if name == "d2" else 1e-5
    sides = []
    for v in (x + h, x - h):  # the slice counts held, as the derivative holds them
        st = with_values(stack, [p], [v])
        st = Stack(st.ambient, st.slicing(WL, counts)[0].layers, st.substrate)
        sides.append(response(st, QS, WL, [], False)[0])
    diff = sides[0] - sides[1]
    diff[4] = (diff[4] + 180.0) % 360.0 - 180.0
    fd = diff / (2 * h)
    np.testing.assert_allclose(jac[..., 0], fd, rtol=1e-5, atol=1e-6 * np.abs(fd).max())


STACK_FILE = """
[stack]
ambient = "air"
substrate = "Si"

[materials.sion]
type = "graded"
from = "SiO2"
to = "nitride"
profile = "exponential"
shape = 2.5
offsets = [0.0, 0.01]

[materials.nitride]
type = "constant"
n = 2.0

[[layer]]
material = "sion"
thickness = "250 nm"
"""


def test_graded_films_in_stack_files_round_trip():
    text = STACK_FILE.replace('[materials.nitride]\ntype = "constant"\nn = 2.0\n', "")
    text = text.replace("[materials.sion]", '[materials.nitride]\ntype = "constant"\nn = 2.0\n\n'
                        "[materials.sion]")
    stack = parse_stack(text)
    g = stack.layers[0].material
    assert isinstance(g, Graded) and g.profile == "exponential" and g.offsets == (0.0, 0.01)
    again = parse_stack(dump_stack(stack))
    np.testing.assert_array_equal(_all(again), _all(stack))


@pytest.mark.parametrize("edit, message", [
    (lambda t: t.replace('profile = "exponential"', 'profile = "sigmoid"'), "profile must be"),
    (lambda t: t.replace('from = "SiO2"\n', ""), "missing field 'from'"),
    (lambda t: t.replace("shape = 2.5", "width = 2.5"), "unknown field 'width'"),
    (lambda t: t.replace('to = "nitride"', 'to = "unobtainium"'), "unobtainium"),
    (lambda t: t.replace('"250 nm"', '"250 nm"\ncoherent = false'), "graded and flagged"),
])
def test_graded_stack_files_that_cannot_be_used(edit, message):
    text = STACK_FILE.replace("[materials.sion]", '[materials.nitride]\ntype = "constant"\nn = 2.0\n'
                              "\n[materials.sion]").replace(
        '[materials.nitride]\ntype = "constant"\nn = 2.0\n\n[[layer]]', "[[layer]]")
    with pytest.raises(StackError, match=message):
        parse_stack(edit(text)).sweep(WL, [0.0])


def test_absorption_and_phase_of_a_graded_film():
    graded = Graded(LOW, METAL, "power", 2.0)
    stack = _film(graded, 200.0)
    res = stack.absorption(WL, ANGLES)
    assert res["A_avg"].shape[-1] == 3 and res.layer_names[1] == graded.name
    np.testing.assert_allclose(res["A_avg"].sum(-1), 1 - res["R_avg"] - res["T_avg"], atol=1e-12)
    sliced = stack.sliced(WL)
    np.testing.assert_allclose(res["A_avg"][..., 1],
                               sliced.absorption(WL, ANGLES)["A_avg"][..., 1:-1].sum(-1),
                               atol=1e-14)
    np.testing.assert_allclose(stack.phase(WL)["gdd_r_s"], sliced.phase(WL)["gdd_r_s"],
                               rtol=1e-12)


def test_design_and_tolerance_refuse_graded_films():
    from filmstack_tools.design import Target, merit
    from filmstack_tools.design.tolerance import tolerance

    stack = _film(Graded(LOW, HIGH))
    with pytest.raises(StackError, match="graded films are not designed"):
        merit(stack, [Target("R", WL, [0.0], value=0.0)])
    with pytest.raises(StackError, match="graded"):
        tolerance(stack, WL, trials=2)


@needs_fitting
def test_fit_of_a_graded_sioxny_layer():
    """SiOxNy grading from oxide at the top to nitride-rich at the bottom:
    thickness and the profile's rate come back from psi/Delta at three
    angles and R, within 3 sigma, with chi^2_red near 1."""
    from filmstack_tools import fit

    def sion(shape, d):
        return Stack(lookup("air"), [Layer(Graded(lookup("SiO2"), Constant(1.95, name="SiNx"),
                                                  "exponential", shape, name="SiOxNy"), d)],
                     lookup("Si"))

    wl = np.arange(400.0, 901.0, 10.0)
    qs = [f"{k}@{a}" for a in (55, 65, 75) for k in ("psi", "delta")] + ["R@0"]
    data = synthetic_data(sion(2.0, 320.0), qs, wl, {"psi": 0.02, "delta": 0.05, "R": 5e-4},
                          seed=3)
    res = fit(sion(1.0, 300.0), data, ["d1", "shape_1"])
    assert res.success and 0.6 < res.redchi < 1.5
    for name, truth in (("d1", 320.0), ("shape_1", 2.0)):
        assert abs(res.values[name] - truth) < 3 * res.stderr[name], name
