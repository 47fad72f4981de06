"""The examples in the public docstrings run as written."""

import doctest
import importlib

import pytest

def _modules():
    """Every module of the package but the commands and the web page (they
    are run, not read), those without an example left out."""
    import pkgutil

    import filmstack_tools

    out = []
    for info in pkgutil.walk_packages(filmstack_tools.__path__, "filmstack_tools."):
        name = info.name
        if name.endswith("__main__") or name.startswith(("filmstack_tools.apps",
                                                          "filmstack_tools.web")):
            continue
        if name == "filmstack_tools._engine":
            continue
        out.append(name)
    return out


@pytest.mark.parametrize("name", _modules())
def test_docstring_examples(name):
    if name.endswith(".torch"):
        pytest.importorskip("torch")
    if name.startswith("filmstack_tools.plots"):
        pytest.importorskip("matplotlib", reason="figures need matplotlib (a compiled package)")
    if name.startswith(("filmstack_tools.design", "filmstack_tools.characterisation",
                        "filmstack_tools.manufacturing.reverse")):
        pytest.importorskip("scipy", reason="design and fitting need SciPy (a compiled package)")
        pytest.importorskip("lmfit", reason="fitting needs lmfit (on SciPy)")
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0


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
