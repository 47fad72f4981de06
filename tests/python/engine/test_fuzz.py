"""Property-based fuzzing of both methods and of the kernels inside the
stack: any input either gives arrays of the right form or one of the
documented exceptions."""

import atexit
import itertools
import pathlib
import re
import shutil
import tempfile

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import filmstack
from conftest import KEYS, TOL

FUZZ = settings(
    max_examples=300,
    derandomize=True,  # seeded: the same examples on every run
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
    database=None,
)

DOCUMENTED = {
    ValueError: [
        r"array has incorrect number of dimensions: \d+; expected 2",
        re.escape("Angle out of range: Absolute value of angle must be <= 90 degrees."),
        re.escape("Coherent system needs >= 2 layers."),
        "vector too long",
        re.escape("Incoherent system needs >= 2 incoherent layers."),
        "Cannot convert None to a character",
        "Cannot convert empty string to a character",
        re.escape("Character code point not in range(0x100)"),
        "Expected a character, but multi-character string found",
    ],
    RuntimeError: [
        re.escape("Dimension mismatch: n_matrix must match wavelengths and d-vector."),
        re.escape("Dimension mismatch in incoherent setup."),
    ],
    TypeError: [r"(?s)^calc_(in)?coherent\(\): incompatible function arguments"],
}

_MAPS = pathlib.Path(tempfile.mkdtemp(prefix="filmstack-fuzz-"))
atexit.register(shutil.rmtree, _MAPS, ignore_errors=True)
_COUNT = itertools.count()

special = st.sampled_from([np.nan, np.inf, -np.inf, 1e308, -1e308, 1e-308, 0.0, -0.0, 90.0, -90.0])
numbers = st.one_of(st.floats(-1e3, 1e3), special, st.integers(-5, 5))
dtypes = st.sampled_from(
    [np.bool_, np.int8, np.int64, np.float32, np.float64, np.complex64, np.complex128,
     np.dtype(">c16"), object]
)


@st.composite
def index_arrays(draw):
    ndim = draw(st.sampled_from([0, 1, 2, 2, 2, 2, 3]))
    shape = tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    re_ = draw(hnp.arrays(np.float64, shape, elements=numbers.map(float)))
    im = draw(hnp.arrays(np.float64, shape, elements=st.one_of(st.floats(-3, 3), special)))
    a = np.empty(shape, complex)
    a.real, a.imag = re_, im
    dtype = draw(dtypes)
    with np.errstate(all="ignore"):
        if dtype is object:
            a = np.array(a.tolist(), dtype=object) if a.ndim else np.array(complex(a), dtype=object)
        elif np.dtype(dtype).kind != "c":
            a = a.real.astype(dtype)
        else:
            a = a.astype(dtype)
    if a.ndim == 2:
        layout = draw(st.sampled_from(["c", "fortran", "transposed", "neg-rows", "neg-cols",
                                       "col-step", "row-step", "readonly", "memmap"]))
        if layout == "fortran":
            a = np.asfortranarray(a)
        elif layout == "transposed":
            a = np.ascontiguousarray(a.T).T
        elif layout == "neg-rows":
            a = a[::-1]
        elif layout == "neg-cols":
            a = a[:, ::-1]
        elif layout == "col-step":
            a = np.repeat(a, 2, axis=1)[:, ::2]
        elif layout == "row-step":
            a = np.repeat(a, 2, axis=0)[::2]
        elif layout == "memmap" and a.dtype != object and a.size:
            m = np.memmap(_MAPS / f"n{next(_COUNT)}.bin", dtype=a.dtype, mode="w+", shape=a.shape)
            m[...] = a
            a = m
        elif layout == "readonly":
            a = a.copy()
            a.flags.writeable = False
    return a


def vectors(min_size=0, max_size=5):
    seq = st.lists(numbers, min_size=min_size, max_size=max_size)
    return st.one_of(seq, seq.map(tuple), seq.map(lambda v: np.array(v, dtype=float)))


flags = st.lists(
    st.sampled_from(["i", "c", "I", "x", "i", "i", b"i", "", "ab", None, 1, "\u20ac", "\u00e9"]),
    max_size=5,
)


def check(call):
    try:
        res = call()
    except tuple(DOCUMENTED) as exc:
        patterns = DOCUMENTED[type(exc)]
        assert any(re.match(p, str(exc)) for p in patterns), (type(exc), str(exc))
        return None
    assert tuple(res) == KEYS
    return res


def check_form(res, W, A):
    for arr in res.values():
        assert arr.dtype == np.float64 and arr.shape == (W, A) and arr.flags.c_contiguous


