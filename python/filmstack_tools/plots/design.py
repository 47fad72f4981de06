"""Figures of design and tolerance results."""

from __future__ import annotations

import pathlib
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .._optional import optional as _optional
from .._types import FloatArray


def plot_cloud(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """The design cloud: the merit of every intermediate design against its
    total optical thickness (coherent films, at the first target's median
    wavelength) and against its layer count, so a shorter or thinner
    design of nearly the same merit can be picked from the history."""
    plt = _optional("matplotlib.pyplot", "plotting")
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    merits = [max(h["merit"], 1e-12) for h in result.history]
    optical = [h["optical_thickness_nm"] for h in result.history]
    layers = [h["layers"] for h in result.history]
    steps = range(len(result.history))
    for axis, x, label in ((ax, optical, "total optical thickness (nm)"),
                           (bx, layers, "layers")):
        axis.plot(x, merits, color="0.8", lw=0.8, zorder=1)
        pts = axis.scatter(x, merits, c=list(steps), cmap="viridis", s=22, zorder=2)
        axis.set_yscale("log")
        axis.set_xlabel(label)
    ax.set_ylabel("merit")
    fig.colorbar(pts, ax=[ax, bx], label="step")
    fig.suptitle(f"{result.stack.name}: design cloud ({len(result.history)} designs)")
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig



def plot_design(result: Any, spectrum: Callable[[Any, FloatArray, float], FloatArray],
                phase: Sequence[str], path: str | pathlib.Path | None = None) -> Any:
    """Every target's spectrum against its goal, and the merit history of a
    design result. ``spectrum(target, wavelengths, angle)`` gives the
    design's curve of a target's quantity; quantities in ``phase`` (GD,
    GDD) are drawn on their own axis."""
    plt = _optional("matplotlib.pyplot", "plotting")
    fig, (ax, hx) = plt.subplots(1, 2, figsize=(11, 4.2),
                                 gridspec_kw={"width_ratios": [2.2, 1]})
    # The design's spectra over the whole span of the targets (thin
    # lines), with each target's goal (dashed) and its points (dots).
    lo = min(t.wavelength_nm.min() for t in result.targets)
    hi = max(t.wavelength_nm.max() for t in result.targets)
    pad = 0.05 * (hi - lo)
    wl = np.linspace(max(lo - pad, 1.0), hi + pad, 600)
    colours: dict[tuple[str, str, float], Any] = {}
    phase_ax = ax.twinx() if any(t.quantity in phase for t in result.targets) else None

    def axis_of(t: Any) -> Any:
        return phase_ax if t.quantity in phase else ax

    for t in result.targets:
        for a in t.angles:
            key = (t.label, t.pol, float(a))
            if key in colours:
                continue
            X = spectrum(t, wl, float(a))
            line, = axis_of(t).plot(wl, X, lw=1.0, ls=":" if t.quantity in phase else "-",
                                    label=f"{t.label} at {a:g} deg",
                                    color=f"C{len(colours) % 10}")
            colours[key] = line.get_color()
    for t, X in zip(result.targets, result.spectra()):
        if t.colour:
            continue  # a colour: its spectrum is drawn, its goal is not a line
        goal = t.value if t.value is not None else (t.high if t.high is not None else t.low)
        # a number, or a curve per wavelength, per angle or per point
        goals = np.broadcast_to(np.asarray(goal, dtype=float), X.shape)
        for j, a in enumerate(t.angles):
            colour = colours[(t.label, t.pol, float(a))]
            axis_of(t).plot(t.wavelength_nm, X[:, j], ".", ms=3, color=colour)
            axis_of(t).plot(t.wavelength_nm, goals[:, j], "--", lw=1.2, color="k", alpha=0.6)
    if phase_ax is not None:
        phase_ax.set_ylabel("GD (fs) or GDD (fs$^2$), dotted")
        phase_ax.legend(fontsize=7, loc="lower right")
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel("R, T or A" if any(t.quantity not in phase for t in result.targets) else "")
    ax.set_title(f"{result.stack.name}: {len(result.stack.layers)} layers, "
                 f"{sum(layer.thickness_nm for layer in result.stack.layers):.0f} nm, "
                 f"merit {result.merit:.3g}")
    ax.legend(fontsize=7)
    hx.semilogy([max(h["merit"], 1e-12) for h in result.history], "o-", ms=3)
    hx.set_xlabel("step")
    hx.set_ylabel("merit")
    hx.set_title("merit history")
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig


def plot_joint(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """Each joint target of a joint design: every named stack's part (thin),
    their combination (thick) and the goal (dashed) at the target's first
    angle; and the joint merit after each turn."""
    plt = _optional("matplotlib.pyplot", "plotting")
    joint = result.problem.joint
    fig, axes = plt.subplots(1, len(joint) + 1, figsize=(5 * len(joint) + 4, 4.2), squeeze=False)
    for ax, jt, (total, parts) in zip(axes[0], joint, result.spectra()):
        t = jt.target
        for name, X in zip(jt.stacks, parts):
            ax.plot(t.wavelength_nm, X[:, 0], lw=1.0, label=name)
        ax.plot(t.wavelength_nm, total[:, 0], lw=2.0, color="k", label=jt.combine)
        for bound in (t.value, t.low, t.high):
            if bound is not None:
                goal = np.broadcast_to(np.asarray(bound, dtype=float), total.shape)[:, 0]
                ax.plot(t.wavelength_nm, goal, "--", color="0.4", lw=1.0)
                if t.value is not None:
                    ax.fill_between(t.wavelength_nm, goal - t.tolerance, goal + t.tolerance,
                                    color="0.85", zorder=0)
        ax.set_xlabel("wavelength (nm)")
        ax.set_ylabel(t.label)
        ax.set_title(f"{t.label}: {jt.combine} over {', '.join(jt.stacks)}", fontsize=9)
        ax.legend(fontsize=7)
    hx = axes[0][-1]
    hx.semilogy([max(h["merit"], 1e-12) for h in result.history], "o-", ms=3)
    hx.set_xlabel("turn")
    hx.set_ylabel("joint merit")
    hx.set_title(f"{result.problem.name}: merit {result.merit:.3g}", fontsize=9)
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig


def plot_tolerance(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """The nominal spectrum with the trials' mean and 5-95 % band, one
    panel per angle, and the films' sensitivities."""
    plt = _optional("matplotlib.pyplot", "plotting")
    A = len(result.angle_deg)
    fig, axes = plt.subplots(1, A + 1, figsize=(5 * A + 4, 4), squeeze=False)
    bands = result.bands
    for j, a in enumerate(result.angle_deg):
        ax = axes[0, j]
        ax.fill_between(result.wavelength_nm, bands[5][:, j], bands[95][:, j], alpha=0.3,
                        label="5-95 % of trials")
        ax.plot(result.wavelength_nm, result.mean[:, j], lw=1.0, label="mean of trials")
        ax.plot(result.wavelength_nm, result.nominal[:, j], "k", lw=1.2, label="nominal")
        ax.set_title(f"{result.quantity} at {a:g} deg")
        ax.set_xlabel("wavelength (nm)")
        ax.legend(fontsize=8)
    sx = axes[0, A]
    films = np.arange(1, len(result.sensitivity) + 1)
    sx.bar(films, result.sensitivity)
    sx.set_xticks(films, [f"{k}\n{name}" for k, name in zip(films, result.layer_names)],
                  fontsize=7)
    sx.set_xlabel("film")
    sx.set_ylabel(f"RMS d{result.quantity} per sigma")
    sx.set_title("sensitivity")
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig
