"""Targets that follow a curve (inline lists, CSV files, along the wavelength
or the angle, interpolated onto a grid), their merit and gradient against a
direct computation and differences, and films merged by material value."""

import numpy as np
import pytest

from filmstack_tools import Constant, Layer, Stack, dump_stack, lookup

pytest.importorskip("scipy", reason="design and fitting need SciPy (a compiled package)")

from filmstack_tools.design import Target, TargetError, merit, parse_targets, refine  # noqa: E402
from filmstack_tools.design.refine import clean  # noqa: E402

H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
HEAD = """
[design]
substrate = { n = 1.52 }
materials = [{ n = 2.35, name = "H" }, { n = 1.46, name = "L" }]
"""


def stack(*d):
    return Stack(lookup("air"), [Layer(H if k % 2 == 0 else L, x) for k, x in enumerate(d)],
                 Constant(1.52, name="glass"))


def by_hand(s, wl, angles, want, tol, key="R_avg", bound=None):
    X = s.sweep(wl, angles)[key]
    dev = X - want
    if bound == "max":
        dev = np.maximum(dev, 0.0)
    return float(np.sqrt(np.mean((dev / tol) ** 2)))


def test_inline_lists_are_curves_on_the_grid():
    problem = parse_targets(HEAD + """
[[target]]
quantity = "R"
wavelengths = [450, 550, 650]
angles = [0, 30]
value = [0.1, 0.3, 0.2]
weight = [100, 50, 100]
""")
    t, = problem.targets
    s = stack(60.0, 90.0, 45.0)
    want = np.array([0.1, 0.3, 0.2])[:, None]
    tol = 1.0 / np.array([100.0, 50.0, 100.0])[:, None]
    assert merit(s, [t]).merit == pytest.approx(by_hand(s, [450, 550, 650], [0, 30], want, tol),
                                               rel=1e-12)
    assert t.goal == "= curve 0.1..0.3"


def test_a_curve_file_is_interpolated_onto_the_grid(tmp_path):
    (tmp_path / "curve.csv").write_text("# an arbitrary curve\nwavelength,max,tolerance\n"
                                        "400,0.10,0.01\n550,0.60,0.02\n700,0.20,0.01\n")
    text = HEAD + """
[[target]]
quantity = "R"
curve = "curve.csv"
wavelengths = "400:700:25"
"""
    t, = parse_targets(text, base=tmp_path).targets
    wl = np.arange(400.0, 701.0, 25.0)
    np.testing.assert_allclose(t.high.ravel(), np.interp(wl, [400, 550, 700], [0.1, 0.6, 0.2]))
    np.testing.assert_allclose(t.tolerance.ravel(),
                               np.interp(wl, [400, 550, 700], [0.01, 0.02, 0.01]))
    s = stack(60.0, 90.0)
    assert merit(s, [t]).merit == pytest.approx(
        by_hand(s, wl, [0.0], t.high, t.tolerance, bound="max"), rel=1e-12)
    # Without a grid the file's own points are the grid.
    bare, = parse_targets(text.replace('wavelengths = "400:700:25"\n', ""), base=tmp_path).targets
    assert bare.wavelength_nm.tolist() == [400.0, 550.0, 700.0]
    with pytest.raises(TargetError, match="1000 lies outside the curve's 400..700"):
        parse_targets(text.replace("400:700:25", "400:1000:300"), base=tmp_path)


def test_a_curve_along_the_angle(tmp_path):
    (tmp_path / "angles.csv").write_text("angle,value\n0,0.05\n40,0.10\n70,0.40\n")
    t, = parse_targets(HEAD + """
[[target]]
quantity = "R"
polarisation = "s"
curve = "angles.csv"
wavelengths = [600]
""", base=tmp_path).targets
    assert t.angles.tolist() == [0.0, 40.0, 70.0] and t.value.shape == (1, 3)
    s = stack(80.0)
    assert merit(s, [t]).merit == pytest.approx(
        by_hand(s, [600.0], [0, 40, 70], t.value, 0.01, key="R_s"), rel=1e-12)


def test_the_gradient_of_a_curve_merit_against_differences():
    t = Target.from_curve("R", [400.0, 550.0, 700.0], [0.3, 0.05, 0.5],
                          tolerance=[0.01, 0.02, 0.01], grid=np.arange(400.0, 701.0, 20.0),
                          angles=[0.0, 45.0])
    d = np.array([70.0, 110.0, 55.0, 130.0])
    g = merit(stack(*d), [t], gradient=True).gradient
    for k in range(d.size):
        up, dn = d.copy(), d.copy()
        up[k] += 1e-4
        dn[k] -= 1e-4
        fd = (merit(stack(*up), [t]).merit ** 2 - merit(stack(*dn), [t]).merit ** 2) / 2e-4
        assert g[k] == pytest.approx(fd, rel=1e-5)
    refined, value = refine(stack(*d), [t])
    assert value < merit(stack(*d), [t]).merit


