"""PoseTaskGroup.

Python has no constructor for groups: the kinematics solver creates them. The
test-only hook module builds them the way that solver does (frame tasks in the
slots of the creation layout) and sets the layout it selects.
"""

import gc

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import hooks, needs_hooks

pytest_plugins = ["support.task_fixtures"]

pytestmark = needs_hooks

TARGET = np.array([[0.0, -1.0, 0.0, 0.3],
                   [1.0, 0.0, 0.0, 0.4],
                   [0.0, 0.0, 1.0, 0.5],
                   [0.0, 0.0, 0.0, 1.0]])


def group(model, merged_pose=False, auto_switch=False, layout=k.TaskLayout.SPLIT, slots=None):
    """A group named "arm" on the tool frame with frame tasks named after their
    slot; `slots` lists the filled ones (by default those of the layout)."""
    if slots is None:
        slots = (["position", "orientation", "merged"] if auto_switch
                 else ["position"] if merged_pose else ["position", "orientation"])
    task_type = {"position": k.TaskType.FRAME_POSE if merged_pose and not auto_switch
                 else k.TaskType.FRAME_POSITION,
                 "orientation": k.TaskType.FRAME_ORIENTATION, "merged": k.TaskType.FRAME_POSE}
    tasks = {slot: k.FrameTask(f"arm_{slot}", model, "tool", task_type[slot])
             if slot in slots else None for slot in ["position", "orientation", "merged"]}
    created = hooks.make_pose_task_group("arm", "tool", 2, 1, merged_pose, auto_switch, layout,
                                         tasks["position"], tasks["orientation"], tasks["merged"])
    return created, tasks


def test_class_has_no_constructor():
    with pytest.raises(TypeError):
        k.PoseTaskGroup()


def test_properties_read_the_creation_values(planar):
    created, tasks = group(planar)
    assert (created.name, created.tcp_frame) == ("arm", "tool")
    assert (created.base_priority, created.rotation_priority_offset) == (2, 1)
    assert (created.merged_pose, created.auto_switch, created.target_set) == (False, False, False)
    np.testing.assert_array_equal(created.last_target, np.eye(4))
    # The held tasks come back as the very objects that fill the slots.
    assert created.position_task is tasks["position"]
    assert created.orientation_task is tasks["orientation"]
    assert created.merged_task is None
    for name in ["name", "position_task", "last_target", "target_set"]:
        with pytest.raises(AttributeError):
            setattr(created, name, None)


@pytest.mark.parametrize("merged_pose, auto_switch, stored, expected", [
    (False, False, k.TaskLayout.MERGED, k.TaskLayout.SPLIT),
    (True, False, k.TaskLayout.SPLIT, k.TaskLayout.MERGED),
    (False, True, k.TaskLayout.MERGED, k.TaskLayout.MERGED),
    (True, True, k.TaskLayout.SPLIT, k.TaskLayout.SPLIT),
])
def test_current_layout(planar, merged_pose, auto_switch, stored, expected):
    created, _ = group(planar, merged_pose, auto_switch, stored)
    assert created.current_layout == expected


def test_task_targets_before_set_target_raise(planar):
    created, _ = group(planar)
    with pytest.raises(RuntimeError) as raised:
        created.task_targets()
    assert str(raised.value) == (
        "PoseTaskGroup 'arm': set_target() must be called before task_targets()")
    assert created.target_set is False
    created.set_target(TARGET, 2.0, 3.0)
    assert created.target_set is True
    assert len(created.task_targets()) == 2


@pytest.mark.parametrize("merged_pose, auto_switch, layout, records", [
    (False, False, k.TaskLayout.SPLIT,
     [("arm_position", 2.0, 0.0), ("arm_orientation", 0.0, 3.0)]),
    (True, False, k.TaskLayout.SPLIT, [("arm_position", 2.0, 3.0)]),
    # Whatever the stored layout, a switching group lists all three, merged first.
    (False, True, k.TaskLayout.SPLIT,
     [("arm_merged", 2.0, 3.0), ("arm_position", 2.0, 0.0), ("arm_orientation", 0.0, 3.0)]),
    (True, True, k.TaskLayout.MERGED,
     [("arm_merged", 2.0, 3.0), ("arm_position", 2.0, 0.0), ("arm_orientation", 0.0, 3.0)]),
])
def test_task_targets_follow_the_creation_flags(planar, merged_pose, auto_switch, layout,
                                                records):
    created, _ = group(planar, merged_pose, auto_switch, layout)
    created.set_target(TARGET, 2.0, 3.0)
    targets = created.task_targets()
    assert all(isinstance(target, k.TaskTarget) for target in targets)
    assert [(t.task_name, t.position_gain, t.orientation_gain) for t in targets] == records
    for target in targets:
        np.testing.assert_array_equal(target.target_pose, TARGET)
        np.testing.assert_array_equal(target.secondary_target_pose, np.eye(4))
        assert target.has_secondary_target_pose is False
        assert target.priority_position_tolerance == -1.0
        assert target.priority_orientation_tolerance == -1.0


def test_records_are_copies(planar):
    created, _ = group(planar)
    created.set_target(TARGET, 1.0, 1.0)
    first = created.task_targets()
    first[0].target_pose[0, 3] = 9.0
    assert created.task_targets()[0].target_pose[0, 3] == 0.3


def test_set_target_stores_anything_and_last_target_is_a_view(planar):
    created, _ = group(planar)
    skewed = np.arange(16.0).reshape(4, 4)
    created.set_target(skewed, -1.0, 0.0)
    np.testing.assert_array_equal(created.last_target, skewed)
    assert (created.last_position_gain, created.last_rotation_gain) == (-1.0, 0.0)
    view = created.last_target
    assert view.flags.f_contiguous and view.shape == (4, 4)
    view[0, 0] = 42.0
    assert created.task_targets()[0].target_pose[0, 0] == 42.0
    skewed[1, 1] = -7.0   # the group stored a copy of the argument
    assert created.last_target[1, 1] == 5.0
    with pytest.raises(TypeError):
        created.set_target(np.eye(3), 1.0, 1.0)
    del created
    gc.collect()
    assert view[0, 0] == 42.0   # the view keeps the group alive


def test_an_empty_slot_its_layout_needs_raises_instead_of_crashing(planar):
    created, _ = group(planar, auto_switch=True, slots=["position", "orientation"])
    created.set_target(TARGET, 1.0, 1.0)
    with pytest.raises(RuntimeError, match="'arm': its merged_task slot is empty"):
        created.task_targets()


@pytest.mark.parametrize("auto_switch, layout, active, expected", [
    # (position, orientation, merged) after set_active
    (False, k.TaskLayout.SPLIT, False, (False, False, True)),
    (False, k.TaskLayout.MERGED, True, (True, True, False)),
    (True, k.TaskLayout.SPLIT, True, (True, True, False)),
    (True, k.TaskLayout.MERGED, True, (False, False, True)),
    (True, k.TaskLayout.MERGED, False, (False, False, False)),
])
def test_set_active(planar, auto_switch, layout, active, expected):
    # A filled merged slot in a group without switching is left alone.
    created, tasks = group(planar, auto_switch=auto_switch, layout=layout,
                           slots=["position", "orientation", "merged"])
    tasks["merged"].active = not active
    created.set_active(active)
    got = tuple(tasks[slot].active for slot in ["position", "orientation", "merged"])
    assert got == expected


def test_set_active_follows_the_layout_the_solver_selects(planar):
    created, tasks = group(planar, auto_switch=True)
    hooks.set_layout(created, k.TaskLayout.MERGED)
    created.set_active(True)
    assert (tasks["position"].active, tasks["merged"].active) == (False, True)
    hooks.set_layout(created, k.TaskLayout.SPLIT)
    created.set_active(True)
    assert (tasks["position"].active, tasks["merged"].active) == (True, False)


def test_mode_and_fallback_reach_every_filled_slot(planar):
    created, tasks = group(planar, slots=["position", "merged"])
    created.set_solve_mode(k.TaskSolveMode.MIN_ERROR)
    created.set_allow_min_error_fallback(False)
    for slot in ["position", "merged"]:
        assert tasks[slot].solve_mode == k.TaskSolveMode.MIN_ERROR
        assert tasks[slot].allow_min_error_fallback is False
    created.set_active(False)   # the empty orientation slot is skipped
    with pytest.raises(TypeError):
        created.set_active(1)
    with pytest.raises(TypeError):
        created.set_solve_mode(k.TaskLayout.SPLIT)


def test_group_operations_leave_revision_counters_alone(planar):
    created, tasks = group(planar)
    before = [hooks.revision(task) for task in (tasks["position"], tasks["orientation"])]
    created.set_active(False)
    created.set_solve_mode(k.TaskSolveMode.SCALE_ELASTIC)
    created.set_allow_min_error_fallback(False)
    created.set_target(TARGET, 1.0, 1.0)
    after = [hooks.revision(task) for task in (tasks["position"], tasks["orientation"])]
    assert after == before


def test_group_keeps_its_tasks_alive(planar):
    created, tasks = group(planar)
    del tasks
    gc.collect()
    assert created.position_task.name == "arm_position"
    assert isinstance(created.orientation_task, k.FrameTask)
