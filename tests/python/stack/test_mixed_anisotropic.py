"""Stacks with anisotropic films and incoherent slabs against an
independent route: the Mueller matrices of the incoherent model equal the
coherent stack's (the 4x4 Jones route, turned into Mueller matrices in
NumPy) averaged over a period of the slab's round-trip phase."""

import os
import warnings

import numpy as np

from filmstack_tools import (Biaxial, Constant, IncoherentModelWarning, Layer, Stack, Uniaxial,
                             lookup)

CASES = int(os.environ.get("FILMSTACK_DIFFERENTIAL", "1500")) // 50
# Slab thicknesses per period: the trapezoid rule's error falls as the round
# trip's amplitude to this power, below the tolerance for the faces of this
# population (at 88 degrees a slab face reflects up to 87 % from air, and a
# metal or a total reflection closes the trip below). Nearer grazing
# incidence the round trip nears 1 and the average would need thousands.
SAMPLES = 512


def _film(rng):
    kind = rng.integers(0, 3)
    n = rng.uniform(1.35, 2.4) + 1j * rng.choice([0.0, 0.0, 1e-3, 0.05])
    d = rng.uniform(20.0, 400.0)
    if kind == 0:
        return Layer(Constant(n), d)
    if kind == 1:
        return Layer(Uniaxial(n, n + rng.uniform(-0.2, 0.2), tilt_deg=rng.uniform(0, 180),
                              azimuth_deg=rng.uniform(0, 360)), d)
    return Layer(Biaxial(n, n + rng.uniform(0.0, 0.1), n + rng.uniform(-0.2, 0.2),
                         euler_deg=tuple(rng.uniform(0, 180, 3))), d)


def test_incoherent_slab_between_anisotropic_films_equals_the_phase_average():
    """Seeded random stacks from the whole domain of the mixed 4x4 route:
    uniaxial, biaxial, isotropic and absorbing films on both faces of a
    lossless slab flagged incoherent; entries rarer and denser than the
    slab, so that some slabs are lit only by evanescent waves; absorbing
    and transparent exits; normal, oblique, negative and near-grazing
    (88 degree) angles, turned samples."""
    rng = np.random.default_rng(20270104)
    evanescent = 0
    for case in range(CASES):
        entry = Constant(rng.choice([1.0, 1.0, 1.6, 2.2]))
        n_slab = rng.uniform(1.3, 1.9)
        above = [_film(rng) for _ in range(rng.integers(0, 3))]
        below = [_film(rng) for _ in range(rng.integers(0, 3))]
        exit_ = Constant(rng.uniform(1.0, 2.0) + 1j * rng.choice([0.0, 0.0, 0.5, 3.0]))
        wl = float(rng.uniform(400.0, 900.0))
        ang = float(rng.choice([0.0, rng.uniform(-80.0, 80.0), 88.0 * rng.choice([-1, 1])]))
        az = float(rng.uniform(0.0, 360.0))

        def stack(d, coherent):
            return Stack(entry, [*above, Layer(Constant(n_slab), d, coherent), *below], exit_)

        kx = float(entry.index(wl).real) * np.sin(np.radians(ang))
        q2 = n_slab**2 - kx**2
        if abs(q2) < 0.05:
            continue  # near the slab's critical angle neither reference below holds
        d0 = 20000.0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", IncoherentModelWarning)
            got = stack(d0, False).mueller([wl], [ang], az)
        if q2 < 0.0:
            # Light reaches the slab only as an evanescent wave: nothing
            # crosses 20 um of it (e^-100 at least), and the coherent stack's
            # result does not depend on its thickness.
            want = {k: stack(d0, True).mueller([wl], [ang], az)[k] for k in ("M_R", "M_T")}
            evanescent += 1
        else:
            period = wl / (2.0 * np.sqrt(q2))
            samples = [stack(d0 + k * period / SAMPLES, True).mueller([wl], [ang], az)
                       for k in range(SAMPLES)]
            want = {k: np.mean([m[k] for m in samples], axis=0) for k in ("M_R", "M_T")}
        for key in ("M_R", "M_T"):
            err = np.abs(got[key] - want[key]).max()
            assert err <= 1e-9, (case, key, float(err))
    assert evanescent > 0  # the population reached the slab's total reflection
