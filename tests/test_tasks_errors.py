"""Task errors against hand-computed values on small fixtures, and against
Pinocchio's own Python bindings on a real arm; stored-state views.

Planar arm (joints about z): the tool sits at
    (cos q1 + 0.5 cos(q1 + q2), sin q1 + 0.5 sin(q1 + q2), 0), rotated Rz(q1 + q2),
link1's frame at the origin rotated Rz(q1); moving masses 2 (link1, at 0.5
along it) and 1 (link2, at 0.25 along it). The fixed base's mass is not part
of the centre of mass (Pinocchio leaves the universe body out).
"""

import gc

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import (
    MIXED_JOINTS,
    PANDA_ARM_JOINTS,
    PLANAR_ARM,
    example_robot,
    random_configuration,
)

pytest_plugins = ["support.task_fixtures"]

Q = np.array([0.4, -1.1])


def rz(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def tool_position(q):
    q1, q12 = q[0], q[0] + q[1]
    return np.array([np.cos(q1) + 0.5 * np.cos(q12), np.sin(q1) + 0.5 * np.sin(q12), 0.0])


def tool_jacobian_xy(q):
    q1, q12 = q[0], q[0] + q[1]
    return np.array([[-np.sin(q1) - 0.5 * np.sin(q12), -0.5 * np.sin(q12)],
                     [np.cos(q1) + 0.5 * np.cos(q12), 0.5 * np.cos(q12)]])


def com_position(q):
    q1, q12 = q[0], q[0] + q[1]
    return np.array([2.0 * np.cos(q1) + 0.25 * np.cos(q12),
                     2.0 * np.sin(q1) + 0.25 * np.sin(q12), 0.0]) / 3.0


def at(model, q, task):
    model.update_configuration(q)
    task.update(model)
    return task


# --- frame, centre of mass, posture, joints ----------------------------------------------


def embedded_in_transform(rotation):
    transform = np.eye(4)
    transform[:3, :3] = rotation
    return transform[:3, :3]


@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray, embedded_in_transform,
                                    lambda r: r.astype(np.float32).astype(np.float64)[:, :]])
@pytest.mark.parametrize("setter", ["pose", "orientation"])
def test_rotation_target_reads_the_same_in_any_memory_layout(planar, layout, setter):
    # The rotation is read through its strides: a transposed read of a
    # row-major array would flip the sign of the angle.
    target_angle = 1.0
    task = k.FrameTask("t", planar, "tool")
    rotation = layout(rz(target_angle))
    if setter == "pose":
        task.set_target_pose(tool_position(Q), rotation)
    else:
        task.set_target_orientation(rotation)
    at(planar, Q, task)
    np.testing.assert_allclose(task.get_error()[3:], [0.0, 0.0, target_angle - Q.sum()],
                               atol=1e-6, err_msg=f"{setter} through {layout}")


def test_frame_pose_error_and_jacobian(planar):
    task = k.FrameTask("t", planar, "tool")
    target_position, target_angle = np.array([0.3, 1.2, 0.1]), 1.0
    task.set_target_pose(target_position, rz(target_angle))
    at(planar, Q, task)
    np.testing.assert_allclose(task.current_position, tool_position(Q), atol=1e-12)
    np.testing.assert_allclose(task.current_orientation, rz(Q.sum()), atol=1e-12)
    expected = np.concatenate([target_position - tool_position(Q),
                               [0.0, 0.0, target_angle - Q.sum()]])
    np.testing.assert_allclose(task.get_error(), expected, atol=1e-12)
    jacobian = task.get_jacobian()
    np.testing.assert_allclose(jacobian[:2], tool_jacobian_xy(Q), atol=1e-12)
    # A rotation about the error's own axis: Jlog3 leaves the z row as is.
    np.testing.assert_allclose(jacobian[2:5], 0.0, atol=1e-12)
    np.testing.assert_allclose(jacobian[5], [1.0, 1.0], atol=1e-12)


def test_frame_task_without_target_has_zero_error(planar):
    task = at(planar, Q, k.FrameTask("t", planar, "tool"))
    np.testing.assert_array_equal(task.get_error(), np.zeros(6))
    task.set_target_position(np.array([1.0, 0.0, 0.0]))
    np.testing.assert_array_equal(task.get_error()[3:], 0.0)
    assert task.get_error()[0] != 0.0


