"""The search for a design: one evolution from the start design, or seeded
restarts on threads (or a Dask cluster) within a time budget; and the plain
multistart refinement to judge it by."""

from __future__ import annotations

import dataclasses
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from ..materials.base import Material
from ..stack import Layer, Stack
from .merit import Evaluator
from .refine import _fixed_ends, _pareto, _refine, clean, evolve
from .result import DesignResult
from .files import quarter_wave_stack
from .targets import PHASE, DesignProblem, _free


def design(problem: DesignProblem, *, max_needles: int = 60, needle_step_nm: float = 2.0,
           progress: Callable[[dict[str, Any]], None] | None = None,
           min_gain: float = 1e-3, tries: int = 4, grow: bool = True,
           budget_s: float | None = None, seed: int = 0, workers: int | None = None,
           deadline: float | None = None, client: Any = None) -> DesignResult:
    """Refines the start design, then alternates needle insertion and
    refinement: each needle is a thin layer of an allowed material at the
    depth where the needle function is most negative, kept when the refined
    merit falls by more than `min_gain` (relative); up to `tries` of the
    needle function's deepest minima are tried in turn; a new layer's
    thickness is searched (up to 60 nm), not fixed. When no needle helps and
    `grow`, the design grows by a layer at the surface or at the substrate
    (gradual evolution) and the needles resume. Stops when nothing helps, at
    the limits on the number of layers or total thickness (the total held
    during refinement too), or when every target is met.

    Candidate moves are ranked by short refinements and only the best
    refined in full. At the layer limit, or where nothing added helps, the
    film whose removal costs least is removed (within 2 % of the merit at
    the limit, for free otherwise) and the search goes on, a few times per
    run; a run returns the best design it saw.

    With `budget_s`, seeded restarts run the same evolution on `workers`
    threads (default: the cores the process may use) until the budget
    (seconds, from the call) is spent: from the start design first, then
    from quarter-wave stacks at several centre wavelengths and layer counts
    (refined, best first) alternating with random stacks of a few films,
    then other random thickness vectors; every other run starts from a
    perturbation of the best design so far (basin hopping). The best design
    wins, and ``result.pareto`` keeps the best design found at each layer
    count.
    With a Dask ``client`` (and `budget_s`), the screening and the runs are
    tasks on its cluster instead (`workers` defaults to its threads); the
    workers need filmstack_tools importable. A run that meets every target
    ends the search (the others stop at their next step; on a cluster, no
    new run starts).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import design
    >>> start = quarter_wave_stack(["L"], air, glass, 550.0, known={"L": L})
    >>> problem = DesignProblem([target], air, glass, [H, L], start, max_layers=6,
    ...                         max_thickness_nm=800.0)
    >>> result = design(problem)
    >>> result.merit < 0.5 * 40, len(result.stack.layers) <= 6
    (True, True)
    """
    if client is not None and budget_s is None:
        raise ValueError("a Dask client is used for the restarts: give budget_s too")
    if budget_s is not None:
        return _restarts(problem, budget_s, seed, workers, max_needles=max_needles,
                         needle_step_nm=needle_step_nm, progress=progress, min_gain=min_gain,
                         tries=tries, grow=grow, client=client)
    return evolve(problem, max_needles=max_needles, needle_step_nm=needle_step_nm,
                  progress=progress, min_gain=min_gain, tries=tries, grow=grow, deadline=deadline)


def _starts(problem: DesignProblem, seed: int, count: int) -> list[Stack]:
    """Seeded starts: the structured ones (:func:`_structured_starts`), then
    random thickness vectors of random layer counts (alternating materials,
    the total within the limit), `count` in all."""
    rng = np.random.default_rng(seed)
    out = _structured_starts(problem)
    while len(out) < count:
        out.append(random_start(problem, rng))
    return out[:count]


def _band(problem: DesignProblem) -> tuple[float, float]:
    """The shortest and the longest wavelength of the problem's targets."""
    return (min(float(t.wavelength_nm.min()) for t in problem.targets),
            max(float(t.wavelength_nm.max()) for t in problem.targets))


