"""The example notebook runs from top to bottom and shows what it promises."""

import pathlib

import pytest

NOTEBOOK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "notebook.ipynb"


def test_example_notebook_executes(tmp_path, monkeypatch):
    nbformat = pytest.importorskip("nbformat", reason="needs nbformat (Debian python3-nbformat)")
    nbclient = pytest.importorskip("nbclient", reason="needs nbclient (Debian python3-nbclient)")
    pytest.importorskip("ipykernel", reason="needs a Python kernel (Debian python3-ipykernel); "
                        "built for the regular interpreter only")
    import os
    import sys

    # The kernel is a new process: it finds the modules where this one does.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    nb = nbformat.read(NOTEBOOK, as_version=4)
    client = nbclient.NotebookClient(nb, timeout=120, kernel_name="python3",
                                     resources={"metadata": {"path": str(tmp_path)}})
    client.execute()
    outputs = [c.get("outputs", []) for c in nb.cells if c.cell_type == "code"]
    assert all(o for o in outputs), "every code cell shows a result"
    html = outputs[0][0]["data"]["text/html"]
    assert "<table>" in html and "MgF2" in html  # the stack as a table of layers
    hexes = outputs[4][0]["data"]["text/plain"]
    assert hexes.count("#") == 5  # one colour per angle