@pytest.mark.parametrize("task_type, rows", [
    (k.TaskType.FRAME_POSITION, [0, 1, 2]), (k.TaskType.FRAME_ORIENTATION, [3, 4, 5]),
])
def test_split_frame_tasks_are_the_rows_of_the_pose_task(planar, task_type, rows):
    target = (np.array([0.3, 1.2, 0.1]), rz(1.0))
    pose = at(planar, Q, k.FrameTask("p", planar, "tool"))
    part = at(planar, Q, k.FrameTask("s", planar, "tool", task_type))
    pose.set_target_pose(*target)
    part.set_target_pose(*target)
    np.testing.assert_array_equal(part.get_error(), pose.get_error()[rows])
    np.testing.assert_array_equal(part.get_jacobian(), pose.get_jacobian()[rows])


def test_frame_task_matches_pinocchio_on_the_panda(panda_arm):
    pin = pytest.importorskip("pinocchio")
    full = pin.buildModelFromUrdf(example_robot("panda_description/urdf/panda.urdf"))
    locked = [full.getJointId(n) for n in full.names[1:] if n not in PANDA_ARM_JOINTS]
    reduced = pin.buildReducedModel(full, locked, pin.neutral(full))
    data = reduced.createData()
    q = random_configuration(panda_arm, 17)
    target = k.rotation_from_rpy(0.3, -0.2, 2.0)
    task = at(panda_arm, q, k.FrameTask("t", panda_arm, "panda_hand"))
    task.set_target_pose(np.array([0.3, 0.2, 0.6]), target)
    pin.framesForwardKinematics(reduced, data, q)
    pose = data.oMf[reduced.getFrameId("panda_hand")]
    np.testing.assert_allclose(task.current_position, pose.translation, atol=1e-12)
    np.testing.assert_allclose(task.current_orientation, pose.rotation, atol=1e-12)
    np.testing.assert_allclose(task.get_error()[3:], pin.log3(target @ pose.rotation.T),
                               atol=1e-12)
    com = at(panda_arm, q, k.COMTask("c", panda_arm))
    np.testing.assert_allclose(com.current_position, pin.centerOfMass(reduced, data, q),
                               atol=1e-12)


def test_com_error_and_mask(planar):
    task = k.COMTask("t", planar)
    # The target starts at the centre of mass the model had (neutral: q = 0).
    np.testing.assert_allclose(task.get_error(), 0.0)
    at(planar, Q, task)
    np.testing.assert_allclose(task.current_position, com_position(Q), atol=1e-12)
    np.testing.assert_allclose(task.get_error(), com_position(np.zeros(2)) - com_position(Q),
                               atol=1e-12)
    task.set_position_mask(np.array([0.0, 1.0, 1.0]))
    assert task.get_error()[0] == 0.0
    np.testing.assert_array_equal(task.get_jacobian()[0], 0.0)


def test_centroidal_momentum_matches_pinocchio(planar):
    pin = pytest.importorskip("pinocchio")
    model = pin.buildModelFromUrdf(PLANAR_ARM)
    data = model.createData()
    v = np.array([0.7, -1.3])
    planar.update_kinematics(Q, v)
    task = k.CentroidalMomentumTask("t", planar)
    target = np.array([0.5, 0.0, 0.0, 0.0, 0.0, -0.2])
    task.set_target_momentum(target)
    pin.computeCentroidalMomentum(model, data, Q, v)
    np.testing.assert_allclose(task.get_error(), target - data.hg.vector, atol=1e-12)
    np.testing.assert_allclose(task.get_jacobian(), pin.computeCentroidalMap(model, data, Q),
                               atol=1e-12)
    task.set_axis_mask(np.array([1.0, 0.0, 0.0, 0.0, 0.0, 2.0]))
    np.testing.assert_array_equal(task.get_error()[1:5], 0.0)
    assert task.get_error()[5] == pytest.approx(target[5] - data.hg.angular[2])


