import importlib
import sys

import kivarno
from kivarno import _kivarno_impl as k


def test_module_attributes():
    assert k.__doc__ == "kivarno: High-performance inverse kinematics with Pinocchio"
    assert k.__version__ == "0.22.0"
    assert type(k.DEFAULT_REGULARIZATION) is float and k.DEFAULT_REGULARIZATION == 0.1


def test_importing_again_returns_the_same_module():
    assert importlib.import_module("kivarno._kivarno_impl") is k


def test_second_import_after_removal_binds_the_same_types():
    saved = sys.modules.pop("kivarno._kivarno_impl")
    try:
        again = importlib.import_module("kivarno._kivarno_impl")
        assert again is not saved
        assert again.TaskType is saved.TaskType
        assert again.SPLIT is saved.TaskLayout.SPLIT
        assert again.pose_error_norm is saved.pose_error_norm
        assert again.__version__ == "0.22.0"
        assert again.__doc__ == saved.__doc__
        assert again.__name__ == "kivarno._kivarno_impl"
    finally:
        sys.modules["kivarno._kivarno_impl"] = saved
        kivarno._kivarno_impl = saved  # the import rebound the package attribute
