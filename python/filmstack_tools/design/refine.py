"""Refinement and needle optimisation: the thicknesses by the merit's
gradient, thin layers inserted where the needle function is most negative,
and gradual evolution (growth at the surface or the substrate)."""

from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .._optional import optional as _optional
from .._types import FloatArray
from ..errors import TargetError
from ..materials.anisotropic import Anisotropic
from ..materials.base import Material, same_material
from ..stack import Layer, Stack
from .merit import Evaluator, ThicknessMerit, merit, needle_function, with_thicknesses
from .result import DesignResult
from .targets import DesignProblem, FixedLayer, Target, _free


def clean(stack: Stack, min_thickness_nm: float = 1e-3) -> Stack:
    """Removes films thinner than `min_thickness_nm` and merges neighbours of
    one material (coherent films only; materials compared by value, so a
    start file's own copy of a design material merges with it)."""
    out: list[Layer] = []
    for layer in stack.layers:
        if _free(layer) and layer.thickness_nm < min_thickness_nm:
            continue
        if out and _free(out[-1]) and _free(layer) and same_material(out[-1].material,
                                                                     layer.material):
            out[-1] = Layer(layer.material, out[-1].thickness_nm + layer.thickness_nm)
        else:
            out.append(layer)
    return dataclasses.replace(stack, layers=out)


def refine(stack: Stack, targets: Sequence[Target], max_iter: int = 200,
           max_thickness_nm: float | None = None,
           min_layer_nm: float | Callable[[Material], float] = 0.0,
           deadline: float | None = None, *,
           evaluator: Evaluator | None = None) -> tuple[Stack, float]:
    """Gradient refinement of the coherent films' thicknesses (L-BFGS-B, bounds
    thickness >= 0, the analytic gradient); films that reach zero are
    removed. With `max_thickness_nm`, the limit holds for the total thickness
    of the coherent films: a quadratic penalty on the excess steers the
    refinement, and a result still beyond the limit is scaled back onto it.
    With `min_layer_nm`, no film is refined below it (the lower bound; a
    function of the film's material gives each film its own).
    With `deadline` (a time.monotonic() value), the refinement stops at the
    first iteration after it, keeping its best point so far.
    Returns the refined stack and its merit.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import refine
    >>> film = Stack(air, [Layer(L, 80.0)], glass)
    >>> better, m = refine(film, [target])
    >>> 90.0 < better.layers[0].thickness_nm < 100.0  # near a quarter wave at 550 nm
    True
    """
    ev = evaluator or Evaluator()
    optimize = _optional("scipy.optimize", "design")
    free, mins, limit = film_bounds(stack, min_layer_nm, max_thickness_nm)
    if not free:
        return stack, merit(stack, targets, evaluator=ev).merit
    d0 = np.maximum(np.array([stack.layers[k].thickness_nm for k in free]), mins)
    base = [layer.thickness_nm for layer in stack.layers]
    if d0.sum() > limit:
        d0 = d0 * (max(limit, 0.0) / d0.sum())

    def build(x: FloatArray) -> Stack:
        d = list(base)
        for k, v in zip(free, x):
            d[k] = max(float(v), 0.0)
        return with_thicknesses(stack, d)

    mu = limit_weight(limit)

    of_films = ThicknessMerit(stack, targets, ev)
    films = np.array(base, dtype=float)

    def fun(x: FloatArray) -> tuple[float, FloatArray]:
        films[free] = np.maximum(x, 0.0)
        m, g = of_films(films)
        assert g is not None
        excess = max(float(np.sum(np.maximum(x, 0.0))) - limit, 0.0)
        return m**2 + mu * excess**2, g[free] + 2.0 * mu * excess

    upper = limit if math.isfinite(limit) else None
    res = optimize.minimize(fun, d0, jac=True, method="L-BFGS-B",
                            bounds=[(float(lo), upper) for lo in mins],
                            options={"maxiter": max_iter, "ftol": 1e-12, "gtol": 1e-12},
                            callback=stop_at(deadline))
    x = np.maximum(res.x, mins)
    if x.sum() > limit:
        x = x * (limit / x.sum())
    out = clean(build(x))
    return out, merit(out, targets, evaluator=ev).merit


