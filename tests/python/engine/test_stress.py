"""Concurrency, leaks and exhaustion: many callers, many failures, no memory."""

import gc
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import filmstack
from conftest import assert_same, run_at_barrier

N = np.array([[1.0, 2.3 + 0.01j, 1.45, 1.52 + 1e-6j, 1.0]] * 6, complex)
D = [0.0, 60.0, 95.0, 1e6, 0.0]
C = ["i", "c", "c", "i", "i"]
ANG = [0.0, 20.0, 40.0, 60.0, 80.0, 89.0, -10.0]
WL = [400.0, 450.0, 500.0, 550.0, 600.0, 650.0]

# Calls by kind: (callable(core, n), expected exception or None).
CALLS = [
    (lambda core, n: core.calc_coherent(n, D, ANG, WL), None),
    (lambda core, n: core.calc_incoherent(n, D, C, ANG, WL), None),
    (lambda core, n: core.calc_coherent(n, D, ANG[:2], WL), None),  # W > A
    (lambda core, n: core.calc_incoherent(n[:1], D, C, ANG, WL[:1]), None),  # W < A
    (lambda core, n: core.calc_coherent(n, D, [95.0], WL), (ValueError, "Angle out of range")),
    (lambda core, n: core.calc_incoherent(n, D, C[:3], ANG, WL), (RuntimeError, "Dimension")),
    (lambda core, n: core.calc_incoherent(n, D, ["c"] * 5, ANG, WL), (ValueError, "vector too long")),
    (lambda core, n: core.calc_coherent(n, "x", ANG, WL), (TypeError, "incompatible")),
]


def run(kind, core, n):
    fn, expected = CALLS[kind]
    if expected is None:
        return fn(core, n)
    with pytest.raises(expected[0], match=expected[1]):
        fn(core, n)
    return None


def test_sixteen_threads_at_a_barrier():
    shared_core = filmstack.core()
    serial = [run(k, shared_core, N) for k in range(len(CALLS))]
    # Half the threads share one core and one index matrix, half own theirs.
    cores = [shared_core if t % 2 else filmstack.core() for t in range(16)]
    inputs = [N if t % 4 < 2 else N.copy() for t in range(16)]

    def body(t):
        for it in range(240):
            kind = (t * 7 + it) % len(CALLS)
            got = run(kind, cores[t], inputs[t])
            if got is not None:
                assert_same(got, serial[kind])

    run_at_barrier(body, threads=16, timeout=300)


SANITIZED = os.environ.get("FILMSTACK_SANITIZED") == "1"


def _rss_kb():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


LEAK_CALLS = [
    lambda core, n, d, a, w: core.calc_coherent(n, d, a, w),
    lambda core, n, d, a, w: core.calc_incoherent(n, d, C, a, w),
    lambda core, n, d, a, w: core.calc_coherent(n, d, a, w + ["x"]),  # conversion
    lambda core, n, d, a, w: core.calc_coherent(n, d[:-1], a, w),  # shape
    lambda core, n, d, a, w: core.calc_incoherent(n, d, C, a + [91.0], w),  # angle
    lambda core, n, d, a, w: core.calc_coherent(n[:, :1], d[:1], a, w),  # solver
]


def test_ten_thousand_calls_leave_nothing_behind():
    core = filmstack.core()
    n, d, a, w = N.copy(), list(D), list(ANG), list(WL)
    refs = [sys.getrefcount(x) for x in (n, d, a, w)]

    def burst(count):
        for i in range(count):
            try:
                LEAK_CALLS[i % len(LEAK_CALLS)](core, n, d, a, w)
            except (TypeError, ValueError, RuntimeError):
                pass

    assert_nothing_left(burst, warm=2000, calls=10000)
    assert [sys.getrefcount(x) for x in (n, d, a, w)] == refs


