"""Designs of several coatings under one merit: each stack with its own
targets, and joint targets on a quantity combined over several stacks (the
GDD of a pair of chirped mirrors summed over both bounces, the R of two
mirrors in sequence multiplied).

The joint merit is the root-mean-square of every target's weighted
deviations, each stack's own targets and the joint ones together:
sqrt((sum of their squared deviations) / (their points)). It is searched
stack by stack: with the other stacks held, a joint target is a target on
the one stack alone, exactly (a sum's value less the others' spectra; a
product's value and tolerance divided by theirs), so each stack's turn is a
single-stack design (needles, growth, refinement, restarts) whose merit
moves the joint one by the same amount. Turns go round until a round gains
less than `min_gain` or the budget is spent.
"""

from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._types import FloatArray
from ..materials.base import same_material
from ..stack import Layer, Stack
from .._optional import optional as _optional
from .merit import Evaluator, merit, spectrum_of, with_thicknesses
from .refine import clean, film_bounds, limit_weight, stop_at
from .result import DesignResult
from .search import design
from .targets import DesignProblem, JointProblem

@dataclass
class JointDesignResult:
    """The outcome of :func:`design_joint`: the ``stacks`` (in the problem's
    order, under ``names``), the joint ``merit``, each stack's last run
    (``runs``), the ``history`` of turns (round, stack, merit, seconds) and
    the ``problem``. ``spectra()`` gives each joint target's combined
    spectrum and its parts; ``plot()`` draws them against the goals."""

    stacks: list[Stack]
    names: list[str]
    merit: float
    history: list[dict[str, Any]]
    problem: JointProblem
    runs: list[DesignResult | None] = field(default_factory=list)
    stopped: str = ""

    def spectra(self) -> list[tuple[FloatArray, list[FloatArray]]]:
        """Per joint target: (the combination, [each named stack's part])."""
        out = []
        for jt in self.problem.joint:
            parts = [spectrum_of(self.stacks[self.names.index(s)], jt.target) for s in jt.stacks]
            out.append((jt.combined(parts), parts))
        return out

    def plot(self, path: Any = None) -> Any:
        """Each joint target's combination and parts against its goal."""
        from ..plots.design import plot_joint

        return plot_joint(self, path)


def _complement(first: Stack, problem: JointProblem, k: int) -> Stack | None:
    """Stack k's start from the first stack's design (see design_joint), or
    None where it does not apply: stack k was given a start of its own (not
    the first one's), shares no joint target with the first, or has another
    ambient, substrate or material set."""
    p0, pk = problem.problems[0], problem.problems[k]
    linked = any(problem.names[0] in jt.stacks and problem.names[k] in jt.stacks
                 for jt in problem.joint)
    a, b = p0.start.layers, pk.start.layers
    same_start = len(a) == len(b) and all(
        x.thickness_nm == y.thickness_nm and x.coherent == y.coherent
        and same_material(x.material, y.material) for x, y in zip(a, b))
    if not (linked and same_start and first.layers and same_material(p0.ambient, pk.ambient)
            and same_material(p0.substrate, pk.substrate)
            and len(p0.materials) == len(pk.materials)
            and all(same_material(a, b) for a, b in zip(p0.materials, pk.materials))):
        return None
    lo, hi = _band_of(problem)
    centre = np.array([0.5 * (lo + hi)])
    low = min(pk.materials, key=lambda m: complex(m.index(centre)[0]).real)
    n = complex(low.index(centre)[0]).real
    # An eighth wave at the band's centre: a quarter of a turn of the
    # surface reflection's phase on the way in and out.
    top = Layer(low, float(centre[0]) / (8.0 * n))
    return dataclasses.replace(first, layers=[top, *first.layers])


def _band_of(problem: JointProblem) -> tuple[float, float]:
    wl = np.concatenate([t.wavelength_nm for p in problem.problems for t in p.targets]
                        + [jt.target.wavelength_nm for jt in problem.joint])
    return float(wl.min()), float(wl.max())


def joint_merit(stacks: Sequence[Stack], problem: JointProblem) -> float:
    """The joint merit of the stacks (in the problem's order)."""
    S = 0.0
    for stack, p in zip(stacks, problem.problems):
        if p.targets:
            S += merit(stack, p.targets).merit ** 2 * sum(t.points for t in p.targets)
    for jt in problem.joint:
        parts = [spectrum_of(stacks[problem.names.index(s)], jt.target) for s in jt.stacks]
        S += jt.target.score(jt.combined(parts))[0]
    return math.sqrt(S / problem.points)


def _turn_problem(stacks: Sequence[Stack], problem: JointProblem, k: int,
                  alone: bool = False) -> DesignProblem:
    """Stack k's own problem with every joint target on it as a target on
    it alone, the other stacks held (`alone`: its even share of each joint
    target instead, the others not yet designed)."""
    name = problem.names[k]
    targets = list(problem.problems[k].targets)
    for jt in problem.joint:
        if name not in jt.stacks:
            continue
        if alone:
            targets.append(jt.share(len(jt.stacks)))
            continue
        others = [spectrum_of(stacks[problem.names.index(s)], jt.target)
                  for s in jt.stacks if s != name]
        targets.append(jt.on_one(others))
    return dataclasses.replace(problem.problems[k], targets=targets, start=stacks[k],
                               deadline=None, stop=None)


