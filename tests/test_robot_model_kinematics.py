import numpy as np
import pinocchio as pin
import pytest
from conftest import MIXED_JOINTS, PLANAR_ARM, random_configuration
from kivarno import _kivarno_impl as k

L1, L2 = 1.0, 0.5
FRAMES = {
    "WORLD": (k.ReferenceFrame.WORLD, pin.WORLD),
    "LOCAL": (k.ReferenceFrame.LOCAL, pin.LOCAL),
    "LOCAL_WORLD_ALIGNED": (k.ReferenceFrame.LOCAL_WORLD_ALIGNED, pin.LOCAL_WORLD_ALIGNED),
}


def planar_tip(q):
    return np.array([L1 * np.cos(q[0]) + L2 * np.cos(q[0] + q[1]),
                     L1 * np.sin(q[0]) + L2 * np.sin(q[0] + q[1]), 0.0])


def frame_position(model, q, frame):
    model.update_configuration(q)
    return model.get_frame_pose(frame).translation


def numeric_jacobian(model, q, f, step=1e-6):
    """Central differences of f(q) along each tangent direction (nq != nv safe)."""
    columns = []
    for i in range(model.nv):
        dv = np.zeros(model.nv)
        dv[i] = step
        plus = f(model.integrate(q, dv))
        minus = f(model.integrate(q, -dv))
        columns.append((plus - minus) / (2 * step))
    return np.column_stack(columns)


@pytest.mark.parametrize("q", [[0.0, 0.0], [0.3, -0.7], [np.pi / 2, np.pi / 2], [-2.0, 2.9]])
def test_planar_arm_tool_pose_is_analytic(q):
    model = k.RobotModel(PLANAR_ARM)
    model.update_configuration(np.array(q))
    pose = model.get_frame_pose("tool")
    np.testing.assert_allclose(pose.translation, planar_tip(q), atol=1e-12)
    angle = q[0] + q[1]
    np.testing.assert_allclose(pose.rotation, pin.rpy.rpyToMatrix(0, 0, angle), atol=1e-12)


def test_planar_arm_jacobian_is_analytic():
    model = k.RobotModel(PLANAR_ARM)
    q = np.array([0.4, 0.9])
    model.update_configuration(q)
    s1, c1 = np.sin(q[0]), np.cos(q[0])
    s12, c12 = np.sin(q.sum()), np.cos(q.sum())
    expected = np.zeros((6, 2))
    expected[0] = [-L1 * s1 - L2 * s12, -L2 * s12]
    expected[1] = [L1 * c1 + L2 * c12, L2 * c12]
    expected[5] = [1.0, 1.0]
    np.testing.assert_allclose(model.get_frame_jacobian("tool"), expected, atol=1e-12)


@pytest.mark.parametrize("frame", ["tip", "carriage", "hand"])
def test_jacobian_linear_rows_are_the_derivative_of_the_position(frame, rng):
    # Continuous and prismatic joints: nq = 4 != nv = 3.
    model = k.RobotModel(MIXED_JOINTS)
    q = model.integrate(model.neutral_configuration(), rng.normal(size=3))
    numeric = numeric_jacobian(model, q, lambda x: frame_position(model, x, frame))
    model.update_configuration(q)
    jacobian = model.get_frame_jacobian(frame, k.ReferenceFrame.LOCAL_WORLD_ALIGNED)
    np.testing.assert_allclose(jacobian[:3], numeric, atol=1e-7)


def test_jacobian_angular_rows_match_rotation_finite_differences(rng):
    model = k.RobotModel(MIXED_JOINTS)
    q = model.integrate(model.neutral_configuration(), rng.normal(size=3))
    model.update_configuration(q)
    rotation = model.get_frame_pose("tip").rotation
    jacobian = model.get_frame_jacobian("tip", k.ReferenceFrame.WORLD)

    def world_rotation_change(x):
        model.update_configuration(x)
        return pin.log3(model.get_frame_pose("tip").rotation @ rotation.T)

    numeric = numeric_jacobian(model, q, world_rotation_change)
    np.testing.assert_allclose(jacobian[3:], numeric, atol=1e-7)


