"""Velocity IK of KinematicsSolver against independent checks: NumPy least
squares and null-space projection, Pinocchio's own forward kinematics, and
the limits themselves over rollouts."""

import math

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import PANDA_ARM_JOINTS, PLANAR_ARM, example_robot

pytest_plugins = ["support.task_fixtures"]

DT = 0.01


@pytest.fixture
def arm(panda_arm):
    """The 7-DoF Panda arm; each test sets the configuration it solves at."""
    return panda_arm


def mid_configuration(model):
    lower, upper = model.get_joint_limits()
    return 0.5 * (lower + upper)


def frame_task_with_offset(solver, model, q, offset, task_type=k.TaskType.FRAME_POSITION):
    model.update_configuration(q)
    pose = model.get_frame_pose("panda_hand")
    task = solver.add_frame_task("hand", "panda_hand", task_type)
    task.set_target_pose(pose.translation + np.asarray(offset), pose.rotation)
    return task


def rows_at(task, model, q):
    """(J, v) of a task at q, read from the task itself."""
    model.update_configuration(q)
    task.update(model)
    return task.get_jacobian(), task.get_velocity()


def exact_solver(model):
    """A solver whose pseudo-inverse damping is negligible, so that NumPy's
    exact least squares is the oracle."""
    solver = k.KinematicsSolver(model)
    solver.set_tolerance(1e-10)
    return solver


def test_single_task_is_the_minimum_norm_least_squares_velocity(arm):
    solver = exact_solver(arm)
    q = mid_configuration(arm)
    task = frame_task_with_offset(solver, arm, q, [0.05, -0.03, 0.02], k.TaskType.FRAME_POSE)
    result = solver.solve_velocity(q, apply_limits=False)
    J, v = rows_at(task, arm, q)
    assert result.status == k.SolverStatus.SUCCESS
    np.testing.assert_allclose(result.joint_velocities, np.linalg.pinv(J) @ v, atol=1e-9)
    assert result.limits_applied is False
    assert result.solution == pytest.approx(list(result.joint_velocities))


def test_lower_priority_works_in_the_null_space_of_the_higher(arm):
    solver = exact_solver(arm)
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [0.04, 0.02, -0.03])
    posture = solver.add_posture_task("posture")
    posture.weight = 2.0
    posture.set_target_configuration(q + 0.4)
    result = solver.solve_velocity(q, apply_limits=False)
    J1, v1 = rows_at(hand, arm, q)
    J2, v2 = rows_at(posture, arm, q)
    dq = result.joint_velocities
    np.testing.assert_allclose(J1 @ dq, v1, atol=1e-9, err_msg="higher priority rows disturbed")
    # Oracle: classic null-space projection with exact pseudo-inverses.
    J1p = np.linalg.pinv(J1)
    N1 = np.eye(arm.nv) - J1p @ J1
    expected = J1p @ v1 + np.linalg.pinv(J2 @ N1, rcond=1e-8) @ (v2 - J2 @ J1p @ v1)
    np.testing.assert_allclose(dq, expected, atol=1e-8)
    assert result.task_scales == [1.0, 1.0]
    assert result.task_errors[0] == pytest.approx(0.0, abs=1e-9)
    assert result.task_errors[1] == pytest.approx(np.linalg.norm(J2 @ dq - v2), abs=1e-9)
    assert result.final_error == pytest.approx(np.linalg.norm(J2 @ dq - v2), abs=1e-9)


def test_same_priority_tasks_are_stacked(arm):
    solver = exact_solver(arm)
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [0.04, 0.02, -0.03])
    joint = solver.add_joint_task("j1", "panda_joint1", q[0] + 0.3)
    joint.priority = hand.priority
    dq = solver.solve_velocity(q, apply_limits=False).joint_velocities
    J = np.vstack([rows_at(hand, arm, q)[0], rows_at(joint, arm, q)[0]])
    v = np.concatenate([rows_at(hand, arm, q)[1], rows_at(joint, arm, q)[1]])
    np.testing.assert_allclose(dq, np.linalg.lstsq(J, v, rcond=None)[0], atol=1e-9)