def joint_gradient(stacks: Sequence[Stack], problem: JointProblem,
                   evaluator: Evaluator | None = None) -> tuple[float, list[FloatArray]]:
    """The joint merit's square and its derivative by every film's thickness
    of each stack (per nm): by stack k's films that of its turn's merit (its
    own targets and the joint ones with the others held) times its share of
    the points, the other terms not depending on them."""
    ev = evaluator or Evaluator()
    N = problem.points
    grads = []
    for k, stack in enumerate(stacks):
        sub = _turn_problem(stacks, problem, k)
        if not sub.targets:
            grads.append(np.zeros(len(stack.layers)))
            continue
        v = merit(stack, sub.targets, gradient=True, evaluator=ev)
        assert v.gradient is not None
        grads.append(v.gradient * (sum(t.points for t in sub.targets) / N))
    return joint_merit(stacks, problem) ** 2, grads


def joint_refine(stacks: Sequence[Stack], problem: JointProblem, max_iter: int = 200,
                 deadline: float | None = None) -> tuple[list[Stack], float]:
    """Every stack's coherent films refined together (L-BFGS-B on the joint
    merit's analytic gradient, bounds and thickness limits as
    :func:`~filmstack_tools.design.refine` holds them for one stack): the
    gradient by stack k's films is that of its turn's merit (its own targets
    and the joint ones with the others held), which moves with the joint
    merit term by term. Returns the refined stacks and their joint merit."""
    optimize = _optional("scipy.optimize", "design")
    ev = Evaluator()
    # Per stack: its free films, their lower bounds and the limit on their total.
    parts = [film_bounds(stack, p.min_for, p.max_thickness_nm)
             for stack, p in zip(stacks, problem.problems)]
    sizes = [len(f) for f, _, _ in parts]
    x0 = np.concatenate([np.maximum([s.layers[k].thickness_nm for k in f], m) if f else []
                         for s, (f, m, _) in zip(stacks, parts)]).astype(float)
    if not x0.size:
        return list(stacks), joint_merit(stacks, problem)

    def build(x: FloatArray) -> list[Stack]:
        out, at = [], 0
        for stack, (free, _, _), n in zip(stacks, parts, sizes):
            d = [layer.thickness_nm for layer in stack.layers]
            for k, v in zip(free, x[at:at + n]):
                d[k] = max(float(v), 0.0)
            out.append(with_thicknesses(stack, d))
            at += n
        return out

    # The thickness limits' penalty, as refine() weighs it.
    mus = [limit_weight(lim) for _, _, lim in parts]

    def fun(x: FloatArray) -> tuple[float, FloatArray]:
        now = build(x)
        m2, grads = joint_gradient(now, problem, ev)
        S, grad, at = m2, [], 0
        for k, n in enumerate(sizes):
            xk = np.maximum(x[at:at + n], 0.0)
            excess = max(float(xk.sum()) - parts[k][2], 0.0)
            S += mus[k] * excess**2
            grad.append(grads[k][parts[k][0]] + 2.0 * mus[k] * excess)
            at += n
        return S, np.concatenate(grad)

    bounds = [(float(lo), None if not math.isfinite(lim) else lim)
              for _, mins, lim in parts for lo in mins]
    res = optimize.minimize(fun, x0, jac=True, method="L-BFGS-B", bounds=bounds,
                            options={"maxiter": max_iter, "ftol": 1e-12, "gtol": 1e-12},
                            callback=stop_at(deadline))
    x = np.array(res.x, dtype=float)
    at = 0
    for (_, mins, lim), n in zip(parts, sizes):
        xk = np.maximum(x[at:at + n], mins)
        if xk.sum() > lim:
            xk = xk * (lim / xk.sum())
        x[at:at + n] = xk
        at += n
    out = [clean(s) for s in build(x)]
    return out, joint_merit(out, problem)


