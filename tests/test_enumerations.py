"""The module's enumerations: members, values, order, docstrings, export."""

import enum

import pytest
from kivarno import _kivarno_impl as k

ENUMERATIONS = [
    ("SolverStatus", "Status codes for kivarno baseline",
     [("SUCCESS", 0), ("INVALID_INPUT", 1), ("NUMERICAL_ERROR", 2), ("SHAPE_MISMATCH", 3),
      ("EMPTY_PROBLEM", 4), ("CONSTRAINT_BOUNDS_MISMATCH", 5), ("NON_FINITE_INPUT", 6),
      ("INFEASIBLE", 7), ("NO_PROGRESS", 8), ("COLLISION_VIOLATED", 9)], False),
    ("CollisionTuningMode", "High-level collision tuning presets for speed/accuracy tradeoffs",
     [("PRECISE", 0), ("BALANCED", 1), ("SPEED", 2)], False),
    ("TaskLayout", None, [("SPLIT", 0), ("MERGED", 1)], True),
    ("SolverRecoveryStage", None, [("PRIORITIZED", 0), ("WEIGHTED_FALLBACK", 1)], True),
    # Iterated in the order the members are added, not by value.
    ("TaskType", None,
     [("FRAME_POSITION", 0), ("FRAME_ORIENTATION", 1), ("FRAME_POSE", 2), ("COM", 3),
      ("CENTROIDAL_MOMENTUM", 6), ("POSTURE", 4), ("JOINT", 5)], False),
    ("TaskSolveMode", None, [("SCALE", 0), ("MIN_ERROR", 1), ("SCALE_ELASTIC", 2)], False),
]


@pytest.mark.parametrize("name, doc, members, exported", ENUMERATIONS,
                         ids=[e[0] for e in ENUMERATIONS])
def test_enumeration(name, doc, members, exported):
    enum_type = getattr(k, name)
    assert issubclass(enum_type, enum.Enum)
    assert not issubclass(enum_type, (int, enum.Flag))
    assert (enum_type.__module__, enum_type.__qualname__) == (k.__name__, name)
    assert enum_type.__doc__ == doc
    assert [(m.name, m.value) for m in enum_type] == members
    for member_name, value in members:
        member = enum_type(value)
        assert member is enum_type[member_name]
        assert member.__doc__ is None, "members carry no docstring of their own"
        assert member != value, "a plain enumeration, not an integer"
        assert (getattr(k, member_name, None) is member) is exported


@pytest.mark.parametrize("name, value", [("SolverStatus", 10), ("SolverStatus", -1),
                                         ("TaskLayout", 2), ("TaskType", 7)])
def test_value_outside_the_enumeration(name, value):
    with pytest.raises(ValueError):
        getattr(k, name)(value)


def test_enumerations_are_distinct_types():
    assert k.TaskLayout.SPLIT != k.SolverRecoveryStage.PRIORITIZED
    assert k.TaskSolveMode.SCALE != k.SolverStatus.SUCCESS