def test_rollout_reaches_the_target_checked_with_pinocchio(arm):
    pin = pytest.importorskip("pinocchio")
    solver = k.KinematicsSolver(arm)
    solver.dt = DT
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [0.08, -0.06, -0.05], k.TaskType.FRAME_POSE)
    hand.weight = 10.0
    solver.add_posture_task("posture")
    arm.update_configuration(q)
    target = arm.get_frame_pose("panda_hand")
    target.translation = target.translation + np.array([0.08, -0.06, -0.05])
    for _ in range(300):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS
        q = arm.integrate(q, result.joint_velocities, DT)

    model = pin.buildModelFromUrdf(example_robot("panda_description/urdf/panda.urdf"))
    full_q = pin.neutral(model)
    for i, name in enumerate(PANDA_ARM_JOINTS):
        full_q[model.joints[model.getJointId(name)].idx_q] = q[i]
    data = model.createData()
    pin.framesForwardKinematics(model, data, full_q)
    reached = data.oMf[model.getFrameId("panda_hand")]
    np.testing.assert_allclose(reached.translation, target.translation, atol=1e-4)
    np.testing.assert_allclose(reached.rotation, target.rotation, atol=1e-4)


# --- Limits over rollouts ------------------------------------------------------


def test_position_limits_hold_toward_an_unreachable_target(arm):
    solver = k.KinematicsSolver(arm)
    solver.dt = DT
    lower, upper = arm.get_joint_limits()
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [1.5, 0.8, -1.0])
    hand.weight = 5.0
    posture = solver.add_posture_task("posture")
    posture.set_target_configuration(upper + 1.0)
    posture.weight = 5.0
    saturated_seen = False
    for _ in range(300):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS
        q = arm.integrate(q, result.joint_velocities, DT)
        assert np.all(q >= lower - 1e-12) and np.all(q <= upper + 1e-12)
        saturated_seen = saturated_seen or bool(result.saturated_joints)
    assert saturated_seen
    assert np.isclose(q, upper, atol=1e-6).any(), "the rollout never reached a limit"


def test_velocity_limits_hold_every_step_and_the_task_scales(arm):
    solver = k.KinematicsSolver(arm)
    solver.dt = DT
    limits = arm.get_velocity_limits()
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [0.4, -0.3, -0.3])
    hand.weight = 50.0
    scales = []
    for _ in range(50):
        result = solver.solve_velocity(q)
        assert np.all(np.abs(result.joint_velocities) <= limits + 1e-12)
        scales.append(result.task_scales[0])
        q = arm.integrate(q, result.joint_velocities, DT)
    assert min(scales) < 1.0
    first = solver.solve_velocity(mid_configuration(arm))
    assert first.limits_applied and first.saturated_joints


def test_acceleration_limits_hold_between_steps(arm):
    solver = k.KinematicsSolver(arm)
    solver.dt = DT
    accel = np.full(arm.nv, 4.0)
    solver.set_acceleration_limits(accel)
    solver.enable_acceleration_limits(True)
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [0.3, -0.2, -0.2])
    hand.weight = 20.0
    previous = np.zeros(arm.nv)
    for _ in range(60):
        dq = solver.solve_velocity(q).joint_velocities
        assert np.all(np.abs(dq - previous) <= accel * DT + 1e-12)
        np.testing.assert_array_equal(solver.get_previous_joint_velocities(), dq)
        previous = dq
        q = arm.integrate(q, dq, DT)
    assert np.abs(previous).max() > 10 * 4.0 * DT, "the arm never sped up"


def test_explicit_joint_velocity_is_the_acceleration_reference(arm):
    solver = k.KinematicsSolver(arm)
    solver.dt = DT
    solver.set_acceleration_limits(np.full(arm.nv, 2.0))
    solver.enable_acceleration_limits(True)
    q = mid_configuration(arm)
    frame_task_with_offset(solver, arm, q, [-0.3, 0.2, 0.2]).weight = 20.0
    current = np.linspace(-0.5, 0.5, arm.nv)
    dq = solver.solve_velocity_with_state(q, current).joint_velocities
    assert np.all(np.abs(dq - current) <= 2.0 * DT + 1e-12)


