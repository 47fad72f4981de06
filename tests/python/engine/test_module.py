"""The module's Python surface: attributes, classes, docstrings, conversions."""

import importlib
import sys

import numpy as np
import pytest

import filmstack
from conftest import KEYS

SEQ = "collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]"
ARR = "typing.Annotated[numpy.typing.ArrayLike, numpy.complex128]"


def test_module_attributes():
    assert filmstack.__doc__ == (
        "Ultra-fast TMM module: Zero-copy pointer integration and OpenMP loop fusion"
    )
    assert filmstack.__version__ == "0.1.0"
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(filmstack)) - standard == {"__version__", "result", "core"}
    assert [k for k in vars(filmstack) if k in {"__version__", "result", "core"}] == [
        "__version__",
        "result",
        "core",
    ]


def test_reimport_returns_same_module():
    mod = sys.modules.pop("filmstack")
    try:
        again = importlib.import_module("filmstack")
        assert again is mod
        assert again.core is mod.core
    finally:
        sys.modules["filmstack"] = mod


def test_result_class():
    cls = filmstack.result
    assert cls.__module__ == "filmstack" and cls.__qualname__ == "result"
    assert cls.__doc__ is None
    props = [k for k, v in vars(cls).items() if isinstance(v, property)]
    assert props == ["R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p"]
    assert all(vars(cls)[k].__doc__ == "" for k in props)
    with pytest.raises(TypeError, match=r"filmstack\.result: No constructor defined!$"):
        cls()


def test_core_class(core):
    assert filmstack.core.__module__ == "filmstack"
    assert filmstack.core.__qualname__ == "core"
    assert core.version == "0.1.0"
    assert isinstance(filmstack.core.version, property)
    assert filmstack.core.version.__doc__ == ""
    with pytest.raises(AttributeError):
        core.version = "1"
    with pytest.raises(AttributeError):
        del core.version
    with pytest.raises(AttributeError):
        core.anything = 1
    with pytest.raises(TypeError):
        filmstack.core(1)
    assert filmstack.core.__init__.__doc__ == "__init__(self: filmstack.core) -> None\n"


def test_method_docstrings():
    assert filmstack.core.calc_coherent.__doc__ == (
        f"calc_coherent(self: filmstack.core, n: {ARR}, d: {SEQ}, angles: {SEQ}, "
        f"wavelengths: {SEQ}) -> dict\n"
    )
    assert filmstack.core.calc_incoherent.__doc__ == (
        f"calc_incoherent(self: filmstack.core, n: {ARR}, d: {SEQ}, "
        f"c: collections.abc.Sequence[str], angles: {SEQ}, wavelengths: {SEQ}) -> dict\n"
    )


def test_result_dictionary_form(core):
    n = np.array([[1, 1.38, 1.52]] * 4, dtype=complex)
    for res in (
        core.calc_coherent(n, [0, 100, 0], [0, 30, 60], [400, 500, 600, 700]),
        core.calc_incoherent(n, [0, 100, 0], ["i", "c", "i"], [0, 30, 60], [400, 500, 600, 700]),
    ):
        assert tuple(res) == KEYS
        for arr in res.values():
            assert arr.dtype == np.float64 and arr.shape == (4, 3)
            assert arr.flags.c_contiguous and arr.flags.owndata and arr.flags.writeable
        np.testing.assert_array_equal(res["R_avg"], (res["R_s"] + res["R_p"]) * 0.5)
        np.testing.assert_array_equal(res["T_avg"], (res["T_s"] + res["T_p"]) * 0.5)


