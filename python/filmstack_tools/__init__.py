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
from ._batch import batch, batch_absorption, batch_amplitudes, batch_ellipsometry, batch_vjp
from .colour import ColourError, colour_of
from .inside import (absorption, amplitudes, ellipsometry, field, gradient, index_gradient, needle,
                     vjp)
from .anisotropic import Biaxial, PolarisedResult, Uniaxial
from .ema import Bruggeman, Looyenga, MaxwellGarnett
from .graded import Graded
from .oscillators import CodyLorentz, Drude, GeneralOscillator, Lorentz, TaucLorentz
from .phase import phase_response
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
    dump_stack,
    load_stack,
    parse_stack,
)
from .units import UnitError, to_nm
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .design import DesignResult, FixedLayer, Target, TargetError, design, load_targets, \
        merit, multistart, needle_function, parse_targets, refine
    from .fitting import Data, DataError, FitResult, fit, load_data, parse_data, synthetic_data
    from .tolerance import ToleranceResult, tolerance

# Design, fitting and tolerance analysis load on first use: their modules
# also run as commands (python -m filmstack_tools.design), which must find
# them not yet imported.
_LAZY = {
    "design": ("DesignResult", "FixedLayer", "Target", "TargetError", "design", "load_targets",
               "merit", "multistart", "needle_function", "parse_targets", "refine"),
    "fitting": ("Data", "DataError", "FitResult", "fit", "load_data", "parse_data",
                "synthetic_data"),
    "tolerance": ("ToleranceResult", "tolerance"),
}


def __getattr__(name: str) -> object:
    import importlib

    for module, names in _LAZY.items():
        if name in names:
            return getattr(importlib.import_module(f"{__name__}.{module}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = [
    "AbsorptionResult",
    "Biaxial",
    "Bruggeman",
    "CATALOGUE",
    "Cauchy",
    "CodyLorentz",
    "ColourError",
    "Constant",
    "Data",
    "DataError",
    "Database",
    "DesignResult",
    "Drude",
    "FieldResult",
    "FitResult",
    "FixedLayer",
    "GeneralOscillator",
    "Graded",
    "IncoherentModelWarning",
    "Layer",
    "Looyenga",
    "Lorentz",
    "Material",
    "MaterialError",
    "MaxwellGarnett",
    "PolarisedResult",
    "RefractiveIndexMaterial",
    "Sellmeier",
    "Stack",
    "StackError",
    "SweepResult",
    "Tabulated",
    "Target",
    "TargetError",
    "TaucLorentz",
    "Uniaxial",
    "ToleranceResult",
    "UnitError",
    "absorption",
    "amplitudes",
    "batch",
    "batch_absorption",
    "batch_amplitudes",
    "batch_ellipsometry",
    "batch_vjp",
    "colour_of",
    "default_stack",
    "design",
    "dump_stack",
    "ellipsometry",
    "field",
    "fit",
    "gradient",
    "index_gradient",
    "load_data",
    "load_refractiveindex",
    "load_stack",
    "load_targets",
    "lookup",
    "merit",
    "multistart",
    "needle",
    "needle_function",
    "parse_data",
    "parse_stack",
    "parse_targets",
    "phase_response",
    "refine",
    "synthetic_data",
    "to_nm",
    "tolerance",
    "vjp",
]
