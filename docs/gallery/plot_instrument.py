"""
The measurement, not the ideal: bandwidth and the back side
===========================================================

Two effects every lab sees. Left: ψ and Δ of 3 µm of SiO2 on silicon at 70°, ideal and as an
ellipsometer with a 4 nm slit measures them: the fast oscillations wash out where the slit
spans a good part of a fringe (the instrument averages the squared moduli of r_s and r_p and
the product of r_p with the conjugate of r_s, not ψ and Δ, and the light it reports is partly
depolarised). Middle: R of a coated 1 mm glass slab,
front side only, with the back side's light fully collected, and with half of it collected.
Right: a focused spot. Under a cone of incidence the rays out of the plane of incidence see s
and p rotated, so even a bare silicon wafer returns partly depolarised light, and ψ and Δ
move with the numerical aperture (uniform cone about 70°, at 633 nm).
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Layer, Stack, lookup
from filmstack_tools.analysis.response import parse_quantity
from filmstack_tools.analysis.instrument import Instrument, depolarisation, measured

oxide = Stack(lookup("air"), [Layer(lookup("SiO2"), 3000.0)], lookup("Si"))
wl = np.arange(450.0, 800.1, 0.5)
qs = [parse_quantity("psi@70"), parse_quantity("delta@70")]
ideal, _ = measured(oxide, qs, wl, Instrument(), jacobian=False)
slit = Instrument(bandwidth_nm=4.0, nodes=9)
seen, _ = measured(oxide, qs, wl, slit, jacobian=False)

slab = Stack(lookup("air"), [Layer(lookup("MgF2"), 100.0),
                             Layer(lookup("BK7"), 1e6, coherent=False)], lookup("air"))
r = [parse_quantity("R@0")]
fig, (ax, bx, cx) = plt.subplots(1, 3, figsize=(15, 4))
ax.plot(wl, ideal[0], lw=0.6, label="ψ, ideal")
ax.plot(wl, seen[0], label="ψ, 4 nm slit")
ax.plot(wl, 100 * depolarisation(oxide, 70.0, wl, slit), "k:", label="depolarisation (%)")
ax.set(xlabel="wavelength (nm)", ylabel="ψ (deg)")
ax.legend(fontsize=8)
for c, label in ((0.0, "front side only"), (0.5, "half the back side"), (1.0, "all of it")):
    R, _ = measured(slab, r, wl, Instrument(backside=c), jacobian=False)
    bx.plot(wl, 100 * R[0], label=label)
bx.set(xlabel="wavelength (nm)", ylabel="R (%)")
bx.legend(fontsize=8)

wafer = Stack(lookup("air"), [], lookup("Si"))
apertures = np.linspace(0.0, 0.1, 11)
pd = [parse_quantity("psi@70"), parse_quantity("delta@70")]
rows = [measured(wafer, pd, [633.0], Instrument(numerical_aperture=na), jacobian=False)[0][:, 0]
        for na in apertures]
depol = [100 * depolarisation(wafer, 70.0, [633.0], Instrument(numerical_aperture=na))[0]
         for na in apertures]
cx.plot(apertures, [r[0] - rows[0][0] for r in rows], label="ψ − ψ(ideal) (deg)")
cx.plot(apertures, [r[1] - rows[0][1] for r in rows], label="Δ − Δ(ideal) (deg)")
cx.plot(apertures, depol, "k:", label="depolarisation (%)")
cx.set(xlabel="numerical aperture", title="bare Si at 70°, 633 nm")
cx.legend(fontsize=8)
fig.tight_layout()