def film_bounds(stack: Stack, min_layer_nm: float | Callable[[Material], float],
                max_thickness_nm: float | None) -> tuple[list[int], FloatArray, float]:
    """What a refinement of the stack moves: its free films, their lower
    bounds (`min_layer_nm`, or of each film's material) and the limit on
    their total thickness (the coherent fixed films take their share of
    `max_thickness_nm`; inf without one)."""
    free = [k for k, layer in enumerate(stack.layers) if _free(layer)]
    mins = np.array([min_layer_nm(stack.layers[k].material) if callable(min_layer_nm)
                     else float(min_layer_nm) for k in free])
    held = sum(layer.thickness_nm for layer in stack.layers
               if layer.coherent and not _free(layer))
    return free, mins, max_thickness_nm - held if max_thickness_nm else math.inf


def limit_weight(limit: float) -> float:
    """The weight of the quadratic penalty on an excess over a thickness
    limit: an excess of 1 % of the limit costs as much as a merit of 1 (the
    merit is in units of the targets' tolerances)."""
    return 1e4 / limit**2 if math.isfinite(limit) else 0.0


def stop_at(deadline: float | None) -> Callable[[Any], None] | None:
    """An optimizer callback that stops it at its first iteration after
    `deadline` (a time.monotonic() value); None without one."""
    if deadline is None:
        return None

    def stop(intermediate_result: Any) -> None:
        if time.monotonic() >= deadline:
            raise StopIteration

    return stop


def _films_nm(stack: Stack) -> float:
    """The total thickness of the coherent films, which the thickness limit
    holds (an incoherent layer, such as a plate with coatings on both
    faces, is not a film of the coating)."""
    return float(sum(layer.thickness_nm for layer in stack.layers if layer.coherent))


def _depths(stack: Stack, step_nm: float) -> tuple[FloatArray, list[tuple[int, float]]]:
    """Depths through the coherent films (every interface and about every
    step_nm inside), with the film and the depth in it."""
    zs: list[float] = []
    where: list[tuple[int, float]] = []
    front = 0.0
    for k, layer in enumerate(stack.layers):
        d = layer.thickness_nm
        if _free(layer) and d > 0:
            count = max(int(math.ceil(d / step_nm)), 1)
            for i in range(count + 1):
                zs.append(front + d * i / count)
                where.append((k, d * i / count))
        front += d
    return np.asarray(zs), where


def insert_needle(stack: Stack, film: int, local_nm: float, material: Material,
                  thickness_nm: float, snap_nm: float = 0.5) -> Stack:
    """A layer of `material` inserted in film `film` (0-based) at `local_nm`
    from its front: between films when within snap_nm of an interface."""
    layers = list(stack.layers)
    host = layers[film]
    needle = Layer(material, thickness_nm)
    if local_nm <= snap_nm:
        layers.insert(film, needle)
    elif host.thickness_nm - local_nm <= snap_nm:
        layers.insert(film + 1, needle)
    else:
        layers[film: film + 1] = [Layer(host.material, local_nm), needle,
                                  Layer(host.material, host.thickness_nm - local_nm)]
    return clean(dataclasses.replace(stack, layers=layers))


#: Iterations of a candidate's refinement: enough to rank the candidate
#: moves of a step (a refined merit rarely changes order after them); the
#: move kept is then refined in full.
QUICK_ITER = 25
#: Films removed per evolution (each followed by needles and growth): the
#: removal and insertion cycles end there, the best design seen is kept.
MAX_REMOVALS = 8
#: At the layer limit a removal may raise the merit by this fraction: the
#: needles that follow have a layer to place.
LIMIT_SLACK = 0.02


