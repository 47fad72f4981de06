"""The design benchmark: every problem in bench/design/ solved by the design
synthesis within a time budget, side by side with the reference search (a
seeded multi-start of the gradient refinement alone) given its own budget.

For each problem: the merit, every target's mean and worst value (the colour
difference for a colour target), layers, total thickness and time of both
methods, whether every target is met, and the ratio of the merits; then the
goals. Usage (through `make bench`):

    python design_suite.py [--budget 60] [--reference 60] [--only NAME ...]

FILMSTACK_DESIGN_BUDGET_S and FILMSTACK_REFERENCE_S set the two budgets too
(the full protocol gives the reference 1800 s per problem).
"""

import argparse
import json
import os
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
CONTEST = "contest_curve.toml"
CONTEST_S = 300.0
# Several coatings designed together ([[stack]] tables): the complementary
# chirped pair, 300 s, against each mirror designed alone for its share of
# the pair's targets within the same time.
PAIR = "chirped_pair.toml"
LONG = (CONTEST, PAIR)


def summary(result, targets, seconds):
    from filmstack_tools.design import merit

    spectra = merit(result.stack, targets).spectra
    rows = []
    for t, X in zip(targets, spectra):
        if t.colour:
            dE = t.colour_difference(X)
            rows.append({"target": f"colour of {t.label}", "goal": t.goal,
                         "mean": float(dE.mean()), "worst": float(dE.max()),
                         "met": bool(dE.max() <= t.tolerance * (1 + 1e-6))})
            continue
        rows.append(_row(t, X))
    from filmstack_tools import dump_stack

    return {"merit": result.merit, "layers": len(result.stack.layers),
            "stack": dump_stack(result.stack),
            "thickness_nm": float(sum(x.thickness_nm for x in result.stack.layers)),
            "seconds": seconds, "runs": result.runs, "targets": rows,
            "met": all(r["met"] for r in rows), "stopped": result.stopped}


def joint_summary(result, problem, seconds):
    """summary() of a joint design: every stack's own targets and the joint
    ones (on the combination), the stacks' layers and thickness summed."""
    from filmstack_tools import dump_stack
    from filmstack_tools.design import merit

    rows = []
    for name, stack, p in zip(result.names, result.stacks, problem.problems):
        for t, X in zip(p.targets, merit(stack, p.targets).spectra if p.targets else []):
            rows.append(_row(t, X, f"{name}: "))
    for jt, (total, _) in zip(problem.joint, result.spectra()):
        rows.append(_row(jt.target, total, f"{jt.combine} over {', '.join(jt.stacks)}: "))
    return {"merit": result.merit, "layers": sum(len(s.layers) for s in result.stacks),
            "stack": "\n".join(f"# {n}\n{dump_stack(s)}" for n, s in
                               zip(result.names, result.stacks)),
            "thickness_nm": float(sum(x.thickness_nm for s in result.stacks for x in s.layers)),
            "seconds": seconds, "runs": len(result.history), "targets": rows,
            "met": all(r["met"] for r in rows), "stopped": result.stopped}


def _row(t, X, prefix=""):
    """A target's mean and worst value (the lowest for a lower bound, the
    highest for an upper one, the farthest from a value) and whether it is
    met."""
    dev = t.deviation(X)
    worst = float(X.min() if t.low is not None else X.max() if t.high is not None else
                  X.flat[int(abs(dev).argmax())])
    met = bool((abs(dev) <= (t.tolerance if t.value is not None else 1e-9)).all())
    return {"target": f"{prefix}{t.label} {t.wavelength_nm.min():g}-{t.wavelength_nm.max():g}"
                      f" nm at {', '.join(f'{a:g}' for a in t.angles)} deg",
            "goal": t.goal, "mean": float(X.mean()), "worst": worst, "met": met}


def solve_joint(path, budget, reference):
    """The joint design against each stack designed alone for its share of
    the joint targets (the budget split among them), judged by the joint
    merit."""
    from filmstack_tools.design import design, design_joint, joint_merit, load_joint_targets
    from filmstack_tools.design.joint import JointDesignResult, _turn_problem

    problem = load_joint_targets(path)
    t0 = time.monotonic()
    ours = design_joint(problem, budget_s=budget, seed=0)
    t_ours = time.monotonic() - t0
    t0 = time.monotonic()
    starts = [p.start for p in problem.problems]
    alone = [design(_turn_problem(starts, problem, k, alone=True),
                    budget_s=reference / len(starts), seed=k).stack
             for k in range(len(starts))]
    ref = JointDesignResult(alone, list(problem.names), joint_merit(alone, problem), [], problem,
                      stopped="each alone")
    t_ref = time.monotonic() - t0
    return {"problem": problem.name, "file": path.name,
            "design": joint_summary(ours, problem, t_ours),
            "reference": joint_summary(ref, problem, t_ref)}


