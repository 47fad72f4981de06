"""
A thickness series fitted together
==================================

Three thermal oxides on silicon (about 60, 250 and 900 nm), each measured by ψ/Δ at 70° and R
at normal incidence. Fitted one by one, the thinnest film cannot tell its index from its
thickness; fitted together with one shared Sellmeier term (B1) and a thickness per sample,
the series pins the index down and every thickness with it. The report gives each data set's
χ²; the plot shows every data set against its model.
"""

import numpy as np

from filmstack_tools import Layer, Stack, fit, lookup, synthetic_data
from filmstack_tools.characterisation.joint import Sample, fit_joint
from filmstack_tools.materials import Sellmeier

silica = lookup("SiO2")


def oxide(b1, d):
    film = Sellmeier(A=silica.A, B=(b1, *silica.B[1:]), C=silica.C, name="oxide")
    return Stack(lookup("air"), [Layer(film, d)], lookup("Si"))


wl = np.arange(400.0, 901.0, 10.0)
samples = [Sample(f"t{d:.0f}", oxide(0.66, d + 6.0),
                  synthetic_data(oxide(0.6962, d), ["psi@70", "delta@70", "R@0"], wl,
                                 {"psi": 0.03, "delta": 0.06, "R": 0.001}, seed=i),
                  vary=["d1"])
           for i, d in enumerate((60.0, 250.0, 900.0))]
result = fit_joint(samples, shared=["B1_1"])
print(result.summary())
alone = fit(samples[0].stack, samples[0].datasets[0], ["d1", "B1_1"])
print(f"the 60 nm film alone: B1 = {alone.values['B1_1']:.4f} +/- {alone.stderr['B1_1']:.2g}")
result.plot()
