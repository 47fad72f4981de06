"""Figures (matplotlib): spectra, ellipsometry, absorption and field
profiles, colours, Mueller matrices."""

from __future__ import annotations

from .results import (plot_absorption, plot_colour, plot_ellipsometry, plot_field, plot_mueller,
                      plot_sweep)

__all__ = ["plot_absorption", "plot_colour", "plot_ellipsometry", "plot_field", "plot_mueller",
           "plot_sweep"]
