"""The search's moves and its fast merit: the thickness-only merit against
merit() bit for bit (groups, averages, absorptance, mixed stacks, and the
targets it hands back to merit()), the removal of a film that no longer
matters, basin hopping's perturbation, and an evolution held at its layer
limit that cycles removals and insertions and keeps the best design seen."""

import dataclasses

import numpy as np
import pytest

from filmstack_tools import Constant, Layer, Stack, lookup

pytest.importorskip("scipy", reason="design and fitting need SciPy (a compiled package)")

from filmstack_tools.design import DesignProblem, Target, design, merit  # noqa: E402
from filmstack_tools.design.merit import Evaluator, ThicknessMerit  # noqa: E402
from filmstack_tools.design.refine import remove_film  # noqa: E402
from filmstack_tools.design.search import perturb  # noqa: E402
from filmstack_tools.design.targets import FixedLayer  # noqa: E402

AIR, GLASS = lookup("air"), Constant(1.52, name="glass")
H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
METAL = Constant(1.2 + 7.0j, name="metal")
WL = np.linspace(450.0, 650.0, 21)


def targets():
    return [Target("R", WL, [0.0, 30.0], value=0.1, tolerance=0.01),
            Target("T", WL[::2], [0.0, 30.0], pol="s", low=0.8, tolerance=0.02),
            Target("A", WL[5:9], [45.0], pol="p", high=0.01, tolerance=0.01),
            Target("R", WL[::3], [45.0], pol="avg", value=np.linspace(0.0, 0.5, 7),
                   tolerance=0.05)]


@pytest.mark.parametrize("flags", ["cccc", "ccic"], ids=["coherent", "mixed"])
def test_the_thickness_merit_is_merit_bit_for_bit(flags):
    layers = [Layer(m, d, f == "c")
              for m, d, f in zip((H, L, METAL, L), (60.0, 95.0, 8.0, 120.0), flags)]
    if flags[2] == "i":
        layers[2] = Layer(L, 2e4, False)
    stack = Stack(AIR, layers, GLASS)
    ts = targets()
    fast = ThicknessMerit(stack, ts, Evaluator())
    rng = np.random.default_rng(5)
    for _ in range(4):
        d = np.array([layer.thickness_nm for layer in stack.layers]) * rng.uniform(0.5, 1.5, 4)
        moved = dataclasses.replace(stack, layers=[
            Layer(layer.material, float(x), layer.coherent) for layer, x in zip(stack.layers, d)])
        want = merit(moved, ts, gradient=True)
        m, g = fast(d)
        assert m == want.merit
        assert np.array_equal(g, want.gradient)
    # A psi target is not an R/T sweep: the fast merit hands the whole
    # evaluation back to merit().
    coherent = Stack(AIR, [Layer(H, 60.0), Layer(L, 95.0)], GLASS)
    with_psi = [*ts[:1], Target("psi", WL, [65.0], value=30.0, tolerance=1.0)]
    m, g = ThicknessMerit(coherent, with_psi, Evaluator())(np.array([60.0, 95.0]))
    want = merit(coherent, with_psi, gradient=True)
    assert m == want.merit and np.array_equal(g, want.gradient)


def test_a_film_behind_an_opaque_metal_is_removed_at_no_cost():
    # 300 nm of metal passes nothing: the film behind it changes no R, the
    # only target, so removing it costs nothing; the films in front matter.
    stack = Stack(AIR, [Layer(L, 90.0), Layer(H, 50.0), Layer(METAL, 300.0), Layer(L, 77.0)],
                  GLASS)
    target = Target("R", WL, [0.0], value=0.9, tolerance=0.01)
    problem = DesignProblem([target], AIR, GLASS, [H, L, METAL], stack, max_layers=4)
    ev = Evaluator()
    m = merit(stack, [target], evaluator=ev).merit
    got = remove_film(stack, m, problem, ev)
    assert got is not None
    out, new_m, kind = got
    assert kind == "remove film 4 (L)"
    assert [layer.material.name for layer in out.layers] == ["L", "H", "metal"]
    assert new_m <= m
    # Without slack a removal that raises the merit is refused: a V-coat of
    # two films at its optimum is worse as one film, whichever goes.
    vcoat = Stack(AIR, [Layer(L, 100.0), Layer(H, 20.0)], GLASS)
    at_550 = Target("R", [550.0], [0.0], value=0.0, tolerance=0.001)
    two = DesignProblem([at_550], AIR, GLASS, [H, L], vcoat, max_layers=2)
    from filmstack_tools.design import refine
    vcoat, m2 = refine(vcoat, [at_550])
    assert m2 < 1e-3 and len(vcoat.layers) == 2
    assert remove_film(vcoat, m2, two, Evaluator()) is None


