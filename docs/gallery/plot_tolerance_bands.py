"""
Tolerance bands of an antireflection coating
============================================

A four-layer antireflection coating under random thickness errors (1 nm and 1 % per film,
Gaussian, 300 seeded trials): the nominal reflectance and the 5, 50 and 95 % bands of the
trials, and which film matters most.
"""

import numpy as np

from filmstack_tools import Layer, Stack, lookup
from filmstack_tools.design.tolerance import tolerance

H, L = lookup("TiO2"), lookup("SiO2")
ar = Stack(lookup("air"), [Layer(L, 92.0), Layer(H, 112.0), Layer(L, 28.0), Layer(H, 14.0)],
           lookup("BK7"), name="4-layer AR")
res = tolerance(ar, np.arange(400.0, 701.0, 2.0), 0.0, sigma_nm=1.0, sigma_rel=0.01,
                trials=300, seed=0)
res.plot()
