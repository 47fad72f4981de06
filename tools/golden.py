"""A seeded golden set of the public outputs, for moving code without
changing what it computes.

    python tools/golden.py record golden.npz      # every output, to a file
    python tools/golden.py compare golden.npz     # recompute, compare bit for bit

It reaches the package only through its public names, both native modules
and the console scripts named in pyproject.toml, on a fixed set of stacks
(coherent, mixed, anisotropic, graded, mixtures, oscillators, database
materials), grids and files. Text outputs are stored as bytes; wall-clock
figures are left out of them.
"""

from __future__ import annotations

import contextlib
import dataclasses
import importlib
import io
import pathlib
import re
import sys
import tempfile
import tomllib
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
DATABASE = ROOT / "tests" / "python" / "data" / "refractiveindex"


class Recorder:
    def __init__(self) -> None:
        self.out: dict[str, np.ndarray] = {}

    def put(self, name: str, value: Any) -> None:
        """Flattens value (arrays, numbers, text, mappings, sequences,
        dataclasses, stacks, materials) into named arrays."""
        from filmstack_tools import Material, Stack, dump_stack

        if name in self.out:
            raise KeyError(f"golden entry {name} written twice")
        if isinstance(value, np.ndarray):
            self.out[name] = value
        elif isinstance(value, (bool, int, float, complex, np.generic)):
            self.out[name] = np.asarray(value)
        elif isinstance(value, str):
            # Paths inside the checkout, wherever it lies.
            text = value.replace(str(ROOT), "<root>")
            self.out[name] = np.frombuffer(text.encode(), dtype=np.uint8)
        elif value is None:
            self.out[name] = np.frombuffer(b"<None>", dtype=np.uint8)
        elif isinstance(value, Stack):
            self.put(name + "/toml", dump_stack(value))
        elif isinstance(value, Material):
            self.put(name + "/name", value.name)
        elif isinstance(value, dict):
            for k, v in value.items():
                self.put(f"{name}/{k}", v)
        elif isinstance(value, (list, tuple)):
            for i, v in enumerate(value):
                self.put(f"{name}/{i}", v)
        elif dataclasses.is_dataclass(value):
            for f in dataclasses.fields(value):
                v = getattr(value, f.name)
                if callable(v) and not isinstance(v, (Stack, Material)):
                    continue
                self.put(f"{name}/{f.name}", v)
        elif hasattr(value, "arrays"):
            self.put(name, value.arrays)
        else:
            self.put(name + "/repr", repr(value))

    def run(self, name: str, fn: Callable[[], Any]) -> None:
        """Records fn()'s result, or the type and text of what it raised."""
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                value = fn()
            self.put(name, value)
            for i, w in enumerate(caught):
                self.put(f"{name}/warning{i}", f"{w.category.__name__}: {w.message}")
        except Exception as e:  # noqa: BLE001 - the refusal is itself an output
            self.put(name + "/raised", f"{type(e).__name__}: {e}")