def _refine(problem: DesignProblem, stack: Stack, ev: Evaluator,
            quick: bool = False) -> tuple[Stack, float]:
    """Refinement under the problem's limits: the total thickness, and the
    thinnest layer allowed (a lower bound on every film; a film that ends on
    it is removed, its neighbours merged and the rest refined again, where
    that does not raise the merit). `quick`: a candidate's refinement,
    QUICK_ITER iterations and no removals (its merit bounds the full
    refinement's from above)."""
    mn: float | Callable[[Material], float] = (
        problem.min_for if problem.min_metal_nm > problem.min_layer_nm else problem.min_layer_nm)
    out, m = refine(stack, problem.targets, max_iter=QUICK_ITER if quick else 200,
                    max_thickness_nm=problem.max_thickness_nm,
                    min_layer_nm=mn, deadline=problem.deadline, evaluator=ev)
    if quick or max(problem.min_layer_nm, problem.min_metal_nm) <= 0:
        return out, m
    for k in reversed(range(len(out.layers))):
        if problem.expired():
            break
        layer = out.layers[k]
        if not (_free(layer) and layer.thickness_nm <= problem.min_for(layer.material) * (1 + 1e-6)) \
                or k >= len(out.layers):
            continue
        trial = clean(dataclasses.replace(out, layers=out.layers[:k] + out.layers[k + 1:]))
        new, new_m = refine(trial, problem.targets, max_thickness_nm=problem.max_thickness_nm,
                            min_layer_nm=mn, deadline=problem.deadline, evaluator=ev)
        if new_m <= m:
            out, m = new, new_m
    return out, m


def _best_candidate(problem: DesignProblem, trials: Sequence[tuple[Stack, str]],
                    accept: Callable[[float], bool], ev: Evaluator, keep: int = 2
                    ) -> tuple[Stack, float, str] | None:
    """The best of candidate designs whose refined merit `accept` takes, or
    None: every candidate refined quickly,
    the `keep` best of them in full (the full refinement of one candidate
    costs about as much as the quick ones of eight); where none of those
    helps, the others in full in the same order until one does (a quick
    ranking can miss the move that a full refinement finds, and a search
    that stops there ends its run)."""
    quick: list[tuple[float, int, Stack]] = []
    for i, (trial, _) in enumerate(trials):
        if problem.expired():
            break
        new, new_m = _refine(problem, trial, ev, quick=True)
        if len(new.layers) <= problem.max_layers:
            quick.append((new_m, i, new))
    quick.sort(key=lambda c: (c[0], c[1]))
    best: tuple[Stack, float, str] | None = None
    for rank, (_, i, new) in enumerate(quick):
        if problem.expired() or (rank >= keep and best is not None):
            break
        full, full_m = _refine(problem, new, ev)
        if accept(full_m) and len(full.layers) <= problem.max_layers and \
                (best is None or full_m < best[1]):
            best = (full, full_m, trials[i][1])
    return best


def _gains(m: float, min_gain: float) -> Callable[[float], bool]:
    """Whether a merit lowers m by more than `min_gain` (relative)."""
    return lambda new_m: new_m < m * (1.0 - min_gain)


def remove_film(stack: Stack, m: float, problem: DesignProblem, ev: Evaluator,
                tries: int = 6, slack: float = 0.0) -> tuple[Stack, float, str] | None:
    """The removal of a film (its neighbours merged, the rest refined) whose
    refined merit is at most m (1 + slack), or None. The candidates are the
    films whose removal costs least before refinement (a film behind an
    opaque metal, or one that has grown useless, costs nothing), `tries` of
    them refined quickly and the best in full: a removal frees a layer for
    the needles (gradual evolution's removal step)."""
    free = [k for k, layer in enumerate(stack.layers) if _free(layer)]
    if len(free) < 2:
        return None
    costs = []
    for k in free:
        trial = clean(dataclasses.replace(stack, layers=stack.layers[:k] + stack.layers[k + 1:]))
        costs.append((merit(trial, problem.targets, evaluator=ev).merit, k, trial))
    costs.sort(key=lambda c: (c[0], c[1]))
    trials = [(trial, f"remove film {k + 1} ({stack.layers[k].material.name})")
              for _, k, trial in costs[:tries]]
    return _best_candidate(problem, trials, lambda new_m: new_m <= m * (1.0 + slack), ev, keep=1)


def _fixed_ends(stack: Stack) -> tuple[int, int]:
    """How many fixed films the stack has next to the ambient and next to the
    substrate: growth at the surface or the substrate goes inside them."""
    top = 0
    while top < len(stack.layers) and isinstance(stack.layers[top], FixedLayer):
        top += 1
    bottom = 0
    while bottom < len(stack.layers) - top and isinstance(stack.layers[-1 - bottom], FixedLayer):
        bottom += 1
    return top, bottom


