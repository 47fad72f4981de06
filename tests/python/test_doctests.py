"""The examples in the public docstrings run as written."""

import doctest
import importlib

import pytest

MODULES = ["filmstack_tools._batch", "filmstack_tools.anisotropic", "filmstack_tools.colour", "filmstack_tools.design",
           "filmstack_tools.fitting", "filmstack_tools.inside", "filmstack_tools.instrument",
           "filmstack_tools.joint", "filmstack_tools.ema", "filmstack_tools.graded", "filmstack_tools.ellipsometry_data", "filmstack_tools.materials",
           "filmstack_tools.oscillators", "filmstack_tools.phase", "filmstack_tools.refractiveindex",
           "filmstack_tools.stack", "filmstack_tools.tolerance", "filmstack_tools.torch",
           "filmstack_tools.units"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    if name.endswith(".torch"):
        pytest.importorskip("torch")
    if name.endswith((".design", ".fitting", ".joint")):  # their examples fit and design
        pytest.importorskip("scipy", reason="design and fitting need SciPy (a compiled package)")
        pytest.importorskip("lmfit", reason="fitting needs lmfit (on SciPy)")
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


def test_readme_example_runs_as_written():
    """The README's Python block (the ten lines a newcomer copies) runs."""
    import pathlib
    import re

    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    assert blocks
    for block in blocks:
        scope: dict[str, object] = {}
        exec(compile(block, "README.md", "exec"), scope)
        assert scope["res"]["R_avg"].shape == (621, 2) and scope["R"].shape == (621, 1)
