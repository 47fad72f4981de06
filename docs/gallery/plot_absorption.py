"""
Where the light goes
====================

The share of the incident power absorbed in every layer of a thin-film absorber between two
transparent contacts on a metal back reflector, and reflectance, against wavelength. The
absorber's optical constants are illustrative round numbers, not data for a material.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Constant, Layer, Stack, Tabulated, absorption, lookup

absorber = Tabulated(wavelength_nm=(350, 450, 550, 650, 750, 850),
                     n=(4.2, 4.7, 4.4, 4.05, 3.85, 3.75),
                     k=(2.0, 1.1, 0.35, 0.06, 0.006, 0.001), name="absorber")
contact = Constant(1.95 + 0.01j, name="contact")
stack = Stack(lookup("BK7"), [Layer(contact, 80.0), Layer(absorber, 300.0),
                              Layer(contact, 60.0)], Constant(0.13 + 4.0j, name="metal"))
wl = np.linspace(400.0, 800.0, 161)
n, d, _ = stack.matrices(wl)
out = absorption(n, d, None, [0.0], wl)

fig, ax = plt.subplots(figsize=(6.5, 3.8))
# Every film's share, the power that enters the metal (T: it absorbs all of it) and R add
# up to 1.
ax.stackplot(wl, *(out["A_avg"][:, 0, k] for k in range(1, len(d) - 1)), out["T_avg"][:, 0],
             out["R_avg"][:, 0],
             labels=["front contact", "absorber", "back contact", "into the metal", "reflected"])
ax.set(xlabel="wavelength (nm)", ylabel="share of the incident power", ylim=(0, 1))
ax.legend(loc="lower left", fontsize=8)