def _best_insertion(stack: Stack, targets: Sequence[Target], room_nm: float, min_nm: float,
                    make: Callable[[float], Stack], ev: Evaluator,
                    up_to_nm: float = 60.0) -> Stack:
    """The new layer's thickness by a bounded one-dimensional search of the
    merit (from 0.2 nm or `min_nm`, the thinnest layer allowed, up to
    `up_to_nm` or the room the thickness limit leaves, from the best of a
    coarse scan), not only a thin needle."""
    optimize = _optional("scipy.optimize", "design")
    lo = max(0.2, min_nm)
    hi = max(min(max(up_to_nm, 3.0 * lo), room_nm), lo)
    grid = np.geomspace(lo, hi, 8) if hi > lo else np.array([lo])
    scores = [merit(make(float(e)), targets, evaluator=ev).merit for e in grid]
    k = int(np.argmin(scores))
    lo_e, hi_e = float(grid[max(k - 1, 0)]), float(grid[min(k + 1, grid.size - 1)])
    if hi_e > lo_e:
        res = optimize.minimize_scalar(lambda e: merit(make(float(e)), targets, evaluator=ev).merit,
                                       bounds=(lo_e, hi_e), method="bounded",
                                       options={"xatol": 0.05})
        if float(res.fun) < scores[k]:
            return make(float(res.x))
    return make(float(grid[k]))


def substitute(stack: Stack, m: float, problem: DesignProblem, min_gain: float, ev: Evaluator,
               tries: int = 4, needle_step_nm: float = 2.0) -> tuple[Stack, float, str] | None:
    """The best substitution of a film's material by another allowed one
    that lowers the refined merit by more than `min_gain` (relative), or
    None. Candidates are ranked by the first-order change of merit^2 when
    film f of thickness d turns into material m: the needle function of m
    integrated over the film, less d times the merit's derivative by the
    film's thickness (a needle of its own material); the `tries` most
    negative are substituted and refined."""
    value = merit(stack, problem.targets, gradient=True, evaluator=ev)
    assert value.gradient is not None
    z, where = _depths(stack, needle_step_nm)
    if not z.size:
        return None
    films = np.array([f for f, _ in where])
    local = np.array([x for _, x in where])
    ranked: list[tuple[float, int, Material]] = []
    for mat in problem.materials:
        P = needle_function(stack, problem.targets, mat, z, value, evaluator=ev)
        for f in np.unique(films):
            layer = stack.layers[int(f)]
            if same_material(layer.material, mat):
                continue
            at = films == f
            gain = float(np.trapezoid(P[at], local[at])) \
                - layer.thickness_nm * float(value.gradient[int(f)])
            ranked.append((gain, int(f), mat))
    ranked.sort(key=lambda c: c[0])
    trials = []
    for _, f, mat in ranked[:tries]:
        layers = list(stack.layers)
        old = layers[f]
        layers[f] = type(old)(mat, old.thickness_nm, old.coherent)
        trials.append((clean(dataclasses.replace(stack, layers=layers)),
                       f"substitute film {f + 1}: {old.material.name} -> {mat.name}"))
    return _best_candidate(problem, trials, _gains(m, min_gain), ev)


