"""Every task's Jacobian against central differences of its error.

The shared convention: J = -de/dq, with q perturbed through RobotModel.integrate
(so a floating base moves along its tangent space). Checked on the 7-DoF Panda
arm and on the floating-base Solo-12, at configurations away from the neutral
one and with targets far enough away that orientation errors are not small
(their rows then differ from the plain angular Jacobian).
"""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import finite_difference_jacobian, random_configuration

pytest_plugins = ["support.task_fixtures"]

# Two frames per robot: a tool frame and another frame for the two-frame tasks.
FRAMES = {"panda": ("panda_hand", "panda_link4"), "solo": ("FL_FOOT", "HR_FOOT")}
SCALAR_JOINTS = {"panda": ["panda_joint2", "panda_joint4", "panda_joint6"],
                 "solo": ["FL_HFE", "HR_KFE", "FR_HAA"]}


def far_target(model, frame, seed):
    """A pose of `frame` at another configuration: a reachable but distant target."""
    q = random_configuration(model, seed)
    model.update_configuration(q)
    pose = model.get_frame_pose(frame)
    return pose.translation.copy(), pose.rotation.copy()


def offset_transform(rpy, xyz):
    transform = np.eye(4)
    transform[:3, :3] = k.rotation_from_rpy(*rpy)
    transform[:3, 3] = xyz
    return transform


def frame_task(task_type):
    def build(model, robot):
        tool, _ = FRAMES[robot]
        task = k.FrameTask("frame", model, tool, task_type)
        position, rotation = far_target(model, tool, 101)
        if task_type != k.TaskType.FRAME_ORIENTATION:
            task.set_target_position(position)
        if task_type != k.TaskType.FRAME_POSITION:
            task.set_target_orientation(rotation)
        return task
    return build


def com_task(model, robot):
    task = k.COMTask("com", model)
    task.set_target_position(np.array([0.3, -0.2, 0.4]))
    return task


def posture_task_all_velocity_rows(model, robot):
    # Every velocity index, so a floating base's rows (difference on SE(3)) count.
    task = k.PostureTask("posture", model, list(range(model.nv)))
    task.set_target_configuration(random_configuration(model, 7))
    task.set_joint_weights(np.linspace(0.5, 2.0, model.nv))
    return task


def joint_task(model, robot):
    name = SCALAR_JOINTS[robot][1]
    return k.JointTask("joint", model, name, 0.7)


def multi_joint_task(model, robot):
    task = k.MultiJointTask("joints", model, SCALAR_JOINTS[robot], np.array([0.3, -0.4, 0.2]))
    task.set_joint_weights(np.array([1.0, 2.0, 0.5]))
    return task


def manipulability_task(task_type):
    def build(model, robot):
        task = k.ManipulabilityTask("manip", model, FRAMES[robot][0], task_type)
        task.set_regularization(1e-2)
        # epsilon 0.5 puts every joint inside the penalty margin.
        task.set_joint_limit_penalty(0.3, 0.5)
        return task
    return build


def joint_limit_avoidance_task(model, robot):
    task = k.JointLimitAvoidanceTask("limits", model)
    # A wide margin so that most joints sit inside a band.
    task.set_activation_margin(1.5)
    return task


def relative_frame_task(model, robot):
    frame_a, frame_b = FRAMES[robot][1], FRAMES[robot][0]
    task = k.RelativeFrameTask("relative", model, frame_a, frame_b)
    task.set_target_pose(np.array([0.1, -0.2, 0.3]), k.rotation_from_rpy(0.4, -0.9, 1.2))
    return task


def absolute_frame_task(model, robot):
    frame_a, frame_b = FRAMES[robot]
    task = k.AbsoluteFrameTask("absolute", model, frame_a, frame_b, 0.3)
    task.set_tcp_offsets(offset_transform((0.2, 0.1, -0.3), (0.05, 0.0, 0.1)),
                         offset_transform((-0.5, 0.3, 0.2), (0.0, -0.08, 0.02)))
    task.set_target_pose(np.array([0.2, 0.1, 0.5]), k.rotation_from_rpy(1.0, 0.5, -2.0))
    return task


TASKS = {
    "frame position": frame_task(k.TaskType.FRAME_POSITION),
    "frame orientation": frame_task(k.TaskType.FRAME_ORIENTATION),
    "frame pose": frame_task(k.TaskType.FRAME_POSE),
    "com": com_task,
    "posture": posture_task_all_velocity_rows,
    "joint": joint_task,
    "multi joint": multi_joint_task,
    "manipulability position": manipulability_task(k.TaskType.FRAME_POSITION),
    "manipulability orientation": manipulability_task(k.TaskType.FRAME_ORIENTATION),
    "manipulability pose": manipulability_task(k.TaskType.FRAME_POSE),
    "joint limit avoidance": joint_limit_avoidance_task,
    "relative frame": relative_frame_task,
    "absolute frame": absolute_frame_task,
}


@pytest.fixture(params=["panda", "solo"])
def robot(request):
    fixture = {"panda": "panda_arm", "solo": "solo12"}[request.param]
    return request.param, request.getfixturevalue(fixture)


