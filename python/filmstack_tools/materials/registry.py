"""The material types of stack files: ``type`` name -> class. Each class
reads and writes its own table (:meth:`Material.from_table`,
:meth:`Material.to_table`) and knows its fit parameters; adding a type is
its class and one line here."""

from __future__ import annotations

from .anisotropic import Biaxial, Uniaxial
from .base import Cauchy, CauchyUrbach, Constant, Material, Sellmeier, Tabulated
from .ema import Bruggeman, Looyenga, MaxwellGarnett
from .graded import Graded
from .oscillators import (CodyLorentz, Drude, Gaussian, GeneralOscillator, Lorentz, Pole, Tanguy,
                          TaucLorentz)
from .refractiveindex import RefractiveIndexMaterial

#: Stack-file type name -> material class, in the order messages list them.
TYPES: dict[str, type[Material]] = {
    cls.file_type: cls
    for cls in (Constant, Cauchy, Sellmeier, Tabulated, RefractiveIndexMaterial, CauchyUrbach,
                Drude, Lorentz, TaucLorentz, CodyLorentz, Gaussian, Tanguy, Pole, GeneralOscillator,
                Bruggeman, MaxwellGarnett, Looyenga, Graded, Uniaxial, Biaxial)
}

