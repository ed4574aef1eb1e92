"""Position steps of KinematicsSolver on the solver's registered tasks."""

import numpy as np
import pinocchio as pin
import pytest
from support.arm_helpers import shared_arm
from kivarno import _kivarno_impl as k
from support.task_helpers import PLANAR_ARM


@pytest.fixture
def panda():
    return shared_arm("panda")


def shifted(T, offset):
    T = T.copy()
    T[:3, 3] += offset
    return T


def hand_solver(panda, seed):
    solver = k.KinematicsSolver(panda.model)
    hand = solver.add_frame_task("hand", panda.frame)
    panda.model.update_configuration(seed)
    hand.update(panda.model)
    return solver, hand


def step_options(**fields):
    options = k.PositionStepOptions()
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def test_steps_converge_and_leave_the_task_as_they_found_it(panda):
    seed = panda.mid()
    solver, hand = hand_solver(panda, seed)
    hand.weight = 0.7
    target = shifted(panda.fk(seed), [0.05, -0.03, 0.02])
    result = solver.solve_position_step(seed, target, "hand", step_options(max_steps=40))
    assert result.status == k.SolverStatus.SUCCESS
    assert result.iterations_used == 40
    assert result.position_error < 1e-4
    np.testing.assert_allclose(result.achieved_pose, panda.fk(result.q_solution), atol=1e-12)
    # Weight untouched, no direct target velocity left behind, target pose set.
    assert hand.weight == 0.7
    panda.model.update_configuration(result.q_solution)
    hand.update(panda.model)
    np.testing.assert_allclose(hand.get_velocity(), 0.7 * hand.get_error(), atol=1e-12)
    assert np.linalg.norm(hand.get_error()[:3]) < 1e-4
    assert [t.name for t in solver.tasks] == ["hand"]


def test_matrix_and_se3_targets_give_the_same_step(panda):
    seed = panda.mid()
    target = shifted(panda.fk(seed), [0.02, 0.0, 0.01])
    a, _ = hand_solver(panda, seed)
    b, _ = hand_solver(panda, seed)
    se3 = k.SE3(target[:3, :3], target[:3, 3])
    ra = a.solve_position_step(seed, target, "hand", step_options(max_steps=3))
    rb = b.solve_position_step(seed, se3, "hand", step_options(max_steps=3))
    np.testing.assert_array_equal(ra.q_solution, rb.q_solution)


def test_list_of_targets_drives_each_task(panda):
    seed = panda.mid()
    solver = k.KinematicsSolver(panda.model)
    solver.add_frame_task("hand", panda.frame, k.TaskType.FRAME_POSITION)
    solver.add_frame_task("elbow", "panda_link4", k.TaskType.FRAME_POSITION)
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, seed)
    elbow = panda.pin_data.oMf[panda.pin_model.getFrameId("panda_link4")].homogeneous.copy()
    targets = [
        k.TaskTarget("hand", shifted(panda.fk(seed), [0.03, 0.0, 0.0])),
        k.TaskTarget("elbow", shifted(elbow, [0.02, 0.0, 0.0])),
    ]
    result = solver.solve_position_step(seed, targets, step_options(max_steps=60))
    assert result.status == k.SolverStatus.SUCCESS
    # Both frames approach their own targets (coordinated, one solve per step).
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, result.q_solution)
    for target in targets:
        frame = panda.frame if target.task_name == "hand" else "panda_link4"
        reached = panda.pin_data.oMf[panda.pin_model.getFrameId(frame)].translation
        assert np.linalg.norm(reached - target.target_pose[:3, 3]) < 0.3 * 0.03
    empty = solver.solve_position_step(seed, [], step_options())
    np.testing.assert_array_equal(empty.q_solution, seed)


@pytest.mark.parametrize("field", ["locked_joint_indices", "integration_zero_velocity_indices",
                                   "excluded_joint_indices"])
