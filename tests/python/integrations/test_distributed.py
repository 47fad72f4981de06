"""Sweeps and batches on a real Dask cluster: a scheduler and two worker
processes on loopback, reached by address."""

import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import filmstack
from conftest import assert_same
from filmstack_tools import default_stack, parse_stack
from filmstack_tools.distributed import batch_sweep, default_chunk, distributed_sweep

distributed = pytest.importorskip(
    "distributed",
    reason="Dask's distributed needs compiled packages (psutil) that exist only for the regular "
    "interpreter build",
)

KEYS = ("R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p")
WL = np.linspace(380, 1000, 157)
ANG = np.linspace(0, 85, 18)


def _env():
    env = dict(os.environ, OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


class Cluster:
    """`dask scheduler` and two `dask worker` processes on 127.0.0.1."""

    def __init__(self, tmp: pathlib.Path):
        self.file = tmp / "scheduler.json"
        cli = [sys.executable, "-m", "dask"]
        self.scheduler = subprocess.Popen(
            [*cli, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", str(self.file)],
            env=_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.workers = []
        self.client = None
        deadline = time.monotonic() + 60
        while not self.file.exists():
            if time.monotonic() > deadline:
                self.close()
                raise AssertionError("scheduler did not start")
            time.sleep(0.1)
        self.workers = [
            subprocess.Popen(
                [*cli, "worker", "--scheduler-file", str(self.file), "--nthreads", "1",
                 "--no-dashboard", "--no-nanny", "--host", "127.0.0.1"],
                env=_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(2)
        ]
        try:
            self.client = distributed.Client(scheduler_file=str(self.file), timeout=60)
            self.client.wait_for_workers(2, timeout=60)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.client is not None:
            self.client.close()
        for p in [*self.workers, self.scheduler]:
            p.terminate()
        for p in [*self.workers, self.scheduler]:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(tmp_path_factory.mktemp("dask"))
    yield c
    c.close()


def local(stack):
    return stack.sweep(WL, ANG)


COHERENT = parse_stack(
    """
[stack]
ambient = "air"
substrate = "BK7"
[[layer]]
material = "TiO2"
thickness = 55
[[layer]]
material = "MgF2"
thickness = 94
"""
)


@pytest.mark.parametrize("stack", [COHERENT, default_stack()], ids=["coherent", "mixed"])
def test_sweep_equals_local_call(cluster, stack):
    want = local(stack)
    got = distributed_sweep(stack, WL, ANG, client=cluster.client, chunk=20)
    assert_same(got.arrays, want.arrays)
    lazy = distributed_sweep(stack, WL, ANG, as_dask=True, chunk=30)
    with cluster.client.as_current():
        for k in KEYS:
            np.testing.assert_array_equal(lazy[k].compute(), want[k])


def test_sweep_from_matrices_with_default_chunking(cluster):
    n, d, c = default_stack().matrices(WL)
    want = filmstack.core().calc_incoherent(n, d, c, ANG, WL)
    got = distributed_sweep((n, d, c), WL, ANG, client=cluster.client)
    assert_same({k: got[k] for k in KEYS}, want)


def test_batch_of_thickness_variations(cluster):
    n, d, _ = COHERENT.matrices(WL)
    designs = [(n, [0, 55 + dt, 94 - dt, 0], None) for dt in (-5.0, 0.0, 3.0, 7.5)]
    out = batch_sweep(designs, WL, ANG, client=cluster.client)
    assert out["R_avg"].shape == (4, len(WL), len(ANG))
    core = filmstack.core()
    for b, (nn, dd, _) in enumerate(designs):
        want = core.calc_coherent(nn, dd, ANG, WL)
        for k in KEYS:
            np.testing.assert_array_equal(out[k][b], want[k])


def test_failing_stack_raises_module_error_on_client(cluster):
    n, d, c = default_stack().matrices(WL)
    good = (n, d, c)
    bad = (n, d, ["c"] * len(c))  # no incoherent layer
    with pytest.raises(ValueError, match="no layer is flagged 'i'"):
        batch_sweep([good, bad, good], WL, ANG, client=cluster.client)
    with pytest.raises(ValueError, match="Angle out of range"):
        distributed_sweep(good, WL, [0.0, 91.0], client=cluster.client)


def test_default_chunking_rule(cluster):
    # Two single-threaded workers: four tasks per thread, unless that makes
    # tasks smaller than the minimum number of points.
    assert default_chunk(cluster.client, 10_000, 100) == 1250
    assert default_chunk(cluster.client, 1_000, 10) == 1000
    assert default_chunk(cluster.client, 4_000, 50) == 1000


def test_run_survives_a_killed_worker(tmp_path):
    c = Cluster(tmp_path)
    try:
        # A 22-layer mirror over 1000 x 4000 points: a few seconds on the two
        # workers, cut into 40 tasks, so the victim dies with work in hand.
        n = np.tile(np.array([1.0] + [2.4, 1.46] * 10 + [1.52], complex), (1000, 1))
        d = [0.0] + [57.3, 94.2] * 10 + [0.0]
        wl = np.linspace(400, 800, 1000)
        ang = np.linspace(0, 85, 4000)
        want = filmstack.core().calc_coherent(n, d, ang, wl)
        victim = c.workers[0]
        killer = threading.Timer(1.0, victim.kill)
        killer.start()
        t0 = time.monotonic()
        got = distributed_sweep((n, d, None), wl, ang, client=c.client, chunk=25)
        elapsed = time.monotonic() - t0
        killer.join()
        assert victim.wait(timeout=10) is not None
        assert elapsed > 1.0, f"the run ended before the worker was killed ({elapsed:.2f} s)"
        assert_same({k: got[k] for k in KEYS}, want)
    finally:
        c.close()


def test_design_restarts_run_on_the_cluster(cluster):
    """The restarts of a design within a budget as tasks on the cluster: the
    result is a design of the problem, with its Pareto set, from several runs."""
    from filmstack_tools import Constant
    from filmstack_tools.design import DesignProblem, Target, design, merit, quarter_wave_stack

    air, glass = Constant(1.0, name="air"), Constant(1.52, name="glass")
    h, low = Constant(2.35, name="H"), Constant(1.46, name="L")
    target = Target("R", np.arange(450.0, 701.0, 25.0), [0.0], value=0.0, tolerance=0.001)
    problem = DesignProblem([target], air, glass, [h, low],
                            quarter_wave_stack(["L"], air, glass, 550.0, known={"L": low}),
                            max_layers=6, max_thickness_nm=1000.0)
    res = design(problem, budget_s=6.0, seed=1, client=cluster.client)
    assert res.runs >= 2 and len(res.stack.layers) <= 6
    assert merit(res.stack, [target]).merit == pytest.approx(res.merit, rel=1e-9)
    assert res.merit < merit(problem.start, [target]).merit
    with pytest.raises(ValueError, match="give budget_s too"):
        design(problem, client=cluster.client)