def test_keyword_and_positional_calls_agree(core):
    n = np.array([[1, 2.0 + 0.1j, 1.5]] * 2)
    args = dict(n=n, d=[0, 80, 0], angles=[0, 45], wavelengths=[500, 600])
    pos = core.calc_coherent(n, [0, 80, 0], [0, 45], [500, 600])
    kw = core.calc_coherent(**dict(reversed(list(args.items()))))
    for k in pos:
        np.testing.assert_array_equal(pos[k], kw[k])
    inc_pos = core.calc_incoherent(n, [0, 80, 0], ["i", "c", "i"], [0, 45], [500, 600])
    inc_kw = core.calc_incoherent(
        wavelengths=[500, 600], c=["i", "c", "i"], angles=[0, 45], d=[0, 80, 0], n=n
    )
    for k in inc_pos:
        np.testing.assert_array_equal(inc_pos[k], inc_kw[k])


@pytest.mark.parametrize(
    "n",
    [
        [[1, 2]],  # nested list
        np.array([[1.0, 2.0]]),  # float64
        np.array([[1, 2]], dtype=np.float32),
        np.array([[1, 2]], dtype=np.int64),
        np.array([[1, 2]], dtype=">c16"),  # big-endian complex
    ],
    ids=["list", "float64", "float32", "int64", "big-endian"],
)
def test_n_conversions(core, n):
    ref = core.calc_coherent(np.array([[1, 2]], dtype=complex), [0, 0], [0, 30], [500])
    got = core.calc_coherent(n, [0, 0], [0, 30], [500])
    for k in ref:
        np.testing.assert_array_equal(got[k], ref[k])


@pytest.mark.parametrize(
    "seq",
    [(0.0, 0.0), range(2), (x for x in (0, 0)), np.zeros(2), [np.float32(0), np.int8(0)]],
    ids=["tuple", "range", "generator", "ndarray", "numpy-scalars"],
)
def test_sequence_conversions(core, seq):
    res = core.calc_coherent([[1, 1.5]], seq, [0], [500])
    assert res["R_s"][0, 0] == pytest.approx(0.04)


