"""Optional dependencies: imported where used, with a message that says what
to install when one is missing."""

from __future__ import annotations

from typing import Any


def optional(module: str, what: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"{what} needs {module}: pip install {module} "
                          f"(Debian: python3-{module})") from None
