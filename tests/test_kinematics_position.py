"""Position IK of KinematicsSolver (solve_position, solve_position_in_tcp)
on real arms, checked against Pinocchio's own forward kinematics."""

import numpy as np
import pinocchio as pin
import pytest
from support.arm_helpers import ARMS, shared_arm
from kivarno import _kivarno_impl as k


@pytest.fixture(params=sorted(ARMS))
def arm(request):
    return shared_arm(request.param)


@pytest.fixture
def panda():
    return shared_arm("panda")


@pytest.fixture
def ur5():
    return shared_arm("ur5")


def tight_options(**fields):
    options = k.PositionIKOptions()
    options.position_tolerance = 1e-5
    options.orientation_tolerance = 1e-4
    options.max_iterations = 200
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def pose_errors(T, target):
    position = np.linalg.norm(T[:3, 3] - target[:3, 3])
    orientation = np.linalg.norm(pin.log3(target[:3, :3] @ T[:3, :3].T))
    return position, orientation


def second_search_start(result):
    """Index of the trace where a second search starts from the seed, or None."""
    combined = np.hypot(result.position_error_trace, result.orientation_error_trace)
    rises = np.flatnonzero(np.diff(combined) > 1e-12)
    return int(rises[0]) + 1 if rises.size else None


def assert_searches_descend(result):
    """The line search never lets the combined error of the first search
    grow; the trace rises only where a second search starts at the seed."""
    start = second_search_start(result)
    if start is None:
        return
    assert result.position_error_trace[start] == result.position_error_trace[0]
    assert result.orientation_error_trace[start] == result.orientation_error_trace[0]


def test_reachable_targets_are_solved_and_reported_truthfully(arm):
    rng = np.random.default_rng(7)
    solver = k.KinematicsSolver(arm.model)
    options = tight_options()
    successes = 0
    for _ in range(12):
        q_target = rng.uniform(arm.sample_lower, arm.sample_upper)
        target = arm.fk(q_target)
        result = solver.solve_position(arm.mid(), target, arm.frame, options)
        q = np.array(result.q_solution)
        assert np.all(np.isfinite(q))
        assert np.all(q >= arm.lower - 1e-9) and np.all(q <= arm.upper + 1e-9)
        # achieved_pose and the reported errors describe q_solution exactly.
        np.testing.assert_allclose(result.achieved_pose, arm.fk(q), atol=1e-12)
        position, orientation = pose_errors(arm.fk(q), target)
        assert result.position_error == pytest.approx(position, abs=1e-12)
        assert result.orientation_error == pytest.approx(orientation, abs=1e-9)
        assert result.iterations_used == len(result.position_error_trace) - 1 or (
            result.status != k.SolverStatus.SUCCESS
        )
        assert_searches_descend(result)
        if result.status == k.SolverStatus.SUCCESS:
            successes += 1
            assert position <= 1e-5 and orientation <= 1e-4
    # From one mid-range seed most random targets converge; restarts are the
    # benchmark's business.
    assert successes >= 9


def test_a_stalled_search_hands_over_to_a_second_one_from_the_seed(arm):
    rng = np.random.default_rng(11)
    solver = k.KinematicsSolver(arm.model)
    options = tight_options()
    handed_over = rescued = 0
    for _ in range(40):
        target = arm.fk(rng.uniform(arm.sample_lower, arm.sample_upper))
        result = solver.solve_position(arm.mid(), target, arm.frame, options)
        start = second_search_start(result)
        if start is None:
            continue
        handed_over += 1
        assert_searches_descend(result)
        assert result.iterations_used <= options.max_iterations
        q = np.array(result.q_solution)
        position, orientation = pose_errors(arm.fk(q), target)
        # The trace ends with the answer, never farther than the first stall.
        answer = np.hypot(position, orientation)
        assert answer == pytest.approx(
            np.hypot(result.position_error_trace[-1], result.orientation_error_trace[-1]),
            abs=1e-12)
        first_end = np.hypot(result.position_error_trace[start - 1],
                             result.orientation_error_trace[start - 1])
        assert answer <= first_end + 1e-12
        if result.status == k.SolverStatus.SUCCESS:
            rescued += 1
            assert position <= 1e-5 and orientation <= 1e-4
            assert result.iterations_used == len(result.position_error_trace) - 1
    assert handed_over >= 2 and rescued >= 1, (handed_over, rescued)


def test_in_tcp_target_is_relative_to_the_seed_pose(panda):
    solver = k.KinematicsSolver(panda.model)
    seed = panda.mid()
    relative = np.eye(4)
    relative[:3, :3] = pin.rpy.rpyToMatrix(0.1, -0.2, 0.3)
    relative[:3, 3] = [0.03, -0.02, 0.05]
    result = solver.solve_position_in_tcp(seed, relative, panda.frame, tight_options())
    assert result.status == k.SolverStatus.SUCCESS
    expected = panda.fk(seed) @ relative
    position, orientation = pose_errors(result.achieved_pose, expected)
    assert position <= 1e-5 and orientation <= 1e-4