def test_float64_arrays_convert_as_the_sequences_they_are(core):
    # Contiguous, strided and reversed float64 arrays (copied directly), and
    # arrays of other types or shapes (read element by element), give what
    # the same values as a list give; a 2-D array is no sequence of floats.
    wl = np.linspace(400.0, 800.0, 9)
    n = np.tile(np.array([1.0, 2.1 + 0.1j, 1.5]), (9, 1))
    d = [0.0, 123.4, 0.0]
    angles = np.array([0.0, 10.0, 20.0, 30.0, 40.0, 50.0])
    ref = core.calc_coherent(n, d, angles.tolist(), wl.tolist())
    for a in (angles, angles[::1].copy(), np.repeat(angles, 2)[::2], angles.astype(np.float32),
              angles.astype(">f8")):
        got = core.calc_coherent(n, np.asarray(d), a, wl[::-1][::-1])
        want = (ref if a.dtype != np.float32 else
                core.calc_coherent(n, d, [float(x) for x in a], wl.tolist()))
        for k in ref:
            np.testing.assert_array_equal(got[k], want[k])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        core.calc_coherent(n, d, angles.reshape(2, 3), wl)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.calc_coherent([[1, 1.5]], "ab", [0], [500]),
        lambda c: c.calc_coherent([[1, 1.5]], [0, "x"], [0], [500]),
        lambda c: c.calc_coherent([[1, 1.5]], None, [0], [500]),
        lambda c: c.calc_coherent([[1, 1.5]], [0, 0], [0]),
        lambda c: c.calc_coherent([[1, 1.5]], [0, 0], [0], [500], 1),
        lambda c: c.calc_coherent([[1, 1.5]], [0, 0], [0], wavelength=[500]),
        lambda c: c.calc_coherent([[1, 1.5]], [0, 0], [0], [500], n=1),
        lambda c: c.calc_incoherent([[1, 1.5]], [0, 0], "ii", [0], [500]),
        lambda c: c.calc_incoherent([[1, 1.5]], [0, 0], ["i", 1], [0], [500]),
        lambda c: c.calc_incoherent([[1, 1.5]], [0, 0], None, [0], [500]),
        lambda c: filmstack.core.calc_coherent(object(), [[1, 1.5]], [0, 0], [0], [500]),
    ],
    ids=[
        "str-seq",
        "str-element",
        "none-d",
        "missing",
        "surplus",
        "misspelt",
        "twice",
        "flags-as-str",
        "flag-number",
        "none-c",
        "bad-self",
    ],
)
def test_argument_mismatch_is_type_error(core, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(core)


@pytest.mark.parametrize(
    "flag, message",
    [
        (None, "Cannot convert None to a character"),
        ("", "Cannot convert empty string to a character"),
        ("\u20ac", "Character code point not in range(0x100)"),
        ("ic", "Expected a character, but multi-character string found"),
    ],
)
def test_flag_element_faults(core, flag, message):
    with pytest.raises(ValueError) as err:
        core.calc_incoherent([[1, 1.5]], [0, 0], ["i", flag], [0], [500])
    assert str(err.value) == message


def test_flag_bytes_and_latin1(core):
    n = [[1, 1.5, 1]]
    ref = core.calc_incoherent(n, [0, 0, 0], ["i", "i", "i"], [10], [500])
    got = core.calc_incoherent(n, [0, 0, 0], [b"i", bytearray(b"i"), "i"], [10], [500])
    np.testing.assert_array_equal(ref["R_s"], got["R_s"])
    # U+00E9 is accepted as the byte 0xE9 and marks a coherent layer.
    e = core.calc_incoherent(n, [0, 50, 0], ["i", "\u00e9", "i"], [10], [500])
    c = core.calc_incoherent(n, [0, 50, 0], ["i", "c", "i"], [10], [500])
    np.testing.assert_array_equal(e["R_s"], c["R_s"])


def test_result_properties_read_write():
    # No Python constructor: reach an instance through pybind11's allocator.
    obj = filmstack.result.__new__(filmstack.result)
    obj.R_s = 0.25
    obj.T_p = 1  # int converts
    assert obj.R_s == 0.25 and isinstance(obj.T_p, float)
    with pytest.raises(TypeError):
        obj.R_s = "x"
    assert obj.R_s == 0.25


def _misaligned(a):
    """A copy of `a` whose data sit one byte off any alignment (as an array
    unpickled from a byte stream can be)."""
    a = np.ascontiguousarray(a)
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(buf.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_misaligned_arrays_give_the_aligned_results():
    """Every array argument may be unaligned (checked for undefined reads
    by the sanitizer run): the results are those of aligned copies."""
    from filmstack_tools import batch, batch_vjp

    n = np.tile(np.array([1.0, 2.35 + 0.01j, 1.46, 1.52]), (7, 1))
    d = np.array([0.0, 60.0, 95.0, 0.0])
    ang, wl = np.linspace(0.0, 80.0, 5), np.linspace(400.0, 700.0, 7)
    core = filmstack.core()
    want = core.calc_coherent(n, d, ang, wl)
    got = core.calc_coherent(_misaligned(n), _misaligned(d), _misaligned(ang), _misaligned(wl))
    for k in KEYS:
        np.testing.assert_array_equal(got[k], want[k])
    ds = np.stack([d, d * 1.1])
    want = batch(n, ds, ang, wl)
    got = batch(_misaligned(n), _misaligned(ds), _misaligned(ang), _misaligned(wl))
    for k in KEYS:
        np.testing.assert_array_equal(got[k], want[k])
    w = {k: np.ones((2, wl.size, ang.size)) for k in ("R_s", "R_p", "T_s", "T_p")}
    want = batch_vjp(n, ds, ang, wl, w)
    got = batch_vjp(_misaligned(n), _misaligned(ds), ang, wl,
                    {k: _misaligned(v) for k, v in w.items()})
    for k in ("value", "dd", "dn"):
        np.testing.assert_array_equal(got[k], want[k])
