"""
A Bragg mirror and its stop band against angle
==============================================

Ten pairs of quarter waves of TiO2 and SiO2 at 600 nm on BK7: the stop band, where R is near
1, moves to shorter wavelengths as the angle grows and narrows for p light, which at
Brewster's angle of the two films barely reflects at all.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Layer, Stack, lookup

H, L = lookup("TiO2"), lookup("SiO2")
layers = [Layer(m, 600.0 / (4 * m.index([600.0])[0].real)) for _ in range(10) for m in (H, L)]
mirror = Stack(lookup("air"), layers, lookup("BK7"), name="Bragg mirror")
wl = np.linspace(400.0, 900.0, 501)
angles = np.arange(0.0, 89.0, 1.0)
res = mirror.sweep(wl, angles)

fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
for ax, pol in zip(axes, ("s", "p")):
    im = ax.pcolormesh(angles, wl, res[f"R_{pol}"], shading="auto", vmin=0, vmax=1)
    ax.set(xlabel="angle of incidence (deg)", title=f"R_{pol}")
axes[0].set_ylabel("wavelength (nm)")
fig.colorbar(im, ax=axes, label="R")
