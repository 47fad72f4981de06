"""Materials: the refractiveindex.info format, the catalogue, oscillator
models, colour, labelled results and the incoherent model's limits."""

import pathlib
import warnings

import numpy as np
import pytest

from filmstack_tools import (
    CATALOGUE,
    CodyLorentz,
    ColourError,
    Constant,
    Database,
    Drude,
    IncoherentModelWarning,
    Layer,
    Lorentz,
    MaterialError,
    Stack,
    TaucLorentz,
    colour_of,
    load_refractiveindex,
    lookup,
    parse_stack,
)
from filmstack_tools.apps.sweep import main as cli_main
from filmstack_tools.colour import GRID
from filmstack_tools.materials.oscillators import HC_EV_NM, kramers_kronig_eps1

SAMPLES = pathlib.Path(__file__).resolve().parents[1] / "data" / "refractiveindex"


# ---- the database format ---------------------------------------------------------------


@pytest.mark.parametrize(
    "file, wavelength_nm, published, tol",
    [
        ("SiO2_Malitson.yml", 587.6, 1.4585, 1e-4),  # formula 1; n_d of fused silica
        ("C5H8O2n-polymethylmethacrylate_Sultanova.yml", 589.3, 1.4905, 1e-3),  # formula 2; PMMA n_D
        ("C4H8O2-dioxane_Moutzouris.yml", 589.3, 1.4224, 3e-3),  # formula 3; 1,4-dioxane n_D
        ("CH4N2O-urea_Rosker-o.yml", 589.3, 1.484, 8e-3),  # formula 4; urea n_o
        ("C7H16-heptane_Kerl-293K.yml", 589.3, 1.3876, 2e-3),  # formula 5; n-heptane n_D
        ("liquidcrystals_5PCH_Wu-34.8C-o.yml", 589.3, 1.49, 1e-2),  # formula 6; 5PCH n_o
        ("Si_Edwards.yml", 10000.0, 3.4215, 1e-3),  # formula 7; Si at 10 um
        ("AgBr_Schroter.yml", 589.3, 2.253, 6e-3),  # formula 8; AgBr n_D
        ("CH4N2O-urea_Rosker-e.yml", 589.3, 1.602, 8e-3),  # formula 9; urea n_e
        ("CCl4-carbontetrachloride_Kedenburg.yml", 589.3, 1.4601, 1e-3),  # formula 2 + k; n_D
        ("CH4-methane_Rollefson.yml", 10000.0, 1.00044, 5e-5),  # tabulated n (gas)
    ],
)
def test_every_data_type_against_published_values(file, wavelength_nm, published, tol):
    n = load_refractiveindex(SAMPLES / file).index([wavelength_nm])[0]
    assert n.real == pytest.approx(published, abs=tol)
    assert n.imag >= 0


@pytest.mark.parametrize("file", ["Ag_Johnson.yml", "Si_Green-2008.yml",
                                  "Ta2O5_Bright-amorphous.yml", "CH4-methane_Rollefson.yml"])
def test_tabulated_nodes_are_reproduced_exactly(file):
    import yaml

    doc = yaml.safe_load((SAMPLES / file).read_text())
    rows = np.array([[float(x) for x in line.split()] for line in doc["DATA"][0]["data"].splitlines()
                     if line.strip()])
    n = load_refractiveindex(SAMPLES / file).index(rows[:, 0] * 1e3)
    np.testing.assert_array_equal(n.real, rows[:, 1])
    np.testing.assert_array_equal(n.imag, rows[:, 2] if rows.shape[1] == 3 else 0.0)


def test_n_block_plus_k_block_and_the_range_they_share():
    m = load_refractiveindex(SAMPLES / "CCl4-carbontetrachloride_Kedenburg.yml")
    assert m.range_nm == (500.0, 1500.0)
    assert m.index([1000.0])[0].imag > 0
    with pytest.raises(MaterialError, match=r"CCl4.*500-1500 nm; asked for 400-400 nm"):
        m.index([400.0])
    with pytest.raises(MaterialError, match=r"Si_Edwards: its data hold for 2437.3-25000 nm"):
        load_refractiveindex(SAMPLES / "Si_Edwards.yml").index([1000.0, 3000.0])