def stacks() -> dict[str, Any]:
    """The fixed stacks, one of each kind of material and layer."""
    from filmstack_tools import (Biaxial, Bruggeman, Cauchy, CodyLorentz, Constant, Drude,
                                 GeneralOscillator, Graded, Layer, Looyenga, Lorentz,
                                 MaxwellGarnett, Sellmeier, Stack, Tabulated, TaucLorentz,
                                 Uniaxial, load_refractiveindex, lookup, parse_stack)

    air, bk7 = lookup("air"), lookup("BK7")
    h, low = lookup("TiO2"), lookup("SiO2")
    si = load_refractiveindex(DATABASE / "Si_Green-2008.yml")
    ta = load_refractiveindex(DATABASE / "Ta2O5_Bright-amorphous.yml")
    cauchy = Cauchy(1.45, 0.0036, 0.0, k=0.001, name="resist")
    sell = Sellmeier(B=(1.03961212, 0.231792344, 1.01046945),
                     C=(0.00600069867, 0.0200179144, 103.560653), name="sell")
    tab = Tabulated((400.0, 600.0, 800.0, 1000.0), (1.7, 1.68, 1.67, 1.66),
                    (0.01, 0.005, 0.0, 0.0), name="tab")
    drude = Drude(eps_inf=1.0, Ep=8.9, Gamma=0.07, name="drude")
    lor = Lorentz(eps_inf=2.0, f=(0.05, 0.3), E0=(2.3, 5.0), Gamma=(0.1, 0.4), name="lor")
    tl = TaucLorentz(A=120.0, E0=3.6, C=2.4, Eg=1.6, eps_inf=1.0, name="tl")
    cl = CodyLorentz(A=50.0, E0=3.8, Gamma=1.8, Eg=2.9, Ep=1.0, Et=2.4, Eu=0.05, name="cl")
    go = GeneralOscillator(3.5, (TaucLorentz(A=30.0, E0=4.5, C=1.5, Eg=3.6, eps_inf=0.0),
                                 Drude(eps_inf=0.0, Ep=1.9, Gamma=0.12)), name="go")
    bru = Bruggeman((h, low), (0.3, 0.7), name="bru")
    mg = MaxwellGarnett((low, lookup("Ag")), (0.95, 0.05), name="mg")
    loo = Looyenga((h, air), (0.8, 0.2), name="loo")
    graded = Graded(low, h, name="graded")
    uni = Uniaxial(1.6 + 0.001j, 1.5, tilt_deg=60.0, azimuth_deg=20.0, name="uni")
    bi = Biaxial(1.5, 1.6, 1.7 + 0.002j, euler_deg=(10.0, 40.0, 70.0), name="bi")
    return {
        "coherent": Stack(air, [Layer(h, 60.0), Layer(low, 95.0), Layer(h, 60.0),
                                Layer(lookup("Au"), 20.0)], bk7, name="coherent"),
        "mixed": Stack(air, [Layer(lookup("MgF2"), 99.6), Layer(bk7, 1e6, coherent=False),
                             Layer(ta, 40.0)], air, name="mixed"),
        "database": Stack(air, [Layer(ta, 80.0), Layer(si, 30.0)], si, name="database"),
        "dispersion": Stack(air, [Layer(m, 35.0 + 5 * i) for i, m in enumerate(
            [cauchy, sell, tab, drude, lor, tl, cl, go])], bk7, name="dispersion"),
        "mixtures": Stack(air, [Layer(bru, 70.0), Layer(mg, 40.0), Layer(loo, 90.0)], bk7,
                          name="mixtures"),
        "graded": Stack(air, [Layer(graded, 150.0), Layer(h, 40.0)], bk7, name="graded"),
        "anisotropic": Stack(air, [Layer(uni, 300.0), Layer(low, 80.0), Layer(bi, 150.0)], bk7,
                             name="anisotropic"),
        "aniso_mixed": Stack(air, [Layer(uni, 300.0), Layer(bk7, 1e6, coherent=False)], air,
                             name="aniso_mixed"),
        "dense_entry": Stack(Constant(1.515, name="prism"), [Layer(lookup("Au"), 50.0),
                                                             Layer(Constant(2.1, name="f"), 30.0)],
                             Constant(1.333, name="water"), name="dense_entry"),
        "database_file": parse_stack(
            '[stack]\nambient = "air"\nsubstrate = "si"\n'
            '[materials.si]\ntype = "refractiveindex"\nfile = "Si_Green-2008.yml"\n'
            '[materials.cl]\ntype = "cody_lorentz"\nA = 50.0\nE0 = 3.8\nGamma = 1.8\n'
            'Eg = 2.9\nEp = 1.0\nEt = 2.4\n'
            '[materials.go]\ntype = "general_oscillator"\neps_inf = 2.0\nterms = ['
            '{ type = "lorentz", f = [0.1], E0 = [4.0], Gamma = [0.3] }, '
            '{ type = "drude", Ep = 1.5, Gamma = 0.1 }]\n'
            '[materials.g]\ntype = "graded"\nfrom = "SiO2"\nto = "cl"\nprofile = "power"\n'
            'shape = 2.0\n'
            '[materials.mix]\ntype = "bruggeman"\nmaterials = ["go", "air"]\n'
            'fractions = [0.6, 0.4]\n'
            '[materials.bi]\ntype = "biaxial"\nnx = 1.5\nny = "go"\nnz = "SiO2"\n'
            'euler = [10.0, 20.0, 30.0]\n'
            '[[layer]]\nmaterial = "g"\nthickness = "120 nm"\n'
            '[[layer]]\nmaterial = "mix"\nthickness = "0.05 um"\n'
            '[[layer]]\nmaterial = "go"\nthickness = "30 nm"\n', base=DATABASE),
        "aniso_file": parse_stack(
            '[stack]\nambient = "air"\nsubstrate = "BK7"\n'
            '[materials.go]\ntype = "general_oscillator"\neps_inf = 2.0\nterms = ['
            '{ type = "lorentz", f = [0.1], E0 = [4.0], Gamma = [0.3] }]\n'
            '[materials.bi]\ntype = "biaxial"\nnx = 1.5\nny = "go"\nnz = "SiO2"\n'
            'euler = [10.0, 20.0, 30.0]\n'
            '[[layer]]\nmaterial = "bi"\nthickness = "300 nm"\n', base=DATABASE),
        "file": parse_stack((EXAMPLES / "anisotropic" / "retarder.toml").read_text(),
                            base=EXAMPLES / "anisotropic"),
    }


