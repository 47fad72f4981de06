"""Several coatings designed together: a joint target held on one stack is
exact (sums and products, values and bounds), the joint gradient against
central differences, the joint search on a pair that only a joint design
serves, the targets files' [[stack]] tables and their errors, and the
command line."""

import dataclasses
import pathlib

import numpy as np
import pytest

from filmstack_tools import Constant, Layer, Stack, TargetError, load_stack, lookup

pytest.importorskip("scipy", reason="design and fitting need SciPy (a compiled package)")

from filmstack_tools.design import (DesignProblem, JointProblem, JointTarget, Target,  # noqa: E402
                                    design_joint, joint_merit, merit, parse_joint_targets,
                                    parse_targets, quarter_wave_stack)
from filmstack_tools.design.joint import _turn_problem, joint_gradient  # noqa: E402

AIR, GLASS = lookup("air"), Constant(1.52, name="glass")
H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
KNOWN = {"H": H, "L": L}
WL = np.linspace(500.0, 700.0, 21)


def mirror(centre, pairs=4, targets=()):
    start = quarter_wave_stack(["H", "L"] * pairs, AIR, GLASS, centre, known=KNOWN)
    return DesignProblem(list(targets), AIR, GLASS, [H, L], start, max_layers=14)


def pair_problem(joint):
    own = [Target("T", WL[::4], [0.0], high=0.5, tolerance=0.05)]
    return JointProblem([mirror(560.0, targets=own), mirror(640.0, 3)], ["a", "b"], joint)


JOINT = {
    "sum, value": JointTarget(Target("R", WL, [0.0, 20.0], value=1.2, tolerance=0.05),
                              ("a", "b")),
    "sum, min": JointTarget(Target("GD", WL, [0.0], low=15.0, tolerance=1.0), ("b", "a")),
    "product, min": JointTarget(Target("R", WL, [0.0], pol="s", low=0.6, tolerance=0.02),
                                ("a", "b"), "product"),
    "product, max": JointTarget(Target("T", WL, [10.0], high=0.05, tolerance=0.01), ("a", "b"),
                                "product"),
}


@pytest.mark.parametrize("name", list(JOINT))
def test_a_joint_target_held_on_one_stack_is_exact(name):
    """The joint merit's sum of squares is each turn's: stack k's turn
    (its own targets and the joint one with the other held) plus the other
    stack's own targets, for either stack."""
    problem = pair_problem([JOINT[name]])
    stacks = [p.start for p in problem.problems]
    total = joint_merit(stacks, problem) ** 2 * problem.points
    for k in (0, 1):
        turn = _turn_problem(stacks, problem, k)
        other = problem.problems[1 - k].targets
        S = merit(stacks[k], turn.targets).merit ** 2 * sum(t.points for t in turn.targets)
        if other:
            S += merit(stacks[1 - k], other).merit ** 2 * sum(t.points for t in other)
        assert S == pytest.approx(total, rel=1e-12)
    assert total > 0


def test_the_joint_gradient_equals_central_differences():
    problem = pair_problem([JOINT["sum, min"], JOINT["product, min"]])
    stacks = [p.start for p in problem.problems]
    _, grads = joint_gradient(stacks, problem)
    for k, stack in enumerate(stacks):
        for j in range(len(stack.layers)):
            h = 1e-4
            sides = []
            for s in (h, -h):
                d = [layer.thickness_nm for layer in stack.layers]
                d[j] += s
                moved = list(stacks)
                moved[k] = dataclasses.replace(stack, layers=[
                    Layer(layer.material, x) for layer, x in zip(stack.layers, d)])
                sides.append(joint_merit(moved, problem) ** 2)
            fd = (sides[0] - sides[1]) / (2 * h)
            assert grads[k][j] == pytest.approx(fd, rel=1e-5, abs=1e-9), (k, j)


