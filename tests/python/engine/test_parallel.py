"""Grid schemes, thread counts, concurrent callers and memory layout of n, for\nthe R/T module and the kernels inside the stack."""

import json
import os
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import filmstack
from conftest import assert_same, run_at_barrier
from filmstack_tools import _engine

STACK = [1, 2.3 + 0.01j, 1.45, 2.3 + 0.01j, 1.45, 1.52]
D = [0, 60, 95, 60, 95, 0]
FLAGS = ["i", "c", "c", "c", "c", "i"]

# (W, A): angle-parallel, square, wavelength-parallel
GRIDS = [(3, 5), (4, 4), (5, 3), (37, 61), (61, 37)]


def grid(W, A):
    wl = np.linspace(400, 800, W)
    angles = np.linspace(-89, 89, A)
    rows = np.array(STACK, complex) * (1 + 0.05 * (wl[:, None] - 600) / 200)
    return rows, wl, angles


DEPTHS = [-40.0, 0.0, 25.0, 100.0, 400.0]
MIXED = ["i", "c", "i", "c", "c", "i"]
METHODS = ["coherent", "incoherent", "amplitudes", "absorption", "absorption_mixed", "field",
           "gradient_mixed", "index_gradient", "needle_mixed", "anisotropic", "anisotropic_mixed"]
# Layer kinds and z-y-z Euler angles (degrees) of the anisotropic variant.
KINDS = [0, 1, 0, 2, 0, 0]
EULER = [0, 0, 0, 30, 60, 0, 0, 0, 0, 10, 40, 70, 0, 0, 0, 0, 0, 0]


def call(method, n, wl, angles):
    core = filmstack.core()
    if method == "coherent":
        return core.calc_coherent(n, D, angles, wl)
    if method == "incoherent":
        return core.calc_incoherent(n, D, FLAGS, angles, wl)
    if method == "amplitudes":
        return _engine.amplitudes(n, D, angles, wl)
    if method == "absorption":
        return _engine.absorption(n, D, None, angles, wl)
    if method == "absorption_mixed":
        return _engine.absorption(n, D, FLAGS, angles, wl)
    if method == "gradient_mixed":
        return _engine.gradient(n, D, MIXED, angles, wl)
    if method == "index_gradient":
        return _engine.index_gradient(n, D, None, angles, wl, 3)
    if method == "needle_mixed":
        return _engine.needle(n, D, MIXED, angles, wl, [1.7 + 0.01j] * len(wl), [0.0, 30.0, 200.0])
    if method == "anisotropic":
        p = np.repeat(n[:, :, None], 3, axis=2)
        p[:, 1, 2] += 0.1
        p[:, 3, 1] += 0.05
        p[:, 3, 2] += 0.12
        return _engine.aniso_jones(p, KINDS, EULER, D, angles, [0.0, 35.0], wl)
    if method == "anisotropic_mixed":
        p = np.repeat(n[:, :, None], 3, axis=2)
        p[:, 1, 2] += 0.1
        d = list(D)
        d[2] = 1e5  # a thick isotropic layer flagged incoherent
        return _engine.aniso_mueller(p, [0, 1, 0, 0, 0, 0], EULER[:3] + [30, 60, 0] + [0] * 12, d,
                                     MIXED, angles, [0.0, 35.0], wl)
    return _engine.field(n, D, angles, wl, DEPTHS)


def serial(method, n, wl, angles):
    """Every point evaluated alone: a 1 x 1 grid per call."""
    out = {}
    for i in range(len(wl)):
        for j in range(len(angles)):
            r = call(method, n[i : i + 1], wl[i : i + 1], angles[j : j + 1])
            for k, v in r.items():
                shape = (len(wl), len(angles), *v.shape[2:])
                out.setdefault(k, np.empty(shape, v.dtype))[i, j] = v[0, 0]
    return out


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("W, A", GRIDS[:3])
def test_schemes_equal_pointwise_solution(method, W, A):
    n, wl, angles = grid(W, A)
    assert_same(call(method, n, wl, angles), serial(method, n, wl, angles))


_CHILD = """
import json, sys, numpy as np, filmstack
sys.path[:0] = {paths!r}
from test_parallel import grid, call, METHODS
out = {{}}
for method in METHODS:
    for W, A in {grids!r}:
        n, wl, angles = grid(W, A)
        r = call(method, n, wl, angles)
        out[f"{{method}}-{{W}}x{{A}}"] = {{k: v.tobytes().hex() for k, v in r.items()}}
json.dump(out, sys.stdout)
"""


def run_child(threads):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(filmstack.__file__), env.get("PYTHONPATH", "")]
    )
    here = os.path.dirname(os.path.abspath(__file__))
    code = _CHILD.format(paths=[here, os.path.dirname(here)], grids=GRIDS)
    proc = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_thread_counts_give_identical_bits():
    one = run_child(1)
    assert one == run_child(2)
    assert one == run_child(None)