def record_library(rec: Recorder) -> None:
    import filmstack_tools as ft

    wl = np.linspace(500.0, 1000.0, 26)
    ang = np.array([0.0, 30.0, 60.0, 85.0, -20.0])
    z = np.linspace(-20.0, 400.0, 43)
    for key, stack in stacks().items():
        p = f"stack/{key}"
        rec.run(p + "/dump", lambda: ft.dump_stack(stack))
        rec.run(p + "/roundtrip", lambda: ft.dump_stack(ft.parse_stack(ft.dump_stack(stack))))
        rec.run(p + "/matrices", lambda: stack.matrices(wl))
        rec.run(p + "/sweep", lambda: stack.sweep(wl, ang))
        rec.run(p + "/sweep_chunked", lambda: stack.sweep(wl, ang, chunk=7))
        rec.run(p + "/amplitudes", lambda: stack.amplitudes(wl, ang))
        rec.run(p + "/ellipsometry", lambda: stack.ellipsometry(wl, ang))
        rec.run(p + "/absorption", lambda: stack.absorption(wl, ang))
        rec.run(p + "/field", lambda: stack.field(wl[::6], ang[:3], z))
        rec.run(p + "/phase", lambda: stack.phase(wl, ang[:3]))
        rec.run(p + "/jones", lambda: stack.jones(wl, ang, azimuth_deg=[0.0, 45.0]))
        rec.run(p + "/mueller", lambda: stack.mueller(wl, ang, azimuth_deg=[0.0, 45.0]))
        rec.run(p + "/ge", lambda: stack.generalised_ellipsometry(wl, ang))
        rec.run(p + "/colour", lambda: stack.colour([0.0, 45.0]))
        rec.run(p + "/layer_names", lambda: stack.layer_names())
        rec.run(p + "/slice_counts", lambda: stack.slice_counts(wl))
        for i, layer in enumerate([stack.ambient, *[la.material for la in stack.layers],
                                   stack.substrate]):
            rec.run(f"{p}/material{i}/index", lambda: layer.index(wl))
            rec.run(f"{p}/material{i}/dispersion", lambda: layer.dispersion(wl))
        if not stack.anisotropic:
            rec.run(p + "/phase_response", lambda: ft.phase_response(stack, wl, 10.0))
            for q in ("R_avg", "T_s", "A_p"):
                rec.run(f"{p}/tolerance/{q}", lambda: _function("tolerance")(
                    stack, wl[::3], [0.0, 40.0], quantity=q, sigma_nm=1.0, sigma_rel=0.01,
                    sigma_index=0.002, trials=20, seed=3))
    rec.run("default_stack", lambda: ft.dump_stack(ft.default_stack()))
    rec.run("to_nm", lambda: [ft.to_nm(v, u) for v, u in ((1.0, "um"), (2.0, "eV"),
                                                          (500.0, "nm"), (1e4, "cm-1"))])
    rec.run("colour_of", lambda: ft.colour_of(np.arange(360.0, 781.0, 5.0),
                                              0.5 + 0.4 * np.sin(np.arange(85) / 9.0)))
    for name in sorted(ft.CATALOGUE):
        rec.run(f"catalogue/{name}", lambda: ft.lookup(name).index(wl))
    record_parameters(rec, wl)
    record_native(rec, wl)
    record_design(rec)
    record_fitting(rec)
    record_torch(rec)