def test_posture_error_rows_masks_and_weights(planar):
    task = k.PostureTask("t", planar)
    target = np.array([1.0, 0.5])
    task.set_target_configuration(target)
    at(planar, Q, task)
    np.testing.assert_allclose(task.get_error(), target - Q, atol=1e-12)
    np.testing.assert_allclose(task.get_jacobian(), np.eye(2), atol=1e-12)
    task.set_joint_weights(np.array([2.0, 3.0]))
    task.set_joint_mask(np.array([0.0, 1.0]))
    np.testing.assert_allclose(task.get_error(), [0.0, 3.0 * (target[1] - Q[1])], atol=1e-12)
    np.testing.assert_allclose(task.get_jacobian(), np.diag([0.0, 3.0]), atol=1e-12)
    task.set_joint_mask(np.ones(3))
    with pytest.raises(ValueError, match="joint mask has 3 entries, expected 2"):
        task.get_error()


def test_posture_reference_and_controlled_joints(planar):
    task = k.PostureTask("t", planar, [1])
    at(planar, Q, task)
    task.set_target_configuration(np.array([1.0, 0.5]))
    task.set_reference_configuration(np.array([1.0, -0.5]))
    # Only the controlled joint's row, towards the reference.
    np.testing.assert_allclose(task.get_error(), [0.0, -0.5 - Q[1]], atol=1e-12)
    task.set_controlled_joint_targets(np.array([0.25]))
    np.testing.assert_allclose(task.get_error(), [0.0, 0.25 - Q[1]], atol=1e-12)
    task.set_controlled_joint_weights(np.array([4.0]))
    np.testing.assert_allclose(task.get_error(), [0.0, 4.0 * (0.25 - Q[1])], atol=1e-12)
    task.set_controlled_joint_indices([0, 1])
    np.testing.assert_allclose(task.get_error(), [1.0 - Q[0], 4.0 * (0.25 - Q[1])], atol=1e-12)


@pytest.mark.parametrize(
    "path, floating, controlled",
    [(PLANAR_ARM, False, []), (PLANAR_ARM, False, [1]), (MIXED_JOINTS, False, []),
     (MIXED_JOINTS, False, [0, 2]), (PLANAR_ARM, True, [])],
)
def test_posture_rows_are_pinocchios_difference_and_its_derivative(path, floating, controlled):
    # Vector-space joints (the planar arm) and others (a continuous joint, a
    # floating base) take different paths; masks and weights scale the rows.
    pin = pytest.importorskip("pinocchio")
    model = k.RobotModel(path, floating)
    pm = pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer()) if floating else \
        pin.buildModelFromUrdf(path)
    rng = np.random.default_rng(len(controlled) + 2 * floating)
    q = model.integrate(model.neutral_configuration(), rng.uniform(-0.4, 0.4, model.nv))
    target = model.integrate(q, rng.uniform(-0.8, 0.8, model.nv))
    task = k.PostureTask("t", model, controlled)
    task.set_target_configuration(target)
    weights = rng.uniform(0.5, 2.0, model.nv)
    mask = (np.arange(model.nv) != 0).astype(float)
    task.set_joint_weights(weights)
    task.set_joint_mask(mask)
    at(model, q, task)
    rows = controlled or list(range(6 if floating else 0, model.nv))
    scale = np.zeros(model.nv)
    scale[rows] = weights[rows] * mask[rows]
    np.testing.assert_allclose(task.get_error(), scale * pin.difference(pm, q, target), atol=1e-12)
    derivative = pin.dDifference(pm, q, target, pin.ARG0)
    np.testing.assert_allclose(task.get_jacobian(), -np.diag(scale) @ derivative, atol=1e-12)


def test_posture_leaves_a_floating_base_alone_by_default():
    model = k.RobotModel(PLANAR_ARM, True)
    task = k.PostureTask("t", model)
    target = model.integrate(model.neutral_configuration(), np.arange(1.0, 9.0) / 10)
    task.set_target_configuration(target)
    error = task.get_error()
    np.testing.assert_array_equal(error[:6], 0.0)
    np.testing.assert_allclose(error[6:], [0.7, 0.8], atol=1e-12)


