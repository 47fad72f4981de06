"""Joint fits: several samples and data sets fitted together, with parameters
shared between them (one film on two substrates, a thickness series sharing
one set of optical constants, R, T and psi/Delta on different grids).

A joint fit minimises the sum of every data set's chi^2 by
Levenberg-Marquardt with the analytic Jacobian, as :func:`filmstack_tools.fit`
does for one data set. A shared parameter is one value for every sample; it
is named as in the samples' stacks (``B1_1``), and a sample whose film has
another number maps the shared name onto its own (``alias={"B1_1":
"B1_2"}``). A sample's own parameters are reported as ``<sample>.<name>``
(``thin.d1``).

The description file (TOML) of ``filmstack-fit-joint``; paths are relative
to it::

    shared = ["B1_1", "C1_1"]          # shared by every sample
    [bounds]                           # optional (low, high) by reported name
    "thin.d1" = [50, 150]

    [[sample]]
    name = "thin"
    stack = "thin.toml"                # a stack file
    data = ["thin_R.csv", "thin_ellipsometry.dat"]
    layout = "csv"                     # or "auto" (each file's own format), a format of
                                       # load_ellipsometry (vase, columns, nexus, long,
                                       # blocks), or "measurement" (R/T spectra)
    vary = ["d1"]                      # this sample's own parameters
    alias = { C1_1 = "C1_1" }          # optional: shared name -> this stack's name
    instrument = { bandwidth_nm = 2 }  # optional: the measurement model
"""

from __future__ import annotations

import pathlib
import re
import tomllib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .._optional import optional as _optional
from .._types import FloatArray
from ..analysis.instrument import Instrument
from ..analysis.response import Parameter, Quantity, parameter_values, parse_parameter, with_values
from ..errors import DataError, StackError
from ..plots import fitting as _figures
from ..stack import Stack, load_stack
from .data import Data, load_data, model_spectra
from .formats import FORMATS, load_ellipsometry, load_measurement
from .leastsq import confidence_intervals, observed, statistics, weighted


@dataclass
class Sample:
    """One sample of a joint fit: its stack, its data sets and its own varied
    parameters.

    Parameters
    ----------
    name : str
        Unique; letters, digits, '-' and '_'. Its own parameters are reported as
        ``<name>.<parameter>``.
    stack : Stack
        The starting stack. Shared parameters start from the first sample's
        values.
    data : Data or sequence of Data
        One or more data sets (each on its own wavelength grid).
    vary : sequence of str
        Parameters of this sample alone (``d1``, ``A_2``).
    alias : mapping of str to str
        Shared name -> this stack's name for the same parameter, where the
        film has another number here.
    instrument : Instrument, optional
        The measurement model of this sample's data.

    Examples
    --------
    >>> import numpy as np
    >>> from filmstack_tools import Layer, Stack, lookup, synthetic_data
    >>> from filmstack_tools.characterisation.joint import Sample
    >>> oxide = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
    >>> s = Sample("a", oxide, synthetic_data(oxide, ["R@0"], [500.0, 600.0]), vary=["d1"])
    >>> len(s.data)
    1
    """

    name: str
    stack: Stack
    data: Data | Sequence[Data]
    vary: Sequence[str] = ()
    alias: Mapping[str, str] = field(default_factory=dict)
    instrument: Instrument | None = None

    def __post_init__(self) -> None:
        # The name goes into parameter names and output file names: letters,
        # digits, '-' and '_' only, so it cannot point elsewhere.
        if not re.fullmatch(r"[A-Za-z0-9_-]+", self.name):
            raise ValueError(f"sample name {self.name!r}: use letters, digits, '-' and '_'")
        if isinstance(self.data, Data) or hasattr(self.data, "wavelength_nm"):
            self.data = [self.data]  # type: ignore[list-item]
        self.data = list(self.data)
        if not self.data:
            raise ValueError(f"sample {self.name!r}: no data sets")
        self.vary = list(self.vary)
        self.alias = dict(self.alias)

    @property
    def datasets(self) -> list[Data]:
        assert isinstance(self.data, list)
        return self.data


