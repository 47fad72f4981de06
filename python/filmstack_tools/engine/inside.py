"""Inside the stack: complex amplitudes, ellipsometric angles, the power
absorbed in every layer, and field profiles, on the module's own inputs.

Inputs are those of ``filmstack.core``: ``n`` an index matrix (row i =
wavelength i, column k = layer k, n' + i kappa with kappa > 0 absorbing),
``d`` the thicknesses (the outer media's entries are ignored), angles in
degrees in layer 0, vacuum wavelengths in the length unit of ``d``. Results
are dictionaries of new arrays whose first two axes are (wavelength, angle).

Conventions: time dependence exp(-i omega t); the p-polarised amplitude is
the in-plane E field with r_p = (n_2 cos t_1 - n_1 cos t_2) / (n_2 cos t_1 +
n_1 cos t_2) at an interface, so r_p = -r_s at normal incidence (the sign of
the R/T module's p transfer matrix); t is the ratio of transmitted to incident
E amplitude at the interfaces bounding the stack.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from .. import _engine
from .conventions import entry_index
from .outputs import Out, Quantities, asked

Array = npt.NDArray[Any]


def _coherent_only(c: Sequence[str] | None, what: str) -> None:
    """Refuses a mixed stack: an incoherent flag on any film (the outer
    media's flags do not matter to a coherent solution)."""
    if c is None:
        return
    flags = list(c)
    inner = [k for k, f in enumerate(flags[1:-1], start=1) if f == "i"]
    if inner:
        raise ValueError(
            f"{what} needs a coherent stack, but layer {inner[0]} is flagged incoherent ('i'): "
            "phases and fields are not defined across a layer that adds its reflections in power"
        )


def _floats(values: npt.ArrayLike, name: str) -> Sequence[float]:
    """A one-dimensional float64 array, which the kernels take as a sequence of
    floats and copy without reading a Python object per element."""
    arr = np.asarray(values, dtype=float)
    if arr.ndim > 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    return cast(Sequence[float], np.ascontiguousarray(arr.ravel()))


def lossless_entry(n: Any) -> Any:
    """`n` with its entry column (column 0 of the last axis) as the light's
    angle takes it (conventions.entry_index): a copy where that column has a
    trace of absorption or gain, `n` itself otherwise (and for input the
    kernels refuse with their own message)."""
    arr = np.asarray(n)
    if (not np.iscomplexobj(arr) or arr.ndim < 1 or arr.shape[-1] == 0
            or not np.any(arr[..., 0].imag)):
        return n
    out = np.array(arr, dtype=np.complex128)
    out[..., 0] = entry_index(out[..., 0], "n[..., 0] (the entry medium)")
    return out


def _coherent_call(
    kernel: Any,
    what: str,
    n: npt.ArrayLike,
    d: Sequence[float],
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    c: Sequence[str] | None,
    *extra: Any,
) -> dict[str, Array]:
    _coherent_only(c, what)
    return dict(kernel(lossless_entry(n), _floats(d, "d"), _floats(angles_deg, "angles_deg"),
                       _floats(wavelengths, "wavelengths"), *extra))


def _flagged_call(
    kernel: Any,
    n: npt.ArrayLike,
    d: Sequence[float],
    c: Sequence[str] | None,
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    *extra: Any,
) -> dict[str, Array]:
    flags = None if c is None else list(c)
    return dict(kernel(lossless_entry(n), _floats(d, "d"), flags, _floats(angles_deg, "angles_deg"),
                       _floats(wavelengths, "wavelengths"), *extra))


def amplitudes(
    n: npt.ArrayLike,
    d: Sequence[float],
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    *,
    c: Sequence[str] | None = None,
    quantities: Quantities = None,
    out: Out = None,
) -> dict[str, Array]:
    """Complex amplitude coefficients r and t of a coherent stack (those of
    `quantities`, into the arrays of `out`; see
    :mod:`filmstack_tools.engine.outputs`).

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index n + i kappa of every layer (kappa > 0 absorbs) at every
        wavelength: row i for wavelength i, column 0 the entry medium, the
        last column the exit medium.
    d : sequence of float, length L
        Thicknesses in the length unit of `wavelengths` (the outer media's
        entries are not read).
    angles_deg : array_like, shape (A,)
        Angles of incidence in the entry medium, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.
    c : sequence of str, optional
        Coherence flags; a mixed stack (any 'i' film) is refused.

    Returns
    -------
    dict of str to ndarray
        ``r_s``, ``r_p``, ``t_s``, ``t_p``: complex128, shape (W, A). ``|r|^2``
        is R; T is ``|t|^2`` times the ratio of the power flows Re(n cos t) (s) or
        Re(n conj(cos t)) (p) of the exit and entry media. p sign: r_p = -r_s
        at normal incidence.

    Raises
    ------
    ValueError
        For a mixed stack, or inputs of the wrong shape.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.engine import inside
    >>> n = np.array([[1.0, 1.38, 1.52]], dtype=complex)  # air, MgF2, glass at one wavelength
    >>> a = inside.amplitudes(n, [0.0, 99.6, 0.0], [0.0], [550.0])
    >>> round(float(abs(a["r_s"][0, 0]) ** 2), 4)  # a quarter wave of MgF2: R = 1.3 %
    0.0126
    """
    return _coherent_call(_engine.amplitudes, "amplitudes", n, d, angles_deg, wavelengths, c,
                          *asked(quantities, out))


def ellipsometry(
    n: npt.ArrayLike,
    d: Sequence[float],
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    *,
    c: Sequence[str] | None = None,
) -> dict[str, Array]:
    """Ellipsometric angles of a coherent stack in reflection.

    rho = r_p / r_s = tan(psi) exp(i Delta), with the engine's p sign (a bare
    glass surface gives Delta = 180 below the Brewster angle and 0 above it).

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index n + i kappa of every layer (kappa > 0 absorbs) at every
        wavelength: row i for wavelength i, column 0 the entry medium, the
        last column the exit medium.
    d : sequence of float, length L
        Thicknesses in the length unit of `wavelengths` (the outer media's
        entries are not read).
    angles_deg : array_like, shape (A,)
        Angles of incidence in the entry medium, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.
    c : sequence of str, optional
        Coherence flags; a mixed stack is refused.

    Returns
    -------
    dict of str to ndarray, each of shape (W, A)
        ``psi`` and ``delta`` in degrees (Delta in (-180, 180]), ``rho``
        (complex) and ``eps``, the pseudo-dielectric function <eps> = eps_0
        sin^2 t (1 + tan^2 t ((1 - rho) / (1 + rho))^2), eps_0 = n_0^2 (NaN at
        normal incidence, where it is undefined).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.engine import inside
    >>> n = np.array([[1.0, 1.38, 1.52]], dtype=complex)  # air, MgF2, glass at one wavelength
    >>> e = inside.ellipsometry(n, [0.0, 99.6, 0.0], [70.0], [550.0])
    >>> e["psi"].shape
    (1, 1)
    """
    return _coherent_call(_engine.ellipsometry, "ellipsometry", n, d, angles_deg, wavelengths, c)


def absorption(
    n: npt.ArrayLike,
    d: Sequence[float],
    c: Sequence[str] | None,
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    *,
    quantities: Quantities = None,
    out: Out = None,
) -> dict[str, Array]:
    """Share of the incident power absorbed in every layer.

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index n + i kappa of every layer (kappa > 0 absorbs) at every
        wavelength: row i for wavelength i, column 0 the entry medium, the
        last column the exit medium.
    d : sequence of float, length L
        Thicknesses in the length unit of `wavelengths` (the outer media's
        entries are not read).
    c : sequence of str or None
        None for a coherent stack, else one flag per layer as for
        ``calc_incoherent`` ('i': incoherent).
    angles_deg : array_like, shape (A,)
        Angles of incidence in the entry medium, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.
    quantities, out : optional
        The outputs to compute (None: all) and arrays to write some of them
        into; see :mod:`filmstack_tools.engine.outputs`.

    Returns
    -------
    dict of str to ndarray
        ``A_s``, ``A_p``, ``A_avg`` of shape (W, A, L): column k the share
        absorbed in layer k (0 in the outer media, and in layers outside the
        first and last incoherent layer); and ``R_avg``, ``T_avg``, ``R_s``,
        ``R_p``, ``T_s``, ``T_p``. With a lossless entry medium R + T +
        sum(A) = 1.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.engine import inside
    >>> n = np.array([[1.0, 2.0 + 0.1j, 1.5]])  # a weakly absorbing film on glass
    >>> out = inside.absorption(n, [0.0, 100.0, 0.0], None, [0.0], [500.0])
    >>> total = out["R_avg"] + out["T_avg"] + out["A_avg"].sum(axis=2)
    >>> bool(abs(total[0, 0] - 1.0) < 1e-12)
    True
    """
    return _flagged_call(_engine.absorption, n, d, c, angles_deg, wavelengths,
                         *asked(quantities, out))


def gradient(
    n: npt.ArrayLike,
    d: Sequence[float],
    c: Sequence[str] | None,
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
) -> dict[str, Array]:
    """Derivatives of R, T (and of r, t) by every layer's thickness.

    All films in one pass per grid point.

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index n + i kappa of every layer (kappa > 0 absorbs) at every
        wavelength: row i for wavelength i, column 0 the entry medium, the
        last column the exit medium.
    d : sequence of float, length L
        Thicknesses in the length unit of `wavelengths` (the outer media's
        entries are not read).
    c : sequence of str or None
        None for a coherent stack, else flags as for ``calc_incoherent``; a
        mixed stack gives the four power derivatives only, through its power
        chain (an absorbing incoherent layer's own thickness through its
        single-pass absorption).
    angles_deg : array_like, shape (A,)
        Angles of incidence in the entry medium, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.

    Returns
    -------
    dict of str to ndarray
        ``dR_s``, ``dR_p``, ``dT_s``, ``dT_p`` (float64) and ``dr_s``,
        ``dr_p``, ``dt_s``, ``dt_p`` (complex128; coherent stacks), each of
        shape (W, A, L) in 1 / (the length unit of d), column k by the
        thickness of layer k (0 for the outer media); and the six R/T arrays.
        Behind a film that attenuates beyond about e^709 (its light below
        the smallest double) the derivatives are 0.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.engine import inside
    >>> n = np.array([[1.0, 1.38, 1.52]], dtype=complex)  # air, MgF2, glass at one wavelength
    >>> g = inside.gradient(n, [0.0, 99.6, 0.0], None, [0.0], [550.0])
    >>> bool(abs(g["dR_s"][0, 0, 1]) < 1e-6)  # a quarter wave: R is stationary
    True
    """
    return _flagged_call(_engine.gradient, n, d, c, angles_deg, wavelengths)


def index_gradient(
    n: npt.ArrayLike,
    d: Sequence[float],
    c: Sequence[str] | None,
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    layer: int,
) -> dict[str, Array]:
    """Derivatives of R and T by the index of one layer.

    The angle in layer 0 is held fixed (for ``layer=0`` Snell's invariant
    moves with the entry medium's index).

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index n + i kappa of every layer (kappa > 0 absorbs) at every
        wavelength: row i for wavelength i, column 0 the entry medium, the
        last column the exit medium.
    d : sequence of float, length L
        Thicknesses in the length unit of `wavelengths` (the outer media's
        entries are not read).
    c : sequence of str or None
        As for :func:`gradient`.
    angles_deg : array_like, shape (A,)
        Angles of incidence in the entry medium, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.
    layer : int
        The layer whose index changes (0 is the entry medium).

    Returns
    -------
    dict of str to ndarray, each of shape (W, A)
        ``dR_s_dn`` ... ``dT_p_dn`` (by the real part n) and ``dR_s_dk`` ...
        ``dT_p_dk`` (by kappa); for a coherent stack also ``dr_s_dn``,
        ``dr_p_dn``, ``dt_s_dn``, ``dt_p_dn`` (complex; d/dkappa = i d/dn);
        and the six R/T arrays. A layer at grazing incidence (n cos t = 0)
        has no derivative there (inf or NaN).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.engine import inside
    >>> n = np.array([[1.0, 1.38, 1.52]], dtype=complex)  # air, MgF2, glass at one wavelength
    >>> g = inside.index_gradient(n, [0.0, 99.6, 0.0], None, [0.0], [550.0], 2)
    >>> # A quarter wave reflects least on a substrate of the film's n^2 = 1.90:
    >>> bool(g["dR_s_dn"][0, 0] < 0)  # a denser substrate than 1.52 reflects less
    True
    """
    flags = None if c is None else list(c)
    out = dict(_engine.index_gradient(lossless_entry(n), _floats(d, "d"), flags,
                                      _floats(angles_deg, "angles_deg"),
                                      _floats(wavelengths, "wavelengths"), int(layer)))
    if int(layer) == 0:
        # The entry medium is taken lossless (its kappa sets nothing).
        for key in [k for k in out if k.endswith("_dk")]:
            out[key] = np.zeros_like(out[key])
    return out


def needle(
    n: npt.ArrayLike,
    d: Sequence[float],
    c: Sequence[str] | None,
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    n_needle: npt.ArrayLike,
    z: npt.ArrayLike,
) -> dict[str, Array]:
    """Needle derivatives: the change of R and T when a vanishingly thin
    layer is inserted at a depth.

    All depths of a grid point from one solution (the forward field and the
    prefix transfer matrices).

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index n + i kappa of every layer (kappa > 0 absorbs) at every
        wavelength: row i for wavelength i, column 0 the entry medium, the
        last column the exit medium.
    d : sequence of float, length L
        Thicknesses in the length unit of `wavelengths` (the outer media's
        entries are not read).
    c : sequence of str or None
        As for :func:`gradient`.
    angles_deg : array_like, shape (A,)
        Angles of incidence in the entry medium, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.
    n_needle : complex or array_like, shape (W,)
        Index of the inserted layer: one value, or one per wavelength.
    z : array_like, shape (Z,)
        Depths from the first interface, in the length unit of `d`, inside
        coherent films (an interface counts as inside the films on both
        sides: the derivative is the same).

    Returns
    -------
    dict of str to ndarray
        ``dR_s``, ``dR_p``, ``dT_s``, ``dT_p`` of shape (W, A, Z), per unit
        thickness of the inserted layer; and the six R/T arrays.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.engine import inside
    >>> n = np.array([[1.0, 1.38, 1.52]], dtype=complex)  # air, MgF2, glass at one wavelength
    >>> out = inside.needle(n, [0.0, 99.6, 0.0], None, [0.0], [550.0], 1.38, [20.0])
    >>> bool(abs(out["dR_s"][0, 0, 0]) < 1e-6)  # a needle of the film's own index
    True
    """
    waves = _floats(wavelengths, "wavelengths")
    nn = np.asarray(n_needle, dtype=complex)
    if nn.ndim == 0:
        nn = np.full(len(waves), complex(nn))
    if nn.ndim != 1:
        raise ValueError(f"n_needle must be a scalar or one-dimensional, got shape {nn.shape}")
    flags = None if c is None else list(c)
    return dict(_engine.needle(lossless_entry(n), _floats(d, "d"), flags, _floats(angles_deg, "angles_deg"), waves,
                               [complex(x) for x in nn], _floats(z, "z")))


def field(
    n: npt.ArrayLike,
    d: Sequence[float],
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    z: npt.ArrayLike,
    *,
    c: Sequence[str] | None = None,
    quantities: Quantities = None,
    out: Out = None,
) -> dict[str, Array]:
    """Field and absorption profiles of a coherent stack.

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index n + i kappa of every layer (kappa > 0 absorbs) at every
        wavelength: row i for wavelength i, column 0 the entry medium, the
        last column the exit medium.
    d : sequence of float, length L
        Thicknesses in the length unit of `wavelengths` (the outer media's
        entries are not read).
    angles_deg : array_like, shape (A,)
        Angles of incidence in the entry medium, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.
    z : array_like, shape (Z,)
        Depths in the length unit of `d` from the first interface (negative
        in the entry medium, beyond the last interface in the exit medium); a
        depth on an interface belongs to the layer behind it.
    c : sequence of str, optional
        Coherence flags; a mixed stack is refused.
    quantities, out : optional
        The outputs to compute (None: all) and arrays to write some of them
        into; see :mod:`filmstack_tools.engine.outputs`.

    Returns
    -------
    dict of str to ndarray, each of shape (W, A, Z)
        ``E2_s``, ``E2_p`` (``|E|^2`` relative to the incident wave's; for p
        light ``|E_x|^2 + |E_z|^2``) and ``absorbed_s``, ``absorbed_p`` (power absorbed
        per unit length, relative to the incident power).

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools.engine import inside
    >>> n = np.array([[1.0, 1.38, 1.52]], dtype=complex)  # air, MgF2, glass at one wavelength
    >>> f = inside.field(n, [0.0, 99.6, 0.0], [0.0], [550.0], [-50.0, 50.0, 150.0])
    >>> f["E2_s"].shape
    (1, 1, 3)
    """
    return _coherent_call(_engine.field, "field", n, d, angles_deg, wavelengths, c, _floats(z, "z"),
                          *asked(quantities, out))


# The weights vjp() accepts, and what each puts on R_s, R_p, T_s, T_p: A =
# 1 - R - T is the absorptance, avg the mean of the two polarisations.
_VJP_KEYS: dict[str, tuple[tuple[str, float], ...]] = {
    "R_s": (("R_s", 1.0),),
    "R_p": (("R_p", 1.0),),
    "T_s": (("T_s", 1.0),),
    "T_p": (("T_p", 1.0),),
    "R_avg": (("R_s", 0.5), ("R_p", 0.5)),
    "T_avg": (("T_s", 0.5), ("T_p", 0.5)),
    "A_s": (("R_s", -1.0), ("T_s", -1.0)),
    "A_p": (("R_p", -1.0), ("T_p", -1.0)),
    "A_avg": (("R_s", -0.5), ("R_p", -0.5), ("T_s", -0.5), ("T_p", -0.5)),
}


def _vjp_weights(weights: Mapping[str, npt.ArrayLike], shape: tuple[int, ...],
                 what: str) -> tuple[list[npt.NDArray[np.float64]], npt.NDArray[np.float64]]:
    """The weights of R_s, R_p, T_s, T_p (C-ordered, of `shape`) that a
    weighting of R, T or A by any key of _VJP_KEYS amounts to, and the
    weighted 1 of A = 1 - R - T summed over all axes but the first (stacks)
    or all (a single grid)."""
    w = {key: np.zeros(shape) for key in ("R_s", "R_p", "T_s", "T_p")}
    constant = np.zeros(shape[0] if len(shape) == 3 else ())
    for key, value in weights.items():
        if key not in _VJP_KEYS:
            raise ValueError(f"{what}: unknown weight {key!r}; use {', '.join(_VJP_KEYS)}")
        try:
            arr = np.broadcast_to(np.asarray(value, dtype=float), shape)
        except ValueError:
            raise ValueError(f"{what}: weight {key!r} of shape {np.shape(value)} does not "
                             f"broadcast to the grid {shape}") from None
        for target, factor in _VJP_KEYS[key]:
            w[target] = w[target] + factor * arr
        if key.startswith("A_"):
            constant = constant + (arr.sum(axis=(1, 2)) if len(shape) == 3 else arr.sum())
    return [np.ascontiguousarray(w[k]) for k in ("R_s", "R_p", "T_s", "T_p")], constant


def vjp(
    n: npt.ArrayLike,
    d: Sequence[float],
    angles_deg: npt.ArrayLike,
    wavelengths: npt.ArrayLike,
    weights: dict[str, npt.ArrayLike],
    *,
    c: Sequence[str] | None = None,
) -> dict[str, Any]:
    """Gradient of a weighted sum of R, T or A over the grid, in one pass.

    The vector-Jacobian product of a coherent stack's spectra: for
    ``loss = sum over the grid of sum_X weights[X] * X`` it returns the loss
    and its derivatives by every thickness and every index, with memory that
    does not grow with the number of angles and one solution per grid point
    (the adjoint of the transfer-matrix product).

    Parameters
    ----------
    n : array_like, complex, shape (W, L)
        Index matrix (n' + i kappa, kappa > 0 absorbing), row i at
        ``wavelengths[i]``.
    d : sequence of float, length L
        Thicknesses in the length unit of ``wavelengths`` (outer media ignored).
    angles_deg : array_like, shape (A,)
        Angles of incidence in layer 0, degrees.
    wavelengths : array_like, shape (W,)
        Vacuum wavelengths.
    weights : dict
        Keys among ``R_s``, ``R_p``, ``T_s``, ``T_p``, ``R_avg``, ``T_avg``,
        ``A_s``, ``A_p``, ``A_avg`` (A = 1 - R - T); values scalars or arrays
        broadcastable to (W, A).
    c : sequence of str, optional
        Coherence flags ('i' / 'c' per layer): a mixed stack's gradient runs
        through its power chain (one derivative pass for the thicknesses and
        one per layer for the indices).

    Returns
    -------
    dict
        ``value`` (float): the weighted sum; ``dd`` float64 (L,): its
        derivative by each thickness (0 for the outer media), per unit of
        thickness; ``dn`` complex128 (W, L): its derivative by each layer's
        index at each wavelength as d/dn' + i d/dkappa (the convention of
        PyTorch's gradients of real functions of complex inputs); column 0
        is 0: the entry medium's index is held (it sets the angle in every
        layer).

    Raises
    ------
    ValueError
        An unknown weight key, weights that do not broadcast to (W, A), or
        flags that are not 'i' / 'c' or leave fewer than two incoherent layers.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import vjp
    >>> n = np.array([[1.0, 1.38, 1.52]])
    >>> g = vjp(n, [0, 90, 0], [0.0], [550.0], {"R_avg": 1.0})
    >>> round(g["value"], 5), bool(g["dd"][1] < 0)  # thicker MgF2 lowers R at 550 nm
    (0.01331, True)
    """
    nm = lossless_entry(np.asarray(n, dtype=complex))
    ang = _floats(angles_deg, "angles_deg")
    waves = _floats(wavelengths, "wavelengths")
    wk, constant = _vjp_weights(weights, (len(waves), len(ang)), "vjp")
    flags = None if c is None else list(c)
    if flags is not None and "i" in flags[1:-1]:
        # Mixed: the batch kernel's power-chain product, one stack.
        dm = np.asarray(_floats(d, "d"), dtype=float)[None, :]
        res = _engine.batch_vjp(np.ascontiguousarray(nm), dm, ["".join(flags)], ang, waves,
                                *(x[None] for x in wk))
        dn = res["dn"][0]
        dn[:, 0] = 0.0  # the entry medium's index held, as for coherent stacks
        out = {"value": float(res["value"][0]), "dd": res["dd"][0], "dn": dn}
    else:
        out = dict(_engine.vjp(nm, _floats(d, "d"), ang, waves, *wk))
    out["value"] = float(out["value"]) + float(constant)
    return out
