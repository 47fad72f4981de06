"""The examples in the public docstrings run as written."""

import doctest
import importlib

import pytest

MODULES = ["filmstack_tools._batch", "filmstack_tools.inside", "filmstack_tools.torch"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    if name.endswith(".torch"):
        pytest.importorskip("torch")
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
