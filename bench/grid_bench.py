"""This build against a baseline build of an earlier revision, one thread,
the two alternated in one run (worker processes given the same tasks in
turn, fastest of the rounds kept, so the machine's drift cancels):

* the R/T sweep per grid point for grid shapes from a spectrum at one angle
  to many angles at one wavelength, on a 22-layer and a 3-layer stack;
* the kernels inside the stack (absorption per layer, field per depth, the
  index derivative of one layer, the needle function per depth) per point;
* the gradient of a weighted sum over the grid (vjp, this build only)
  against the R/T sweep.

Prints the tables and writes bench/results/grid.json.

Usage (through `make bench`): python grid_bench.py NEW_BUILD_DIR BASE_BUILD_DIR
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

SHAPES = [(100, 200), (401, 82), (5000, 1), (20000, 1), (1, 20000), (64, 1), (8, 8)]

_WORKER = r'''
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1]); sys.path.insert(1, sys.argv[2]); sys.path.insert(2, sys.argv[5])
import filmstack
from bench import best_time as best
from filmstack_tools import _engine
core = filmstack.core()
qw = [550 / (4 * 2.4), 550 / (4 * 1.46)]
STACKS = {"22": ([1.0] + [2.4, 1.46] * 10 + [1.52], [0.0] + qw * 10 + [0.0]),
          "3": ([1.0, 1.38, 1.52], [0.0, 100.0, 0.0])}
SHAPES = json.loads(sys.argv[3])
new = sys.argv[4] == "new"


def grid(name, W, A):
    n, d = STACKS[name]
    wl = np.linspace(400, 800, W)
    ang = np.linspace(0, 80, A)
    return np.tile(np.asarray(n, complex), (W, 1)), np.asarray(d), ang, wl


out = {}
for name in STACKS:
    for W, A in SHAPES:
        n, d, ang, wl = grid(name, W, A)
        out[f"rt {name} {W}x{A}"] = best(lambda: core.calc_coherent(n, d, ang, wl)) / (W * A)
n, d, ang, wl = grid("22", 101, 41)
P = 101 * 41
total = float(np.sum(d))
z = list(np.linspace(-50.0, total + 50.0, 16))
zf = list(np.linspace(1.0, total - 1.0, 16))
dl, angl, wll = list(d), list(ang), list(wl)
out["rt 22 101x41"] = best(lambda: core.calc_coherent(n, dl, angl, wll)) / P
out["absorption"] = best(lambda: _engine.absorption(n, dl, None, angl, wll)) / P
out["field per depth"] = best(lambda: _engine.field(n, dl, angl, wll, z)) / (P * len(z))
out["index derivative"] = best(lambda: _engine.index_gradient(n, dl, None, angl, wll, 5)) / P
out["needle per depth"] = best(lambda: _engine.needle(n, dl, None, angl, wll, [1.7] * len(wll),
                                                      zf)) / (P * len(zf))
# A coating on both faces of a 1 mm incoherent substrate, lit from air.
nm = np.tile(np.asarray([1.0] + [2.4, 1.46] * 5 + [1.52] + [1.46, 2.4] * 5 + [1.0], complex),
             (101, 1))
dm = [0.0] + qw * 5 + [1e6] + qw[::-1] * 5 + [0.0]
cm = ["i"] + ["c"] * 10 + ["i"] + ["c"] * 10 + ["i"]
zm = list(np.linspace(1.0, sum(qw) * 5 - 1.0, 16))
out["mixed gradient"] = best(lambda: _engine.gradient(nm, dm, cm, angl, wll)) / P
out["mixed index derivative"] = best(lambda: _engine.index_gradient(nm, dm, cm, angl, wll, 5)) / P
out["mixed needle per depth"] = best(lambda: _engine.needle(nm, dm, cm, angl, wll,
                                                            [1.7] * len(wll), zm)) / (P * len(zm))
if new:
    for W, A in [(401, 82), (5000, 1)]:
        n, d, ang, wl = grid("22", W, A)
        w = [np.ones((W, A))] * 4
        out[f"vjp 22 {W}x{A}"] = best(lambda: _engine.vjp(n, d, ang, wl, *w)) / (W * A)
print(json.dumps(out))
'''


def run(build, which):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    python = str(HERE.parent / "python")
    proc = subprocess.run([sys.executable, "-c", _WORKER, str(build), python, json.dumps(SHAPES),
                           which, str(HERE)], env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main(new_dir, base_dir):
    rounds = {"new": [], "base": []}
    for _ in range(2):
        rounds["base"].append(run(base_dir, "base"))
        rounds["new"].append(run(new_dir, "new"))
    new = {k: min(r[k] for r in rounds["new"]) for k in rounds["new"][0]}
    base = {k: min(r[k] for r in rounds["base"]) for k in rounds["base"][0]}
    print("R/T sweep, one thread, ns per grid point (this build against the baseline):")
    print(f"{'stack':>6} {'grid':>10} {'baseline':>10} {'now':>8} {'speedup':>8} {'/ 100x200':>10}")
    for name in ("22", "3"):
        ref = new[f"rt {name} 100x200"]
        for W, A in SHAPES:
            key = f"rt {name} {W}x{A}"
            print(f"{name:>6} {f'{W}x{A}':>10} {base[key] * 1e9:10.1f} {new[key] * 1e9:8.1f} "
                  f"{base[key] / new[key]:8.2f} {new[key] / ref:10.2f}")
    print("\nInside the stack, 22 layers, 101 x 41, one thread, ns per point (per depth):")
    for key in ("absorption", "field per depth", "index derivative", "needle per depth",
                "mixed gradient", "mixed index derivative", "mixed needle per depth"):
        print(f"{key:>22}: baseline {base[key] * 1e9:8.1f}  now {new[key] * 1e9:8.1f}  "
              f"speedup {base[key] / new[key]:6.2f}")
    print("\nvjp (value, dd, dn of a weighted sum of R and T) against the R/T sweep, 22 layers:")
    for W, A in [(401, 82), (5000, 1)]:
        key = f"vjp 22 {W}x{A}"
        rt = new[f"rt 22 {W}x{A}"]
        print(f"{f'{W}x{A}':>10}: {new[key] * 1e9:8.1f} ns/pt = {new[key] / rt:5.2f} R/T sweeps")
    out = HERE / "results" / "grid.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(json.dumps({"new": new, "base": base}, indent=1))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
