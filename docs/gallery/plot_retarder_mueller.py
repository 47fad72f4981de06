"""
A quarter-wave retarder film on glass and its Mueller matrix
============================================================

A birefringent polymer film (ordinary index 1.55, extraordinary 1.57, both with Cauchy
dispersion) whose optic axis lies in the surface at 45° to the plane of incidence, 6.9 µm
thick: a quarter wave of retardation at 550 nm, (n_e − n_o) d = λ/4. On BK7, lit from air.

Its Mueller matrix of transmission, normalised by M00 (the unpolarised transmittance, drawn
in the first panel), against wavelength at normal incidence and at 30°: at 550 nm the
element m31 is 1 (p-polarised light leaves circularly polarised) and m11 = m33 = 0; away
from the design wavelength the retardance δ = 2π Δn d / λ moves through it as m11 = m33 =
cos δ, m31 = −m13 = sin δ. The fringes of M00 are the film's two surfaces interfering (the film
is computed coherently).
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Cauchy, Layer, Stack, Uniaxial, lookup
from filmstack_tools.plots import plot_mueller

ordinary = Cauchy(1.545, 0.0016, name="n_o")
extraordinary = Cauchy(1.565, 0.0016, name="n_e")
film = Uniaxial(ordinary, extraordinary, tilt_deg=90.0, azimuth_deg=45.0, name="retarder")
d = 550.0 / (4 * 0.02)  # a quarter wave at 550 nm (the Cauchy B terms are equal)
stack = Stack(lookup("air"), [Layer(film, d)], lookup("BK7"), name="quarter-wave film on BK7")

wl = np.linspace(420.0, 780.0, 721)
m = stack.mueller(wl, [0.0, 30.0])
fig = plot_mueller(m, "M_T", title=f"{stack.name}: Mueller matrix of transmission")

# The retardance from the matrix: m11 = cos(delta), m31 = sin(delta) at normal incidence.
mt = m["M_T"][:, 0] / m["M_T"][:, 0, :1, :1]
retardance = np.degrees(np.arctan2(mt[:, 3, 1], mt[:, 1, 1]))
at = np.argmin(abs(wl - 550.0))
print(f"retardance at 550 nm: {retardance[at]:.2f} deg; m31 = {mt[at, 3, 1]:.4f}")

fig2, ax = plt.subplots(figsize=(6, 3.4), constrained_layout=True)
ax.plot(wl, retardance)
ax.axhline(90.0, color="k", lw=0.6)
ax.set(xlabel="wavelength (nm)", ylabel="retardance (deg)",
       title="retardance from m11 and m31 (normal incidence)")
plt.show()
