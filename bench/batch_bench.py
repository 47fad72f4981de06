"""Benchmark of many stacks in one call: filmstack's batch kernels against the
single-stack sweep on the same total work, and against a batched PyTorch 2x2
implementation (bench/torch_tmm.py, float64) for the dataset task (R and T of
many random 20-layer stacks) and for the inverse-design step (forward and
backward of a loss on one stack's spectrum, and on a population of 64).

Each configuration runs in a child process with one thread (OMP_NUM_THREADS
= 1, torch.set_num_threads(1)) and with all threads; within a child the
contenders alternate round by round (best pass each), so the machine's drift
hits all alike. Usage (through `make bench`): python batch_bench.py
"""

import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

_CHILD = r'''
import json, os, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import torch
threads = int(sys.argv[2])
# Importing torch sets OpenMP's process-wide thread count to its own choice
# (the physical cores; one on this VM); filmstack's kernels keep their own
# (OMP_NUM_THREADS in the one-thread child), torch's is set here to match.
torch.set_num_threads(threads if threads else os.cpu_count())
import filmstack
from bench import best_time
from filmstack_tools import batch
from filmstack_tools.torch import rt
import torch_tmm

L, W = 22, 100  # 20 films between air and glass
rng = np.random.default_rng(1)


def population(S):
    n = np.empty((S, W, L), complex)
    n[:, :, 0] = 1.0
    n[:, :, -1] = 1.52
    n[:, :, 1:-1] = rng.choice([1.46, 2.1, 2.35], (S, 1, L - 2))
    d = np.zeros((S, L))
    d[:, 1:-1] = rng.uniform(10.0, 200.0, (S, L - 2))
    return n, d


wl = np.linspace(400.0, 800.0, W)
out = {}
# The dataset task, and the single-stack sweep on as many points.
n, d = population(10_000)
core = filmstack.core()
grid_n = np.tile(n[0, :1], (1000, 1))
grid_wl, grid_ang = np.linspace(400.0, 800.0, 1000), np.linspace(0.0, 80.0, 1000)
line_n, line_wl = np.tile(n[0, :1], (1_000_000, 1)), np.linspace(400.0, 800.0, 1_000_000)
rounds = {"batch": [], "single": [], "line": []}
for _ in range(3):
    rounds["batch"].append(best_time(lambda: batch(n, d, [0.0], wl), 1, 0.5) / (10_000 * W))
    rounds["line"].append(best_time(lambda: core.calc_coherent(line_n, list(d[0]), [0.0],
                                                                line_wl), 1, 0.5) / 1e6)
    rounds["single"].append(best_time(lambda: core.calc_coherent(grid_n, list(d[0]),
                                                                  grid_ang, grid_wl), 1, 0.5)
                            / 1e6)
out["batch per point"] = min(rounds["batch"])
out["line per point"] = min(rounds["line"])
out["single per point"] = min(rounds["single"])
big_n, big_d = population(100_000)
out["batch 1e5 s"] = best_time(lambda: batch(big_n, big_d, [0.0], wl), 1, 0.0)
del big_n, big_d

# Against PyTorch on 2,000 stacks (its intermediates hold every layer's
# matrices for the whole batch).
n, d = population(2_000)
tn, td = torch.from_numpy(n), torch.from_numpy(d)
twl, tang = torch.from_numpy(wl), torch.tensor([0.0], dtype=torch.float64)
ref = torch_tmm.rt(tn, td, tang, twl)
ours = batch(n, d, [0.0], wl)
out["agreement"] = max(float(np.max(np.abs(ref[k].numpy() - ours[k]))) for k in ref)
P = 2_000 * W
times = {"fs": [], "torch": []}
for _ in range(3):
    times["fs"].append(best_time(lambda: batch(n, d, [0.0], wl), 1, 0.5) / P)
    times["torch"].append(best_time(lambda: torch_tmm.rt(tn, td, tang, twl), 1, 0.5) / P)
out["dataset filmstack"] = min(times["fs"])
out["dataset torch"] = min(times["torch"])

# Inverse design: a loss on the spectrum, its gradient by every thickness and
# index (one stack over the 100 wavelengths; a population of 64).
for S in (1, 64):
    n, d = population(S)
    target = rng.uniform(0.0, 0.1, (S, W, 1))

    def step_fs():
        tn = torch.from_numpy(n).requires_grad_(True)
        td = torch.from_numpy(d).requires_grad_(True)
        loss = ((rt(tn, td, [0.0], wl)["R_avg"] - torch.from_numpy(target)) ** 2).sum()
        loss.backward()

    def step_torch():
        tn = torch.from_numpy(n).requires_grad_(True)
        td = torch.from_numpy(d).requires_grad_(True)
        r = torch_tmm.rt(tn, td, tang, twl)
        loss = (((r["R_s"] + r["R_p"]) / 2 - torch.from_numpy(target)) ** 2).sum()
        loss.backward()

    times = {"fs": [], "torch": []}
    for _ in range(3):
        times["fs"].append(best_time(step_fs, 3, 0.3))
        times["torch"].append(best_time(step_torch, 3, 0.3))
    out[f"design {S} filmstack"] = min(times["fs"])
    out[f"design {S} torch"] = min(times["torch"])
print(json.dumps(out))
'''


def run(threads):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run([sys.executable, "-c", _CHILD, str(HERE), str(threads)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main():
    res = {"1 thread": run(1), "all threads": run(0)}
    for label, r in res.items():
        print(f"\nBatches, {label} (20 films, 100 wavelengths x 1 angle; agreement with the "
              f"PyTorch peer {r['agreement']:.1e}):")
        b = r["batch per point"]
        print(f"  per stack-point: batch (1e4 stacks) {b * 1e9:.1f} ns; one stack over as many "
              f"points: 1e6 x 1 {r['line per point'] * 1e9:.1f} ns (ratio "
              f"{b / r['line per point']:.2f}), 1000 x 1000 {r['single per point'] * 1e9:.1f} ns "
              f"(ratio {b / r['single per point']:.2f}); 1e5 stacks in {r['batch 1e5 s']:.2f} s")
        print(f"  dataset: filmstack {r['dataset filmstack'] * 1e9:.1f} ns/pt, PyTorch "
              f"{r['dataset torch'] * 1e9:.1f} ns/pt: "
              f"{r['dataset torch'] / r['dataset filmstack']:.1f}x")
        for S in (1, 64):
            fs, tt = r[f"design {S} filmstack"], r[f"design {S} torch"]
            print(f"  design step, {S} stack(s): filmstack {fs * 1e3:.2f} ms, PyTorch "
                  f"{tt * 1e3:.2f} ms: {tt / fs:.1f}x")
    out = HERE / "results" / "batch.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