@pytest.mark.parametrize("task_name", TASKS)
@pytest.mark.parametrize("seed", [3, 11])
def test_jacobian_matches_finite_differences_of_error(robot, task_name, seed):
    robot_name, model = robot
    task = TASKS[task_name](model, robot_name)
    q = random_configuration(model, seed)
    model.update_configuration(q)
    task.update(model)
    jacobian = task.get_jacobian()
    expected = finite_difference_jacobian(task, model, q)
    assert jacobian.shape == (task.get_dimension(), model.nv)
    assert np.abs(task.get_error()).max() > 1e-3, "the check needs a non-trivial error"
    if isinstance(task, k.ManipulabilityTask):
        # The task moves only its controlled joints (all but a floating base).
        moved = np.arange(model.nv) >= (6 if model.is_floating_base else 0)
        np.testing.assert_array_equal(jacobian[:, ~moved], 0.0)
        jacobian, expected = jacobian[:, moved], expected[:, moved]
    scale = max(1.0, np.abs(expected).max())
    np.testing.assert_allclose(jacobian, expected, rtol=0, atol=2e-6 * scale,
                               err_msg=f"{task_name} on {robot_name}")


def masked_frame_task(model, robot):
    task = frame_task(k.TaskType.FRAME_POSE)(model, robot)
    task.set_position_mask(np.array([1.0, 0.0, 2.0]))   # nonzero selects, 0 drops
    task.set_orientation_mask(np.array([0.0, 1.0, 1.0]))
    return task


def masked_com_task(model, robot):
    task = com_task(model, robot)
    task.set_position_mask(np.array([0.0, 1.0, 1.0]))
    return task


def masked_weighted_posture_task(model, robot):
    task = posture_task_all_velocity_rows(model, robot)
    mask = np.ones(model.nv)
    mask[[1, model.nv - 2]] = 0.0
    task.set_joint_mask(mask)
    return task


def masked_relative_frame_task(model, robot):
    task = relative_frame_task(model, robot)
    task.set_position_mask(np.array([0.0, 1.0, 1.0]))
    task.set_orientation_mask(np.array([1.0, 0.0, 1.0]))
    return task


def masked_absolute_frame_task(model, robot):
    task = absolute_frame_task(model, robot)
    task.set_position_mask(np.array([1.0, 1.0, 0.0]))
    task.set_orientation_mask(np.array([0.0, 1.0, 1.0]))
    return task


MASKED_TASKS = {
    "frame pose": masked_frame_task,
    "com": masked_com_task,
    "posture": masked_weighted_posture_task,
    "multi joint": multi_joint_task,
    "relative frame": masked_relative_frame_task,
    "absolute frame": masked_absolute_frame_task,
}


@pytest.mark.parametrize("task_name", MASKED_TASKS)
def test_masked_tasks_with_excluded_joints_match_finite_differences(robot, task_name):
    """Masks and weights act on error and Jacobian rows alike, so the
    difference quotient still matches; excluded joints get zero columns while
    the others keep the true ones."""
    robot_name, model = robot
    task = MASKED_TASKS[task_name](model, robot_name)
    q = random_configuration(model, 17)
    model.update_configuration(q)
    task.update(model)
    expected = finite_difference_jacobian(task, model, q)
    # Exclude the first and the last joint that the error depends on.
    moving = np.flatnonzero(np.abs(expected).max(axis=0) > 1e-3)
    excluded = [int(moving[0]), int(moving[-1])]
    task.set_excluded_joint_indices(excluded)
    jacobian = task.get_jacobian()
    np.testing.assert_array_equal(jacobian[:, excluded], 0.0)
    kept = np.setdiff1d(np.arange(model.nv), excluded)
    scale = max(1.0, np.abs(expected).max())
    np.testing.assert_allclose(jacobian[:, kept], expected[:, kept], rtol=0, atol=2e-6 * scale,
                               err_msg=f"{task_name} on {robot_name}")


def test_centroidal_momentum_jacobian_is_minus_derivative_of_error_in_velocity(robot):
    """The momentum task is velocity-level: its error is linear in v with
    slope -J."""
    _, model = robot
    task = k.CentroidalMomentumTask("momentum", model)
    task.set_target_momentum(np.array([1.0, -2.0, 0.5, 0.3, 0.1, -0.4]))
    q = random_configuration(model, 5)
    rng = np.random.default_rng(5)
    v = rng.normal(size=model.nv)
    model.update_kinematics(q, v)
    task.update(model)
    jacobian = task.get_jacobian()
    columns = []
    for i in range(model.nv):
        dv = np.zeros(model.nv)
        dv[i] = 1.0
        model.update_kinematics(q, v + dv)
        task.update(model)
        forward = task.get_error()
        model.update_kinematics(q, v - dv)
        task.update(model)
        columns.append(-(forward - task.get_error()) / 2.0)
    np.testing.assert_allclose(jacobian, np.column_stack(columns), atol=1e-9)
    model.update_kinematics(q, np.zeros(model.nv))


@pytest.mark.parametrize("task_name", ["frame pose", "relative frame", "absolute frame",
                                       "posture", "manipulability position"])
def test_pseudo_inverse_step_reduces_error(panda_arm, task_name):
    """The convention the solvers rely on: q (+) pinv(J) e moves towards the target."""
    model = panda_arm
    task = TASKS[task_name](model, "panda")
    q = random_configuration(model, 21)
    model.update_configuration(q)
    task.update(model)
    error = task.get_error()
    step = np.linalg.pinv(task.get_jacobian()) @ error
    model.update_configuration(model.integrate(q, 0.1 * step))
    task.update(model)
    assert np.linalg.norm(task.get_error()) < np.linalg.norm(error)