def _response_module() -> Any:
    for name in ("filmstack_tools.analysis.response", "filmstack_tools._response"):
        try:
            return importlib.import_module(name)
        except ImportError:
            pass
    raise ImportError("no response module")


def record_parameters(rec: Recorder, wl: np.ndarray) -> None:
    """Every film's fit parameters: names, values, bounds, a changed copy,
    and the spectra with their Jacobian."""
    import filmstack_tools as ft

    resp = _response_module()
    qs = [resp.parse_quantity(q) for q in ("R_avg@0", "T_s@45", "A_p@60", "psi@70", "delta@70")]
    for key, stack in stacks().items():
        if stack.mixed:
            qs_here = qs[:3]
        else:
            qs_here = qs
        names = []
        for k, layer in enumerate(stack.layers, start=1):
            mat = layer.material
            fields = (dict(mat.parameters) if hasattr(mat, "with_parameters")
                      and not hasattr(resp, "_dispersion_fields") else
                      resp._dispersion_fields(mat))
            p = f"param/{key}/{k}"
            rec.put(p + "/names", ",".join(fields))
            rec.put(p + "/values", np.array(list(fields.values()), dtype=float))
            for name in fields:
                bounds = (mat.parameter_bounds(name) if not hasattr(resp, "default_bounds")
                          else resp.default_bounds(mat, name))
                rec.put(f"{p}/bounds/{name}", str(bounds))
            names += [f"d{k}"] + [f"{name}_{k}" for name in fields]
        rec.run(f"param/{key}/parse", lambda: [resp.parse_parameter(stack, n) for n in names])
        try:
            params = [resp.parse_parameter(stack, n) for n in names]
        except Exception:  # noqa: BLE001 - recorded above
            continue
        values = resp.parameter_values(stack, params)
        rec.put(f"param/{key}/parameter_values", values)
        changed = resp.with_values(stack, params, values * 1.01 + 0.001)
        rec.run(f"param/{key}/changed", lambda: [m.index(wl) for m in
                                                 [la.material for la in changed.layers]])
        rec.run(f"param/{key}/changed_dump", lambda: ft.dump_stack(changed))
        rec.run(f"param/{key}/response", lambda: resp.response(stack, qs_here, wl[::3], params))


def record_native(rec: Recorder, wl: np.ndarray) -> None:
    import filmstack_tools as ft

    sys.path.insert(0, str(ROOT / "tools"))
    reference_grid = importlib.import_module("reference_grid")
    rec.put("native", reference_grid.compute())
    rng = np.random.default_rng(20261218)
    B, W, L = 4, len(wl), 5
    n = (1.3 + 1.2 * rng.random((B, W, L)) + 0.02j * rng.random((B, W, L)))
    n[:, :, 0] = 1.0
    d = np.concatenate([np.zeros((B, 1)), 40 + 200 * rng.random((B, L - 2)), np.zeros((B, 1))],
                       axis=1)
    angs = np.array([0.0, 35.0, 70.0])
    rec.run("batch/rt", lambda: ft.batch(n, d, angs, wl))
    rec.run("batch/amplitudes", lambda: ft.batch_amplitudes(n, d, angs, wl))
    rec.run("batch/ellipsometry", lambda: ft.batch_ellipsometry(n, d, angs, wl))
    rec.run("batch/absorption", lambda: ft.batch_absorption(n, d, angs, wl))
    weights = {"R_avg": rng.random((B, W, 3)), "T_s": rng.random((B, W, 3))}
    rec.run("batch/vjp", lambda: ft.batch_vjp(n, d, angs, wl, weights))
    rec.run("inside/vjp", lambda: ft.vjp(n[0], list(d[0]), angs, wl, {
        k: v[0] for k, v in weights.items()}))


def record_design(rec: Recorder) -> None:
    import filmstack_tools as ft
    from filmstack_tools import design as dmod

    for name in ("ar_coating", "edge_filter", "colour_coating", "chirped_mirror"):
        path = EXAMPLES / "design" / f"{name}.toml"
        rec.run(f"design/load/{name}", lambda: _problem_summary(ft.load_targets(path)))
        problem = ft.load_targets(path)
        start = problem.start
        rec.run(f"design/merit/{name}", lambda: ft.merit(start, problem.targets, gradient=True))
        total = sum(layer.thickness_nm for layer in start.layers)
        rec.run(f"design/needle_function/{name}", lambda: ft.needle_function(
            start, problem.targets, problem.materials[0], np.linspace(0.0, 0.999 * total, 21)))
    problem = ft.load_targets(EXAMPLES / "design" / "ar_coating.toml")
    rec.run("design/refine", lambda: ft.refine(problem.start, problem.targets, max_iter=40))
    rec.run("design/design", lambda: _design_summary(_function("design")(problem, max_needles=4)))
    rec.run("design/quarter_wave", lambda: dmod.quarter_wave_stack(
        ["H", "L", "H"], ft.lookup("air"), ft.lookup("BK7"), 550.0,
        known={"H": ft.lookup("TiO2"), "L": ft.lookup("SiO2")}))


