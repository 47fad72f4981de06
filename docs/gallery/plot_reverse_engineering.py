"""
What went wrong in a run
========================

A 15-film edge filter made under time termination, where the source of film 6 ran 6 % fast.
From the finished coating's R and T at two angles (noise 0.002), reverse engineering tries seven
error models and chooses by the information criterion; from the run's monitoring record, the
film that went wrong stands out on its own.
"""

import matplotlib.pyplot as plt
import numpy as np

from filmstack_tools import Constant, Layer, Stack, synthetic_data
from filmstack_tools.manufacturing import Errors, reverse, reverse_record, simulate

H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
rng = np.random.default_rng(0)
films = [Layer(m, 600.0 / (4 * m.n.real) * (0.9 + 0.2 * rng.random()))
         for m in [H, L] * 7 + [H]]
design = Stack(Constant(1.0, name="air"), films, Constant(1.52, name="glass"), name="edge")

fault = np.zeros(len(films))
fault[5] = 0.06
run = simulate(design, strategy="time", monitor_wavelength=700.0, runs=1, keep=1, seed=3,
               errors=Errors(rate_offset=fault, thickness_noise=0.002, signal_noise=2e-4))
made = Stack(design.ambient, [Layer(x.material, t) for x, t in
                              zip(design.layers, run.deposited_nm[0])], design.substrate)
measured = synthetic_data(made, ["R@0", "T@0", "T@45"], np.arange(400.0, 900.1, 2.0),
                          noise=0.002, seed=1)

found = reverse(design, measured)
print(found.summary())
found.plot()

# %%
# The same run from its monitoring record: every film's thickness with its uncertainty.
from_record = reverse_record(design, run.records[0], run.monitor)
k = np.arange(1, len(films) + 1)
fig, ax = plt.subplots(figsize=(8, 3.5))
ax.bar(k - 0.2, run.errors_nm[0], width=0.4, label="true error")
ax.errorbar(k + 0.2, from_record.errors_nm, yerr=2 * from_record.sigma_nm, fmt="o", ms=3,
            color="C3", label="from the monitoring record (2 sigma)")
ax.set_xlabel("film (1 under the ambient)")
ax.set_ylabel("thickness error (nm)")
ax.legend(fontsize=8)
fig.tight_layout()
