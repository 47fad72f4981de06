"""Figures of sweep results: spectra, ellipsometry, absorption and field
profiles, colours, Mueller matrices."""

from __future__ import annotations

import pathlib
from collections.abc import Sequence
from typing import Any

import numpy as np

from ..stack.results import AbsorptionResult, FieldResult, SweepResult


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ImportError("plots need matplotlib: pip install filmstack[plot]") from e
    return plt


def _nearest(values: np.ndarray, x: float) -> int:
    return int(np.argmin(np.abs(values - x)))


def _save(fig: Any, path: str | pathlib.Path | None) -> Any:
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig


def plot_absorption(res: AbsorptionResult, angle_deg: float = 0.0, pol: str = "avg",
                    path: str | pathlib.Path | None = None, title: str = "") -> Any:
    """Stacked areas over wavelength at one angle: R, the absorption in each
    absorbing layer, and T (they add up to 1 for a lossless entry medium)."""
    plt = _pyplot()
    j = _nearest(res.angle_deg, angle_deg)
    A = res[f"A_{pol}"][:, j, :]
    wl = res.wavelength_nm
    bands = [("R", res[f"R_{pol}"][:, j])]
    for k, name in enumerate(res.layer_names):
        if np.any(A[:, k] > 1e-9):
            bands.append((f"A in {name} (layer {k})", A[:, k]))
    bands.append(("T", res[f"T_{pol}"][:, j]))
    fig, ax = plt.subplots(figsize=(8, 4.6), constrained_layout=True)
    ax.stackplot(wl, *[100 * b for _, b in bands], labels=[label for label, _ in bands], alpha=0.85)
    ax.set(xlabel="wavelength (nm)", ylabel="share of incident power (%)", ylim=(0, 100),
           xlim=(wl[0], wl[-1]),
           title=title or f"where the light goes at {res.angle_deg[j]:g} deg ({pol})")
    ax.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=8)
    return _save(fig, path)


def plot_field(res: FieldResult, wavelength_nm: float, angle_deg: float = 0.0,
               path: str | pathlib.Path | None = None, title: str = "") -> Any:
    """|E|^2 against depth for s and p light at one wavelength and angle, with
    the layers shaded and named."""
    plt = _pyplot()
    i = _nearest(res.wavelength_nm, wavelength_nm)
    j = _nearest(res.angle_deg, angle_deg)
    z = res.z_nm
    fig, ax = plt.subplots(figsize=(9, 4.2), constrained_layout=True)
    edges = res.interfaces_nm
    lo = min(float(z.min()), float(edges[0])) if z.size else float(edges[0])
    hi = max(float(z.max()), float(edges[-1])) if z.size else float(edges[-1])
    bounds = [lo, *edges.tolist(), hi]
    colours: dict[str, str] = {}
    for k, name in enumerate(res.layer_names):
        a, b = bounds[k], bounds[k + 1]
        if b <= a:
            continue
        colour = colours.setdefault(name, f"C{len(colours) % 10}")
        ax.axvspan(a, b, color=colour, alpha=0.15, lw=0)
        # Names of narrow layers would overlap: only those with room are written.
        if len(name) * (hi - lo) / 90 < (b - a):
            ax.text((a + b) / 2, 1.0, name, transform=ax.get_xaxis_transform(), ha="center",
                    va="bottom", fontsize=7)
    ax.plot(z, res["E2_s"][i, j], label="s")
    ax.plot(z, res["E2_p"][i, j], label="p", ls="--")
    ax.set(xlabel="depth from the first interface (nm)", ylabel="|E|^2 / |E_incident|^2",
           xlim=(lo, hi))
    ax.set_title(title or f"field at {res.wavelength_nm[i]:g} nm, {res.angle_deg[j]:g} deg",
                 pad=28)
    ax.legend(fontsize=8)
    return _save(fig, path)


def plot_ellipsometry(res: SweepResult, angles_deg: Sequence[float] | None = None,
                      path: str | pathlib.Path | None = None, title: str = "") -> Any:
    """psi and Delta over wavelength for several angles of incidence."""
    plt = _pyplot()
    if angles_deg is None:
        angles_deg = res.angle_deg[:: max(1, len(res.angle_deg) // 4)].tolist()
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), constrained_layout=True)
    for a in angles_deg:
        j = _nearest(res.angle_deg, a)
        label = f"{res.angle_deg[j]:g} deg"
        axes[0].plot(res.wavelength_nm, res["psi"][:, j], label=label)
        axes[1].plot(res.wavelength_nm, res["delta"][:, j], label=label)
    axes[0].set(xlabel="wavelength (nm)", ylabel="psi (deg)", title=title or "psi")
    axes[1].set(xlabel="wavelength (nm)", ylabel="Delta (deg)", ylim=(-180, 180), title="Delta")
    for ax in axes:
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    return _save(fig, path)