def test_joint_tasks_on_mixed_joints(mixed):
    q = mixed.neutral_configuration()
    q[:2] = np.cos(3.0), np.sin(3.0)   # continuous joint at 3.0 rad
    q[2], q[3] = 0.2, -0.4             # slide, wrist
    mixed.update_configuration(q)
    spin = k.JointTask("t", mixed, "spin", -3.0)
    # -3.0 - 3.0 wraps to 2 pi - 6.
    np.testing.assert_allclose(spin.get_error(), [2.0 * np.pi - 6.0], atol=1e-12)
    np.testing.assert_array_equal(spin.get_jacobian(), [[1.0, 0.0, 0.0]])
    slide = k.JointTask("t", mixed, 1, 0.45)
    np.testing.assert_allclose(slide.get_error(), [0.25], atol=1e-12)
    joints = k.MultiJointTask("t", mixed, ["wrist", "slide"], np.array([0.1, 0.3]))
    np.testing.assert_allclose(joints.get_error(), [0.5, 0.1], atol=1e-12)
    np.testing.assert_array_equal(joints.get_jacobian(), [[0, 0, 1], [0, 1, 0]])
    joints.set_target_value(1, 0.0)
    joints.set_joint_weights(np.array([2.0, 1.0]))
    np.testing.assert_allclose(joints.get_error(), [1.0, -0.2], atol=1e-12)
    np.testing.assert_array_equal(joints.get_jacobian(), [[0, 0, 2], [0, 1, 0]])


def test_joint_limit_avoidance_bands(mixed):
    q = mixed.neutral_configuration()
    q[2], q[3] = 0.05, 1.45            # slide in [0, 0.5], wrist in [-1.5, 1.5]
    mixed.update_configuration(q)
    task = k.JointLimitAvoidanceTask("t", mixed)
    task.set_activation_margin(0.1)
    task.update(mixed)
    # e = (d_lower^2 - d_upper^2) / margin, J = 2 (d_lower + d_upper) / margin.
    np.testing.assert_allclose(task.get_error(), [0.025, -0.025], atol=1e-12)
    np.testing.assert_allclose(task.get_jacobian(), [[0, 1, 0], [0, 0, 1]], atol=1e-12)
    q[2], q[3] = 0.25, 0.0
    mixed.update_configuration(q)
    task.update(mixed)
    np.testing.assert_array_equal(task.get_error(), [0.0, 0.0])
    np.testing.assert_array_equal(task.get_jacobian(), np.zeros((2, 3)))
    task.set_controlled_joint_indices([2])
    assert task.get_dimension() == 1 and task.controlled_joint_indices == [2]


def test_manipulability_score_against_hand_jacobian(planar):
    task = at(planar, Q, k.ManipulabilityTask("t", planar, "tool"))
    epsilon = task.regularization
    jacobian = np.zeros((3, 2))
    jacobian[:2] = tool_jacobian_xy(Q)
    expected = 0.5 * np.log(np.linalg.det(jacobian @ jacobian.T + epsilon * np.eye(3)))
    assert task.score == pytest.approx(expected, abs=1e-12)
    np.testing.assert_allclose(task.get_error(), [np.exp(-expected)])
    # Moving the elbow towards 90 degrees raises the score (det J = 0.5 sin q2).
    gradient = task.get_jacobian()[0] / task.get_error()[0]
    assert gradient[1] < 0.0 and abs(gradient[0]) < 1e-9


def test_manipulability_penalty_uses_the_joint_limit_cost(planar):
    task = at(planar, Q, k.ManipulabilityTask("t", planar, "tool"))
    plain = task.score
    task.set_joint_limit_penalty(0.5, 0.5)
    task.update(planar)
    cost = k.joint_limit_distance(Q, np.array([-2.5, -3.0]), np.array([2.5, 3.0]), 0.5)[1]
    assert task.score == pytest.approx(plain - 0.5 * cost, abs=1e-12)
    task.set_controlled_joint_indices([1])
    task.update(planar)
    np.testing.assert_array_equal(task.get_jacobian()[0, 0], 0.0)
    assert task.controlled_joint_indices == [1]


# --- relative and absolute frames ---------------------------------------------------------