def stretched_ur5_target(ur5):
    q = np.zeros(6)
    q[1] = -np.pi / 2  # upper arm straight up, forearm in line: fully stretched
    target = ur5.fk(q)
    target[:3, 3] += 3.0 * target[:3, 3] / np.linalg.norm(target[:3, 3])
    return q, target


@pytest.mark.parametrize(
    "classify, status", [(True, k.SolverStatus.NO_PROGRESS), (False, k.SolverStatus.INFEASIBLE)]
)
def test_target_beyond_reach_stagnates_with_the_chosen_status(ur5, classify, status):
    q, target = stretched_ur5_target(ur5)
    solver = k.KinematicsSolver(ur5.model)
    options = tight_options(classify_stagnation_as_no_progress=classify, max_iterations=500)
    result = solver.solve_position(q, target, ur5.frame, options)
    assert result.status == status
    assert result.iterations_used < 500
    assert np.all(np.isfinite(result.q_solution))
    assert result.position_error <= pose_errors(ur5.fk(q), target)[0] + 1e-12


def test_zero_stagnation_tolerance_keeps_searching_to_the_iteration_cap(ur5):
    q, target = stretched_ur5_target(ur5)
    result = solve_with(ur5, q, target, stagnation_tolerance=0.0, max_iterations=150)
    assert result.status == k.SolverStatus.INFEASIBLE, result.status_message
    assert result.iterations_used == 150
    assert result.position_error <= pose_errors(ur5.fk(q), target)[0] + 1e-12


def test_nullspace_bias_pulls_the_redundant_joint(panda):
    rng = np.random.default_rng(3)
    solver = k.KinematicsSolver(panda.model)
    seed = panda.mid()
    target = panda.fk(seed + rng.uniform(-0.3, 0.3, 7))
    bias = seed.copy()
    bias[2] += 0.8  # the Panda's elbow roll is its redundant direction
    free = solver.solve_position(seed, target, panda.frame, tight_options())
    biased = solver.solve_position(
        seed, target, panda.frame, tight_options(nullspace_bias=bias, nullspace_gain=0.5)
    )
    assert free.status == biased.status == k.SolverStatus.SUCCESS
    assert np.linalg.norm(biased.q_solution - bias) < np.linalg.norm(free.q_solution - bias) - 0.05


def solve_with(arm, seed, target, **fields):
    solver = k.KinematicsSolver(arm.model)
    return solver.solve_position(seed, target, arm.frame, tight_options(**fields))


def test_excluded_joints_stay_at_the_seed(panda):
    seed = panda.mid()
    shifted = seed.copy()
    shifted[[0, 3]] += [0.3, -0.2]
    result = solve_with(panda, seed, panda.fk(shifted), excluded_joint_indices=[2, 5])
    np.testing.assert_array_equal(result.q_solution[[2, 5]], seed[[2, 5]])
    assert not np.allclose(result.q_solution, seed)


def test_limit_change_from_seed_keeps_q_within_one_velocity_step(panda):
    seed = panda.mid()
    target = panda.fk(seed + 0.5)
    dt = 0.02
    result = solve_with(panda, seed, target, limit_change_from_seed=True, dt=dt)
    limits = panda.model.get_velocity_limits()
    assert np.all(np.abs(result.q_solution - seed) <= limits * dt + 1e-9)
    assert result.status != k.SolverStatus.SUCCESS


def test_step_caps_bound_each_iteration(panda):
    seed = panda.mid()
    target = panda.fk(seed)
    target[:3, 3] += [0.2, 0.0, 0.0]
    result = solve_with(panda, seed, target, max_linear_step=0.01, max_iterations=5)
    # At most about one cap of progress per iteration (first order).
    progress = -np.diff(result.position_error_trace)
    assert np.all(progress <= 0.0105)
    assert result.status == k.SolverStatus.INFEASIBLE
    assert result.iterations_used == 5


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"max_iterations": 0}, k.SolverStatus.INFEASIBLE),
        ({"position_gain": 0.0, "orientation_gain": 0.0}, k.SolverStatus.NO_PROGRESS),
        ({"primary_solve_mode": k.TaskSolveMode.MIN_ERROR}, k.SolverStatus.SUCCESS),
        ({"primary_solve_mode": k.TaskSolveMode.SCALE_ELASTIC}, k.SolverStatus.SUCCESS),
        ({"stall_recovery": True}, k.SolverStatus.SUCCESS),
    ],
)
def test_option_outcomes(panda, fields, expected):
    seed = panda.mid()
    target = panda.fk(seed + 0.2)
    result = solve_with(panda, seed, target, **fields)
    assert result.status == expected
    if fields.get("max_iterations") == 0:
        assert result.iterations_used == 0
        np.testing.assert_array_equal(result.q_solution, seed)


