"""
A thick film: global search, then honest uncertainties
======================================================

The reflectance of 2 µm of SiO2 on silicon oscillates many times across the spectrum, so its
χ² is periodic in the thickness: Levenberg-Marquardt from a start 30 % off stops in a wrong
minimum. A scan of the thickness finds the right one; profile-likelihood intervals and an
MCMC posterior (emcee) then give the uncertainty three ways.
"""

import numpy as np

from filmstack_tools import Cauchy, Layer, Stack, fit, lookup, synthetic_data

truth = Stack(lookup("air"), [Layer(Cauchy(1.452, 0.0036, name="oxide"), 2000.0)], lookup("Si"))
data = synthetic_data(truth, ["R@0"], np.arange(400.0, 901.0, 2.0), {"R": 0.002}, seed=3)
start = Stack(lookup("air"), [Layer(Cauchy(1.45, 0.0036, name="oxide"), 1400.0)], lookup("Si"))

local = fit(start, data, ["d1"])
print(f"Levenberg-Marquardt alone: d1 = {local.values['d1']:.1f} nm, "
      f"reduced chi^2 {local.redchi:.0f}")
result = fit(start, data, ["d1", "A_1"], search="scan", search_vary=["d1"],
             search_bounds={"d1": (1000.0, 2600.0)}, ci=True,
             mcmc={"steps": 1500, "walkers": 16, "burn": 300}, seed=0)
print(result.summary())

# %%
# The posterior of thickness and index (the lines: least-squares value and its standard
# error), and the correlation between them.
result.plot_posterior()
result.plot_correlations()
