"""The files labs have on disk: VASE-style .dat in its variants, angles side
by side, NeXus/HDF5, R/T spectra; encodings and files given by mistake. Each
sample is written here from the format's description, from known spectra,
and must read back to them."""

import numpy as np
import pytest
from optional import needs_fitting

from filmstack_tools import (DataError, Layer, Stack, load_data, load_ellipsometry,
                             load_measurement, lookup, synthetic_data)
from filmstack_tools.analysis.response import parse_parameter, parse_quantity, response
from filmstack_tools.characterisation.formats import detect_format, parse_columns, parse_vase

HC = 1239.841984  # eV nm
ANGLES = (65.0, 75.0)


@pytest.fixture(scope="module")
def truth():
    """psi/Delta of 104.3 nm of oxide on silicon at two angles, with noise."""
    stack = Stack(lookup("air"), [Layer(lookup("SiO2"), 104.3)], lookup("Si"))
    wl = np.arange(400.0, 801.0, 25.0)
    qs = [f"{k}@{a:g}" for a in ANGLES for k in ("psi", "delta")]
    return stack, wl, synthetic_data(stack, qs, wl, {"psi": 0.02, "delta": 0.05}, seed=4)


def _psi_delta(data, a):
    return data.values[parse_quantity(f"psi@{a:g}")], data.values[parse_quantity(f"delta@{a:g}")]


def vase_text(data, wl, unit="nm", prefix="", extra=(), trig=False, header=()):
    x = {"nm": wl, "eV": HC / wl, "Angstroms": wl * 10.0, "um": wl / 1e3}[unit]
    lines = ["104 nm oxide on Si (wafer 7)",
             "VASEmethod[EllipsometricMethod=RAE, Averages=20, Type=" + ("TRIG]" if trig else "SE]"),
             "Original[C:\\data\\wafer7.dat]", *header, unit]
    for a in ANGLES:
        psi, delta = _psi_delta(data, a)
        for xi, p, d in zip(x, psi, delta):
            v = (np.tan(np.radians(p)), np.cos(np.radians(d))) if trig else (p, d)
            e = (0.001, 0.002) if trig else (0.02, 0.05)
            cells = [repr(float(xi)), f"{a:g}", repr(float(v[0])), repr(float(v[1])), *map(str, e),
                     *extra]
            lines.append(prefix + "\t".join(cells))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("unit", ["nm", "eV", "Angstroms", "um"])
