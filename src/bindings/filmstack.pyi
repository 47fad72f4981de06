# mypy: disable-error-code="type-arg"
"""Ultra-fast TMM module: Zero-copy pointer integration and OpenMP loop fusion"""

import collections.abc
import typing

import numpy
import numpy.typing

__version__: str

class result:
    R_avg: float
    T_avg: float
    R_s: float
    R_p: float
    T_s: float
    T_p: float

class core:
    def __init__(self) -> None: ...
    @property
    def version(self) -> str: ...
    def calc_coherent(
        self,
        n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
        d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
        angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
        wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    ) -> dict: ...
    def calc_incoherent(
        self,
        n: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128],
        d: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
        c: collections.abc.Sequence[str],
        angles: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
        wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex],
    ) -> dict: ...
