"""Writes the synthetic measurements of the joint-fit demonstration: three
thermal oxides on Si (60, 250 and 900 nm) whose index is the catalogue's
fused silica, each with R at normal incidence in filmstack's CSV (sigma
0.001) and psi/Delta at 65 and 75 degrees in the two-columns-per-angle
exchange layout (sigma 0.03 / 0.06 degrees), seeded; and the start stacks,
whose Sellmeier B1 (0.66) and thicknesses (+6 nm) are off."""

import pathlib

import numpy as np

from filmstack_tools import Layer, Stack, dump_stack, lookup
from filmstack_tools.characterisation.data import data_to_csv, synthetic_data
from filmstack_tools.materials import Sellmeier

here = pathlib.Path(__file__).parent
silica = lookup("SiO2")


def oxide(b1: float, d: float, name: str) -> Stack:
    film = Sellmeier(A=silica.A, B=(b1, *silica.B[1:]), C=silica.C, name="oxide")
    return Stack(lookup("air"), [Layer(film, d)], lookup("Si"), name=name)


wl = np.arange(400.0, 901.0, 5.0)
for i, d in enumerate((60.0, 250.0, 900.0)):
    name = f"t{d:.0f}"
    truth = oxide(0.6962, d, name)
    (here / f"{name}.toml").write_text(f"# start of the fit: {d:g} nm nominal, index off\n"
                                       + dump_stack(oxide(0.66, d + 6.0, name)))
    r = synthetic_data(truth, ["R@0"], wl, {"R": 0.001}, seed=10 * i)
    (here / f"{name}_R.csv").write_text(f"# synthetic: {d:g} nm SiO2 on Si (see make_data.py)\n"
                                        + data_to_csv(r))
    e = synthetic_data(truth, ["psi@65", "delta@65", "psi@75", "delta@75"], wl,
                       {"psi": 0.03, "delta": 0.06}, seed=10 * i + 1)
    lines = [f"# synthetic ellipsometry: {d:g} nm SiO2 on Si (see make_data.py)"]
    for a in (65, 75):
        lines.append(f"angle = {a}")
        for k, w in enumerate(wl):
            psi = e.values[next(q for q in e.values if q.label == f"psi@{a}")][k]
            delta = e.values[next(q for q in e.values if q.label == f"delta@{a}")][k]
            lines.append(f"{w:.1f} {psi:.5f} {delta:.5f} 0.03 0.06")
        lines.append("")
    (here / f"{name}_ellipsometry.dat").write_text("\n".join(lines))