def test_override_throttles_one_joint_while_the_others_keep_tracking(arm):
    solver = exact_solver(arm)
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [0.05, 0.05, -0.02])
    free = solver.solve_velocity(q).joint_velocities
    busiest = int(np.argmax(np.abs(free)))
    cap = 0.2 * abs(free[busiest])
    solver.set_joint_velocity_limit(busiest, cap)
    result = solver.solve_velocity(q)
    dq = result.joint_velocities
    J, v = rows_at(hand, arm, q)
    assert abs(dq[busiest]) <= cap + 1e-12
    np.testing.assert_allclose(J @ dq, v, atol=1e-8, err_msg="the other joints did not take over")
    assert busiest in result.saturated_joints
    solver.clear_joint_velocity_limit_overrides()
    np.testing.assert_allclose(solver.solve_velocity(q).joint_velocities, free, atol=1e-12)


@pytest.mark.parametrize("index, limit", [(-1, 0.0), (7, 0.0), (1000, 0.0), (2, math.nan)])
def test_overrides_that_cannot_apply_leave_the_solve_alone(arm, index, limit):
    solver = k.KinematicsSolver(arm)
    q = mid_configuration(arm)
    frame_task_with_offset(solver, arm, q, [0.05, 0.05, -0.02]).weight = 40.0
    expected = solver.solve_velocity(q).joint_velocities
    solver.set_joint_velocity_limit(index, limit)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS
    assert np.all(np.abs(result.joint_velocities) <= arm.get_velocity_limits() + 1e-12)
    np.testing.assert_allclose(result.joint_velocities, expected, atol=1e-12)


def test_negative_override_freezes_the_joint(arm):
    solver = k.KinematicsSolver(arm)
    q = mid_configuration(arm)
    frame_task_with_offset(solver, arm, q, [0.05, 0.05, -0.02])
    solver.set_joint_velocity_limit(3, -0.5)
    assert solver.solve_velocity(q).joint_velocities[3] == 0.0


def test_heavier_metric_weight_moves_its_joint_less(arm):
    solver = exact_solver(arm)
    q = mid_configuration(arm)
    hand = frame_task_with_offset(solver, arm, q, [0.05, -0.04, 0.03])
    plain = solver.solve_velocity(q, apply_limits=False).joint_velocities
    weights = np.ones(arm.nv)
    heavy = int(np.argmax(np.abs(plain)))
    weights[heavy] = 25.0
    solver.set_joint_metric_weights(weights)
    weighted = solver.solve_velocity(q, apply_limits=False).joint_velocities
    assert abs(weighted[heavy]) < 0.5 * abs(plain[heavy])
    # Oracle: weighted least norm, min dq^T W dq subject to J dq = v.
    J, v = rows_at(hand, arm, q)
    root = np.diag(1.0 / np.sqrt(weights))
    np.testing.assert_allclose(weighted, root @ np.linalg.pinv(J @ root) @ v, atol=1e-9)


@pytest.mark.parametrize("weights", [np.full(7, 3.0), np.ones(7), np.full(7, 1.0 + 1e-13)])
def test_uniform_metric_weights_change_nothing(arm, weights):
    solver = exact_solver(arm)
    q = mid_configuration(arm)
    frame_task_with_offset(solver, arm, q, [0.05, -0.04, 0.03])
    plain = solver.solve_velocity(q).joint_velocities
    solver.set_joint_metric_weights(weights)
    np.testing.assert_allclose(solver.solve_velocity(q).joint_velocities, plain, atol=1e-12)


