"""Materials: every index model, the catalogue, and the database files.

Each material maps vacuum wavelengths in nanometres to complex indices
n + i kappa (kappa > 0 absorbs)."""

from __future__ import annotations

from ..errors import MaterialError
from .anisotropic import Anisotropic, Biaxial, Uniaxial
from .base import Cauchy, Constant, Material, Sellmeier, Tabulated, differentiate, evaluate
from .catalogue import CATALOGUE, CatalogueFile, lookup
from .ema import Bruggeman, Looyenga, MaxwellGarnett
from .graded import Graded
from .oscillators import CodyLorentz, Drude, GeneralOscillator, Lorentz, TaucLorentz
from .refractiveindex import Database, RefractiveIndexMaterial, load_refractiveindex

__all__ = [
    "Anisotropic", "Biaxial", "Bruggeman", "CATALOGUE", "CatalogueFile", "Cauchy", "CodyLorentz",
    "Constant", "Database", "Drude", "GeneralOscillator", "Graded", "Looyenga", "Lorentz",
    "Material", "MaterialError", "MaxwellGarnett", "RefractiveIndexMaterial", "Sellmeier",
    "Tabulated", "TaucLorentz", "Uniaxial", "differentiate", "evaluate", "load_refractiveindex",
    "lookup",
]
