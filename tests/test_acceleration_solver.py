"""AccelerationSolver: the physics of its solves checked against Pinocchio's
own bindings and finite differences, its limits over long rollouts, its
priorities, and its answers to bad input."""

import gc

import numpy as np
import pinocchio as pin
import pytest
from support.braking_oracle import assert_doomed_joints_reported, overrunning_joints
from conftest import MIXED_JOINTS, PLANAR_ARM, RobotPair
from kivarno import _kivarno_impl as k

DT = 0.01


def wide_open(robot):
    """Options under which the box never binds."""
    options = k.AccelerationSolveOptions()
    options.apply_position_limits = False
    options.apply_velocity_limits = False
    options.acceleration_limits_override = np.full(robot.pin_model.nv, np.inf)
    return options


def reference(acceleration, kp=0.0, kd=0.0, velocity=None):
    ref = k.AccelerationTaskReference()
    ref.desired_acceleration = np.asarray(acceleration, dtype=float)
    if velocity is not None:
        ref.desired_velocity = np.asarray(velocity, dtype=float)
    ref.proportional_gain = kp
    ref.derivative_gain = kd
    return ref


def frame_acceleration(robot, q, dq, ddq, frame, h=1e-6):
    """d/dt of the frame's LOCAL_WORLD_ALIGNED twist, by central differences."""
    model, data = robot.pin_model, robot.pin_data
    fid = model.getFrameId(frame)

    def twist(t):
        qt = pin.integrate(model, q, dq * t + 0.5 * ddq * t * t)
        pin.forwardKinematics(model, data, qt, dq + ddq * t)
        v = pin.getFrameVelocity(model, data, fid, pin.LOCAL_WORLD_ALIGNED)
        return np.concatenate([v.linear, v.angular])

    return (twist(h) - twist(-h)) / (2 * h)


def com_acceleration(robot, q, dq, ddq, h=1e-6):
    model, data = robot.pin_model, robot.pin_data

    def vcom(t):
        qt = pin.integrate(model, q, dq * t + 0.5 * ddq * t * t)
        pin.centerOfMass(model, data, qt, dq + ddq * t)
        return data.vcom[0].copy()

    return (vcom(h) - vcom(-h)) / (2 * h)


def moving_state(robot, rng, speed=0.5):
    q = pin.integrate(robot.pin_model, pin.neutral(robot.pin_model),
                      0.2 * rng.normal(size=robot.pin_model.nv))
    return q, speed * rng.normal(size=robot.pin_model.nv)


@pytest.fixture
def solver(panda):
    return k.AccelerationSolver(panda.model)


# --- physics against independent oracles ---------------------------------------


@pytest.mark.parametrize("task_type, rows", [
    (k.TaskType.FRAME_POSE, slice(0, 6)),
    (k.TaskType.FRAME_POSITION, slice(0, 3)),
    (k.TaskType.FRAME_ORIENTATION, slice(3, 6)),
])
def test_achieved_frame_acceleration_is_the_commanded_one(panda, solver, rng, task_type, rows):
    solver.add_frame_task("hand", "panda_hand", task_type)
    commanded = np.array([0.4, -0.3, 0.2, 0.5, -0.2, 0.3])[rows]
    solver.set_task_reference("hand", reference(commanded))
    q, dq = moving_state(panda, rng)
    result = solver.solve(q, dq, DT, wide_open(panda))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    achieved = frame_acceleration(panda, q, dq, result.joint_accelerations, "panda_hand")[rows]
    # The drift dJ dq is large at this speed; a wrong one shows here.
    np.testing.assert_allclose(achieved, commanded, atol=1e-5)
    diagnostics = result.task_diagnostics[0]
    np.testing.assert_allclose(diagnostics.achieved_acceleration, commanded, atol=1e-8)
    assert np.linalg.norm(diagnostics.jacobian_bias) > 0.05
    assert result.task_scales == [1.0]


def test_achieved_com_acceleration_is_the_commanded_one(panda, solver, rng):
    solver.add_com_task("com")
    solver.set_task_reference("com", reference([0.1, -0.05, 0.02]))
    q, dq = moving_state(panda, rng)
    result = solver.solve(q, dq, DT, wide_open(panda))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    np.testing.assert_allclose(com_acceleration(panda, q, dq, result.joint_accelerations),
                               [0.1, -0.05, 0.02], atol=1e-5)


def test_pd_reference_uses_the_task_error_and_velocity(panda, solver, rng):
    task = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    q, dq = moving_state(panda, rng, speed=0.2)
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, q)
    fid = panda.pin_model.getFrameId("panda_hand")
    current = panda.pin_data.oMf[fid].translation.copy()
    pin.forwardKinematics(panda.pin_model, panda.pin_data, q, dq)
    velocity = pin.getFrameVelocity(panda.pin_model, panda.pin_data, fid,
                                    pin.LOCAL_WORLD_ALIGNED).linear
    target = current + [0.05, -0.02, 0.03]
    task.set_target_position(target)
    v_des = np.array([0.1, 0.0, -0.1])
    solver.set_task_reference("hand", reference([0.2, 0.0, 0.0], kp=9.0, kd=6.0, velocity=v_des))
    result = solver.solve(q, dq, DT, wide_open(panda))
    expected = [0.2, 0.0, 0.0] + 9.0 * (target - current) + 6.0 * (v_des - velocity)
    np.testing.assert_allclose(result.task_diagnostics[0].reference_acceleration, expected,
                               atol=1e-10)
    np.testing.assert_allclose(
        frame_acceleration(panda, q, dq, result.joint_accelerations, "panda_hand")[:3], expected,
        atol=1e-5)