@pytest.mark.parametrize(
    "text, message",
    [
        ("DATA: [\n  - type: tabulated nk\n", "not valid YAML"),
        ("REFERENCES: x\n", "no DATA block"),
        ("DATA:\n  - type: tabulated k\n    data: |\n      0.5 0.1\n      0.6 0.2\n",
         "gives k but no n"),
        ("DATA:\n  - type: formula 10\n    wavelength_range: 0.4 0.8\n    coefficients: 1 2 3\n",
         "formula 10 does not exist"),
        ("DATA:\n  - type: formula 1\n    wavelength_range: 0.4 0.8\n    coefficients: 0 0.6\n",
         "formula 1 with 2 coefficients: too few or too many"),
        ("DATA:\n  - type: formula 4\n    wavelength_range: 0.4 0.8\n    coefficients: 1 2 3\n",
         "formula 4 with 3 coefficients"),
        ("DATA:\n  - type: formula 2\n    coefficients: 0 1 0.01\n", "has no 'wavelength_range'"),
        ("DATA:\n  - type: tabulated nk\n    data: |\n      0.5 1.5 0\n      0.6 x 0\n",
         r"data row 2 '0.6 x 0' is not numeric"),
        ("DATA:\n  - type: tabulated n\n    data: |\n      0.5 1.5 0.1\n", "expected 2 numbers"),
        ("DATA:\n  - type: spline\n", "unknown data type 'spline'"),
    ],
)
def test_bad_files_say_what_is_wrong(tmp_path, text, message):
    path = tmp_path / "bad.yml"
    path.write_text(text)
    with pytest.raises(MaterialError, match=message) as err:
        load_refractiveindex(path)
    assert str(path) in str(err.value)


def test_database_folder_by_shelf_book_page(tmp_path):
    root = tmp_path / "database"
    (root / "data-nk" / "main" / "Ag").mkdir(parents=True)
    (root / "data-nk" / "main" / "Ag" / "Johnson.yml").write_bytes((SAMPLES / "Ag_Johnson.yml").read_bytes())
    (root / "catalog-nk.yml").write_text(
        "- SHELF: main\n  name: elements\n  content:\n"
        "    - DIVIDER: metals\n"
        "    - BOOK: Ag\n      name: silver\n      content:\n"
        "        - PAGE: Johnson\n          name: Johnson and Christy 1972\n"
        "          data: main/Ag/Johnson.yml\n"
    )
    db = Database(tmp_path)
    ag = db.material("main/Ag/Johnson")
    assert ag.name == "main/Ag/Johnson"
    direct = load_refractiveindex(SAMPLES / "Ag_Johnson.yml")
    np.testing.assert_array_equal(ag.index([500.0, 600.0]), direct.index([500.0, 600.0]))
    with pytest.raises(MaterialError, match="no page 'main/Au/Johnson'"):
        db.material("main/Au/Johnson")
    with pytest.raises(MaterialError, match="no catalogue"):
        Database(tmp_path / "database" / "data-nk")
    # A stack file names the page.
    stack = parse_stack(
        '[stack]\nambient = "air"\nsubstrate = "BK7"\n'
        f'[materials.silver]\ntype = "refractiveindex"\ndatabase = "{tmp_path}"\npage = "main/Ag/Johnson"\n'
        '[[layer]]\nmaterial = "silver"\nthickness = "40 nm"\n'
    )
    assert stack.sweep([550.0], [0.0])["R_avg"][0, 0] > 0.8


def test_stack_file_names_a_database_file_relative_to_itself(tmp_path):
    (tmp_path / "si.yml").write_bytes((SAMPLES / "Si_Green-2008.yml").read_bytes())
    (tmp_path / "s.toml").write_text(
        '[stack]\nambient = "air"\nsubstrate = "absorber"\n'
        '[materials.absorber]\ntype = "refractiveindex"\nfile = "si.yml"\n'
    )
    from filmstack_tools import load_stack

    stack = load_stack(tmp_path / "s.toml")
    n = stack.matrices([600.0])[0][0, -1]
    assert n == load_refractiveindex(SAMPLES / "Si_Green-2008.yml").index([600.0])[0]