def test_two_mirrors_in_sequence_are_designed_for_their_product():
    """R of a beam meeting two mirrors in turn over a band wider than either
    one's start reflects well: the joint design lifts the product's worst
    point, and each stack keeps its own limits."""
    target = JointTarget(Target("R", WL, [0.0], low=0.8, tolerance=0.01), ("a", "b"), "product")
    problem = JointProblem([mirror(540.0), mirror(660.0)], ["a", "b"], [target])
    start = joint_merit([p.start for p in problem.problems], problem)
    result = design_joint(problem, rounds=3)
    assert result.merit < 0.2 * start
    assert result.history[0]["merit"] == pytest.approx(start)
    assert [h["merit"] for h in result.history] == sorted((h["merit"] for h in result.history),
                                                          reverse=True)
    total, parts = result.spectra()[0]
    np.testing.assert_allclose(total, parts[0] * parts[1])
    assert all(len(s.layers) <= 14 for s in result.stacks)
    assert result.merit == pytest.approx(joint_merit(result.stacks, problem))


PAIR = '''
[design]
name = "pair"
substrate = { n = 1.52 }
materials = [{ n = 2.35, name = "H" }, { n = 1.46, name = "L" }]
max_layers = 14

[[stack]]
name = "A"
start = { layers = "(H L)^4", quarter_wave = "540 nm" }

[[stack.target]]
quantity = "T"
wavelengths = "500:700:50"
max = 0.5

[[stack]]
name = "B"
max_layers = 10
start = { layers = "(H L)^3", quarter_wave = "660 nm" }

[[target]]
quantity = "R"
wavelengths = "500:700:10"
min = 0.3

[[target]]
quantity = "R"
wavelengths = "500:700:10"
stacks = ["A", "B"]
combine = "product"
min = 0.8
'''


def test_targets_files_with_stack_tables():
    problem = parse_joint_targets(PAIR)
    assert problem.names == ["A", "B"] and problem.name == "pair"
    a, b = problem.problems
    assert [t.label for t in a.targets] == ["R_avg", "T_avg"]  # every stack's, then its own
    assert [t.label for t in b.targets] == ["R_avg"]
    assert (a.max_layers, b.max_layers) == (14, 10)
    assert len(a.start.layers) == 8 and len(b.start.layers) == 6
    assert problem.joint[0].combine == "product" and problem.joint[0].stacks == ("A", "B")


@pytest.mark.parametrize("edit, message", [
    (lambda t: t.replace('stacks = ["A", "B"]', 'stacks = ["A", "C"]'), "no stack named 'C'"),
    (lambda t: t.replace('quantity = "R"\nwavelengths = "500:700:10"\nstacks',
                         'quantity = "GDD"\nwavelengths = "500:700:10"\nstacks'),
     "a product combines R or T"),
    (lambda t: t.replace('combine = "product"', 'combine = "mean"'), "combine must be"),
    (lambda t: t.replace('stacks = ["A", "B"]', 'stacks = ["A", "A"]'), "two different stacks"),
    (lambda t: t.replace('name = "B"', 'name = "A"'), "names must differ"),
    (lambda t: t.replace("max = 0.5", "max = 0.5\nbogus = 1"),
     "<targets>:16: [stack.target] field 'bogus'"),
    (lambda t: t[:t.index('[[stack]]\nname = "B"')], "two or more [[stack]] tables"),
])
def test_stack_table_errors(edit, message):
    with pytest.raises(TargetError, match=message.replace("[", r"\[").replace("]", r"\]")):
        parse_joint_targets(edit(PAIR))


def test_the_single_stack_reader_points_to_the_joint_one():
    with pytest.raises(TargetError, match="load_joint_targets"):
        parse_targets(PAIR)


def test_the_command_line_writes_every_stack(tmp_path, capsys):
    from filmstack_tools.apps.design import main

    path = tmp_path / "pair.toml"
    path.write_text(PAIR)
    out = tmp_path / "res" / "pair"
    assert main([str(path), "--out", str(out), "--no-plot", "--max-needles", "4"]) == 0
    text = capsys.readouterr().out
    assert "joint target: R_avg, product over A, B" in text
    for name in ("A", "B"):
        stack = load_stack(pathlib.Path(f"{out}_{name}.toml"))
        assert isinstance(stack, Stack) and stack.layers
    assert (tmp_path / "res" / "pair_history.csv").read_text().startswith("round,stack,merit")
    assert main([str(path), "--materials", "H"]) == 2
    assert "do not apply" in capsys.readouterr().err