def test_predicted_torques_are_rnea(panda, solver, rng):
    solver.add_frame_task("hand", "panda_hand")
    solver.set_task_reference("hand", reference(rng.normal(size=6)))
    q, dq = moving_state(panda, rng)
    result = solver.solve(q, dq, DT, wide_open(panda))
    ddq = result.joint_accelerations
    np.testing.assert_allclose(result.predicted_torques,
                               pin.rnea(panda.pin_model, panda.pin_data, q, dq, ddq), atol=1e-9)
    np.testing.assert_allclose(result.joint_velocities_next, dq + DT * ddq)
    np.testing.assert_allclose(result.q_solution,
                               pin.integrate(panda.pin_model, q, (dq + DT * ddq) * DT))
    assert result.solution == pytest.approx(ddq.tolist())


@pytest.mark.parametrize("robot", ["panda", "talos", "mixed_joints", "floating planar arm"])
@pytest.mark.parametrize("effort", [False, True], ids=["plain", "effort rows"])
def test_predicted_torques_are_rnea_on_every_joint_type(request, robot, effort, rng):
    """The torques are inverse dynamics at the solve's own state, whatever else
    the solve computed on its data first (a CoM task's centre-of-mass drift,
    the effort rows' mass matrix and bias): continuous, prismatic, revolute
    and free-flyer joints, Pinocchio's rnea as the oracle."""
    if robot == "mixed_joints":
        pair = RobotPair(MIXED_JOINTS, False)
    elif robot == "floating planar arm":
        pair = RobotPair(PLANAR_ARM, True)
    else:
        pair = request.getfixturevalue(robot)
    solver = k.AccelerationSolver(pair.model)
    solver.add_com_task("com")
    solver.set_task_reference("com", reference(rng.normal(size=3)))
    solver.add_posture_task("posture")
    solver.set_task_reference("posture", reference(rng.normal(size=pair.pin_model.nv)))
    options = wide_open(pair)
    if effort:
        options.effort_constraints = k.EffortConstraintOptions()
    for _ in range(3):
        q, dq = moving_state(pair, rng, speed=2.0)
        result = solver.solve(q, dq, DT, options)
        assert np.all(np.isfinite(result.predicted_torques)), result.status_message
        expected = pin.rnea(pair.pin_model, pair.pin_data, q, dq, result.joint_accelerations)
        np.testing.assert_allclose(result.predicted_torques, expected, rtol=1e-12,
                                   atol=1e-12 * (1.0 + np.abs(expected).max()))


def test_small_acceleration_limits_scale_the_reference(panda, solver, rng):
    solver.add_frame_task("hand", "panda_hand")
    commanded = np.array([3.0, -2.0, 1.0, 2.0, 1.0, -1.0])
    solver.set_task_reference("hand", reference(commanded))
    q, _ = moving_state(panda, rng)
    options = k.AccelerationSolveOptions()
    limits = np.full(panda.pin_model.nv, 0.5)
    options.acceleration_limits_override = limits
    result = solver.solve(q, np.zeros(panda.pin_model.nv), DT, options)
    assert result.status == k.SolverStatus.SUCCESS
    scale = result.task_scales[0]
    assert 0.0 < scale < 1.0
    ddq = result.joint_accelerations
    assert np.all(np.abs(ddq) <= limits + 1e-9)
    np.testing.assert_allclose(frame_acceleration(panda, q, np.zeros_like(ddq), ddq, "panda_hand"),
                               scale * commanded, atol=1e-5)
    assert result.saturated_acceleration_indices
    assert result.acceleration_limits_applied
    # Limits twice as large let the scale grow.
    options.acceleration_limits_override = 2 * limits
    assert solver.solve(q, np.zeros_like(ddq), DT, options).task_scales[0] > scale


def test_lower_priority_task_never_disturbs_a_higher_one(panda, rng):
    q, dq = moving_state(panda, rng)
    commanded = np.array([0.3, 0.2, -0.1, 0.0, 0.4, 0.1])
    achieved = []
    for with_posture in (False, True):
        solver = k.AccelerationSolver(panda.model)
        solver.add_frame_task("hand", "panda_hand")
        solver.set_task_reference("hand", reference(commanded))
        if with_posture:
            posture = solver.add_posture_task("posture")
            posture.set_target_configuration(pin.neutral(panda.pin_model) + 1.0)
            solver.set_task_reference("posture", reference(np.full(panda.pin_model.nv, 50.0),
                                                           kp=100.0))
        result = solver.solve(q, dq, DT, wide_open(panda))
        assert result.status == k.SolverStatus.SUCCESS
        achieved.append(frame_acceleration(panda, q, dq, result.joint_accelerations,
                                           "panda_hand"))
    np.testing.assert_allclose(achieved[0], commanded, atol=1e-5)
    np.testing.assert_allclose(achieved[1], commanded, atol=1e-5)


