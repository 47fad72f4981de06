"""
The colour of a coating against the angle of view
=================================================

A three-layer coating on glass reflects a colour that shifts as the angle grows (the
interference moves to shorter wavelengths): its reflected colour under D65 from 0 to 70°,
as swatches, and the reflectance spectra behind them.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Layer, Stack, lookup
from filmstack_tools.plots import plot_colour

H, L = lookup("TiO2"), lookup("SiO2")
coat = Stack(lookup("air"), [Layer(H, 60.0), Layer(L, 90.0), Layer(H, 75.0)], lookup("BK7"))
angles = np.arange(0.0, 71.0, 10.0)
plot_colour(coat.colour(angles), title="reflected colour, 0-70 deg")

wl = np.arange(380.0, 781.0, 2.0)
R = coat.sweep(wl, angles)["R_avg"]
fig, ax = plt.subplots(figsize=(6.5, 3.8))
for j, a in enumerate(angles):
    ax.plot(wl, R[:, j], color=plt.cm.viridis(j / (len(angles) - 1)), label=f"{a:g}°")
ax.set(xlabel="wavelength (nm)", ylabel="R (mean of s and p)")
ax.legend(fontsize=7, ncol=2)