def plot_colour(colours: dict[str, Any], path: str | pathlib.Path | None = None,
                title: str = "") -> Any:
    """Swatches of the colours from Stack.colour, one per angle of incidence,
    labelled with the angle and the hex code."""
    plt = _pyplot()
    from matplotlib.patches import Rectangle

    angles = list(colours["angle_deg"])
    fig, ax = plt.subplots(figsize=(max(4.0, 0.9 * len(angles) + 1), 2.4), constrained_layout=True)
    for j, (a, rgb, hexcode) in enumerate(zip(angles, colours["sRGB"], colours["hex"])):
        ax.add_patch(Rectangle((j, 0), 0.9, 1.0, color=tuple(float(v) for v in rgb)))
        ax.text(j + 0.45, -0.12, f"{a:g} deg", ha="center", va="top", fontsize=8)
        ax.text(j + 0.45, 1.05, hexcode, ha="center", va="bottom", fontsize=7)
    ax.set_xlim(-0.1, len(angles))
    ax.set_ylim(-0.4, 1.3)
    ax.axis("off")
    ax.set_title(title or "colour against angle of incidence")
    return _save(fig, path)


def plot_mueller(res: Any, key: str = "M_R", angles_deg: Sequence[float] | None = None,
                 normalise: bool = True, azimuth_index: int = 0,
                 path: str | pathlib.Path | None = None, title: str = "") -> Any:
    """The 4x4 grid of Mueller matrix elements over wavelength, one line per
    angle of incidence (from :meth:`filmstack_tools.Stack.mueller`).

    Parameters
    ----------
    res : PolarisedResult
        With ``M_R`` and ``M_T``.
    key : {"M_R", "M_T"}
        Reflection or transmission.
    angles_deg : list of float, optional
        Angles to draw (nearest in the result); default up to four.
    normalise : bool, default True
        Elements divided by M00 (the panel of M00 then shows M00 itself, R or
        T), the way ellipsometers report them.
    azimuth_index : int, default 0
        Which sample azimuth, when the result has an azimuth axis.
    path : str or Path, optional
        Where to save the figure.
    title : str, optional
        Figure title.

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
    >>> from filmstack_tools.plots import plot_mueller
    >>> plate = Uniaxial(1.545, 1.565, tilt_deg=90.0, azimuth_deg=45.0)
    >>> stack = Stack(lookup("air"), [Layer(plate, 6875.0)], lookup("BK7"))
    >>> fig = plot_mueller(stack.mueller([500.0, 550.0, 600.0], [0.0]), "M_T")
    >>> len(fig.axes)
    16
    """
    plt = _pyplot()
    m = np.asarray(res[key])
    if getattr(res, "azimuth_deg", None) is not None:
        m = m[:, :, azimuth_index]
    if angles_deg is None:
        angles_deg = res.angle_deg[:: max(1, len(res.angle_deg) // 4)].tolist()
    fig, axes = plt.subplots(4, 4, figsize=(11, 8.5), sharex=True, constrained_layout=True)
    wl = res.wavelength_nm
    for a in angles_deg:
        j = _nearest(res.angle_deg, a)
        mj = m[:, j]
        m00 = mj[:, 0, 0]
        for r in range(4):
            for c in range(4):
                y = mj[:, r, c] if (r, c) == (0, 0) or not normalise else mj[:, r, c] / m00
                axes[r, c].plot(wl, y, label=f"{res.angle_deg[j]:g} deg")
    for r in range(4):
        for c in range(4):
            ax = axes[r, c]
            name = f"m{r}{c}" if normalise and (r, c) != (0, 0) else f"M{r}{c}"
            ax.set_title(name, fontsize=9, pad=2)
            ax.grid(alpha=0.3)
            ax.tick_params(labelsize=7)
            if (r, c) != (0, 0) and normalise:
                ax.set_ylim(-1.05, 1.05)
            if r == 3:
                ax.set_xlabel("wavelength (nm)", fontsize=8)
    axes[0, 0].legend(fontsize=7)
    fig.suptitle(title or ("Mueller matrix of reflection" if key == "M_R"
                           else "Mueller matrix of transmission"))
    return _save(fig, path)


def plot_sweep(out: pathlib.Path, res: SweepResult, name: str,
               angles: Sequence[float]) -> list[pathlib.Path]:
    """R_avg and T_avg spectra at the angles nearest `angles` and the map of
    R_avg over the grid, written as out/spectra.png and
    out/reflectance_map.png; returns their paths."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    written = []
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), constrained_layout=True)
    for a in angles:
        j = int(np.argmin(np.abs(res.angle_deg - a)))
        label = f"{res.angle_deg[j]:g} deg"
        axes[0].plot(res.wavelength_nm, 100 * res["R_avg"][:, j], label=label)
        axes[1].plot(res.wavelength_nm, 100 * res["T_avg"][:, j], label=label)
    for ax, what in zip(axes, ("reflectance R_avg", "transmittance T_avg")):
        ax.set(xlabel="wavelength (nm)", ylabel=f"{what} (%)", title=f"{name}: {what}")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    path = out / "spectra.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)

    fig, ax = plt.subplots(figsize=(7, 5), constrained_layout=True)
    extent = (res.angle_deg[0], res.angle_deg[-1], res.wavelength_nm[0], res.wavelength_nm[-1])
    im = ax.imshow(100 * res["R_avg"], origin="lower", aspect="auto", extent=extent, cmap="viridis")
    ax.set(xlabel="angle of incidence (deg)", ylabel="wavelength (nm)",
           title=f"{name}: R_avg(wavelength, angle)")
    fig.colorbar(im, ax=ax, label="R_avg (%)")
    path = out / "reflectance_map.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)
    return written
