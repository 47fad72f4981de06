"""Stack: a planar stack and what is computed on it over a grid of vacuum
wavelengths (nm) and angles of incidence (degrees)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from .._types import FloatArray
from ..colour import GRID, colour_of
from ..engine import inside
from ..engine.batch import stack_rt
from ..engine.outputs import Out, Quantities, asked, into, selected
from . import polarised
from .base import StackBase
from .phase import phase_response
from .results import KEYS, AbsorptionResult, FieldResult, PolarisedResult, SweepResult



class Stack(StackBase):
    """A planar stack: ambient | layers ... | substrate.

    Light comes from the ambient; the ambient and the substrate are
    semi-infinite. Its methods compute on a grid of vacuum wavelengths (nm)
    and angles of incidence in the ambient (degrees): ``sweep`` (R and T),
    ``amplitudes``, ``ellipsometry``, ``absorption``, ``field``, ``phase``
    and ``colour``.

    Parameters
    ----------
    ambient, substrate : Material
        The outer media.
    layers : list of Layer
        The films, from the ambient's side.
    name : str, default "stack"
        A label for plots and files.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> ar = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
    >>> res = ar.sweep([500.0, 600.0], [0.0, 45.0])
    >>> res["R_avg"].shape
    (2, 2)
    """

    def sweep(
        self,
        wavelength_nm: npt.ArrayLike,
        angle_deg: npt.ArrayLike,
        chunk: int | None = None,
        progress: Callable[[int, int], None] | None = None,
        azimuth_deg: float = 0.0,
        *,
        quantities: Quantities = None,
        out: Out = None,
    ) -> SweepResult:
        """R, T and A over the grid. Mixed stacks use the incoherent method,
        others the coherent one. With `chunk`, the wavelengths are computed
        `chunk` at a time (the result is identical to one call). A stack with
        anisotropic layers is lit at the sample azimuth `azimuth_deg`
        (degrees; an isotropic stack looks the same at every azimuth).

        `quantities` names the arrays to compute among ``R_avg``, ``T_avg``,
        ``R_s``, ``R_p``, ``T_s``, ``T_p`` (None: all; A_x is given where R_x
        and T_x are), and `out` maps some of them to float64 arrays of shape
        (W, A) to write into (see :mod:`filmstack_tools.engine.outputs`):
        a design or a fit that sweeps one grid again and again then asks for
        what it reads and allocates nothing."""
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        ang = np.asarray(angle_deg, dtype=float).ravel()
        self.check_incoherent(wl, ang)
        q, given = asked(quantities, out)
        keys = selected(q, KEYS, given)
        shape = (len(wl), len(ang))
        for k, v in (given or {}).items():
            if not isinstance(v, np.ndarray) or v.shape != shape:
                got = v.shape if isinstance(v, np.ndarray) else type(v).__name__
                raise ValueError(f"out[{k!r}] must be a float64 array of shape {shape}: got {got}")
        size = len(wl) if not chunk else max(1, int(chunk))
        parts: list[dict[str, Any]] = []
        for lo in range(0, max(len(wl), 1), max(size, 1)):
            part = wl[lo : lo + size]
            # Row blocks of the caller's C-ordered arrays are C-ordered views.
            rows = None if given is None else {k: v[lo : lo + size] for k, v in given.items()}
            if self.anisotropic:
                parts.append(polarised.sweep(self, part, ang, float(azimuth_deg), keys, rows).arrays)
            else:
                n, d, c = self.matrices(part)
                parts.append(stack_rt(n, d, c if self.mixed else None, ang, part, keys, rows))
            if progress is not None:
                progress(lo + len(part), len(wl))
        merged = {k: (given[k] if given and k in given
                      else parts[0][k] if len(parts) == 1
                      else np.concatenate([p[k] for p in parts], axis=0)) for k in keys}
        return SweepResult.from_module(wl, ang, merged)

    def jones(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
              azimuth_deg: npt.ArrayLike = 0.0, *, quantities: Quantities = None,
              out: Out = None) -> PolarisedResult:
        """Jones matrices of reflection and transmission on the grid (any
        coherent stack; anisotropic layers by the 4x4 kernel).

        Parameters
        ----------
        wavelength_nm, angle_deg : array_like
            Vacuum wavelengths (nm) and angles of incidence in the ambient
            (degrees, |angle| <= 90; a negative angle lights the sample from
            the other side of its normal).
        azimuth_deg : float or array_like, default 0
            Sample azimuth(s), degrees: the sample turned about its normal.
            A sequence adds a third axis to every array.
        quantities, out : optional
            The arrays to compute among those below (None: all) and arrays
            to write some of them into (complex128 or float64 of the shape
            below; see :mod:`filmstack_tools.engine.outputs`).

        Returns
        -------
        PolarisedResult
            Complex ``r_ss``, ``r_sp``, ``r_ps``, ``r_pp``, ``t_ss``, ``t_sp``,
            ``t_ps``, ``t_pp`` (first letter outgoing, second incoming
            polarisation; s/p amplitudes of the isotropic conventions) and
            ``R_s``, ``R_p``, ``T_s``, ``T_p`` (power for s or p incidence,
            both outgoing polarisations), ``R_avg``, ``T_avg``; shape (W, A)
            or (W, A, Z). An anisotropic substrate has no s/p basis: its
            ``t_*`` are NaN (T is still the transmitted power).

        Examples
        --------
        >>> from filmstack_tools import Layer, Stack, lookup
        >>> ar = Stack(lookup("air"), [Layer(lookup("MgF2"), 99.6)], lookup("BK7"))
        >>> j = ar.jones([550.0], [30.0])
        >>> float(abs(j["r_sp"][0, 0])), bool(abs(j["r_ss"][0, 0] - ar.amplitudes([550.0], [30.0])["r_s"][0, 0]) < 1e-13)
        (0.0, True)
        """
        return polarised.jones(self, wavelength_nm, angle_deg, azimuth_deg, quantities, out)

    def mueller(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
                azimuth_deg: npt.ArrayLike = 0.0, *, quantities: Quantities = None,
                out: Out = None) -> PolarisedResult:
        """Mueller matrices of reflection and transmission on the grid.

        Parameters
        ----------
        wavelength_nm, angle_deg, azimuth_deg
            As for :meth:`jones`.
        quantities, out : optional
            ``("M_R",)`` or ``("M_T",)`` for one of the two (None: both), and
            float64 arrays of their shape to write them into.

        Returns
        -------
        PolarisedResult
            ``M_R`` and ``M_T``, float arrays (W, A, 4, 4) (or (W, A, Z, 4,
            4)), normalised so that ``M[..., 0, 0]`` is the unpolarised R or
            T; Stokes vectors (I, I_p - I_s, I_+45 - I_-45, I_R - I_L) (see
            :mod:`filmstack_tools.materials.anisotropic`). Layers flagged incoherent
            (a thick glass substrate under an anisotropic coating, a 1 mm
            birefringent plate) add their multiple reflections in power:
            each reflected beam keeps its polarisation (through a
            birefringent layer, the retardance of its passes), their
            interference is averaged out.

        Examples
        --------
        >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
        >>> film = Uniaxial(1.55, 1.56, tilt_deg=90.0, azimuth_deg=45.0)
        >>> m = Stack(lookup("air"), [Layer(film, 2000.0)], lookup("BK7")).mueller([600.0], [0.0])
        >>> m["M_T"].shape
        (1, 1, 4, 4)
        """
        self.check_incoherent(wavelength_nm, angle_deg)
        return polarised.mueller(self, wavelength_nm, angle_deg, azimuth_deg, quantities, out)

    def generalised_ellipsometry(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
                                 azimuth_deg: npt.ArrayLike = 0.0) -> PolarisedResult:
        """Generalised ellipsometry on the grid: ``psi_pp``, ``delta_pp``
        (from r_pp / r_ss), ``psi_ps``, ``delta_ps`` (r_ps / r_pp) and
        ``psi_sp``, ``delta_sp`` (r_sp / r_ss), degrees, each ratio tan(psi)
        exp(i Delta) with Delta in (-180, 180] as :meth:`ellipsometry`.

        Examples
        --------
        >>> from filmstack_tools import Layer, Stack, lookup
        >>> film = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
        >>> ge = film.generalised_ellipsometry([633.0], [70.0])
        >>> e = film.ellipsometry([633.0], [70.0])
        >>> bool(abs(ge["psi_pp"] - e["psi"]).max() < 1e-9), float(ge["psi_ps"][0, 0])
        (True, 0.0)
        """
        return polarised.generalised_ellipsometry(self, wavelength_nm, angle_deg, azimuth_deg)

    def colour(self, angle_deg: npt.ArrayLike = 0.0, quantity: str = "R", pol: str = "avg",
               illuminant: Any = "D65", observer: str = "2") -> dict[str, Any]:
        """Colour of the reflected (quantity 'R') or transmitted ('T') light at
        each angle, from a 1 nm sweep over 360-780 nm: ``angle_deg`` and, per
        angle, ``XYZ``, ``xy``, ``Lab``, ``sRGB`` (arrays with one row per
        angle) and ``hex`` (a list); see ``colour_of``."""
        if quantity not in ("R", "T") or pol not in ("s", "p", "avg"):
            raise ValueError(f"quantity must be 'R' or 'T' and pol 's', 'p' or 'avg', got {quantity!r}, {pol!r}")
        ang = np.atleast_1d(np.asarray(angle_deg, dtype=float)).ravel()
        wl = np.arange(GRID[0], GRID[-1] + 0.5, 1.0)
        res = self.sweep(wl, ang)
        spectra = res[f"{quantity}_{pol}"]
        per = [colour_of(wl, spectra[:, j], illuminant, observer) for j in range(len(ang))]
        out: dict[str, Any] = {"angle_deg": ang}
        for key in ("XYZ", "xy", "Lab", "sRGB"):
            out[key] = np.array([c[key] for c in per])
        out["hex"] = [c["hex"] for c in per]
        return out

    color = colour

    # ---- inside the stack ----------------------------------------------------------------

    def amplitudes(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike, *,
                   quantities: Quantities = None, out: Out = None) -> SweepResult:
        """Complex r_s, r_p, t_s, t_p on the grid (coherent stacks); those of
        `quantities`, into the arrays of `out` (see
        :func:`filmstack_tools.engine.inside.amplitudes`)."""
        self._coherent("amplitudes")
        wl, ang, n, d, _ = self._grid(wavelength_nm, angle_deg)
        return SweepResult(wl, ang, inside.amplitudes(n, d, ang, wl, quantities=quantities,
                                                      out=out))

    def ellipsometry(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike) -> SweepResult:
        """psi, delta (degrees), rho and the pseudo-dielectric function eps on
        the grid (coherent stacks)."""
        self._coherent("ellipsometry")
        wl, ang, n, d, _ = self._grid(wavelength_nm, angle_deg)
        return SweepResult(wl, ang, inside.ellipsometry(n, d, ang, wl))

    def phase(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike = 0.0) -> SweepResult:
        """Phase (rad), group delay (fs) and group-delay dispersion (fs^2) of
        r_s, r_p, t_s, t_p on the grid, with every material's dispersion
        (coherent stacks; see :func:`filmstack_tools.phase_response`): keys
        ``phase_r_s``, ``gd_r_s``, ``gdd_r_s``, ... of shape (W, A)."""
        wl = np.asarray(wavelength_nm, dtype=float).ravel()
        ang = np.atleast_1d(np.asarray(angle_deg, dtype=float)).ravel()
        return SweepResult(wl, ang, phase_response(self, wl, ang))

    def absorption(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike, *,
                   quantities: Quantities = None, out: Out = None) -> AbsorptionResult:
        """Share of the incident power absorbed in each layer, with R and T
        (those of `quantities`, into the arrays of `out`: see
        :func:`filmstack_tools.engine.inside.absorption`)."""
        wl, ang, n, d, c = self._grid(wavelength_nm, angle_deg)
        self.check_incoherent(wl, ang, index_matrix=None if self.graded else n)
        q, given = asked(quantities, out)
        layer_keys = ("A_s", "A_p", "A_avg")
        # A graded film's slices are columns of the kernel, summed here, so
        # the caller's per-layer arrays are filled afterwards.
        native = given if not self.graded else {
            k: v for k, v in (given or {}).items() if k not in layer_keys}
        res = inside.absorption(n, d, c if self.mixed else None, ang, wl, quantities=q, out=native)
        if self.graded:  # a graded film's absorption: the sum over its slices
            cols = [*self.columns(self.slice_counts(wl)), [n.shape[1] - 1]]
            for key in layer_keys:
                if key in res:
                    res[key] = np.stack([res[key][..., c].sum(axis=-1) for c in cols], axis=-1)
            res = into(res, {k: v for k, v in (given or {}).items() if k in layer_keys})
        return AbsorptionResult(wl, ang, res, layer_names=self.layer_names())

    def field(self, wavelength_nm: npt.ArrayLike, angle_deg: npt.ArrayLike,
              z_nm: npt.ArrayLike, *, quantities: Quantities = None,
              out: Out = None) -> FieldResult:
        """The field intensity ``|E|^2`` and the local absorption at depths z_nm (nm from the first
        interface) on the grid (coherent stacks); `quantities` and `out` as for
        :func:`filmstack_tools.engine.inside.field`."""
        self._coherent("field profiles")
        wl, ang, n, d, _ = self._grid(wavelength_nm, angle_deg)
        z = np.asarray(z_nm, dtype=float).ravel()
        res = inside.field(n, d, ang, wl, z, quantities=quantities, out=out)
        interfaces = np.concatenate([[0.0], np.cumsum([layer.thickness_nm for layer in self.layers])])
        return FieldResult(wl, ang, res, z_nm=z, interfaces_nm=interfaces,
                           layer_names=self.layer_names())