@pytest.mark.parametrize("reference", sorted(FRAMES))
def test_frame_pose_and_jacobian_match_pinocchio(real_robot, reference, rng):
    ours, theirs = FRAMES[reference]
    model, pin_model, pin_data = real_robot.model, real_robot.pin_model, real_robot.pin_data
    for _ in range(2):
        q = random_configuration(pin_model, rng)
        model.update_configuration(q)
        pin.computeJointJacobians(pin_model, pin_data, q)
        pin.updateFramePlacements(pin_model, pin_data)
        for name in [pin_model.frames[-1].name, pin_model.frames[len(pin_model.frames) // 2].name]:
            frame_id = pin_model.getFrameId(name)
            np.testing.assert_allclose(
                model.get_frame_pose(name).homogeneous(), pin_data.oMf[frame_id].homogeneous,
                atol=1e-10, err_msg=name)
            np.testing.assert_allclose(
                model.get_frame_jacobian(name, ours),
                pin.getFrameJacobian(pin_model, pin_data, frame_id, theirs),
                atol=1e-10, err_msg=name)


def test_default_reference_frame_is_local_world_aligned(panda, rng):
    model = panda.model
    model.update_configuration(random_configuration(panda.pin_model, rng))
    np.testing.assert_array_equal(
        model.get_frame_jacobian("panda_hand"),
        model.get_frame_jacobian("panda_hand", k.ReferenceFrame.LOCAL_WORLD_ALIGNED))
    np.testing.assert_array_equal(
        model.get_frame_jacobian(frame_name="panda_hand"),
        model.get_frame_jacobian("panda_hand", reference_frame=k.ReferenceFrame.LOCAL_WORLD_ALIGNED))


@pytest.mark.parametrize("robot", ["panda", "talos"])
def test_jacobian_has_six_rows_nv_columns_in_fortran_order(robot, request):
    # 6 x 9 is copied out, 6 x 38 hands its buffer over; both stay column-major.
    pair = request.getfixturevalue(robot)
    pair.model.update_configuration(pin.neutral(pair.pin_model))
    jacobian = pair.model.get_frame_jacobian(pair.pin_model.frames[-1].name)
    assert jacobian.shape == (6, pair.model.nv)
    assert jacobian.flags.f_contiguous and jacobian.dtype == np.float64


def test_frame_lookups():
    model = k.RobotModel(PLANAR_ARM)
    assert model.get_frame_names() == [
        "universe", "base_link", "shoulder", "link1", "elbow", "link2", "tool_joint", "tool"]
    assert model.has_frame("tool") and not model.has_frame("Tool")
    with pytest.raises(TypeError):
        model.has_frame(b"tool")


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.get_frame_pose("nowhere"),
        lambda m: m.get_frame_jacobian("nowhere"),
        lambda m: m.get_frame_jacobian("nowhere", k.ReferenceFrame.WORLD),
    ],
)
def test_unknown_frame_raises_value_error_naming_it(call):
    with pytest.raises(ValueError, match="unknown frame 'nowhere'"):
        call(k.RobotModel(PLANAR_ARM))


def test_reference_frame_must_be_a_member():
    model = k.RobotModel(PLANAR_ARM)
    np.testing.assert_array_equal(model.get_frame_jacobian("tool", 0),
                                  model.get_frame_jacobian("tool", k.ReferenceFrame.WORLD))
    for bad in [7, "WORLD", 1.0]:
        with pytest.raises(TypeError):
            model.get_frame_jacobian("tool", bad)


# --- Centre of mass and centroidal quantities ---------------------------------------


