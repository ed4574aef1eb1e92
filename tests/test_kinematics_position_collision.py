"""Position steps and solves next to obstacles: the post-step collision check
(rejections and its counters), stall escapes through the stall handler, and
the velocity-ZMP constraint's need for a current velocity. Distances are
checked against pin + coal (collision_oracle)."""

import numpy as np
import pinocchio as pin
import pytest
from support.collision_oracle import (
    OBSTACLE_ARM,
    PANDA_ARM_JOINTS,
    PinCollision,
    arm_solver,
    panda_package_dirs,
    panda_path,
)
from kivarno import _kivarno_impl as k

NOMINAL = 0.02
# How far a step may end inside the minimum distance (its second-order drift).
DRIFT = 5e-4 + 1e-9
# The tool ball starts above the obstacle box; this target lies under it.
BELOW_OBSTACLE = np.eye(4)
BELOW_OBSTACLE[:3, 3] = [0.45, 0.0, 0.0]


@pytest.fixture
def arm():
    model = k.RobotModel(OBSTACLE_ARM)
    model.update_configuration(np.zeros(3))
    return model


@pytest.fixture(scope="module")
def arm_oracle():
    return PinCollision(OBSTACLE_ARM)


def tool_solver(model, **collision):
    solver = arm_solver(model)
    solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    solver.configure_collision_constraint(NOMINAL, max_constraints=8, **collision)
    return solver


def step_options(**fields):
    options = k.PositionStepOptions()
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def smallest(oracle, model, q):
    return min(oracle.distances(q, [tuple(p) for p in model.get_collision_pair_names()]).values())


def step_loop(model, solver, options, calls, q=None):
    q = np.zeros(3) if q is None else q
    results = []
    for _ in range(calls):
        result = solver.solve_position_step(q, BELOW_OBSTACLE, "tool", options)
        q = result.q_solution.copy()
        results.append(result)
    return results


# --- The post-step check --------------------------------------------------------


@pytest.mark.parametrize("dt", [0.01, 0.2])
def test_steps_towards_the_obstacle_keep_the_minimum_distance(arm, arm_oracle, dt):
    solver = tool_solver(arm)
    results = step_loop(arm, solver, step_options(dt=dt), 150)
    reached = [smallest(arm_oracle, arm, r.q_solution) for r in results]
    assert min(reached) >= NOMINAL - DRIFT
    # The tool did come to rest on the box.
    assert min(reached) <= NOMINAL + 1e-3
    for result in results:
        assert result.status != k.SolverStatus.INVALID_INPUT, result.status_message


def test_long_steps_are_rejected_counted_and_cut_back(arm, arm_oracle):
    """A 0.2 s step closes in on the box along a tangent: the rows hold the
    distance to first order only, the post-step check catches the rest."""
    solver = tool_solver(arm)
    results = step_loop(arm, solver, step_options(dt=0.2), 150)
    rejected = [r for r in results if r.collision_rejection_count > 0]
    assert rejected
    for result in rejected:
        assert result.diagnostics.collision_rejection_count == result.collision_rejection_count
        assert result.diagnostics.any_intervention
        # What the step kept (cut back or held) is clear of the box.
        assert smallest(arm_oracle, arm, result.q_solution) >= NOMINAL - DRIFT


def test_without_the_constraint_nothing_is_checked_or_counted(arm, arm_oracle):
    solver = arm_solver(arm)
    solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    results = step_loop(arm, solver, step_options(dt=0.2), 40)
    assert all(r.collision_rejection_count == 0 for r in results)
    assert solver.get_last_post_step_collision_exact_distance_queries() == 0
    assert smallest(arm_oracle, arm, results[-1].q_solution) < 0.0  # through the box


