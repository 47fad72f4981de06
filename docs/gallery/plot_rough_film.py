"""
A rough film: fitting thickness and void fraction
=================================================

A TiO2 film on glass whose surface is rough, modelled as a Bruggeman mixture of TiO2 and air
on top of the dense film. From noisy R and T at normal incidence and R at 60°, the fit finds
both thicknesses and the void fraction of the rough layer, with standard errors.
"""

import numpy as np

from filmstack_tools import Bruggeman, Layer, Stack, fit, lookup, synthetic_data

tio2, air = lookup("TiO2"), lookup("air")
truth = Stack(air, [Layer(Bruggeman((tio2, air), (0.55, 0.45), name="rough"), 15.0),
                    Layer(tio2, 120.0)], lookup("BK7"))
wl = np.arange(400.0, 901.0, 5.0)
data = synthetic_data(truth, ["R@0", "T@0", "R@60"], wl, {"R": 0.001, "T": 0.001}, seed=5)
start = Stack(air, [Layer(Bruggeman((tio2, air), (0.7, 0.3), name="rough"), 10.0),
                    Layer(tio2, 110.0)], lookup("BK7"))
result = fit(start, data, ["d1", "fraction_1", "d2"])
print(result.summary())
result.plot()