@pytest.mark.parametrize("target, message", [
    ('curve = "curve.csv"\nvalue = 0.1', "a curve file gives the value"),
    ('curve = "curve.csv"\ninterpolation = "cubic"', "interpolated linearly"),
    ('curve = "bad.csv"', "the header must name wavelength"),
    ('curve = "curve.csv"\ntolerance = 0.1', "the curve file gives the tolerance already"),
    ('wavelengths = [450, 550]\nvalue = [0.1, 0.2, 0.3]', "value has 3 entries"),
    ('wavelengths = [450, 550]\nvalue = 0.1\nweight = [1, -2]', "weight must be > 0"),
])
def test_curve_targets_that_cannot_be_used(tmp_path, target, message):
    (tmp_path / "curve.csv").write_text("wavelength,value,tolerance\n400,0.1,0.01\n700,0.2,0.01\n")
    (tmp_path / "bad.csv").write_text("lambda,R\n400,0.1\n")
    with pytest.raises(TargetError, match=message):
        parse_targets(HEAD + f'[[target]]\nquantity = "R"\n{target}\n', base=tmp_path)


def test_curve_files_need_a_file_to_be_read_from():
    from filmstack_tools.design.files import locator, targets_from_doc
    import tomllib

    text = HEAD + '[[target]]\nquantity = "R"\ncurve = "curve.csv"\n'
    with pytest.raises(TargetError, match="give the curve inline"):
        targets_from_doc(tomllib.loads(text), locator(text, "targets"))


def test_films_of_equal_materials_merge_whatever_the_objects(tmp_path):
    """A start file's own copy of a design material merges with it, so it
    does not count twice against max_layers."""
    twin = Constant(1.46, name="L")  # equal by value, another object
    merged = clean(Stack(lookup("air"), [Layer(H, 50.0), Layer(L, 30.0), Layer(twin, 20.0)],
                         lookup("BK7")))
    assert [layer.thickness_nm for layer in merged.layers] == [50.0, 50.0]
    other = Constant(1.47, name="L")  # same name, another index: not the same material
    assert len(clean(Stack(lookup("air"), [Layer(L, 30.0), Layer(other, 20.0)],
                           lookup("BK7"))).layers) == 2
    start = Stack(lookup("air"), [Layer(H, 60.0), Layer(Constant(1.46, name="L"), 90.0)],
                  Constant(1.52, name="glass"))
    (tmp_path / "start.toml").write_text(dump_stack(start))
    problem = parse_targets(HEAD + '[design.start]\nfile = "start.toml"\n[[target]]\n'
                            'quantity = "R"\nwavelengths = [550]\nvalue = 0\n', base=tmp_path)
    design_L = problem.materials[1]
    film_L = problem.start.layers[-1].material
    assert film_L is not design_L
    grown = Stack(problem.ambient, [*problem.start.layers, Layer(design_L, 10.0)],
                  problem.substrate)
    assert [layer.thickness_nm for layer in clean(grown).layers] == [60.0, 100.0]


def test_a_film_of_the_wrong_material_is_substituted():
    """A single film of the high index where a quarter wave of the low one
    makes the best antireflection: no needle or growth is needed, the
    substitution finds it (ranked by the needle function integrated over
    the film), refined to the quarter wave."""
    from filmstack_tools.design import DesignProblem
    from filmstack_tools.design.merit import Evaluator
    from filmstack_tools.design.refine import substitute

    low = Constant(1.38, name="MgF2-like")
    glass = Constant(1.52, name="glass")
    t = Target("R", np.arange(500.0, 601.0, 10.0), [0.0], value=0.0, tolerance=0.001)
    start = Stack(lookup("air"), [Layer(H, 99.6)], glass)
    problem = DesignProblem([t], lookup("air"), glass, [H, low], start, max_layers=4)
    m = merit(start, [t]).merit
    got = substitute(start, m, problem, 1e-3, Evaluator())
    assert got is not None
    stack, value, kind = got
    assert kind == "substitute film 1: H -> MgF2-like"
    assert stack.layers[0].material is low and value < 0.5 * m
    assert abs(stack.layers[0].thickness_nm - 550.0 / (4 * 1.38)) < 3.0


def test_metal_films_keep_their_own_minimum_thickness():
    from filmstack_tools.design.merit import Evaluator
    from filmstack_tools.design.refine import _refine

    metal = Constant(0.05 + 3.1j, name="Ag-like")
    problem = parse_targets(HEAD.replace('{ n = 1.46, name = "L" }]', '{ n = 1.46, name = "L" }, '
                                         '{ n = 0.05, k = 3.1, name = "Ag-like" }]')
                            + 'min_layer = "1 nm"\nmin_metal = "6 nm"\n'
                            + '[[target]]\nquantity = "R"\nwavelengths = "450:650:20"\n'
                            + 'value = 0.5\n')
    assert (problem.min_for(metal), problem.min_for(L)) == (6.0, 1.0)
    start = Stack(lookup("air"), [Layer(L, 80.0), Layer(metal, 2.0), Layer(H, 60.0)],
                  problem.substrate)
    out, _ = _refine(problem, start, Evaluator())
    for layer in out.layers:
        want = 6.0 if layer.material.index([550.0])[0].imag > 1 else 1.0
        assert layer.thickness_nm >= want * (1 - 1e-9), (layer.material.name, layer.thickness_nm)
