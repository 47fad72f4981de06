"""Benchmark of the derivatives for design and fitting, side by side with the
R/T sweep on the same grid, in one run.

* thickness gradients of all films against the R/T sweep (one thread, timed
  in alternation) at 3, 22 and 100 layers, coherent, and at 22 layers mixed;
* the same gradients by central differences through the R/T sweep (two
  sweeps per film: what a user without gradients does), at 22 layers;
* the needle function's cost per depth;
* wall time of the design and fit demonstrations, from the command to the
  written files.
Usage (through `make bench`): python design_bench.py
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
from bench import ANG, WL, best_time, matrix  # noqa: E402
from inside_bench import alternate  # noqa: E402


def stacks():
    """Quarter-wave stacks of 3, 22 and 100 layers (slightly absorbing high
    index), and the 22-layer one on a 1 mm incoherent slab."""
    qw = [550 / (4 * 2.4), 550 / (4 * 1.46)]

    def bragg(periods):
        n = [1.0] + [2.4 + 0.001j, 1.46] * periods + [1.52]
        d = [0.0] + qw * periods + [0.0]
        return n, d

    n22, d22 = bragg(10)
    return {
        "3": ([1.0, 1.38, 1.52], [0.0, 100.0, 0.0], None),
        "22": (n22, d22, None),
        "100": bragg(49) + (None,),
        "22 mixed": (n22[:-1] + [1.52, 1.0], d22[:-1] + [1e6, 0.0],
                     ["i"] + ["c"] * 20 + ["i", "i"]),
    }


def calls(name):
    import filmstack

    from filmstack_tools import _engine

    idx, d, flags = stacks()[name]
    n = matrix(idx, len(WL))
    wl, ang = WL.tolist(), ANG.tolist()
    core = filmstack.core()
    if flags is None:
        rt = lambda: core.calc_coherent(n, d, ang, wl)  # noqa: E731
    else:
        rt = lambda: core.calc_incoherent(n, d, flags, ang, wl)  # noqa: E731
    return {"rt": rt, "gradient": lambda: _engine.gradient(n, d, flags, ang, wl)}


def central_differences(name):
    """dR, dT of every film by central differences through the R/T sweep."""
    import filmstack

    idx, d, _ = stacks()[name]
    n = matrix(idx, len(WL))
    core = filmstack.core()
    out = []
    for k in range(1, len(d) - 1):
        h = 1e-4 * d[k]
        up, down = list(d), list(d)
        up[k] += h
        down[k] -= h
        a = core.calc_coherent(n, up, ANG.tolist(), WL.tolist())
        b = core.calc_coherent(n, down, ANG.tolist(), WL.tolist())
        out.append((a["R_s"] - b["R_s"]) / (2 * h))
    return out


def one_thread():
    out = {name: alternate(calls(name)) for name in stacks()}
    t0 = time.perf_counter()
    central_differences("22")
    out["fd22"] = time.perf_counter() - t0
    json.dump(out, sys.stdout)


def wall(cmd, cwd):
    env = dict(os.environ, MPLBACKEND="Agg",
               PYTHONPATH=os.pathsep.join([str(ROOT / "build-bench"), str(ROOT / "python")]))
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, check=True)
    return time.perf_counter() - t0, proc.stdout


def main():
    from filmstack_tools import _engine

    env = dict(os.environ, OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, __file__, "--one-thread"], env=env, text=True,
                          capture_output=True, check=True)
    single = json.loads(proc.stdout)
    rows = []
    for name, (idx, _, _) in stacks().items():
        t = single[name]
        rows.append({"stack": name, "layers": len(idx), "rt_s": t["rt"],
                     "gradient_over_rt": t["gradient"] / t["rt"]})
    fd_ratio = single["fd22"] / single["22"]["gradient"]

    # Needle function: cost per depth on the 22-layer stack (slope of two depth counts).
    idx, d, _ = stacks()["22"]
    n = matrix(idx, len(WL))
    total = sum(d)
    z = {m: np.linspace(0.0, total, m).tolist() for m in (10, 110)}
    times = {m: best_time(lambda m=m: _engine.needle(n, d, None, ANG.tolist(), WL.tolist(),
                                                      [1.38 + 0j] * len(WL), z[m]), 3, 0.3)
             for m in z}
    needle_ns = (times[110] - times[10]) / 100 / (len(WL) * len(ANG)) * 1e9

    with tempfile.TemporaryDirectory() as tmp:
        t_ar, out_ar = wall([sys.executable, "-m", "filmstack_tools.apps.design",
                             str(ROOT / "examples/design/ar_coating.toml"), "--out", "ar"], tmp)
        t_edge, out_edge = wall([sys.executable, "-m", "filmstack_tools.apps.design",
                                 str(ROOT / "examples/design/edge_filter.toml"), "--out", "edge"],
                                tmp)
        t_fit, _ = wall([sys.executable, "-m", "filmstack_tools.apps.fit",
                         str(ROOT / "examples/fit/sio2_on_si.toml"),
                         str(ROOT / "examples/fit/ellipsometry.csv"), "--vary", "d1",
                         "--out", "fit"], tmp)
    result = {"grid": f"{len(WL)} x {len(ANG)}", "rows": rows, "fd_over_gradient_22": fd_ratio,
              "needle_ns_per_point_per_depth": needle_ns, "ar_design_s": t_ar,
              "edge_design_s": t_edge, "fit_s": t_fit,
              "ar_design_summary": out_ar.strip().splitlines()[-2],
              "edge_design_summary": out_edge.strip().splitlines()[-2]}
    (HERE / "results" / "design.json").write_text(json.dumps(result, indent=2))
    print(f"\nderivatives for design (grid {len(WL)} x {len(ANG)}; one thread, alternated)")
    print("stack | L | R/T ms | gradient (all films) / R/T")
    for r in rows:
        print(f"{r['stack']} | {r['layers']} | {r['rt_s'] * 1e3:.1f} | {r['gradient_over_rt']:.2f}")
    print(f"central differences through the R/T sweep / gradient, 22 layers: {fd_ratio:.1f}")
    print(f"needle function: {needle_ns:.1f} ns per grid point per depth (22 layers)")
    print(f"AR design demonstration: {t_ar:.1f} s ({result['ar_design_summary']})")
    print(f"edge filter demonstration: {t_edge:.1f} s ({result['edge_design_summary']})")
    print(f"SiO2-on-Si psi/Delta fit: {t_fit:.1f} s")
    print(f"written to {HERE / 'results' / 'design.json'}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--one-thread"]:
        one_thread()
    else:
        main()
