"""
Two mirrors of a periscope designed together
============================================

A beam that meets two mirrors in turn keeps the product of their reflectances. Two
14-layer quarter-wave mirrors at 45°, one centred at 540 nm and one at 660 nm, each reflect
well over only part of 480–720 nm, and the beam keeps as little as 4 % at the band's ends.
Designed together against the product (a joint target, ``combine="product"``, R ≥ 90 %), the
two mirrors trade the band between them and the product's worst point rises to 76 %, with each
mirror held to its own 14 layers.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Constant, lookup
from filmstack_tools.design import (DesignProblem, JointProblem, JointTarget, Target,
                                    design_joint, quarter_wave_stack)

air, glass = lookup("air"), Constant(1.52, name="glass")
H, L = Constant(2.35, name="H"), Constant(1.46, name="L")


def mirror(centre_nm):
    start = quarter_wave_stack(["H", "L"] * 7, air, glass, centre_nm, known={"H": H, "L": L})
    return DesignProblem([], air, glass, [H, L], start, max_layers=14)


band = np.linspace(480.0, 720.0, 49)
both = JointTarget(Target("R", band, [45.0], low=0.9, tolerance=0.01), ("first", "second"),
                   "product")
problem = JointProblem([mirror(540.0), mirror(660.0)], ["first", "second"], [both],
                       name="periscope")
result = design_joint(problem, rounds=4)
print(f"joint merit {result.history[0]['merit']:.3g} -> {result.merit:.3g}")

wl = np.linspace(430.0, 770.0, 341)
fig, axes = plt.subplots(1, 2, figsize=(10, 3.8), sharey=True)
for ax, stacks, title in ((axes[0], [p.start for p in problem.problems], "quarter-wave starts"),
                          (axes[1], result.stacks, "designed together")):
    R = [s.sweep(wl, [45.0])["R_avg"][:, 0] for s in stacks]
    for name, r in zip(result.names, R):
        ax.plot(wl, 100 * r, lw=1.0, label=f"{name} mirror")
    ax.plot(wl, 100 * R[0] * R[1], "k", lw=2.0, label="product (the beam)")
    ax.axvspan(band[0], band[-1], color="0.92", zorder=0)
    ax.set(title=title, xlabel="wavelength (nm)")
axes[0].set_ylabel("R at 45°, unpolarised (%)")
axes[1].legend(loc="lower center")
fig.tight_layout()
plt.show()