def test_held_joints_do_not_move(panda, field):
    seed = panda.mid()
    solver = k.KinematicsSolver(panda.model)
    solver.add_frame_task("hand", panda.frame, k.TaskType.FRAME_POSITION)
    target = shifted(panda.fk(seed), [0.02, 0.02, 0.0])
    result = solver.solve_position_step(seed, target, "hand",
                                        step_options(max_steps=10, **{field: [0, 3]}))
    np.testing.assert_array_equal(result.q_solution[[0, 3]], seed[[0, 3]])
    assert not np.allclose(result.q_solution, seed)


def test_speed_and_step_caps(panda):
    seed = panda.mid()
    target = shifted(panda.fk(seed), [0.2, 0.0, 0.0])
    solver, _ = hand_solver(panda, seed)
    dt = 0.01
    result = solver.solve_position_step(seed, target, "hand",
                                        step_options(max_steps=1, dt=dt, max_linear_speed=0.5))
    moved = np.linalg.norm(result.achieved_pose[:3, 3] - panda.fk(seed)[:3, 3])
    assert moved <= 0.5 * dt * 1.05
    capped = solver.solve_position_step(
        seed, target, "hand", step_options(max_steps=20, max_configuration_step_norm=0.05)
    )
    assert np.linalg.norm(capped.q_solution - seed) <= 0.05 + 1e-9


def test_adaptive_dt_moves_further_towards_a_far_target(panda):
    seed = panda.mid()
    target = shifted(panda.fk(seed), [0.25, 0.0, 0.0])
    plain, _ = hand_solver(panda, seed)
    adaptive, _ = hand_solver(panda, seed)
    common = dict(max_steps=1, position_gain=0.2, orientation_gain=0.2)
    r1 = plain.solve_position_step(seed, target, "hand", step_options(**common))
    r2 = adaptive.solve_position_step(seed, target, "hand",
                                      step_options(adaptive_dt=True, **common))
    assert r2.position_error < r1.position_error


def test_stretched_arm_beyond_reach_holds_at_current_q():
    # Two-link planar arm stretched along x: no joint moves the tip along x.
    solver = k.KinematicsSolver(k.RobotModel(PLANAR_ARM))
    solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    q = np.zeros(2)
    target = np.eye(4)
    target[:3, 3] = [3.0, 0.0, 0.0]
    result = solver.solve_position_step(q, target, "tool", step_options(max_steps=5))
    assert result.status == k.SolverStatus.NO_PROGRESS
    np.testing.assert_array_equal(result.q_solution, q)
    assert result.position_step_hold_active
    # The unchanged command at the same place holds again at once.
    again = solver.solve_position_step(q, target, "tool", step_options(max_steps=5))
    assert again.position_step_hold_active and again.iterations_used == 0
    # A new command revision is a new command: it is solved again.
    revised = solver.solve_position_step(
        q, target, "tool", step_options(max_steps=5, continuity_command_revision=4)
    )
    assert revised.iterations_used == 1


def test_no_progress_detection_counts_low_progress_steps(panda):
    seed = panda.mid()
    solver, _ = hand_solver(panda, seed)
    target = panda.fk(seed)  # already there: every step is a low-progress step
    result = solver.solve_position_step(
        seed, target, "hand", step_options(max_steps=10, no_progress_max_steps=3)
    )
    assert result.status == k.SolverStatus.NO_PROGRESS
    assert result.iterations_used == 3


def test_preferred_lock_candidate_is_taken_when_it_tracks(panda):
    seed = panda.mid()
    solver, _ = hand_solver(panda, seed)
    target = shifted(panda.fk(seed), [0.01, 0.0, 0.0])
    options = step_options(max_steps=1, preferred_locked_joint_indices=[6])
    result = solver.solve_position_step(seed, target, "hand", options)
    assert result.preferred_lock_attempted
    assert result.preferred_lock_used != result.preferred_lock_fallback_used
    if result.preferred_lock_used:
        assert result.q_solution[6] == seed[6]
    else:
        assert result.preferred_lock_candidate_status is not None