def test_lower_level_tracks_what_it_can_in_the_null_space(panda, rng):
    q, dq = moving_state(panda, rng, speed=0.0)
    nv = panda.pin_model.nv
    solver = k.AccelerationSolver(panda.model)
    solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    solver.set_task_reference("hand", reference([0.1, 0.0, 0.0]))
    joint = solver.add_joint_task("j1", "panda_joint1")
    joint.priority = 5
    solver.set_task_reference("j1", reference([0.7]))
    result = solver.solve(q, dq, DT, wide_open(panda))
    # Oracle: the joint row solved in the null space of the hand rows.
    pin.computeJointJacobians(panda.pin_model, panda.pin_data, q)
    jac = pin.getFrameJacobian(panda.pin_model, panda.pin_data,
                               panda.pin_model.getFrameId("panda_hand"),
                               pin.LOCAL_WORLD_ALIGNED)[:3]
    a1 = np.linalg.pinv(jac) @ [0.1, 0.0, 0.0]
    null = np.eye(nv) - np.linalg.pinv(jac) @ jac
    e1 = np.eye(nv)[:1]
    a2 = a1 + np.linalg.pinv(e1 @ null) @ (np.array([0.7]) - e1 @ a1)
    assert result.joint_accelerations[0] == pytest.approx(a2[0], abs=1e-6)


def test_allocation_picks_the_weighted_closest_motion(panda, rng):
    q, dq = moving_state(panda, rng, speed=0.0)
    nv = panda.pin_model.nv
    solver = k.AccelerationSolver(panda.model)
    solver.add_frame_task("hand", "panda_hand")
    commanded = np.array([0.1, 0.2, 0.0, 0.0, 0.1, 0.0])
    solver.set_task_reference("hand", reference(commanded))
    options = wide_open(panda)
    allocation = k.GeneralizedAccelerationAllocation()
    metric = rng.uniform(0.5, 2.0, size=nv)
    target = rng.normal(size=nv)
    allocation.metric_diagonal, allocation.reference_acceleration = metric, target
    options.generalized_acceleration_allocation = allocation
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.SUCCESS
    # Oracle: KKT system of min (x - r)' W (x - r) s.t. J x = a.
    pin.computeJointJacobians(panda.pin_model, panda.pin_data, q)
    jac = pin.getFrameJacobian(panda.pin_model, panda.pin_data,
                               panda.pin_model.getFrameId("panda_hand"),
                               pin.LOCAL_WORLD_ALIGNED)
    kkt = np.block([[np.diag(metric), jac.T], [jac, np.zeros((6, 6))]])
    expected = np.linalg.lstsq(kkt, np.concatenate([metric * target, commanded]), rcond=None)[0]
    np.testing.assert_allclose(result.joint_accelerations, expected[:nv], atol=1e-6)
    diagnostics = result.allocation_diagnostics
    assert diagnostics.applied
    np.testing.assert_allclose(diagnostics.weighted_physical_residual,
                               np.sqrt(metric) * (expected[:nv] - target), atol=1e-6)


# --- limits over rollouts --------------------------------------------------------


