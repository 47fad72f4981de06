"""The JSON API and the page of filmstack-web.

Every request is validated before any work: known materials only (the
catalogue, or a constant index given in the request), at most MAX_LAYERS
films, at most MAX_POINTS grid points, finite numbers, |angle| <= 90.
Refusals are 4xx with a message that names the field. A stack file imported
through the page is parsed, never executed or written anywhere, and may not
name files on the server.

A design run starts from the page's stack with targets written as the
[[target]] tables of a targets file (nothing else of such a file: no
materials from files, no start file), new layers of catalogue materials or
the page's constant indices, within a time budget of at most
MAX_DESIGN_SECONDS; one run at a time, on a background thread, polled by
the page for its progress and result.
"""

from __future__ import annotations

import itertools
import math
import threading
import time
from functools import cache
from importlib.resources import files
from typing import Any, Literal

import numpy as np
from fastapi import FastAPI, HTTPException
from fastapi.responses import HTMLResponse, PlainTextResponse, Response
from pydantic import BaseModel, Field

from ..errors import MaterialError, StackError
from ..units import NM_PER_UNIT
from ..materials.base import Constant, Material
from ..materials.catalogue import CATALOGUE, lookup
from ..stack import Layer, Stack, parse_stack

MAX_LAYERS = 200
MAX_POINTS = 1_000_000
MAX_MAP_POINTS = 200_000
MAX_DESIGN_SECONDS = 300.0
MAX_DESIGN_LAYERS = 100
MAX_TARGET_POINTS = 20_000
KEPT_JOBS = 8
# The thickness units the page offers, from the package's table.
UNITS = {u: NM_PER_UNIT[u] for u in ("nm", "um", "mm")}


class LayerIn(BaseModel):
    material: str
    thickness: float
    unit: Literal["nm", "um", "mm"] = "nm"
    coherent: bool = True


class CustomIn(BaseModel):
    n: float
    k: float = 0.0


class StackIn(BaseModel):
    name: str = Field("stack", max_length=200)
    ambient: str
    substrate: str
    layers: list[LayerIn] = Field(default_factory=list)
    custom: dict[str, CustomIn] = Field(default_factory=dict)


class ImportIn(BaseModel):
    toml: str = Field(max_length=1_000_000)


class Grid(BaseModel):
    start: float
    stop: float
    step: float


class SweepIn(BaseModel):
    stack: StackIn
    wavelengths: Grid
    angles: list[float] = Field(default_factory=lambda: [0.0])
    map_angles: Grid | None = None


class DesignIn(BaseModel):
    stack: StackIn
    targets: str = Field(max_length=100_000)  # [[target]] tables in TOML
    materials: list[str] = Field(min_length=1, max_length=8)
    max_layers: int = 20
    max_thickness_nm: float = 2000.0
    min_layer_nm: float = 0.0
    budget_s: float = 20.0
    seed: int = 0


def _bad(message: str) -> HTTPException:
    return HTTPException(status_code=400, detail=message)


def _finite(value: float, field: str) -> float:
    if not math.isfinite(value):
        raise _bad(f"{field} must be a finite number")
    return value


def _grid(g: Grid, field: str, limit: int) -> np.ndarray:
    for name in ("start", "stop", "step"):
        _finite(getattr(g, name), f"{field}.{name}")
    if g.step <= 0 or g.stop < g.start:
        raise _bad(f"{field}: need step > 0 and stop >= start")
    count = math.floor((g.stop - g.start) / g.step + 1e-9) + 1
    if count > limit:
        raise _bad(f"{field}: {count} values, more than the {limit} allowed")
    return g.start + g.step * np.arange(count)


def _material(name: str, custom: dict[str, CustomIn], field: str) -> Material:
    if name in custom:
        c = custom[name]
        return Constant(complex(_finite(c.n, f"custom {name}.n"), _finite(c.k, f"custom {name}.k")),
                        name=name)
    try:
        return lookup(name)
    except MaterialError:
        raise _bad(f"{field}: unknown material {name!r}") from None


