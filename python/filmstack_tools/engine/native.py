"""Access to the two native modules.

``filmstack`` (the R/T sweeps) does not declare itself free of the GIL, so on a
free-threaded interpreter (cp314t) importing it enables the GIL, and CPython
says so with a RuntimeWarning. That is expected here: each sweep releases its
thread state while the grid is computed, so other Python threads keep running.
The front end imports it on first use, without showing that warning to users.
Our own kernels (``_engine``) are declared free of the GIL and leave it off.
"""

from __future__ import annotations

import sys
import sysconfig
import warnings
from types import ModuleType

#: CPython's message when an extension without the Py_mod_gil slot is
#: imported on a free-threaded interpreter (a regular expression, matched at
#: the start of the message).
GIL_WARNING = (
    r"The global interpreter lock \(GIL\) has been enabled to load module 'filmstack', "
    r"which has not declared that it can run safely without the GIL"
)

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

_module: ModuleType | None = None
gil_enabled_by_import = False


def gil_enabled() -> bool:
    """Whether the GIL is on in this process (always True on a regular build)."""
    probe = getattr(sys, "_is_gil_enabled", None)
    return True if probe is None else bool(probe())


def filmstack_module() -> ModuleType:
    """The filmstack module, imported once; on a free-threaded interpreter the
    GIL warning of its import is expected and not shown."""
    global _module, gil_enabled_by_import
    if _module is None:
        was_on = gil_enabled()
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=GIL_WARNING, category=RuntimeWarning)
            import filmstack
        gil_enabled_by_import = FREE_THREADED and not was_on and gil_enabled()
        _module = filmstack
    return _module