@dataclass
class JointResult:
    """The outcome of :func:`fit_joint`.

    ``values`` and ``stderr`` by reported name (shared names as given,
    ``<sample>.<name>`` for a sample's own); ``stacks`` the fitted stack of
    each sample; ``contributions`` each data set's chi^2 and point count by
    ``<sample>/<data source>``, which sum to ``chisqr``. ``success`` is False
    when the optimiser did not converge (the values are then its best ones).

    Examples
    --------
    See :func:`fit_joint`.

    >>> from filmstack_tools.characterisation.joint import JointResult
    >>> "contributions" in JointResult.__dataclass_fields__
    True
    """

    stacks: dict[str, Stack]
    values: dict[str, float]
    stderr: dict[str, float | None]
    correlations: dict[tuple[str, str], float]
    redchi: float
    chisqr: float
    ndata: int
    nfev: int
    success: bool
    message: str
    report: str
    contributions: dict[str, tuple[float, int]]
    samples: list[Sample]
    models: dict[str, list[dict[Quantity, FloatArray]]]
    # profile-likelihood intervals: name -> {sigma: (low, high)} (fit_joint(ci=True))
    intervals: dict[str, dict[int, tuple[float, float]]] = field(default_factory=dict)

    def summary(self) -> str:
        lines = [f"joint fit {'converged' if self.success else 'did NOT converge'}: "
                 f"{self.message}",
                 f"reduced chi^2 = {self.redchi:.4g} ({self.ndata} points, {self.nfev} "
                 "evaluations)"]
        for name, v in self.values.items():
            e = self.stderr[name]
            line = f"  {name} = {v:.6g}" + (f" +/- {e:.2g}" if e is not None else
                                            " (no standard error)")
            if name in self.intervals:
                lo, hi = self.intervals[name][1]
                line += f"; 1-sigma profile interval {lo:.6g}..{hi:.6g}"
            lines.append(line)
        lines.append("chi^2 by data set:")
        for key, (c, n) in self.contributions.items():
            lines.append(f"  {key}: {c:.4g} over {n} points ({c / max(n, 1):.3g} per point)")
        return "\n".join(lines)

    def plot(self, path: str | pathlib.Path | None = None) -> Any:
        """Every data set's quantities against the fitted model, one panel
        per quantity (four panels a row). Returns the matplotlib figure."""
        return _figures.plot_joint(self, path)

@dataclass
class _Piece:
    """One data set of one sample, ready for the residual."""

    sample: Sample
    data: Data
    params: list[Parameter]
    columns: list[int]
    qs: list[Quantity]
    obs: FloatArray
    weight: FloatArray
    is_delta: npt.NDArray[np.bool_]