def build_stack(s: StackIn) -> Stack:
    if len(s.layers) > MAX_LAYERS:
        raise _bad(f"stack: {len(s.layers)} layers, more than the {MAX_LAYERS} allowed")
    layers = []
    for i, layer in enumerate(s.layers, start=1):
        t = _finite(layer.thickness, f"layer {i} thickness") * UNITS[layer.unit]
        if t < 0:
            raise _bad(f"layer {i} thickness must be >= 0")
        layers.append(Layer(_material(layer.material, s.custom, f"layer {i}"), t, layer.coherent))
    return Stack(_material(s.ambient, s.custom, "ambient"), layers,
                 _material(s.substrate, s.custom, "substrate"), name=s.name)


def stack_out(stack: Stack) -> dict[str, Any]:
    """A stack as the page holds it (only catalogue and constant materials)."""
    custom: dict[str, Any] = {}

    def name_of(m: Material) -> str:
        if m.name in CATALOGUE and CATALOGUE[m.name] is m:
            return m.name
        if isinstance(m, Constant):
            custom[m.name] = {"n": complex(m.n).real, "k": complex(m.n).imag}
            return m.name
        raise _bad(f"material {m.name!r} is neither in the catalogue nor a constant index: "
                   "the page cannot hold it")

    layers = [{"material": name_of(layer.material), "thickness": layer.thickness_nm, "unit": "nm",
               "coherent": layer.coherent} for layer in stack.layers]
    return {"name": stack.name, "ambient": name_of(stack.ambient),
            "substrate": name_of(stack.substrate), "layers": layers, "custom": custom}


def to_toml(s: StackIn) -> str:
    def q(text: str) -> str:
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

    lines = ["[stack]", f"name = {q(s.name)}", f"ambient = {q(s.ambient)}",
             f"substrate = {q(s.substrate)}", ""]
    for name, c in s.custom.items():
        lines += [f"[materials.{q(name)}]", 'type = "constant"', f"n = {c.n!r}", f"k = {c.k!r}", ""]
    for layer in s.layers:
        lines += ["[[layer]]", f"material = {q(layer.material)}",
                  f'thickness = "{layer.thickness!r} {layer.unit}"',
                  f"coherent = {'true' if layer.coherent else 'false'}", ""]
    return "\n".join(lines)


def _json(a: np.ndarray) -> list[Any]:
    """Arrays as JSON lists, non-finite values as null."""
    out = np.asarray(a, dtype=float)
    if out.ndim > 1:
        return [_json(row) for row in out]
    return [v if math.isfinite(v) else None for v in out.ravel().tolist()]


