"""Records the R/T module's error against the high-precision reference on the
accuracy table (tests/python/support/mp_reference.py), for the accuracy test to
compare later solvers with: `python tools/accuracy_baseline.py OUT.json`.
Entries where the module gave no finite value are recorded as null."""

from __future__ import annotations

import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "support"))
import mp_reference  # noqa: E402


def main(path: str) -> None:
    import filmstack

    core = filmstack.core()
    out = {}
    for name, case in mp_reference.cases().items():
        ref = mp_reference.reference(case)
        got = mp_reference.solver(case, core)
        err = np.abs(got - ref)
        out[name] = {"error": [[[None if not np.isfinite(e) else float(e) for e in row]
                                for row in q] for q in err]}
        print(f"{name}: max error {np.nanmax(np.where(np.isfinite(err), err, np.nan)):.2e}, "
              f"non-finite {int((~np.isfinite(got)).sum())}")
    pathlib.Path(path).write_text(json.dumps(out, indent=1))


if __name__ == "__main__":
    main(sys.argv[1])