def test_relative_frame_of_tool_seen_from_link1(planar):
    task = at(planar, Q, k.RelativeFrameTask("t", planar, "link1", "tool"))
    assert (task.frame_a, task.frame_b) == ("link1", "tool")
    expected = np.array([1.0 + 0.5 * np.cos(Q[1]), 0.5 * np.sin(Q[1]), 0.0])
    np.testing.assert_allclose(task.current_position, expected, atol=1e-12)
    np.testing.assert_allclose(task.current_orientation, rz(Q[1]), atol=1e-12)
    np.testing.assert_array_equal(task.get_error(), np.zeros(6))
    task.set_target_pose(np.array([1.5, 0.0, 0.0]), np.eye(3))
    np.testing.assert_allclose(task.get_error(),
                               np.concatenate([[1.5, 0, 0] - expected, [0, 0, -Q[1]]]),
                               atol=1e-12)
    # The shoulder moves both frames alike.
    np.testing.assert_allclose(task.get_jacobian()[:, 0], 0.0, atol=1e-12)
    task.capture_current_as_target()
    np.testing.assert_allclose(task.get_error(), 0.0, atol=1e-12)


def test_absolute_frame_is_the_weighted_middle(planar):
    task = at(planar, Q, k.AbsoluteFrameTask("t", planar, "link1", "tool", 0.5))
    np.testing.assert_allclose(task.current_position, 0.5 * tool_position(Q), atol=1e-12)
    np.testing.assert_allclose(task.current_orientation, rz(Q[0] + 0.5 * Q[1]), atol=1e-12)
    task.set_alpha(1.0)
    task.update(planar)
    np.testing.assert_allclose(task.current_position, tool_position(Q), atol=1e-12)
    np.testing.assert_allclose(task.current_orientation, rz(Q.sum()), atol=1e-12)


def test_absolute_frame_tcp_offsets_and_object_centre(planar):
    task = at(planar, Q, k.AbsoluteFrameTask("t", planar, "link1", "tool", 0.0))
    offset = np.eye(4)
    offset[:3, 3] = [0.2, 0.0, 0.0]
    task.set_tcp_offsets(offset, np.eye(4))
    task.update(planar)
    np.testing.assert_allclose(task.current_position, rz(Q[0]) @ [0.2, 0.0, 0.0], atol=1e-12)
    centre = np.eye(4)
    centre[:3, :3] = rz(0.3)
    centre[:3, 3] = [0.4, 0.6, 0.1]
    task.set_object_center_frame(centre)
    for alpha in (0.0, 0.3, 1.0):
        task.set_alpha(alpha)
        task.update(planar)
        np.testing.assert_allclose(task.current_position, centre[:3, 3], atol=1e-12)
        np.testing.assert_allclose(task.current_orientation, centre[:3, :3], atol=1e-12)
    with pytest.raises(ValueError, match="homogeneous"):
        task.set_tcp_offsets(2 * np.eye(4), np.eye(4))


def test_grasp_calibration_maps_arm_targets_and_measures_divergence(planar):
    task = at(planar, Q, k.AbsoluteFrameTask("t", planar, "link1", "tool"))
    assert task.grasp_offsets_calibrated is False
    with pytest.raises(RuntimeError, match="not calibrated"):
        task.set_target_from_arm_targets(np.eye(4), np.eye(4))
    left, right = np.eye(4), np.eye(4)
    left[:3, 3], right[:3, 3] = [0.0, 0.5, 0.0], [0.0, -0.5, 0.0]
    task.calibrate_grasp_offsets(left, right)
    assert task.grasp_offsets_calibrated is True
    diagnostic = task.get_grasp_divergence()
    assert (diagnostic.linear_m, diagnostic.angular_rad) == (0.0, 0.0)

    # Both arms moved by the same rigid motion: one object pose, no divergence.
    motion = np.eye(4)
    motion[:3, :3] = rz(0.5)
    motion[:3, 3] = [0.1, 0.2, 0.3]
    task.set_target_from_arm_targets(motion @ left, motion @ right)
    assert diagnostic.linear_m == pytest.approx(0.0, abs=1e-12)
    assert diagnostic.angular_rad == pytest.approx(0.0, abs=1e-12)
    task.update(planar)
    current = np.eye(4)
    current[:3, :3], current[:3, 3] = task.current_orientation, task.current_position
    expected = motion @ current
    error = task.get_error()
    np.testing.assert_allclose(error[:3], expected[:3, 3] - task.current_position, atol=1e-12)

    # The right arm's target 5 cm off and turned: the diagnostic, read again,
    # shows the new values.
    shifted = motion @ right
    shifted[:3, 3] += [0.0, 0.0, 0.05]
    shifted[:3, :3] = shifted[:3, :3] @ rz(0.2)
    task.set_target_from_arm_targets(motion @ left, shifted)
    assert diagnostic.linear_m > 0.04
    assert diagnostic.angular_rad == pytest.approx(0.2, abs=1e-12)


