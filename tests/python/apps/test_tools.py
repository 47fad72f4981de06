"""The front-end package: materials, stack files, sweeps and the command line."""

import os
import subprocess
import sys

import numpy as np
import pytest

import filmstack
from conftest import assert_same
from filmstack_tools import (
    Cauchy,
    Constant,
    Layer,
    MaterialError,
    Sellmeier,
    Stack,
    StackError,
    Tabulated,
    default_stack,
    load_stack,
    lookup,
    parse_stack,
)
from filmstack_tools.apps.sweep import main as cli_main


@pytest.mark.parametrize(
    "name, wavelength_nm, published, tol",
    [
        ("BK7", 587.56, 1.5168, 1e-4),  # n_d, SCHOTT catalogue
        ("BK7", 486.13, 1.5224, 1e-4),  # n_F
        ("fused_silica", 587.56, 1.4585, 1e-4),  # n_d
        ("sapphire", 587.56, 1.7682, 2e-4),  # n_o at the d line
        ("MgF2", 632.8, 1.3772, 5e-4),  # n_o, He-Ne line
        ("TiO2_rutile", 632.8, 2.584, 2e-3),  # rutile n_o
        ("air", 500.0, 1.0, 0.0),
    ],
)
def test_catalogue_against_published_values(name, wavelength_nm, published, tol):
    n = lookup(name).index([wavelength_nm])[0]
    assert n.imag == 0
    assert n.real == pytest.approx(published, abs=tol)


def test_dispersion_forms():
    wl = np.array([400.0, 800.0])
    c = Cauchy(1.5, 0.004, k=1e-3).index(wl)
    np.testing.assert_allclose(c.real, 1.5 + 0.004 / (wl / 1e3) ** 2)
    np.testing.assert_allclose(c.imag, 1e-3)
    s = Sellmeier(B=(1.0,), C=(0.01,)).index(wl)
    np.testing.assert_allclose(s.real**2, 1 + (wl / 1e3) ** 2 / ((wl / 1e3) ** 2 - 0.01))
    np.testing.assert_array_equal(Constant(1.5 + 0.1j).index(wl), 1.5 + 0.1j)
    with pytest.raises(MaterialError):
        Sellmeier(B=(1.0, 2.0), C=(0.1,))


def test_tabulated_csv(tmp_path):
    path = tmp_path / "film.csv"
    path.write_text("wavelength,n,k\n0.4,2.0,0.1\n0.6,2.2,0.0\n0.8,2.1\n")
    mat = Tabulated.from_csv(path, unit="um")
    got = mat.index([400, 500, 700, 800])
    np.testing.assert_allclose(got, [2.0 + 0.1j, 2.1 + 0.05j, 2.15, 2.1])
    with pytest.raises(MaterialError, match="extrapolation is refused"):
        mat.index([390.0])
    bad = tmp_path / "bad.csv"
    bad.write_text("400,2.0\n500,x\n")
    with pytest.raises(MaterialError, match=r"bad\.csv:2"):
        Tabulated.from_csv(bad)


STACK_TOML = """
[stack]
name = "test"
ambient = "air"
substrate = "BK7"

[materials.hi]
type = "cauchy"
A = 2.3
B = 0.02

[[layer]]
material = "hi"
thickness = "0.06 um"

[[layer]]
material = "MgF2"
thickness = 94
"""


def test_toml_stack_equals_hand_built_call():
    stack = parse_stack(STACK_TOML)
    wl = np.linspace(400, 800, 11)
    ang = np.array([0.0, 20.0, 70.0])
    lam = wl / 1e3
    n = np.stack(
        [
            np.ones_like(wl),
            2.3 + 0.02 / lam**2,
            lookup("MgF2").index(wl).real,
            lookup("BK7").index(wl).real,
        ],
        axis=1,
    ).astype(complex)
    want = filmstack.core().calc_coherent(n, [0, 60, 94, 0], ang, wl)
    got = stack.sweep(wl, ang)
    assert_same({k: got[k] for k in want}, want)
    np.testing.assert_allclose(got["A_avg"], 1 - got["R_avg"] - got["T_avg"])
    np.testing.assert_array_equal(got.wavelength_nm, wl)


def test_mixed_stack_uses_incoherent_method_and_chunks_are_identical():
    stack = default_stack()
    assert stack.mixed
    wl = np.linspace(380, 1000, 97)
    ang = np.linspace(0, 80, 9)
    n, d, c = stack.matrices(wl)
    assert c == ["i", "c", "i", "i"] and d[2] == 1e6
    want = filmstack.core().calc_incoherent(n, d, c, ang, wl)
    whole = stack.sweep(wl, ang)
    chunked = stack.sweep(wl, ang, chunk=10)
    assert_same({k: whole[k] for k in want}, want)
    assert_same(chunked.arrays, whole.arrays)


def test_layer_refuses_negative_thickness():
    with pytest.raises(StackError):
        Stack(lookup("air"), [Layer(lookup("BK7"), -1.0)], lookup("air"))


