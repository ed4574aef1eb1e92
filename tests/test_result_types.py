"""Solver result types: read-only properties, views and copies, diagnostics.

Python cannot construct results; the module's solvers return them. The tests
build them with chosen member values through a test-only native module
(tests/native), which returns them by value exactly as a solver does.
"""

import gc
import math
import pathlib
import sys

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.value_type_tables import RESULT_FIELDS

sys.path.insert(0, str(pathlib.Path(__file__).parent / "native"))
try:
    import _kivarno_test_results as factory
except ImportError:  # built by the project's CMake build next to the tests
    factory = None

needs_factory = pytest.mark.skipif(
    factory is None, reason="test-only result factory (tests/native) was not built")

RESULT_CLASSES = ["SolverResult", "VelocitySolverResult", "SolveDiagnostics", "PositionIKResult"]
HIERARCHY = ["SolverResult", "VelocitySolverResult", "PositionIKResult"]
BUILDERS = {
    "SolverResult": "solver_result",
    "VelocitySolverResult": "velocity_solver_result",
    "PositionIKResult": "position_ik_result",
}


def fields_through(cls_name):
    """Every member readable on cls_name: its own and its bases'."""
    upto = HIERARCHY[: HIERARCHY.index(cls_name) + 1]
    return [field for name in upto for field in RESULT_FIELDS[name]]


def build(cls_name, **members):
    return getattr(factory, BUILDERS[cls_name])(**members)


# A distinctive value per kind: (what the factory stores, what a read returns).
SAMPLES = {
    "float": (2.75, 2.75),
    "uint32": (4000000000, 4000000000),
    "int32": (-123456, -123456),
    "size": (2**40 + 3, 2**40 + 3),
    "flag": (True, True),
    "text": ("converged ü", "converged ü"),
    "SolverStatus": (9, k.SolverStatus.COLLISION_VIOLATED),
    "TaskLayout": (1, k.TaskLayout.MERGED),
    "SolverRecoveryStage": (1, k.SolverRecoveryStage.WEIGHTED_FALLBACK),
    "float_list": ([0.5, -1.25, 3.0], [0.5, -1.25, 3.0]),
    "int_list": ([4, -2, 2**31 - 1], [4, -2, 2**31 - 1]),
    "bool_list": ([True, False, True], [True, False, True]),
    "mode_list": ([2, 0, 1], [k.TaskSolveMode.SCALE_ELASTIC, k.TaskSolveMode.SCALE,
                              k.TaskSolveMode.MIN_ERROR]),
    "vector_copy": (np.arange(5.0), [0.0, 1.0, 2.0, 3.0, 4.0]),
    "vector_view": (np.arange(5.0), [0.0, 1.0, 2.0, 3.0, 4.0]),
    "matrix4_copy": (np.arange(16.0).reshape(4, 4), np.arange(16.0).reshape(4, 4).tolist()),
}

PY_TYPES = {"float": float, "uint32": int, "int32": int, "size": int, "flag": bool, "text": str}


def comparable(value):
    if isinstance(value, np.ndarray):
        return ("array", value.shape, value.tolist())
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    return value


# --- classes and properties -------------------------------------------------


@pytest.mark.parametrize("cls_name", RESULT_CLASSES)
def test_result_classes_have_no_constructor(cls_name):
    with pytest.raises(TypeError, match=f"^kivarno._kivarno_impl.{cls_name}: no constructor "
                                        "defined!$"):
        getattr(k, cls_name)()


RESULT_FIELD_CASES = [
    pytest.param(cls_name, name, kind, doc, id=f"{cls_name}.{name}")
    for cls_name, fields in RESULT_FIELDS.items()
    for name, kind, doc in fields
]


@pytest.mark.parametrize("cls_name, name, kind, doc", RESULT_FIELD_CASES)
def test_result_property_is_read_only_with_its_docstring(cls_name, name, kind, doc):
    prop = vars(getattr(k, cls_name))[name]
    assert isinstance(prop, property) and prop.fset is None and prop.fdel is None
    assert prop.fget.__doc__.split("\n\n", 1)[1:] == ([doc] if doc else [])
    if doc:
        assert prop.__doc__ == doc


@pytest.mark.parametrize("cls_name", RESULT_CLASSES)
def test_result_properties_registered_in_member_order(cls_name):
    registered = [n for n, v in vars(getattr(k, cls_name)).items() if isinstance(v, property)]
    expected = [name for name, *_ in RESULT_FIELDS[cls_name]]
    if cls_name == "PositionIKResult":
        expected.append("diagnostics")
    assert registered == expected


VECTOR = "numpy.ndarray[dtype=float64, shape=(*), order='C']"
ANNOTATIONS = {
    "float": "float", "uint32": "int", "int32": "int", "size": "int", "flag": "bool",
    "text": "str", "float_list": "list[float]", "int_list": "list[int]",
    "bool_list": "list[bool]", "mode_list": "list[TaskSolveMode]",
    "vector_copy": VECTOR, "vector_view": VECTOR,
    "matrix4_copy": "numpy.ndarray[dtype=float64, shape=(4, 4), order='F']",
    "SolverStatus": "SolverStatus", "TaskLayout": "TaskLayout",
    "SolverRecoveryStage": "SolverRecoveryStage",
}