def test_torso_pose_bounds_hold_on_a_frame_of_the_chain(panda):
    seed = panda.mid()
    target = panda.fk(seed + 0.4)
    options = tight_options()
    torso = options.torso_constraint
    torso.enabled = True
    torso.frame_name = "panda_link3"
    torso.orientation_mask = np.zeros(3)
    torso.pose_lower_bounds = np.full(6, -0.02)
    torso.pose_upper_bounds = np.full(6, 0.02)
    torso.pose_axis_mask = np.array([1.0, 1.0, 1.0, 0.0, 0.0, 0.0])
    torso.velocity_limits = np.full(6, 100.0)
    torso.acceleration_limits = np.zeros(6)
    solver = k.KinematicsSolver(panda.model)
    result = solver.solve_position(seed, target, panda.frame, options)
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, seed)
    start = panda.pin_data.oMf[panda.pin_model.getFrameId("panda_link3")].translation.copy()
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, result.q_solution)
    end = panda.pin_data.oMf[panda.pin_model.getFrameId("panda_link3")].translation
    assert np.all(np.abs(end - start) <= 0.02 + 1e-3)
    assert np.all(np.isfinite(result.q_solution))


def rotation_not_orthonormal():
    T = np.eye(4)
    T[0, 0] = 1.5
    return T


def bad_last_row():
    T = np.eye(4)
    T[3, 0] = 0.1
    return T


def nan_target():
    T = np.eye(4)
    T[0, 3] = np.nan
    return T


@pytest.mark.parametrize(
    "case",
    ["non-orthonormal", "last row", "nan target", "short seed", "nan seed", "unknown frame",
     "negative iterations", "excluded index", "nullspace bias length", "zero dt"],
)
def test_bad_input_is_a_status_never_a_crash(panda, case):
    seed = panda.mid()
    target = panda.fk(seed)
    frame = panda.frame
    options = tight_options()
    if case == "non-orthonormal":
        target = rotation_not_orthonormal()
    elif case == "last row":
        target = bad_last_row()
    elif case == "nan target":
        target = nan_target()
    elif case == "short seed":
        seed = seed[:3]
    elif case == "nan seed":
        seed = seed.copy()
        seed[1] = np.nan
    elif case == "unknown frame":
        frame = "no_such_frame"
    elif case == "negative iterations":
        options.max_iterations = -1
    elif case == "excluded index":
        options.excluded_joint_indices = [7]
    elif case == "nullspace bias length":
        options.nullspace_bias = np.zeros(3)
    elif case == "zero dt":
        options.dt = 0.0
    solver = k.KinematicsSolver(panda.model)
    result = solver.solve_position(seed, target, frame, options)
    assert result.status in (k.SolverStatus.INVALID_INPUT, k.SolverStatus.NON_FINITE_INPUT)
    assert result.status_message
    assert np.all(np.isfinite(result.q_solution))
    # The solver is left as it was: a good solve still works.
    good = solver.solve_position(panda.mid(), panda.fk(panda.mid()), panda.frame, tight_options())
    assert good.status == k.SolverStatus.SUCCESS
    assert solver.tasks == []


def test_solver_tasks_and_settings_are_restored(panda):
    solver = k.KinematicsSolver(panda.model)
    posture = solver.add_posture_task("posture")
    solver.dt = 0.05
    seed = panda.mid()
    solver.solve_position(seed, panda.fk(seed + 0.1), panda.frame, tight_options(dt=0.01))
    assert solver.tasks == [posture]
    assert solver.dt == 0.05


def test_torso_orientation_objective_keeps_the_torso_frame_turned_less(panda):
    seed = panda.mid()
    target = panda.fk(seed + np.array([0.4, 0.3, -0.3, 0.2, 0.2, 0.2, 0.2]))
    link = panda.pin_model.getFrameId("panda_link3")

    def link_turn(q):
        pin.framesForwardKinematics(panda.pin_model, panda.pin_data, seed)
        start = panda.pin_data.oMf[link].rotation.copy()
        pin.framesForwardKinematics(panda.pin_model, panda.pin_data, q)
        return np.linalg.norm(pin.log3(panda.pin_data.oMf[link].rotation @ start.T))

    free = solve_with(panda, seed, target)
    options = tight_options()
    options.torso_constraint.enabled = True
    options.torso_constraint.frame_name = "panda_link3"
    options.torso_constraint.orientation_mask = np.ones(3)
    held = k.KinematicsSolver(panda.model).solve_position(seed, target, panda.frame, options)
    assert free.status == held.status == k.SolverStatus.SUCCESS
    assert link_turn(held.q_solution) < link_turn(free.q_solution)


def test_solves_leave_the_model_state_alone(panda):
    solver = k.KinematicsSolver(panda.model)
    before = panda.mid() + 0.05
    panda.model.update_configuration(before)
    seed = panda.mid()
    solver.solve_position(seed, panda.fk(seed + 0.1), panda.frame, tight_options())
    solver.solve_position(seed, panda.fk(seed + 0.1), panda.frame,
                          tight_options(stall_recovery=True))
    solver.solve_position_in_tcp(seed, np.eye(4), panda.frame, tight_options())
    np.testing.assert_array_equal(panda.model.get_current_configuration(), before)
