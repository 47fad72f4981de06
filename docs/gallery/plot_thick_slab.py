"""
A thick slab: fringes against the incoherent result
===================================================

A 20 µm glass slab in air, computed coherently, shows dense interference fringes that no
spectrometer with a finite bandwidth resolves; marked incoherent, its reflections add in
power and the result is the fringes' average. Averaging the coherent result over a 2 nm
window gives the same.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Layer, Stack, lookup

glass = lookup("BK7")
wl = np.linspace(600.0, 610.0, 4001)
coherent = Stack(lookup("air"), [Layer(glass, 20_000.0)], lookup("air")).sweep(wl, [0.0])
incoherent = Stack(lookup("air"), [Layer(glass, 20_000.0, coherent=False)],
                   lookup("air")).sweep(wl, [0.0])
window = int(2.0 / (wl[1] - wl[0]))
smooth = np.convolve(coherent["R_avg"][:, 0], np.ones(window) / window, mode="same")

fig, ax = plt.subplots(figsize=(7, 4))
ax.plot(wl, coherent["R_avg"][:, 0], lw=0.5, label="coherent")
ax.plot(wl, incoherent["R_avg"][:, 0], lw=2, label="incoherent")
ax.plot(wl[window:-window], smooth[window:-window], "--", label="coherent, 2 nm average")
ax.set(xlabel="wavelength (nm)", ylabel="R")
ax.legend()
