"""Designs around anisotropic films: the merit's analytic gradient and the
needle function on stacks with uniaxial and biaxial films against
differences of the merit, a design that coats a fixed birefringent film,
and what such a design refuses."""

import dataclasses

import numpy as np
import pytest

from filmstack_tools import Biaxial, Constant, Layer, Stack, TargetError, Uniaxial, lookup

pytest.importorskip("scipy", reason="design and fitting need SciPy (a compiled package)")

from filmstack_tools.design import (DesignProblem, FixedLayer, Target, design, merit,  # noqa: E402
                                    needle_function)
from filmstack_tools.design.merit import _with_needle  # noqa: E402

AIR, GLASS = lookup("air"), Constant(1.52, name="glass")
H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
LC = Uniaxial(1.55, 1.65 + 0.002j, tilt_deg=60.0, azimuth_deg=30.0, name="LC")
BI = Biaxial(1.52, 1.58, 1.63, euler_deg=(20.0, 50.0, -10.0), name="BI")
WL = np.linspace(450.0, 650.0, 11)


def stack():
    return Stack(AIR, [Layer(L, 90.0), Layer(LC, 300.0), Layer(H, 40.0), Layer(BI, 150.0)], GLASS)


def targets():
    return [Target("R", WL, [0.0, 30.0], value=0.02, tolerance=0.005),
            Target("T", WL[::2], [45.0], pol="s", low=0.97, tolerance=0.01),
            Target("A", WL[3:6], [30.0], pol="p", high=0.001, tolerance=0.001),
            Target("psi", WL[::3], [60.0], value=30.0, tolerance=1.0),
            Target("delta", WL[::3], [60.0], value=120.0, tolerance=2.0)]


def with_d(s, j, dd):
    layers = list(s.layers)
    layers[j] = type(layers[j])(layers[j].material, layers[j].thickness_nm + dd,
                                layers[j].coherent)
    return dataclasses.replace(s, layers=layers)


def test_the_merit_gradient_equals_central_differences():
    s, ts = stack(), targets()
    v = merit(s, ts, gradient=True)
    assert v.merit > 1
    for j in range(len(s.layers)):
        h = 1e-4
        up, down = merit(with_d(s, j, h), ts).merit, merit(with_d(s, j, -h), ts).merit
        fd = (up**2 - down**2) / (2 * h)
        assert v.gradient[j] == pytest.approx(fd, rel=1e-6, abs=1e-9), j


def test_the_needle_function_is_the_derivative_of_an_inserted_film():
    s, ts = stack(), [t for t in targets() if t.quantity in ("R", "T", "A")]
    m2 = merit(s, ts).merit ** 2
    z = np.array([0.0, 45.0, 90.0, 250.0, 431.0, 520.0])
    got = needle_function(s, ts, H, z)
    for zi, g in zip(z, got):
        probe, k = _with_needle(s, float(zi), H)
        assert probe.layers[k - 1].thickness_nm == 0.0
        h = 1e-4
        fd = (merit(with_d(probe, k - 1, h), ts).merit ** 2 - m2) / h
        assert g == pytest.approx(fd, rel=1e-3, abs=1e-6), zi


def test_a_design_coats_a_fixed_birefringent_film():
    """AR over 450-650 nm at 0 and 30 degrees on glass carrying a tilted
    liquid-crystal-like film: the design adds isotropic films around the
    fixed one and leaves it as it was."""
    start = Stack(AIR, [Layer(L, 90.0), FixedLayer(LC, 300.0)], GLASS)
    ts = [Target("R", WL, [0.0, 30.0], value=0.0, tolerance=0.002)]
    problem = DesignProblem(ts, AIR, GLASS, [H, L], start, max_layers=10, max_thickness_nm=1500)
    before = merit(start, ts).merit
    result = design(problem)
    assert result.merit < 0.1 * before
    fixed = [layer for layer in result.stack.layers if isinstance(layer, FixedLayer)]
    assert len(fixed) == 1 and fixed[0].material is LC and fixed[0].thickness_nm == 300.0
    assert len(result.stack.layers) <= 10


@pytest.mark.parametrize("case, message", [
    ("gdd", "GD and GDD targets need isotropic layers"),
    ("mixed", "needs a coherent stack"),
    ("new films", "new films are isotropic"),
])
def test_refusals(case, message):
    s = stack()
    ts = [Target("R", WL, [0.0], value=0.0)]
    if case == "gdd":
        ts = [Target("GDD", WL, [0.0], value=0.0, tolerance=10.0)]
    if case == "mixed":
        s = dataclasses.replace(s, layers=[*s.layers[:-1], Layer(L, 1e6, False)])
    with pytest.raises(TargetError, match=message):
        if case == "new films":
            design(DesignProblem(ts, AIR, GLASS, [H, LC], s, max_layers=6))
        else:
            merit(s, ts, gradient=True)
