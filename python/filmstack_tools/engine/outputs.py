"""Which outputs a call computes and where it writes them: the ``quantities``
and ``out`` arguments of the sweeps.

``quantities`` names the outputs to compute (None: every one); an output
not asked for is neither computed into memory nor returned. ``out`` maps
some of the asked-for names to arrays the call writes into in place of new
ones: each must be a writeable, C-ordered array of the output's dtype and
shape that shares no memory with an input or another output. Repeated calls
on one grid then touch no new memory at all.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

from .. import _engine

Quantities = Iterable[str] | str | None
Out = Mapping[str, Any] | None


def asked(quantities: Quantities, out: Out) -> tuple[list[str] | None, dict[str, Any] | None]:
    """The kernels' form of `quantities` (a single name is a list of one)
    and of `out` (a dict); the kernels check the names and the arrays."""
    q = None if quantities is None else ([quantities] if isinstance(quantities, str)
                                          else list(quantities))
    if out is not None and not isinstance(out, Mapping):
        raise ValueError(f"out must be a mapping of output name to array, got "
                         f"{type(out).__name__}")
    return q, None if out is None else dict(out)


def selected(q: list[str] | None, names: Sequence[str],
             given: dict[str, Any] | None = None) -> list[str]:
    """The outputs among `names`, in their order, that `q` (asked()'s form)
    asks for (all where None), for the routes that choose them before the
    kernels see the request; refuses, as the kernels do, an unknown name
    and an array in `given` for an output not asked for."""
    if q is not None and (bad := sorted(set(q) - set(names))):
        raise ValueError(f"quantities: unknown output {bad[0]!r} (outputs: {', '.join(names)})")
    keys = [k for k in names if q is None or k in q]
    for k in given or {}:
        if k not in keys:
            raise ValueError(f"out[{k!r}] is given but {k!r} is not among the outputs asked for")
    return keys


def into(res: dict[str, Any], out: dict[str, Any] | None) -> dict[str, Any]:
    """`res` with each array named in `out` copied into the caller's array
    (for the routes that compute an output in NumPy before it is final);
    refuses, naming the key, an array of another shape or dtype."""
    if not out:
        return res
    for key, dest in out.items():
        if key not in res:
            raise ValueError(f"out[{key!r}] is given but {key!r} is not among the outputs asked for")
        src = res[key]
        if (not isinstance(dest, np.ndarray) or dest.shape != src.shape or dest.dtype != src.dtype
                or not dest.flags.writeable):
            got = (f"{dest.dtype} {dest.shape}" if isinstance(dest, np.ndarray)
                   else type(dest).__name__)
            raise ValueError(f"out[{key!r}] must be a writeable {src.dtype} array of shape "
                             f"{src.shape}: got {got}")
        if dest is not src:
            np.copyto(dest, src)
            res[key] = dest
    return res


def release_memory() -> int:
    """Return the result memory the package's kernels keep for later calls
    to the system; the number of bytes returned.

    Large results (128 KiB and more) live in blocks that go back to the
    kernels when NumPy frees their arrays: the next sweep of a similar size
    writes into pages already mapped, instead of new pages the system has to
    zero first. At most 256 MiB is kept, the oldest blocks going first.
    The ``filmstack`` module keeps its own, with the same limit.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import batch, release_memory
    >>> res = batch(np.array([[1.0, 1.38, 1.52]] * 500), [[0, 100.0, 0]],
    ...             np.linspace(0, 80, 400), np.linspace(400, 800, 500))
    >>> del res                   # six arrays of 1.6 MB, kept for the next call
    >>> release_memory() > 0
    True
    """
    return int(_engine.release_memory())
