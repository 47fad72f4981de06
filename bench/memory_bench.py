"""What a large result costs beyond its arithmetic: the 22-film mirror's
R/T sweep (the filmstack module) and the 4x4 sweep of the same films (every
high-index film uniaxial, the powers only, as Stack.sweep asks for them;
and with every Jones matrix too) on a 1000 x 1000 grid, per point, against
a cache-sized 100 x 100 subgrid of the same stack; on one thread and on
every core. "repeated" is a sweep of a shape the module swept before (its
result memory kept), "fresh" one of a new shape each time (new pages, the
kernel zeroing them as the threads first write them).
Usage (through `make bench`): python memory_bench.py
"""

import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
FILMS = 22


def mirror(W, A, uniaxial=False):
    L = FILMS + 2
    n = np.empty((W, L), complex)
    n[:, 0], n[:, -1] = 1.0, 1.52
    n[:, 1:-1:2], n[:, 2:-1:2] = 2.35, 1.46
    d = [0.0] + [550 / 4 / (2.35 if k % 2 == 0 else 1.46) for k in range(FILMS)] + [0.0]
    wl, ang = list(np.linspace(400, 800, W)), list(np.linspace(0, 80, A))
    if not uniaxial:
        return n, d, ang, wl
    p = np.repeat(n[:, :, None], 3, axis=2)
    p[:, 1:-1:2, 2] = 2.45
    kinds = [0] + [1 if k % 2 == 0 else 0 for k in range(FILMS)] + [0]
    euler = [0.0] * 3 + [30.0, 40.0, 0.0, 0.0, 0.0, 0.0] * (FILMS // 2) + [0.0] * 3
    return p, kinds, euler, d, ang, wl


def child():
    """Per-point times (ns) of every case, in this process's thread count."""
    import filmstack
    from filmstack_tools import _engine

    core = filmstack.core()
    powers = ["R_s", "R_p", "T_s", "T_p", "R_avg", "T_avg"]

    def rt(W, A):
        args = mirror(W, A)
        return lambda: core.calc_coherent(*args)

    def aniso(W, A, keys=powers):
        p, kinds, euler, d, ang, wl = mirror(W, A, uniaxial=True)
        return lambda: _engine.aniso_jones(p, kinds, euler, d, ang, [0.0], wl, keys)

    def per_point(make, W, A, calls):
        fn = make(W, A)
        fn()
        best = float("inf")
        for _ in range(calls):
            t0 = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - t0)
        return best / (W * A) * 1e9

    def fresh(make, A, calls):
        # A new shape each call (2 MiB and more apart: a new size class).
        total = points = 0
        for k in range(calls):
            W = 1000 + 300 * k
            fn = make(W, A)
            t0 = time.perf_counter()
            fn()
            total += time.perf_counter() - t0
            points += W * A
        return total / points * 1e9

    out = {}
    for name, make, reps in (("rt", rt, 5), ("4x4 powers", aniso, 2),
                             ("4x4 with Jones", lambda W, A: aniso(W, A, None), 2)):
        sub = per_point(make, 100, 100, 20 * reps)
        big = per_point(make, 1000, 1000, reps)
        new = fresh(make, 1000, reps + 1)
        out[name] = {"subgrid_ns": sub, "repeated_ns": big, "fresh_ns": new,
                     "repeated_ratio": big / sub, "fresh_ratio": new / sub}
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child()))
        return
    cores = len(os.sched_getaffinity(0))
    results = {}
    for threads in sorted({1, 2, cores}):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        run = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                             capture_output=True, text=True)
        results[str(threads)] = json.loads(run.stdout)
    print("Large results, per point: 1000 x 1000 against a 100 x 100 subgrid (22-film mirror)")
    print(f"{'threads':>7}  {'sweep':<15} {'subgrid':>9} {'repeated':>9} {'ratio':>6} "
          f"{'fresh':>9} {'ratio':>6}")
    for threads, cases in results.items():
        for name, r in cases.items():
            print(f"{threads:>7}  {name:<15} {r['subgrid_ns']:7.1f}ns {r['repeated_ns']:7.1f}ns "
                  f"{r['repeated_ratio']:6.3f} {r['fresh_ns']:7.1f}ns {r['fresh_ratio']:6.3f}")
    path = HERE / "results" / "memory.json"
    path.write_text(json.dumps({"cores": cores, "threads": results}, indent=1) + "\n")


if __name__ == "__main__":
    main()