def _function(name: str) -> Any:
    """A public function whose name a module of the package also has."""
    for module in (f"filmstack_tools.design.{name}", f"filmstack_tools.{name}",
                   "filmstack_tools.design.search", "filmstack_tools.design"):
        try:
            fn = vars(importlib.import_module(module)).get(name)
        except ImportError:
            continue
        if callable(fn) and not isinstance(fn, type(importlib)):
            return fn
    raise ImportError(name)


def _problem_summary(problem: Any) -> dict[str, Any]:
    return {"targets": [dataclasses.asdict(t) if dataclasses.is_dataclass(t) else repr(t)
                        for t in problem.targets],
            "start": problem.start, "materials": [m.name for m in problem.materials],
            "max_layers": problem.max_layers, "max_thickness_nm": problem.max_thickness_nm}


def _design_summary(result: Any) -> dict[str, Any]:
    return {"stack": result.stack, "merit": result.merit, "stopped": result.stopped,
            "history": [{k: v for k, v in h.items() if k != "seconds"} for h in result.history]}


def record_fitting(rec: Recorder) -> None:
    import filmstack_tools as ft

    stack = ft.load_stack(EXAMPLES / "fit" / "sio2_on_si.toml")
    for data in ("reflectance.csv", "ellipsometry.csv"):
        rec.run(f"fit/load/{data}", lambda: ft.load_data(EXAMPLES / "fit" / data))
        rec.run(f"fit/fit/{data}", lambda: _fit_summary(ft.fit(
            stack, EXAMPLES / "fit" / data, ["d1"])))
    synth = ft.synthetic_data(stack, ["R_avg@0", "psi@70", "delta@70"],
                              np.linspace(400, 900, 26), noise=0.002, seed=5)
    rec.put("fit/synthetic", synth)


def _fit_summary(result: Any) -> dict[str, Any]:
    return {"stack": result.stack, "values": result.values, "stderr": result.stderr,
            "correlations": {f"{a}|{b}": v for (a, b), v in result.correlations.items()},
            "redchi": result.redchi, "chisqr": result.chisqr, "nfev": result.nfev,
            "success": result.success, "model": {str(k): v for k, v in result.model.items()}}


def record_torch(rec: Recorder) -> None:
    try:
        import torch

        from filmstack_tools import torch as fst
    except ImportError:
        return
    wl = torch.linspace(400.0, 800.0, 9, dtype=torch.float64)
    n = torch.tensor([[1.0, 2.3 + 0.01j, 1.46, 1.52]] * 9, dtype=torch.complex128,
                     requires_grad=True)
    d = torch.tensor([[0.0, 60.0, 90.0, 0.0], [0.0, 80.0, 40.0, 0.0]], dtype=torch.float64,
                     requires_grad=True)
    out = fst.rt(n, d, [0.0, 45.0], wl)
    loss = sum(v.sum() for v in (out.values() if isinstance(out, dict) else [out]))
    loss.backward()
    rec.put("torch/grad_d", d.grad.numpy())
    rec.put("torch/grad_n", n.grad.numpy())


@contextlib.contextmanager
def _chdir(path: pathlib.Path) -> Iterator[None]:
    import os

    old = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(old)


_CLOCK = re.compile(r"\d+(\.\d+)? ?(s|ms|seconds?)\b")


