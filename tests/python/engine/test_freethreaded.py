"""What each interpreter build does with the two native modules: the GIL on
import, other threads during a sweep, and the same numbers on both builds."""

import json
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import filmstack
from filmstack_tools import absorption
from filmstack_tools.engine import native as _native

ROOT = pathlib.Path(__file__).resolve().parents[3]
FT = _native.FREE_THREADED
only_ft = pytest.mark.skipif(not FT, reason="needs the free-threaded interpreter (cp314t)")


def run_python(code, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("PYTHON_GIL", None)
    return subprocess.run([sys.executable, *args, "-c", code], env=env, capture_output=True,
                          text=True, timeout=120)


_IMPORT = """
import json, sys, warnings
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    import filmstack
print(json.dumps({"warnings": [[w.category.__name__, str(w.message)] for w in seen],
                  "gil": bool(getattr(sys, "_is_gil_enabled", lambda: True)())}))
"""


def test_importing_the_module_enables_the_gil_only_on_the_free_threaded_build():
    proc = run_python(_IMPORT)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["gil"] is True
    if FT:
        # CPython's standard warning, exactly once, and nothing else.
        assert len(got["warnings"]) == 1
        category, message = got["warnings"][0]
        assert category == "RuntimeWarning"
        assert message.startswith(
            "The global interpreter lock (GIL) has been enabled to load module 'filmstack', "
            "which has not declared that it can run safely without the GIL."
        )
    else:
        assert got["warnings"] == []


@only_ft
def test_our_own_module_leaves_the_gil_off():
    code = (
        "import sys, numpy as np\n"
        "import filmstack_tools\n"
        "from filmstack_tools import _engine\n"
        "r = filmstack_tools.absorption(np.array([[1.0, 1.5+0.1j, 1.52]]), [0, 50, 0], None,"
        " [0.0], [500.0])\n"
        "s = filmstack_tools.default_stack().sweep([500.0, 600.0], [0.0, 45.0])\n"
        "print(sys._is_gil_enabled(), 'filmstack' in sys.modules)\n"
    )
    proc = run_python(code, "-W", "error")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "False"]


def test_command_line_shows_no_gil_warning(tmp_path):
    args = ["--default", "--wavelengths", "500,600", "--angles", "0", "--out", str(tmp_path)]
    code = f"from filmstack_tools.apps.sweep import main; raise SystemExit(main({args!r}))"
    proc = run_python(code, "-W", "error")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    verbose = run_python(f"from filmstack_tools.apps.sweep import main; raise SystemExit(main({[*args, '-v']!r}))")
    assert verbose.returncode == 0 and verbose.stderr == ""
    # Its sweeps run on the package's own kernels: the GIL stays off, and
    # nothing needs saying.
    assert "runs with the GIL enabled" not in verbose.stdout


@pytest.mark.parametrize("which", ["filmstack", "engine"])
def test_other_threads_run_while_a_sweep_computes(which):
    wl = np.linspace(400, 800, 400)
    ang = np.linspace(0, 85, 200)
    n = np.tile(np.array([1.0, *[2.35 + 0.01j, 1.46] * 15, 1.52]), (len(wl), 1))
    d = [0.0, *[60.0, 95.0] * 15, 0.0]
    count = 0
    stop = threading.Event()

    def counter():
        nonlocal count
        while not stop.is_set():
            count += 1

    t = threading.Thread(target=counter)
    t.start()
    try:
        while count == 0:
            pass
        before = count
        if which == "filmstack":
            filmstack.core().calc_coherent(n, d, ang, wl)
        else:
            absorption(n, d, None, ang, wl)
        during = count - before
    finally:
        stop.set()
        t.join()
    # Holding the interpreter for the whole grid would leave the counter
    # stuck until the call returned.
    assert during > 10_000


def test_same_numbers_on_both_builds():
    path = os.environ.get("FILMSTACK_REFERENCE_GRID")
    if not path:
        pytest.skip("needs the other build's grids (FILMSTACK_REFERENCE_GRID, set by make test-ft)")
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        from reference_grid import compute
    finally:
        sys.path.pop(0)
    saved = np.load(path)
    mine = compute()
    assert sorted(saved.files) == sorted(mine)
    for key, value in mine.items():
        assert saved[key].dtype == value.dtype and saved[key].shape == value.shape, key
        assert np.array_equal(saved[key], value, equal_nan=True), key
