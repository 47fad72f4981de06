"""
From an ellipsometer's file to a fitted film
============================================

A lab's first step is loading its measurement. Here a VASE-style ``.dat`` export, the way
ellipsometer software writes it: the sample's name (in Latin-1), the ``VASEmethod[...]`` and
``Original[...]`` settings lines, the unit line (``eV``), then rows of data type ``E`` with
energy, angle, ψ, Δ, their errors and a depolarisation column, at 65°, 70° and 75°. The file is
written from a known film (so the fit can be checked), a silicon-rich nitride with an Urbach
absorption edge (``CauchyUrbach``) on silicon; ``load_ellipsometry`` detects the format, and the
fit finds the thickness, the index and the edge's strength.
"""

import pathlib
import tempfile

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import (CauchyUrbach, Layer, Stack, fit, load_ellipsometry, lookup,
                             synthetic_data)

film = CauchyUrbach(A=2.05, B=0.018, Ak=0.05, Bk=3.0, Eb=3.8, name="SiNx")
truth = Stack(lookup("air"), [Layer(film, 62.0)], lookup("Si"))
energies = np.arange(1.5, 4.51, 0.05)
wl = 1239.841984 / energies
angles = (65.0, 70.0, 75.0)
measured = synthetic_data(truth, [f"{q}@{a:g}" for a in angles for q in ("psi", "delta")], wl,
                          {"psi": 0.02, "delta": 0.05}, seed=11)

rows = []
for a in angles:
    psi = measured.values[next(q for q in measured.values if q.label == f"psi@{a:g}")]
    delta = measured.values[next(q for q in measured.values if q.label == f"delta@{a:g}")]
    for e, p, d in zip(energies, psi, delta):
        rows.append(f"E\t{e:.4f}\t{a:g}\t{p:.4f}\t{d:.4f}\t0.0200\t0.0500\t0.998")
text = "\n".join(["SiNx auf Si, Probe 3 (Messung: Müller)",
                  "VASEmethod[EllipsometricMethod=RAE, Averages=50, Type=SE]",
                  "Original[C:\\Messungen\\probe3.dat]", "eV", *rows]) + "\n"
path = pathlib.Path(tempfile.mkdtemp()) / "probe3.dat"
path.write_bytes(text.encode("latin-1"))
print(text[:400])

data = load_ellipsometry(path)
print(sorted(q.label for q in data.values), len(data.wavelength_nm), "wavelengths")
start = Stack(lookup("air"), [Layer(CauchyUrbach(A=1.9, B=0.018, Ak=0.02, Bk=3.0, Eb=3.8,
                                                 name="SiNx"), 55.0)], lookup("Si"))
result = fit(start, data, ["d1", "A_1", "Ak_1"])
print(result.summary())
result.plot()

fig, ax = plt.subplots(figsize=(7, 3.6))
for stack, style, label in ((truth, "-", "truth"), (result.stack, "--", "fit")):
    n = stack.layers[0].material.index(wl)
    ax.plot(energies, n.real, style, color="C0", label=f"n, {label}")
    ax.plot(energies, 10 * n.imag, style, color="C3", label=f"10 κ, {label}")
ax.set(xlabel="photon energy (eV)", ylabel="n, 10 κ")
ax.legend(fontsize=8)
fig.tight_layout()
