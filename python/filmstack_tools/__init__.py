"""Front end for filmstack: materials, stack descriptions, sweeps and plots.

The filmstack module takes an index matrix; this package builds it from
materials, thicknesses (nanometres) and coherence flags, and calls the
right method.
"""

import pkgutil

# In a source checkout the compiled kernels (_engine) are built into a
# filmstack_tools folder of the build tree: let the package find them there.
__path__ = pkgutil.extend_path(__path__, __name__)

from .materials import (
    CATALOGUE,
    Cauchy,
    Constant,
    Material,
    MaterialError,
    Sellmeier,
    Tabulated,
    lookup,
)
from .colour import ColourError, colour_of
from .inside import absorption, amplitudes, ellipsometry, field, gradient, index_gradient, needle
from .oscillators import CodyLorentz, Drude, Lorentz, TaucLorentz
from .refractiveindex import Database, RefractiveIndexMaterial, load_refractiveindex
from .stack import (
    AbsorptionResult,
    FieldResult,
    IncoherentModelWarning,
    Layer,
    Stack,
    StackError,
    SweepResult,
    default_stack,
    load_stack,
    parse_stack,
)
from .units import UnitError, to_nm

__all__ = [
    "AbsorptionResult",
    "CATALOGUE",
    "Cauchy",
    "CodyLorentz",
    "ColourError",
    "Constant",
    "Database",
    "Drude",
    "IncoherentModelWarning",
    "Lorentz",
    "RefractiveIndexMaterial",
    "TaucLorentz",
    "colour_of",
    "load_refractiveindex",
    "FieldResult",
    "Layer",
    "Material",
    "MaterialError",
    "Sellmeier",
    "Stack",
    "StackError",
    "SweepResult",
    "Tabulated",
    "UnitError",
    "absorption",
    "amplitudes",
    "default_stack",
    "ellipsometry",
    "field",
    "gradient",
    "index_gradient",
    "load_stack",
    "lookup",
    "needle",
    "parse_stack",
    "to_nm",
]