def test_basin_hopping_perturbs_free_films_only_and_is_seeded():
    fixed = FixedLayer(L, 40.0)
    stack = Stack(AIR, [fixed, *(Layer(H if k % 2 else L, 50.0 + 10 * k) for k in range(6))],
                  GLASS)
    problem = DesignProblem([Target("R", WL, [0.0], value=0.0, tolerance=0.01)], AIR, GLASS,
                            [H, L], stack, max_layers=10, min_layer_nm=3.0)
    a = [perturb(stack, problem, np.random.default_rng(9)) for _ in range(2)]
    assert a[0] == a[1]
    seen_removal = False
    for i in range(20):
        out = perturb(stack, problem, np.random.default_rng([9, i]))
        assert out is not None and out.layers[0] is fixed
        assert all(layer.thickness_nm >= 3.0 for layer in out.layers)
        # Up to two films removed, and their neighbours of one material merged.
        assert 2 <= len(out.layers) <= 7
        seen_removal |= len(out.layers) < 7
    assert seen_removal
    only_fixed = Stack(AIR, [fixed], GLASS)
    assert perturb(only_fixed, problem, np.random.default_rng(0)) is None


def test_at_the_layer_limit_removals_make_room_and_the_best_design_is_kept():
    # A broadband AR from a start at the layer limit: the evolution cannot
    # add a film without removing one, and it returns the best design it saw.
    # Its last film has the substrate's index: it does nothing, so removing
    # it costs nothing.
    G = Constant(1.52, name="G")
    start = Stack(AIR, [Layer(L, 90.0), Layer(H, 30.0), Layer(L, 20.0), Layer(H, 15.0),
                        Layer(G, 50.0)], GLASS)
    target = Target("R", np.linspace(420.0, 700.0, 29), [0.0], value=0.0, tolerance=0.002)
    problem = DesignProblem([target], AIR, GLASS, [H, L, G], start, max_layers=5,
                            min_layer_nm=3.0)
    result = design(problem)
    kinds = [h["kind"] for h in result.history]
    assert any(k.startswith("remove film") for k in kinds), kinds
    assert len(result.stack.layers) <= 5
    assert result.merit == min(h["merit"] for h in result.history)
    assert result.merit == pytest.approx(merit(result.stack, [target]).merit, rel=1e-12)


def test_starts_alternate_the_dielectrics_of_most_contrast():
    from filmstack_tools.design.search import _pair, random_start

    M1, M2 = Constant(1.63, name="M1"), Constant(1.38, name="M0")
    target = Target("R", WL, [0.0], value=0.0, tolerance=0.01)
    start = Stack(AIR, [Layer(L, 90.0)], GLASS)
    many = DesignProblem([target], AIR, GLASS, [L, M1, METAL, H, M2], start, max_layers=8)
    # The lowest and highest dielectric, in the problem's order; the metal
    # (kappa > n) is never a start's material.
    assert [m.name for m in _pair(many)] == ["H", "M0"]
    st = random_start(many, np.random.default_rng(2))
    assert {layer.material.name for layer in st.layers} <= {"H", "M0"}
    two = dataclasses.replace(many, materials=[L, H])
    assert [m.name for m in _pair(two)] == ["L", "H"]
    assert [m.name for m in _pair(dataclasses.replace(many, materials=[H]))] == ["H", "H"]


def test_both_faces_of_a_plate_are_designed_together():
    # A 1 mm plate in air, its back face's reflections added in power: one
    # design coats both faces against the total R. The plate is an
    # incoherent layer the search never changes, and its millimetre does not
    # count against the films' thickness limit.
    plate = FixedLayer(GLASS, 1e6, False)
    start = Stack(AIR, [Layer(L, 94.0), plate, Layer(L, 94.0)], AIR)
    target = Target("R", np.linspace(450.0, 650.0, 21), [0.0], value=0.0, tolerance=0.001)
    problem = DesignProblem([target], AIR, AIR, [H, L], start, max_layers=12)
    bare = merit(Stack(AIR, [plate], AIR), [target]).merit
    single = merit(start, [target]).merit
    result = design(problem)
    at = [k for k, layer in enumerate(result.stack.layers) if not layer.coherent]
    assert result.stack.layers[at[0]] == plate
    assert len(at) == 1 and 0 < at[0] < len(result.stack.layers) - 1, result.stack.layers
    assert result.merit < 0.1 * single < bare
    R = result.stack.sweep(target.wavelength_nm, [0.0])["R_avg"]
    assert result.merit == pytest.approx(float(np.sqrt(np.mean((R / 0.001) ** 2))), rel=1e-9)
