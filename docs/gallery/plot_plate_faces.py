"""
Coating both faces of a plate in one design
===========================================

A 1 mm window in air reflects at both faces, and the light returning from the back face adds
to the front's in power (the plate is far thicker than the light's coherence length). The
design takes the plate as an incoherent layer between the two coatings and refines both
against the total reflectance; the plate itself is never changed and its millimetre does not
count against the coatings' thickness limit. A window coated on its front face alone keeps
the back face's 4 %.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Constant, Layer, Stack, lookup
from filmstack_tools.design import DesignProblem, FixedLayer, Target, design

air, glass = lookup("air"), Constant(1.52, name="glass")
H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
plate = FixedLayer(glass, 1e6, False)  # 1 mm, incoherent
target = Target("R", np.linspace(450.0, 650.0, 41), [0.0], value=0.0, tolerance=0.001)

both = design(DesignProblem([target], air, air, [H, L],
                            Stack(air, [Layer(L, 94.0), plate, Layer(L, 94.0)], air),
                            max_layers=12))
front = design(DesignProblem([target], air, air, [H, L],
                             Stack(air, [Layer(L, 94.0), plate], air), max_layers=12))
for name, result in (("both faces", both), ("front face only", front)):
    films = [layer for layer in result.stack.layers if layer.coherent]
    print(f"{name}: merit {result.merit:.3g}, {len(films)} films")

wl = np.linspace(400.0, 700.0, 301)
fig, ax = plt.subplots(figsize=(8, 3.8))
for name, stack in (("bare plate", Stack(air, [plate], air)), ("front face coated", front.stack),
                    ("both faces coated", both.stack)):
    ax.plot(wl, 100 * stack.sweep(wl, [0.0])["R_avg"][:, 0], label=name)
ax.axvspan(450, 650, color="0.92", zorder=0)
ax.set(xlabel="wavelength (nm)", ylabel="R, both faces (%)", ylim=(0, 9))
ax.legend()
fig.tight_layout()