def getter_signature(cls, name):
    return vars(cls)[name].fget.__doc__.split("\n", 1)[0].replace(f"{k.__name__}.", "")


@pytest.mark.parametrize("cls_name, name, kind, doc", RESULT_FIELD_CASES)
def test_getter_return_annotation(cls_name, name, kind, doc):
    assert getter_signature(getattr(k, cls_name), name) == f"(self) -> {ANNOTATIONS[kind]}"


def test_diagnostics_return_annotation():
    assert getter_signature(k.PositionIKResult, "diagnostics") == "(self) -> SolveDiagnostics"


# --- reading every member ---------------------------------------------------

ISOLATION_CASES = [
    pytest.param(cls_name, name, kind, id=f"{cls_name}.{name}")
    for cls_name in HIERARCHY
    for name, kind, _ in fields_through(cls_name)
]


@needs_factory
@pytest.mark.parametrize("cls_name, name, kind", ISOLATION_CASES)
def test_each_property_reads_its_own_member(cls_name, name, kind):
    """Setting one member changes exactly one property, to that value."""
    stored, expected = SAMPLES[kind]
    baseline = build(cls_name)
    result = build(cls_name, **{name: stored})
    assert type(result) is getattr(k, cls_name)
    value = getattr(result, name)
    if isinstance(value, np.ndarray):
        assert value.dtype == np.float64
        value = value.tolist()
    elif kind in PY_TYPES:
        assert type(value) is PY_TYPES[kind]
    assert value == expected
    if isinstance(expected, (k.SolverStatus, k.TaskLayout, k.SolverRecoveryStage)):
        assert value is expected
    for other, _, _ in fields_through(cls_name):
        if other != name:
            assert comparable(getattr(result, other)) == comparable(getattr(baseline, other)), other


@needs_factory
def test_default_solver_result():
    result = build("SolverResult")
    assert result.status is k.SolverStatus.INVALID_INPUT
    assert result.condition_number == 1.0
    assert (result.computation_time_ms, result.iterations, result.final_error) == (0.0, 0, 0.0)
    assert result.solution == result.task_scales == result.task_errors == []
    assert result.task_modes_effective == result.task_used_fallback == []
    assert result.status_message == ""


@needs_factory
@pytest.mark.parametrize("cls_name", ["VelocitySolverResult", "PositionIKResult"])
def test_subclass_results_are_solver_results(cls_name):
    result = build(cls_name, status=0, solution=[1.0, 2.0], status_message="ok")
    assert isinstance(result, k.SolverResult)
    assert result.status is k.SolverStatus.SUCCESS
    assert result.solution == [1.0, 2.0] and result.status_message == "ok"


@needs_factory
@pytest.mark.parametrize("name, raw, message", [
    ("status", 10, "10 is not a valid SolverStatus."),
    ("status", -1, "-1 is not a valid SolverStatus."),
    ("preferred_lock_candidate_status", 12, "12 is not a valid SolverStatus."),
    ("active_task_layout", 2, "2 is not a valid TaskLayout."),
    ("recovery_stage", -3, "-3 is not a valid SolverRecoveryStage."),
    ("task_modes_effective", [0, 3], "3 is not a valid TaskSolveMode."),
])
def test_stored_value_outside_its_enumeration_fails_the_read(name, raw, message):
    result = build("PositionIKResult", **{name: raw})
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(result, name)


@needs_factory
def test_status_message_that_is_not_utf8_fails_the_read():
    result = build("SolverResult", status_message=b"joint \xff")
    with pytest.raises(UnicodeDecodeError):
        _ = result.status_message
    assert build("SolverResult", status_message="gelenk \u00e4").status_message == "gelenk \u00e4"


@needs_factory
def test_packed_fallback_flags_expand_in_order():
    flags = [i % 3 == 0 or i % 7 == 0 for i in range(130)]
    result = build("SolverResult", task_used_fallback=flags)
    assert result.task_used_fallback == flags
    diagnostics = build("PositionIKResult", task_used_fallback=flags).diagnostics
    assert diagnostics.task_used_fallback == flags


@needs_factory
def test_empty_members_read_as_empty():
    result = build("PositionIKResult")
    for name in ("solution", "task_scales", "task_errors", "task_modes_effective",
                 "task_used_fallback", "saturated_joints", "position_error_trace",
                 "orientation_error_trace"):
        assert getattr(result, name) == [], name
    for name in ("q_solution", "joint_velocities"):
        array = getattr(result, name)
        assert array.shape == (0,) and array.dtype == np.float64, name


@needs_factory
def test_list_reads_are_new_lists():
    result = build("SolverResult", solution=[1.0], task_modes_effective=[1])
    result.solution.append(2.0)
    result.task_modes_effective.clear()
    assert result.solution == [1.0]
    assert result.task_modes_effective == [k.TaskSolveMode.MIN_ERROR]