def test_planar_arm_mass_and_com_are_analytic():
    model = k.RobotModel(PLANAR_ARM)
    q = np.array([0.3, 0.6])
    v = np.array([0.5, -1.0])
    model.update_kinematics(q, v)
    # The fixed base link does not move and does not count (Pinocchio's convention).
    assert model.get_total_mass() == pytest.approx(3.0)
    c1 = 0.5 * np.array([np.cos(q[0]), np.sin(q[0]), 0])
    c2 = np.array([np.cos(q[0]), np.sin(q[0]), 0]) + 0.25 * np.array(
        [np.cos(q.sum()), np.sin(q.sum()), 0])
    np.testing.assert_allclose(model.get_com_position(), (2.0 * c1 + 1.0 * c2) / 3.0, atol=1e-12)
    np.testing.assert_allclose(model.get_com_velocity(), model.get_com_jacobian() @ v, atol=1e-12)


def test_com_jacobian_matches_finite_differences(rng):
    model = k.RobotModel(MIXED_JOINTS)
    q = model.integrate(model.neutral_configuration(), rng.normal(size=3))

    def com(x):
        model.update_configuration(x)
        return model.get_com_position()

    numeric = numeric_jacobian(model, q, com)
    model.update_configuration(q)
    jacobian = model.get_com_jacobian()
    assert jacobian.shape == (3, 3)
    np.testing.assert_allclose(jacobian, numeric, atol=1e-7)


def test_com_follows_every_update_read_or_skipped(real_robot, rng):
    """The centre of mass is computed when first read after an update: a read
    after several updates, moving or at rest, is that of the last one."""
    model, pin_model, pin_data = real_robot.model, real_robot.pin_model, real_robot.pin_data
    for step in range(8):
        q = random_configuration(pin_model, rng)
        v = rng.normal(size=pin_model.nv) if step % 3 else np.zeros(pin_model.nv)
        model.update_kinematics(q, v)
        if step % 2 == 0:
            continue  # left unread: the next update must not keep this one
        com = pin.centerOfMass(pin_model, pin_data, q, v).copy()
        com_velocity = pin_data.vcom[0].copy()
        np.testing.assert_allclose(model.get_com_jacobian(),
                                   pin.jacobianCenterOfMass(pin_model, pin_data, q), atol=1e-10)
        np.testing.assert_allclose(model.get_com_position(), com, atol=1e-10)
        np.testing.assert_allclose(model.get_com_velocity(), com_velocity, atol=1e-10)


def test_com_and_centroidal_quantities_match_pinocchio(real_robot, rng):
    model, pin_model, pin_data = real_robot.model, real_robot.pin_model, real_robot.pin_data
    q = random_configuration(pin_model, rng)
    v = rng.normal(size=pin_model.nv)
    model.update_kinematics(q, v)

    np.testing.assert_allclose(model.get_com_position(), pin.centerOfMass(pin_model, pin_data, q, v), atol=1e-10)
    np.testing.assert_allclose(model.get_com_velocity(), pin_data.vcom[0], atol=1e-10)
    np.testing.assert_allclose(model.get_com_jacobian(), pin.jacobianCenterOfMass(pin_model, pin_data, q), atol=1e-10)
    assert model.get_total_mass() == pytest.approx(pin.computeTotalMass(pin_model))

    ag = pin.computeCentroidalMap(pin_model, pin_data, q)
    momentum = pin.computeCentroidalMomentum(pin_model, pin_data, q, v)
    pin.computeCentroidalMapTimeVariation(pin_model, pin_data, q, v)
    dag = pin_data.dAg.copy()
    np.testing.assert_allclose(model.get_centroidal_momentum_matrix(), ag, atol=1e-10)
    np.testing.assert_allclose(model.get_centroidal_momentum(), momentum.vector, atol=1e-10)
    np.testing.assert_allclose(model.get_centroidal_momentum_matrix_time_variation(), dag, atol=1e-10)
    np.testing.assert_allclose(model.get_centroidal_momentum_matrix_bias(), dag @ v, atol=1e-10)

    np.testing.assert_allclose(model.compute_centroidal_momentum_matrix(q, v), ag, atol=1e-10)
    np.testing.assert_allclose(model.compute_centroidal_momentum(q, v), momentum.vector, atol=1e-10)
    np.testing.assert_allclose(model.compute_centroidal_momentum_matrix_time_variation(q, v), dag, atol=1e-10)
    np.testing.assert_allclose(model.compute_centroidal_momentum_matrix_bias(q, v), dag @ v, atol=1e-10)


