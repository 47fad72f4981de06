"""
A graded SiOxNy film and how finely it is sliced
================================================

A 300 nm film whose index runs from silica at its top to a nitride-rich
composition at its bottom, with three profiles. Left: the index through the
depth. Middle: R at normal incidence, against the homogeneous film of the
same mean index (the grading shows in the fringes' contrast). Right: the
largest error of R, T, r and t at 0–75° as the slice count grows, falling as
1/N²; the dot is the count the stack chooses for the default tolerance 1e-6.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Constant, Graded, Layer, Stack, lookup

silica, nitride = lookup("SiO2"), Constant(1.95, name="SiNx")
wl = np.linspace(400.0, 900.0, 251)
profiles = {"linear": Graded(silica, nitride, "linear"),
            "power, shape 3": Graded(silica, nitride, "power", 3.0),
            "exponential, shape 4": Graded(silica, nitride, "exponential", 4.0)}


def film(material):
    return Stack(lookup("air"), [Layer(material, 300.0)], lookup("Si"))


fig, (ax, bx, cx) = plt.subplots(1, 3, figsize=(14, 4))
u = np.linspace(0.0, 1.0, 200)
for label, g in profiles.items():
    n = [g.index_at([633.0], x)[0].real for x in u]
    ax.plot(300.0 * u, n, label=label)
    line, = bx.plot(wl, 100 * film(g).sweep(wl, [0.0])["R_avg"][:, 0], label=label)
    mean = Constant(complex(g.index([633.0])[0]), name="mean")
    bx.plot(wl, 100 * film(mean).sweep(wl, [0.0])["R_avg"][:, 0], ":", color=line.get_color())
ax.set(xlabel="depth (nm, from the top)", ylabel="n at 633 nm", title="index profile")
ax.legend(fontsize=8)
bx.set(xlabel="wavelength (nm)", ylabel="R (%)", title="graded (solid), mean index (dotted)")

grid, angles = np.linspace(400.0, 900.0, 26), [0.0, 45.0, 75.0]


def outputs(stack):
    rt, amps = stack.sweep(grid, angles), stack.amplitudes(grid, angles)
    return np.concatenate([np.ravel(rt[k]) for k in ("R_s", "R_p", "T_s", "T_p")]
                          + [np.ravel(amps[k]) for k in ("r_s", "r_p", "t_s", "t_p")])


counts = [4, 8, 16, 32, 64, 128, 256, 512, 1024]
for label, g in profiles.items():
    fields = {**g.__dict__}
    reference = outputs(film(Graded(**{**fields, "slices": 32768})))
    errors = [np.abs(outputs(film(Graded(**{**fields, "slices": k}))) - reference).max()
              for k in counts]
    line, = cx.loglog(counts, errors, "o-", ms=3, label=label)
    chosen = len(film(g).sliced(grid).layers)
    err = np.abs(outputs(film(g)) - reference).max()
    cx.loglog([chosen], [err], "o", ms=8, color=line.get_color())
cx.axhline(1e-6, color="k", lw=0.8, ls="--")
cx.set(xlabel="slices", ylabel="largest error", title="slicing converges as 1/N²")
cx.legend(fontsize=8)
fig.tight_layout()
