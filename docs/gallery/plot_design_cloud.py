"""
Designing an antireflection coating
===================================

A broadband antireflection coating, 400-900 nm at normal incidence, of two materials of
constant index (2.35 and 1.46) on glass (1.52), grown from a single quarter wave: refinement,
needles, and where no needle helps, gradual evolution (a layer or a pair added, refined). The
design cloud shows every intermediate design's merit against its optical thickness and its
layer count.
"""

import numpy as np

from filmstack_tools import Constant, Layer, Stack, lookup
from filmstack_tools import design as D

H, L = Constant(2.35, name="H"), Constant(1.46, name="L")
glass = Constant(1.52, name="glass")
air = lookup("air")
target = D.Target("R", np.arange(400.0, 901.0, 10.0), [0.0], value=0.0, tolerance=0.001)
problem = D.DesignProblem([target], air, glass, [H, L],
                          D.quarter_wave_stack(["L"], air, glass, 550.0, known={"L": L}),
                          name="broadband AR", max_layers=14, max_thickness_nm=1500.0)
result = D.design(problem)
R = result.spectra()[0][:, 0]
print(f"{len(result.stack.layers)} layers, mean R {100 * R.mean():.2f} %, "
      f"max {100 * R.max():.2f} %; {result.stopped}")

# %%
# The design and its spectrum against the target, then the cloud.
result.plot()
result.plot_cloud()
