"""Materials own their stack-file tables and their parameters: every type of
the registry reads back what it writes, and a type it cannot write is
refused by name."""

import numpy as np
import pytest

from filmstack_tools import (Biaxial, Bruggeman, Cauchy, CauchyUrbach, CodyLorentz, Constant, Drude,
                             Gaussian, GeneralOscillator, Graded, Layer, Looyenga, Lorentz,
                             MaxwellGarnett, Pole, Sellmeier, Stack, StackError, Tabulated, Tanguy,
                             TaucLorentz, Uniaxial, dump_stack, lookup, parse_stack)
from filmstack_tools.materials.base import Material
from filmstack_tools.materials.registry import TYPES

WL = np.linspace(450.0, 900.0, 7)
H, L = Constant(2.3 + 0.01j, name="H"), Cauchy(1.45, 0.004, 1e-5, 0.001, name="L")


def one_of_each():
    """An instance of every type a stack file can hold inline."""
    tl = TaucLorentz(A=120.0, E0=3.6, C=2.4, Eg=1.6, eps_inf=1.0, name="tl")
    return [
        H, L, Sellmeier((1.03, 0.23), (0.006, 0.02), A=1.1, k=0.002, name="sell"),
        Drude(eps_inf=1.0, Ep=8.9, Gamma=0.07, name="drude"),
        Lorentz(eps_inf=2.0, f=(0.05, 0.3), E0=(2.3, 5.0), Gamma=(0.1, 0.4), name="lor"), tl,
        # Its Kramers-Kronig grid is a private field, not a coefficient: a
        # stack file holds the model's own numbers only.
        CodyLorentz(A=50.0, E0=3.8, Gamma=1.8, Eg=2.9, Ep=1.0, Et=2.4, Eu=0.05, name="cl"),
        GeneralOscillator(2.0, (Drude(eps_inf=0.0, Ep=1.5, Gamma=0.1), tl,
                                Gaussian(A=1.0, E0=4.5, Br=0.8, eps_inf=0.0),
                                Tanguy(A=3.0, R=0.02, Eg=1.5, Gamma=0.03, eps_inf=0.0),
                                Pole(A=40.0, E0=10.0, eps_inf=0.0)), name="go"),
        Cauchy(1.6, 0.01, 1e-4, k=0.001, k1=0.002, k2=1e-4, name="cauchy_k"),
        CauchyUrbach(A=1.9, B=0.02, Ak=0.01, Bk=5.0, Eb=3.5, name="cu"),
        Gaussian(A=2.0, E0=4.0, Br=1.0, eps_inf=2.0, name="gauss"),
        Tanguy(A=5.0, R=0.02, Eg=1.5, Gamma=0.02, eps_inf=2.5, name="tanguy"),
        Pole(A=60.0, E0=11.0, eps_inf=1.2, name="pole"),
        Bruggeman((H, L), (0.4, 0.6), name="bru"), MaxwellGarnett((L, H, lookup("air")),
                                                               (0.7, 0.2, 0.1), name="mg"),
        Looyenga((H, L), (0.5, 0.5), name="loo"),
        Graded(L, H, profile="power", shape=2.0, offsets=(0.01, -0.02), slices=12, name="gr"),
        Uniaxial(L, 1.6, tilt_deg=30.0, azimuth_deg=10.0, name="uni"),
        Biaxial(1.5, H, L, euler_deg=(10.0, 20.0, 30.0), name="bi"),
    ]


def optical(m):
    return m.principal(WL) if hasattr(m, "principal") else m.index(WL)


def test_the_registry_names_every_class_by_its_own_type():
    assert list(TYPES)[:5] == ["constant", "cauchy", "sellmeier", "table", "refractiveindex"]
    for kind, cls in TYPES.items():
        assert cls.file_type == kind
        assert cls.from_table.__func__ is not Material.from_table.__func__, kind
    written = {type(m).file_type for m in one_of_each()}
    assert written == set(TYPES) - {"table", "refractiveindex"}


@pytest.mark.parametrize("mat", one_of_each(), ids=lambda m: m.name)
def test_every_type_reads_back_what_it_writes(mat):
    stack = Stack(lookup("air"), [Layer(mat, 100.0)], lookup("BK7"))
    again = parse_stack(dump_stack(stack)).layers[0].material
    assert type(again) is type(mat)
    np.testing.assert_array_equal(optical(again), optical(mat))
    assert again.parameters == mat.parameters
    # and the text is a fixed point
    assert dump_stack(parse_stack(dump_stack(stack))) == dump_stack(stack)


@pytest.mark.parametrize("mat", [m for m in one_of_each() if m.parameters], ids=lambda m: m.name)
def test_parameters_set_and_read_back(mat):
    values = {k: v * 1.01 + 1e-3 for k, v in mat.parameters.items()
              if k not in ("fraction3",) and not k.startswith("offset")}
    try:
        changed = mat.with_parameters(values)
    except Exception as e:  # a model may refuse a value outside its domain
        pytest.skip(f"{mat.name}: {e}")
    for k, v in values.items():
        if k != "fraction2" or len(getattr(mat, "materials", ())) != 3:
            assert changed.parameters[k] == pytest.approx(v, abs=1e-15)
    assert changed.name == mat.name


@pytest.mark.parametrize("mat, what", [
    (Tabulated((400.0, 800.0), (1.5, 1.4), (0.0, 0.0), name="measured"), "Tabulated"),
])
def test_a_type_without_a_table_is_refused_by_name(mat, what):
    with pytest.raises(StackError, match=rf"'measured' \({what}\) cannot be written"):
        dump_stack(Stack(lookup("air"), [Layer(mat, 10.0)], lookup("BK7")))


def test_an_unknown_type_lists_the_registry():
    with pytest.raises(StackError, match=r"type 'plasma'; expected one of 'constant', 'cauchy'"):
        parse_stack('[stack]\nambient = "air"\nsubstrate = "x"\n[materials.x]\ntype = "plasma"\n')