@FUZZ
@given(n=index_arrays(), d=vectors(), angles=vectors(), wl=vectors())
def test_coherent_any_input(n, d, angles, wl):
    res = check(lambda: filmstack.core().calc_coherent(n, d, angles, wl))
    if res is not None:
        check_form(res, len(wl), len(angles))


@FUZZ
@given(n=index_arrays(), d=vectors(), c=flags, angles=vectors(), wl=vectors())
def test_incoherent_any_input(n, d, c, angles, wl):
    res = check(lambda: filmstack.core().calc_incoherent(n, d, c, angles, wl))
    if res is not None:
        check_form(res, len(wl), len(angles))


# ---- physical inputs -------------------------------------------------------------------

PHYS = settings(FUZZ, max_examples=200)


@st.composite
def physical_stacks(draw, mixed=False, lossy_exit_only=False):
    L = draw(st.integers(2, 8))
    W = draw(st.integers(1, 4))
    A = draw(st.integers(1, 4))
    n0 = draw(st.floats(1.0, 1.8))
    wl = draw(st.lists(st.floats(200.0, 2000.0), min_size=W, max_size=W))
    angles = draw(st.lists(st.floats(-89.9, 89.9), min_size=A, max_size=A))
    c = ["i"] + [draw(st.sampled_from("ic")) for _ in range(L - 2)] + ["i"] if mixed else None
    n = np.empty((W, L), complex)
    d = [0.0]
    for k in range(L):
        incoherent = mixed and c[k] == "i"
        for i in range(W):
            if k == 0:
                n[i, k] = n0
            elif incoherent:
                # Thick layers carry propagating waves: Re n >= n0, weak loss.
                n[i, k] = complex(draw(st.floats(n0, 3.5)), draw(st.floats(0.0, 1e-4)))
            elif lossy_exit_only and k < L - 1:
                n[i, k] = draw(st.floats(0.2, 4.0))
            else:
                n[i, k] = complex(draw(st.floats(0.05, 4.0)), draw(st.floats(0.0, 5.0)))
        if 0 < k < L - 1:
            lo = 2e4 if incoherent else 0.1
            d.append(draw(st.floats(lo, lo * 50 if incoherent else 2e3)))
    d.append(0.0)
    return n, d, c, angles, wl


def check_physical(res, energy_equal=False):
    for k in KEYS:
        assert np.isfinite(res[k]).all(), k
        assert (res[k] >= -1e-12).all() and (res[k] <= 1 + 1e-12).all(), k
    for pol in "sp":
        total = res[f"R_{pol}"] + res[f"T_{pol}"]
        assert (total <= 1 + 1e-9).all(), total
        if energy_equal:
            np.testing.assert_allclose(total, 1.0, atol=TOL["energy"])


@PHYS
@given(physical_stacks())
def test_coherent_physical_outputs(stack):
    n, d, _, angles, wl = stack
    check_physical(filmstack.core().calc_coherent(n, d, angles, wl))


@PHYS
@given(physical_stacks(mixed=True))
def test_incoherent_physical_outputs(stack):
    n, d, c, angles, wl = stack
    check_physical(filmstack.core().calc_incoherent(n, d, c, angles, wl))


@PHYS
@given(physical_stacks(lossy_exit_only=True))
def test_only_exit_absorbs_conserves_energy(stack):
    n, d, _, angles, wl = stack
    check_physical(filmstack.core().calc_coherent(n, d, angles, wl), energy_equal=True)


# ---- the kernels inside the stack ------------------------------------------------------

from filmstack_tools import _engine  # noqa: E402

ENGINE_DOCUMENTED = {
    **DOCUMENTED,
    ValueError: [*DOCUMENTED[ValueError], r"Depths must be finite: z\[\d+\]",
                 r"Field profile needs finite thicknesses >= 0: layer \d+",
                 r"Needle depths must lie in coherent films: z\[\d+\]",
                 r"Needle derivatives need finite thicknesses >= 0: layer \d+",
                 r"n_needle needs one index per wavelength"],
    IndexError: [r"layer -?\d+ is out of range for a stack of \d+ layers"],
    TypeError: [r"(?s)^(amplitudes|ellipsometry|absorption|field|gradient|index_gradient|needle)"
                r"\(\): incompatible function arguments"],
}
ENGINE_KEYS = {
    "amplitudes": {"r_s": 2, "r_p": 2, "t_s": 2, "t_p": 2},
    "ellipsometry": {"psi": 2, "delta": 2, "rho": 2, "eps": 2},
    "absorption": {"A_s": 3, "A_p": 3, "A_avg": 3, **{k: 2 for k in KEYS}},
    "field": {"E2_s": 3, "E2_p": 3, "absorbed_s": 3, "absorbed_p": 3},
    "gradient": {**{k: 3 for k in ("dR_s", "dR_p", "dT_s", "dT_p", "dr_s", "dr_p", "dt_s", "dt_p")},
                 **{k: 2 for k in KEYS}},
    "gradient_mixed": {**{k: 3 for k in ("dR_s", "dR_p", "dT_s", "dT_p")}, **{k: 2 for k in KEYS}},
    "index_gradient": {**{f"d{q}_d{p}": 2 for q in ("R_s", "R_p", "T_s", "T_p") for p in "nk"},
                       **{k: 2 for k in ("dr_s_dn", "dr_p_dn", "dt_s_dn", "dt_p_dn")},
                       **{k: 2 for k in KEYS}},
    "index_gradient_mixed": {**{f"d{q}_d{p}": 2 for q in ("R_s", "R_p", "T_s", "T_p")
                                for p in "nk"}, **{k: 2 for k in KEYS}},
    "needle": {**{k: 3 for k in ("dR_s", "dR_p", "dT_s", "dT_p")}, **{k: 2 for k in KEYS}},
}


