"""
Surface plasmon resonance in the Kretschmann geometry
=====================================================

Light from a BK7 prism on 50 nm of gold, water behind: beyond the critical angle, p light
couples to the surface plasmon on the gold-water interface and R_p drops to almost 0 at one
angle. A thin layer bound to the gold (here 5 nm of index 1.45) moves that angle: the principle
of SPR biosensors.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Constant, Layer, Stack, lookup

water = Constant(1.333, name="water")
angles = np.linspace(60.0, 80.0, 801)
fig, ax = plt.subplots(figsize=(6.5, 4))
for extra, label in ((0.0, "bare gold"), (5.0, "with 5 nm of n = 1.45")):
    layers = [Layer(lookup("Au"), 50.0)]
    if extra:
        layers.append(Layer(Constant(1.45, name="film"), extra))
    prism = Stack(lookup("BK7"), layers, water)
    R = prism.sweep([633.0], angles)
    ax.plot(angles, R["R_p"][0], label=f"R_p, {label}")
    print(f"{label}: minimum at {angles[np.argmin(R['R_p'][0])]:.2f} deg")
ax.plot(angles, R["R_s"][0], "k:", label="R_s")
ax.set(xlabel="angle of incidence in the prism (deg)", ylabel="R at 633 nm")
ax.legend()