def record_commands(rec: Recorder) -> None:
    """Every console script on the demo's inputs; written data files and
    the printed text (clock readings masked) are recorded."""
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]

    def main(script: str) -> Callable[[list[str]], int]:
        module, func = scripts[script].split(":")
        return getattr(importlib.import_module(module), func)  # type: ignore[no-any-return]

    runs = {
        "sweep_default": ("filmstack-sweep", ["--default", "--out", "{out}"]),
        "sweep_file": ("filmstack-sweep", [str(EXAMPLES / "fit" / "sio2_on_si.toml"),
                                           "--wavelengths", "400:900:25", "--angles", "0,45,70",
                                           "--quantities", "ellipsometry,absorption",
                                           "--out", "{out}"]),
        "sweep_retarder": ("filmstack-sweep", [str(EXAMPLES / "anisotropic" / "retarder.toml"),
                                               "--wavelengths", "420:780:20", "--angles", "0,30",
                                               "--quantities", "jones,mueller", "--azimuth", "30",
                                               "--out", "{out}"]),
        "fit": ("filmstack-fit", [str(EXAMPLES / "fit" / "sio2_on_si.toml"),
                                  str(EXAMPLES / "fit" / "ellipsometry.csv"), "--vary", "d1",
                                  "--out", "{out}", "--no-plot"]),
        "fit_joint": ("filmstack-fit-joint", [str(EXAMPLES / "fit" / "joint" / "joint.toml"),
                                              "--out", "{out}", "--no-plot"]),
        "design": ("filmstack-design", [str(EXAMPLES / "design" / "ar_coating.toml"),
                                        "--max-needles", "3", "--out", "{out}", "--no-plot"]),
        "tolerance": ("filmstack-tolerance", [str(EXAMPLES / "fit" / "sio2_on_si.toml"),
                                              "--wavelengths", "400:700:20", "--sigma-nm", "1",
                                              "--trials", "30", "--out", "{out}", "--no-plot"]),
    }
    for name, (script, argv) in runs.items():
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "run" / "out"
            args = [a.replace("{out}", str(out)) for a in argv]
            stdout, stderr = io.StringIO(), io.StringIO()
            with _chdir(pathlib.Path(tmp)), contextlib.redirect_stdout(stdout), \
                    contextlib.redirect_stderr(stderr):
                try:
                    code = main(script)(args)
                except SystemExit as e:
                    code = e.code
            rec.put(f"cli/{name}/code", int(code or 0))
            rec.put(f"cli/{name}/stdout", _CLOCK.sub("<t>", stdout.getvalue().replace(tmp, "<tmp>")))
            for f in sorted(pathlib.Path(tmp).rglob("*")):
                rel = f.relative_to(tmp).as_posix()
                if f.is_dir() or f.suffix == ".png":
                    continue
                if f.suffix == ".npz":
                    with np.load(f) as z:
                        for k in z.files:
                            rec.put(f"cli/{name}/{rel}/{k}", z[k])
                else:
                    text = f.read_text()
                    if "seconds" in text.splitlines()[0] if text else False:
                        text = _drop_column(text, "seconds")
                    rec.put(f"cli/{name}/{rel}", _CLOCK.sub("<t>", text.replace(tmp, "<tmp>")))


def _drop_column(text: str, column: str) -> str:
    lines = text.splitlines()
    head = lines[0].split(",")
    i = head.index(column)
    return "\n".join(",".join(c for j, c in enumerate(line.split(",")) if j != i)
                     for line in lines) + "\n"


def compute() -> dict[str, np.ndarray]:
    rec = Recorder()
    np.random.seed(0)
    record_library(rec)
    record_commands(rec)
    return rec.out


def compare(path: str) -> int:
    new = compute()
    with np.load(path) as z:
        old = {k: z[k] for k in z.files}
    bad = []
    for k in sorted(set(old) | set(new)):
        if k not in new or k not in old:
            bad.append(f"{k}: only in {'the record' if k in old else 'this tree'}")
            continue
        a, b = old[k], new[k]
        if a.dtype != b.dtype or a.shape != b.shape or a.tobytes() != b.tobytes():
            bad.append(f"{k}: differs ({a.dtype}{a.shape} vs {b.dtype}{b.shape})")
    for line in bad[:60]:
        print(line)
    print(f"golden: {len(old)} recorded, {len(new)} computed, {len(bad)} differ")
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "compare"):
        raise SystemExit(__doc__)
    if sys.argv[1] == "record":
        out = compute()
        np.savez(sys.argv[2], **out)  # type: ignore[arg-type]
        print(f"golden: {len(out)} entries written to {sys.argv[2]}")
    else:
        raise SystemExit(compare(sys.argv[2]))
