"""
Designing to an arbitrary reflectance curve with nine materials
===============================================================

The kind of problem design contests pose: reflectance over 400–700 nm must follow a given
curve at 301 points (merit the RMS of (R − target) / 0.01), with six dielectrics from 1.38
to 2.45 and three metals allowed, at most 50 films, none thinner than 3 nm. The curve is a
table (here written to a CSV file, as it would arrive), read as one target by ``curve =``;
the merit of all 301 points costs one R/T sweep and one adjoint pass. A 20-second budget on
two threads shows the method, not its best: the full problem wants minutes.
"""

import pathlib
import tempfile

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools.design import design, parse_targets

wl = np.arange(400.0, 701.0)
curve = np.clip(0.5 + 0.3 * np.sin(wl / 23.0) + 0.12 * np.cos(wl / 41.0 + 1.0), 0.03, 0.97)
folder = pathlib.Path(tempfile.mkdtemp())
(folder / "curve.csv").write_text("wavelength,value\n" +
                                  "\n".join(f"{w:g},{r:.4f}" for w, r in zip(wl, curve)))

problem = parse_targets("""
[design]
name = "arbitrary curve"
substrate = { n = 1.52, name = "glass" }
materials = [{ n = 1.38, name = "L1" }, { n = 1.46, name = "L2" }, { n = 1.63, name = "M1" },
             { n = 2.05, name = "M2" }, { n = 2.2, name = "H1" }, { n = 2.45, name = "H2" },
             { n = 0.05, k = 3.1, name = "Ag" }, { n = 0.2, k = 3.6, name = "Al" },
             { n = 2.5, k = 3.0, name = "Cr" }]
max_layers = 50
min_layer = "3 nm"
[design.start]
layers = "(H2 L2)^3"
quarter_wave = "550 nm"
[[target]]
quantity = "R"
curve = "curve.csv"
tolerance = 0.01
""", base=folder)
result = design(problem, budget_s=20, seed=0, workers=2)
print(f"merit {result.merit:.3g} with {len(result.stack.layers)} films "
      f"({', '.join(sorted({layer.material.name for layer in result.stack.layers}))}); "
      f"{result.stopped}")

R = result.spectra()[0][:, 0]
fig, ax = plt.subplots(figsize=(8, 3.8))
ax.plot(wl, curve, "k--", lw=1.2, label="target curve")
ax.plot(wl, R, color="C0", label=f"design, merit {result.merit:.2g}")
ax.set(xlabel="wavelength (nm)", ylabel="R", ylim=(0, 1))
ax.legend()
fig.tight_layout()