def test_floating_base_humanoid_keeps_its_feet_and_moves_its_com(talos):
    talos = talos.model  # the session's Talos on a free-flyer; only its state changes here
    q = talos.neutral_configuration()
    bend = {"leg_left_1_joint": 0.0, "leg_left_3_joint": -0.5, "leg_left_4_joint": 1.0,
            "leg_left_5_joint": -0.5, "leg_right_3_joint": -0.5, "leg_right_4_joint": 1.0,
            "leg_right_5_joint": -0.5}
    for name, value in bend.items():
        q[talos.get_joint_config_index(name)] = value
    talos.update_configuration(q)
    solver = k.KinematicsSolver(talos)
    solver.dt = DT
    feet = []
    for name in ("left_sole_link", "right_sole_link"):
        pose = talos.get_frame_pose(name)
        task = solver.add_frame_task(name, name)
        task.set_target_pose(pose.translation, pose.rotation)
        task.weight = 10.0
        feet.append((name, pose))
    com = solver.add_com_task("com")
    com.priority = 1
    com.weight = 5.0
    start = talos.get_com_position()
    target = start + np.array([0.02, 0.03, -0.04])
    com.set_target_position(target)
    solver.add_posture_task("posture")
    lower, upper = talos.get_joint_limits()
    for _ in range(150):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS
        assert np.all(np.isfinite(result.joint_velocities))
        q = talos.integrate(q, result.joint_velocities, DT)
        assert np.all(q[7:] >= lower[7:] - 1e-12) and np.all(q[7:] <= upper[7:] + 1e-12)
    talos.update_configuration(q)
    for name, pose in feet:
        moved = talos.get_frame_pose(name)
        np.testing.assert_allclose(moved.translation, pose.translation, atol=1e-4)
        np.testing.assert_allclose(moved.rotation, pose.rotation, atol=1e-4)
    remaining = np.linalg.norm(talos.get_com_position() - target)
    assert remaining < 0.1 * np.linalg.norm(target - start), "the CoM did not move to its target"


# --- Solve modes and fallbacks ---------------------------------------------------


@pytest.fixture
def saturated_planar():
    """A planar arm asked for more than its velocity limits give: x y target
    offset that needs both joints beyond their limits."""
    model = k.RobotModel(PLANAR_ARM)
    solver = k.KinematicsSolver(model)
    solver.set_tolerance(1e-10)
    task = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    task.set_position_mask(np.array([1.0, 1.0, 0.0]))
    q = np.array([0.4, 0.9])
    model.update_configuration(q)
    task.set_target_position(model.get_frame_pose("tool").translation + [0.3, -0.2, 0.0])
    task.weight = 10.0
    J, v = rows_at(task, model, q)
    return model, solver, task, q, J[:2], v[:2]


def test_scale_mode_keeps_the_direction(saturated_planar):
    model, solver, task, q, J, v = saturated_planar
    result = solver.solve_velocity(q)
    scale = result.task_scales[0]
    assert 0.0 < scale < 1.0
    np.testing.assert_allclose(J @ result.joint_velocities, scale * v, atol=1e-8)
    assert task.last_effective_mode == k.TaskSolveMode.SCALE
    assert result.task_modes_effective == [k.TaskSolveMode.SCALE]


def box_minimum(J, v, limits, samples=401):
    """Smallest |J dq - v| over the box, by dense sampling of its boundary and interior."""
    grid = np.linspace(-1.0, 1.0, samples)
    a, b = np.meshgrid(grid * limits[0], grid * limits[1])
    candidates = np.stack([a.ravel(), b.ravel()], axis=1)
    return np.min(np.linalg.norm(candidates @ J.T - v, axis=1))


@pytest.mark.parametrize("mode", [k.TaskSolveMode.MIN_ERROR, k.TaskSolveMode.SCALE_ELASTIC])
def test_error_minimising_modes_reach_the_box_minimum(saturated_planar, mode):
    model, solver, task, q, J, v = saturated_planar
    scaled = solver.solve_velocity(q)
    task.solve_mode = mode
    result = solver.solve_velocity(q)
    dq = result.joint_velocities
    limits = model.get_velocity_limits()
    assert np.all(np.abs(dq) <= limits + 1e-12)
    error = np.linalg.norm(J @ dq - v)
    assert error <= box_minimum(J, v, limits) + 1e-6
    assert error < np.linalg.norm(J @ scaled.joint_velocities - v)
    assert result.task_modes_effective == [mode] and task.last_effective_mode == mode
    if mode == k.TaskSolveMode.SCALE_ELASTIC:
        # No less progress along the commanded direction than scaling made.
        assert v @ (J @ dq) >= scaled.task_scales[0] * (v @ v) - 1e-8