# ---- the catalogue ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, file",
    [("TiO2", "TiO2_Sarkar.yml"), ("Ta2O5", "Ta2O5_Gao.yml"), ("Nb2O5", "Nb2O5_Lemarchand.yml"),
     ("HfO2", "HfO2_Bright.yml"), ("Si3N4", "Si3N4_Luke.yml"), ("ZnS", "ZnS_Amotchkina.yml"),
     ("Si", "Si_Green-2008.yml"), ("Ag", "Ag_McPeak.yml"), ("Al", "Al_McPeak.yml"),
     ("Au", "Au_McPeak.yml"), ("Cu", "Cu_McPeak.yml"), ("Cr", "Cr_Sytchkova.yml")],
)
def test_catalogue_materials_carry_their_sources_numbers(name, file):
    """Each catalogue material reproduces the published data file it ships,
    and the absorbing ones absorb across the visible and near infrared."""
    data = pathlib.Path(__file__).resolve().parents[3] / "python" / "filmstack_tools" / "data" / "materials"
    source = load_refractiveindex(data / file)
    wl = np.linspace(400.0, 1000.0, 61)
    np.testing.assert_array_equal(lookup(name).index(wl), source.index(wl))
    lo, hi = lookup(name).range_nm
    assert lo <= 400.0 and hi >= 1000.0
    if name in ("Si", "Ag", "Al", "Au", "Cu", "Cr"):
        assert (lookup(name).index(wl[wl < 1000]).imag > 0).all()
    with pytest.raises(MaterialError, match=f"{name}: its data hold for {lo:g}-{hi:g} nm"):
        lookup(name).index([lo - 1.0])


@pytest.mark.parametrize(
    "name, wavelength_nm, published, tol",
    [
        ("Si", 632.8, 3.88 + 0.019j, 0.02),  # crystalline Si at the He-Ne line
        ("Ag", 632.8, 0.06 + 4.2j, 0.2),  # evaporated silver, visible
        ("Si3N4", 632.8, 2.02, 0.02),  # stoichiometric LPCVD nitride
        ("Ta2O5", 632.8, 2.1, 0.06),
        ("HfO2", 632.8, 2.0, 0.08),
        ("ZnS", 632.8, 2.35, 0.03),
        ("Nb2O5", 632.8, 2.3, 0.08),
        ("TiO2", 632.8, 2.3, 0.25),
        ("Cu", 632.8, 0.25 + 3.4j, 0.3),
    ],
)
def test_catalogue_values_agree_with_handbook_values(name, wavelength_nm, published, tol):
    """A second, independent look: the He-Ne line against handbook values of
    the same kind of material (films differ from sample to sample, hence the
    tolerances)."""
    assert abs(lookup(name).index([wavelength_nm])[0] - published) < tol


def test_every_material_refuses_outside_its_range(tmp_path, capsys):
    for name, mat in CATALOGUE.items():
        if mat.range_nm is None:
            assert name in ("air", "vacuum")
            continue
        with pytest.raises(MaterialError, match="extrapolation is refused"):
            mat.index([mat.range_nm[0] * 0.9])
    rc = cli_main(["--default", "--wavelengths", "200:300:1", "--out", str(tmp_path)])
    assert rc != 0
    err = capsys.readouterr().err
    assert "BK7: its data hold for 300-2500 nm; asked for 200-300 nm" in err


# ---- oscillator models -----------------------------------------------------------------


