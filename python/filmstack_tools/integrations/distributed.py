"""Sweeps and batches of stacks on a Dask cluster.

The grid is cut along the wavelength axis; every piece is one task that
calls the package's kernels on a worker, so the numbers are those of one
local call, bit for bit. Needs the `distributed` package; the workers need
filmstack_tools and numpy importable.
"""

from __future__ import annotations

import importlib
import math
from collections.abc import Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from ..stack import KEYS, Stack, SweepResult


def _module(name: str) -> Any:
    """Dask and distributed ship no type information: use them as Any."""
    return importlib.import_module(name)


# One task should carry enough grid points that the scheduler's overhead
# (a few milliseconds per task) stays a small fraction of its work: at
# about 0.3-0.5 us per point and layer, 50,000 points of a 3-layer stack
# take some 50 ms.
MIN_POINTS_PER_TASK = 50_000
# Tasks per worker thread: enough to balance uneven workers and to
# reschedule a lost worker's share without idling the others.
TASKS_PER_THREAD = 4

Matrices = tuple[npt.ArrayLike, Sequence[float], Union[Sequence[str], None]]
StackLike = Union[Stack, Matrices]


def _solve(n: npt.NDArray[np.complex128], d: list[float], c: list[str] | None,
           angles: list[float], wavelengths: list[float]) -> dict[str, npt.NDArray[np.float64]]:
    """One task: runs on a worker."""
    from filmstack_tools.engine.batch import stack_rt

    return stack_rt(n, d, c, angles, wavelengths)


def _matrices(stack: StackLike, wl: npt.NDArray[np.float64]) -> tuple[
        npt.NDArray[np.complex128], list[float], list[str] | None]:
    if isinstance(stack, Stack):
        n, d, c = stack.matrices(wl)
        return n, d, (c if stack.mixed else None)
    n_in, d_in, c_in = stack
    n = np.asarray(n_in, dtype=complex)
    return n, [float(x) for x in d_in], (None if c_in is None else list(c_in))


def default_chunk(client: Any, n_wavelengths: int, n_angles: int, n_layers: int = 3) -> int:
    """Wavelengths per task: TASKS_PER_THREAD tasks per worker thread, but
    no task smaller than MIN_POINTS_PER_TASK (scaled for thicker stacks)."""
    threads = max(1, int(sum(client.nthreads().values())))
    by_workers = math.ceil(n_wavelengths / (TASKS_PER_THREAD * threads))
    min_points = MIN_POINTS_PER_TASK * 3 / max(n_layers, 3)
    by_size = math.ceil(min_points / max(n_angles, 1))
    return max(1, min(n_wavelengths, max(by_workers, by_size)))


def _current_client() -> Any:
    try:
        dist = _module("distributed")
        return dist.get_client()
    except (ImportError, ValueError):
        return None


def _pad(n: npt.NDArray[np.complex128], d: list[float], c: list[str] | None,
         L: int) -> tuple[npt.NDArray[np.complex128], list[float], list[str] | None]:
    """The stack padded to L layers by coherent films of zero thickness that
    repeat the index of the last layer before the exit: the identity, which
    the batch kernel leaves out."""
    extra = L - n.shape[1]
    if extra == 0:
        return n, d, c
    at = n.shape[1] - 1
    n = np.concatenate([n[:, :at], np.repeat(n[:, at - 1:at], extra, axis=1), n[:, at:]], axis=1)
    d = d[:at] + [0.0] * extra + d[at:]
    return n, d, (None if c is None else c[:at] + ["c"] * extra + c[at:])


def _local_batch(mats: list[tuple[npt.NDArray[np.complex128], list[float], list[str] | None]],
                 wl: npt.NDArray[np.float64],
                 ang: npt.NDArray[np.float64]) -> dict[str, npt.NDArray[np.float64]]:
    from ..engine.batch import batch

    out = {k: np.empty((len(mats), len(wl), len(ang))) for k in KEYS}
    for mixed in (False, True):
        idx = [k for k, m in enumerate(mats) if (m[2] is not None) == mixed]
        if not idx:
            continue
        for k in idx:  # the stack's own checks and messages first
            n, d, c = mats[k]
            if n.ndim != 2 or n.shape != (len(wl), len(d)) or (c is not None and len(c) != len(d)):
                raise ValueError(f"stack {k}: n of shape {n.shape} must be (W, L) = "
                                 f"({len(wl)}, {len(d)}), with one flag per layer")
        L = max(len(mats[k][1]) for k in idx)
        padded = [_pad(*mats[k], L) for k in idx]
        res = batch(np.stack([p[0] for p in padded]), np.array([p[1] for p in padded]), ang, wl,
                    ["".join(p[2]) for p in padded if p[2] is not None] if mixed else None)
        for key in KEYS:
            out[key][idx] = res[key]
    for pol in ("avg", "s", "p"):
        out[f"A_{pol}"] = 1.0 - out[f"R_{pol}"] - out[f"T_{pol}"]
    return out