_FOREIGN = r"""
import ctypes, json, os, sys
sys.path[:0] = {paths!r}
import numpy as np
from test_parallel import grid, call, METHODS
from filmstack_tools import _engine, set_threads, threads, using_threads
import filmstack


def bits():
    out = {{}}
    for method in ("coherent", "incoherent", "absorption", "anisotropic"):
        n, wl, angles = grid(37, 61)
        out[method] = {{k: v.tobytes().hex() for k, v in call(method, n, wl, angles).items()}}
    return out


report = {{"default": threads(), "probe": _engine.probe_team(), "bits": bits()}}
if {torch!r}:
    import torch  # sets OpenMP's process-wide default to its own choice
    report["torch"] = [threads(), _engine.probe_team(), bits()]
ctypes.CDLL("libgomp.so.1").omp_set_num_threads(1)
report["foreign"] = [threads(), _engine.probe_team(), bits()]
with using_threads(1):
    report["one"] = [threads(), _engine.probe_team(), bits()]
report["restored"] = [threads(), _engine.probe_team()]
set_threads(2)
report["two"] = [threads(), _engine.probe_team(), bits()]
set_threads(None)
report["none"] = threads()
json.dump(report, sys.stdout)
"""


@pytest.mark.parametrize("with_torch", [False, True], ids=["ctypes", "torch"])
def test_other_libraries_do_not_change_the_thread_count(with_torch):
    """After importing PyTorch and after a foreign omp_set_num_threads(1), the
    kernels still run on every core the process may use (or OMP_NUM_THREADS),
    with the same bits; set_threads and using_threads change the count."""
    if with_torch:
        pytest.importorskip("torch")
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    here = os.path.dirname(os.path.abspath(__file__))
    code = _FOREIGN.format(paths=[here, os.path.dirname(here)], torch=with_torch)
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    r = json.loads(proc.stdout)
    cores = len(os.sched_getaffinity(0))
    assert r["default"] == r["probe"] == cores
    for key in (["torch"] if with_torch else []) + ["foreign"]:
        assert r[key][:2] == [cores, cores], key
        assert r[key][2] == r["bits"], key
    assert r["one"][:2] == [1, 1] and r["one"][2] == r["bits"]
    assert r["restored"] == [cores, cores]
    assert r["two"][:2] == [2, 2] and r["two"][2] == r["bits"]
    assert r["none"] == cores


def test_omp_num_threads_sets_the_default():
    env = dict(os.environ, OMP_NUM_THREADS="3")
    code = ("from filmstack_tools import _engine, threads; "
            "print(threads(), _engine.probe_team())")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["3", "3"]


@pytest.mark.parametrize("bad, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError),
                                        ("4", TypeError)])
def test_thread_counts_are_checked(bad, error):
    from filmstack_tools import set_threads, threads
    before = threads()
    with pytest.raises(error):
        set_threads(bad)
    assert threads() == before


def test_python_threads_share_one_core():
    core = filmstack.core()
    n, wl, angles = grid(40, 30)
    expected = core.calc_coherent(n, D, angles, wl)
    expected_inc = core.calc_incoherent(n, D, FLAGS, angles, wl)

    def body(k):
        for it in range(20):
            if (k + it) % 3 == 0:
                assert_same(core.calc_incoherent(n, D, FLAGS, angles, wl), expected_inc)
            elif (k + it) % 3 == 1:
                assert_same(core.calc_coherent(n, D, angles, wl), expected)
            else:
                with pytest.raises(ValueError, match="Angle out of range"):
                    core.calc_coherent(n, D, [0, 100], wl)

    run_at_barrier(body, threads=8, timeout=120)


def test_interpreter_runs_during_a_long_sweep():
    core = filmstack.core()
    n, wl, angles = grid(400, 400)
    started = threading.Event()

    def long_call():
        started.set()
        for _ in range(3):
            core.calc_coherent(n, D, angles, wl)

    t = threading.Thread(target=long_call)
    t.start()
    started.wait()
    ticks = 0
    while t.is_alive():
        ticks += 1
    t.join()
    # With the thread state held for the whole sweep this loop could not run.
    assert ticks > 1000


# ---- memory layout of n ------------------------------------------------------


def _peak_during(fn):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        fn()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


def test_complex128_is_read_in_place():
    core = filmstack.core()
    W, L = 4000, 100  # n is 6.4 MB; the outputs (one angle) 192 kB
    base = np.ones((2 * W, L), complex)
    base[:, 1:-1] = 1.5
    d = [0] + [10] * (L - 2) + [0]
    for n in (base[:W], base[::2]):  # contiguous, and a view that skips rows
        peak = _peak_during(lambda: core.calc_coherent(n, d, [0], np.full(W, 500.0)))
        assert peak < n.nbytes / 4, peak
    as_float = base[:W].real.copy()
    peak = _peak_during(lambda: core.calc_coherent(as_float, d, [0], np.full(W, 500.0)))
    assert peak >= as_float.nbytes * 2  # the converted complex copy


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(a.T).T,
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a[:, ::-1].copy()[:, ::-1],
        lambda a: a[::-1].copy()[::-1],
        lambda a: np.frombuffer(b"\0" + a.tobytes(), dtype=complex, offset=1).reshape(a.shape),
    ],
    ids=["fortran", "transposed", "column-step", "negative-columns", "negative-rows", "misaligned"],
)
def test_any_layout_gives_the_c_order_result(make):
    n, wl, angles = grid(7, 5)
    view = make(n)
    np.testing.assert_array_equal(view, n)
    assert_same(call("coherent", view, wl, angles), call("coherent", n, wl, angles))
    assert_same(call("incoherent", view, wl, angles), call("incoherent", n, wl, angles))
