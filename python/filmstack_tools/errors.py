"""The package's exceptions and warnings, each a ValueError (or a
UserWarning) whose message names the place of the fault: the file, line and
field of a description, or the value refused."""

from __future__ import annotations


class MaterialError(ValueError):
    """A material that cannot be built or evaluated.

    Examples
    --------
    >>> from filmstack_tools import MaterialError, lookup
    >>> try:
    ...     lookup("unobtainium")
    ... except MaterialError:
    ...     print("refused")
    refused
    """



class StackError(ValueError):
    """A stack description that cannot be used; the message names the place.

    Examples
    --------
    >>> from filmstack_tools import StackError, parse_stack
    >>> try:
    ...     parse_stack("[stack]\\nambient = 'air'\\n")
    ... except StackError as e:
    ...     print("refused")
    refused
    """


class IncoherentModelWarning(UserWarning):
    """A layer flagged incoherent that the incoherent model does not describe:
    too thin, evanescent, or absorbing within a fraction of a wavelength. The
    model can then give R + T above 1; such a layer should be flagged coherent.

    Examples
    --------
    >>> import warnings
    >>> from filmstack_tools import IncoherentModelWarning
    >>> issubclass(IncoherentModelWarning, UserWarning)
    True
    """



class EntryMediumWarning(UserWarning):
    """An entry medium with a trace of absorption (or gain), as databases
    give glasses (kappa of 1e-9 to 1e-6): the light's angle is taken from the
    real part of its index, and its kappa changes nothing of R and T.

    Examples
    --------
    >>> from filmstack_tools import EntryMediumWarning
    >>> issubclass(EntryMediumWarning, UserWarning)
    True
    """



class UnitError(ValueError):
    """A length with a missing or unknown unit.

    Examples
    --------
    >>> from filmstack_tools import UnitError, to_nm
    >>> try:
    ...     to_nm("3 furlongs")
    ... except UnitError:
    ...     print("refused")
    refused
    """



class ColourError(ValueError):
    """A spectrum or illuminant that cannot give a colour.

    Examples
    --------
    >>> from filmstack_tools import ColourError, colour_of
    >>> try:
    ...     colour_of([400.0, 700.0], [0.5, 0.5])  # does not cover 360-780 nm
    ... except ColourError:
    ...     print("refused")
    refused
    """



class DataError(ValueError):
    """A data file that cannot be used; the message names the file, line and field.

    Examples
    --------
    >>> from filmstack_tools import DataError, parse_data
    >>> try:
    ...     parse_data("wavelength_nm,X@0\\n500,1\\n")
    ... except DataError as e:
    ...     print("refused")
    refused
    """



class TargetError(ValueError):
    """A targets file that cannot be used; the message names the file, line and field.

    Examples
    --------
    >>> from filmstack_tools.design import TargetError, parse_targets
    >>> try:
    ...     parse_targets("[design]\\nsubstrate = 'BK7'\\n")
    ... except TargetError as e:
    ...     print("refused")
    refused
    """

