"""Figures of simulated deposition runs and of reverse engineering."""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np

from .._optional import optional as _optional


def plot_bands(result: Any, path: str | pathlib.Path | None = None) -> Any:
    """The design's spectrum, the runs' median with their 25-75 % and 5-95 %
    bands, and the targets' points."""
    plt = _optional("matplotlib.pyplot", "plotting")
    fig, ax = plt.subplots(figsize=(8, 4.2))
    wl = result.bands_nm
    if result.bands:
        ax.fill_between(wl, result.bands[5], result.bands[95], color="C0", alpha=0.2,
                        lw=0, label="5-95 % of runs")
        ax.fill_between(wl, result.bands[25], result.bands[75], color="C0", alpha=0.4,
                        lw=0, label="25-75 %")
        ax.plot(wl, result.bands[50], color="C0", lw=1, label="median run")
    if result.nominal is not None:
        ax.plot(wl, result.nominal, color="k", lw=1.2, ls="--", label="design")
    for t in result.targets:
        if t.quantity not in ("R", "T", "A") or t.colour:
            continue
        goal = t.value if t.value is not None else t.low if t.low is not None else t.high
        y = np.broadcast_to(np.asarray(goal, dtype=float), (t.wavelength_nm.size,
                                                          t.angles.size))[:, 0]
        ax.plot(t.wavelength_nm, y, ".", color="C3", ms=3)
    title = f"{result.runs} runs, {result.monitor.strategy} monitoring"
    if result.targets:
        title += f": yield {result.yield_:.1%}"
    ax.set_title(title)
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel(result.bands_label)
    ax.legend(loc="best", fontsize=8)
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig


def plot_monitoring(result: Any, run: int = 0, path: str | pathlib.Path | None = None) -> Any:
    """What the instrument saw in run `run`, film after film, against the
    total deposited nominal thickness: the measured signal, the design's
    prediction (dashed) and each film's termination (a dot)."""
    plt = _optional("matplotlib.pyplot", "plotting")
    if not 0 <= run < len(result.records):
        raise ValueError(f"run {run} kept no monitoring record: runs 0..{len(result.records) - 1}"
                         " did (simulate(keep=...))")
    fig, ax = plt.subplots(figsize=(10, 4))
    start = 0.0
    broadband = result.monitor.strategy == "broadband"
    for rec in result.records[run]:
        x = start + rec.tau
        if rec.signal.size:
            ax.plot(x, rec.signal, lw=0.8, color="C0" if rec.film % 2 else "C1")
            ax.plot(x[-1:], rec.signal[-1:], "o", color="k", ms=2.5)
        if rec.predicted is not None:
            ax.plot(x, rec.predicted, lw=0.6, ls="--", color="0.5")
        start += rec.stop
    ax.set_xlabel("deposited nominal thickness (nm)")
    ax.set_ylabel("mean square spectrum difference" if broadband else
                  f"{result.monitor.quantity} of the monitored chip")
    if broadband:
        ax.set_yscale("log")
    ax.set_title(f"run {run}: {result.monitor.strategy} monitoring, films deposited from the "
                 "substrate up")
    fig.tight_layout()
    if path is not None:
        fig.savefig(path, dpi=120)
    return fig