def fit_joint(samples: Sequence[Sample], shared: Sequence[str] = (), *,
              bounds: Mapping[str, tuple[float | None, float | None]] | None = None,
              max_nfev: int | None = None, ci: bool = False) -> JointResult:
    """Fits several samples at once, with parameters shared between them.

    Parameters
    ----------
    samples : sequence of Sample
        The samples, each with its stack, data sets and own parameters.
    shared : sequence of str
        Parameters that take one value for every sample, named as in the
        stacks (``B1_1``; see ``Sample.alias``). Every sample must have them.
    bounds : mapping, optional
        (low, high) by reported name; by default thicknesses >= 0 and the
        natural bounds of each coefficient (from the first sample).
    max_nfev : int, optional
        Limit on model evaluations.
    ci : bool
        Also profile-likelihood intervals at 1 and 2 sigma (lmfit's
        ``conf_interval``), as ``result.intervals``.

    Returns
    -------
    JointResult

    Raises
    ------
    ValueError
        For no parameters, duplicate or unknown names, a shared parameter
        missing from a sample.

    Examples
    --------
    Two oxides on silicon that share one Cauchy index:

    >>> import numpy as np
    >>> from filmstack_tools import Cauchy, Layer, Stack, lookup, synthetic_data
    >>> from filmstack_tools.characterisation.joint import Sample, fit_joint
    >>> def oxide(a, d):
    ...     return Stack(lookup("air"), [Layer(Cauchy(a, 0.004), d)], lookup("Si"))
    >>> wl = np.arange(400.0, 801.0, 10.0)
    >>> samples = [Sample(f"s{d:.0f}", oxide(1.40, d + 8.0),
    ...                   synthetic_data(oxide(1.46, d), ["R@0", "psi@70"], wl), vary=["d1"])
    ...            for d in (100.0, 300.0)]
    >>> res = fit_joint(samples, shared=["A_1"])
    >>> round(res.values["A_1"], 4), round(res.values["s300.d1"], 2)
    (1.46, 300.0)
    """
    lmfit = _optional("lmfit", "fitting")
    samples = list(samples)
    if not samples:
        raise ValueError("no samples")
    names = [s.name for s in samples]
    if len(set(names)) != len(names):
        raise ValueError("two samples have the same name")
    shared = list(shared)
    if len(set(shared)) != len(shared):
        raise ValueError("a shared parameter is named twice")
    reported: list[str] = list(shared)
    starts: list[float] = []
    natural: list[tuple[float | None, float | None]] = []
    pieces: list[_Piece] = []
    for si, s in enumerate(samples):
        unknown = set(s.alias) - set(shared)
        if unknown:
            raise ValueError(f"sample {s.name!r}: alias for {sorted(unknown)[0]!r}, which is not "
                             "shared")
        try:
            own = [parse_parameter(s.stack, s.alias.get(n, n)) for n in shared]
            mine = [parse_parameter(s.stack, v) for v in s.vary]
        except ValueError as e:
            raise ValueError(f"sample {s.name!r}: {e}") from None
        params = own + mine
        if len({p.name for p in params}) != len(params):
            raise ValueError(f"sample {s.name!r}: a parameter is both shared and its own, or "
                             "named twice")
        values = parameter_values(s.stack, params)
        if si == 0:
            starts.extend(values[:len(shared)])
            natural.extend(_natural(s.stack, p) for p in own)
        columns = list(range(len(shared)))
        for p, v in zip(mine, values[len(shared):]):
            columns.append(len(reported))
            reported.append(f"{s.name}.{p.name}")
            starts.append(float(v))
            natural.append(_natural(s.stack, p))
        for d in s.datasets:
            qs, obs, weight, is_delta = observed(d)
            pieces.append(_Piece(s, d, params, columns, qs, obs, weight, is_delta))
    if not reported:
        raise ValueError("nothing to vary: give shared parameters or a sample's own")
    bounds = dict(bounds or {})
    unknown_b = set(bounds) - set(reported)
    if unknown_b:
        raise ValueError(f"bounds for {sorted(unknown_b)[0]!r}, which is not varied")

    # lmfit wants identifiers: the parameters are p0, p1, ... inside.
    lm_params = lmfit.Parameters()
    for i, (name, v) in enumerate(zip(reported, starts)):
        low, high = bounds.get(name, natural[i])
        lm_params.add(f"p{i}", value=float(v), min=-np.inf if low is None else low,
                      max=np.inf if high is None else high)
    nobs = sum(p.obs.size for p in pieces)
    # As in the single fit: a step that leaves the domain gets a residual far
    # above any real one, and a fit that stops early returns its best point.
    outside = np.full(nobs, 1e10)
    best_seen: list[Any] = [np.inf, np.asarray(starts, dtype=float)]

    def current(pars: Any) -> FloatArray:
        return np.array([pars[f"p{i}"].value for i in range(len(reported))])

    def residuals(x: FloatArray) -> list[FloatArray]:
        out = []
        for pc in pieces:
            model, _ = model_spectra(with_values(pc.sample.stack, pc.params, x[pc.columns]), pc.qs,
                              pc.data.wavelength_nm, (), False, pc.sample.instrument)
            out.append(weighted(pc.obs, model, pc.weight, pc.is_delta).ravel())
        return out

    def residual(pars: Any) -> FloatArray:
        x = current(pars)
        if not np.isfinite(x).all():
            return outside
        r = np.concatenate(residuals(x))
        chi2 = float(r @ r)
        if chi2 < best_seen[0]:
            best_seen[:] = [chi2, x]
        return r

    def jacobian(pars: Any) -> FloatArray:
        x = current(pars)
        jac = np.zeros((nobs, len(reported)))
        if not np.isfinite(x).all():
            return jac
        row = 0
        for pc in pieces:
            _, j = model_spectra(with_values(pc.sample.stack, pc.params, x[pc.columns]), pc.qs,
                          pc.data.wavelength_nm, pc.params, True, pc.sample.instrument)
            assert j is not None
            block = (-j * pc.weight[:, :, None]).reshape(-1, len(pc.params))
            jac[row:row + block.shape[0], pc.columns] = block
            row += block.shape[0]
        return jac

    minimizer = lmfit.Minimizer(residual, lm_params)
    kws: dict[str, Any] = {"Dfun": jacobian}
    if max_nfev is not None:
        kws["max_nfev"] = max_nfev
    out = minimizer.minimize(method="leastsq", **kws)
    best = current(out.params) if out.success else np.asarray(best_seen[1], dtype=float)
    stderr, corr, message = statistics(out, {f"p{i}": name for i, name in enumerate(reported)})
    stacks = {}
    for s in samples:
        pc = next(p for p in pieces if p.sample is s)
        stacks[s.name] = with_values(s.stack, pc.params, best[pc.columns])
    contributions: dict[str, tuple[float, int]] = {}
    models: dict[str, list[dict[Quantity, FloatArray]]] = {s.name: [] for s in samples}
    for pc, r in zip(pieces, residuals(best)):
        key = f"{pc.sample.name}/{pathlib.PurePath(pc.data.source).name}"
        while key in contributions:  # two data sets of one sample from one source
            key += "'"
        contributions[key] = (float(r @ r), int(r.size))
        model, _ = model_spectra(stacks[pc.sample.name], pc.qs, pc.data.wavelength_nm, (), False,
                          pc.sample.instrument)
        models[pc.sample.name].append({q: model[i] for i, q in enumerate(pc.qs)})
    report = lmfit.fit_report(out)
    report = re.sub(r"\bp(\d+)\b", lambda m: reported[int(m.group(1))], report)
    intervals = (confidence_intervals(lmfit, minimizer, out, residual,
                            {f"p{i}": name for i, name in enumerate(reported)}) if ci else {})
    return JointResult(stacks, dict(zip(reported, map(float, best))), stderr, corr,
                       float(out.redchi), float(out.chisqr), int(out.ndata), int(out.nfev),
                       bool(out.success), message, report, contributions, samples, models,
                       intervals)


