"""filmstack inside PyTorch (see :mod:`filmstack_tools.integrations.torch`)."""

from .integrations.torch import rt

__all__ = ["rt"]