def _pair(problem: DesignProblem) -> list[Material]:
    """The two materials that structured and random starts alternate: of more
    than two, the dielectrics (kappa < n at the targets' centre wavelength)
    of the lowest and the highest index, in the order the problem lists
    them (two close indices make a start that barely reflects); one
    material twice."""
    mats = list(problem.materials)
    if len(mats) < 2:
        return mats * 2
    if len(mats) == 2:
        return mats
    lo, hi = _band(problem)
    centre = np.array([0.5 * (lo + hi)])
    index = [complex(m.index(centre)[0]) for m in mats]
    dielectric = [k for k, n in enumerate(index) if n.imag < n.real] or list(range(len(mats)))
    low = min(dielectric, key=lambda k: index[k].real)
    high = max(dielectric, key=lambda k: index[k].real)
    if low == high:
        return mats[:2]
    return [mats[k] for k in sorted((low, high))]


def _structured_starts(problem: DesignProblem) -> list[Stack]:
    """Quarter-wave stacks of two materials (see _pair) at three centre
    wavelengths and three layer counts; for phase targets, chirped ones
    first."""
    mats = _pair(problem)
    lo, hi = _band(problem)
    centre = 0.5 * (lo + hi)
    out: list[Stack] = []
    counts = sorted({max(2, problem.max_layers // 4), max(2, problem.max_layers // 2),
                     max(2, problem.max_layers - 2)})
    for n_layers in counts:
        for wl in (0.8 * centre, centre, 1.25 * centre):
            layers = []
            for k in range(n_layers):
                mat = mats[k % 2]
                layers.append(Layer(mat, wl / (4.0 * float(mat.index(np.array([wl]))[0].real))))
            total = sum(layer.thickness_nm for layer in layers)
            if total <= problem.max_thickness_nm:
                out.append(Stack(problem.ambient, layers, problem.substrate, name=problem.name))
    if any(t.quantity in PHASE for t in problem.targets):
        # Chirped quarter-wave stacks for phase targets, first: the centre
        # wavelength grows with depth (long wavelengths penetrate deeper, a
        # negative GDD) or falls (a positive one), across the targets' band.
        plain, out = out, []
        for n_layers in counts:
            for first, last in ((lo, hi), (0.9 * lo, 1.1 * hi), (hi, lo)):
                layers = []
                for k in range(n_layers):
                    mat = mats[k % 2]
                    wl = first + (last - first) * k / max(n_layers - 1, 1)
                    layers.append(Layer(mat, wl / (4.0 * float(mat.index(np.array([wl]))[0].real))))
                if sum(layer.thickness_nm for layer in layers) <= problem.max_thickness_nm:
                    out.append(Stack(problem.ambient, layers, problem.substrate,
                                     name=problem.name))
        out += plain
    return out


def _screen(problem: DesignProblem, start: Stack) -> tuple[Stack, float]:
    """A start refined under the problem's limits (a task of its own: on a
    thread or a Dask worker, with an evaluator of its own)."""
    return _refine(problem, start, Evaluator())


def _run_start(problem: DesignProblem, start: Stack, deadline_s: float,
               options: dict[str, Any]) -> DesignResult:
    """One restart: the evolution from `start` for at most `deadline_s` seconds
    (checked between its steps)."""
    return design(dataclasses.replace(problem, start=start),
                  deadline=time.monotonic() + deadline_s, **options)


def _restarts(problem: DesignProblem, budget_s: float, seed: int, workers: int | None,
              progress: Callable[[dict[str, Any]], None] | None, client: Any = None,
              **options: Any) -> DesignResult:
    import concurrent.futures
    import functools
    import itertools
    import os

    t0 = time.monotonic()
    end = t0 + budget_s
    if workers is None:
        workers = (sum(client.nthreads().values()) if client is not None else
                   os.process_cpu_count() or 1)
    workers = max(1, workers)
    top, bottom = _fixed_ends(problem.start)
    ends = (problem.start.layers[:top], problem.start.layers[len(problem.start.layers) - bottom:])
    every = [problem.start] + [
        dataclasses.replace(st, layers=[*ends[0], *st.layers, *ends[1]])
        for st in _starts(problem, seed, 200)]
    structured = len(_structured_starts(problem)) + 1
    results: list[DesignResult] = []
    # Screening: the start design and the structured starts are refined
    # first (within at most half the budget); the evolutions then run
    # from the refined designs, and the random starts follow.
    met = threading.Event()
    # On a cluster the runs get the problem without the event (it stays in
    # this process: there it only stops new runs from starting).
    problem = dataclasses.replace(problem, stop=None if client is not None else met)

    def executor() -> concurrent.futures.Executor:
        if client is not None:
            return client.get_executor(pure=False)  # type: ignore[no-any-return]
        return concurrent.futures.ThreadPoolExecutor(workers)

    screen = dataclasses.replace(problem, deadline=min(end, t0 + budget_s / 2))
    with executor() as pool:
        screened = list(pool.map(functools.partial(_screen, screen), every[:structured]))
    # The problem's own start runs first (a design meant to grow from it
    # would rank low on its refined merit alone); then the screened starts,
    # best first, alternate with small random ones (a few films, to grow
    # from: growth from few films often ends below a large start's
    # refinement), and the other random starts follow.
    order = sorted(range(1, structured), key=lambda i: screened[i][1])
    rest = every[structured:]
    few = max(4, problem.max_layers // 4)
    small = [st for st in rest if len(st.layers) <= few]
    large = [st for st in rest if len(st.layers) > few]
    starts = [screened[0][0]]
    for k in range(max(len(order), len(small))):
        starts += [screened[order[k]][0]] if k < len(order) else []
        starts += [small[k]] if k < len(small) else []
    starts += large

    def better(r: DesignResult) -> None:
        results.append(r)
        if progress is not None:
            best = min(results, key=lambda x: x.merit)
            progress({"step": len(results), "kind": f"restart {len(results)}",
                      "layers": len(best.stack.layers), "merit": best.merit,
                      "seconds": time.monotonic() - t0})

    # The restarts share the process: the kernels release the interpreter
    # while they run (on the free-threaded build the Python side runs in
    # parallel too), and each thread keeps its own solver.
    # Once the first runs are in, every other run starts from a perturbation
    # of the best design so far (basin hopping: its thicknesses shaken, a
    # film or two removed), the rest from the starts in turn.
    rng = np.random.default_rng([seed, 1])
    with executor() as pool:
        queue = iter(starts)
        pending = {pool.submit(_run_start, problem, st, max(end - time.monotonic(), 0.0),
                               options) for st in itertools.islice(queue, workers)}
        submitted = len(pending)
        while pending:
            done, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                better(fut.result())
                if results[-1].merit <= 1e-9:
                    met.set()  # every target met: the other runs stop, none starts
                if time.monotonic() < end and not met.is_set():
                    submitted += 1
                    st = (perturb(min(results, key=lambda r: r.merit).stack, problem, rng)
                          if submitted % 2 == 0 else None)
                    st = st if st is not None else next(queue, None)
                    if st is not None:
                        pending.add(pool.submit(_run_start, problem, st,
                                                max(end - time.monotonic(), 0.0), options))
    best = min(results, key=lambda r: r.merit)
    pareto: dict[int, tuple[float, Stack]] = {}
    for r in results:
        for n_layers, (m, st) in _pareto(r.history).items():
            if n_layers not in pareto or m < pareto[n_layers][0]:
                pareto[n_layers] = (m, st)
    return dataclasses.replace(best, pareto=dict(sorted(pareto.items())), runs=len(results),
                               stopped=f"{best.stopped}; best of {len(results)} runs in "
                                       f"{time.monotonic() - t0:.0f} s")


def perturb(stack: Stack, problem: DesignProblem, rng: np.random.Generator,
            spread: float = 0.15) -> Stack | None:
    """A neighbour of a design for basin hopping: every free film's
    thickness times 1 + `spread` N(0, 1) (kept at the thinnest allowed), and
    with even odds one or two random free films removed (neighbours of one
    material merged); None for a design without free films."""
    free = [k for k, layer in enumerate(stack.layers) if _free(layer)]
    if not free:
        return None
    layers = list(stack.layers)
    for k in free:
        layer = layers[k]
        d = layer.thickness_nm * (1.0 + spread * float(rng.standard_normal()))
        layers[k] = type(layer)(layer.material, max(d, problem.min_for(layer.material)),
                                layer.coherent)
    if len(free) > 2 and rng.random() < 0.5:
        for k in sorted(rng.choice(free, size=int(rng.integers(1, 3)), replace=False),
                        reverse=True):
            del layers[int(k)]
    return clean(dataclasses.replace(stack, layers=layers))


def random_start(problem: DesignProblem, rng: np.random.Generator) -> Stack:
    """A random start: a random layer count (2 to the limit), two of the
    allowed materials (see _pair) alternating from a random first,
    thicknesses uniform around the mean the total-thickness limit allows
    (and at most about a half wave of the targets' centre wavelength
    each)."""
    mats = _pair(problem)
    lo, hi = _band(problem)
    centre = 0.5 * (lo + hi)
    n_layers = int(rng.integers(2, max(problem.max_layers, 2) + 1))
    first = int(rng.integers(2))
    mean = min(problem.max_thickness_nm / n_layers, 0.5 * centre / 1.5) * 0.8
    layers = [Layer(mats[(first + k) % 2], float(rng.uniform(0.2, 1.8) * mean))
              for k in range(n_layers)]
    return Stack(problem.ambient, layers, problem.substrate, name=problem.name)


def multistart(problem: DesignProblem, budget_s: float, seed: int = 0,
               workers: int | None = None,
               progress: Callable[[dict[str, Any]], None] | None = None) -> DesignResult:
    """The reference search to judge :func:`design` by: seeded random starts
    (:func:`random_start`, start i drawn from the seed sequence (seed, i)),
    each only refined (L-BFGS-B with the analytic gradient, under the
    problem's limits; no needles, no growth), on `workers` threads (default:
    the cores the process may use) until `budget_s` seconds are spent. The
    best refined design wins; ``pareto`` keeps the best at each layer count
    and ``runs`` counts the refinements.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Constant, Layer, Stack, lookup
    >>> from filmstack_tools.design import DesignProblem, Target, quarter_wave_stack
    >>> air, glass = lookup("air"), Constant(1.52, name="glass")
    >>> H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
    >>> target = Target("R", np.arange(450.0, 651.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    >>> from filmstack_tools.design import multistart
    >>> problem = DesignProblem([target], air, glass, [H, L], Stack(air, [Layer(L, 90.0)], glass),
    ...                         max_layers=4, max_thickness_nm=600.0)
    >>> ref = multistart(problem, budget_s=1.0, seed=0, workers=1)
    >>> ref.runs >= 1 and ref.merit == min(h["merit"] for h in ref.history)
    True
    """
    import concurrent.futures
    import os
    import threading

    t0 = time.monotonic()
    problem = dataclasses.replace(problem, deadline=t0 + budget_s)
    workers = max(1, workers if workers is not None else os.process_cpu_count() or 1)
    top, bottom = _fixed_ends(problem.start)
    ends = (problem.start.layers[:top], problem.start.layers[len(problem.start.layers) - bottom:])
    lock = threading.Lock()
    counter = iter(range(10**9))
    history: list[dict[str, Any]] = []

    def work() -> None:
        ev = Evaluator()  # one per thread
        while not problem.expired():
            with lock:
                i = next(counter)
            st = random_start(problem, np.random.default_rng([seed, i]))
            st = dataclasses.replace(st, layers=[*ends[0], *st.layers, *ends[1]])
            out, m = _refine(problem, st, ev)
            if problem.expired() and i >= workers:
                return  # cut short by the budget: not a finished refinement
            entry = {"step": i, "kind": f"start {i}", "layers": len(out.layers),
                     "thickness_nm": float(sum(layer.thickness_nm for layer in out.layers)),
                     "optical_thickness_nm": 0.0, "merit": m,
                     "seconds": time.monotonic() - t0, "stack": out}
            with lock:
                history.append(entry)
                if progress is not None:
                    progress(entry)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for fut in [pool.submit(work) for _ in range(workers)]:
            fut.result()
    history.sort(key=lambda h: h["step"])
    best = min(history, key=lambda h: h["merit"])
    return DesignResult(best["stack"], best["merit"], history, list(problem.targets),
                        f"best of {len(history)} refined random starts in "
                        f"{time.monotonic() - t0:.0f} s", _pareto(history), runs=len(history))
