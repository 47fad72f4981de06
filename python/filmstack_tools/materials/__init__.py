"""Materials: every index model, the catalogue, and the database files.

Each material maps vacuum wavelengths in nanometres to complex indices
n + i kappa (kappa > 0 absorbs)."""

from __future__ import annotations

from ..errors import MaterialError
from .anisotropic import Anisotropic, Biaxial, Uniaxial
from .base import (Cauchy, CauchyUrbach, Constant, Material, Sellmeier, Tabulated, differentiate,
                   evaluate)
from .catalogue import CATALOGUE, CatalogueFile, lookup
from .ema import Bruggeman, Looyenga, MaxwellGarnett
from .graded import Graded
from .oscillators import (CodyLorentz, Drude, Gaussian, GeneralOscillator, Lorentz, Pole, Tanguy,
                          TaucLorentz)
from .refractiveindex import Database, RefractiveIndexMaterial, load_refractiveindex

__all__ = [
    "Anisotropic", "Biaxial", "Bruggeman", "CATALOGUE", "CatalogueFile", "Cauchy", "CauchyUrbach",
    "CodyLorentz",
    "Constant", "Database", "Drude", "Gaussian", "GeneralOscillator", "Graded", "Looyenga",
    "Lorentz", "Material", "MaterialError", "MaxwellGarnett", "Pole", "RefractiveIndexMaterial",
    "Sellmeier", "Tabulated", "Tanguy", "TaucLorentz", "Uniaxial", "differentiate", "evaluate", "load_refractiveindex",
    "lookup",
]
