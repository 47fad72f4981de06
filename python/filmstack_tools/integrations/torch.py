"""filmstack inside PyTorch: R and T of batches of stacks as differentiable
functions of their thicknesses and indices, in double precision.

The forward pass is :func:`filmstack_tools.batch` (the native kernels, every
stack one task of the thread team); the backward pass is the native
vector-Jacobian product :func:`filmstack_tools.batch_vjp`, so a training or
design step costs a few R/T sweeps whatever the number of layers. Tensors
are read and written through NumPy views of their memory, never copied.

Requires PyTorch (Debian ``python3-torch``); importing this module without
it raises ImportError. PyTorch and filmstack share the process's OpenMP
runtime: importing torch sets the thread count of both to PyTorch's choice,
and ``torch.set_num_threads(n)`` sets it for both.

Examples
--------
>>> import torch
>>> from filmstack_tools.torch import rt
>>> n = torch.tensor([[1.0, 1.38, 1.52]], dtype=torch.complex128)
>>> d = torch.tensor([[0.0, 90.0, 0.0]], dtype=torch.float64, requires_grad=True)
>>> out = rt(n, d, [0.0], [550.0])
>>> out["R_avg"].sum().backward()
>>> bool(d.grad[0, 1] < 0)  # thicker MgF2 lowers R at 550 nm
True
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import torch as _torch
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError("filmstack_tools.torch needs PyTorch (Debian: python3-torch)") from exc

from ..engine import batch as _batch

__all__ = ["rt"]

Tensor = _torch.Tensor


def _view(t: Any, name: str, dtypes: tuple[Any, ...]) -> npt.NDArray[Any]:
    """A NumPy view of a CPU tensor of one of `dtypes` (no copy)."""
    if not isinstance(t, Tensor):
        raise TypeError(f"{name} must be a torch tensor, got {type(t).__name__}")
    if t.device.type != "cpu":
        raise ValueError(f"{name} must be on the CPU, got device {t.device}")
    if t.dtype not in dtypes:
        raise TypeError(f"{name} must be {' or '.join(str(d) for d in dtypes)}, got {t.dtype}")
    if not t.is_contiguous():
        raise ValueError(f"{name} must be contiguous (call .contiguous() first)")
    if t.is_conj() or t.is_neg():
        raise ValueError(f"{name} must not be a lazy conjugate or negation view "
                         "(call .resolve_conj() / .resolve_neg() first)")
    return t.detach().numpy()


def _grid(values: Any, name: str) -> npt.NDArray[np.float64]:
    if isinstance(values, Tensor):
        values = values.detach().cpu().numpy()
    arr = np.asarray(values, dtype=float)
    if arr.ndim > 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    return np.ascontiguousarray(arr.ravel())


class _RT(_torch.autograd.Function):
    """The six R/T tensors of a batch; backward through the native product."""

    @staticmethod
    def forward(ctx: Any, n: Tensor, d: Tensor, angles: npt.NDArray[np.float64],
                wavelengths: npt.NDArray[np.float64], flags: Any) -> tuple[Tensor, ...]:
        nv = _view(n, "n", (_torch.complex128, _torch.float64))
        dv = _view(d, "d", (_torch.float64,))
        out = _batch.batch(nv, dv, angles, wavelengths, flags)
        ctx.save_for_backward(n, d)
        ctx.grid = (angles, wavelengths, flags)
        return tuple(_torch.from_numpy(out[k]) for k in _batch.KEYS)

    @staticmethod
    def backward(ctx: Any, *grads: Tensor | None) -> tuple[Tensor | None, ...]:
        n, d = ctx.saved_tensors
        angles, wavelengths, flags = ctx.grid
        need_n, need_d = ctx.needs_input_grad[0], ctx.needs_input_grad[1]
        if not (need_n or need_d):
            return None, None, None, None, None
        weights = {k: g.detach().numpy() for k, g in zip(_batch.KEYS, grads) if g is not None}
        res = _batch.batch_vjp(n.detach().numpy(), d.detach().numpy(), angles, wavelengths,
                               weights, flags)
        dn = dd = None
        if need_n:
            g = res["dn"].sum(axis=0) if n.dim() == 2 else res["dn"]
            dn = _torch.from_numpy(np.ascontiguousarray(g if n.is_complex() else g.real))
        if need_d:
            dd = _torch.from_numpy(res["dd"])
        return dn, dd, None, None, None


def rt(
    n: Tensor,
    d: Tensor,
    angles_deg: Sequence[float] | npt.ArrayLike,
    wavelengths_nm: Sequence[float] | npt.ArrayLike,
    c: Any = None,
) -> dict[str, Tensor]:
    """R and T of a batch of stacks, differentiable by thickness and index.

    Parameters
    ----------
    n : torch.Tensor, complex128 or float64, shape (S, W, L) or (W, L)
        Refractive indices n' + i kappa (kappa > 0 absorbs) per stack, or
        shared by all stacks; CPU, contiguous. Its gradient is d/dn' +
        i d/dkappa (PyTorch's convention for real losses of complex tensors),
        the entry medium's at a fixed angle of incidence; for a float64 ``n``
        the real part.
    d : torch.Tensor, float64, shape (S, L)
        Thicknesses in nm (the outer media's are ignored and get gradient 0);
        CPU, contiguous, finite, >= 0.
    angles_deg, wavelengths_nm : sequence or tensor
        The grid, shared by all stacks (not differentiated).
    c : optional
        Coherence flags as for :func:`filmstack_tools.batch`.

    Returns
    -------
    dict
        ``R_avg``, ``T_avg``, ``R_s``, ``R_p``, ``T_s``, ``T_p``: float64
        tensors of shape (S, W, A) (their memory is the native results', no
        copy), part of the autograd graph when ``n`` or ``d`` requires a
        gradient.

    Raises
    ------
    TypeError
        A tensor of the wrong type (float32, an integer type, not a tensor).
    ValueError
        A tensor on another device or not contiguous; and everything
        :func:`filmstack_tools.batch` refuses (shapes, thicknesses, flags),
        each naming its argument, before anything is computed.

    Examples
    --------
    >>> import torch
    >>> from filmstack_tools.torch import rt
    >>> n = torch.tensor([[1.0, 2.1, 1.52]], dtype=torch.complex128).expand(3, 3).contiguous()
    >>> d = torch.tensor([[0.0, 65.5, 0.0]] * 2, dtype=torch.float64)
    >>> rt(n, d, [0.0, 45.0], [500.0, 550.0, 600.0])["T_s"].shape
    torch.Size([2, 3, 2])
    """
    angles = _grid(angles_deg, "angles_deg")
    waves = _grid(wavelengths_nm, "wavelengths_nm")
    outs = _RT.apply(n, d, angles, waves, c)
    return dict(zip(_batch.KEYS, outs))
