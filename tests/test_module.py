import importlib
import sys

import pytest
from kivarno import _kivarno_impl as k


def test_module_attributes():
    assert k.__doc__ == "kivarno: High-performance inverse kinematics with Pinocchio"
    assert k.__version__ == "0.22.0"
    assert type(k.DEFAULT_REGULARIZATION) is float and k.DEFAULT_REGULARIZATION == 0.1


def test_second_import_after_removal_binds_the_same_types():
    saved = sys.modules.pop("kivarno._kivarno_impl")
    try:
        again = importlib.import_module("kivarno._kivarno_impl")
        assert again is not saved
        assert again.TaskType is saved.TaskType
        assert again.__version__ == "0.22.0"
        assert again.__name__ == "kivarno._kivarno_impl"
    finally:
        sys.modules["kivarno._kivarno_impl"] = saved


@pytest.mark.parametrize(
    "enum_name, members",
    [
        ("TaskType", [("FRAME_POSITION", 0), ("FRAME_ORIENTATION", 1), ("FRAME_POSE", 2),
                      ("COM", 3), ("CENTROIDAL_MOMENTUM", 6), ("POSTURE", 4), ("JOINT", 5)]),
        ("TaskSolveMode", [("SCALE", 0), ("MIN_ERROR", 1), ("SCALE_ELASTIC", 2)]),
    ],
)
def test_task_enumerations_iterate_in_append_order(enum_name, members):
    enum_type = getattr(k, enum_name)
    assert [(m.name, m.value) for m in enum_type] == members
    assert enum_type.__doc__ is None