def _grow(stack: Stack, m: float, problem: DesignProblem, min_gain: float, ev: Evaluator,
          needle_step_nm: float = 2.0) -> tuple[Stack, float, str] | None:
    """The best growth that lowers the refined merit by more than `min_gain`
    (relative), or None: a layer of an allowed material added at the surface
    (next to the ambient), at the substrate, or inside the design where its
    needle function is least positive (no thin layer helps there, but a
    thicker one may), its thickness searched."""
    if len(stack.layers) + 1 > problem.max_layers:
        return None
    room = problem.max_thickness_nm - _films_nm(stack)
    trials: list[tuple[Stack, str]] = []
    z, where_z = _depths(stack, needle_step_nm)
    value = merit(stack, problem.targets, evaluator=ev)
    top, bottom = _fixed_ends(stack)
    for mat in problem.materials:
        moves: list[tuple[str, Callable[[float], Stack]]] = []
        for where in ("surface", "substrate"):
            def edge(e: float, mat: Material = mat, where: str = where) -> Stack:
                layers = list(stack.layers)
                layers.insert(top if where == "surface" else len(layers) - bottom,
                              Layer(mat, e))
                return clean(dataclasses.replace(stack, layers=layers))

            moves.append((f"at the {where}", edge))
        if z.size:
            P = needle_function(stack, problem.targets, mat, z, value, evaluator=ev)
            hosts = np.array([not same_material(stack.layers[f].material, mat)
                              for f, _ in where_z])
            if hosts.any():
                at = int(np.flatnonzero(hosts)[np.argmin(P[hosts])])
                film, local = where_z[at]

                def inner(e: float, mat: Material = mat, film: int = film,
                          local: float = local) -> Stack:
                    return insert_needle(stack, film, local, mat, e)

                moves.append((f"in layer {film + 1}", inner))
        for label, make in moves:
            if problem.expired():
                return None
            trials.append((_best_insertion(stack, problem.targets, room, problem.min_for(mat),
                                           make, ev), f"grow {mat.name} {label}"))
    best = _best_candidate(problem, trials, _gains(m, min_gain), ev)
    if best is not None or len(stack.layers) + 2 > problem.max_layers:
        return best
    # A pair of two materials, each an eighth wave at the targets' median
    # wavelength, at an interface: where no single layer helps, a pair often
    # does (it adds a period to the design). Every position is refined
    # quickly (the merit before refinement ranks them poorly), the best in
    # full.
    wl0 = float(np.median(problem.targets[0].wavelength_nm))
    pairs: list[tuple[Stack, str]] = []
    for a in problem.materials:
        for b in problem.materials:
            if a is b:
                continue
            ea = wl0 / (8.0 * float(a.index(np.array([wl0]))[0].real))
            eb = wl0 / (8.0 * float(b.index(np.array([wl0]))[0].real))
            if ea + eb > room:
                continue
            for pos in range(top, len(stack.layers) - bottom + 1):
                layers = list(stack.layers)
                layers[pos:pos] = [Layer(a, ea), Layer(b, eb)]
                pairs.append((clean(dataclasses.replace(stack, layers=layers)),
                              f"grow a {a.name}/{b.name} pair at interface {pos}"))
    return _best_candidate(problem, pairs, _gains(m, min_gain), ev)


# ---- command line ----------------------------------------------------------------------


def _mean_index(material: Material, wl: FloatArray) -> float:
    """The real index at the wavelength wl (one entry); of an anisotropic
    material the mean of its principal ones."""
    if isinstance(material, Anisotropic):
        return float(np.mean(material.principal(wl)[0].real))
    return float(material.index(wl)[0].real)