@pytest.mark.parametrize(
    "old, new, message",
    [
        ('"MgF2"', '"unobtainium"', r"<string>:17: \[layer\] field 'material' \(layer 2\): unknown material 'unobtainium'"),
        ("= 94", "= -94", r"<string>:18: \[layer\] field 'thickness' \(layer 2\): thickness must be"),
        ("= 94", '= "94 furlong"', r"<string>:18: .*unknown length unit 'furlong'"),
        ("= 94", '= "94"', r"<string>:18: .*expected a number and a unit"),
        ("thickness = 94\n", "", r"<string>:16: \[layer\] \(layer 2\): missing field 'thickness'"),
        ('substrate = "BK7"\n', "", r"<string>:2: \[stack\]: missing field 'substrate'"),
        ('"cauchy"', '"magic"', r"<string>:8: \[materials.hi\] field 'type'"),
        ("A = 2.3\n", "", r"<string>:7: .*missing field 'A'"),
        ("= 94", "= 94\ncolour = 1", r"<string>:19: \[layer\] field 'colour'"),
        ("[[layer]]", "[[layer]", r"^<string>: "),
    ],
    ids=["material", "negative", "unit", "no-unit", "missing", "no-substrate", "type", "cauchy-A",
         "unknown-field", "syntax"],
)
def test_bad_stack_files_name_the_place(old, new, message):
    assert old in STACK_TOML
    with pytest.raises(StackError, match=message):
        parse_stack(STACK_TOML.replace(old, new, 1))


def test_command_line_end_to_end(tmp_path, capsys):
    stack_file = tmp_path / "stack.toml"
    stack_file.write_text(STACK_TOML)
    out = tmp_path / "out"
    rc = cli_main([str(stack_file), "--wavelengths", "400:700:50", "--angles", "0,30,60",
                   "--out", str(out), "--chunk", "3"])
    assert rc == 0
    printed = capsys.readouterr().out
    assert "7 wavelengths x 3 angles, coherent" in printed
    data = np.load(out / "results.npz")
    res = load_stack(stack_file).sweep(np.arange(400, 701, 50.0), [0, 30, 60])
    for k, v in res.arrays.items():
        np.testing.assert_array_equal(data[k], v)
    rows = (out / "results.csv").read_text().splitlines()
    assert rows[0].startswith("wavelength_nm,angle_deg,R_avg,T_avg,R_s,R_p,T_s,T_p,A_avg")
    assert len(rows) == 1 + 7 * 3


def test_command_line_quantities_and_plots(tmp_path):
    mpl_image = pytest.importorskip(
        "matplotlib.image", reason="matplotlib is built for the regular interpreter only"
    )
    stack_file = tmp_path / "stack.toml"
    stack_file.write_text(STACK_TOML)
    out = tmp_path / "out"
    rc = cli_main([str(stack_file), "--wavelengths", "400:700:50", "--angles", "0,30,60",
                   "--out", str(out), "--plot", "--quantities",
                   "rt,amplitudes,ellipsometry,absorption,field", "--depths", "-50:300:5"])
    assert rc == 0
    stack = load_stack(stack_file)
    wl, ang = np.arange(400, 701, 50.0), [0.0, 30.0, 60.0]
    data = np.load(out / "results.npz")
    np.testing.assert_array_equal(data["A_avg_layer"], stack.absorption(wl, ang)["A_avg"])
    np.testing.assert_array_equal(data["psi"], stack.ellipsometry(wl, ang)["psi"])
    np.testing.assert_array_equal(data["r_p"], stack.amplitudes(wl, ang)["r_p"])
    np.testing.assert_array_equal(data["E2_s"], stack.field(wl, ang, np.arange(-50, 301, 5.0))["E2_s"])
    assert list(data["layer_names"]) == stack.layer_names()
    header = (out / "results.csv").read_text().splitlines()[0]
    assert "psi_deg" in header and "A_avg[1:hi]" in header and "r_s_re" in header
    assert len((out / "field.csv").read_text().splitlines()) == 1 + 7 * 3 * 71
    for png in ("spectra.png", "reflectance_map.png", "absorption.png", "ellipsometry.png",
                "field.png"):
        assert (out / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        img = mpl_image.imread(out / png)
        assert img.ndim == 3 and img.shape[0] > 100 and img.shape[1] > 100


def test_command_line_errors(tmp_path, capsys):
    bad = tmp_path / "bad.toml"
    bad.write_text(STACK_TOML.replace('"MgF2"', '"nope"'))
    assert cli_main([str(bad), "--out", str(tmp_path / "o")]) == 2
    assert "unknown material 'nope'" in capsys.readouterr().err
    assert cli_main(["--default", "--angles", "0,95", "--out", str(tmp_path / "o")]) == 1
    assert "Angle out of range" in capsys.readouterr().err
    assert cli_main(["--default", "--quantities", "rt,field", "--out", str(tmp_path / "o")]) == 2
    assert "field needs a coherent stack" in capsys.readouterr().err
    assert cli_main(["--default", "--quantities", "colour", "--out", str(tmp_path / "o")]) == 2
    assert "unknown quantity 'colour'" in capsys.readouterr().err


def test_python_dash_m_with_default_stack(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-m", "filmstack_tools", "--default", "--wavelengths", "500,600",
         "--angles", "0", "--out", str(tmp_path)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert "mixed (incoherent layers)" in proc.stdout
    assert proc.stderr == ""  # no progress bar when stderr is not a terminal
