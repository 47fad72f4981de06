"""
A narrow-band filter under three monitoring strategies
======================================================

The filter (HL)^5 HH (LH)^5 for 550 nm made 300 times under each strategy with the same errors
(0.5 % rate error per film, photometer noise 5e-4): stopped by the clock, at the level the
design predicts at 600 nm, and at the turning points of the signal at 550 nm. Turning-point
monitoring compensates its own errors: each film's error is undone by the next, and the
filter keeps its peak.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Constant, Layer, Stack
from filmstack_tools.design import Target
from filmstack_tools.manufacturing import Errors, simulate

H, L = Constant(2.35, name="H"), Constant(1.46, name="L")


def qw(m, k=1):
    return Layer(m, k * 550.0 / (4 * m.n.real))


nb = Stack(Constant(1.0, name="air"), [qw(H), qw(L)] * 5 + [qw(H, 2)] + [qw(L), qw(H)] * 5,
           Constant(1.52, name="glass"), name="narrow-band filter")
targets = [Target("T", [550.0], [0.0], low=0.9, tolerance=0.01),
           Target("T", [545.0, 555.0], [0.0], high=0.1, tolerance=0.01)]
errors = Errors(thickness_noise=0.005, signal_noise=5e-4)

fig, axes = plt.subplots(1, 3, figsize=(13, 3.8), sharey=True)
for ax, (strategy, wl) in zip(axes, [("time", None), ("level", 600.0),
                                     ("turning-point", 550.0)]):
    res = simulate(nb, targets, strategy=strategy, monitor_wavelength=wl, runs=300, seed=1,
                   errors=errors, keep=1)
    ax.fill_between(res.bands_nm, res.bands[5], res.bands[95], alpha=0.25, lw=0,
                    label="5-95 % of runs")
    ax.plot(res.bands_nm, res.bands[50], lw=1, label="median run")
    ax.plot(res.bands_nm, res.nominal, "k--", lw=1, label="design")
    ax.set_title(f"{strategy}: yield {res.yield_:.0%}")
    ax.set_xlabel("wavelength (nm)")
    print(f"{strategy:>14}: yield {res.yield_:.3f}, failed runs {int(res.failed.sum())}")
axes[0].set_ylabel("T")
axes[0].legend(fontsize=8)
fig.tight_layout()

# %%
# What the photometer saw in one turning-point run: each film stops at an extremum (dots).
res.plot_monitoring(0)