def evolve(problem: DesignProblem, *, max_needles: int = 60, needle_step_nm: float = 2.0,
           progress: Callable[[dict[str, Any]], None] | None = None,
           min_gain: float = 1e-3, tries: int = 4, grow: bool = True,
           deadline: float | None = None) -> DesignResult:
    """One run of :func:`filmstack_tools.design.design` from the problem's
    start design (its arguments are design()'s): refinement, needles and
    growth until nothing helps or a limit is reached."""
    history: list[dict[str, Any]] = []
    ev = Evaluator()
    t0 = time.perf_counter()
    turned = [m.name for m in problem.materials if isinstance(m, Anisotropic)]
    if turned:
        raise TargetError(f"{problem.name}: new films are isotropic ({turned[0]} is "
                          "anisotropic); an anisotropic film enters the design through its start "
                          "stack, which refines its thickness")
    if deadline is not None:
        problem = dataclasses.replace(problem, deadline=deadline)

    wl0 = np.array([float(np.median(problem.targets[0].wavelength_nm))])

    def record(kind: str, s: Stack, m: float) -> None:
        optical = sum(_mean_index(layer.material, wl0) * layer.thickness_nm
                      for layer in s.layers if layer.coherent)
        entry = {"step": len(history), "kind": kind, "layers": len(s.layers),
                 "thickness_nm": float(sum(layer.thickness_nm for layer in s.layers)),
                 "optical_thickness_nm": optical, "merit": m,
                 "seconds": time.perf_counter() - t0, "stack": s}
        history.append(entry)
        if progress is not None:
            progress(entry)

    stack = dataclasses.replace(problem.start, name=problem.name)
    record("start", stack, merit(stack, problem.targets, evaluator=ev).merit)
    stack, m = _refine(problem, stack, ev)
    record("refine", stack, m)
    best = (stack, m)
    removals = 0
    stopped = "needle limit"
    for _ in range(max_needles):
        if m < best[1]:
            best = (stack, m)
        if problem.expired():
            stopped = "time budget spent"
            break
        if m <= 1e-9:
            stopped = "every target met"
            break
        if len(stack.layers) + 2 > problem.max_layers:
            # At the layer limit: the film whose removal costs least (within
            # 2 % of the merit) makes room for the needles, a few times per
            # run (removal and insertion cycles; the best design seen is kept).
            removed = (remove_film(stack, m, problem, ev, slack=LIMIT_SLACK)
                       if grow and removals < MAX_REMOVALS else None)
            if removed is None:
                stopped = f"layer limit ({problem.max_layers})"
                break
            removals += 1
            stack, m, kind = removed
            record(kind, stack, m)
            continue
        if _films_nm(stack) >= problem.max_thickness_nm:
            stopped = f"thickness limit ({problem.max_thickness_nm:g} nm)"
            break
        value = merit(stack, problem.targets, evaluator=ev)
        z, where = _depths(stack, needle_step_nm)
        if not z.size:
            stopped = "no coherent films"
            break
        # Candidates: the deepest local minima of every material's needle
        # function (a needle of a film's own material only moves its
        # thickness, so those are left out), most negative first.
        candidates: list[tuple[float, int, Material]] = []
        for mat in problem.materials:
            P = needle_function(stack, problem.targets, mat, z, value, evaluator=ev)
            low = (P <= np.roll(P, 1)) & (P <= np.roll(P, -1))
            for at in np.flatnonzero(low):
                if P[at] < 0 and not same_material(stack.layers[where[at][0]].material, mat):
                    candidates.append((float(P[at]), int(at), mat))
        candidates.sort(key=lambda c: c[0])
        accepted = False
        trials = []
        room = problem.max_thickness_nm - _films_nm(stack)
        for _, i, mat in candidates[:tries]:
            if problem.expired():
                break
            film, local = where[i]
            trials.append((_best_insertion(stack, problem.targets, room, problem.min_for(mat),
                                           lambda e: insert_needle(stack, film, local, mat, e),
                                           ev), f"needle {mat.name}"))
        needled = _best_candidate(problem, trials, _gains(m, min_gain), ev)
        if needled is not None:
            stack, m, kind = needled
            record(kind, stack, m)
            accepted = True
        if not accepted and grow and not problem.expired():
            # Gradual evolution: no thin layer helps here, so the design grows
            # (a layer of each material at the surface or at the substrate,
            # its thickness searched, then refined), and the needles resume.
            grown = _grow(stack, m, problem, min_gain, ev, needle_step_nm)
            if grown is not None:
                stack, m, kind = grown
                record(kind, stack, m)
                accepted = True
        if not accepted and grow and not problem.expired():
            # A film of another material: where neither a new thin layer nor
            # a grown one helps, an existing film may be of the wrong
            # material (a metal where a dielectric should be, or the reverse).
            swapped = substitute(stack, m, problem, min_gain, ev, tries, needle_step_nm)
            if swapped is not None:
                stack, m, kind = swapped
                record(kind, stack, m)
                accepted = True
        if not accepted and grow and not problem.expired() and removals < MAX_REMOVALS:
            # Nothing added helps: a film that no longer matters (behind an
            # opaque metal film, or grown useless) is removed where that
            # costs nothing, and the search resumes with the layer it frees.
            removed = remove_film(stack, m, problem, ev)
            if removed is not None:
                removals += 1
                stack, m, kind = removed
                record(kind, stack, m)
                accepted = True
        if not accepted and problem.expired():
            stopped = "time budget spent"
            break
        if not accepted:
            stopped = ("no needle, growth or substitution lowers the merit" if grow else
                       "no needle lowers the merit")
            break
    if m < best[1]:
        best = (stack, m)
    return DesignResult(best[0], best[1], history, list(problem.targets), stopped,
                        _pareto(history))




def _pareto(history: Sequence[dict[str, Any]]) -> dict[int, tuple[float, Stack]]:
    best: dict[int, tuple[float, Stack]] = {}
    for h in history:
        if "stack" in h and (h["layers"] not in best or h["merit"] < best[h["layers"]][0]):
            best[h["layers"]] = (h["merit"], h["stack"])
    return dict(sorted(best.items()))
