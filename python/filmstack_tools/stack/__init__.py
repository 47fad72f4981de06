"""Stacks: the description (films between two outer media), the grid
computations on it, their results, and stack files."""

from __future__ import annotations

from ..errors import IncoherentModelWarning, StackError
from .base import Layer, StackBase
from .core import Stack
from .files import default_stack, default_stack_text, dump_stack, load_stack, parse_range, parse_stack
from .results import KEYS, AbsorptionResult, FieldResult, PolarisedResult, SweepResult

__all__ = [
    "AbsorptionResult", "FieldResult", "IncoherentModelWarning", "KEYS", "Layer",
    "PolarisedResult", "Stack", "StackBase", "StackError", "SweepResult", "default_stack",
    "default_stack_text", "dump_stack", "load_stack", "parse_range", "parse_stack",
]
