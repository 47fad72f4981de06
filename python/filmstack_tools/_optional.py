"""Optional dependencies: imported where used, with a message that says what
to install when one is missing."""

from __future__ import annotations

from typing import Any


def optional(module: str, what: str) -> Any:
    """The module, or an ImportError naming the package to install (the top
    level of a dotted name: scipy for scipy.optimize).

    Examples
    --------
    >>> optional("no_such_module.part", "plotting")
    Traceback (most recent call last):
    ...
    ImportError: plotting needs no_such_module: pip install no_such_module (Debian: python3-no-such-module)
    """
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        package = module.partition(".")[0]
        raise ImportError(f"{what} needs {package}: pip install {package} "
                          f"(Debian: python3-{package.replace('_', '-')})") from None