def sweep(req: SweepIn) -> dict[str, Any]:
    t0 = time.perf_counter()
    stack = build_stack(req.stack)
    wl = _grid(req.wavelengths, "wavelengths", MAX_POINTS)
    if wl.size and wl[0] <= 0:
        raise _bad("wavelengths must be > 0 nm")
    angles = np.array([_finite(a, "angles") for a in req.angles], dtype=float)
    if len(angles) == 0 or len(angles) > 50 or (np.abs(angles) > 90).any():
        raise _bad("angles: 1 to 50 values, each within -90..90 degrees")
    if wl.size * angles.size > MAX_POINTS:
        raise _bad(f"grid of {wl.size * angles.size} points, more than the {MAX_POINTS} allowed")
    import warnings

    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            res = stack.absorption(wl, angles)
        out: dict[str, Any] = {"wavelength_nm": _json(wl), "angle_deg": _json(angles),
                               "layer_names": res.layer_names}
        for key in ("R_s", "R_p", "R_avg", "T_s", "T_p", "T_avg"):
            out[key] = _json(res[key].T)  # [angle][wavelength]
        out["A_avg"] = _json(1.0 - res["R_avg"].T - res["T_avg"].T)
        out["A_layers"] = _json(res["A_avg"].transpose(2, 1, 0))  # [layer][angle][wavelength]
        if not stack.mixed:
            e = stack.ellipsometry(wl, angles)
            out["psi"], out["delta"] = _json(e["psi"].T), _json(e["delta"].T)
            # |E|^2 through the stack at the middle wavelength and the first
            # angle, 100 nm either side, at most 4,000 depths.
            if wl.size:
                total = sum(layer.thickness_nm for layer in stack.layers)
                z = np.linspace(-100.0, total + 100.0, int(min(4000, total + 201)))
                w_mid = float(wl[wl.size // 2])
                f = stack.field([w_mid], angles[:1], z)
                out["field"] = {"wavelength_nm": w_mid, "angle_deg": float(angles[0]),
                                "z_nm": _json(z), "E2_s": _json(f["E2_s"][0, 0]),
                                "E2_p": _json(f["E2_p"][0, 0]),
                                "interfaces_nm": _json(f.interfaces_nm)}
        if req.map_angles is not None:
            ma = _grid(req.map_angles, "map_angles", 1000)
            if (np.abs(ma) > 90).any():
                raise _bad("map_angles must lie within -90..90 degrees")
            if ma.size * wl.size > MAX_MAP_POINTS:
                raise _bad(f"map of {ma.size * wl.size} points, more than the {MAX_MAP_POINTS} allowed")
            m = stack.sweep(wl, ma)
            out["map"] = {"angle_deg": _json(ma), "R_avg": _json(m["R_avg"].T)}
        try:
            # Colour from its own 360-780 nm sweep; none where a material's data
            # do not reach that far.
            col = stack.colour(angles)
            out["colour"] = {"hex": col["hex"], "Lab": _json(col["Lab"])}
        except (ValueError, MaterialError):
            pass
    except (MaterialError, StackError, ValueError, RuntimeError) as e:
        raise _bad(str(e)) from None
    out["warnings"] = [str(w.message) for w in caught]
    out["server_ms"] = (time.perf_counter() - t0) * 1e3
    return out


def design_problem(req: DesignIn) -> Any:
    """The design problem a request describes, every field checked."""
    import tomllib

    from ..design.files import locator, targets_from_doc
    from ..design.targets import DesignProblem
    from ..errors import TargetError

    start = build_stack(req.stack)
    if start.mixed:
        raise _bad("design: the stack must be coherent (no incoherent layer)")
    try:
        doc = tomllib.loads(req.targets)
    except tomllib.TOMLDecodeError as e:
        raise _bad(f"targets: {e}") from None
    extra = sorted(set(doc) - {"target"})
    if extra:
        raise _bad(f"targets: only [[target]] tables are read here, not {extra[0]!r}")
    try:
        targets = targets_from_doc(doc, locator(req.targets, "targets"))
    except TargetError as e:
        raise _bad(str(e)) from None
    points = sum(t.points * (t.wavelength_nm.size if t.colour else 1) for t in targets)
    if points > MAX_TARGET_POINTS:
        raise _bad(f"targets: {points} grid points, more than the {MAX_TARGET_POINTS} allowed")
    mats = [_material(m, req.stack.custom, "design materials") for m in req.materials]
    if not 1 <= req.max_layers <= MAX_DESIGN_LAYERS:
        raise _bad(f"max_layers must lie within 1..{MAX_DESIGN_LAYERS}")
    if len(start.layers) > req.max_layers:
        raise _bad(f"the stack has {len(start.layers)} layers, more than max_layers")
    for name in ("max_thickness_nm", "min_layer_nm", "budget_s"):
        _finite(getattr(req, name), name)
    if not req.max_thickness_nm > 0 or req.min_layer_nm < 0:
        raise _bad("need max_thickness_nm > 0 and min_layer_nm >= 0")
    if not 0 < req.budget_s <= MAX_DESIGN_SECONDS:
        raise _bad(f"budget_s must lie within 0..{MAX_DESIGN_SECONDS:g} s")
    return DesignProblem(targets, start.ambient, start.substrate, mats, start,
                         name=req.stack.name, max_layers=req.max_layers,
                         max_thickness_nm=req.max_thickness_nm, min_layer_nm=req.min_layer_nm)


class DesignJobs:
    """Design runs on background threads, one at a time; the last few kept."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.jobs: dict[str, dict[str, Any]] = {}
        self.ids = itertools.count(1)

    def start(self, req: DesignIn) -> str:
        problem = design_problem(req)
        with self.lock:
            if any(j["state"] == "running" for j in self.jobs.values()):
                raise HTTPException(status_code=409, detail="a design is already running: "
                                                            "wait for it to finish")
            job_id = str(next(self.ids))
            job: dict[str, Any] = {"state": "running", "progress": [], "result": None,
                                   "error": None, "budget_s": req.budget_s}
            self.jobs[job_id] = job
            for old in list(self.jobs)[:-KEPT_JOBS]:
                del self.jobs[old]
        threading.Thread(target=self._run, args=(job, problem, req.budget_s, req.seed),
                         daemon=True).start()
        return job_id

    def _run(self, job: dict[str, Any], problem: Any, budget_s: float, seed: int) -> None:
        from ..design.merit import merit
        from ..design.search import design

        def progress(entry: dict[str, Any]) -> None:
            job["progress"].append({k: entry[k] for k in ("kind", "layers", "merit", "seconds")})

        try:
            res = design(problem, budget_s=budget_s, seed=seed, progress=progress)
            spectra = merit(res.stack, res.targets).spectra
            summary = []
            for t, X in zip(res.targets, spectra):
                worst = (t.colour_difference(X) if t.colour else X)
                summary.append({"target": t.label, "goal": t.goal, "mean": float(X.mean())
                                if not t.colour else float(worst.mean()),
                                "worst": float(np.abs(worst).max())})
            job["result"] = {
                "stack": stack_out(res.stack), "merit": res.merit, "stopped": res.stopped,
                "runs": res.runs, "targets": summary,
                "cloud": [{"step": h["step"], "kind": h["kind"], "layers": h["layers"],
                           "optical_thickness_nm": h["optical_thickness_nm"],
                           "thickness_nm": h["thickness_nm"], "merit": h["merit"]}
                          for h in res.history],
                "pareto": [{"layers": k, "merit": m} for k, (m, _) in res.pareto.items()]}
            job["state"] = "done"
        except Exception as e:  # reported to the page, which shows it
            job["error"] = f"{type(e).__name__}: {e}"
            job["state"] = "failed"

    def get(self, job_id: str) -> dict[str, Any]:
        with self.lock:
            job = self.jobs.get(job_id)
        if job is None:
            raise HTTPException(status_code=404, detail=f"no design run {job_id!r}")
        out = dict(job)
        out["progress"] = list(job["progress"])
        if out["result"] is not None:
            out["result"] = dict(out["result"], cloud=[
                {k: (v if not isinstance(v, float) or math.isfinite(v) else None)
                 for k, v in p.items()} for p in out["result"]["cloud"]])
        return out


@cache
def _asset(name: str) -> str:
    return files("filmstack_tools.web").joinpath(f"static/{name}").read_text(encoding="utf-8")


@cache
def _plotly() -> str:
    from plotly.offline import get_plotlyjs

    return str(get_plotlyjs())


def create_app() -> FastAPI:
    app = FastAPI(title="filmstack-web", docs_url=None, redoc_url=None, openapi_url=None)

    @app.get("/", response_class=HTMLResponse)
    def index() -> str:
        return _asset("index.html")

    @app.get("/app.js")
    def app_js() -> Response:
        return Response(_asset("app.js"), media_type="text/javascript")

    @app.get("/plotly.js")
    def plotly_js() -> Response:
        # plotly.js from the installed plotly package, not a copy of ours.
        return Response(_plotly(), media_type="text/javascript",
                        headers={"Cache-Control": "max-age=86400"})

    @app.get("/api/materials")
    def materials() -> dict[str, Any]:
        out = []
        for name, mat in CATALOGUE.items():
            rng = mat.range_nm
            out.append({"name": name, "range_nm": list(rng) if rng else None})
        return {"materials": out}

    @app.post("/api/sweep")
    def api_sweep(req: SweepIn) -> dict[str, Any]:
        return sweep(req)

    jobs = DesignJobs()

    @app.post("/api/design")
    def api_design(req: DesignIn) -> dict[str, Any]:
        return {"job": jobs.start(req)}

    @app.get("/api/design/{job_id}")
    def api_design_job(job_id: str) -> dict[str, Any]:
        return jobs.get(job_id)

    @app.post("/api/export", response_class=PlainTextResponse)
    def export(stack: StackIn) -> str:
        build_stack(stack)  # refuses what could not be loaded back
        return to_toml(stack)

    @app.post("/api/import")
    def import_(req: ImportIn) -> dict[str, Any]:
        # Parsed only: materials that would read files on this machine are refused
        # before anything else happens.
        import tomllib

        try:
            doc = tomllib.loads(req.toml)
        except tomllib.TOMLDecodeError as e:
            raise _bad(f"stack file: {e}") from None
        for name, entry in (doc.get("materials") or {}).items():
            if not isinstance(entry, dict) or entry.get("type") != "constant":
                raise _bad(f"stack file: material {name!r}: only catalogue materials and "
                           "constant indices can be imported through the page")
        try:
            stack = parse_stack(req.toml, source="imported stack")
        except (StackError, MaterialError) as e:
            raise _bad(str(e)) from None
        return stack_out(stack)

    return app