def solve(path, budget, reference):
    from filmstack_tools.design import design, load_targets, multistart

    if path.name == PAIR:
        return solve_joint(path, budget, reference)
    problem = load_targets(path)
    t0 = time.monotonic()
    ours = design(problem, budget_s=budget, seed=0)
    t_ours = time.monotonic() - t0
    t0 = time.monotonic()
    ref = multistart(problem, reference, seed=0)
    t_ref = time.monotonic() - t0
    return {"problem": problem.name, "file": path.name,
            "design": summary(ours, problem.targets, t_ours),
            "reference": summary(ref, problem.targets, t_ref)}


def fmt(x):
    return f"{x:.4g}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--budget", type=float,
                    default=float(os.environ.get("FILMSTACK_DESIGN_BUDGET_S", 60)))
    ap.add_argument("--reference", type=float,
                    default=float(os.environ.get("FILMSTACK_REFERENCE_S", 60)))
    ap.add_argument("--only", nargs="*")
    args = ap.parse_args()
    files = sorted((HERE / "design").glob("*.toml"))
    if args.only:
        files = [f for f in files if f.stem in args.only]
    out = []
    for f in files:
        # The contest-style problem is judged at its own budget (the goal:
        # merit <= 0.05 within 300 s), the reference given the same.
        budget = max(args.budget, CONTEST_S) if f.name in LONG else args.budget
        reference = max(args.reference, CONTEST_S) if f.name in LONG else args.reference
        print(f"{f.stem}: design {budget:g} s, reference {reference:g} s ...",
              file=sys.stderr, flush=True)
        out.append({**solve(f, budget, reference), "date": time.strftime("%Y-%m-%d")})
    print(f"\ndesign suite: synthesis within {args.budget:g} s against the reference "
          f"multi-start of the refinement within {args.reference:g} s ({os.process_cpu_count()} "
          "threads each, seed 0; the contest curve and the chirped pair 300 s each)")
    print("problem | method | merit | layers | thickness nm | s | runs | all met")
    for r in out:
        for key in ("design", "reference"):
            s = r[key]
            print(f"{r['problem']} | {key} | {fmt(s['merit'])} | {s['layers']} | "
                  f"{s['thickness_nm']:.0f} | {s['seconds']:.0f} | {s['runs']} | "
                  f"{'yes' if s['met'] else 'no'}")
    print("\nper target (design | reference): mean, worst")
    for r in out:
        for a, b in zip(r["design"]["targets"], r["reference"]["targets"]):
            print(f"{r['problem']}: {a['target']} {a['goal']} | {fmt(a['mean'])}, "
                  f"{fmt(a['worst'])} | {fmt(b['mean'])}, {fmt(b['worst'])}")
    print("\ngoals")
    for r in out:
        d, ref = r["design"], r["reference"]
        ratio = d["merit"] / ref["merit"] if ref["merit"] > 0 else (0.0 if d["merit"] == 0
                                                                     else float("inf"))
        ok = d["merit"] <= 1.1 * ref["merit"] + 1e-12
        print(f"{r['problem']}: design / reference merit {ratio:.3g} "
              f"({'<= 1.1' if ok else '> 1.1'}); every target met: "
              f"{'yes' if d['met'] else 'no'}")
        if r["file"] == "broadband_ar.toml":
            print(f"  broadband AR mean R {d['targets'][0]['mean'] * 100:.3f} % (goal <= 0.45 %)")
        if r["file"] == CONTEST:
            print(f"  contest curve merit {d['merit']:.3g} in {d['seconds']:.0f} s "
                  "(goal <= 0.05 within 300 s)")
        if r["file"] == PAIR:
            print(f"  chirped pair: every target met: {'yes' if d['met'] else 'no'} (goal: R >= "
                  "99.8 % and the pair's GDD -50 +- 10 fs^2 at every wavelength)")
        if r["file"] == "wide_angle_ar.toml":
            print(f"  wide-angle AR mean R {d['targets'][0]['mean'] * 100:.3f} % "
                  "(goal <= 0.35 %)")
    path = HERE / "results" / "design_suite.json"
    # With --only, the other problems' last results are kept (each with its
    # own date).
    kept = []
    if args.only and path.exists():
        done = {r["file"] for r in out}
        kept = [r for r in json.loads(path.read_text()).get("problems", [])
                if r["file"] not in done]
    path.write_text(json.dumps({"budget_s": args.budget, "reference_s": args.reference,
                                "date": time.strftime("%Y-%m-%d"),
                                "problems": sorted(kept + out, key=lambda r: r["file"])},
                               indent=2))
    print(f"written to {path}")


if __name__ == "__main__":
    main()