def _client(client: Any) -> Any:
    if client is not None:
        return client
    dist = _module("distributed")
    try:
        return dist.get_client()
    except ValueError:
        return dist.Client(processes=True)  # a local cluster of worker processes


def distributed_sweep(
    stack: StackLike,
    wavelength_nm: npt.ArrayLike,
    angle_deg: npt.ArrayLike,
    *,
    client: Any = None,
    chunk: int | None = None,
    progress: bool = False,
    as_dask: bool = False,
) -> Any:
    """R, T (and A) of `stack` over the grid, computed on a Dask cluster.

    `stack` is a Stack, or (n, d, c) as the module takes them (c None for a
    coherent stack; n then has one row per wavelength). `client` is a
    distributed.Client; without one, the current client or else a new local
    cluster is used. `chunk` sets the wavelengths per task (default:
    `default_chunk`). With `progress`, Dask's progress bar follows the run.

    Returns a SweepResult of NumPy arrays equal bit for bit to one local
    call; with `as_dask`, a dict of lazy Dask arrays instead (computed on
    whatever scheduler is active when they are computed)."""
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    ang = np.asarray(angle_deg, dtype=float).ravel()
    n, d, c = _matrices(stack, wl)
    if n.ndim != 2 or n.shape[0] != len(wl):
        raise ValueError("n must have one row per wavelength")
    if as_dask:
        return _as_dask(n, d, c, ang, wl, chunk or max(1, math.ceil(MIN_POINTS_PER_TASK / max(len(ang), 1))))
    cl = _client(client)
    size = chunk or default_chunk(cl, len(wl), len(ang), n.shape[1])
    futures = [
        cl.submit(_solve, n[lo : lo + size], d, c, ang.tolist(), wl[lo : lo + size].tolist(),
                  pure=False)
        for lo in range(0, max(len(wl), 1), size)
    ]
    if progress:
        _module("distributed").progress(futures)
    parts = cl.gather(futures)
    merged = {k: np.concatenate([p[k] for p in parts], axis=0) for k in KEYS}
    return SweepResult.from_module(wl, ang, merged)


def _as_dask(n: npt.NDArray[np.complex128], d: list[float], c: list[str] | None,
             ang: npt.NDArray[np.float64], wl: npt.NDArray[np.float64],
             size: int) -> dict[str, Any]:
    dask = _module("dask")
    da = _module("dask.array")
    blocks: dict[str, list[Any]] = {k: [] for k in KEYS}
    for lo in range(0, max(len(wl), 1), size):
        part = wl[lo : lo + size]
        task = dask.delayed(_solve, pure=True)(n[lo : lo + size], d, c, ang.tolist(), part.tolist())
        for k in KEYS:
            blocks[k].append(da.from_delayed(task[k], shape=(len(part), len(ang)), dtype=np.float64))
    return {k: da.concatenate(v, axis=0) for k, v in blocks.items()}


def batch_sweep(
    stacks: Sequence[StackLike],
    wavelength_nm: npt.ArrayLike,
    angle_deg: npt.ArrayLike,
    *,
    client: Any = None,
    progress: bool = False,
) -> dict[str, npt.NDArray[np.float64]]:
    """Many stacks over one grid: the six arrays and the absorptances stacked
    with a leading batch axis, shape (B, W, A).

    With a client (or a current one), one task per stack on the cluster.
    Without either, locally in one native call (:func:`filmstack_tools.batch`:
    the stacks padded to one layer count exactly, coherent and mixed stacks
    a call each), no cluster started. Either way each stack's arrays are, bit
    for bit, those of its own sweep (:func:`filmstack_tools.batch` of that
    stack alone). A
    failing stack raises the module's exception, with its message, here."""
    wl = np.asarray(wavelength_nm, dtype=float).ravel()
    ang = np.asarray(angle_deg, dtype=float).ravel()
    if client is None and _current_client() is None:
        return _local_batch([_matrices(s, wl) for s in stacks], wl, ang)
    cl = _client(client)
    futures = []
    for s in stacks:
        n, d, c = _matrices(s, wl)
        futures.append(cl.submit(_solve, n, d, c, ang.tolist(), wl.tolist(), pure=False))
    if progress:
        _module("distributed").progress(futures)
    parts = cl.gather(futures)
    out = {k: np.stack([p[k] for p in parts]) if parts else np.empty((0, len(wl), len(ang)))
           for k in KEYS}
    for pol in ("avg", "s", "p"):
        out[f"A_{pol}"] = 1.0 - out[f"R_{pol}"] - out[f"T_{pol}"]
    return out
