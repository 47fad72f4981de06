"""Side-by-side benchmark of filmstack (one thread, all threads), a NumPy
implementation vectorised over the grid, and the arithmetic floor measured
in C++, all in one run. Prints a table and writes bench/results/latest.json.

Usage (through `make bench`): python bench.py FLOOR_BENCH_BINARY
"""

import json
import os
import pathlib
import platform
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import numpy_tmm  # noqa: E402

WL = np.linspace(400, 800, 401)
ANG = np.linspace(0, 81, 82)


def workloads():
    qw = [550 / (4 * 2.4), 550 / (4 * 1.46)]

    def bragg(high):
        return [1.0] + [high, 1.46] * 10 + [1.52], [0.0] + qw * 10 + [0.0]

    nB, dB = bragg(2.4)
    nBp, dBp = bragg(2.4 + 0.01j)
    return {
        "A": ([1.0, 1.38, 1.52], [0, 100, 0], None),
        "B": (nB, dB, None),
        "B'": (nBp, dBp, None),
        "C": ([1.0, 1.38, 1.52 + 1e-6j, 1.0], [0, 100, 1e6, 0], ["i", "c", "i", "i"]),
    }


def matrix(idx, W):
    return np.tile(np.asarray(idx, complex), (W, 1))


def best_time(fn, repeat=5, min_time=0.2):
    """Best per-call time over `repeat` rounds of at least min_time each."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        calls, t0 = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            dt = time.perf_counter() - t0
            if dt >= min_time:
                break
        best = min(best, dt / calls)
    return best


# ---- workers: filmstack timings at a fixed thread count --------------------------
#
# Two long-lived worker processes, one with OMP_NUM_THREADS=1 and one with the
# runtime's default team, receive the same tasks in alternation, so that a
# drift of the machine's speed during the run hits both columns alike.

def make_tasks(core):
    """{name: setup}; setup() builds the inputs and returns (fn, rounds,
    min_time). Inputs are built only when a task is first run, so listing
    the names costs nothing."""
    tasks = {}

    def load(idx, d, flags):
        n = matrix(idx, len(WL))
        if flags is None:
            return lambda: core.calc_coherent(n, d, ANG, WL), 3, 0.2
        return lambda: core.calc_incoherent(n, d, flags, ANG, WL), 3, 0.2

    def call():
        n1 = np.array([[1.0, 1.38, 1.52]], complex)
        return lambda: core.calc_coherent(n1, [0, 100, 0], [30.0], [550.0]), 5, 0.2

    def layers(L):
        wl, ang = np.linspace(400, 800, 100), np.linspace(0, 80, 50)
        n = matrix([1.0] + [2.4 if k % 2 else 1.46 for k in range(L - 2)] + [1.52], len(wl))
        d = [0] + [80.0] * (L - 2) + [0]
        return lambda: core.calc_coherent(n, d, ang, wl), 3, 0.1

    def points(N, W, A):
        n = matrix([1.0, 1.38, 1.52], W)
        wl, ang = np.linspace(400, 800, W), np.linspace(0, 80, A)
        rounds, min_t = (1, 0.0) if N >= 10**6 else (3, 0.1)
        return lambda: core.calc_coherent(n, [0, 100, 0], ang, wl), rounds, min_t

    for name, stack in workloads().items():
        tasks[f"load:{name}"] = lambda s=stack: load(*s)
    tasks["call"] = call
    for L in LAYERS:
        tasks[f"layers:{L}"] = lambda L=L: layers(L)
    for N in POINTS:
        for scheme, (W, A) in (("angles", (10, N // 10)), ("wavelengths", (N // 10, 10))):
            tasks[f"points:{scheme}:{N}"] = lambda N=N, W=W, A=A: points(N, W, A)
    return tasks


LAYERS = (2, 5, 10, 20, 50, 100, 200)
POINTS = (10**2, 10**3, 10**4, 10**5, 10**6, 10**7)


def worker():
    import filmstack

    tasks = make_tasks(filmstack.core())
    ready = {}
    for line in sys.stdin:
        name = line.strip()
        if name not in ready:
            ready[name] = tasks[name]()
        fn, rounds, min_t = ready[name]
        print(best_time(fn, rounds, min_t), flush=True)


class Worker:
    def __init__(self, threads):
        env = dict(os.environ)
        env.pop("OMP_NUM_THREADS", None)
        if threads:
            env["OMP_NUM_THREADS"] = str(threads)
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--worker"], env=env, text=True,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def time(self, task):
        self.proc.stdin.write(task + "\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def measure_all(rounds=2):
    """{task: (best 1-thread time, best all-thread time)}, interleaved."""
    one, many = Worker(1), Worker(0)
    names = list(make_tasks(None))
    best = {t: [float("inf"), float("inf")] for t in names}
    try:
        for _ in range(rounds):
            for t in names:
                best[t][0] = min(best[t][0], one.time(t))
                best[t][1] = min(best[t][1], many.time(t))
    finally:
        one.close()
        many.close()
    return best


def floor_run(binary):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    proc = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=7",
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1s"],
        env=env, capture_output=True, text=True, check=True,
    )
    res = {}
    for b in json.loads(proc.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        kind, name = b["run_name"].split("/")[:2]
        entry = res.setdefault(name, {})
        if kind == "baseline":
            # The earlier scalar solver against the vector one, alternated.
            entry["baseline_ns"] = b["baseline_ns_per_point"]
            entry["new_ns"] = b["new_ns_per_point"]
            entry["speedup"] = b["speedup"]
            entry["new_allocs_per_point"] = b["new_allocs_per_point"]
            entry["target"] = b.get("label", "")
            continue
        if kind == "paired":
            # Fastest alternating passes: the ratio that drift does not distort.
            entry["paired_floor"] = b["floor_ns_per_point"]
            entry["paired_solver"] = b["solver_ns_per_point"]
            entry["paired_ratio"] = b["ratio"]
            continue
        entry[kind] = b["ns_per_point"] * 1e9  # reported in seconds
        if "allocs_per_point" in b:
            entry["allocs_per_point"] = b["allocs_per_point"]
    return res


def slope(xs, ts):
    return float(np.polyfit(np.log(xs), np.log(ts), 1)[0])


def main(binary):
    points = len(WL) * len(ANG)
    floor = floor_run(binary)
    t = measure_all()
    threads = os.cpu_count()
    rows = []
    for name, (idx, d, flags) in workloads().items():
        n = matrix(idx, len(WL))
        if flags is None:
            t_np = best_time(lambda: numpy_tmm.coherent(n, d, ANG, WL), 3, 0.5)
        else:
            t_np = best_time(lambda: numpy_tmm.incoherent(n, d, flags, ANG, WL), 3, 0.5)
        L = len(idx)
        t1, tn = t[f"load:{name}"]
        rows.append({
            "workload": name, "layers": L, "points": points,
            "us_per_point_1thread": t1 / points * 1e6,
            "us_per_point_all": tn / points * 1e6,
            "us_per_point_numpy": t_np / points * 1e6,
            "us_per_point_floor": floor[name]["paired_floor"] / 1e3,
            "us_per_point_solver_cpp": floor[name]["solver"] / 1e3,
            "ns_per_point_per_layer_1thread": t1 / points * 1e9 / L,
            "ratio_1thread_to_floor": t1 / points * 1e9 / floor[name]["paired_floor"],
            "ratio_cpp_solver_to_floor": floor[name]["paired_ratio"],
            "us_per_point_floor_paired": floor[name]["paired_floor"] / 1e3,
            "us_per_point_solver_paired": floor[name]["paired_solver"] / 1e3,
            "speedup_threads": t1 / tn,
            "speedup_vs_numpy": t_np / min(t1, tn),
            "allocs_per_point": floor[name].get("new_allocs_per_point"),
            "baseline_ns_per_point_cpp": floor[name]["baseline_ns"],
            "new_ns_per_point_cpp": floor[name]["new_ns"],
            "speedup_vs_baseline_1thread": floor[name]["speedup"],
            "target": floor[name]["target"],
            "ns_per_layer_per_point_cpp": floor[name]["new_ns"] / L,
        })
    scaling = {}
    for scheme in ("angles", "wavelengths"):
        for N in POINTS:
            t1, tn = t[f"points:{scheme}:{N}"]
            scaling.setdefault(scheme, []).append(
                {"points": N, "s_1thread": t1, "s_all": tn, "speedup_threads": t1 / tn})
    layers = {L: {"s_1thread": t[f"layers:{L}"][0], "s_all": t[f"layers:{L}"][1]} for L in LAYERS}
    lanes = 8 if rows[0]["target"].startswith("AVX3") else 4 if rows[0]["target"] == "AVX2" else 2
    ghz = clock_ghz()
    result = {
        "hardware": {"target": rows[0]["target"], "lanes": lanes, "ghz": ghz,
                     "floor_ns_per_layer_per_point": hardware_floor(lanes, ghz)},
        "machine": f"{platform.machine()}, {threads} cores, {platform.platform()}",
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "grid": f"{len(WL)} wavelengths x {len(ANG)} angles",
        "workloads": rows,
        "call_us": {"1thread": t["call"][0] * 1e6, "all": t["call"][1] * 1e6},
        "layers": layers,
        "points": scaling,
        "slope_layers": slope(list(LAYERS), [v["s_1thread"] for v in layers.values()]),
        "slope_points": {s: slope([r["points"] for r in v][2:], [r["s_1thread"] for r in v][2:])
                         for s, v in scaling.items()},
    }
    out = HERE / "results" / "latest.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(json.dumps(result, indent=2))
    print_table(result)
    print(f"\nwritten to {out}")


# Arithmetic of one layer of one grid point in the vector kernel, counted
# from its source: about 300 double operations (square root of q, the s and
# p interface matrices by Smith's division, the two-entry column updates of
# both polarisations, the phase product, SLEEF's sin/cos of pi x, the
# exponentials and the scaling checks), of which 5 divisions and 2 square
# roots. The vector unit retires at best 2 such operations per cycle per
# lane group; a division or square root of 8 lanes occupies the divider for
# about 16 cycles.
OPS_PER_LAYER = 300
DIVIDES_PER_LAYER = 7
DIVIDE_CYCLES = 16


def clock_ghz():
    try:
        mhz = [float(line.split(":")[1]) for line in open("/proc/cpuinfo")
               if line.startswith("cpu MHz")]
        return max(mhz) / 1e3
    except (OSError, ValueError):
        return float("nan")


def hardware_floor(lanes, ghz):
    """ns per layer per grid point if the vector unit were the only limit."""
    cycles = max(OPS_PER_LAYER / 2.0, DIVIDES_PER_LAYER * DIVIDE_CYCLES) / lanes
    return cycles / ghz


def print_table(r):
    print(f"machine: {r['machine']}; Python {r['python']}, NumPy {r['numpy']}; grid {r['grid']}")
    hdr = ("load", "L", "1 thr us/pt", "all us/pt", "numpy us/pt", "thr speedup", "x numpy",
           "allocs/pt")
    print(" | ".join(hdr))
    for w in r["workloads"]:
        print(" | ".join([
            w["workload"], str(w["layers"]), f"{w['us_per_point_1thread']:.3f}",
            f"{w['us_per_point_all']:.3f}", f"{w['us_per_point_numpy']:.3f}",
            f"{w['speedup_threads']:.2f}", f"{w['speedup_vs_numpy']:.1f}",
            f"{w['allocs_per_point']:.0f}",
        ]))
    h = r["hardware"]
    print(f"\nvector kernel ({h['target']}, {h['lanes']} lanes, {h['ghz']:.2f} GHz) against the "
          "earlier scalar solver (C++, one thread, alternated; 41 x 82 grid):")
    print("load | L | earlier ns/pt | now ns/pt | speedup | ns/layer/pt | floor ns/layer/pt | "
          "now/floor")
    for w in r["workloads"]:
        print(" | ".join([
            w["workload"], str(w["layers"]), f"{w['baseline_ns_per_point_cpp']:.0f}",
            f"{w['new_ns_per_point_cpp']:.1f}", f"{w['speedup_vs_baseline_1thread']:.1f}",
            f"{w['ns_per_layer_per_point_cpp']:.1f}", f"{h['floor_ns_per_layer_per_point']:.1f}",
            f"{w['ns_per_layer_per_point_cpp'] / h['floor_ns_per_layer_per_point']:.2f}"]))
    print(f"D, one point per call: {r['call_us']['1thread']:.2f} us (1 thread), "
          f"{r['call_us']['all']:.2f} us (all threads)")
    print("ns per point per layer (1 thread), by L: " + ", ".join(
        f"{L}: {v['s_1thread'] / 5000 / int(L) * 1e9:.0f}"
        for L, v in r["layers"].items()) + f"; slope {r['slope_layers']:.2f}")
    for s, v in r["points"].items():
        print(f"points ({s}-parallel): " + ", ".join(
            f"{x['points']:.0e}: x{x['speedup_threads']:.2f}" for x in v)
            + f"; slope {r['slope_points'][s]:.2f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--worker"]:
        worker()
    else:
        main(sys.argv[1])
