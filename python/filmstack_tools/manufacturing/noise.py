"""Seeded Gaussian noise addressed by (seed, run, film, stream, sample):
each sample's draw depends on its address alone, so a run's noise is the
same whichever block or thread simulates it, and the native kernels draw
the same numbers (to the last bits of the logarithm and cosine) without
generating the samples they skip.

Each address is hashed by SplitMix64 into two 53-bit uniforms u1 in (0, 1]
and u2 in [0, 1), and the draw is sqrt(-2 ln u1) cos(2 pi u2) (Box and
Muller's first variate).
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .._types import FloatArray

GOLDEN = np.uint64(0x9E3779B97F4A7C15)
MIX1 = np.uint64(0xBF58476D1CE4E5B9)
MIX2 = np.uint64(0x94D049BB133111EB)
# Streams: which draw (per sample: rate, photometer, gain, a spectrum's
# re-estimate; per run: index factor, witness ratio, shutter jitter, film rate).
RATE, SIGNAL, GAIN, ESTIMATE, INDEX, RATIO, SHUTTER, FILM_RATE = 1, 2, 3, 4, 5, 6, 7, 8


def splitmix(x: npt.NDArray[np.uint64]) -> npt.NDArray[np.uint64]:
    """SplitMix64's output function of state x (arrays wrap modulo 2^64)."""
    z = x + GOLDEN
    z = (z ^ (z >> np.uint64(30))) * MIX1
    z = (z ^ (z >> np.uint64(27))) * MIX2
    return z ^ (z >> np.uint64(31))


def key(seed: int, run: npt.ArrayLike, film: int, stream: int) -> npt.NDArray[np.uint64]:
    """The hash of (seed, run, film, stream) for each run."""
    runs = np.asarray(run, dtype=np.uint64)
    with np.errstate(over="ignore"):
        k = splitmix(np.full(runs.shape, np.uint64(seed & 0xFFFFFFFFFFFFFFFF)))
        k = splitmix(k ^ runs)
        k = splitmix(k ^ np.uint64(film))
        return splitmix(k ^ np.uint64(stream))


def gaussian(keys: npt.NDArray[np.uint64], start: int, count: int) -> FloatArray:
    """Draws (runs, count) for samples start .. start + count - 1 of each key."""
    j = np.arange(start, start + count, dtype=np.uint64)
    with np.errstate(over="ignore"):
        base = keys[:, None] + (j[None, :] << np.uint64(1))
        a = splitmix(base)
        b = splitmix(base + np.uint64(1))
    u1 = ((a >> np.uint64(11)).astype(np.float64) + 1.0) * 2.0**-53
    u2 = (b >> np.uint64(11)).astype(np.float64) * 2.0**-53
    return np.asarray(np.sqrt(-2.0 * np.log(u1)) * np.cos(2.0 * np.pi * u2), dtype=float)