def assert_nothing_left(burst, warm, calls):
    """burst(count) makes count calls: after `warm` of them (caches and
    allocator pools), `calls` more leave no Python allocations (64 kB) and,
    unsanitized, no resident memory (4 MB) behind."""
    burst(warm)
    gc.collect()
    rss0 = _rss_kb()
    tracemalloc.start()
    snap0 = tracemalloc.take_snapshot()
    burst(calls)
    gc.collect()
    snap1 = tracemalloc.take_snapshot()
    tracemalloc.stop()
    growth = sum(s.size_diff for s in snap1.compare_to(snap0, "filename"))
    assert growth < 64 * 1024, growth
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory
        assert _rss_kb() - rss0 < 4 * 1024


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory defeats an address-space limit")
def test_output_allocation_failure_raises_memory_error():
    code = textwrap.dedent(
        """
        import resource, numpy as np, filmstack
        core = filmstack.core()
        W, A = 10_000_000, 8
        row = np.array([[1.0, 1.38, 1.52]], complex)
        n = np.broadcast_to(row, (W, 3))          # read in place: no copy of n
        wl = [550.0] * W
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 1_000_000_000,) * 2)
        try:
            core.calc_coherent(n, [0, 100, 0], [0.0] * A, wl)   # 6 x 640 MB of output
        except MemoryError:
            print("MemoryError")
        r = core.calc_coherent(row, [0, 100, 0], [0.0, 30.0], [550.0])
        print(r["R_avg"].shape, float(r["T_avg"][0, 0]) > 0.9)
        """
    )
    env = dict(os.environ, OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["MemoryError", "(1, 2) True"], proc.stdout


# ---- the kernels inside the stack ------------------------------------------------------

from filmstack_tools import _engine  # noqa: E402

Z = [-50.0, 0.0, 30.0, 200.0, 1e6 + 10.0]
ENGINE_CALLS = [
    (lambda n: _engine.amplitudes(n, D, ANG, WL), None),
    (lambda n: _engine.ellipsometry(n, D, ANG[:2], WL), None),
    (lambda n: _engine.absorption(n, D, C, ANG, WL), None),
    (lambda n: _engine.absorption(n, D, None, ANG, WL), None),
    (lambda n: _engine.field(n[:1], D, ANG, WL[:1], Z), None),
    (lambda n: _engine.field(n, D, ANG, WL, [np.nan]), (ValueError, "Depths must be finite")),
    (lambda n: _engine.absorption(n, D, ["c"] * 5, ANG, WL), (ValueError, "vector too long")),
    (lambda n: _engine.amplitudes(n, D, [95.0], WL), (ValueError, "Angle out of range")),
    (lambda n: _engine.absorption(n, D, C[:2], ANG, WL), (RuntimeError, "Dimension")),
]


def run_engine(kind, n):
    fn, expected = ENGINE_CALLS[kind]
    if expected is None:
        return fn(n)
    with pytest.raises(expected[0], match=expected[1]):
        fn(n)
    return None


def test_engine_threads_at_a_barrier():
    serial = [run_engine(k, N) for k in range(len(ENGINE_CALLS))]
    inputs = [N if t % 2 else N.copy() for t in range(16)]

    def body(t):
        for it in range(120):
            kind = (t * 5 + it) % len(ENGINE_CALLS)
            got = run_engine(kind, inputs[t])
            if got is not None:
                assert_same(got, serial[kind])

    run_at_barrier(body, threads=16, timeout=300)


def test_engine_calls_leave_nothing_behind():
    n, d, a, w = N.copy(), list(D), list(ANG), list(WL)
    refs = [sys.getrefcount(x) for x in (n, d, a, w)]
    calls = [
        lambda: _engine.absorption(n, d, C, a, w),
        lambda: _engine.field(n, d, a, w, Z),
        lambda: _engine.amplitudes(n, d, a, w + ["x"]),  # conversion
        lambda: _engine.ellipsometry(n, d[:-1], a, w),  # shape
        lambda: _engine.field(n, d, a, w, [np.inf]),  # depths
        lambda: _engine.absorption(n, d, ["i"] + ["c"] * 4, a, w),  # solver
    ]

    def burst(count):
        for i in range(count):
            try:
                calls[i % len(calls)]()
            except (TypeError, ValueError, RuntimeError):
                pass

    assert_nothing_left(burst, warm=1000, calls=6000)
    assert [sys.getrefcount(x) for x in (n, d, a, w)] == refs
