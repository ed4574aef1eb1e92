"""The Task base interface, the registration of the task classes, their
constructors and defaults, ownership across the boundary and bad input."""

import gc
import sys

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import MIXED_JOINTS, PLANAR_ARM, hooks, needs_hooks

pytest_plugins = ["support.task_fixtures"]

TASK_CLASSES = ["FrameTask", "COMTask", "CentroidalMomentumTask", "PostureTask",
                "ManipulabilityTask", "JointLimitAvoidanceTask", "JointTask", "MultiJointTask",
                "RelativeFrameTask", "AbsoluteFrameTask"]

WEIGHT_DOC = (
    "Task weight/gain - velocity-IK path only.\n\n"
    "Multiplies get_error() when the solver reads get_velocity() and no direct target velocity "
    "is set. This is the branch used by solve_velocity() and iterative solve_position().\n\n"
    "solve_position_step() writes target velocities directly from TaskTarget "
    "position_gain/orientation_gain, so Task.weight is not the right attenuation knob there. "
    "For position-step solves, set task.active = False, omit that task's TaskTarget for the "
    "tick, or scale the TaskTarget gains.")


def one_of_each(model):
    """A task of every class on the planar arm."""
    return [
        k.FrameTask("frame", model, "tool"),
        k.COMTask("com", model),
        k.CentroidalMomentumTask("momentum", model),
        k.PostureTask("posture", model),
        k.ManipulabilityTask("manip", model, "tool"),
        k.JointLimitAvoidanceTask("limits", model),
        k.JointTask("joint", model, "elbow"),
        k.MultiJointTask("joints", model, [0, 1]),
        k.RelativeFrameTask("relative", model, "link1", "tool"),
        k.AbsoluteFrameTask("absolute", model, "link1", "tool"),
    ]


# --- registration ------------------------------------------------------------------------


def test_task_classes_derive_from_task_and_the_values_do_not():
    for name in TASK_CLASSES:
        assert issubclass(getattr(k, name), k.Task), name
    for name in ["PoseTaskGroup", "GraspDivergenceDiagnostic", "ECTSConfig"]:
        assert not issubclass(getattr(k, name), k.Task), name


def test_only_pose_task_group_and_ects_config_carry_class_docstrings():
    assert k.PoseTaskGroup.__doc__ == (
        "Adapter around split position/orientation or merged pose frame tasks")
    assert k.ECTSConfig.__doc__ == "Configuration for ECTS coordination mode"
    for name in ["Task", "GraspDivergenceDiagnostic"] + TASK_CLASSES:
        assert getattr(k, name).__doc__ is None, name


def test_task_has_no_constructor():
    with pytest.raises(TypeError):
        k.Task()


@pytest.mark.parametrize("name, doc", [
    ("update", "Update task computations based on current robot state"),
    ("get_error", "Get task error vector (desired - current)"),
    ("get_jacobian", "Get task Jacobian matrix"),
    ("get_velocity", "Get task velocity (typically -gain * error)"),
    ("set_target_velocity", "Set target velocity directly"),
    ("clear_target_velocity", "Clear target velocity (revert to error-based velocity)"),
    ("get_dimension", "Get task dimension"),
    ("get_type", "Get task type"),
    ("set_excluded_joint_indices",
     "Set excluded joint indices (velocity space indices to exclude from Jacobian)"),
    ("clear_excluded_joint_indices", "Clear excluded joint indices"),
    ("get_excluded_joint_indices", "Get excluded joint indices"),
])
def test_task_method_docstrings(name, doc):
    assert getattr(k.Task, name).__doc__.endswith("\n\n" + doc)


