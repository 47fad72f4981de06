"""Asking for fewer outputs and writing them into the caller's arrays
(``quantities=`` and ``out=``), and the result memory the modules keep for
repeated sweeps."""

import threading

import numpy as np
import pytest

from conftest import KEYS, filmstack
from filmstack_tools import (Constant, Graded, Layer, Stack, Uniaxial, _engine, batch,
                             batch_absorption, batch_amplitudes, lookup)

WL = np.linspace(420.0, 780.0, 9)
ANG = np.array([0.0, 35.0, 70.0])


def _films(mixed=False, aniso=False, graded=False):
    H = Constant(2.3 + 0.004j, name="H")
    L = Constant(1.46, name="L")
    layers = [Layer(H, 60.0), Layer(L, 95.0), Layer(H, 40.0)]
    if aniso:
        layers.insert(1, Layer(Uniaxial(1.55, 1.66, 40.0, 25.0), 210.0))
    if graded:
        layers.insert(0, Layer(Graded(H, L, "linear"), 120.0))
    if mixed:
        layers.append(Layer(Constant(1.52, name="glass"), 2e5, coherent=False))
    return Stack(lookup("air"), layers, Constant(1.5, name="sub"))


def _same(got, ref, keys):
    assert sorted(got) == sorted(keys)
    for k in keys:
        assert got[k].shape == ref[k].shape and np.array_equal(got[k], ref[k], equal_nan=True), k


# (route, full result, result with quantities/out, outputs asked for,
# shapes of the arrays handed in)
def _routes():
    W, A = WL.size, ANG.size
    n = np.array([[1.0, 1.38, 2.1 + 0.02j, 1.52]] * W)
    d = np.array([[0, 90.0, 50, 0], [0, 110.0, 30, 0]])
    z = np.linspace(-20.0, 260.0, 13)
    coherent, mixed = _films(), _films(mixed=True)
    aniso, aniso_mixed = _films(aniso=True), _films(aniso=True, mixed=True)
    graded = _films(graded=True)
    return [
        ("batch", lambda **kw: batch(n, d, ANG, WL, **kw), ["R_avg", "T_p"], (2, W, A)),
        ("batch mixed", lambda **kw: batch(n, d, ANG, WL, c="icci", **kw), ["T_s"], (2, W, A)),
        ("batch_absorption", lambda **kw: batch_absorption(n, d, ANG, WL, **kw), ["A_avg", "R_s"],
         {"A_avg": (2, W, A, 4), "R_s": (2, W, A)}),
        ("sweep", lambda **kw: coherent.sweep(WL, ANG, **kw).arrays, ["R_p", "T_p"], (W, A)),
        ("sweep in chunks", lambda **kw: coherent.sweep(WL, ANG, chunk=4, **kw).arrays,
         ["R_avg"], (W, A)),
        ("sweep mixed", lambda **kw: mixed.sweep(WL, ANG, **kw).arrays, ["T_avg", "R_avg"],
         (W, A)),
        ("sweep 4x4", lambda **kw: aniso.sweep(WL, ANG, **kw).arrays, ["R_s"], (W, A)),
        ("sweep 4x4 mixed", lambda **kw: aniso_mixed.sweep(WL, ANG, **kw).arrays, ["T_p"],
         (W, A)),
        ("jones", lambda **kw: aniso.jones(WL, ANG, [0.0, 30.0], **kw).arrays, ["r_sp", "R_avg"],
         {"r_sp": (W, A, 2), "R_avg": (W, A, 2)}),
        ("mueller", lambda **kw: aniso.mueller(WL, ANG, **kw).arrays, ["M_T"], (W, A, 4, 4)),
        ("mueller mixed", lambda **kw: aniso_mixed.mueller(WL, ANG, **kw).arrays, ["M_R"],
         (W, A, 4, 4)),
        ("absorption", lambda **kw: coherent.absorption(WL, ANG, **kw).arrays, ["A_p", "T_s"],
         {"A_p": (W, A, 5), "T_s": (W, A)}),
        ("absorption mixed", lambda **kw: mixed.absorption(WL, ANG, **kw).arrays, ["A_avg"],
         (W, A, 6)),
        ("absorption graded", lambda **kw: graded.absorption(WL, ANG, **kw).arrays,
         ["A_s", "R_avg"], {"A_s": (W, A, 6), "R_avg": (W, A)}),
        ("field", lambda **kw: coherent.field(WL, ANG, z, **kw).arrays, ["E2_p"], (W, A, z.size)),
        ("amplitudes", lambda **kw: coherent.amplitudes(WL, ANG, **kw).arrays, ["r_p", "t_s"],
         (W, A)),
        ("batch_amplitudes", lambda **kw: batch_amplitudes(n, d, ANG, WL, **kw), ["t_p"],
         (2, W, A)),
    ]


def _derived(keys):
    """The absorptances a SweepResult adds where R and T are both there."""
    out = list(keys)
    for pol in ("avg", "s", "p"):
        if f"R_{pol}" in keys and f"T_{pol}" in keys:
            out.append(f"A_{pol}")
    return out


@pytest.mark.parametrize("name, call, keys, shape", _routes(), ids=[r[0] for r in _routes()])
def test_fewer_outputs_into_given_arrays_are_the_full_results(name, call, keys, shape):
    full = call()
    expect = _derived(keys) if name.startswith("sweep") else keys
    _same(call(quantities=keys), full, expect)
    # Every asked-for output into a caller's array: the very arrays come
    # back, holding the full call's bits (twice, so a reused buffer is
    # overwritten, not added to).
    given = {k: np.full(shape[k] if isinstance(shape, dict) else shape, np.nan,
                        dtype=full[k].dtype) for k in keys}
    for _ in range(2):
        got = call(quantities=keys, out=given)
        for k in keys:
            assert got[k] is given[k], k
        _same(got, full, expect)
    # An output handed in without `quantities` is written there; the others
    # come new.
    first = keys[0]
    mine = np.empty_like(given[first])
    got = call(out={first: mine})
    assert got[first] is mine
    _same(got, full, list(full))


