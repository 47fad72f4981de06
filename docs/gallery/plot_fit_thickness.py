"""
Fitting a film's thickness to a measured spectrum
=================================================

A reflectance spectrum of SiO2 on silicon with noise (σ = 0.002, seeded), and a fit of the
oxide's thickness from a start 15 nm off, by Levenberg-Marquardt with the analytic Jacobian:
the fitted value, its standard error and the residuals.
"""

import numpy as np

from filmstack_tools import Layer, Stack, fit, lookup, synthetic_data

truth = Stack(lookup("air"), [Layer(lookup("SiO2"), 104.3)], lookup("Si"))
data = synthetic_data(truth, ["R@0"], np.arange(400.0, 900.1, 5.0), noise={"R": 0.002}, seed=1)
start = Stack(lookup("air"), [Layer(lookup("SiO2"), 90.0)], lookup("Si"))
result = fit(start, data, vary=["d1"])
print(result.summary())
result.plot()