def test_grasp_divergence_keeps_its_task_alive(planar):
    task = k.AbsoluteFrameTask("t", planar, "link1", "tool")
    task.calibrate_grasp_offsets(np.eye(4), np.eye(4))
    diagnostic = task.get_grasp_divergence()
    del task
    gc.collect()
    assert diagnostic.linear_m == 0.0
    with pytest.raises(AttributeError):
        diagnostic.linear_m = 1.0
    with pytest.raises(TypeError):
        k.GraspDivergenceDiagnostic()


# --- views of stored state ---------------------------------------------------------------


@pytest.mark.parametrize("build, name, shape", [
    (lambda m: k.FrameTask("t", m, "tool"), "current_position", (3,)),
    (lambda m: k.FrameTask("t", m, "tool"), "current_orientation", (3, 3)),
    (lambda m: k.COMTask("t", m), "current_position", (3,)),
    (lambda m: k.RelativeFrameTask("t", m, "link1", "tool"), "current_position", (3,)),
    (lambda m: k.RelativeFrameTask("t", m, "link1", "tool"), "current_orientation", (3, 3)),
    (lambda m: k.AbsoluteFrameTask("t", m, "link1", "tool"), "current_position", (3,)),
    (lambda m: k.AbsoluteFrameTask("t", m, "link1", "tool"), "current_orientation", (3, 3)),
])
def test_current_state_properties_are_live_views(planar, build, name, shape):
    task = build(planar)
    view = getattr(task, name)
    assert view.shape == shape and view.dtype == np.float64
    if view.ndim == 2:
        assert view.flags.f_contiguous
    before = view.copy()
    at(planar, Q, task)
    assert not np.allclose(view, before)
    np.testing.assert_array_equal(view, getattr(task, name))
    view[...] = 0.0
    np.testing.assert_array_equal(getattr(task, name), 0.0)
    del task
    gc.collect()
    assert view.sum() == 0.0   # the view keeps its task alive


def test_momentum_views_write_through(planar):
    task = k.CentroidalMomentumTask("t", planar)
    target, mask = task.target_momentum, task.axis_mask
    np.testing.assert_array_equal(target, np.zeros(6))
    np.testing.assert_array_equal(mask, np.ones(6))
    target[5] = 2.0
    mask[0] = 0.0
    assert task.get_error()[5] == pytest.approx(2.0)
    np.testing.assert_array_equal(task.get_jacobian()[0], 0.0)


def test_multi_joint_target_values_view_stays_valid(mixed):
    task = k.MultiJointTask("t", mixed, [1, 2], np.array([0.1, 0.2]))
    view = task.target_values
    view[0] = 0.4
    np.testing.assert_allclose(task.get_error(), [0.4, 0.2])
    # Values of another length are refused, so the view never outlives its storage.
    with pytest.raises(ValueError):
        task.set_target_values(np.zeros(3))
    task.set_target_values(np.array([0.3, 0.0]))
    np.testing.assert_array_equal(view, [0.3, 0.0])


def test_tasks_on_a_frame_of_the_fixed_base(planar):
    """A frame welded to the world never moves: zero Jacobians, and the
    manipulability is that of an empty Jacobian."""
    manipulability = at(planar, Q, k.ManipulabilityTask("t", planar, "base_link"))
    assert manipulability.score == pytest.approx(1.5 * np.log(manipulability.regularization))
    np.testing.assert_array_equal(manipulability.get_jacobian(), np.zeros((1, 2)))
    frame = at(planar, Q, k.FrameTask("t", planar, "base_link"))
    np.testing.assert_array_equal(frame.get_jacobian(), np.zeros((6, 2)))