def rollout(solver, robot, q, dq, steps, options):
    for _ in range(steps):
        result = solver.solve(q, dq, DT, options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        dq = result.joint_velocities_next
        q = result.q_solution
        yield q, dq, result


@pytest.mark.parametrize("direction", [1.0, -1.0])
def test_joint_driven_at_its_limit_never_crosses_it(panda, direction):
    model = panda.pin_model
    solver = k.AccelerationSolver(panda.model)
    joint = "panda_joint4"
    idx = model.joints[model.getJointId(joint)].idx_q
    lower, upper = model.lowerPositionLimit[idx], model.upperPositionLimit[idx]
    limit = upper if direction > 0 else lower
    solver.add_joint_task("push", joint, limit + direction * 1.0)
    solver.set_task_reference("push", reference([0.0], kp=400.0, kd=40.0))
    start = pin.neutral(model)
    start[idx] = 0.5 * (lower + upper)
    closest = np.inf
    touched_position_bound = False
    steps = rollout(solver, panda, start, np.zeros(model.nv), 500, k.AccelerationSolveOptions())
    for q, dq, result in steps:
        assert lower - 1e-9 <= q[idx] <= upper + 1e-9
        assert np.all(np.abs(dq) <= model.velocityLimit + 1e-9)
        closest = min(closest, abs(limit - q[idx]))
        touched_position_bound |= idx in result.saturated_position_indices
    assert closest < 0.02, "the joint should end up close to its limit"
    assert touched_position_bound


def test_velocity_limit_holds_one_step_ahead(panda):
    model = panda.pin_model
    solver = k.AccelerationSolver(panda.model)
    solver.add_joint_task("spin", "panda_joint1", 100.0)
    solver.set_task_reference("spin", reference([50.0], kp=0.0, kd=0.0))
    options = k.AccelerationSolveOptions()
    options.apply_position_limits = False
    options.acceleration_limits_override = np.full(model.nv, 1e3)
    saw_velocity_bound = False
    for _, dq, result in rollout(solver, panda, pin.neutral(model), np.zeros(model.nv), 50,
                                 options):
        assert abs(dq[0]) <= model.velocityLimit[0] + 1e-9
        saw_velocity_bound |= 0 in result.saturated_velocity_indices
    assert saw_velocity_bound


def test_index_requests_hold_acceleration_and_velocity(panda, solver, rng):
    solver.add_frame_task("hand", "panda_hand")
    solver.set_task_reference("hand", reference(rng.normal(size=6)))
    q, dq = moving_state(panda, rng, speed=0.3)
    options = wide_open(panda)
    options.zero_acceleration_joint_indices = [1]
    options.zero_next_velocity_joint_indices = [2]
    options.fixed_current_position_joint_indices = [3]
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.SUCCESS
    assert result.joint_accelerations[1] == 0.0
    assert result.joint_velocities_next[2] == pytest.approx(0.0, abs=1e-12)
    assert result.q_solution[3] == pytest.approx(q[3], abs=1e-12)


def braking_case(panda):
    """Joint 4 heading for its upper limit fast enough to need braking (but
    not so fast that braking cannot stop it); a SCALE task pushing it on."""
    model = panda.pin_model
    idx = model.joints[model.getJointId("panda_joint4")].idx_q
    q = pin.neutral(model)
    q[idx] = model.upperPositionLimit[idx] - 0.055
    dq = np.zeros(model.nv)
    dq[idx] = 1.0
    solver = k.AccelerationSolver(panda.model)
    posture = solver.add_posture_task("posture")
    posture.priority = 0
    target = q.copy()
    target[idx] += 0.5
    posture.set_target_configuration(target)
    return solver, q, dq, idx


def test_braking_state_box_falls_back_to_min_error(panda):
    solver, q, dq, idx = braking_case(panda)
    result = solver.solve(q, dq, DT)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert result.state_box_task_fallback_applied
    assert result.task_modes_effective == [k.TaskSolveMode.MIN_ERROR]
    assert result.task_used_fallback == [True]
    assert result.joint_accelerations[idx] < 0.0, "the joint must brake"


def test_braking_state_box_without_fallback_is_infeasible(panda):
    solver, q, dq, _ = braking_case(panda)
    options = k.AccelerationSolveOptions()
    options.allow_state_box_task_fallback = False
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.INFEASIBLE
    assert "allow_state_box_task_fallback" in result.status_message
    assert not result.state_box_task_fallback_applied


@pytest.mark.parametrize("mode", [k.TaskSolveMode.SCALE_ELASTIC, k.TaskSolveMode.MIN_ERROR])
def test_other_modes_need_no_fallback(panda, mode):
    solver, q, dq, idx = braking_case(panda)
    solver.get_task("posture").solve_mode = mode
    result = solver.solve(q, dq, DT)
    assert result.status == k.SolverStatus.SUCCESS
    assert result.task_used_fallback == [False]
    assert result.task_modes_effective == [mode]
    assert result.joint_accelerations[idx] < 0.0


# --- floating base --------------------------------------------------------------


def test_talos_feet_held_while_com_moves(talos, rng):
    model = talos.pin_model
    solver = k.AccelerationSolver(talos.model)
    for foot in ("left_sole_link", "right_sole_link"):
        solver.add_frame_task(foot, foot)
        solver.set_task_reference(foot, reference(np.zeros(6)))
    solver.add_com_task("com")
    solver.set_task_reference("com", reference([0.05, 0.0, -0.02]))
    posture = solver.add_posture_task("posture")
    q = pin.neutral(model)
    dq = 0.1 * rng.normal(size=model.nv)
    result = solver.solve(q, dq, DT, wide_open(talos))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    ddq = result.joint_accelerations
    assert ddq.shape == (model.nv,) and result.q_solution.shape == (model.nq,)
    for foot in ("left_sole_link", "right_sole_link"):
        np.testing.assert_allclose(frame_acceleration(talos, q, dq, ddq, foot), np.zeros(6),
                                   atol=1e-5)
    np.testing.assert_allclose(com_acceleration(talos, q, dq, ddq), [0.05, 0.0, -0.02], atol=1e-5)
    assert posture.name == "posture"
    np.testing.assert_allclose(result.predicted_torques,
                               pin.rnea(model, talos.pin_data, q, dq, ddq), atol=1e-8)


# --- bad input ------------------------------------------------------------------


def bad_solves(nq, nv):
    good_q, good_dq = np.zeros(nq), np.zeros(nv)
    nan_q = good_q.copy()
    nan_q[0] = np.nan
    inf_dq = good_dq.copy()
    inf_dq[-1] = np.inf
    return [
        ("short q", np.zeros(nq - 1), good_dq, DT, {}, k.SolverStatus.SHAPE_MISMATCH, "q must"),
        ("long dq", good_q, np.zeros(nv + 1), DT, {}, k.SolverStatus.SHAPE_MISMATCH, "dq must"),
        ("NaN q", nan_q, good_dq, DT, {}, k.SolverStatus.NON_FINITE_INPUT, "q must"),
        ("inf dq", good_q, inf_dq, DT, {}, k.SolverStatus.NON_FINITE_INPUT, "dq must"),
        ("zero dt", good_q, good_dq, 0.0, {}, k.SolverStatus.INVALID_INPUT, "dt"),
        ("negative dt", good_q, good_dq, -0.1, {}, k.SolverStatus.INVALID_INPUT, "dt"),
        ("NaN dt", good_q, good_dq, np.nan, {}, k.SolverStatus.INVALID_INPUT, "dt"),
        ("short override", good_q, good_dq, DT,
         {"acceleration_limits_override": np.ones(nv - 1)}, k.SolverStatus.SHAPE_MISMATCH,
         "acceleration_limits_override"),
        ("NaN override", good_q, good_dq, DT,
         {"acceleration_limits_override": np.full(nv, np.nan)}, k.SolverStatus.INVALID_INPUT,
         "acceleration_limits_override"),
        ("index past nv", good_q, good_dq, DT, {"zero_acceleration_joint_indices": [nv]},
         k.SolverStatus.INVALID_INPUT, "zero_acceleration_joint_indices"),
        ("negative index", good_q, good_dq, DT, {"zero_next_velocity_joint_indices": [-1]},
         k.SolverStatus.INVALID_INPUT, "zero_next_velocity_joint_indices"),
    ]


@pytest.mark.parametrize("case", range(11))
def test_bad_solve_input_gives_a_status(panda, solver, case):
    name, q, dq, dt, fields, status, words = bad_solves(panda.pin_model.nq, panda.pin_model.nv)[case]
    solver.add_frame_task("hand", "panda_hand")
    options = k.AccelerationSolveOptions()
    for field, value in fields.items():
        setattr(options, field, value)
    result = solver.solve(q, dq, dt, options)
    assert result.status == status, name
    assert words in result.status_message, name


def test_bad_task_reference_length_is_refused(solver):
    solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    with pytest.raises(ValueError, match="3 entries"):
        solver.set_task_reference("hand", reference(np.zeros(6)))
    with pytest.raises(ValueError, match="finite"):
        solver.set_task_reference("hand", reference([0.0, np.nan, 0.0]))


@pytest.mark.parametrize("call, error", [
    (lambda s: s.add_frame_task("f", "no_such_frame"), ValueError),
    (lambda s: s.add_frame_task("f", "panda_hand", k.TaskType.COM), ValueError),
    (lambda s: s.add_joint_task("j", "no_such_joint"), ValueError),
    (lambda s: s.add_joint_task("j", "panda_joint1", float("nan")), ValueError),
    (lambda s: s.add_posture_task("p", [99]), IndexError),
    (lambda s: s.set_task_reference("missing", k.AccelerationTaskReference()), ValueError),
    (lambda s: s.remove_task("missing"), ValueError),
    (lambda s: (s.add_com_task("twice"), s.add_com_task("twice")), ValueError),
])
def test_bad_configuration_raises(solver, call, error):
    with pytest.raises(error):
        call(solver)


# --- tasks, collision settings and results ----------------------------------------


def test_tasks_come_back_as_their_own_class_and_outlive_the_solver(panda):
    solver = k.AccelerationSolver(panda.model)
    frame = solver.add_frame_task("hand", "panda_hand")
    assert type(frame) is k.FrameTask and frame.get_type() == k.TaskType.FRAME_POSE
    assert solver.get_task("hand") is frame
    assert type(solver.add_com_task("com")) is k.COMTask
    posture = solver.add_posture_task("posture")
    assert type(posture) is k.PostureTask and posture.controlled_joint_indices == []
    joint = solver.add_joint_task("joint", "panda_joint2")
    assert type(joint) is k.JointTask
    # The default target is 0: with kp = 1 the reference is minus the angle.
    solver.set_task_reference("joint", reference([0.0], kp=1.0))
    q = pin.neutral(panda.pin_model)
    q[1] = 0.3
    result = solver.solve(q, np.zeros(panda.pin_model.nv), DT)
    assert result.task_diagnostics[-1].reference_acceleration.tolist() == [-0.3]
    assert solver.get_task("missing") is None
    solver.remove_task("com")
    assert solver.get_task("com") is None
    solver.clear_tasks()
    assert solver.get_task("hand") is None
    del solver
    gc.collect()
    frame.set_target_position(np.zeros(3))
    assert frame.name == "hand"


def test_task_results_follow_the_order_of_adding(panda, solver):
    solver.add_posture_task("posture")
    inactive = solver.add_frame_task("hand", "panda_hand")
    inactive.active = False
    solver.add_joint_task("joint", "panda_joint2", 0.3)
    result = solver.solve(pin.neutral(panda.pin_model), np.zeros(panda.pin_model.nv), DT)
    assert len(result.task_scales) == len(result.task_errors) == 3
    assert [d.task_name for d in result.task_diagnostics] == ["posture", "joint"]
    options = k.AccelerationSolveOptions()
    options.collect_task_diagnostics = False
    assert solver.solve(pin.neutral(panda.pin_model), np.zeros(panda.pin_model.nv), DT,
                        options).task_diagnostics == []


def test_result_is_a_solver_result_and_its_views_outlive_it(panda, solver):
    solver.add_frame_task("hand", "panda_hand")
    q, dq = pin.neutral(panda.pin_model), np.zeros(panda.pin_model.nv)
    result = solver.solve(q, dq, DT)
    assert isinstance(result, k.SolverResult) and result.status == k.SolverStatus.SUCCESS
    first, second = result.joint_accelerations, result.joint_accelerations
    assert first is not second
    first[:] = 5.0
    assert not np.any(result.joint_accelerations == 5.0)
    assert result.allocation_diagnostics is not result.allocation_diagnostics
    item = result.task_diagnostics[0]
    del result
    gc.collect()
    assert item.task_name == "hand"
    with pytest.raises(AttributeError):
        item.scale = 2.0
    with pytest.raises(TypeError):
        solver.solve(q, dq, DT, None)


def test_each_result_keeps_its_own_step_through_later_solves(panda, rng):
    """The solver reuses its work storage from solve to solve; a result it
    returned must not: a later solve on other limits neither changes an
    earlier result nor hands it saturated joints, nor the other way round."""
    solver = k.AccelerationSolver(panda.model)
    solver.add_frame_task("hand", "panda_hand")
    solver.set_task_reference("hand", reference([3.0, -2.0, 1.0, 2.0, 1.0, -1.0]))
    q, _ = moving_state(panda, rng)
    dq = np.zeros(panda.pin_model.nv)
    tight = k.AccelerationSolveOptions()
    tight.acceleration_limits_override = np.full(panda.pin_model.nv, 0.5)
    vectors = ("joint_accelerations", "joint_velocities_next", "q_solution", "predicted_torques")

    def snapshot(result):
        return ({name: getattr(result, name) for name in vectors},
                list(result.saturated_acceleration_indices), list(result.solution),
                [np.copy(d.residual) for d in result.task_diagnostics])

    first = solver.solve(q, dq, DT, tight)
    before = snapshot(first)
    assert before[1], "the tight box saturates some joint"
    second = solver.solve(q, dq, DT, wide_open(panda))
    assert second.status == k.SolverStatus.SUCCESS
    assert second.saturated_acceleration_indices == []
    assert np.linalg.norm(second.task_diagnostics[0].residual) < 1e-6
    third = solver.solve(q, dq, DT, tight)
    assert third.saturated_acceleration_indices == before[1]
    del solver
    gc.collect()
    after = snapshot(first)
    for name in vectors:
        np.testing.assert_array_equal(after[0][name], before[0][name], err_msg=name)
    assert after[1:3] == before[1:3]
    np.testing.assert_array_equal(after[3][0], before[3][0])
    assert not np.allclose(second.joint_accelerations, first.joint_accelerations)


def test_collision_settings_are_stored_as_copies(panda):
    model = panda.model
    solver = k.AccelerationSolver(model)
    assert not solver.has_collision_constraint()
    assert solver.get_collision_constraint_definition() is None
    assert solver.get_collision_constraint_policy() is None
    assert solver.get_active_collision_pairs() == []
    pairs = model.get_collision_pair_names()
    definition = k.CollisionConstraintDefinition()
    definition.min_distance = 0.02
    excluded = k.CollisionGeometryPair()
    excluded.geometry_a, excluded.geometry_b = pairs[0][1], pairs[0][0]
    definition.exclude_pairs = [excluded]
    policy = k.CollisionConstraintAccelerationPolicy()
    policy.recovery_scale = 0.5
    solver.configure_collision_constraint(definition, policy)
    definition.min_distance = 1.0
    assert solver.has_collision_constraint()
    assert solver.get_collision_min_distance() == 0.02
    assert solver.get_collision_constraint_policy().recovery_scale == 0.5
    active = [(p.geometry_a, p.geometry_b) for p in solver.get_active_collision_pairs()]
    assert active == [tuple(p) for p in pairs[1:]]
    result = solver.solve(pin.neutral(panda.pin_model), np.zeros(panda.pin_model.nv), DT)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert result.native_collision_constraint_applied
    unknown = k.CollisionGeometryPair()
    unknown.geometry_a, unknown.geometry_b = "nope", pairs[0][0]
    definition.include_pairs = [unknown]
    with pytest.raises(ValueError, match="nope"):
        solver.configure_collision_constraint(definition, policy)
    solver.clear_collision_constraint()
    assert solver.get_collision_min_distance() == 0.0
    assert solver.solve(pin.neutral(panda.pin_model), np.zeros(panda.pin_model.nv),
                        DT).status == k.SolverStatus.SUCCESS


def test_empty_solver_rests_within_the_box():
    model = k.RobotModel(PLANAR_ARM, False)
    solver = k.AccelerationSolver(model)
    nq = len(model.get_current_configuration())
    nv = len(model.get_current_velocity())
    result = solver.solve(np.zeros(nq), np.full(nv, 0.1), DT)
    assert result.status == k.SolverStatus.SUCCESS
    np.testing.assert_allclose(result.joint_accelerations, 0.0, atol=1e-12)


@pytest.mark.parametrize("second, fallback", [("same", False), ("other", True)])
def test_repeated_rows_at_a_lower_level(panda, rng, second, fallback):
    q, dq = moving_state(panda, rng, speed=0.2)
    solver = k.AccelerationSolver(panda.model)
    commanded = np.array([0.2, -0.1, 0.3])
    for name, priority in (("first", 0), ("second", 1)):
        task = solver.add_frame_task(name, "panda_hand", k.TaskType.FRAME_POSITION)
        task.priority = priority
    solver.set_task_reference("first", reference(commanded))
    solver.set_task_reference("second", reference(commanded if second == "same" else -commanded))
    result = solver.solve(q, dq, DT, wide_open(panda))
    assert result.status == k.SolverStatus.SUCCESS
    assert result.task_used_fallback == [False, fallback]
    expected_mode = k.TaskSolveMode.MIN_ERROR if fallback else k.TaskSolveMode.SCALE
    assert result.task_modes_effective == [k.TaskSolveMode.SCALE, expected_mode]
    np.testing.assert_allclose(
        frame_acceleration(panda, q, dq, result.joint_accelerations, "panda_hand")[:3],
        commanded, atol=1e-5)


def test_excluded_joints_and_masked_rows_drop_out(panda, solver, rng):
    task = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    task.set_excluded_joint_indices([0, 2])
    task.set_position_mask(np.array([1.0, 0.0, 1.0]))
    solver.set_task_reference("hand", reference([0.2, 5.0, -0.1]))
    q, dq = moving_state(panda, rng, speed=0.0)
    result = solver.solve(q, dq, DT, wide_open(panda))
    ddq = result.joint_accelerations
    assert ddq[0] == pytest.approx(0.0, abs=1e-9) and ddq[2] == pytest.approx(0.0, abs=1e-9)
    achieved = frame_acceleration(panda, q, dq, ddq, "panda_hand")[:3]
    np.testing.assert_allclose(achieved[[0, 2]], [0.2, -0.1], atol=1e-5)
    assert result.task_diagnostics[0].residual[1] == 0.0
    assert abs(achieved[1]) < 1.0, "the masked row asks for nothing"


@pytest.mark.parametrize("excluded, mask, posture_mask_joint", [
    ([], [1.0, 1.0, 1.0], None),
    ([0, 2], [1.0, 1.0, 1.0], None),
    ([], [1.0, 0.0, 1.0], 3),
    ([0, 2], [1.0, 0.0, 1.0], 3),
])
def test_reported_achievement_uses_every_joint(panda, solver, rng, excluded, mask,
                                               posture_mask_joint):
    """A task's reported achieved acceleration and error are those of the
    whole step, joints it excludes and rows it drops included: a posture task
    below moves the excluded joints (checked against Pinocchio's own frame
    acceleration)."""
    model, data = panda.pin_model, panda.pin_data
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    hand.set_excluded_joint_indices(excluded)
    hand.set_position_mask(np.array(mask))
    posture = solver.add_posture_task("posture")
    posture.priority = 1
    if posture_mask_joint is not None:
        joint_mask = np.ones(model.nv)
        joint_mask[posture_mask_joint] = 0.0
        posture.set_joint_mask(joint_mask)
    hand_target = np.array([0.3, -0.2, 0.1])
    posture_target = rng.normal(size=model.nv)
    solver.set_task_reference("hand", reference(hand_target))
    solver.set_task_reference("posture", reference(posture_target))
    q, dq = moving_state(panda, rng)
    result = solver.solve(q, dq, DT, wide_open(panda))
    assert result.status == k.SolverStatus.SUCCESS
    ddq = result.joint_accelerations
    if excluded:
        assert np.abs(ddq[excluded]).max() > 1e-3, "the posture task moves the excluded joints"
    pin.forwardKinematics(model, data, q, dq, ddq)
    classical = pin.getFrameClassicalAcceleration(
        model, data, model.getFrameId("panda_hand"), pin.LOCAL_WORLD_ALIGNED).linear
    hand_report, posture_report = result.task_diagnostics
    np.testing.assert_allclose(hand_report.achieved_acceleration, classical, atol=1e-9)
    np.testing.assert_allclose(result.task_errors[0],
                               np.linalg.norm(np.array(mask) * (hand_target - classical)),
                               atol=1e-9)
    # The posture task's rows are the joints it keeps.
    kept = np.ones(model.nv) if posture_mask_joint is None else joint_mask
    np.testing.assert_allclose(posture_report.achieved_acceleration, kept * ddq, atol=1e-12)
    np.testing.assert_allclose(posture_report.residual, kept * (posture_target - ddq),
                               atol=1e-12)


def test_negative_task_weight_is_refused_by_status(panda, solver):
    solver.add_posture_task("posture").weight = -1.0
    result = solver.solve(pin.neutral(panda.pin_model), np.zeros(panda.pin_model.nv), DT)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "weights" in result.status_message


def test_methods_and_defaults(panda, solver, rng):
    methods = [n for n in vars(k.AccelerationSolver) if not n.startswith("_")]
    assert methods == [
        "capabilities", "add_frame_task", "add_com_task", "add_posture_task", "add_joint_task",
        "set_task_reference", "get_task", "remove_task", "clear_tasks",
        "configure_collision_constraint", "clear_collision_constraint",
        "has_collision_constraint", "get_collision_min_distance",
        "get_collision_constraint_definition", "get_collision_constraint_policy",
        "get_active_collision_pairs", "solve", "solve_with_velocity_collision"]
    # Static: callable on the class and on an instance alike.
    assert solver.capabilities().supports_floating_base
    solver.add_frame_task("hand", "panda_hand")
    solver.set_task_reference("hand", reference(rng.normal(size=6)))
    q, dq = moving_state(panda, rng)
    implicit = solver.solve(q, dq, DT)
    explicit = solver.solve(q, dq, DT, k.AccelerationSolveOptions())
    np.testing.assert_array_equal(implicit.joint_accelerations, explicit.joint_accelerations)
    assert implicit.task_diagnostics[0].task_name == "hand"
    with pytest.raises(TypeError):
        k.AccelerationSolver(None)
    with pytest.raises(TypeError):
        solver.add_frame_task("other", None)


def test_random_stacks_solve_within_the_box(panda):
    """Mixed modes and priorities at fast, random states: with the fallback
    allowed every solve succeeds unless the step takes a joint that cannot
    stop past a position limit (then INFEASIBLE; such joints are named
    either way), and every acceleration keeps its limit."""
    rng = np.random.default_rng(7)
    model = panda.pin_model
    modes = list(k.TaskSolveMode)
    for _ in range(60):
        solver = k.AccelerationSolver(panda.model)
        for n, frame in enumerate(("panda_hand", "panda_link4")):
            task = solver.add_frame_task(f"frame{n}", frame, list(k.TaskType)[rng.integers(3)])
            task.priority = int(rng.integers(0, 3))
            task.solve_mode = modes[rng.integers(3)]
            solver.set_task_reference(f"frame{n}", reference(5 * rng.normal(size=task.get_dimension())))
        posture = solver.add_posture_task("posture")
        posture.priority = int(rng.integers(0, 4))
        posture.solve_mode = modes[rng.integers(3)]
        q = pin.integrate(model, pin.neutral(model), 0.5 * rng.normal(size=model.nv))
        dq = rng.uniform(0, 3) * rng.normal(size=model.nv)
        options = k.AccelerationSolveOptions()
        limits = rng.uniform(0.1, 20) * np.abs(rng.normal(size=model.nv))
        options.acceleration_limits_override = limits
        result = solver.solve(q, dq, 0.005, options)
        doomed = overrunning_joints(model, q, dq, limits, 0.005)
        if doomed:
            assert_doomed_joints_reported(model, q, dq, 0.005, result, doomed)
        else:
            assert result.status == k.SolverStatus.SUCCESS, result.status_message
        assert np.all(np.abs(result.joint_accelerations) <= limits * (1 + 1e-6) + 1e-9)


# --- condition number of the first level ------------------------------------------


@pytest.mark.parametrize(
    "top",
    [
        [("panda_hand", k.TaskType.FRAME_POSITION)],
        [("panda_hand", k.TaskType.FRAME_POSE)],
        [("panda_hand", k.TaskType.FRAME_POSITION), ("panda_link4", k.TaskType.FRAME_POSITION)],
        # More rows than arm joints, and rows that repeat: no finite condition.
        [("panda_hand", k.TaskType.FRAME_POSE), ("panda_link4", k.TaskType.FRAME_POSITION)],
        [("panda_hand", k.TaskType.FRAME_POSITION), ("panda_hand", k.TaskType.FRAME_POSITION)],
    ],
    ids=["position", "pose", "two-positions", "too-many-rows", "repeated"],
)
def test_condition_number_is_that_of_the_first_level(panda, rng, top):
    """sqrt(largest / smallest eigenvalue) of J J' over the top level's rows,
    against NumPy's singular values of the frames' Jacobians; infinite where
    the rows are dependent. Lower levels do not count."""
    solver = k.AccelerationSolver(panda.model)
    for n, (frame, kind) in enumerate(top):
        solver.add_frame_task(f"top{n}", frame, kind)
    solver.add_posture_task("posture").priority = 1
    for _ in range(5):
        q, dq = moving_state(panda, rng)
        result = solver.solve(q, dq, DT, wide_open(panda))
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        data = panda.pin_model.createData()
        pin.computeJointJacobians(panda.pin_model, data, q)
        pin.updateFramePlacements(panda.pin_model, data)
        rows = []
        for frame, kind in top:
            J = pin.getFrameJacobian(
                panda.pin_model, data, panda.pin_model.getFrameId(frame), pin.LOCAL_WORLD_ALIGNED
            )
            rows.append(J if kind == k.TaskType.FRAME_POSE else J[:3])
        singular = np.linalg.svd(np.vstack(rows), compute_uv=False)
        if singular[-1] <= 1e-7 * singular[0]:
            # Beyond what the eigenvalues of J J' resolve: large, or infinite.
            assert result.condition_number > 1e6
            continue
        condition = singular[0] / singular[-1]
        # J J' squares the condition, and with it the rounding of its
        # smallest eigenvalue.
        assert result.condition_number == pytest.approx(condition, rel=1e-9 + 1e-15 * condition**2)


def hand_condition(panda, q):
    data = panda.pin_model.createData()
    J = pin.computeFrameJacobian(panda.pin_model, data, q,
                                 panda.pin_model.getFrameId("panda_hand"), pin.LOCAL_WORLD_ALIGNED)
    singular = np.linalg.svd(J, compute_uv=False)
    return singular[0] / singular[-1]


def test_condition_number_along_a_path_and_after_jumps(panda):
    """A solver that follows a smooth path starts its eigenvalue search from
    the last steps' answers: the condition number is still the first level's
    at every step, after a jump far away, a return, and a repeated state."""
    solver = k.AccelerationSolver(panda.model)
    solver.add_frame_task("hand", "panda_hand")
    solver.add_posture_task("posture").priority = 1
    start = pin.neutral(panda.pin_model)
    start[3], start[5] = -1.5, 1.5
    far = start.copy()
    far[1], far[3] = 1.0, -0.3  # near the elbow's stretch: a larger condition
    path = [start + 0.01 * n * np.ones_like(start) for n in range(20)]
    states = path + [far, far, path[-1]] + path[::-1]
    dq = np.zeros(panda.pin_model.nv)
    for n, q in enumerate(states):
        result = solver.solve(q, dq, DT, wide_open(panda))
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        assert result.condition_number == pytest.approx(hand_condition(panda, q), rel=1e-9), (
            f"state {n}")


def test_condition_number_of_a_wide_level_and_of_equal_eigenvalues(talos):
    """Both feet at the top: twelve rows over a floating base and the legs;
    a posture task alone: every eigenvalue of J J' equal."""
    solver = k.AccelerationSolver(talos.model)
    feet = ("left_sole_link", "right_sole_link")
    for frame in feet:
        solver.add_frame_task(frame, frame, k.TaskType.FRAME_POSE)
    solver.add_posture_task("posture").priority = 1
    q = talos.model.neutral_configuration()
    for side in ("left", "right"):
        q[talos.model.get_joint_config_index(f"leg_{side}_4_joint")] = 0.6
    dq = np.zeros(talos.pin_model.nv)
    result = solver.solve(q, dq, DT, wide_open(talos))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    data = talos.pin_model.createData()
    pin.computeJointJacobians(talos.pin_model, data, q)
    pin.updateFramePlacements(talos.pin_model, data)
    J = np.vstack([
        pin.getFrameJacobian(talos.pin_model, data, talos.pin_model.getFrameId(frame),
                             pin.LOCAL_WORLD_ALIGNED)
        for frame in feet
    ])
    singular = np.linalg.svd(J, compute_uv=False)
    assert result.condition_number == pytest.approx(singular[0] / singular[-1], rel=1e-9)

    posture_only = k.AccelerationSolver(talos.model)
    posture_only.add_posture_task("posture")
    assert posture_only.solve(q, dq, DT, wide_open(talos)).condition_number == pytest.approx(1.0)
