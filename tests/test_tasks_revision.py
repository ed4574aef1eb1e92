"""The revision counter and the change tests of the inline setters.

The counter is never exposed to Python; the test-only hook module reads it.
Each case is a sequence of calls on a fresh task with the counter step that
each call must cause: equal values never count, NaN and infinity always do,
dynamic vectors of another length always do, and differences whose squares
underflow count as equal.
"""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import hooks, needs_hooks

pytest_plugins = ["support.task_fixtures"]

pytestmark = needs_hooks

NAN = float("nan")
INF = float("inf")


def vec(*values):
    return np.array(values, dtype=float)


FIXED_MASK_STEPS = [
    (vec(1, 1, 1), 0),          # the default mask
    (vec(1, 0, 1), 1),
    (vec(1, 0, 1), 0),
    (vec(1, 1e-200, 1), 0),     # squared difference underflows
    (vec(0, 0, 0), 1),
    (vec(0, 0, 0), 0),          # zero against zero
    (vec(NAN, 0, 0), 1),
    (vec(NAN, 0, 0), 1),        # NaN never compares equal
    (vec(INF, 0, 0), 1),
    (vec(INF, 0, 0), 1),        # neither does infinity
    (vec(1, 1, 1), 1),
]

DYNAMIC_STEPS = [
    (vec(), 0),                 # empty over the empty default
    (vec(1, 1), 1),
    (vec(1, 1), 0),
    (vec(1, 1, 1), 1),          # another length
    (vec(1, 1), 1),
    (vec(1, 1e-200), 1),        # 1 against 1e-200 is a change
    (vec(1, 0), 0),             # 1e-200 against 0 is not
    (vec(NAN, 0), 1),
    (vec(NAN, 0), 1),
    (vec(), 1),
]

SCALAR_STEPS = [
    (0.0, 0),                   # the default
    (-0.0, 0),                  # equal under IEEE comparison
    (0.5, 1),
    (0.5, 0),
    (NAN, 1),
    (NAN, 1),
    (2.0, 1),
]

ALPHA_STEPS = [
    (0.5, 0),                   # the default
    (2.5, 1),                   # not clamped
    (2.5, 0),
    (NAN, 1),
    (NAN, 1),
    (0.5, 1),
]

TARGET_VELOCITY_STEPS = [
    (vec(), 1),                 # first target, even an empty one
    (vec(), 0),
    (vec(1, 2, 3), 1),
    (vec(1, 2, 3), 0),
    (vec(1, 2, 3, 4), 1),
    (vec(NAN, 2, 3, 4), 1),
    (vec(NAN, 2, 3, 4), 1),
    (None, 1),                  # clear
    (None, 0),                  # clear without a target
    (vec(1, 2, 3), 1),
]

CASES = {
    "FrameTask.set_position_mask":
        (lambda m: k.FrameTask("t", m, "tool"), "set_position_mask", FIXED_MASK_STEPS),
    "FrameTask.set_orientation_mask":
        (lambda m: k.FrameTask("t", m, "tool"), "set_orientation_mask", FIXED_MASK_STEPS),
    "COMTask.set_position_mask":
        (lambda m: k.COMTask("t", m), "set_position_mask", FIXED_MASK_STEPS),
    "RelativeFrameTask.set_position_mask":
        (lambda m: k.RelativeFrameTask("t", m, "link1", "tool"), "set_position_mask",
         FIXED_MASK_STEPS),
    "RelativeFrameTask.set_orientation_mask":
        (lambda m: k.RelativeFrameTask("t", m, "link1", "tool"), "set_orientation_mask",
         FIXED_MASK_STEPS),
    "AbsoluteFrameTask.set_position_mask":
        (lambda m: k.AbsoluteFrameTask("t", m, "link1", "tool"), "set_position_mask",
         FIXED_MASK_STEPS),
    "AbsoluteFrameTask.set_orientation_mask":
        (lambda m: k.AbsoluteFrameTask("t", m, "link1", "tool"), "set_orientation_mask",
         FIXED_MASK_STEPS),
    "PostureTask.set_joint_mask":
        (lambda m: k.PostureTask("t", m), "set_joint_mask", DYNAMIC_STEPS),
    "PostureTask.set_joint_weights":
        (lambda m: k.PostureTask("t", m), "set_joint_weights", DYNAMIC_STEPS),
    "JointTask.set_target_value":
        (lambda m: k.JointTask("t", m, "elbow"), "set_target_value", SCALAR_STEPS),
    "AbsoluteFrameTask.set_alpha":
        (lambda m: k.AbsoluteFrameTask("t", m, "link1", "tool"), "set_alpha", ALPHA_STEPS),
    "Task.set_target_velocity":
        (lambda m: k.JointTask("t", m, "elbow"), "set_target_velocity", TARGET_VELOCITY_STEPS),
}


