"""The native coater kernel against the array form of the same runs, over
seeded random coaters: strategies (level, turning point, broadband with and
without re-estimating the films), chips (angle, polarisation, R or T, back
side, absorbing substrate, witness, spectrometers of 3 to 12 wavelengths),
every error source."""

from __future__ import annotations

import numpy as np
import pytest

from filmstack_tools import Constant, Layer, Stack
from filmstack_tools.manufacturing import Errors, Monitor, simulate
from filmstack_tools.manufacturing import coater

# Both forms take the same decisions; only the arithmetic of the signal and
# of the sliding fits differs (a few ulp of each), so the films agree to far
# below a sample of growth.
AGREE_NM = 1e-6


def random_case(rng: np.random.Generator) -> tuple[Stack, Monitor, Errors]:
    nh, nl = rng.uniform(1.9, 2.5), rng.uniform(1.35, 1.7)
    H, L = Constant(nh, name="H"), Constant(nl, name="L")
    sub = Constant(complex(rng.uniform(1.45, 1.75), rng.choice([0.0, 1e-6])), name="sub")
    F = int(rng.integers(1, 9))
    angle = float(rng.choice([0.0, rng.uniform(5.0, 60.0)]))
    pol = str(rng.choice(["s", "p", "avg"]))
    strategy = str(rng.choice(["level", "turning-point", "broadband"]))
    wl = 550.0
    mats = [H if k % 2 == 0 else L for k in range(F)]
    if strategy == "turning-point":
        # Quarter waves (and halves) at the monitoring wavelength and angle.
        s = np.sin(np.radians(angle))
        films = [Layer(m, int(rng.integers(1, 3)) * wl / (4 * np.sqrt(m.n.real**2 - s**2)))
                 for m in mats]
    else:
        films = [Layer(m, float(rng.uniform(30.0, 160.0))) for m in mats]
        wl = float(rng.uniform(420.0, 720.0))
    spectrometer = None
    if strategy == "broadband":
        lo = float(rng.uniform(400.0, 600.0))
        spectrometer = list(np.linspace(lo, lo + float(rng.uniform(100.0, 400.0)),
                                        int(rng.integers(3, 13))))
        wl = None
    stack = Stack(Constant(1.0, name="air"), films, sub, name="case")
    witness = bool(rng.random() < 0.3)
    monitor = Monitor(strategy=strategy, wavelength_nm=wl, broadband_nm=spectrometer,
                      re_estimate=strategy == "broadband" and bool(rng.random() < 0.4),
                      quantity=str(rng.choice(["R", "T"])),
                      angle_deg=angle, pol=pol, back_side=bool(rng.random() < 0.5),
                      witness=witness, witness_ratio=float(rng.uniform(0.8, 1.2)) if witness else 1.0,
                      witness_changes=[int(rng.integers(1, F + 1))] if witness else [],
                      rate_nm_s={"H": 0.4, "L": 0.7})
    errors = Errors(
        thickness_noise=float(rng.uniform(0, 0.02)), rate_offset=float(rng.uniform(-0.03, 0.03)),
        rate_noise=float(rng.choice([0.0, rng.uniform(0, 0.02)])),
        rate_drift=float(rng.choice([0.0, rng.uniform(-1e-3, 1e-3)])),
        shutter_delay_s=float(rng.choice([0.0, rng.uniform(-0.5, 2.0)])),
        shutter_jitter_s=float(rng.choice([0.0, rng.uniform(0, 0.5)])),
        signal_noise=float(rng.choice([0.0, rng.uniform(0, 2e-3)])),
        signal_noise_relative=float(rng.choice([0.0, rng.uniform(0, 2e-3)])),
        signal_drift=float(rng.choice([0.0, rng.uniform(-1e-4, 1e-4)])),
        index_sigma=float(rng.choice([0.0, rng.uniform(0, 0.005)])),
        witness_ratio_sigma=float(rng.uniform(0, 0.01)) if witness else 0.0)
    return stack, monitor, errors


def test_the_native_kernel_deposits_what_the_array_form_does(monkeypatch):
    rng = np.random.default_rng(20270104)
    compared = 0
    for case in range(90):
        stack, monitor, errors = random_case(rng)
        args = dict(monitor=monitor, errors=errors, runs=16, seed=case, keep=1)
        try:
            fast = simulate(stack, **args)
        except ValueError:
            continue  # a film the strategy cannot terminate there: refused alike
        assert coater.native_films(coater._plan(stack, [], monitor, errors), monitor)
        with monkeypatch.context() as m:
            m.setattr(coater, "NATIVE", False)
            slow = simulate(stack, **args)
        assert np.array_equal(fast.failed, slow.failed), case
        np.testing.assert_allclose(fast.deposited_nm, slow.deposited_nm, rtol=0, atol=AGREE_NM,
                                   err_msg=f"case {case}")
        for a, b in zip(fast.records[0], slow.records[0]):
            assert a.stop == pytest.approx(b.stop, abs=AGREE_NM)
            n = min(a.signal.size, b.signal.size)
            np.testing.assert_allclose(a.signal[:n], b.signal[:n], rtol=0, atol=1e-9)
        compared += 1
    assert compared >= 45  # of them some runs fail to terminate a film, alike in both
