"""Benchmark of the quantities inside the stack, side by side with the R/T
sweep on the same grid and with a NumPy implementation, in one run.

Ratios to the R/T sweep are measured with one thread, the kernels timed in
alternation (round robin, best pass each), so that the machine's drift hits
all alike; the NumPy comparison uses filmstack at its default thread count.
Usage (through `make bench`): python inside_bench.py
"""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench import ANG, WL, best_time, matrix, workloads  # noqa: E402



def calls(name):
    import filmstack

    from filmstack_tools import _engine

    idx, d, flags = workloads()[name]
    n = matrix(idx, len(WL))
    wl, ang = WL.tolist(), ANG.tolist()
    core = filmstack.core()
    if flags is not None:
        return {
            "rt": lambda: core.calc_incoherent(n, d, flags, ang, wl),
            "absorption": lambda: _engine.absorption(n, d, flags, ang, wl),
        }
    total = sum(d)
    z50, z200 = np.linspace(-50, total + 50, 50).tolist(), np.linspace(-50, total + 50, 200).tolist()
    return {
        "rt": lambda: core.calc_coherent(n, d, ang, wl),
        "amplitudes": lambda: _engine.amplitudes(n, d, ang, wl),
        "ellipsometry": lambda: _engine.ellipsometry(n, d, ang, wl),
        "absorption": lambda: _engine.absorption(n, d, None, ang, wl),
        "gradient": lambda: _engine.gradient(n, d, None, ang, wl),
        "field50": lambda: _engine.field(n[::8], d, ang[::8], wl[::8], z50),
        "field200": lambda: _engine.field(n[::8], d, ang[::8], wl[::8], z200),
    }


def alternate(fns, rounds=4):
    best = {k: float("inf") for k in fns}
    for _ in range(rounds):
        for k, fn in fns.items():
            best[k] = min(best[k], best_time(fn, 1, 0.15))
    return best


def one_thread():
    """Child: best times with one thread, {workload: {kernel: s}}."""
    out = {name: alternate(calls(name)) for name in workloads()}
    json.dump(out, sys.stdout)


def main():
    import numpy_inside

    env = dict(os.environ, OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, __file__, "--one-thread"], env=env, text=True,
                          capture_output=True, check=True)
    single = json.loads(proc.stdout)
    points = len(WL) * len(ANG)
    rows = []
    for name, (idx, d, flags) in workloads().items():
        fns = calls(name)
        t = single[name]
        row = {"workload": name, "layers": len(idx),
               "us_per_point_rt": t["rt"] / points * 1e6}
        for k in ("amplitudes", "ellipsometry", "absorption", "gradient"):
            if k in t:
                row[f"{k}_over_rt"] = t[k] / t["rt"]
        if "field50" in t:
            field_points = len(WL[::8]) * len(ANG[::8])
            row["field_ns_per_point_per_depth"] = (t["field200"] - t["field50"]) / 150 / field_points * 1e9
        if flags is None:
            n = matrix(idx, len(WL))
            ref_a = numpy_inside.amplitudes(n, d, ANG, WL)
            ref_ab = numpy_inside.absorption(n, d, ANG, WL)
            ours_a, ours_ab = fns["amplitudes"](), fns["absorption"]()
            assert np.allclose(ref_a["r_p"], ours_a["r_p"], atol=1e-10)
            assert np.allclose(ref_ab["A_s"], ours_ab["A_s"], atol=1e-10)
            t_np_a = best_time(lambda: numpy_inside.amplitudes(n, d, ANG, WL), 3, 0.3)
            t_np_ab = best_time(lambda: numpy_inside.absorption(n, d, ANG, WL), 3, 0.3)
            all_t = alternate({"amplitudes": fns["amplitudes"], "absorption": fns["absorption"]}, 2)
            row["amplitudes_x_numpy"] = t_np_a / min(all_t["amplitudes"], t["amplitudes"])
            row["absorption_x_numpy"] = t_np_ab / min(all_t["absorption"], t["absorption"])
        rows.append(row)
    out = HERE / "results" / "inside.json"
    out.write_text(json.dumps({"grid": f"{len(WL)} x {len(ANG)}", "workloads": rows}, indent=2))
    print(f"\ninside the stack (grid {len(WL)} x {len(ANG)}; ratios with one thread, "
          "alternated; x NumPy at the best thread count)")
    print("load | L | R/T us/pt | amplitudes/RT | ellipsometry/RT | absorption/RT | gradient/RT | "
          "field ns/pt/depth | amplitudes x NumPy | absorption x NumPy")
    for r in rows:
        def f(key, fmt):
            return format(r[key], fmt) if key in r else "-"
        print(" | ".join([r["workload"], str(r["layers"]), f("us_per_point_rt", ".3f"),
                          f("amplitudes_over_rt", ".2f"), f("ellipsometry_over_rt", ".2f"),
                          f("absorption_over_rt", ".2f"), f("gradient_over_rt", ".2f"),
                          f("field_ns_per_point_per_depth", ".1f"),
                          f("amplitudes_x_numpy", ".1f"), f("absorption_x_numpy", ".1f")]))
    print(f"written to {out}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--one-thread"]:
        one_thread()
    else:
        main()