def test_oscillators_are_kramers_kronig_consistent():
    E = np.array([0.5, 1.0, 2.0, 3.0, 4.0, 5.5])
    grid = np.linspace(1e-3, 60.0, 120001)
    tl = TaucLorentz(A=122.0, E0=3.45, C=2.54, Eg=1.20, eps_inf=1.15)  # a-Si, Jellison-Modine 1996
    # The published closed form of eps1 against the numerical Kramers-Kronig
    # integral of eps2.
    numeric = tl.eps_inf + kramers_kronig_eps1(tl.eps2(grid), grid, E)
    np.testing.assert_allclose(tl.eps1(E), numeric, rtol=2e-3, atol=2e-3)
    assert tl.eps2(np.array([1.0])) == 0.0 and tl.eps2(np.array([3.0]))[0] > 0
    lo = Lorentz(eps_inf=1.0, f=(2.0,), E0=(4.0,), Gamma=(0.3,))
    eps = lo.eps(E)
    numeric = 1.0 + kramers_kronig_eps1(lo.eps(grid).imag, grid, E)
    np.testing.assert_allclose(eps.real, numeric, rtol=3e-3, atol=3e-3)
    # Static limit of a Lorentz oscillator: eps(0) = eps_inf + f.
    assert lo.eps(np.array([1e-9]))[0].real == pytest.approx(3.0, rel=1e-9)
    cl = CodyLorentz(A=100.0, E0=3.6, Gamma=2.4, Eg=1.6, Ep=1.0, Et=1.8, Eu=0.05, eps_inf=1.0)
    e2 = cl.eps2(np.array([cl.Et - 1e-9, cl.Et + 1e-9]))
    assert e2[0] == pytest.approx(e2[1], rel=1e-6)  # the Urbach tail joins continuously
    assert (cl.eps2(grid) >= 0).all()


def test_oscillator_models_absorb_and_work_in_stack_files():
    wl = np.array([300.0, 500.0, 1500.0])
    for mat in (Drude(eps_inf=1.0, Ep=9.0, Gamma=0.1),
                Lorentz(eps_inf=2.0, f=(1.0,), E0=(5.0,), Gamma=(0.5,)),
                TaucLorentz(A=100.0, E0=4.0, C=2.0, Eg=2.0, eps_inf=1.5),
                CodyLorentz(A=80.0, E0=3.6, Gamma=2.4, Eg=1.6, Ep=1.0)):
        n = mat.index(wl)
        assert np.isfinite(n).all() and (n.imag >= 0).all() and (n.real > 0).all()
    # Drude metal: eps = 1 - Ep^2 / (E^2 + i Gamma E) at E = 2 eV.
    E = 2.0
    want = np.sqrt(1 - 81 / (E**2 + 0.1j * E))
    assert Drude(eps_inf=1.0, Ep=9.0, Gamma=0.1).index([HC_EV_NM / E])[0] == pytest.approx(want)
    stack = parse_stack(
        '[stack]\nambient = "air"\nsubstrate = "BK7"\n'
        '[materials.asi]\ntype = "tauc_lorentz"\nA = 122\nE0 = 3.45\nC = 2.54\nEg = 1.2\neps_inf = 1.15\n'
        '[materials.osc]\ntype = "lorentz"\neps_inf = 2.0\nf = [1.0]\nE0 = [5.0]\nGamma = [0.5]\n'
        '[[layer]]\nmaterial = "asi"\nthickness = 50\n[[layer]]\nmaterial = "osc"\nthickness = 80\n'
    )
    assert stack.absorption([500.0], [0.0])["A_avg"][0, 0, 1] > 0.1
    with pytest.raises(Exception, match="material 'x'"):
        parse_stack('[stack]\nambient = "air"\nsubstrate = "x"\n'
                    '[materials.x]\ntype = "drude"\nEp = 9\n')


# ---- colour ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "illuminant, observer, xy",
    [("D65", "2", (0.31271, 0.32902)), ("D65", "10", (0.31382, 0.33100)),
     ("A", "2", (0.44757, 0.40745))],
)
def test_white_points(illuminant, observer, xy):
    white = colour_of(GRID, np.ones_like(GRID), illuminant, observer)
    np.testing.assert_allclose(white["xy"], xy, atol=3e-5)
    assert white["XYZ"][1] == pytest.approx(100.0)
    np.testing.assert_allclose(white["Lab"], [100.0, 0.0, 0.0], atol=1e-9)
    assert white["hex"] == "#ffffff"


