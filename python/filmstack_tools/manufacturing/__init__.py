"""From design to coater: simulated deposition runs under a monitoring
strategy and error sources, their yield, the choice of monitoring
wavelengths, and reverse engineering of what a run deposited."""

from __future__ import annotations

from .monitor import STRATEGIES, Errors, Monitor
from .reverse import MODELS, ModelFit, RecordFit, ReverseResult, reverse, reverse_record
from .runs import ManufacturingResult, Record, choose_wavelengths, compare, meets, simulate

__all__ = ["MODELS", "STRATEGIES", "Errors", "ManufacturingResult", "ModelFit", "Monitor",
           "Record", "RecordFit", "ReverseResult", "choose_wavelengths", "compare", "meets",
           "reverse", "reverse_record", "simulate"]
