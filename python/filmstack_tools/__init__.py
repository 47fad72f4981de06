"""Front end for filmstack: materials, stack descriptions, sweeps and plots.

The filmstack module takes an index matrix; this package builds it from
materials, thicknesses (nanometres) and coherence flags, and calls the
right method.
"""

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
from .stack import Layer, Stack, StackError, SweepResult, default_stack, load_stack, parse_stack
from .units import UnitError, to_nm

__all__ = [
    "CATALOGUE",
    "Cauchy",
    "Constant",
    "Layer",
    "Material",
    "MaterialError",
    "Sellmeier",
    "Stack",
    "StackError",
    "SweepResult",
    "Tabulated",
    "UnitError",
    "default_stack",
    "load_stack",
    "lookup",
    "parse_stack",
    "to_nm",
]