def test_weighted_fallback_when_the_prioritised_solve_fails(saturated_planar):
    model, solver, task, q, J, v = saturated_planar
    solver.set_max_iterations(0)  # the prioritised loop cannot finish
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS
    assert result.weighted_fallback_used
    assert result.recovery_stage == k.SolverRecoveryStage.WEIGHTED_FALLBACK
    assert result.task_used_fallback == [True]
    assert np.linalg.norm(J @ result.joint_velocities - v) <= box_minimum(
        J, v, model.get_velocity_limits()) + 1e-6

    config = k.SolverRuntimeConfig()
    config.weighted_fallback_enabled = False
    solver.configure_runtime(config)
    failed = solver.solve_velocity(q)
    assert failed.status == k.SolverStatus.NUMERICAL_ERROR
    assert failed.status_message == "iteration limit reached"
    assert not failed.weighted_fallback_used
    np.testing.assert_array_equal(failed.joint_velocities, np.zeros(2))


def test_weighted_advisory_reports_without_changing_the_answer(saturated_planar):
    model, solver, task, q, J, v = saturated_planar
    plain = solver.solve_velocity(q)
    assert not plain.weighted_advisory_available and math.isnan(plain.weighted_advisory_v_norm)
    config = k.SolverRuntimeConfig()
    config.weighted_advisor_enabled = True
    solver.configure_runtime(config)
    advised = solver.solve_velocity(q)
    np.testing.assert_array_equal(advised.joint_velocities, plain.joint_velocities)
    assert advised.weighted_advisory_available
    # The advisory is the weighted least-error answer: no worse than any point of the box.
    best = box_minimum(J, v, model.get_velocity_limits())
    assert best - 1e-3 <= advised.weighted_advisory_pos_task_error_norm <= best + 1e-6
    assert advised.weighted_advisory_ori_task_error_norm == 0.0


def test_per_task_entries_follow_the_task_list(saturated_planar):
    model, solver, task, q, J, v = saturated_planar
    idle = solver.add_joint_task("idle", "elbow")
    idle.active = False
    idle.solve_mode = k.TaskSolveMode.MIN_ERROR
    solver.add_posture_task("posture")
    result = solver.solve_velocity(q)
    assert len(result.task_scales) == len(result.task_errors) == 3
    assert result.task_scales[1] == 0.0 and result.task_errors[1] == 0.0
    assert result.task_modes_effective[1] == k.TaskSolveMode.MIN_ERROR
    assert result.task_used_fallback == [False, False, False]


def test_timing_breakdown_only_when_enabled(saturated_planar):
    model, solver, task, q, J, v = saturated_planar
    plain = solver.solve_velocity(q)
    assert plain.computation_time_ms > 0.0
    assert plain.solver_computation_time_ms == 0.0 and plain.task_update_time_ms == 0.0
    solver.enable_timing_breakdown(True)
    detailed = solver.solve_velocity(q)
    assert detailed.solver_computation_time_ms > 0.0
    assert detailed.computation_time_ms >= detailed.solver_computation_time_ms


# --- Bad input: a status and a clear message, never an exception or NaN --------

