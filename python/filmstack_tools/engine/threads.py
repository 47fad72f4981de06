"""filmstack's own thread count: how many threads every native kernel of the
package runs on.

By default every core the process may use, or ``OMP_NUM_THREADS`` where the
user set it (read at the first call). Each kernel passes the count to its
own parallel region, so another library's ``omp_set_num_threads`` (importing
PyTorch sets the process-wide OpenMP default to its own choice, one thread on
a two-core machine) does not change it. Results are the same bits for any
count.
"""

from __future__ import annotations

import contextlib
import operator
from collections.abc import Iterator

from .. import _engine


def threads() -> int:
    """The number of threads the package's kernels run on.

    Examples
    --------
    >>> from filmstack_tools import threads
    >>> threads() >= 1
    True
    """
    return int(_engine.team_size())


def set_threads(n: int | None) -> None:
    """Sets the package's thread count to `n` (>= 1), or back to the default
    with None (every core the process may use, or ``OMP_NUM_THREADS``). The
    setting is the process's: it holds for every Python thread.

    Examples
    --------
    >>> from filmstack_tools import set_threads, threads
    >>> set_threads(1); threads()
    1
    >>> set_threads(None)
    """
    _engine.set_team_size(_count(n))


@contextlib.contextmanager
def using_threads(n: int | None) -> Iterator[None]:
    """Runs the block with the package's thread count set to `n` (None: the
    default), and restores the setting before it on the way out.

    Examples
    --------
    >>> from filmstack_tools import threads, using_threads
    >>> with using_threads(1):
    ...     threads()
    1
    """
    before = int(_engine.set_team_size(_count(n)))
    try:
        yield
    finally:
        _engine.set_team_size(before)


def _count(n: int | None) -> int:
    if n is None:
        return 0
    try:
        count = operator.index(n)
    except TypeError:
        raise TypeError(f"the thread count must be an integer or None, got {n!r}") from None
    if count < 1:
        raise ValueError(f"the thread count must be >= 1 (or None for the default), got {count}")
    return count