def test_counters_report_the_latest_outer_step(arm):
    solver = tool_solver(arm)
    solver.solve_position_step(np.zeros(3), BELOW_OBSTACLE, "tool", step_options(max_steps=3))
    pairs = len(solver.get_active_collision_pairs())
    exact = solver.get_last_post_step_collision_exact_distance_queries()
    culled = solver.get_last_post_step_collision_motion_bound_culled_pairs()
    # One check per inner step at least, never more than every pair of each.
    assert 3 <= exact <= 3 * pairs and culled <= 3 * pairs
    # A second call starts from zero instead of adding up.
    solver.solve_position_step(np.zeros(3), BELOW_OBSTACLE, "tool", step_options(max_steps=1))
    assert 1 <= solver.get_last_post_step_collision_exact_distance_queries() <= pairs
    solver.solve_position_step(np.zeros(3), BELOW_OBSTACLE, "tool", step_options(max_steps=0))
    assert solver.get_last_post_step_collision_exact_distance_queries() == 0
    assert solver.get_last_post_step_collision_motion_bound_culled_pairs() == 0
    # Evaluations, velocity solves and position solves leave them.
    solver.solve_position_step(np.zeros(3), BELOW_OBSTACLE, "tool", step_options(max_steps=2))
    kept = (solver.get_last_post_step_collision_exact_distance_queries(),
            solver.get_last_post_step_collision_motion_bound_culled_pairs())
    solver.evaluate_post_step_collision_distance(np.array([0.0, 0.5, 0.5]))
    solver.solve_velocity(np.zeros(3))
    solver.solve_position(np.zeros(3), BELOW_OBSTACLE, "tool", k.PositionIKOptions())
    assert (solver.get_last_post_step_collision_exact_distance_queries(),
            solver.get_last_post_step_collision_motion_bound_culled_pairs()) == kept


def test_cached_bounds_spare_exact_queries(arm):
    """With the pair cache, pairs whose certified bound stays beyond the
    closest one are counted as culled instead of queried."""
    solver = tool_solver(arm)
    solver.set_collision_tuning_mode(k.CollisionTuningMode.BALANCED)
    solver.solve_position_step(np.zeros(3), BELOW_OBSTACLE, "tool", step_options(max_steps=5))
    exact = solver.get_last_post_step_collision_exact_distance_queries()
    culled = solver.get_last_post_step_collision_motion_bound_culled_pairs()
    assert culled > 0
    assert exact + culled <= 5 * len(solver.get_active_collision_pairs())


def test_position_solve_keeps_the_minimum_distance(arm, arm_oracle):
    solver = tool_solver(arm)
    options = k.PositionIKOptions()
    options.max_iterations = 200
    result = solver.solve_position(np.zeros(3), BELOW_OBSTACLE, "tool", options)
    assert result.status != k.SolverStatus.SUCCESS  # the box is in the way
    assert smallest(arm_oracle, arm, result.q_solution) >= NOMINAL - DRIFT


# --- Stall escapes ----------------------------------------------------------------


THRESHOLD, RATE, FLOOR = 5, 0.002, 0.5


def test_a_stall_on_the_obstacle_is_escaped_and_counted(arm, arm_oracle):
    solver = tool_solver(arm)
    solver.configure_stall_handler(THRESHOLD, RATE, FLOOR)
    results = step_loop(arm, solver, step_options(stall_recovery=True), 200)
    assert solver.stall_handler_enabled()  # switched on by the option
    escapes = [i for i, r in enumerate(results) if r.stall_escape_count > 0]
    assert escapes, "the held steps never relaxed the minimum distance"
    first = escapes[0]
    assert results[first].stall_escape_count == 1
    assert results[first].diagnostics.any_intervention
    # The steps before it ended held against the box: the stalls counted.
    assert all(r.status != k.SolverStatus.SUCCESS for r in results[first - THRESHOLD + 1:first])
    reached = [smallest(arm_oracle, arm, r.q_solution) for r in results]
    assert min(reached[:first + 1]) >= NOMINAL - DRIFT
    # Relaxed, the tool came closer than the nominal distance, not closer
    # than the relaxed one.
    assert min(reached[first + 1:]) < NOMINAL - 2e-3
    assert min(reached) >= FLOOR * NOMINAL - DRIFT


def test_without_stall_recovery_the_step_keeps_holding(arm, arm_oracle):
    solver = tool_solver(arm)
    results = step_loop(arm, solver, step_options(), 120)
    assert not solver.stall_handler_enabled()
    assert all(r.stall_escape_count == 0 for r in results)
    held = results[-1]
    assert held.status == k.SolverStatus.NO_PROGRESS and held.position_step_hold_active
    assert held.status_message.startswith("holding")  # the continuity shortcut
    # It still reports where it holds.
    model, data = arm_oracle.model, arm_oracle.data
    pin.framesForwardKinematics(model, data, held.q_solution)
    tool = data.oMf[model.getFrameId("tool")]
    np.testing.assert_allclose(held.achieved_pose, tool.homogeneous, atol=1e-12)
    assert held.position_error == pytest.approx(
        np.linalg.norm(BELOW_OBSTACLE[:3, 3] - tool.translation), abs=1e-12)
    assert held.position_error > 0.1
    np.testing.assert_array_equal(held.solution, held.q_solution)