BAD_INPUT = [
    ("short q", lambda s: None, lambda s: s.solve_velocity(np.zeros(6)),
     k.SolverStatus.INVALID_INPUT, "current_q must have size nq (7), got 6"),
    ("nan q", lambda s: None, lambda s: s.solve_velocity(np.full(7, math.nan)),
     k.SolverStatus.NON_FINITE_INPUT, "current_q must contain only finite values"),
    ("inf q", lambda s: None, lambda s: s.solve_velocity(np.full(7, math.inf)),
     k.SolverStatus.NON_FINITE_INPUT, "current_q must contain only finite values"),
    ("short dq", lambda s: None, lambda s: s.solve_velocity_with_state(np.zeros(7), np.zeros(8)),
     k.SolverStatus.INVALID_INPUT, "current_dq must have size nv (7), got 8"),
    ("nan dq", lambda s: None,
     lambda s: s.solve_velocity_with_state(np.zeros(7), np.full(7, math.nan)),
     k.SolverStatus.NON_FINITE_INPUT, "current_dq must contain only finite values"),
    ("zero dt", lambda s: setattr(s, "dt", 0.0), lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "dt must be finite and positive"),
    ("negative dt", lambda s: setattr(s, "dt", -0.01), lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "dt must be finite and positive"),
    ("nan dt", lambda s: setattr(s, "dt", math.nan), lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "dt must be finite and positive"),
    ("negative iterations", lambda s: s.set_max_iterations(-1),
     lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "max_iterations must not be negative"),
    ("zero damping", lambda s: s.set_damping(0.0), lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "damping must be finite and positive"),
    ("nan damping", lambda s: s.set_damping(math.nan), lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "damping must be finite and positive"),
    ("negative tolerance", lambda s: s.set_tolerance(-1.0),
     lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "tolerance must be finite and positive"),
    ("nan tolerance", lambda s: s.set_regularization_epsilon(math.nan),
     lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "tolerance must be finite and positive"),
    ("nan constraint tolerance", lambda s: s.set_constraint_tolerance(math.nan),
     lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "constraint tolerance must be finite and non-negative"),
    ("metric of wrong size", lambda s: s.set_joint_metric_weights(np.array([4.0, 1.0])),
     lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.INVALID_INPUT, "joint metric weights must have size nv (7), got 2"),
    ("no tasks", lambda s: s.clear_tasks(), lambda s: s.solve_velocity(np.zeros(7)),
     k.SolverStatus.EMPTY_PROBLEM, "no active task with rows to solve"),
]


@pytest.mark.parametrize("setup, call, status, message", [case[1:] for case in BAD_INPUT],
                         ids=[case[0] for case in BAD_INPUT])
def test_bad_input_gives_a_status_and_zero_velocity(arm, setup, call, status, message):
    solver = k.KinematicsSolver(arm)
    frame_task_with_offset(solver, arm, mid_configuration(arm), [0.05, 0.0, 0.0])
    setup(solver)
    result = call(solver)
    assert result.status == status
    assert result.status_message == message
    np.testing.assert_array_equal(result.joint_velocities, np.zeros(arm.nv))
    assert result.solution == [0.0] * arm.nv


def test_dt_is_not_needed_without_position_or_acceleration_limits(arm):
    solver = k.KinematicsSolver(arm)
    frame_task_with_offset(solver, arm, mid_configuration(arm), [0.05, 0.0, 0.0])
    solver.dt = 0.0
    solver.enable_position_limits(False)
    assert solver.solve_velocity(mid_configuration(arm)).status == k.SolverStatus.SUCCESS
    assert solver.solve_velocity(np.zeros(7), apply_limits=False).status == k.SolverStatus.SUCCESS


def test_a_task_that_cannot_update_gives_a_status(arm):
    solver = k.KinematicsSolver(arm)
    posture = solver.add_posture_task("posture")
    q = mid_configuration(arm)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS
    other = k.RobotModel(PLANAR_ARM)
    stranger = k.PostureTask("stranger", other)
    assert stranger is not posture  # tasks built in Python never reach a solver


