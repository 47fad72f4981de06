"""Writes the synthetic measurements of the fit demonstration: a 104.3 nm
SiO2 film on Si, reflectance at normal incidence with noise sigma 0.002, and
psi/Delta at 70 degrees with noise sigma 0.05 / 0.1 degrees (seeded)."""

import pathlib

import numpy as np

from filmstack_tools import Layer, Stack, lookup
from filmstack_tools.characterisation.data import data_to_csv, synthetic_data

here = pathlib.Path(__file__).parent
truth = Stack(lookup("air"), [Layer(lookup("SiO2"), 104.3)], lookup("Si"), name="SiO2 on Si")
wl = np.arange(400.0, 801.0, 5.0)
header = "# synthetic: 104.3 nm SiO2 on Si (see make_data.py)\n"
(here / "reflectance.csv").write_text(
    header + data_to_csv(synthetic_data(truth, ["R@0"], wl, {"R": 0.002}, seed=1)))
(here / "ellipsometry.csv").write_text(
    header + data_to_csv(synthetic_data(truth, ["psi@70", "delta@70"], wl,
                                        {"psi": 0.05, "delta": 0.1}, seed=2)))