# --- The Panda ------------------------------------------------------------------


def test_panda_steps_into_its_own_base_keep_every_pair_clear():
    path = panda_path()
    oracle = PinCollision(path, PANDA_ARM_JOINTS, hulls=True,
                          package_dirs=panda_package_dirs(path))
    model = k.RobotModel(path, PANDA_ARM_JOINTS)
    q = np.array([0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8])
    model.update_configuration(q)
    solver = arm_solver(model)
    solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION).weight = 10.0
    solver.add_posture_task("posture").set_target_configuration(q)
    solver.configure_collision_constraint(NOMINAL, max_constraints=5)
    oracle.use_pairs(solver.get_active_collision_pairs())
    target = np.eye(4)
    target[:3, 3] = [0.1, 0.0, 0.25]
    options = step_options(max_steps=10, primary_solve_mode=k.TaskSolveMode.MIN_ERROR)
    worst = []
    for _ in range(60):
        result = solver.solve_position_step(q, target, "hand", options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q = result.q_solution.copy()
        worst.append(oracle.min_distance(q))
        assert solver.get_last_post_step_collision_exact_distance_queries() >= 10
    assert min(worst) >= NOMINAL - DRIFT
    assert min(worst) <= NOMINAL + 1e-3  # some pair came to rest on its minimum


# --- Velocity ZMP -----------------------------------------------------------------


def zmp_solver(model):
    solver = arm_solver(model)
    solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    polygon = np.array([[-0.15, -0.15], [0.25, -0.15], [0.25, 0.15], [-0.15, 0.15]])
    solver.configure_velocity_zmp_constraint(polygon)
    return solver


REACHABLE = np.eye(4)
REACHABLE[:3, 3] = [0.3, 0.25, 0.55]


def test_position_step_needs_the_current_velocity_with_velocity_zmp(arm):
    solver = zmp_solver(arm)
    result = solver.solve_position_step(np.zeros(3), REACHABLE, "tool", step_options(max_steps=3))
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "current_joint_velocity" in result.status_message
    np.testing.assert_array_equal(result.q_solution, np.zeros(3))
    given = step_options(max_steps=3, current_joint_velocity=np.zeros(3))
    result = solver.solve_position_step(np.zeros(3), REACHABLE, "tool", given)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert np.linalg.norm(result.q_solution) > 0.0


def test_inner_steps_take_the_velocity_they_commanded(arm):
    """Three inner steps equal three calls that each pass on the velocity the
    previous one commanded; passing zero instead changes the motion, so the
    rows do read that velocity."""
    solver = zmp_solver(arm)
    at_once = solver.solve_position_step(
        np.zeros(3), REACHABLE, "tool", step_options(max_steps=3, current_joint_velocity=np.zeros(3)))
    chained = zmp_solver(arm)
    at_rest = zmp_solver(arm)
    q, v, q_rest = np.zeros(3), np.zeros(3), np.zeros(3)
    for _ in range(3):
        result = chained.solve_position_step(
            q, REACHABLE, "tool", step_options(current_joint_velocity=v))
        q, v = result.q_solution.copy(), result.joint_velocities
        rest = at_rest.solve_position_step(
            q_rest, REACHABLE, "tool", step_options(current_joint_velocity=np.zeros(3)))
        q_rest = rest.q_solution.copy()
    np.testing.assert_allclose(at_once.q_solution, q, atol=1e-12)
    assert np.linalg.norm(q_rest - q) > 1e-6


def test_position_solve_refuses_velocity_zmp_by_name(arm):
    solver = zmp_solver(arm)
    for result in (solver.solve_position(np.zeros(3), REACHABLE, "tool", k.PositionIKOptions()),
                   solver.solve_position_in_tcp(np.zeros(3), np.eye(4), "tool",
                                                k.PositionIKOptions())):
        assert result.status == k.SolverStatus.INVALID_INPUT
        assert "velocity-ZMP" in result.status_message
        assert "solve_position_step" in result.status_message
        np.testing.assert_array_equal(result.q_solution, np.zeros(3))
    solver.clear_velocity_zmp_constraint()
    result = solver.solve_position(np.zeros(3), REACHABLE, "tool", k.PositionIKOptions())
    assert result.status != k.SolverStatus.INVALID_INPUT
