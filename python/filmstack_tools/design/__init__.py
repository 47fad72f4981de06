"""Coating design: targets, the merit and its gradient, refinement and needle
optimisation, the search with restarts, and tolerance analysis."""

from __future__ import annotations

from ..errors import TargetError
from .files import (expand_layers, load_joint_targets, load_target_list, load_targets,
                    parse_joint_targets, parse_targets, quarter_wave_stack)
from .joint import JointDesignResult, design_joint, joint_merit, joint_refine
from .merit import Evaluator, MeritValue, merit, needle_function
from .refine import clean, evolve, insert_needle, refine
from .result import DesignResult
from .search import design, multistart, random_start
from .targets import PHASE, DesignProblem, FixedLayer, JointProblem, JointTarget, Target
from .tolerance import ToleranceResult, tolerance

__all__ = [
    "PHASE", "DesignProblem", "DesignResult", "Evaluator", "FixedLayer", "JointProblem",
    "JointDesignResult", "JointTarget", "MeritValue", "Target", "TargetError", "ToleranceResult",
    "clean", "design", "design_joint", "evolve", "expand_layers", "insert_needle", "joint_merit",
    "joint_refine", "load_joint_targets", "load_target_list", "load_targets", "merit",
    "multistart", "needle_function", "parse_joint_targets", "parse_targets", "quarter_wave_stack",
    "random_start", "refine", "tolerance",
]