def check_engine(name, call, W, A, third):
    try:
        res = call()
    except tuple(ENGINE_DOCUMENTED) as exc:
        patterns = ENGINE_DOCUMENTED[type(exc)]
        assert any(re.match(p, str(exc)) for p in patterns), (type(exc), str(exc))
        return
    keys = {k: v.ndim for k, v in res.items()}
    assert keys in (ENGINE_KEYS[name], ENGINE_KEYS.get(name + "_mixed")), keys
    for arr in res.values():
        assert arr.flags.c_contiguous and arr.dtype in (np.float64, np.complex128)
        assert arr.shape == ((W, A) if arr.ndim == 2 else (W, A, third()))


ENGINE_FUZZ = settings(FUZZ, max_examples=150)


@ENGINE_FUZZ
@given(n=index_arrays(), d=vectors(), angles=vectors(), wl=vectors(), z=vectors(),
       name=st.sampled_from(["amplitudes", "ellipsometry", "field"]))
def test_engine_coherent_any_input(n, d, angles, wl, z, name):
    fn = getattr(_engine, name)
    args = (n, d, angles, wl, z) if name == "field" else (n, d, angles, wl)
    check_engine(name, lambda: fn(*args), len(wl), len(angles), lambda: len(z))


@ENGINE_FUZZ
@given(n=index_arrays(), d=vectors(), c=st.one_of(st.none(), flags), angles=vectors(), wl=vectors())
def test_engine_absorption_any_input(n, d, c, angles, wl):
    check_engine("absorption", lambda: _engine.absorption(n, d, c, angles, wl), len(wl),
                 len(angles), lambda: len(d))


@ENGINE_FUZZ
@given(n=index_arrays(), d=vectors(), c=st.one_of(st.none(), flags), angles=vectors(), wl=vectors())
def test_engine_gradient_any_input(n, d, c, angles, wl):
    check_engine("gradient", lambda: _engine.gradient(n, d, c, angles, wl), len(wl), len(angles),
                 lambda: len(d))


@ENGINE_FUZZ
@given(n=index_arrays(), d=vectors(), c=st.one_of(st.none(), flags), angles=vectors(), wl=vectors(),
       layer=st.integers(-2, 6))
def test_engine_index_gradient_any_input(n, d, c, angles, wl, layer):
    check_engine("index_gradient", lambda: _engine.index_gradient(n, d, c, angles, wl, layer),
                 len(wl), len(angles), lambda: 0)


@ENGINE_FUZZ
@given(n=index_arrays(), d=vectors(), c=st.one_of(st.none(), flags), angles=vectors(), wl=vectors(),
       nn=st.lists(st.complex_numbers(allow_nan=True, allow_infinity=True), max_size=4),
       z=vectors())
def test_engine_needle_any_input(n, d, c, angles, wl, nn, z):
    check_engine("needle", lambda: _engine.needle(n, d, c, angles, wl, nn, z), len(wl),
                 len(angles), lambda: len(z))


@PHYS
@given(stack=st.one_of(physical_stacks(), physical_stacks(mixed=True)))
def test_engine_physical_absorption_is_bounded_and_closes(stack):
    n, d, c, angles, wl = stack
    res = _engine.absorption(n, d, c, angles, wl)
    for pol in ("s", "p"):
        A = res[f"A_{pol}"]
        assert np.isfinite(A).all() and A.min() > -1e-9 and A.max() < 1 + 1e-9
        total = res[f"R_{pol}"] + res[f"T_{pol}"] + A.sum(axis=-1)
        assert np.abs(total - 1).max() < 1e-9