# --- read-only ---------------------------------------------------------------


@needs_factory
@pytest.mark.parametrize("name, value", [
    ("status", k.SolverStatus.SUCCESS), ("solution", [1.0]), ("q_solution", np.ones(2)),
    ("diagnostics", None), ("collision_pairs_considered", 3),
])
def test_assigning_or_deleting_a_result_property_fails(name, value):
    result = build("PositionIKResult", status=7, solution=[0.5], q_solution=np.zeros(2),
                   collision_pairs_considered=1)
    before = comparable(getattr(result, name)) if name != "diagnostics" else None
    with pytest.raises(AttributeError):
        setattr(result, name, value)
    with pytest.raises(AttributeError):
        delattr(result, name)
    if before is not None:
        assert comparable(getattr(result, name)) == before


# --- q_solution view, array copies -------------------------------------------


@needs_factory
def test_q_solution_is_a_writable_view_of_the_result():
    result = build("PositionIKResult", q_solution=np.zeros(4))
    view = result.q_solution
    assert view.flags.writeable
    view[0] = 1.0
    assert result.q_solution[0] == 1.0
    assert np.shares_memory(view, result.q_solution)


@needs_factory
def test_q_solution_view_keeps_the_result_alive():
    view = build("PositionIKResult", q_solution=np.arange(3.0)).q_solution
    gc.collect()
    junk = [np.full(3, -1.0) for _ in range(2000)]
    np.testing.assert_array_equal(view, [0.0, 1.0, 2.0])
    del junk


@needs_factory
@pytest.mark.parametrize("name, stored", [
    ("joint_velocities", np.arange(5.0)),
    ("joint_velocities", np.arange(300.0)),  # large enough to be handed over, not copied
    ("achieved_pose", np.arange(16.0).reshape(4, 4)),
])
def test_array_copies_do_not_write_back(name, stored):
    result = build("PositionIKResult", **{name: stored})
    first = getattr(result, name)
    assert first.dtype == np.float64
    if name == "achieved_pose":
        assert first.shape == (4, 4) and first.flags.f_contiguous
    first.flat[0] = 99.0
    np.testing.assert_array_equal(getattr(result, name), stored)
    assert not np.shares_memory(getattr(result, name), getattr(result, name))


# --- diagnostics ---------------------------------------------------------------

DIAGNOSTIC_FIELDS = [field for field in RESULT_FIELDS["SolveDiagnostics"]
                     if field[0] != "any_intervention"]


@needs_factory
@pytest.mark.parametrize("name, kind",
                         [pytest.param(n, kd, id=n) for n, kd, _ in DIAGNOSTIC_FIELDS])
def test_diagnostics_copy_each_field_from_its_member(name, kind):
    stored, expected = SAMPLES[kind]
    baseline = build("PositionIKResult").diagnostics
    diagnostics = build("PositionIKResult", **{name: stored}).diagnostics
    assert type(diagnostics) is k.SolveDiagnostics
    assert getattr(diagnostics, name) == expected
    for other, _, _ in DIAGNOSTIC_FIELDS:
        if other != name:
            assert (comparable(getattr(diagnostics, other))
                    == comparable(getattr(baseline, other))), other


@needs_factory
@pytest.mark.parametrize("members, expected", [
    ({}, False),
    ({"weighted_fallback_used": True}, False),
    ({"preferred_lock_attempted": True}, False),
    ({"weighted_advisory_available": True, "limits_applied": True, "saturated_joints": [1],
      "status": 7}, False),
    ({"collision_rejection_count": -4, "stall_escape_count": -1}, False),
    ({"preferred_lock_fallback_used": True}, True),
    ({"preferred_lock_used": True}, True),
    ({"stall_escape_count": 1}, True),
    ({"collision_rejection_count": 2}, True),
], ids=repr)
def test_any_intervention(members, expected):
    assert build("PositionIKResult", **members).diagnostics.any_intervention is expected


@needs_factory
def test_diagnostics_are_detached_from_the_result():
    result = build("PositionIKResult", q_solution=np.zeros(2), task_scales=[0.5],
                   stall_escape_count=2, preferred_lock_candidate_status=0)
    first, second = result.diagnostics, result.diagnostics
    assert first is not second
    result.q_solution[0] = 1.0
    del result
    gc.collect()
    first.task_scales.append(9.0)
    for diagnostics in (first, second):
        assert diagnostics.task_scales == [0.5]
        assert diagnostics.stall_escape_count == 2 and diagnostics.any_intervention is True
        assert diagnostics.preferred_lock_candidate_status is k.SolverStatus.SUCCESS


@needs_factory
def test_diagnostics_of_a_default_result():
    diagnostics = build("PositionIKResult").diagnostics
    assert diagnostics.any_intervention is False
    assert diagnostics.active_task_layout is k.TaskLayout.SPLIT
    assert diagnostics.recovery_stage is k.SolverRecoveryStage.PRIORITIZED
    assert diagnostics.preferred_lock_candidate_status is k.SolverStatus.INVALID_INPUT
