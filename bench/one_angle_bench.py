"""Spectra at one angle against grids of many, side by side in one run: the
R/T sweep (filmstack module) and the vectorised NumPy transfer matrices of
bench/numpy_tmm.py, one thread, alternated in rounds (best of each), per
point, for a 22-film mirror (lossless, and with absorbing high-index films)
and a 3-layer film at 5,000 wavelengths x 1 angle and on a 1000 x 50 grid.
Writes bench/results/one_angle.json.
Usage (through `make bench`): python one_angle_bench.py
"""

import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

WORKER = r'''
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import filmstack
import numpy_tmm
from bench import best_time
core = filmstack.core()
qw = [550 / (4 * 2.4), 550 / (4 * 1.46)]
STACKS = {"22 films": ([1.0] + [2.4, 1.46] * 10 + [1.52], [0.0] + qw * 10 + [0.0]),
          "22 films, absorbing": ([1.0] + [2.4 + 0.02j, 1.46] * 10 + [1.52], [0.0] + qw * 10 + [0.0]),
          "3 layers": ([1.0, 1.38, 1.52], [0.0, 100.0, 0.0])}
out = {}
for name, (nl, dl) in STACKS.items():
    for W, A in ((5000, 1), (1000, 50)):
        wl = np.linspace(400, 800, W)
        ang = np.linspace(0, 60, A)
        n = np.tile(np.array(nl, complex), (W, 1))
        ours = best_time(lambda: core.calc_coherent(n, dl, ang, wl), 5, 0.2)
        theirs = best_time(lambda: numpy_tmm.coherent(n, dl, ang, wl), 3, 0.3)
        out[f"{name}|{W} x {A}"] = [ours / (W * A) * 1e9, theirs / (W * A) * 1e9]
print(json.dumps(out))
'''


def main():
    env = dict(os.environ, OMP_NUM_THREADS="1")
    rounds = []
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", WORKER, str(HERE)], env=env, check=True,
                             capture_output=True, text=True)
        rounds.append(json.loads(run.stdout))
    best = {k: [min(r[k][i] for r in rounds) for i in range(2)] for k in rounds[0]}
    rows = []
    print("one angle against a grid (one thread, ns per point; NumPy: bench/numpy_tmm.py)")
    print(f"{'stack':<22} {'grid':<11} {'filmstack':>10} {'NumPy':>10} {'x NumPy':>8}")
    for key, (ours, theirs) in best.items():
        stack, grid = key.split("|")
        rows.append({"stack": stack, "grid": grid, "filmstack_ns": ours, "numpy_ns": theirs,
                     "x_numpy": theirs / ours})
        print(f"{stack:<22} {grid:<11} {ours:10.1f} {theirs:10.1f} {theirs / ours:8.1f}")
    (HERE / "results" / "one_angle.json").write_text(json.dumps(rows, indent=1) + "\n")


if __name__ == "__main__":
    main()