@pytest.mark.parametrize(
    "case",
    ["unknown task", "negative steps", "locked index", "bad pose", "short q", "joint velocity",
     "continuity frame"],
)
def test_bad_step_input_is_a_status(panda, case):
    seed = panda.mid()
    solver, _ = hand_solver(panda, seed)
    target = panda.fk(seed)
    name = "hand"
    options = step_options()
    if case == "unknown task":
        name = "nope"
    elif case == "negative steps":
        options.max_steps = -1
    elif case == "locked index":
        options.locked_joint_indices = [-1]
    elif case == "bad pose":
        target = target.copy()
        target[3, 3] = 2.0
    elif case == "short q":
        seed = seed[:2]
    elif case == "joint velocity":
        options.current_joint_velocity = np.zeros(3)
    elif case == "continuity frame":
        options.continuity_reference_frame = "nope"
    result = solver.solve_position_step(seed, target, name, options)
    assert result.status in (k.SolverStatus.INVALID_INPUT, k.SolverStatus.NON_FINITE_INPUT)
    assert np.all(np.isfinite(result.q_solution))


def test_secondary_target_takes_over_from_an_infeasible_primary():
    solver = k.KinematicsSolver(k.RobotModel(PLANAR_ARM))
    solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    q = np.zeros(2)
    unreachable = k.SE3(np.eye(3), np.array([3.0, 0.0, 0.0]))
    reachable = k.SE3(np.eye(3), np.array([1.2, 0.5, 0.0]))
    target = k.TaskTarget.from_se3_pair("tool", unreachable, reachable)
    result = solver.solve_position_step(q, [target], step_options(max_steps=80))
    assert result.position_error < 1e-3
    assert not result.position_step_hold_active


def test_priority_tolerance_protects_a_task(panda):
    seed = panda.mid()
    solver = k.KinematicsSolver(panda.model)
    solver.add_frame_task("hand", panda.frame, k.TaskType.FRAME_POSITION)
    solver.add_frame_task("elbow", "panda_link4", k.TaskType.FRAME_POSITION)
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, seed)
    elbow = panda.pin_data.oMf[panda.pin_model.getFrameId("panda_link4")].homogeneous.copy()
    protected = k.TaskTarget("elbow", elbow, 0.0, 0.0)
    protected.priority_position_tolerance = 1e-3
    hand = k.TaskTarget("hand", shifted(panda.fk(seed), [0.0, 0.2, -0.2]))
    result = solver.solve_position_step(seed, [hand, protected], step_options(max_steps=20))
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, result.q_solution)
    drift = panda.pin_data.oMf[panda.pin_model.getFrameId("panda_link4")].translation - elbow[:3, 3]
    assert np.linalg.norm(drift) <= 1e-3 + 1e-9


def test_an_allowed_least_error_fallback_moves_a_step_the_scaled_primary_holds():
    # Joint 6 of the Panda on its lower limit blocks the straight way to a
    # reachable hand pose: the scaled step holds, and with the primary's
    # least-error fallback allowed the same call steps closer instead of
    # answering from the hold it has just recorded.
    from conftest import example_robot_path

    model = k.RobotModel(example_robot_path("panda"), [f"panda_joint{i}" for i in range(1, 8)])
    lower, upper = model.get_joint_limits()
    rng = np.random.default_rng(17)
    model.update_configuration(rng.uniform(lower, upper))
    goal = model.get_frame_pose("panda_hand").homogeneous()
    q = rng.uniform(lower, upper)
    q[5] = lower[5]
    solver = k.KinematicsSolver(model)
    solver.dt = 0.01
    solver.add_frame_task("hand", "panda_hand")
    scaled = k.PositionStepOptions()
    for _ in range(60):
        held = solver.solve_position_step(q, goal, "hand", scaled)
        if held.status != k.SolverStatus.SUCCESS:
            break
        q = held.q_solution
    assert held.status == k.SolverStatus.NO_PROGRESS and held.position_step_hold_active
    allowed = k.PositionStepOptions()
    allowed.primary_allow_min_error_fallback = True
    moved = solver.solve_position_step(q, goal, "hand", allowed)
    assert moved.status == k.SolverStatus.SUCCESS, moved.status_message
    assert not moved.position_step_hold_active
    assert moved.final_error < held.final_error - 1e-3
    assert np.all(moved.q_solution >= lower - 1e-9) and np.all(moved.q_solution <= upper + 1e-9)
