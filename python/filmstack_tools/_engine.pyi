# mypy: disable-error-code="type-arg"
"""filmstack's native kernels for the quantities inside a stack (internal)."""

import collections.abc
import typing

import numpy
import numpy.typing


def absorption(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    c: collections.abc.Sequence[str] | None,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """A_s, A_p, A_avg (W, A, L): fraction of the incident power absorbed in each layer; and the six R/T arrays (W, A). c is None for a coherent stack. quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def amplitudes(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """Complex r_s, r_p, t_s, t_p of a coherent stack, each (W, A) complex128. quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def aniso_jones(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    kinds: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    euler: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    azimuths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """Jones matrices r_ss .. t_pp (complex) and R_s, R_p, T_s, T_p, R_avg, T_avg (W, A, Z) of a stack with anisotropic layers (principal indices n (W, L, 3), kinds, z-y-z Euler angles (3 L, degrees)) at every wavelength, angle of incidence and sample azimuth. quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def aniso_jones_gradient(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    kinds: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    euler: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    azimuths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    films: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
) -> dict:
    """aniso_jones's r_ss .. t_pp and R_s, R_p, T_s, T_p (W, A, Z), with their derivatives by each of the films (inner layer indices): d_amp (W, A, Z, F, 7, 8) of the amplitudes and d_pow (W, A, Z, F, 7, 4) of R_s, R_p, T_s, T_p, by principal index slots 0, 1, 2 (the complex derivative; for the powers d/dn' + i d/dkappa), the three Euler angles (per degree) and the thickness. A film's index slots as its kind reads them: an isotropic one's slot 0, a uniaxial one's ordinary index slot 0 (slot 1 unread)."""

def aniso_jones_vjp(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    kinds: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    euler: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    azimuths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    films: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    w_amp: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    w_pow: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    thickness_only: bool = False,
) -> dict:
    """value: the weighted sum over the grid L = sum Re(conj(w_amp) amplitudes) + w_pow R_s, R_p, T_s, T_p (w_amp (W, A, Z, 8) in r_ss .. t_pp's order, t's 0 behind an anisotropic exit; w_pow (W, A, Z, 4)); grad (F, 7): its gradient by each film's parameters in aniso_jones_gradient's order (index slots as dL/dn' + i dL/dkappa, the Euler angles per degree and the thickness real), in one pass per point (with thickness_only the thicknesses' alone, the rest 0, at less cost); and aniso_jones_gradient's r_ss .. t_pp and R_s, R_p, T_s, T_p."""

def aniso_mueller(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    kinds: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    euler: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    c: collections.abc.Sequence[str],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    azimuths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """M_R, M_T (W, A, Z, 4, 4): power-normalised Mueller matrices of a stack with anisotropic and incoherent layers (flags c, 'i' for an incoherent, isotropic layer), the multiple reflections in incoherent layers added in power; and R_s, R_p, T_s, T_p, R_avg, T_avg (W, A, Z). quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def batch_absorption(
    n: numpy.ndarray,
    d: numpy.ndarray,
    c: collections.abc.Sequence[str] | None,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """A_s, A_p, A_avg (S, W, A, L) and the six R/T arrays (S, W, A) of S stacks. quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def batch_amplitudes(
    n: numpy.ndarray,
    d: numpy.ndarray,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """Complex r_s, r_p, t_s, t_p (S, W, A) of S coherent stacks. quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def batch_ellipsometry(
    n: numpy.ndarray,
    d: numpy.ndarray,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
) -> dict:
    """psi and delta (degrees), rho and eps (S, W, A) of S coherent stacks."""

def batch_rt(
    n: numpy.ndarray,
    d: numpy.ndarray,
    c: collections.abc.Sequence[str] | None,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """The six R/T arrays (S, W, A) of S stacks: n (S, W, L) or (W, L) shared, d (S, L), c None (coherent) or one flag string or S of them. quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def batch_vjp(
    n: numpy.ndarray,
    d: numpy.ndarray,
    c: collections.abc.Sequence[str] | None,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    w_R_s: numpy.ndarray,
    w_R_p: numpy.ndarray,
    w_T_s: numpy.ndarray,
    w_T_p: numpy.ndarray,
) -> dict:
    """value (S), dd (S, L), dn (S, W, L): per stack, the weighted sum over the grid of R_s, R_p, T_s, T_p (weights (S, W, A)) and its gradient by every thickness and index (d/dn' + i d/dkappa at a fixed angle of incidence)."""

def ellipsometry(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
) -> dict:
    """psi and delta (degrees), rho = r_p / r_s and the pseudo-dielectric function eps, each (W, A)."""

def field(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    z: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    quantities: object = None,
    out: object = None,
) -> dict:
    """E2_s, E2_p, absorbed_s, absorbed_p (W, A, Z) at depths z from the first interface. quantities: the names of the outputs to compute (None: all); out: a dict of output name to a writeable, C-ordered array of its dtype and shape to write it into."""

def gradient(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    c: collections.abc.Sequence[str] | None,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
) -> dict:
    """dR_s, dR_p, dT_s, dT_p and dr_s, dr_p, dt_s, dt_p (W, A, L): derivatives with respect to each layer's thickness; and the six R/T arrays (W, A). Mixed stacks: the four power derivatives only."""

def index_gradient(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    c: collections.abc.Sequence[str] | None,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    layer: typing.SupportsInt | typing.SupportsIndex,
) -> dict:
    """dR_s_dn .. dT_p_dk (W, A): derivatives by n and kappa of one layer's index; coherent stacks also dr_s_dn, dr_p_dn, dt_s_dn, dt_p_dn; and the six R/T arrays."""

def kept_memory() -> int:
    """The bytes of result memory this module keeps for later calls."""

def monitor_film(
    M: numpy.ndarray,
    kq: numpy.ndarray,
    eta: numpy.ndarray,
    rate_error: numpy.ndarray,
    shutter_nm: numpy.ndarray,
    ratio: numpy.ndarray,
    keys: numpy.ndarray,
    eta0: numpy.ndarray,
    eta_sub: numpy.ndarray,
    back: numpy.ndarray | None,
    quantity: str,
    rule: str,
    dt: typing.SupportsFloat | typing.SupportsIndex,
    rate: typing.SupportsFloat | typing.SupportsIndex,
    limit_nm: typing.SupportsFloat | typing.SupportsIndex,
    samples: typing.SupportsInt | typing.SupportsIndex,
    window: typing.SupportsInt | typing.SupportsIndex,
    first: typing.SupportsInt | typing.SupportsIndex,
    look: typing.SupportsInt | typing.SupportsIndex,
    significance: typing.SupportsFloat | typing.SupportsIndex,
    level: typing.SupportsFloat | typing.SupportsIndex,
    direction: typing.SupportsFloat | typing.SupportsIndex,
    bias_value: numpy.ndarray | None,
    bias_slope: numpy.ndarray | None,
    want: typing.SupportsFloat | typing.SupportsIndex,
    target: numpy.ndarray | None,
    table_x: numpy.ndarray | None,
    table_y: numpy.ndarray | None,
    signal_noise: typing.SupportsFloat | typing.SupportsIndex,
    signal_noise_relative: typing.SupportsFloat | typing.SupportsIndex,
    signal_drift: typing.SupportsFloat | typing.SupportsIndex,
    rate_noise: typing.SupportsFloat | typing.SupportsIndex,
    rate_drift: typing.SupportsFloat | typing.SupportsIndex,
    threads: typing.SupportsInt | typing.SupportsIndex,
) -> dict:
    """final_nm, grown_nm and terminated (R): one film deposited in R coater runs under level, turning-point or broadband monitoring of a lossless film at W wavelengths (M (R, W, P, 2, 2) the chip below it, kq (R, W) and eta (R, W, P) the film, eta0 and eta_sub (W, P) the chip's media, the runs' rate errors, shutter delays, thickness ratios and noise keys (R, 1 + 2 W); the rule's settings as named)."""

def needle(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    c: collections.abc.Sequence[str] | None,
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    n_needle: collections.abc.Sequence[complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex],
    z: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
) -> dict:
    """dR_s, dR_p, dT_s, dT_p (W, A, Z): derivatives by the thickness of a thin layer of index n_needle inserted at depths z; and the six R/T arrays."""

def probe_team() -> int:
    """The number of threads a parallel region of the kernels runs on now."""

def release_memory() -> int:
    """Returns the pages this module keeps for the results of later calls to the system; the number of bytes returned."""

def set_team_size(
    n: typing.SupportsInt | typing.SupportsIndex,
) -> int:
    """Sets the team size (n >= 1; 0 restores the default); returns the setting before (0: the default)."""

def team_size() -> int:
    """The number of threads each kernel's team starts (set_team_size's, or OMP_NUM_THREADS where set, else every core the process may use)."""

def vjp(
    n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
    d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    w_R_s: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    w_R_p: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    w_T_s: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    w_T_p: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> dict:
    """value, dd (L), dn (W, L): the weighted sum over the grid of R_s, R_p, T_s, T_p (weights (W, A)) and its gradient by every thickness and every index (d/dn' + i d/dkappa; the entry medium held) of a coherent stack, in one pass."""