@pytest.mark.parametrize("name, doc, writable", [
    ("name", "Task name", False),
    ("priority", "Task priority (0 = highest). Honored by velocity IK and position-step solves.",
     True),
    ("weight", WEIGHT_DOC, True),
    ("active", "Whether task is active", True),
    ("solve_mode", "Task solve mode (SCALE or MIN_ERROR)", True),
    ("allow_min_error_fallback", "Allow SCALE mode to fallback to MIN_ERROR when scale collapses",
     True),
    ("last_effective_mode", "Effective mode used by the last solve", False),
    ("used_min_error_fallback", "Whether fallback was used in the last solve", False),
])
def test_task_property_docstrings_and_access(name, doc, writable):
    prop = getattr(k.Task, name)
    assert prop.__doc__ == doc
    assert prop.fget.__doc__.endswith("\n\n" + doc)
    assert (prop.fset is not None) == writable
    if writable:
        assert prop.fset.__doc__.endswith("\n\n" + doc)


def test_frame_task_binds_set_target_velocity_with_its_own_docstring():
    assert k.FrameTask.set_target_velocity.__doc__.endswith(
        "\n\nSet full spatial velocity (linear + angular)")


def test_every_class_reports_its_type_and_dimension(planar):
    expected = [(k.TaskType.FRAME_POSE, 6), (k.TaskType.COM, 3),
                (k.TaskType.CENTROIDAL_MOMENTUM, 6), (k.TaskType.POSTURE, 2),
                (k.TaskType.POSTURE, 1), (k.TaskType.POSTURE, 2), (k.TaskType.JOINT, 1),
                (k.TaskType.JOINT, 2), (k.TaskType.FRAME_POSE, 6), (k.TaskType.FRAME_POSE, 6)]
    for task, (task_type, dimension) in zip(one_of_each(planar), expected, strict=True):
        assert task.get_type() == task_type, task.name
        assert task.get_dimension() == dimension, task.name
        assert task.get_error().shape == (dimension,), task.name
        assert task.get_jacobian().shape == (dimension, 2), task.name
        assert task.get_jacobian().flags.f_contiguous


# --- constructors and defaults ---------------------------------------------------------


@pytest.mark.parametrize("build, priority, weight", [
    (lambda m: k.FrameTask("t", m, "tool"), 0, 1.0),
    (lambda m: k.COMTask("t", m), 0, 1.0),
    (lambda m: k.CentroidalMomentumTask("t", m), 0, 1.0),
    (lambda m: k.PostureTask("t", m), 10, 0.1),
    (lambda m: k.ManipulabilityTask("t", m, "tool"), 10, 1.0),
    (lambda m: k.JointLimitAvoidanceTask("t", m), 10, 0.01),
    (lambda m: k.JointTask("t", m, "elbow"), 0, 1.0),
    (lambda m: k.MultiJointTask("t", m, ["elbow"]), 0, 1.0),
    (lambda m: k.RelativeFrameTask("t", m, "link1", "tool"), 0, 1.0),
    (lambda m: k.AbsoluteFrameTask("t", m, "link1", "tool"), 0, 1.0),
], ids=TASK_CLASSES)
def test_default_priority_and_weight(planar, build, priority, weight):
    task = build(planar)
    assert (task.priority, task.weight) == (priority, weight)
    assert task.active is True
    assert task.solve_mode == k.TaskSolveMode.SCALE
    assert task.last_effective_mode == k.TaskSolveMode.SCALE
    assert task.used_min_error_fallback is False
    assert task.get_excluded_joint_indices() == []


def test_class_specific_defaults(planar):
    assert k.FrameTask("t", planar, "tool").get_type() == k.TaskType.FRAME_POSE
    manipulability = k.ManipulabilityTask("t", planar, "tool")
    assert manipulability.frame_task_type == k.TaskType.FRAME_POSITION
    assert manipulability.frame_name == "tool"
    assert manipulability.controlled_joint_indices == []
    assert (manipulability.joint_limit_penalty, manipulability.joint_limit_epsilon) == (0.0, 0.04)
    manipulability.set_joint_limit_penalty(2.0)
    assert (manipulability.joint_limit_penalty, manipulability.joint_limit_epsilon) == (2.0, 0.04)
    assert k.JointLimitAvoidanceTask("t", planar).controlled_joint_indices == []
    assert k.AbsoluteFrameTask("t", planar, "link1", "tool").get_alpha() == 0.5
    assert k.JointTask("t", planar, "elbow").get_error()[0] == pytest.approx(0.0)