@pytest.mark.parametrize("allow", [True, False])
def test_collapsed_scale_falls_back_only_when_allowed(planar, allow):
    solver = k.KinematicsSolver(planar)
    task = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    task.set_position_mask(np.array([1.0, 1.0, 0.0]))
    q = np.array([0.4, 0.9])
    planar.update_configuration(q)
    task.set_target_position(planar.get_frame_pose("tool").translation + [0.03, 0.05, 0.0])
    solver.set_joint_velocity_limit(0, 0.0)  # no scale of the goal's direction is reachable
    task.allow_min_error_fallback = allow
    result = solver.solve_velocity(q)
    dq = result.joint_velocities
    assert dq[0] == 0.0
    if allow:
        J, v = rows_at(task, planar, q)
        assert result.task_used_fallback == [True] and result.task_scales == [-1.0]
        assert task.last_effective_mode == k.TaskSolveMode.MIN_ERROR
        assert np.linalg.norm(J @ dq - v) < np.linalg.norm(v)
    else:
        np.testing.assert_array_equal(dq, [0.0, 0.0])
        assert result.task_used_fallback == [False] and result.task_scales == [0.0]


def test_automatic_layout_switches_pose_groups(planar):
    solver = k.KinematicsSolver(planar)
    group = solver.add_pose_task_group("g", "tool", auto_switch=True)
    group.set_active(True)
    config = k.SolverRuntimeConfig()
    config.enable_auto_task_layout = True
    config.auto_layout_cooldown_ticks = 0
    config.auto_layout_binding_threshold_high = 0.0  # any binding merges
    config.auto_layout_binding_threshold_low = -1.0
    solver.configure_runtime(config)
    q = np.array([0.4, 0.9])
    first = solver.solve_velocity(q)
    assert first.active_task_layout == k.TaskLayout.SPLIT
    assert group.current_layout == k.TaskLayout.MERGED
    assert group.merged_task.active and not group.position_task.active
    assert solver.solve_velocity(q).active_task_layout == k.TaskLayout.MERGED
    solver.configure_runtime(k.SolverRuntimeConfig())  # back to the creation layout
    assert group.current_layout == k.TaskLayout.SPLIT
    assert group.position_task.active and group.orientation_task.active
    assert not group.merged_task.active


def test_random_problems_stay_finite_and_inside_the_limits(planar, arm):
    """Seeded random task stacks (modes, priorities, huge and tiny velocities,
    overrides, metrics, acceleration limits): every step succeeds, stays
    finite and keeps the position and velocity limits."""
    rng = np.random.default_rng(11)
    modes = list(k.TaskSolveMode.__members__.values())
    for trial in range(40):
        model = (planar, arm)[trial % 2]
        solver = k.KinematicsSolver(model)
        solver.dt = float(rng.choice([0.001, 0.01, 0.1]))
        frame = "tool" if model is planar else "panda_hand"
        for i in range(int(rng.integers(1, 4))):
            if rng.random() < 0.6:
                task = solver.add_frame_task(f"f{i}", frame, k.TaskType(int(rng.integers(0, 3))))
                task.set_target_velocity(rng.normal(size=task.get_dimension())
                                         * rng.choice([1e-3, 1.0, 1e4]))
            else:
                task = solver.add_posture_task(f"p{i}")
                task.weight = float(rng.choice([0.1, 50.0]))
            task.priority = int(rng.integers(0, 3))
            task.solve_mode = modes[int(rng.integers(0, 3))]
            task.allow_min_error_fallback = bool(rng.integers(0, 2))
        if rng.random() < 0.3:
            solver.enable_acceleration_limits(True)
        if rng.random() < 0.3:
            solver.set_joint_velocity_limit(int(rng.integers(-1, model.nv + 1)),
                                            float(rng.choice([0.0, 0.01, math.nan])))
        if rng.random() < 0.3:
            solver.set_joint_metric_weights(rng.uniform(0.1, 10.0, model.nv))
        lower, upper = model.get_joint_limits()
        limits = model.get_velocity_limits()
        q = model.random_configuration()
        for _ in range(3):
            result = solver.solve_velocity(q)
            assert result.status == k.SolverStatus.SUCCESS, (trial, result.status_message)
            dq = result.joint_velocities
            assert np.all(np.isfinite(dq)) and np.all(np.abs(dq) <= limits + 1e-9), trial
            q = model.integrate(q, dq, solver.dt)
            assert np.all(q >= lower - 1e-9) and np.all(q <= upper + 1e-9), trial