@pytest.mark.parametrize("variant", ["plain", "letters", "depolarisation"])
def test_vase_files_read_back_in_every_unit_and_variant(tmp_path, truth, unit, variant):
    _, wl, data = truth
    text = vase_text(data, wl, unit, prefix="E\t" if variant == "letters" else "",
                     extra=("0.991", "0.004") if variant == "depolarisation" else ())
    path = tmp_path / "scan.dat"
    path.write_text(text)
    assert detect_format(path) == "vase"
    got = load_ellipsometry(path)
    np.testing.assert_allclose(got.wavelength_nm, wl, rtol=1e-12)
    for q, v in data.values.items():
        np.testing.assert_allclose(got.values[q], v, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(got.sigma[q], 0.02 if q.kind == "psi" else 0.05)


def test_vase_data_types_each_to_its_quantity_or_refused_by_name(truth):
    _, wl, data = truth
    text = vase_text(data, wl, prefix="E\t")
    text += "R\t500\t0\t0.21\t0.001\nR\t600\t0\t0.23\t0.001\n"
    text += "dpolE\t500\t65\t0.99\t0.01\n"
    with pytest.raises(DataError, match=r"scan\.dat:\d+: data type 'dpolE' has no quantity.*skip"):
        parse_vase(text, "scan.dat")
    # R rows on other wavelengths than the psi/Delta ones cannot share a grid
    with pytest.raises(DataError, match="same ones"):
        parse_vase(text, "scan.dat", skip=["dpolE"])
    only_e = parse_vase(text, "scan.dat", skip=["dpolE", "R"])
    assert sorted(q.label for q in only_e.values) == sorted(q.label for q in data.values)
    r_only = parse_vase("s\nVASEmethod[]\nnm\nR 500 8 0.21 0.001\nR 600 8 0.23 0.001\n", "r.dat")
    (q, v), = r_only.values.items()
    assert (q.label, v.tolist(), r_only.sigma[q].tolist()) == ("R_avg@8", [0.21, 0.23],
                                                              [0.001, 0.001])


@needs_fitting
def test_the_trig_variant_fits_tan_psi_and_cos_delta(tmp_path, truth):
    stack, wl, data = truth
    path = tmp_path / "trig.dat"
    path.write_text(vase_text(data, wl, trig=True))
    got = load_ellipsometry(path)
    assert sorted({q.kind for q in got.values}) == ["cosdelta", "tanpsi"]
    for a in ANGLES:
        psi, delta = _psi_delta(data, a)
        np.testing.assert_allclose(got.values[parse_quantity(f"tanpsi@{a:g}")],
                                   np.tan(np.radians(psi)), rtol=1e-12)
    from filmstack_tools import fit

    # cos(Delta) folds Delta's sign, so its merit has more local minima (one
    # at 99.5 nm here): the fit starts within a few nm.
    start = Stack(lookup("air"), [Layer(lookup("SiO2"), 103.0)], lookup("Si"))
    res = fit(start, got, ["d1"])
    assert abs(res.values["d1"] - 104.3) < 0.05


def test_tan_psi_and_cos_delta_derivatives_against_differences(truth):
    stack, wl, _ = truth
    qs = [parse_quantity(q) for q in ("tanpsi@70", "cosdelta@70")]
    p = [parse_parameter(stack, "d1")]
    values, jac = response(stack, qs, wl, p)
    base, _ = response(stack, [parse_quantity("psi@70"), parse_quantity("delta@70")], wl, p)
    np.testing.assert_allclose(values, [np.tan(np.radians(base[0])), np.cos(np.radians(base[1]))],
                               rtol=1e-12)
    h = 1e-4
    up, _ = response(Stack(stack.ambient, [Layer(lookup("SiO2"), 104.3 + h)], stack.substrate),
                     qs, wl, jacobian=False)
    dn, _ = response(Stack(stack.ambient, [Layer(lookup("SiO2"), 104.3 - h)], stack.substrate),
                     qs, wl, jacobian=False)
    np.testing.assert_allclose(jac[:, :, 0], (up - dn) / (2 * h), rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("named", [True, False], ids=["angles-in-names", "angles-line"])
@pytest.mark.parametrize("unit", ["nm", "eV"])
def test_angles_side_by_side_read_back(tmp_path, truth, named, unit):
    _, wl, data = truth
    x = wl if unit == "nm" else HC / wl
    names = [f"{k}({a:g})" if named else k for a in ANGLES for k in ("Psi", "Delta")]
    lines = ["; Ellipsometer export, sample wafer 7",
             *([] if named else ["; ANGLES " + " ".join(f"{a:g}" for a in ANGLES)]),
             f"; WAVELENGTH({unit}) " + " ".join(names)]
    for i, xi in enumerate(x):
        cells = [repr(float(xi))]
        for a in ANGLES:
            psi, delta = _psi_delta(data, a)
            cells += [repr(float(psi[i])), repr(float(delta[i]))]
        lines.append("  ".join(cells))
    path = tmp_path / "multi.txt"
    path.write_text("\n".join(lines) + "\n")
    assert detect_format(path) == "columns"
    got = load_ellipsometry(path)
    np.testing.assert_allclose(got.wavelength_nm, wl, rtol=1e-12)
    for q, v in data.values.items():
        np.testing.assert_allclose(got.values[q], v, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("text, message", [
    ("; WAVELENGTH Psi Delta\n500 30 100\n", "has no angle"),
    ("; WAVELENGTH Psi(65) Rho(65)\n500 30 100\n", "'Rho\\(65\\)' is not Psi"),
    ("500 30 100\n; WAVELENGTH Psi(65) Delta(65)\n", ":1: a data row before"),
    ("; WAVELENGTH Psi(65) Delta(65)\n500 30\n", ":2: 2 values for 3 columns"),
    ("; WAVELENGTH(furlongs) Psi(65) Delta(65)\n500 30 100\n", "unknown unit 'furlongs'"),
])
def test_side_by_side_files_that_cannot_be_used(text, message):
    with pytest.raises(DataError, match=message):
        parse_columns(text, "multi.txt")


def test_nexus_files_read_back(tmp_path, truth):
    h5py = pytest.importorskip("h5py")
    _, wl, data = truth
    path = tmp_path / "scan.nxs"
    measured = np.empty((1, len(ANGLES), 2, len(wl)))  # (time, angle, variable, wavelength)
    for a, angle in enumerate(ANGLES):
        measured[0, a] = _psi_delta(data, angle)
    with h5py.File(path, "w") as f:
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry["definition"] = "NXellipsometry"
        inst = entry.create_group("instrument")
        inst["angle_of_incidence"] = np.radians(ANGLES)
        inst["angle_of_incidence"].attrs["units"] = "rad"
        spectrometer = inst.create_group("spectrometer")
        spectrometer["wavelength"] = wl[::-1] * 10.0  # in angstrom, descending
        spectrometer["wavelength"].attrs["units"] = "angstrom"
        coll = entry.create_group("data_collection")
        coll["data_type"] = "Psi/Delta"
        coll["measured_data"] = measured[..., ::-1]
        coll["measured_data_errors"] = np.where(np.arange(2)[:, None] == 0, 0.02, 0.05)[None, None]\
            * np.ones_like(measured)
    assert detect_format(path) == "nexus"
    got = load_ellipsometry(path)
    np.testing.assert_allclose(got.wavelength_nm, wl, rtol=1e-12)
    for q, v in data.values.items():
        np.testing.assert_allclose(got.values[q], v, rtol=1e-12)
        np.testing.assert_allclose(got.sigma[q], 0.02 if q.kind == "psi" else 0.05)
    with h5py.File(tmp_path / "other.nxs", "w") as f:
        f.create_group("entry")["definition"] = "NXmonopd"
    with pytest.raises(DataError, match="other.nxs: no NXentry with definition 'NXellipsometry'"):
        load_ellipsometry(tmp_path / "other.nxs")


@pytest.mark.parametrize("encoding", ["latin-1", "utf-8-sig", "utf-16"])
def test_files_in_other_encodings_read_the_same(tmp_path, truth, encoding):
    _, wl, data = truth
    text = vase_text(data, wl).replace("wafer 7", "wafer 7, Müller µ-spot 25°")
    path = tmp_path / "scan.dat"
    path.write_bytes(text.encode(encoding))
    got = load_ellipsometry(path)
    for q, v in data.values.items():
        np.testing.assert_allclose(got.values[q], v, rtol=1e-12, atol=1e-12)


def test_a_latin_1_data_file_reads(tmp_path):
    path = tmp_path / "r.csv"
    path.write_bytes("# Probe 3, Müller\nwavelength_nm,R@0\n500,0.04\n".encode("latin-1"))
    assert load_data(path).values[parse_quantity("R@0")].tolist() == [0.04]


@pytest.mark.parametrize("loader", [load_ellipsometry, load_measurement, load_data])
def test_binary_files_given_by_mistake_are_refused_by_name(tmp_path, loader):
    path = tmp_path / "photo.jpg"
    path.write_bytes(bytes(np.random.default_rng(1).integers(0, 256, 2000, dtype=np.uint8)))
    with pytest.raises(DataError, match=r"photo\.jpg: a binary file, not text; expected"):
        loader(path)
    hdf = tmp_path / "scan.h5"
    hdf.write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(100))
    with pytest.raises(DataError, match=r"scan\.h5: .*HDF5"):
        load_measurement(hdf)
    with pytest.raises(DataError, match="missing.dat"):
        loader(tmp_path / "missing.dat")


@pytest.mark.parametrize("text, quantities, want", [
    ("# spectrophotometer\nWavelength (nm), %R, %T\n500, 4.0, 95.5\n600, 4.5, 95.0\n", None,
     {"R_avg@0": [0.04, 0.045], "T_avg@0": [0.955, 0.95]}),
    ("; export\neV\n2.479683968 0.04\n2.066403307 0.045\n", ["R_s@45"],
     {"R_s@45": [0.04, 0.045]}),  # energies: the rows come out by wavelength
    ("wavelength\tR@8\tT@0\n600\t0.045\t0.95\n500\t0.04\t0.955\n", None,
     {"R_avg@8": [0.04, 0.045], "T_avg@0": [0.955, 0.95]}),
])
def test_measurements_read_with_units_comments_and_columns(tmp_path, text, quantities, want):
    path = tmp_path / "spectrum.txt"
    path.write_text(text)
    got = load_measurement(path, quantities)
    np.testing.assert_allclose(got.wavelength_nm, [500.0, 600.0], rtol=1e-9)
    assert {q.label: np.round(v, 9).tolist() for q, v in got.values.items()} == want


@pytest.mark.parametrize("text, message", [
    ("500 0.04\n600 0.05\n", "no header naming the columns; pass quantities"),
    ("wavelength R\n500 0.04 0.1\n", ":2: 3 values for 2 columns"),
    ("wavelength Q\n500 0.04\n", "column 'Q'"),
    ("wavelength R\n500 0.04\n500 0.05\n", "given twice"),
])
def test_measurements_that_cannot_be_used(tmp_path, text, message):
    path = tmp_path / "spectrum.txt"
    path.write_text(text)
    with pytest.raises(DataError, match=message):
        load_measurement(path)


@needs_fitting
@pytest.mark.parametrize("fmt", ["vase", "columns"])
def test_the_fit_command_takes_instrument_files(tmp_path, truth, fmt, capsys):
    from filmstack_tools import dump_stack
    from filmstack_tools.apps.fit import main

    stack, wl, data = truth
    if fmt == "vase":
        text = vase_text(data, wl, "eV", prefix="E ")
    else:
        rows = [" ".join([repr(float(w))] + [repr(float(v[i])) for a in ANGLES
                                              for v in _psi_delta(data, a)])
                for i, w in enumerate(wl)]
        text = "; WAVELENGTH Psi(65) Delta(65) Psi(75) Delta(75)\n" + "\n".join(rows) + "\n"
    (tmp_path / "scan.dat").write_text(text, encoding="latin-1")
    start = Stack(lookup("air"), [Layer(lookup("SiO2"), 95.0)], lookup("Si"))
    (tmp_path / "start.toml").write_text(dump_stack(start))
    code = main([str(tmp_path / "start.toml"), str(tmp_path / "scan.dat"), "--vary", "d1",
                 "--out", str(tmp_path / "fit"), "--no-plot"])
    assert code == 0
    out = capsys.readouterr().out
    assert "d1" in out
    fitted = float(next(line for line in out.splitlines() if line.strip().startswith("d1"))
                   .split()[2 if "=" in out else 1].strip("="))
    assert abs(fitted - 104.3) < 1.0