def test_centroidal_momentum_rows_are_linear_then_angular():
    # Linear momentum of the whole robot is m * vcom.
    model = k.RobotModel(PLANAR_ARM)
    model.update_kinematics(np.array([0.2, 0.4]), np.array([1.0, 0.5]))
    momentum = model.get_centroidal_momentum()
    np.testing.assert_allclose(momentum[:3], 3.0 * model.get_com_velocity(), atol=1e-12)
    # Planar motion about z: only the z angular component is non-zero.
    np.testing.assert_allclose(momentum[3:5], 0.0, atol=1e-12)
    assert abs(momentum[5]) > 0.1


def test_centroidal_momentum_matrix_without_velocity_uses_zero_velocity(talos, rng):
    q = random_configuration(talos.pin_model, rng)
    np.testing.assert_array_equal(
        talos.model.compute_centroidal_momentum_matrix(q),
        talos.model.compute_centroidal_momentum_matrix(q, np.zeros(talos.model.nv)))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.compute_centroidal_momentum_matrix(np.zeros(3)), "q must have size nq"),
        (lambda m: m.compute_centroidal_momentum_matrix(np.zeros(2), np.zeros(3)), "v must have size nv"),
        (lambda m: m.compute_centroidal_momentum(np.zeros(2), np.zeros(0)), "v must have size nv"),
        (lambda m: m.compute_centroidal_momentum_matrix_time_variation(np.zeros(1), np.zeros(2)), "q must have size nq"),
        (lambda m: m.compute_centroidal_momentum_matrix_bias(np.zeros(2), np.zeros(9)), "v must have size nv"),
        (lambda m: m.compute_centroidal_momentum_matrix(np.array([np.nan, 0.0])), "q must hold finite"),
        (lambda m: m.compute_centroidal_momentum_matrix(np.zeros(2), np.array([np.inf, 0.0])), "v must hold finite"),
        (lambda m: m.compute_centroidal_momentum(np.zeros(2), np.array([0.0, np.nan])), "v must hold finite"),
        (lambda m: m.compute_centroidal_momentum_matrix_bias(np.array([np.nan, 0.0]), np.zeros(2)), "q must hold finite"),
    ],
)
def test_centroidal_computations_check_sizes_and_values(call, message):
    with pytest.raises(ValueError, match=message):
        call(k.RobotModel(PLANAR_ARM))


def test_const_queries_leave_the_current_state_alone(talos, rng):
    model = talos.model
    q = random_configuration(talos.pin_model, rng)
    v = rng.normal(size=model.nv)
    model.update_kinematics(q, v)
    frame = "gripper_left_joint" if model.has_frame("gripper_left_joint") else model.get_frame_names()[-1]
    pose = model.get_frame_pose(frame).homogeneous()
    jacobian = model.get_frame_jacobian(frame)
    com = model.get_com_position()
    distances = model.compute_collision_distances()

    other_q = random_configuration(talos.pin_model, rng)
    other_v = rng.normal(size=model.nv)
    model.compute_centroidal_momentum_matrix_time_variation(other_q, other_v)
    model.compute_centroidal_momentum(other_q, other_v)
    model.compute_mass_matrix(other_q)
    model.rnea(other_q, other_v, other_v)
    model.compute_coriolis(other_q, other_v)
    model.compute_generalized_gravity(other_q)
    model.get_com_jacobian()
    model.get_centroidal_momentum_matrix()
    model.integrate(other_q, other_v)

    np.testing.assert_array_equal(model.get_current_configuration(), q)
    np.testing.assert_array_equal(model.get_current_velocity(), v)
    np.testing.assert_array_equal(model.get_frame_pose(frame).homogeneous(), pose)
    np.testing.assert_array_equal(model.get_frame_jacobian(frame), jacobian)
    np.testing.assert_array_equal(model.get_com_position(), com)
    # Mesh distances agree to coal's tolerance: it warm-starts from the previous query.
    np.testing.assert_allclose(model.compute_collision_distances(), distances, rtol=1e-5, atol=1e-6)


