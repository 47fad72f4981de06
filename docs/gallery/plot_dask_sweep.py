"""
A sweep on a Dask cluster
=========================

A large grid cut along the wavelength axis into tasks on a Dask cluster (here a local one in
this process; give the client of a real cluster the same way). The numbers are those of one
local call, bit for bit.
"""

import numpy as np

from filmstack_tools import default_stack
from filmstack_tools.distributed import distributed_sweep

try:
    from distributed import Client, LocalCluster
except ImportError:  # Dask's distributed needs psutil: regular interpreter only
    Client = None

wl = np.linspace(380.0, 1000.0, 2000)
angles = np.arange(0.0, 85.0, 1.0)
stack = default_stack()
if Client is not None:
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        res = distributed_sweep(stack, wl, angles, client=client)
    local = stack.sweep(wl, angles)
    print("identical to the local sweep:",
          all(np.array_equal(res[k], local[k]) for k in ("R_avg", "T_avg")))

    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.5, 4))
    im = ax.pcolormesh(angles, wl, res["R_avg"], shading="auto")
    fig.colorbar(im, label="R (mean of s and p)")
    ax.set(xlabel="angle (deg)", ylabel="wavelength (nm)", title=stack.name)
