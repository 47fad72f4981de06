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
        dev = t.deviation(X)
        # The worst point: the lowest for a lower bound, the highest for an
        # upper one, the farthest from a value.
        worst = float(X.min() if t.low is not None else X.max() if t.high is not None else
                      X.flat[int(abs(dev).argmax())])
        met = bool((abs(dev) <= (t.tolerance if t.value is not None else 1e-9)).all())
        rows.append({"target": f"{t.label} {t.wavelength_nm.min():g}-{t.wavelength_nm.max():g}"
                               f" nm at {', '.join(f'{a:g}' for a in t.angles)} deg",
                     "goal": t.goal, "mean": float(X.mean()), "worst": worst, "met": met})
    from filmstack_tools import dump_stack

    return {"merit": result.merit, "layers": len(result.stack.layers),
            "stack": dump_stack(result.stack),
            "thickness_nm": float(sum(x.thickness_nm for x in result.stack.layers)),
            "seconds": seconds, "runs": result.runs, "targets": rows,
            "met": all(r["met"] for r in rows), "stopped": result.stopped}


def solve(path, budget, reference):
    from filmstack_tools.design import design, load_targets, multistart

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
        budget = max(args.budget, CONTEST_S) if f.name == CONTEST else args.budget
        reference = max(args.reference, CONTEST_S) if f.name == CONTEST else args.reference
        print(f"{f.stem}: design {budget:g} s, reference {reference:g} s ...",
              file=sys.stderr, flush=True)
        out.append(solve(f, budget, reference))
    print(f"\ndesign suite: synthesis within {args.budget:g} s against the reference "
          f"multi-start of the refinement within {args.reference:g} s ({os.process_cpu_count()} "
          "threads each, seed 0; the contest curve 300 s each)")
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
        if r["file"] == "wide_angle_ar.toml":
            print(f"  wide-angle AR mean R {d['targets'][0]['mean'] * 100:.3f} % "
                  "(goal <= 0.35 %)")
    path = HERE / "results" / "design_suite.json"
    path.write_text(json.dumps({"budget_s": args.budget, "reference_s": args.reference,
                                "date": time.strftime("%Y-%m-%d"), "problems": out}, indent=2))
    print(f"written to {path}")


if __name__ == "__main__":
    main()