def test_refusals_name_the_output_and_compute_nothing():
    n = np.array([[1.0, 1.38, 1.52]] * 2)
    d = np.array([[0, 90.0, 0]])
    good = np.zeros((1, 2, 3))
    readonly = np.zeros((1, 2, 3))
    readonly.flags.writeable = False
    cases = [
        (dict(quantities=["R_x"]), "unknown output 'R_x'"),
        (dict(quantities=["R_s"], out={"T_s": good}), "'T_s' is not among the quantities"),
        (dict(out={"R_s": np.zeros((1, 3, 2))}), r"shape \(1, 2, 3\): got float64 \(1, 3, 2\)"),
        (dict(out={"R_s": np.zeros((1, 2, 3), np.float32)}), "got float32"),
        (dict(out={"R_s": np.zeros((3, 2, 1)).T}), "not C-ordered"),
        (dict(out={"R_s": readonly}), "read-only"),
        (dict(out={"R_s": [[[0.0] * 3] * 2]}), "got list"),
        (dict(out={"R_s": good, "R_p": good[:, :, :]}), "shares memory with another output"),
        (dict(out="R_s"), "out must be a mapping"),
    ]
    for kwargs, message in cases:
        sentinel = {k: (v.copy() if isinstance(v, np.ndarray) else v)
                    for k, v in kwargs.get("out", {}).items()} if isinstance(kwargs.get("out"), dict) else {}
        with pytest.raises(ValueError, match=message):
            batch(n, d, [0.0, 10.0, 20.0], [500.0, 600.0], **kwargs)
        for k, v in sentinel.items():
            assert np.array_equal(kwargs["out"][k], v)  # nothing written
    # An output array over the memory of an input: the kernel would read what
    # it writes.
    nc = np.array([[1.0, 1.38, 1.52, 1.4], [1.0, 1.38, 1.52, 1.4]], dtype=complex)
    alias = nc.view(np.float64).reshape(1, 2, 8)
    with pytest.raises(ValueError, match="shares memory with n"):
        batch(nc, np.array([[0, 90.0, 80.0, 0]]), list(range(8)), [500.0, 600.0],
              out={"R_s": alias})
    with pytest.raises(ValueError, match="unknown output 'A_avg'"):
        _films().sweep(WL, ANG, quantities=["A_avg"])


def _mirror(W, A):
    n = np.empty((W, 12), complex)
    n[:, 0], n[:, -1] = 1.0, 1.52
    n[:, 1:-1:2], n[:, 2:-1:2] = 2.35, 1.46
    d = [0.0] + [58.5 if k % 2 == 0 else 94.2 for k in range(10)] + [0.0]
    return n, d, list(np.linspace(0.0, 80.0, A)), list(np.linspace(400.0, 800.0, W))


def test_result_memory_is_reused_only_once_freed():
    """Large results come from blocks the module keeps: a freed result's
    block serves the next call of its size, but never while an array still
    holds it."""
    core = filmstack.core()
    n, d, ang, wl = _mirror(40, 30)  # 9.6 kB per array: below the block size
    n2, d2, ang2, wl2 = _mirror(500, 400)  # 1.6 MB per array: blocks
    ref = core.calc_coherent(n2, d2, ang2, wl2)
    ref = {k: v.copy() for k, v in ref.items()}
    kept = []
    seen = set()
    for k in range(6):
        res = core.calc_coherent(n2, d2, ang2, wl2)
        seen |= {v.ctypes.data for v in res.values()}
        if k % 2 == 0:
            kept.append(res)  # alive: its blocks must not be handed out again
        core.calc_coherent(n, d, ang, wl)
    for res in kept:
        for key in KEYS:
            assert np.array_equal(res[key], ref[key]), key
    # Three results were freed and their blocks reused: 6 calls of six
    # arrays took fewer than 36 distinct blocks, and the live ones are apart.
    assert len(seen) < 36
    live = [v.ctypes.data for res in kept for v in res.values()]
    assert len(set(live)) == len(live)


def test_kept_memory_is_capped_and_released():
    n = np.array([[1.0, 1.38, 1.52]] * 1000)
    d = np.array([[0, 90.0, 0]])
    _engine.release_memory()
    res = batch(n, d, np.linspace(0, 80, 300), np.linspace(400, 800, 1000))
    assert _engine.kept_memory() == 0
    del res  # six 2.4 MB arrays: six 4 MiB blocks kept
    assert _engine.kept_memory() == 6 * (4 << 20)
    assert _engine.release_memory() == 6 * (4 << 20)
    assert _engine.kept_memory() == 0


def test_threads_sharing_the_kept_memory_get_their_own_results():
    """Threads sweeping and freeing at once (on the free-threaded build
    truly at once) each get their own blocks and their own bits."""
    core = filmstack.core()
    grids = [_mirror(500, 300), _mirror(450, 320)]
    refs = [core.calc_coherent(*g) for g in grids]
    failures = []

    def work(k):
        for j in range(8):
            g = (k + j) % 2
            res = core.calc_coherent(*grids[g])
            if not all(np.array_equal(res[key], refs[g][key]) for key in KEYS):
                failures.append((k, j))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