def test_posture_overloads(planar):
    by_priority = k.PostureTask("t", planar, 3)
    assert (by_priority.priority, by_priority.controlled_joint_indices) == (3, [])
    by_indices = k.PostureTask("t", planar, [1])
    assert (by_indices.priority, by_indices.controlled_joint_indices) == (10, [1])
    assert k.PostureTask("t", planar, []).controlled_joint_indices == []


def test_joint_task_overloads(mixed):
    by_index = k.JointTask("t", mixed, 2)
    by_name = k.JointTask("t", mixed, "wrist")
    np.testing.assert_array_equal(by_index.get_jacobian(), by_name.get_jacobian())
    # A string of digits is a name, not an index.
    with pytest.raises(ValueError, match="no joint named '2'"):
        k.JointTask("t", mixed, "2")


def test_multi_joint_task_overloads(mixed):
    assert k.MultiJointTask("t", mixed, []).get_dimension() == 0
    by_index = k.MultiJointTask("t", mixed, [2, 1])
    by_name = k.MultiJointTask("t", mixed, ["wrist", "slide"])
    assert by_index.joint_indices == by_name.joint_indices == [2, 1]
    # Empty target values take the joints' current values.
    np.testing.assert_allclose(by_name.get_error(), 0.0)


def test_list_properties_are_fresh_copies(planar):
    task = k.PostureTask("t", planar, [0])
    indices = task.controlled_joint_indices
    indices.append(1)
    assert task.controlled_joint_indices == [0]
    task.set_excluded_joint_indices([1])
    excluded = task.get_excluded_joint_indices()
    excluded.append(0)
    assert task.get_excluded_joint_indices() == [1]


# --- the common interface --------------------------------------------------------------


def test_velocity_is_weight_times_error_until_a_target_velocity_is_set(planar):
    task = k.FrameTask("t", planar, "tool", k.TaskType.FRAME_POSITION, weight=2.5)
    task.set_target_position(np.array([0.5, 0.5, 0.0]))
    error = task.get_error()
    np.testing.assert_allclose(task.get_velocity(), 2.5 * error)
    task.weight = 0.0
    np.testing.assert_array_equal(task.get_velocity(), np.zeros(3))

    # A direct target of any length wins over the error, an empty one too.
    task.set_target_velocity(np.array([1.0, 2.0, 3.0, 4.0]))
    np.testing.assert_array_equal(task.get_velocity(), [1.0, 2.0, 3.0, 4.0])
    task.set_target_velocity(np.array([]))
    assert task.get_velocity().shape == (0,)

    task.clear_target_velocity()
    task.clear_target_velocity()
    task.weight = 1.0
    np.testing.assert_allclose(task.get_velocity(), error)