def test_grey_card_and_planck_illuminant():
    grey = colour_of([300.0, 900.0], [0.18, 0.18])
    assert grey["Lab"][0] == pytest.approx(49.496, abs=1e-3)
    np.testing.assert_allclose(grey["sRGB"], 0.4613, atol=2e-4)  # IEC 61966-2-1 encoding of 0.18
    assert grey["hex"] == "#767676"
    # Illuminant A is Planck's law at 2856 K (CIE 015): the same chromaticity.
    wl = np.arange(300.0, 831.0)
    lam = wl * 1e-9
    c2 = 1.4388e-2
    planck = lam**-5 / np.expm1(c2 / (lam * 2856.0))
    np.testing.assert_allclose(colour_of(GRID, np.ones_like(GRID), (wl, planck))["xy"],
                               (0.44757, 0.40745), atol=2e-4)
    with pytest.raises(ColourError, match="must cover 360-780 nm"):
        colour_of([400.0, 700.0], [0.5, 0.5])
    with pytest.raises(ColourError, match="observer"):
        colour_of(GRID, np.ones_like(GRID), observer="4")


def test_antireflection_coating_reflects_purple_and_shifts_with_angle():
    stack = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
    col = stack.colour([0.0, 30.0, 60.0])
    assert col["Lab"].shape == (3, 3) and len(col["hex"]) == 3
    L, a, b = col["Lab"][0]
    assert a > 0 and b < 0  # magenta-purple residual reflection at normal incidence
    assert col["XYZ"][0, 1] < col["XYZ"][2, 1]  # reflects more at 60 deg


# ---- labelled results, notebooks and the model's limits --------------------------------


def test_labelled_results():
    xr = pytest.importorskip("xarray", reason="xarray needs pandas, which is built for the regular interpreter only")
    stack = Stack(lookup("air"), [Layer(Constant(2.0 + 0.1j, name="film"), 80.0)], lookup("BK7"))
    res = stack.sweep([500.0, 600.0, 700.0], [0.0, 45.0])
    ds = res.to_xarray()
    assert isinstance(ds, xr.Dataset)
    assert ds["R_avg"].dims == ("wavelength", "angle") and ds.wavelength.attrs["units"] == "nm"
    assert float(ds["R_avg"].sel(wavelength=600.0, angle=45.0)) == res["R_avg"][1, 1]
    ab = stack.absorption([500.0, 600.0], [0.0]).to_xarray()
    assert ab["A_avg"].dims == ("wavelength", "angle", "layer")
    assert list(ab.layer.values) == ["air", "film", "BK7"]
    df = res.to_dataframe()
    assert len(df) == 6 and list(df.columns[:2]) == ["wavelength_nm", "angle_deg"]
    row = df[(df.wavelength_nm == 700.0) & (df.angle_deg == 45.0)]
    assert float(row["T_avg"].iloc[0]) == res["T_avg"][2, 1]
    f = stack.field([500.0], [0.0], [-10.0, 0.0, 40.0]).to_dataframe()
    assert list(f["z"]) == [-10.0, 0.0, 40.0]
    assert "<table>" in stack._repr_html_() and "film" in stack._repr_html_()
    assert "R_avg" in res._repr_html_()


def test_incoherent_model_limits_are_said_out_loud():
    thin_metal = Stack(lookup("air"), [Layer(lookup("Ag"), 10.0, coherent=False),
                                       Layer(lookup("BK7"), 1e6, coherent=False)], lookup("air"))
    with pytest.warns(IncoherentModelWarning, match=r"layer 1 \(Ag, 10 nm\).*under three wavelengths"):
        thin_metal.sweep([500.0, 600.0], [0.0])
    thick_metal = Stack(lookup("air"), [Layer(lookup("Al"), 5e4, coherent=False)], lookup("air"))
    with pytest.warns(IncoherentModelWarning, match="falls by 1/e within"):
        thick_metal.absorption([500.0], [0.0])
    glass = Stack(lookup("air"), [Layer(lookup("BK7"), 1e6, coherent=False)], lookup("air"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        glass.sweep([400.0, 800.0], [0.0, 60.0])


def test_colour_swatches_plot(tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib is built for the regular interpreter only")
    from filmstack_tools.plots import plot_colour

    stack = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
    fig = plot_colour(stack.colour([0.0, 40.0, 80.0]), path=tmp_path / "c.png")
    assert (tmp_path / "c.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(fig.axes[0].patches) == 3
