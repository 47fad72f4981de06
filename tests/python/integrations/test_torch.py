"""filmstack_tools.torch (where PyTorch is installed: Debian python3-torch,
regular interpreter): torch.autograd.gradcheck for thickness and index,
coherent and mixed, per-stack and shared index matrices; the forward pass is
the batch bit for bit, also without gradients; the errors."""

import os
import warnings

import numpy as np
import pytest

from filmstack_tools import EntryMediumWarning, batch
from test_batch import KEYS, population

if os.environ.get("FILMSTACK_SANITIZED") == "1":
    # PyTorch's own libraries are not built for the address sanitizer run.
    pytest.skip("PyTorch is not loaded under the sanitizer", allow_module_level=True)
torch = pytest.importorskip("torch")


def _tensors(mixed, seed=0, S=2, W=3, L=5):
    """Lossless outer media (an air entry in stack 0), films lossless,
    absorbing or with gain: the full index tensor, every kappa at 0 included,
    is differentiable (the entry's kappa sets nothing)."""
    rng = np.random.default_rng(seed)
    n, d, flags = population(rng, S, L, W, mixed)
    n[0, :, 0] = 1.0
    n[:, :, 1] = n[:, :, 1].real  # a lossless film in every stack
    d = np.where(d > 1e4, d / 1e3, d)  # thin slabs: central differences keep their digits
    return (torch.tensor(n, dtype=torch.complex128, requires_grad=True),
            torch.tensor(d, dtype=torch.float64, requires_grad=True), flags)


@pytest.mark.parametrize("mixed", [False, True], ids=["coherent", "mixed"])
def test_gradcheck(mixed):
    from filmstack_tools.torch import rt

    n, d, flags = _tensors(mixed)

    def f(n, d):
        return tuple(rt(n, d, [0.0, 40.0], [450.0, 550.0, 650.0], flags).values())

    assert (n.detach().numpy()[..., [0, 1, -1]].imag == 0).all()
    warnings.simplefilter("ignore", EntryMediumWarning)  # gradcheck steps the entry's kappa
    assert torch.autograd.gradcheck(f, (n, d), eps=1e-6, atol=1e-5, rtol=1e-4)
    shared = n[0].detach().clone().requires_grad_(True)  # (W, L) shared by every stack
    assert torch.autograd.gradcheck(f, (shared, d), eps=1e-6, atol=1e-5, rtol=1e-4)


def test_torch_forward_is_the_batch_and_works_without_gradients():
    from filmstack_tools.torch import rt

    n, d, flags = _tensors(True, seed=4)
    want = batch(n.detach().numpy(), d.detach().numpy(), [0.0, 60.0], [500.0, 600.0, 700.0],
                 flags)
    with torch.no_grad():
        got = rt(n, d, [0.0, 60.0], torch.tensor([500.0, 600.0, 700.0]), flags)
    for k in KEYS:
        assert got[k].dtype == torch.float64 and not got[k].requires_grad
        np.testing.assert_array_equal(got[k].numpy(), want[k])
    plain = rt(n.detach(), d.detach().clone().requires_grad_(True), [0.0], [500.0, 600.0, 700.0],
               flags)
    plain["R_avg"].sum().backward()  # n needs no gradient: only d's is formed


@pytest.mark.parametrize(
    "make, exc, match",
    [
        (lambda n, d: (n.to(torch.complex64), d), TypeError, "n must be"),
        (lambda n, d: (n, d.float()), TypeError, "d must be torch.float64"),
        (lambda n, d: (n.detach().numpy(), d), TypeError, "n must be a torch tensor"),
        (lambda n, d: (n.transpose(1, 2), d), ValueError, "n must be contiguous"),
        (lambda n, d: (n, d.detach().clone().fill_(float("nan"))), ValueError, r"d\[0, 1\] = nan"),
        (lambda n, d: (n[:1], d), ValueError, "n has shape"),
    ],
    ids=["complex64", "float32", "numpy", "non-contiguous", "nan", "shape"],
)
def test_torch_errors_name_the_argument(make, exc, match):
    from filmstack_tools.torch import rt

    n, d, _ = _tensors(False)
    args = make(n, d)
    with pytest.raises(exc, match=match):
        rt(*args, [0.0], [450.0, 550.0, 650.0])
