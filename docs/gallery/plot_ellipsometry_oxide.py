"""
Ellipsometry of an oxide on silicon
===================================

ψ and Δ of SiO2 films of three thicknesses on crystalline silicon at 70°, the angle most
ellipsometers use near silicon's Brewster angle: Δ sweeps through its full circle as the film
thickens, which is what makes ellipsometry so sensitive to nanometre films.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Layer, Stack, lookup

wl = np.linspace(300.0, 1000.0, 351)
fig, axes = plt.subplots(1, 2, figsize=(10, 4))
for d in (2.0, 100.0, 300.0):
    e = Stack(lookup("air"), [Layer(lookup("SiO2"), d)], lookup("Si")).ellipsometry(wl, [70.0])
    axes[0].plot(wl, e["psi"][:, 0], label=f"{d:g} nm")
    axes[1].plot(wl, e["delta"][:, 0], label=f"{d:g} nm")
axes[0].set(xlabel="wavelength (nm)", ylabel="ψ (deg)")
axes[1].set(xlabel="wavelength (nm)", ylabel="Δ (deg)", ylim=(-180, 180))
axes[0].legend(title="SiO2 on Si, 70°")
fig.tight_layout()
