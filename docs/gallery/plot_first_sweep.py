"""
The first sweep
===============

R of a quarter-wave MgF2 film on glass against wavelength at three angles, from the
module's coherent sweep.
"""

import matplotlib.pyplot as plt
import numpy as np

import filmstack

core = filmstack.core()
wl = np.linspace(400.0, 800.0, 201)
n = np.tile(np.array([1.0, 1.38, 1.52], complex), (wl.size, 1))
out = core.calc_coherent(n, [0.0, 99.6, 0.0], [0.0, 30.0, 60.0], list(wl))

fig, ax = plt.subplots(figsize=(6, 3.5))
for j, angle in enumerate((0, 30, 60)):
    ax.plot(wl, 100 * out["R_avg"][:, j], label=f"{angle} deg")
ax.set(xlabel="wavelength (nm)", ylabel="R (%)", title="MgF2 quarter wave on glass")
ax.legend()
