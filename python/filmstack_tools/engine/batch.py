"""Many stacks over one wavelength-by-angle grid in one native call, and the
gradient of a weighted sum of their spectra (the batch axis of the kernels;
the PyTorch functions in :mod:`filmstack_tools.torch` are built on these)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .. import _engine
from .inside import _floats, _vjp_weights, lossless_entry
from .outputs import Out, Quantities, asked

Flags = Union[str, Sequence[str], Sequence[Sequence[str]], None]

#: The six outputs of :func:`batch`, as :func:`filmstack.calc_coherent` names them.
KEYS = ("R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p")


def _flags(c: Flags, stacks: int, layers: int) -> list[str] | None:
    """None, or one flag string per stack (or one for all): 'i' / 'c'."""
    if c is None:
        return None
    if isinstance(c, str):
        return [c]
    items = list(c)
    if all(isinstance(f, str) and len(f) == 1 for f in items) and len(items) == layers:
        return ["".join(str(f) for f in items)]
    out = []
    for k, f in enumerate(items):
        if isinstance(f, str):
            out.append(f)
        elif isinstance(f, Sequence) and all(isinstance(x, str) for x in f):
            out.append("".join(f))
        else:
            raise TypeError(f"c[{k}] must be a flag string or a sequence of 'i' / 'c', "
                            f"got {type(f).__name__}")
    if len(out) != stacks:
        raise ValueError(f"c must be one flag sequence of {layers} flags or one per stack: "
                         f"got {len(out)} for {stacks} stacks")
    return out


def _arrays(n: npt.ArrayLike, d: npt.ArrayLike) -> tuple[npt.NDArray[np.complex128],
                                                            npt.NDArray[np.float64]]:
    nm = np.asarray(n)
    if not (np.issubdtype(nm.dtype, np.number) or nm.dtype == np.bool_):
        raise TypeError(f"n must hold numbers, got dtype {nm.dtype}")
    dm = np.asarray(d)
    if not np.issubdtype(dm.dtype, np.number) or np.issubdtype(dm.dtype, np.complexfloating):
        raise TypeError(f"d must hold real numbers, got dtype {dm.dtype}")
    return (np.ascontiguousarray(lossless_entry(np.asarray(nm, dtype=np.complex128))),
            np.ascontiguousarray(dm, dtype=np.float64))


def stack_rt(n: npt.ArrayLike, d: Sequence[float], c: Sequence[str] | None,
             angles_deg: npt.ArrayLike, wavelengths_nm: npt.ArrayLike,
             quantities: Quantities = None, out: Out = None
             ) -> dict[str, npt.NDArray[np.float64]]:
    """R and T of one stack (index matrix n (W, L), thicknesses d, flags c or
    None for a coherent stack) over the grid: the six arrays of
    :func:`batch` as (W, A) (those of `quantities`; `out` as there, arrays
    (W, A)), by the package's kernels and branch rule (see
    :mod:`filmstack_tools.engine.conventions`)."""
    nm = np.ascontiguousarray(lossless_entry(np.asarray(n, dtype=np.complex128)))
    dm = np.asarray(_floats(d, "d"), dtype=np.float64)[None, :]
    flags = None if c is None else ["".join(c)]
    q, given = asked(quantities, out)
    # The caller's (W, A) arrays as the batch's (1, W, A): views of the same
    # memory (a NumPy array only; anything else is refused by the kernel).
    views = None if given is None else {
        k: (v[None] if isinstance(v, np.ndarray) else v) for k, v in given.items()}
    res = _engine.batch_rt(nm, dm, flags, _floats(angles_deg, "angles_deg"),
                           _floats(wavelengths_nm, "wavelengths_nm"), q, views)
    return {k: (given[k] if given and k in given else res[k][0]) for k in KEYS if k in res}


def batch(
    n: npt.ArrayLike,
    d: npt.ArrayLike,
    angles_deg: npt.ArrayLike,
    wavelengths_nm: npt.ArrayLike,
    c: Flags = None,
    *,
    quantities: Quantities = None,
    out: Out = None,
) -> dict[str, npt.NDArray[np.float64]]:
    """R and T of many stacks over one grid, in one native call.

    The thread team shares out blocks of points of every stack (the
    interpreter released, no Python per stack); each stack's results are, bit
    for bit, those of
    ``filmstack.calc_coherent`` (or ``calc_incoherent`` with its flags) on
    that stack alone wherever the two branch rules agree (a lossless entry
    medium, no gain in the exit medium or an incoherent layer; see
    :mod:`filmstack_tools.engine.conventions`).

    Stacks of different layer counts share one call when padded to one count
    with films of zero thickness, flagged coherent, that repeat the index of
    the layer in front of them at every wavelength (for instance inserted
    just before the exit medium with the last film's index): such a film is
    the identity and is left out, so the padded stack gives exactly its
    unpadded results.

    Parameters
    ----------
    n : array_like, complex, shape (S, W, L) or (W, L)
        Refractive indices n' + i kappa (kappa > 0 absorbs) of every layer at
        every wavelength, per stack or shared by all stacks. The entry medium
        (column 0) is taken lossless: an abs(kappa) up to 1e-4 is dropped with an
        :class:`~filmstack_tools.EntryMediumWarning`, more is refused.
    d : array_like, float, shape (S, L)
        Thicknesses in nm (the outer media's are ignored); finite, >= 0.
    angles_deg : array_like, shape (A,)
        Angles of incidence in layer 0, degrees, at most 90 in magnitude.
    wavelengths_nm : array_like, shape (W,)
        Vacuum wavelengths, nm.
    c : str or sequence, optional
        None: coherent stacks. One flag sequence (``"icci"`` or
        ``["i", "c", "c", "i"]``) for every stack, or S of them: 'i' marks a
        layer whose reflections add in power.
    quantities : sequence of str, optional
        The outputs to compute, among the six below (None: all). An output
        not asked for costs no memory; ``("R_avg",)`` writes a sixth of the
        bytes.
    out : dict, optional
        Arrays to write asked-for outputs into, in place of new ones: each a
        writeable, C-ordered float64 array of shape (S, W, A) sharing no
        memory with `n`, `d` or another output (see
        :mod:`filmstack_tools.engine.outputs`).

    Returns
    -------
    dict
        ``R_avg``, ``T_avg``, ``R_s``, ``R_p``, ``T_s``, ``T_p`` (those
        asked for): float64 arrays of shape (S, W, A), the arrays of `out`
        among them.

    Raises
    ------
    ValueError
        Shapes that do not match (the message names the argument), a
        thickness that is negative or not finite (named by its index), flags
        that are not 'i' / 'c' or leave fewer than two incoherent layers, an
        angle beyond 90 degrees, an entry medium with abs(kappa) above 1e-4.
        Nothing is computed then.
    TypeError
        Inputs that are not numbers.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import batch
    >>> n = np.array([[1.0, 1.38, 1.52]])                  # one index matrix for all
    >>> d = np.array([[0, 90.0, 0], [0, 100.0, 0], [0, 110.0, 0]])
    >>> out = batch(n, d, [0.0], [550.0])
    >>> out["R_avg"].shape
    (3, 1, 1)
    >>> [round(float(r), 5) for r in out["R_avg"][:, 0, 0]]
    [0.01331, 0.0126, 0.01342]
    """
    nm, dm = _arrays(n, d)
    ang = _floats(angles_deg, "angles_deg")
    waves = _floats(wavelengths_nm, "wavelengths_nm")
    if dm.ndim != 2:
        raise ValueError(f"d must have shape (S, L), got {dm.shape}")
    flags = _flags(c, dm.shape[0], dm.shape[1])
    return dict(_engine.batch_rt(nm, dm, flags, ang, waves, *asked(quantities, out)))


def batch_vjp(
    n: npt.ArrayLike,
    d: npt.ArrayLike,
    angles_deg: npt.ArrayLike,
    wavelengths_nm: npt.ArrayLike,
    weights: Mapping[str, npt.ArrayLike],
    c: Flags = None,
) -> dict[str, Any]:
    """Gradient of a weighted sum of every stack's spectra, in one pass.

    For ``loss_s = sum over the grid of sum_X weights[X][s] * X[s]`` it
    returns every stack's loss and its derivatives by every thickness and
    every index: the vector-Jacobian product of :func:`batch`, the backward
    pass of :func:`filmstack_tools.torch.rt`. Coherent stacks cost a few R/T
    sweeps (the adjoint pass, and one for the entry medium's index, which
    moves the angle in every layer); mixed stacks one derivative pass for the
    thicknesses and one per layer for the indices.

    Parameters
    ----------
    n, d, angles_deg, wavelengths_nm, c
        As for :func:`batch`.
    weights : mapping
        Keys among ``R_s``, ``R_p``, ``T_s``, ``T_p``, ``R_avg``, ``T_avg``,
        ``A_s``, ``A_p``, ``A_avg`` (A = 1 - R - T); values broadcastable to
        (S, W, A).

    Returns
    -------
    dict
        ``value`` float64 (S,); ``dd`` float64 (S, L): derivatives by each
        thickness, per nm (0 for the outer media and for left-out padding);
        ``dn`` complex128 (S, W, L): derivatives by each index as
        d/dn' + i d/dkappa (PyTorch's convention for real functions of complex
        inputs) at a fixed angle of incidence, the entry medium's too (by n'
        alone: the entry medium is taken lossless; 0 for padding). For a
        shared (W, L) index matrix the gradient of the total loss by it is
        ``dn.sum(axis=0)``.

    Raises
    ------
    ValueError
        As :func:`batch`; an unknown weight key or weights that do not
        broadcast to (S, W, A).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import batch_vjp
    >>> g = batch_vjp(np.array([[1.0, 1.38, 1.52]]), np.array([[0, 90.0, 0]]), [0.0],
    ...               [550.0], {"R_avg": 1.0})
    >>> bool(g["dd"][0, 1] < 0)  # thicker MgF2 lowers R at 550 nm
    True
    """
    nm, dm = _arrays(n, d)
    ang = _floats(angles_deg, "angles_deg")
    waves = _floats(wavelengths_nm, "wavelengths_nm")
    if dm.ndim != 2:
        raise ValueError(f"d must have shape (S, L), got {dm.shape}")
    wk, constant = _vjp_weights(weights, (dm.shape[0], len(waves), len(ang)), "batch_vjp")
    flags = _flags(c, dm.shape[0], dm.shape[1])
    out = dict(_engine.batch_vjp(nm, dm, flags, ang, waves, *wk))
    # The entry medium is taken lossless: its kappa sets nothing.
    out["dn"][..., 0] = out["dn"][..., 0].real
    out["value"] = out["value"] + constant
    return out


def _prepared(n: npt.ArrayLike, d: npt.ArrayLike, angles_deg: npt.ArrayLike,
              wavelengths_nm: npt.ArrayLike) -> tuple[Any, ...]:
    nm, dm = _arrays(n, d)
    if dm.ndim != 2:
        raise ValueError(f"d must have shape (S, L), got {dm.shape}")
    return nm, dm, _floats(angles_deg, "angles_deg"), _floats(wavelengths_nm, "wavelengths_nm")


def batch_amplitudes(n: npt.ArrayLike, d: npt.ArrayLike, angles_deg: npt.ArrayLike,
                     wavelengths_nm: npt.ArrayLike, *, quantities: Quantities = None,
                     out: Out = None) -> dict[str, npt.NDArray[np.complex128]]:
    """Complex r_s, r_p, t_s, t_p of many coherent stacks, shape (S, W, A).

    Inputs, padding, errors, `quantities` and `out` as for :func:`batch`;
    each stack's amplitudes are bit for bit those of
    :func:`filmstack_tools.amplitudes` on it.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import batch_amplitudes
    >>> a = batch_amplitudes(np.array([[1.0, 1.5]]), np.zeros((2, 2)), [0.0], [500.0])
    >>> complex(a["r_s"][0, 0, 0]).real
    -0.2
    """
    nm, dm, ang, waves = _prepared(n, d, angles_deg, wavelengths_nm)
    return dict(_engine.batch_amplitudes(nm, dm, ang, waves, *asked(quantities, out)))


def batch_ellipsometry(n: npt.ArrayLike, d: npt.ArrayLike, angles_deg: npt.ArrayLike,
                       wavelengths_nm: npt.ArrayLike) -> dict[str, npt.NDArray[Any]]:
    """psi, delta (degrees), rho and the pseudo-dielectric function eps of many
    coherent stacks, shape (S, W, A), as :func:`filmstack_tools.ellipsometry`
    gives them for one (bit for bit). Inputs and errors as for :func:`batch`.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import batch_ellipsometry
    >>> e = batch_ellipsometry(np.array([[1.0, 1.46, 3.88 + 0.02j]]), [[0, 100.0, 0]], [70.0],
    ...                        [633.0])
    >>> e["psi"].shape
    (1, 1, 1)
    """
    nm, dm, ang, waves = _prepared(n, d, angles_deg, wavelengths_nm)
    return dict(_engine.batch_ellipsometry(nm, dm, ang, waves))


def batch_absorption(n: npt.ArrayLike, d: npt.ArrayLike, angles_deg: npt.ArrayLike,
                     wavelengths_nm: npt.ArrayLike, c: Flags = None, *,
                     quantities: Quantities = None, out: Out = None
                     ) -> dict[str, npt.NDArray[np.float64]]:
    """The fraction of the incident power absorbed in every layer of many
    stacks: ``A_s``, ``A_p``, ``A_avg`` of shape (S, W, A, L) (0 for the
    outer media and for left-out padding), and the six R/T arrays (S, W, A).
    Coherent or mixed; inputs, errors, `quantities` and `out` as for
    :func:`batch`.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import batch_absorption
    >>> out = batch_absorption(np.array([[1.0, 2.0 + 0.1j, 1.5]]), [[0, 50.0, 0]], [0.0], [500.0])
    >>> a = out["A_avg"][0, 0, 0]
    >>> bool(abs(out["R_avg"][0, 0, 0] + out["T_avg"][0, 0, 0] + a.sum() - 1) < 1e-12)
    True
    """
    nm, dm, ang, waves = _prepared(n, d, angles_deg, wavelengths_nm)
    flags = _flags(c, dm.shape[0], dm.shape[1])
    return dict(_engine.batch_absorption(nm, dm, flags, ang, waves, *asked(quantities, out)))
