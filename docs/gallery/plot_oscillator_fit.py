"""
An oscillator fit: a transparent conductor as a general oscillator
==================================================================

An ITO-like film on glass, its permittivity a sum of a Tauc–Lorentz edge in the ultraviolet
and free carriers (Drude) in the infrared: one "general oscillator" material whose every
parameter is a fit variable (``Eg_t1_1`` is the gap of term 1 of film 1). From R and T at
normal incidence and ψ/Δ at 65° (350–1700 nm, with noise), the fit finds the thickness, the
gap, the plasma energy and the damping from a start well off. First, n and κ of the truth, the
start and the fit; then the parameters' correlations.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import (Drude, GeneralOscillator, Layer, Stack, TaucLorentz, fit, lookup,
                             synthetic_data)
from filmstack_tools.analysis.response import parse_parameter, with_values

ito = GeneralOscillator(2.1, (TaucLorentz(40.0, 4.2, 1.8, 3.3, 0.0), Drude(0.0, 1.6, 0.15)),
                        name="ITO")
truth = Stack(lookup("air"), [Layer(ito, 150.0)], lookup("BK7"))
wl = np.arange(350.0, 1701.0, 10.0)
data = synthetic_data(truth, ["R@0", "T@0", "psi@65", "delta@65"], wl,
                      {"R": 1e-3, "T": 1e-3, "psi": 0.03, "delta": 0.08}, seed=7)
names = ["d1", "Eg_t1_1", "Ep_t2_1", "Gamma_t2_1"]
start = with_values(truth, [parse_parameter(truth, n) for n in names], [135.0, 3.1, 1.3, 0.25])
result = fit(start, data, names)
print(result.summary())

fig, ax = plt.subplots(figsize=(8, 4.2))
for stack, style, label in ((truth, "-", "truth"), (start, ":", "start"),
                            (result.stack, "--", "fit")):
    n = stack.layers[0].material.index(wl)
    ax.plot(wl, n.real, style, color="C0", label=f"n, {label}")
    ax.plot(wl, n.imag, style, color="C3", label=f"κ, {label}")
ax.set(xlabel="wavelength (nm)", ylabel="n, κ")
ax.legend(fontsize=7, ncol=2)
fig.tight_layout()
result.plot_correlations()