@pytest.mark.parametrize("case", CASES)
def test_setter_steps_counter_only_on_a_change(planar, case):
    build, setter, steps = CASES[case]
    task = build(planar)
    revision = hooks.revision(task)
    for call, (value, expected_step) in enumerate(steps):
        if value is None:
            task.clear_target_velocity()
        else:
            getattr(task, setter)(value)
        now = hooks.revision(task)
        assert now - revision == expected_step, f"{case}: call {call} with {value!r}"
        revision = now


def test_stored_values_follow_the_change_test(planar):
    joint = k.JointTask("t", planar, "elbow")
    joint.set_target_value(-0.0)
    # The stored +0.0 is kept: the error is target - value with the sign of 0.0.
    assert np.copysign(1.0, joint.get_error()[0]) == 1.0
    task = k.FrameTask("t", planar, "tool", k.TaskType.FRAME_POSITION)
    task.set_target_position(vec(2.0, 3.0, 4.0))
    task.set_position_mask(vec(1, 0, 1))
    task.set_position_mask(vec(1, 1e-200, 1))
    # 1e-200 was judged equal to 0 and not stored: the row stays deselected.
    assert task.get_error()[1] == 0.0


def test_new_mask_takes_effect_at_once(planar):
    task = k.FrameTask("t", planar, "tool")
    task.set_target_pose(vec(0.2, 0.4, 0.0), k.rotation_from_rpy(0.0, 0.0, 0.3))
    before = task.get_error()
    assert np.all(before[[0, 1, 5]] != 0.0)
    task.set_position_mask(vec(0, 1, 1))
    task.set_orientation_mask(vec(1, 1, 0))
    after = task.get_error()
    np.testing.assert_array_equal(after, before * [0, 1, 1, 1, 1, 0])
    np.testing.assert_array_equal(task.get_jacobian()[[0, 5]], 0.0)


@pytest.mark.parametrize("call", [
    lambda t, m: setattr(t, "priority", 4),
    lambda t, m: setattr(t, "weight", 0.3),
    lambda t, m: setattr(t, "active", False),
    lambda t, m: setattr(t, "solve_mode", k.TaskSolveMode.MIN_ERROR),
    lambda t, m: setattr(t, "allow_min_error_fallback", False),
    lambda t, m: t.set_excluded_joint_indices([1]),
    lambda t, m: t.clear_excluded_joint_indices(),
    lambda t, m: t.update(m),
    lambda t, m: t.set_target_pose(vec(1, 0, 0), np.eye(3)),
    lambda t, m: t.set_target_position(vec(1, 0, 0)),
    lambda t, m: t.set_target_orientation(np.eye(3)),
], ids=["priority", "weight", "active", "solve_mode", "allow_min_error_fallback",
        "set_excluded", "clear_excluded", "update", "set_target_pose", "set_target_position",
        "set_target_orientation"])
def test_other_operations_leave_the_counter_alone(planar, call):
    task = k.FrameTask("t", planar, "tool")
    before = hooks.revision(task)
    call(task, planar)
    assert hooks.revision(task) == before


def test_frame_velocity_setters_count_through_the_target_velocity(planar):
    task = k.FrameTask("t", planar, "tool")
    before = hooks.revision(task)
    task.set_target_position_velocity(vec(1, 0, 0))
    task.set_target_position_velocity(vec(1, 0, 0))
    task.set_target_angular_velocity(vec(0, 0, 1))
    assert hooks.revision(task) - before == 2