def design_joint(problem: JointProblem, *, budget_s: float | None = None,
                 rounds: int | None = None,
                 min_gain: float = 1e-3, seed: int = 0, workers: int | None = None,
                 first: float = 0.5,
                 progress: Callable[[dict[str, Any]], None] | None = None,
                 **design_options: Any) -> JointDesignResult:
    """Designs the problem's stacks together: in turn, each stack by
    :func:`design` against its own targets and the joint ones with the other
    stacks held (see the module's documentation), keeping a turn's design
    only where the joint merit falls; after each round, every stack's films
    refined together (:func:`joint_refine`).

    In the first round each stack meets its even share of the joint targets
    alone (:meth:`JointTarget.share`), searched with restarts within an
    equal part of the fraction `first` of the budget; except that a stack given the first
    one's start (on its substrate, with its materials) starts from the first
    one's design with an eighth-wave film of the lowest index on top and
    evolves against the joint targets with the first held: a chirped
    mirror's GDD ripple comes from its surface reflection's interference
    with the rest, and the film shifts its phase, so the pair starts
    complementary. Later rounds evolve each stack from its current design,
    within an even part of what is left; where a round gains less than
    `min_gain` (relative) the next one's turns search with restarts around
    the current designs (basin hopping) within the rest of the budget, and a
    second such round ends the search. Without `budget_s` every turn is one
    evolution and a round without gain ends it. At most `rounds` rounds
    (default: 8 without a budget, else until it is spent).
    `design_options` pass on to :func:`design`.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, lookup
    >>> from filmstack_tools.design import (DesignProblem, JointProblem, JointTarget, Target,
    ...                                     design_joint, quarter_wave_stack)
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> def mirror(centre):
    ...     start = quarter_wave_stack(["H", "L"] * 4, air, glass, centre, known={"H": H, "L": L})
    ...     return DesignProblem([], air, glass, [H, L], start, max_layers=12)
    >>> both = JointTarget(Target("R", np.arange(500.0, 701.0, 10.0), [0.0], low=0.9), ("a", "b"),
    ...                    "product")
    >>> result = design_joint(JointProblem([mirror(540.0), mirror(660.0)], ["a", "b"], [both]),
    ...                       rounds=2)
    >>> round(result.history[0]["merit"], 1), result.merit < 0.2 * result.history[0]["merit"]
    (43.2, True)
    """
    t0 = time.monotonic()
    stacks = [p.start for p in problem.problems]
    best = joint_merit(stacks, problem)
    history: list[dict[str, Any]] = [{"round": 0, "stack": "", "merit": best, "seconds": 0.0}]
    runs: list[DesignResult | None] = [None] * len(stacks)
    K = len(stacks)
    limit = rounds if rounds is not None else (8 if budget_s is None else 10_000)
    stopped = f"{limit} rounds"
    hop = False  # the round after one that stalled, within a budget
    for r in range(1, limit + 1):
        before = best
        for k in range(K):
            left = None if budget_s is None else budget_s - (time.monotonic() - t0)
            if left is not None and left <= 0:
                break
            twin = _complement(stacks[0], problem, k) if r == 1 and k > 0 else None
            if twin is not None:
                # A stack given the first one's start (on its substrate, with its
                # materials) starts from the first one's design with a thin film
                # of the lowest index on top,
                # which shifts the phase of its surface reflection against the
                # rest (where a pair's ripples come from), and then meets the
                # joint targets with the first held.
                sub = dataclasses.replace(_turn_problem(stacks, problem, k), start=twin)
                share = None if budget_s is None else min(left or 0.0, first * budget_s / K)
                res = design(sub, deadline=None if share is None else time.monotonic() + share,
                             **design_options)
            elif r == 1:
                # Each other stack first meets its share of the joint targets
                # alone, then in the later rounds the others' actual spectra.
                sub = _turn_problem(stacks, problem, k, alone=True)
                res = design(sub, budget_s=None if budget_s is None else
                             min(left or 0.0, first * budget_s / K), seed=seed + k,
                             workers=workers, **design_options)
            elif hop:
                # Restarts around the current design (its own run first, then
                # perturbations of the best) against the others held.
                assert left is not None
                sub = _turn_problem(stacks, problem, k)
                res = design(sub, budget_s=left / (K - k), seed=seed + r * K + k,
                             workers=workers, **design_options)
            else:
                sub = _turn_problem(stacks, problem, k)
                turns = K * (limit - r) + K - k  # this one and those after it
                deadline = None if left is None else time.monotonic() + left / min(turns, 2 * K)
                res = design(sub, deadline=deadline, **design_options)
            trial = list(stacks)
            trial[k] = dataclasses.replace(res.stack, name=problem.names[k])
            m = joint_merit(trial, problem)
            if m < best or r == 1:
                stacks, best = trial, m
                runs[k] = res
            entry = {"round": r, "stack": problem.names[k], "merit": best,
                     "seconds": time.monotonic() - t0}
            history.append(entry)
            if progress is not None:
                progress(entry)
        # All stacks' films refined together: the turns move one stack at a
        # time, which leaves what only a joint move reaches.
        left = None if budget_s is None else budget_s - (time.monotonic() - t0)
        if left is None or left > 0:
            refined, m = joint_refine(stacks, problem, deadline=None if left is None else
                                      time.monotonic() + left)
            if m < best:
                stacks, best = refined, m
            entry = {"round": r, "stack": "all", "merit": best,
                     "seconds": time.monotonic() - t0}
            history.append(entry)
            if progress is not None:
                progress(entry)
        if budget_s is not None and time.monotonic() - t0 >= budget_s:
            stopped = "budget spent"
            break
        if best == 0.0:
            stopped = "every target met"
            break
        stalled = before - best <= min_gain * before
        if stalled and (budget_s is None or hop):
            stopped = "no gain in a round"
            break
        hop = stalled
    named = [dataclasses.replace(s, name=n) for s, n in zip(stacks, problem.names)]
    return JointDesignResult(named, list(problem.names), best, history, problem, runs, stopped)
