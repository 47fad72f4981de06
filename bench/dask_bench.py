"""Throughput of a large sweep: one local call against a local Dask cluster
of two single-threaded worker processes, and the scheduling cost per task.
Prints the figures and writes bench/results/dask.json."""

import json
import os
import pathlib
import time

import numpy as np

import filmstack
from filmstack_tools.distributed import distributed_sweep

HERE = pathlib.Path(__file__).resolve().parent


def main():
    from distributed import Client, LocalCluster

    n = np.tile(np.array([1.0] + [2.4, 1.46] * 10 + [1.52], complex), (2000, 1))
    d = [0.0] + [57.3, 94.2] * 10 + [0.0]
    wl = np.linspace(400, 800, 2000)
    ang = np.linspace(0, 85, 200)
    points = len(wl) * len(ang)
    core = filmstack.core()

    # The workers run one OpenMP thread each; the local call keeps the
    # default team (it was loaded before this is set).
    core.calc_coherent(n[:1], d, ang[:1], wl[:1])
    os.environ["OMP_NUM_THREADS"] = "1"  # inherited by the worker processes
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        distributed_sweep((n[:10], d, None), wl[:10], ang, client=client)  # warm up
        # Alternate the two, best of three each: the machine's speed drifts.
        t_local = t_cluster = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            core.calc_coherent(n, d, ang, wl)
            t_local = min(t_local, time.perf_counter() - t0)
            t0 = time.perf_counter()
            res = distributed_sweep((n, d, None), wl, ang, client=client)
            t_cluster = min(t_cluster, time.perf_counter() - t0)
        tasks = -(-len(wl) // max(1, _chunk(client, len(wl), len(ang), len(d))))
        t0 = time.perf_counter()
        empty_tasks = 200
        distributed_sweep((n[:empty_tasks], d, None), wl[:empty_tasks], [], client=client, chunk=1)
        per_task = (time.perf_counter() - t0) / empty_tasks
    assert res["R_avg"].shape == (len(wl), len(ang))
    out = {
        "points": points,
        "layers": len(d),
        "local_call_s": t_local,
        "local_threads": os.cpu_count(),
        "cluster_s": t_cluster,
        "cluster": "2 worker processes x 1 thread, loopback",
        "tasks": tasks,
        "us_per_point_local": t_local / points * 1e6,
        "us_per_point_cluster": t_cluster / points * 1e6,
        "overhead_per_task_ms": per_task * 1e3,
    }
    (HERE / "results").mkdir(exist_ok=True)
    (HERE / "results" / "dask.json").write_text(json.dumps(out, indent=2))
    print(json.dumps(out, indent=2))


def _chunk(client, W, A, L):
    from filmstack_tools.distributed import default_chunk

    return default_chunk(client, W, A, L)


if __name__ == "__main__":
    main()