def test_frame_velocity_setters_fill_their_part(planar):
    pose = k.FrameTask("t", planar, "tool")
    pose.set_target_angular_velocity(np.array([0.0, 0.0, 0.5]))
    np.testing.assert_array_equal(pose.get_velocity(), [0, 0, 0, 0, 0, 0.5])
    pose.set_target_position_velocity(np.array([1.0, 2.0, 0.0]))
    np.testing.assert_array_equal(pose.get_velocity(), [1, 2, 0, 0, 0, 0.5])
    position = k.FrameTask("t", planar, "tool", k.TaskType.FRAME_POSITION)
    position.set_target_position_velocity(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(position.get_velocity(), [1, 2, 3])
    with pytest.raises(ValueError, match="angular"):
        position.set_target_angular_velocity(np.zeros(3))


def test_excluded_joint_columns_are_zero(planar):
    task = k.FrameTask("t", planar, "tool")
    planar.update_configuration(np.array([0.3, -0.7]))
    task.update(planar)
    full = task.get_jacobian()
    task.set_excluded_joint_indices([0])
    reduced = task.get_jacobian()
    np.testing.assert_array_equal(reduced[:, 0], 0.0)
    np.testing.assert_array_equal(reduced[:, 1], full[:, 1])
    task.clear_excluded_joint_indices()
    np.testing.assert_array_equal(task.get_jacobian(), full)


def test_excluded_indices_are_stored_unchanged_and_judged_when_used(planar):
    task = k.COMTask("t", planar)
    task.set_excluded_joint_indices([-1, 7])
    assert task.get_excluded_joint_indices() == [-1, 7]
    with pytest.raises(IndexError, match="excluded joint index -1"):
        task.get_jacobian()
    with pytest.raises(TypeError):
        task.set_excluded_joint_indices([0, "1"])
    assert task.get_excluded_joint_indices() == [-1, 7]
    task.set_excluded_joint_indices([])
    assert task.get_excluded_joint_indices() == []


def test_property_setters_store_values_unchanged(planar):
    task = k.JointTask("t", planar, "elbow")
    task.priority = -4
    task.weight = -0.5
    task.active = False
    task.solve_mode = k.TaskSolveMode.SCALE_ELASTIC
    task.allow_min_error_fallback = False
    assert (task.priority, task.weight, task.active) == (-4, -0.5, False)
    assert task.solve_mode == k.TaskSolveMode.SCALE_ELASTIC
    assert task.allow_min_error_fallback is False
    task.solve_mode = 1  # an equal integer converts
    assert task.solve_mode == k.TaskSolveMode.MIN_ERROR


@pytest.mark.parametrize("name, value", [
    ("active", 1), ("allow_min_error_fallback", None), ("priority", 1.5),
    ("priority", 2**31), ("solve_mode", k.TaskType.COM), ("weight", "1"),
])
def test_property_setters_reject_other_types(planar, name, value):
    task = k.JointTask("t", planar, "elbow")
    before = getattr(task, name)
    with pytest.raises(TypeError):
        setattr(task, name, value)
    assert getattr(task, name) == before


def test_solver_outcome_properties_are_read_only(planar):
    task = k.JointTask("t", planar, "elbow")
    with pytest.raises(AttributeError):
        task.last_effective_mode = k.TaskSolveMode.MIN_ERROR
    with pytest.raises(AttributeError):
        task.used_min_error_fallback = True


@needs_hooks
def test_solver_outcome_properties_read_what_a_solver_recorded(planar):
    task = k.JointTask("t", planar, "elbow")
    hooks.record_solve_outcome(task, k.TaskSolveMode.MIN_ERROR, True)
    assert task.last_effective_mode == k.TaskSolveMode.MIN_ERROR
    assert task.used_min_error_fallback is True


# --- models ----------------------------------------------------------------------------


def test_task_keeps_its_model_alive():
    model = k.RobotModel(PLANAR_ARM)
    before = sys.getrefcount(model)
    task = k.PostureTask("t", model)
    assert sys.getrefcount(model) == before + 1
    del model
    gc.collect()
    # The posture error reads the task's own model.
    np.testing.assert_allclose(task.get_error(), 0.0)
    del task
    gc.collect()


def test_update_accepts_another_model_of_the_same_robot(planar):
    task = k.FrameTask("t", planar, "tool", k.TaskType.FRAME_POSITION)
    twin = k.RobotModel(PLANAR_ARM)
    twin.update_configuration(np.array([np.pi / 2, 0.0]))
    task.update(twin)
    np.testing.assert_allclose(task.current_position, [0.0, 1.5, 0.0], atol=1e-12)


@pytest.mark.parametrize("build", [
    lambda m: k.FrameTask("t", m, "tool"),
    lambda m: k.PostureTask("t", m),
    lambda m: k.JointTask("t", m, "elbow"),
    lambda m: k.ManipulabilityTask("t", m, "tool"),
])
def test_update_rejects_a_model_of_another_robot(planar, build):
    task = build(planar)
    with pytest.raises(ValueError, match="another robot"):
        task.update(k.RobotModel(MIXED_JOINTS))


def test_model_argument_must_be_a_robot_model(planar):
    with pytest.raises(TypeError):
        k.COMTask("t", None)
    with pytest.raises(TypeError):
        k.FrameTask("t", "planar", "tool")
    task = k.COMTask("t", planar)
    with pytest.raises(TypeError):
        task.update(None)


# --- bad input -------------------------------------------------------------------------


@pytest.mark.parametrize("call, error, message", [
    (lambda m: k.FrameTask("t", m, "nowhere"), ValueError, "no frame named 'nowhere'"),
    (lambda m: k.FrameTask("t", m, "tool", k.TaskType.COM), ValueError, "FRAME_POSITION"),
    (lambda m: k.ManipulabilityTask("t", m, "tool", k.TaskType.JOINT), ValueError, "FRAME_"),
    (lambda m: k.RelativeFrameTask("t", m, "tool", "nowhere"), ValueError, "nowhere"),
    (lambda m: k.AbsoluteFrameTask("t", m, "nowhere", "tool"), ValueError, "nowhere"),
    (lambda m: k.JointTask("t", m, "knee"), ValueError, "no joint named 'knee'"),
    (lambda m: k.JointTask("t", m, 2), IndexError, "outside the velocity indices"),
    (lambda m: k.JointTask("t", m, -1), IndexError, "outside the velocity indices"),
    (lambda m: k.MultiJointTask("t", m, [0, 0]), ValueError, "listed twice"),
    (lambda m: k.MultiJointTask("t", m, [0, 5]), IndexError, "joint index 5"),
    (lambda m: k.MultiJointTask("t", m, [0], np.zeros(2)), ValueError, "target values"),
    (lambda m: k.PostureTask("t", m, [3]), IndexError, "joint index 3"),
    (lambda m: k.JointLimitAvoidanceTask("t", m, [9]), IndexError, "joint index 9"),
    (lambda m: k.ManipulabilityTask("t", m, "tool").set_controlled_joint_indices([2]),
     IndexError, "joint index 2"),
    (lambda m: k.PostureTask("t", m).set_target_configuration(np.zeros(3)), ValueError,
     "target configuration has 3 entries, expected 2"),
    (lambda m: k.PostureTask("t", m).set_reference_configuration(np.array([0.0, np.nan])),
     ValueError, "non-finite"),
    (lambda m: k.PostureTask("t", m).set_controlled_joint_targets(np.zeros(3)), ValueError,
     "controlled joint targets"),
    (lambda m: k.PostureTask("t", m).set_controlled_joint_weights(-np.ones(2)), ValueError,
     "non-negative"),
    (lambda m: k.MultiJointTask("t", m, [0, 1]).set_target_value(2, 0.0), IndexError,
     "outside the task's joints"),
    (lambda m: k.MultiJointTask("t", m, [0, 1]).set_target_values(np.zeros(3)), ValueError,
     "target values has 3 entries"),
    (lambda m: k.MultiJointTask("t", m, [0, 1]).set_joint_weights(np.ones(1)), ValueError,
     "joint weights"),
    (lambda m: k.FrameTask("t", m, "tool").set_target_orientation(2 * np.eye(3)), ValueError,
     "not a rotation matrix"),
    (lambda m: k.FrameTask("t", m, "tool").set_target_orientation(np.diag([1.0, 1.0, -1.0])),
     ValueError, "not a rotation matrix"),
    (lambda m: k.FrameTask("t", m, "tool").set_target_position(np.array([0, np.inf, 0])),
     ValueError, "non-finite"),
    (lambda m: k.CentroidalMomentumTask("t", m).set_target_momentum(np.full(6, np.nan)),
     ValueError, "non-finite"),
    (lambda m: k.ManipulabilityTask("t", m, "tool").set_regularization(0.0), ValueError,
     "positive"),
    (lambda m: k.ManipulabilityTask("t", m, "tool").set_joint_limit_penalty(1.0, 0.6),
     ValueError, "epsilon"),
    (lambda m: k.JointLimitAvoidanceTask("t", m).set_activation_margin(-0.1), ValueError,
     "positive"),
    (lambda m: k.AbsoluteFrameTask("t", m, "link1", "tool", 1.5), ValueError, r"\[0, 1\]"),
])
def test_bad_values_raise_clear_errors(planar, call, error, message):
    with pytest.raises(error, match=message):
        call(planar)


def test_bad_joint_kinds_raise_clear_errors(mixed):
    with pytest.raises(ValueError, match="continuous"):
        k.JointLimitAvoidanceTask("t", mixed, [0])
    # Without a list, the continuous joint is simply not controlled.
    assert k.JointLimitAvoidanceTask("t", mixed).get_dimension() == 2


@pytest.mark.parametrize("path, floating_base, zeroed, setter", [
    (PLANAR_ARM, True, slice(3, 7), "set_target_configuration"),     # base quaternion
    (PLANAR_ARM, True, slice(3, 7), "set_reference_configuration"),
    (MIXED_JOINTS, False, slice(0, 2), "set_target_configuration"),  # continuous cos/sin
])
def test_configurations_that_cannot_be_normalised_are_refused(path, floating_base, zeroed,
                                                              setter):
    model = k.RobotModel(path, floating_base)
    task = k.PostureTask("t", model, list(range(model.nv)))
    q = model.neutral_configuration()
    q[zeroed] = 0.0
    with pytest.raises(ValueError, match="zero quaternion or cos/sin pair"):
        getattr(task, setter)(q)
    # Nothing was stored: the error is still the finite one towards the old target.
    np.testing.assert_array_equal(task.get_error(), np.zeros(model.nv))


@pytest.mark.parametrize("call", [
    lambda m: k.FrameTask("t", m, "tool").set_position_mask(np.ones(2)),
    lambda m: k.FrameTask("t", m, "tool").set_target_pose(np.zeros(3), np.eye(4)),
    lambda m: k.CentroidalMomentumTask("t", m).set_axis_mask(np.ones(3)),
    lambda m: k.FrameTask("t", m, "tool").set_target_position([0.0, 0.0, 0.0]),
])
def test_wrong_shapes_and_types_reject_the_call(planar, call):
    with pytest.raises(TypeError):
        call(planar)


def test_absolute_task_checks_alpha_set_later_at_update(planar):
    task = k.AbsoluteFrameTask("t", planar, "link1", "tool")
    task.set_alpha(-0.5)
    assert task.get_alpha() == -0.5
    with pytest.raises(ValueError, match=r"alpha must lie in \[0, 1\]"):
        task.update(planar)


# --- tasks handed out by native code ----------------------------------------------------


@needs_hooks
def test_native_task_comes_back_as_its_class_and_as_the_same_object(planar):
    hooks.create_native_frame_task("native", planar, "tool")
    try:
        first = hooks.native_task()
        assert type(first) is k.FrameTask
        assert hooks.native_task() is first
        del first
        gc.collect()
        # A new wrapper once the first has gone.
        again = hooks.native_task()
        assert type(again) is k.FrameTask and again.name == "native"
    finally:
        hooks.drop_native_task()
    assert hooks.native_task() is None


@needs_hooks
def test_wrapper_keeps_a_native_task_alive_after_native_code_drops_it(planar):
    hooks.create_native_frame_task("native", planar, "tool")
    task = hooks.native_task()
    hooks.drop_native_task()
    gc.collect()
    task.set_target_position(np.array([1.0, 0.0, 0.0]))
    assert task.get_error().shape == (6,)
