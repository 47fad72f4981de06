"""
The standing wave in a mirror
=============================

The field intensity (the squared modulus of E) through a quarter-wave mirror of eight TiO2/SiO2 pairs at its design wavelength: the
field decays into the mirror with a node at every interface of low to high index seen from
the light, which is why absorbing defects hurt least there.
"""

import numpy as np

from filmstack_tools import Layer, Stack, lookup
from filmstack_tools.plots import plot_field

H, L = lookup("TiO2"), lookup("SiO2")
layers = [Layer(m, 550.0 / (4 * m.index([550.0])[0].real)) for _ in range(8) for m in (H, L)]
mirror = Stack(lookup("air"), layers, lookup("BK7"))
total = sum(x.thickness_nm for x in layers)
res = mirror.field([550.0], [0.0], np.linspace(-200.0, total + 100.0, 1500))
plot_field(res, 550.0, 0.0)
