"""Front end for filmstack: materials, stack descriptions, sweeps and plots.

The filmstack module takes an index matrix; this package builds it from
materials, thicknesses (nanometres) and coherence flags, and calls the
right method.
"""

import pkgutil

# In a source checkout the compiled kernels (_engine) are built into a
# filmstack_tools folder of the build tree: let the package find them there.
__path__ = pkgutil.extend_path(__path__, __name__)

from typing import TYPE_CHECKING

from .colour import colour_of
from .engine.batch import batch, batch_absorption, batch_amplitudes, batch_ellipsometry, batch_vjp
from .engine.inside import (absorption, amplitudes, ellipsometry, field, gradient, index_gradient,
                            needle, vjp)
from .engine.outputs import release_memory
from .engine.threads import set_threads, threads, using_threads
from .errors import (ColourError, DataError, EntryMediumWarning, IncoherentModelWarning,
                     MaterialError, StackError, TargetError, UnitError)
from .materials import (CATALOGUE, Biaxial, Bruggeman, Cauchy, CauchyUrbach, CodyLorentz, Constant,
                        Database, Drude, Gaussian, GeneralOscillator, Graded, Looyenga, Lorentz,
                        Material, MaxwellGarnett, Pole, RefractiveIndexMaterial, Sellmeier,
                        Tabulated, Tanguy, TaucLorentz, Uniaxial, load_refractiveindex, lookup)
from .stack import (AbsorptionResult, FieldResult, Layer, PolarisedResult, Stack, SweepResult,
                    default_stack, dump_stack, load_stack, parse_stack)
from .stack.phase import phase_response
from .units import to_nm

if TYPE_CHECKING:
    from .characterisation.data import Data, load_data, parse_data, synthetic_data
    from .characterisation.fit import FitResult, fit
    from .characterisation.formats import load_ellipsometry, load_measurement
    from .design.merit import merit, needle_function
    from .design.refine import refine
    from .design.result import DesignResult
    from .design.search import design, multistart
    from .design.files import load_targets, parse_targets
    from .design.targets import FixedLayer, Target
    from .design.tolerance import ToleranceResult, tolerance

# Design, fitting and tolerance analysis load on first use: they bring SciPy
# and lmfit, which a sweep does not need.
_LAZY = {
    "design.result": ("DesignResult",),
    "design.targets": ("FixedLayer", "Target"),
    "design.files": ("load_targets", "parse_targets"),
    "design.search": ("design", "multistart"),
    "design.merit": ("merit", "needle_function"),
    "design.refine": ("refine",),
    "characterisation.data": ("Data", "load_data", "parse_data", "synthetic_data"),
    "characterisation.fit": ("FitResult", "fit"),
    "characterisation.formats": ("load_ellipsometry", "load_measurement"),
    "design.tolerance": ("ToleranceResult", "tolerance"),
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
    "CauchyUrbach",
    "CodyLorentz",
    "ColourError",
    "Constant",
    "Data",
    "DataError",
    "Database",
    "DesignResult",
    "Drude",
    "EntryMediumWarning",
    "FieldResult",
    "FitResult",
    "FixedLayer",
    "Gaussian",
    "GeneralOscillator",
    "Graded",
    "IncoherentModelWarning",
    "Layer",
    "Looyenga",
    "Lorentz",
    "Material",
    "MaterialError",
    "MaxwellGarnett",
    "Pole",
    "PolarisedResult",
    "RefractiveIndexMaterial",
    "Sellmeier",
    "Stack",
    "StackError",
    "SweepResult",
    "Tabulated",
    "Tanguy",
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
    "load_ellipsometry",
    "load_measurement",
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
    "release_memory",
    "set_threads",
    "synthetic_data",
    "threads",
    "to_nm",
    "tolerance",
    "using_threads",
    "vjp",
]
