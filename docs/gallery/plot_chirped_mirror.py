"""
A chirped mirror: reflectance and group-delay dispersion
========================================================

A mirror for 700-900 nm whose reflection has a group-delay dispersion of -50 fs^2, made of the
catalogue's TiO2 and SiO2 (with their dispersion) on fused silica: a chirped quarter-wave
stack (the centre wavelength rising with depth, so the longer wavelengths travel further)
refined with the analytic gradient of R and of the GDD by every thickness.
"""

import numpy as np

from filmstack_tools import Layer, Stack, lookup
from filmstack_tools import design as D

H, L = lookup("TiO2"), lookup("SiO2")
wl = np.arange(700.0, 901.0, 5.0)
targets = [D.Target("R", wl, [0.0], low=0.998, tolerance=0.001),
           D.Target("GDD", wl, [0.0], value=-50.0, tolerance=10.0)]
layers = []
for k in range(40):
    centre = 0.9 * 700.0 + (1.1 * 900.0 - 0.9 * 700.0) * k / 39
    m = H if k % 2 == 0 else L
    layers.append(Layer(m, centre / (4 * m.index([centre])[0].real)))
start = Stack(lookup("air"), layers, lookup("fused_silica"), name="chirped mirror")
stack, merit = D.refine(start, targets, max_iter=300, max_thickness_nm=8000.0)
print(f"merit {merit:.3g}, {len(stack.layers)} layers, "
      f"{sum(x.thickness_nm for x in stack.layers):.0f} nm")

# %%
# Reflectance and GDD of the start and of the refined mirror.
import matplotlib.pyplot as plt

fine = np.arange(680.0, 921.0, 1.0)
fig, (ax, bx) = plt.subplots(1, 2, figsize=(10, 4))
for s, label in ((start, "chirped start"), (stack, "refined")):
    ax.plot(fine, 100 * s.sweep(fine, [0.0])["R_avg"][:, 0], label=label)
    bx.plot(fine, s.phase(fine, 0.0)["gdd_r_s"][:, 0], label=label)
ax.set(xlabel="wavelength (nm)", ylabel="R (%)", ylim=(98, 100.05))
bx.axhspan(-60, -40, color="0.9", label="goal")
bx.set(xlabel="wavelength (nm)", ylabel="GDD of r (fs$^2$)", ylim=(-250, 150))
ax.legend()
bx.legend()
fig.tight_layout()
