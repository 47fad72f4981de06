"""A fixed set of grids through every native function, for comparing two
builds of the modules bit for bit (the regular and the free-threaded
interpreter): `python tools/reference_grid.py out.npz` writes them."""

from __future__ import annotations

import sys

import numpy as np
import numpy.typing as npt


def compute() -> dict[str, npt.NDArray[np.generic]]:
    from filmstack_tools import _engine, absorption, amplitudes, ellipsometry, field, \
        gradient, index_gradient, needle
    from filmstack_tools.engine import native as _native

    core = _native.filmstack_module().core()
    wl = np.linspace(380.0, 1000.0, 63)
    ang = np.linspace(0.0, 89.0, 37)
    scale = 1 + 0.04 * (wl[:, None] - 700) / 300
    n = np.array([1.0, 2.35 + 0.01j, 1.46, 2.35 + 0.01j, 1.46, 4.0 + 0.5j])[None, :] * scale
    d = [0.0, 60.0, 95.0, 60.0, 95.0, 0.0]
    nm = np.array([1.0, 1.38, 1.52 + 1e-7j, 2.0 + 0.05j, 1.0])[None, :] * scale
    dm = [0.0, 99.6, 1e6, 30.0, 0.0]
    c = ["i", "c", "i", "c", "i"]
    # Anisotropic: a uniaxial and a biaxial film, two sample azimuths.
    p = np.repeat(n[:, :, None], 3, axis=2)
    p[:, 1, 2] += 0.12
    p[:, 3, 1] += 0.05
    p[:, 3, 2] += 0.1
    kinds = [0, 1, 0, 2, 0, 0]
    euler = [0, 0, 0, 30, 50, 0, 0, 0, 0, 10, 40, 70, 0, 0, 0, 0, 0, 0]
    pm = np.repeat(nm[:, :, None], 3, axis=2)
    pm[:, 3, 2] += 0.1
    out: dict[str, npt.NDArray[np.generic]] = {}
    for name, res in (
        ("coherent", core.calc_coherent(n, d, ang, wl)),
        ("incoherent", core.calc_incoherent(nm, dm, c, ang, wl)),
        ("amplitudes", amplitudes(n, d, ang, wl)),
        ("ellipsometry", ellipsometry(n, d, ang, wl)),
        ("absorption", absorption(n, d, None, ang, wl)),
        ("absorption_mixed", absorption(nm, dm, c, ang, wl)),
        ("gradient", gradient(n, d, None, ang, wl)),
        ("gradient_mixed", gradient(nm, dm, c, ang, wl)),
        ("index_gradient", index_gradient(n, d, None, ang, wl, 2)),
        ("index_gradient_mixed", index_gradient(nm, dm, c, ang, wl, 3)),
        ("needle", needle(n, d, None, ang, wl, 1.7 + 0.01j, np.linspace(0.0, 310.0, 32))),
        ("needle_mixed", needle(nm, dm, c, ang, wl, 1.7, [0.0, 50.0, 99.6, 1e6 + 99.6 + 15.0])),
        ("field", field(n[::6], d, ang[::6], wl[::6], np.linspace(-50, 400, 91))),
        ("aniso_jones", _engine.aniso_jones(p, kinds, euler, d, ang, [0.0, 35.0], wl)),
        ("aniso_mueller", _engine.aniso_mueller(pm, [0, 0, 0, 1, 0], [0.0] * 9 + [20, 60, 0, 0, 0, 0],
                                                dm, c, ang, [0.0, 35.0], wl)),
    ):
        for key, value in res.items():
            out[f"{name}/{key}"] = value
    return out


if __name__ == "__main__":
    np.savez(sys.argv[1], **compute())  # type: ignore[arg-type]
