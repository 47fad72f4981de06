"""The conventions' one Python home agrees with the kernels': psi and Delta
with the engine's ellipsometry (to rounding: two libraries' arctan2), the
forward branch of q, and Delta's wrap and differences."""

import numpy as np
import pytest

from filmstack_tools import amplitudes, ellipsometry
from filmstack_tools.engine.conventions import delta_difference, forward_q, psi_delta, wrap_delta


def test_psi_delta_is_the_kernels(rng):
    W, L = 40, 5
    n = 1.2 + 2.0 * rng.random((W, L)) + 0.3j * rng.random((W, L))
    n[:, 0] = 1.0 + 0.5 * rng.random(W)
    d = [0.0, *(300 * rng.random(L - 2)), 0.0]
    ang, wl = [0.0, 20.0, 55.0, 80.0], np.linspace(400, 900, W)
    a, e = amplitudes(n, d, ang, wl), ellipsometry(n, d, ang, wl)
    psi, delta = psi_delta(a["r_p"], a["r_s"])
    np.testing.assert_allclose(psi, e["psi"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(delta, e["delta"], rtol=0, atol=1e-12)


def test_delta_lies_in_its_interval():
    rho = np.array([-1.0 + 0.0j, -1.0 - 0.0j, 1j, -1j, 0.5 + 0j])
    _, delta = psi_delta(rho, np.ones_like(rho))
    assert delta.tolist() == [180.0, 180.0, 90.0, -90.0, 0.0]
    assert wrap_delta([-180.0, -179.5, 180.0]).tolist() == [180.0, -179.5, 180.0]
    assert psi_delta(1.0 + 0j, 0j)[0] == 90.0  # r_s = 0


@pytest.mark.parametrize("diff, wrapped", [(359.0, -1.0), (-359.0, 1.0), (180.0, -180.0),
                                           (-180.0, -180.0), (10.0, 10.0), (721.0, 1.0)])
def test_delta_differences_wrap_into_a_half_open_turn(diff, wrapped):
    assert delta_difference(diff) == pytest.approx(wrapped)


def test_forward_q_decays_or_carries_power_forward():
    q = np.array([1 - 1e-3j, -1 + 1e-3j, -2 - 1e-15j, -2 + 1e-15j, 2 - 1e-15j, 1e-3j])
    f = forward_q(q)
    assert (f.imag[:2] > 0).all()
    assert (f.real[2:5] > 0).all()  # rounding-sized Im: the wave that carries power forward
    assert f[5] == q[5]