def _natural(stack: Stack, p: Parameter) -> tuple[float | None, float | None]:
    if p.coefficient is None:
        return (0.0, None)
    return stack.layers[p.layer - 1].material.parameter_bounds(p.coefficient)


# ---- the description file -------------------------------------------------------------

_SAMPLE_KEYS = {"name", "stack", "data", "layout", "vary", "alias", "instrument"}


def load_joint(path: str | pathlib.Path) -> tuple[list[Sample], list[str],
                                                  dict[str, tuple[float | None, float | None]]]:
    """The samples, shared parameters and bounds of a description file (see
    the module's description); stack and data paths are relative to it.

    Raises
    ------
    ValueError
        For a file that cannot be used; the message names the file, the
        sample and the field.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> import numpy as np
    >>> from filmstack_tools import Layer, Stack, dump_stack, lookup, synthetic_data
    >>> from filmstack_tools.characterisation.data import data_to_csv
    >>> from filmstack_tools.characterisation.joint import load_joint
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> oxide = Stack(lookup("air"), [Layer(lookup("SiO2"), 100.0)], lookup("Si"))
    >>> _ = (folder / "oxide.toml").write_text(dump_stack(oxide))
    >>> _ = (folder / "r.csv").write_text(data_to_csv(synthetic_data(oxide, ["R@0"], [500.0])))
    >>> _ = (folder / "joint.toml").write_text(
    ...     '[[sample]]\\nname = "a"\\nstack = "oxide.toml"\\ndata = "r.csv"\\nvary = ["d1"]\\n')
    >>> samples, shared, bounds = load_joint(folder / "joint.toml")
    >>> samples[0].name, samples[0].vary, shared
    ('a', ['d1'], [])
    """
    path = pathlib.Path(path)
    try:
        doc = tomllib.loads(path.read_text())
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{path}: {e}") from None
    unknown = set(doc) - {"shared", "bounds", "sample"}
    if unknown:
        raise ValueError(f"{path}: unknown key {sorted(unknown)[0]!r} (use shared, bounds, "
                         "[[sample]])")
    shared = doc.get("shared", [])
    if not (isinstance(shared, list) and all(isinstance(v, str) for v in shared)):
        raise ValueError(f"{path}: shared must be a list of parameter names")
    bounds: dict[str, tuple[float | None, float | None]] = {}
    for name, pair in doc.get("bounds", {}).items():
        if not (isinstance(pair, list) and len(pair) == 2
                and all(isinstance(v, (int, float)) for v in pair)):
            raise ValueError(f"{path}: bounds.{name} must be [low, high]")
        bounds[name] = (float(pair[0]), float(pair[1]))
    rows = doc.get("sample")
    if not isinstance(rows, list) or not rows:
        raise ValueError(f"{path}: no [[sample]] tables")
    samples = []
    for i, row in enumerate(rows, start=1):
        where = f"{path}: sample {i}"
        extra = set(row) - _SAMPLE_KEYS
        if extra:
            raise ValueError(f"{where}: unknown key {sorted(extra)[0]!r} (use "
                             f"{', '.join(sorted(_SAMPLE_KEYS))})")
        for key in ("name", "stack", "data"):
            if key not in row:
                raise ValueError(f"{where}: missing {key!r}")
        where = f"{path}: sample {row['name']!r}"
        files = [row["data"]] if isinstance(row["data"], str) else row["data"]
        if not (isinstance(files, list) and files and all(isinstance(f, str) for f in files)):
            raise ValueError(f"{where}: data must be a file name or a list of them")
        layout = row.get("layout", "csv")
        if layout not in (*FORMATS, "measurement"):
            raise ValueError(f"{where}: layout must be one of {', '.join(FORMATS)} or "
                             "measurement")
        try:
            stack = load_stack(path.parent / row["stack"])
            data = [_load(path.parent / f, layout) for f in files]
            inst = Instrument(**row["instrument"]) if "instrument" in row else None
            samples.append(Sample(row["name"], stack, data, row.get("vary", []),
                                  row.get("alias", {}), inst))
        except (StackError, DataError, OSError) as e:
            raise ValueError(f"{where}: {e}") from None
        except (TypeError, ValueError) as e:
            raise ValueError(f"{where}: {e}") from None
    return samples, list(shared), bounds


def _load(path: pathlib.Path, layout: str) -> Data:
    if layout == "csv":
        return load_data(path)
    if layout == "measurement":
        return load_measurement(path)
    return load_ellipsometry(path, layout)
