"""Figures of fit results: data against the model, correlations, posterior."""

from __future__ import annotations

import math
import pathlib
from typing import Any

import numpy as np

from .._optional import optional as _optional
from ..engine.conventions import delta_difference


def plot_correlations(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """The correlation matrix of the fitted parameters as a heat map."""
    plt = _optional("matplotlib.pyplot", "plotting")
    names = list(result.values)
    m = np.eye(len(names))
    for (a, b), v in result.correlations.items():
        m[names.index(a), names.index(b)] = m[names.index(b), names.index(a)] = v
    fig, ax = plt.subplots(figsize=(1.2 * len(names) + 2.5, 1.0 * len(names) + 2))
    im = ax.imshow(m, vmin=-1, vmax=1, cmap="RdBu_r")
    ax.set_xticks(range(len(names)), names, rotation=45)
    ax.set_yticks(range(len(names)), names)
    for i in range(len(names)):
        for j in range(len(names)):
            ax.text(j, i, f"{m[i, j]:.2f}", ha="center", va="center", fontsize=8)
    fig.colorbar(im, label="correlation")
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig



def plot_posterior(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """A corner plot of the MCMC posterior (fit(mcmc=...)): each
    parameter's histogram on the diagonal, the pairs' samples below it,
    the least-squares value and its standard error marked."""
    if not result.posterior:
        raise ValueError("no posterior: fit with mcmc={...} first")
    plt = _optional("matplotlib.pyplot", "plotting")
    names = list(result.posterior)
    k = len(names)
    fig, axes = plt.subplots(k, k, figsize=(2.4 * k + 1, 2.4 * k + 1), squeeze=False)
    for i, a in enumerate(names):
        for j, b in enumerate(names):
            ax = axes[i][j]
            if j > i:
                ax.axis("off")
                continue
            if i == j:
                ax.hist(result.posterior[a], bins=40, color="C0", alpha=0.8)
                ax.axvline(result.values[a], color="k", lw=1)
                e = result.stderr.get(a)
                if e:
                    for x in (result.values[a] - e, result.values[a] + e):
                        ax.axvline(x, color="k", lw=0.8, ls="--")
            else:
                ax.plot(result.posterior[b], result.posterior[a], ".", ms=1, alpha=0.3)
            if i == k - 1:
                ax.set_xlabel(b)
            if j == 0 and i > 0:
                ax.set_ylabel(a)
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig



def plot_fit(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """Data against the fitted model, with residuals, one panel column per
    quantity. Returns the matplotlib figure (saved when `path` is given)."""
    plt = _optional("matplotlib.pyplot", "plotting")
    qs = list(result.data.values)
    fig, axes = plt.subplots(2, len(qs), figsize=(4.2 * len(qs), 5.2), sharex=True,
                             squeeze=False, gridspec_kw={"height_ratios": [3, 1]})
    wl = result.data.wavelength_nm
    for col, q in enumerate(qs):
        top, bottom = axes[0, col], axes[1, col]
        top.plot(wl, result.data.values[q], ".", ms=3, label="data")
        model = np.array(result.model[q], dtype=float)
        if q.is_angle:
            # Break the line where Delta wraps from +180 to -180.
            jumps = np.flatnonzero(np.abs(np.diff(model)) > 180.0)
            model[jumps] = np.nan
        top.plot(wl, model, "-", lw=1.3, label="model")
        top.set_title(q.label)
        top.set_ylabel(q.kind + (" (deg)" if q.kind.startswith(("psi", "delta")) else ""))
        top.legend(fontsize=8)
        resid = result.data.values[q] - result.model[q]
        if q.is_angle:
            resid = delta_difference(resid)
        bottom.plot(wl, resid, ".", ms=3)
        bottom.axhline(0.0, color="k", lw=0.6)
        bottom.set_xlabel("wavelength (nm)")
        bottom.set_ylabel("data - model")
    fig.suptitle(f"{result.stack.name}: reduced chi^2 {result.redchi:.3g}")
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig




def plot_joint(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """Every data set's quantities against the fitted model, one panel
    per quantity (four panels a row). Returns the matplotlib figure."""
    plt = _optional("matplotlib.pyplot", "plotting")
    panels = [(s, d, m, q) for s in result.samples
              for d, m in zip(s.datasets, result.models[s.name]) for q in d.values]
    ncol = min(4, len(panels))
    nrow = math.ceil(len(panels) / ncol)
    fig, axes = plt.subplots(nrow, ncol, figsize=(4.0 * ncol, 3.0 * nrow), squeeze=False)
    for ax in axes.ravel()[len(panels):]:
        ax.axis("off")
    for ax, (s, d, m, q) in zip(axes.ravel(), panels):
        model = np.array(m[q], dtype=float)
        if q.is_angle:  # break the line where Delta wraps
            model[np.flatnonzero(np.abs(np.diff(model)) > 180.0)] = np.nan
        ax.plot(d.wavelength_nm, d.values[q], ".", ms=3, label="data")
        ax.plot(d.wavelength_nm, model, "-", lw=1.2, label="model")
        ax.set_title(f"{s.name}: {q.label}", fontsize=9)
        ax.set_xlabel("wavelength (nm)")
        ax.legend(fontsize=7)
    fig.suptitle(f"joint fit: reduced chi^2 {result.redchi:.3g}")
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig
