"""KinematicsSolver task registry: creation, lookup, removal and pose task
groups."""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

pytest_plugins = ["support.task_fixtures"]


@pytest.fixture
def solver(planar):
    return k.KinematicsSolver(planar)


ADDERS = [
    ("add_frame_task", ("tool",), k.FrameTask),
    ("add_com_task", (), k.COMTask),
    ("add_centroidal_momentum_task", (), k.CentroidalMomentumTask),
    ("add_posture_task", (), k.PostureTask),
    ("add_posture_task", ([1],), k.PostureTask),
    ("add_manipulability_task", ("tool",), k.ManipulabilityTask),
    ("add_joint_limit_avoidance_task", (), k.JointLimitAvoidanceTask),
    ("add_joint_task", ("elbow", 0.4), k.JointTask),
    ("add_relative_frame_task", ("link1", "tool"), k.RelativeFrameTask),
    ("add_absolute_frame_task", ("link1", "tool"), k.AbsoluteFrameTask),
]


@pytest.mark.parametrize("method, args, cls", ADDERS, ids=[f"{m}{a}" for m, a, _ in ADDERS])
def test_add_methods_register_a_task_of_their_class(solver, method, args, cls):
    task = getattr(solver, method)("t", *args)
    assert type(task) is cls
    assert task.name == "t"
    assert solver.get_task("t") is task
    assert solver.tasks == [task]


def test_get_task_presents_the_run_time_class_to_a_new_wrapper(solver):
    solver.add_frame_task("f", "tool")
    found = solver.get_task("f")
    assert type(found) is k.FrameTask
    assert found is solver.get_task("f")


def test_posture_overloads_pass_the_joint_list(solver):
    assert solver.add_posture_task("all").controlled_joint_indices == []
    assert solver.add_posture_task("none_given", []).controlled_joint_indices == []
    assert solver.add_posture_task("two", [1, 0]).controlled_joint_indices == [1, 0]


@pytest.mark.parametrize("call", [
    lambda s: s.add_frame_task("dup", "tool"),
    lambda s: s.add_com_task("dup"),
    lambda s: s.add_pose_task_group("g", "tool"),
])
def test_taken_names_are_refused_and_nothing_is_registered(solver, call):
    solver.add_posture_task("dup")
    solver.add_frame_task("g_position", "tool")
    with pytest.raises(ValueError, match="already exists"):
        call(solver)
    assert [t.name for t in solver.tasks] == ["dup", "g_position"]
    assert solver.pose_task_group("g") is None


@pytest.mark.parametrize("call", [
    lambda s: s.add_frame_task("f", "no_such_frame"),
    lambda s: s.add_joint_task("j", "no_such_joint"),
    lambda s: s.add_frame_task("", "tool"),
])
def test_bad_names_raise_and_register_nothing(solver, call):
    with pytest.raises((ValueError, RuntimeError)):
        call(solver)
    assert solver.tasks == []


def test_lookups_of_unknown_names(solver):
    assert solver.get_task("nothing") is None
    assert solver.pose_task_group("nothing") is None
    with pytest.raises(ValueError, match="no task named 'nothing'"):
        solver.remove_task("nothing")


def test_removed_task_stays_usable_and_its_name_is_free_again(solver):
    task = solver.add_frame_task("f", "tool")
    solver.add_com_task("c")
    solver.remove_task("f")
    assert [t.name for t in solver.tasks] == ["c"]
    assert task.name == "f" and task.get_type() == k.TaskType.FRAME_POSE
    assert solver.get_task("f") is None
    assert solver.add_frame_task("f", "tool") is not task


def test_clear_tasks_and_target_velocities(solver):
    a = solver.add_frame_task("a", "tool", k.TaskType.FRAME_POSITION)
    b = solver.add_joint_task("b", "elbow")
    a.set_target_velocity(np.array([0.1, 0.0, 0.0]))
    b.set_target_velocity(np.array([0.3]))
    solver.clear_all_target_velocities()
    assert len(solver.tasks) == 2
    np.testing.assert_allclose(b.get_velocity(), b.get_error() * b.weight)
    solver.add_pose_task_group("g", "tool")
    solver.clear_tasks()
    assert solver.tasks == [] and solver.pose_task_group("g") is None


# (merged_pose, auto_switch) -> task names with (type, priority, active) and the layout
GROUPS = [
    (False, False, {"g_position": (k.TaskType.FRAME_POSITION, 3, True),
                    "g_orientation": (k.TaskType.FRAME_ORIENTATION, 5, True)}, k.TaskLayout.SPLIT),
    (True, False, {"g_pose": (k.TaskType.FRAME_POSE, 3, True)}, k.TaskLayout.MERGED),
    (False, True, {"g_position": (k.TaskType.FRAME_POSITION, 3, True),
                   "g_orientation": (k.TaskType.FRAME_ORIENTATION, 5, True),
                   "g_pose": (k.TaskType.FRAME_POSE, 3, False)}, k.TaskLayout.SPLIT),
    (True, True, {"g_position": (k.TaskType.FRAME_POSITION, 3, False),
                  "g_orientation": (k.TaskType.FRAME_ORIENTATION, 5, False),
                  "g_pose": (k.TaskType.FRAME_POSE, 3, True)}, k.TaskLayout.MERGED),
]


@pytest.mark.parametrize("merged, switching, expected, layout", GROUPS)
def test_pose_task_group_layouts(solver, merged, switching, expected, layout):
    group = solver.add_pose_task_group("g", "tool", base_priority=3, rotation_priority_offset=2,
                                       merged_pose=merged, auto_switch=switching)
    assert solver.pose_task_group("g") is group
    assert group.current_layout == layout
    tasks = {t.name: t for t in solver.tasks}
    assert {n: (t.get_type(), t.priority, t.active) for n, t in tasks.items()} == expected
    slots = [group.position_task, group.orientation_task, group.merged_task]
    for slot in slots:
        assert slot is None or tasks[slot.name] is slot
    if merged and not switching:
        assert group.position_task is tasks["g_pose"] and group.orientation_task is None
    group.set_target(np.eye(4), 1.0, 0.5)
    # Every target names a registered task: a switching group lists its merged slot first.
    order = [slots[2], slots[0], slots[1]] if switching else slots[:2]
    assert [t.task_name for t in group.task_targets()] == [s.name for s in order if s is not None]


def test_pose_task_group_priority_does_not_wrap(solver):
    solver.add_pose_task_group("g", "tool", base_priority=2**31 - 2, rotation_priority_offset=5)
    assert solver.get_task("g_orientation").priority == 2**31 - 1
