"""Results on a grid of wavelengths and angles, as arrays keyed by quantity,
with labelled views (xarray, pandas) for who has them."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .._optional import optional
from .._types import FloatArray

KEYS = ("R_avg", "T_avg", "R_s", "R_p", "T_s", "T_p")


@dataclass
class SweepResult:
    """R, T and absorptance A = 1 - R - T on the grid [wavelength, angle].

    Examples
    --------
    >>> from filmstack_tools import default_stack
    >>> res = default_stack().sweep([500.0, 600.0], [0.0])
    >>> res["R_avg"].shape, bool((res["A_avg"] >= 0).all())
    ((2, 1), True)
    """

    wavelength_nm: FloatArray
    angle_deg: FloatArray
    arrays: dict[str, FloatArray]

    def __getitem__(self, key: str) -> FloatArray:
        return self.arrays[key]

    def _third_axis(self) -> tuple[str, Any, dict[str, str]] | None:
        """Name, coordinates and attributes of a third axis, if any."""
        return None

    def to_xarray(self) -> Any:
        """An xarray Dataset with wavelength (nm) and angle (deg) coordinates
        (and layer or z where the arrays have a third axis)."""
        xr = optional("xarray", "to_xarray")
        coords: dict[str, Any] = {
            "wavelength": ("wavelength", self.wavelength_nm, {"units": "nm",
                                                              "long_name": "vacuum wavelength"}),
            "angle": ("angle", self.angle_deg, {"units": "deg",
                                                "long_name": "angle of incidence"}),
        }
        third = self._third_axis()
        if third is not None:
            coords[third[0]] = (third[0], third[1], third[2])
        data = {}
        for key, arr in self.arrays.items():
            dims = ("wavelength", "angle") if arr.ndim == 2 else ("wavelength", "angle", third[0] if third else "axis2")
            data[key] = (dims, arr)
        return xr.Dataset(data, coords=coords)

    def to_dataframe(self) -> Any:
        """A pandas DataFrame in long form: one row per grid point (and per
        layer or depth where the arrays have a third axis)."""
        pd = optional("pandas", "to_dataframe")
        W, A = len(self.wavelength_nm), len(self.angle_deg)
        third = self._third_axis()
        extra = 1 if third is None else len(third[1])
        cols: dict[str, Any] = {
            "wavelength_nm": np.repeat(self.wavelength_nm, A * extra),
            "angle_deg": np.tile(np.repeat(self.angle_deg, extra), W),
        }
        if third is not None:
            cols[third[0]] = np.tile(np.asarray(third[1]), W * A)
        for key, arr in self.arrays.items():
            full = arr if arr.ndim == 3 or third is None else np.repeat(arr[..., None], extra, axis=2)
            cols[key] = np.asarray(full).reshape(-1)
        return pd.DataFrame(cols)

    def _repr_html_(self) -> str:
        rows = "".join(
            f"<tr><td>{k}</td><td>{v.dtype}</td><td>{v.shape}</td>"
            f"<td>{np.nanmin(v.real) if v.size else float('nan'):.4g}</td>"
            f"<td>{np.nanmax(v.real) if v.size else float('nan'):.4g}</td></tr>"
            for k, v in self.arrays.items()
        )
        wl, ang = self.wavelength_nm, self.angle_deg
        head = (f"<b>{type(self).__name__}</b>: {len(wl)} wavelengths"
                + (f" ({wl.min():g}-{wl.max():g} nm)" if wl.size else "")
                + f" x {len(ang)} angles" + (f" ({ang.min():g}-{ang.max():g} deg)" if ang.size else ""))
        return (f"<div>{head}<table><tr><th>key</th><th>dtype</th><th>shape</th>"
                f"<th>min (real)</th><th>max (real)</th></tr>{rows}</table></div>")

    @classmethod
    def from_module(
        cls, wavelength_nm: FloatArray, angle_deg: FloatArray, res: dict[str, Any]
    ) -> SweepResult:
        arrays: dict[str, FloatArray] = {k: res[k] for k in KEYS if k in res}
        for pol in ("avg", "s", "p"):
            if f"R_{pol}" in arrays and f"T_{pol}" in arrays:
                arrays[f"A_{pol}"] = 1.0 - arrays[f"R_{pol}"] - arrays[f"T_{pol}"]
        return cls(wavelength_nm, angle_deg, arrays)


@dataclass
class AbsorptionResult(SweepResult):
    """Absorption in every layer: ``A_s``, ``A_p``, ``A_avg`` of shape
    (wavelength, angle, layer), with the six R/T arrays (wavelength, angle).
    ``layer_names`` names the columns: ambient, films, substrate.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> film = Stack(lookup("air"), [Layer(lookup("Si"), 50.0)], lookup("BK7"))
    >>> res = film.absorption([500.0], [0.0])
    >>> res.layer_names, res["A_avg"].shape
    (['air', 'Si', 'BK7'], (1, 1, 3))
    """

    layer_names: list[str] = field(default_factory=list)

    def _third_axis(self) -> tuple[str, Any, dict[str, str]] | None:
        return "layer", list(self.layer_names), {"long_name": "layer, entry medium first"}


@dataclass
class FieldResult(SweepResult):
    """Field profiles on the grid (wavelength, angle, depth): ``E2_s``,
    ``E2_p`` (``|E|^2`` relative to the incident wave) and ``absorbed_s``,
    ``absorbed_p`` (absorbed power per nm relative to the incident power).
    ``interfaces_nm`` are the depths of the interfaces and ``layer_names``
    the layers between them.

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, lookup
    >>> film = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("BK7"))
    >>> res = film.field([500.0], [0.0], [0.0, 50.0, 100.0])
    >>> res["E2_s"].shape, res.interfaces_nm.tolist()
    ((1, 1, 3), [0.0, 100.0])
    """

    z_nm: FloatArray = field(default_factory=lambda: np.empty(0))
    interfaces_nm: FloatArray = field(default_factory=lambda: np.empty(0))
    layer_names: list[str] = field(default_factory=list)

    def _third_axis(self) -> tuple[str, Any, dict[str, str]] | None:
        return "z", self.z_nm, {"units": "nm", "long_name": "depth from the first interface"}



@dataclass
class PolarisedResult:
    """Jones matrices, Mueller matrices or generalised ellipsometry on the
    grid (wavelength, angle[, azimuth]); the azimuth axis is there when the
    azimuths were given as a sequence. Mueller matrices add two axes (4, 4).

    Examples
    --------
    >>> from filmstack_tools import Layer, Stack, Uniaxial, lookup
    >>> film = Uniaxial(1.6, 1.5, tilt_deg=60.0)
    >>> stack = Stack(lookup("air"), [Layer(film, 200.0)], lookup("BK7"))
    >>> res = stack.jones([500.0, 600.0], [50.0, 60.0], azimuth_deg=[0.0, 45.0, 90.0])
    >>> res["r_ps"].shape
    (2, 2, 3)
    """

    wavelength_nm: FloatArray
    angle_deg: FloatArray
    arrays: dict[str, npt.NDArray[Any]]
    azimuth_deg: FloatArray | None = None
    _keys: list[str] = field(default_factory=list, repr=False)

    def __getitem__(self, key: str) -> npt.NDArray[Any]:
        return self.arrays[key]

    def keys(self) -> list[str]:
        return list(self.arrays)

    def _dims(self) -> list[str]:
        return ["wavelength", "angle"] + ([] if self.azimuth_deg is None else ["azimuth"])

    def to_xarray(self) -> Any:
        """An xarray Dataset with wavelength (nm), angle (deg) and, if any,
        azimuth (deg) coordinates; Mueller matrices have ``row``, ``col``."""
        xr = optional("xarray", "to_xarray")
        coords: dict[str, Any] = {"wavelength": ("wavelength", self.wavelength_nm, {"units": "nm"}),
                                  "angle": ("angle", self.angle_deg, {"units": "deg"})}
        if self.azimuth_deg is not None:
            coords["azimuth"] = ("azimuth", self.azimuth_deg, {"units": "deg"})
        dims = self._dims()
        data = {k: (dims + ["row", "col"][: v.ndim - len(dims)], v) for k, v in self.arrays.items()}
        return xr.Dataset(data, coords=coords)

    def to_dataframe(self) -> Any:
        """A pandas DataFrame in long form, one row per grid point; a Mueller
        matrix's elements are columns ``M_R_00`` .. ``M_T_33``."""
        pd = optional("pandas", "to_dataframe")
        axes = [self.wavelength_nm, self.angle_deg] + (
            [] if self.azimuth_deg is None else [self.azimuth_deg])
        grids = np.meshgrid(*axes, indexing="ij")
        names = ["wavelength_nm", "angle_deg", "azimuth_deg"][: len(axes)]
        cols: dict[str, Any] = {n: g.reshape(-1) for n, g in zip(names, grids)}
        for key, arr in self.arrays.items():
            if arr.ndim == len(axes):
                cols[key] = arr.reshape(-1)
            else:
                for i in range(4):
                    for j in range(4):
                        cols[f"{key}_{i}{j}"] = arr[..., i, j].reshape(-1)
        return pd.DataFrame(cols)
