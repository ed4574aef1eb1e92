"""kivarno: High-performance inverse kinematics with Pinocchio."""

from . import _kivarno_impl
from ._kivarno_impl import *  # noqa: F401,F403
from ._kivarno_impl import DEFAULT_REGULARIZATION, __version__  # noqa: F401

__doc__ = _kivarno_impl.__doc__
