"""filmstack on a Dask cluster (see :mod:`filmstack_tools.integrations.distributed`)."""

from .integrations.distributed import StackLike, batch_sweep, default_chunk, distributed_sweep

__all__ = ["StackLike", "batch_sweep", "default_chunk", "distributed_sweep"]
