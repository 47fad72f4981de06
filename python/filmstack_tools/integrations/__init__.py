"""filmstack inside other frameworks: PyTorch autograd functions and Dask
sweeps (public as :mod:`filmstack_tools.torch` and
:mod:`filmstack_tools.distributed`)."""