def test_model_without_velocity_variables_answers_with_empty_arrays():
    # Every joint locked: nothing moves, and nothing may read past empty tables.
    model = k.RobotModel(PLANAR_ARM, [])
    empty = np.zeros(0)
    model.update_kinematics(empty, empty)
    assert (model.nq, model.nv) == (0, 0)
    assert model.get_frame_jacobian("tool").shape == (6, 0)
    assert model.get_frame_jacobian("universe", k.ReferenceFrame.LOCAL).shape == (6, 0)
    np.testing.assert_allclose(model.get_frame_pose("tool").translation, [1.5, 0.0, 0.0])
    assert model.get_com_jacobian().shape == (3, 0)
    assert model.get_centroidal_momentum_matrix().shape == (6, 0)
    assert model.compute_mass_matrix(empty).shape == (0, 0)
    assert model.rnea(empty, empty, empty).shape == (0,)
    assert model.random_configuration().shape == (0,)


def test_frames_on_the_fixed_base_have_zero_jacobians(real_robot):
    model = real_robot.model
    model.update_configuration(pin.neutral(real_robot.pin_model))
    fixed = [f.name for f in real_robot.pin_model.frames if f.parentJoint == 0]
    for name in fixed:
        for reference, _ in FRAMES.values():
            np.testing.assert_array_equal(model.get_frame_jacobian(name, reference), 0.0)


def test_velocity_quantities_follow_an_update_to_rest(talos, rng):
    # A model that moved and then stops reads no velocity from the earlier update.
    model, pin_model = talos.model, talos.pin_model
    q = random_configuration(pin_model, rng)
    model.update_kinematics(q, rng.normal(size=pin_model.nv))
    assert np.linalg.norm(model.get_com_velocity()) > 1e-3
    model.update_kinematics(q, np.zeros(pin_model.nv))
    np.testing.assert_array_equal(model.get_com_velocity(), 0.0)
    np.testing.assert_array_equal(model.get_centroidal_momentum(), 0.0)
    np.testing.assert_allclose(model.get_com_position(), pin.centerOfMass(pin_model, pin_model.createData(), q), atol=1e-12)


def test_model_without_moving_mass_has_no_com_velocity_either():
    model = k.RobotModel(PLANAR_ARM, [])
    model.update_kinematics(np.zeros(0), np.zeros(0))
    assert np.isnan(model.get_com_position()).all() and np.isnan(model.get_com_velocity()).all()


def test_frame_poses_follow_every_update_whichever_were_read_before(talos, rng):
    # Poses are computed on the read that needs them: one read between two
    # updates must leave no frame at an older configuration.
    model, pin_model = talos.model, talos.pin_model
    pin_data = pin_model.createData()
    names = [f.name for f in pin_model.frames]
    for step in range(3):
        q = random_configuration(pin_model, rng)
        model.update_configuration(q)
        model.get_frame_pose(names[(7 * step) % len(names)])
    pin.framesForwardKinematics(pin_model, pin_data, q)
    for frame_id, name in enumerate(names):
        np.testing.assert_allclose(model.get_frame_pose(name).homogeneous(), pin_data.oMf[frame_id].homogeneous, atol=1e-12, err_msg=name)
