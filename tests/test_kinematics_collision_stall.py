"""The stall handler of KinematicsSolver: a tool pressed against a fixed
obstacle stalls; the handler relaxes the collision minimum distance after the
configured number of stalled solves and restores it step by step."""

import numpy as np
import pytest
from support.collision_oracle import OBSTACLE_ARM, PinCollision, arm_solver
from kivarno import _kivarno_impl as k

NOMINAL = 0.02
THRESHOLD, RATE, FLOOR = 5, 0.002, 0.5


@pytest.fixture
def arm():
    model = k.RobotModel(OBSTACLE_ARM)
    model.update_configuration(np.zeros(3))
    return model


def pressed_against_obstacle(model):
    """The tool pulled to a point under the obstacle box: it comes to rest
    on the box, blocked by its collision rows."""
    solver = arm_solver(model)
    task = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    task.set_target_position(np.array([0.45, 0.0, 0.0]))
    # Blocked, the task stops (scale 0) rather than sliding along the box
    # by its least-error answer.
    task.allow_min_error_fallback = False
    solver.configure_collision_constraint(NOMINAL, max_constraints=8)
    solver.configure_stall_handler(THRESHOLD, RATE, FLOOR)
    return solver


def run(model, solver, steps, q=None):
    """States after each solve: (stall count, relaxed, current minimum, q)."""
    q = np.zeros(3) if q is None else q
    history = []
    for _ in range(steps):
        result = solver.solve_velocity(q, stall_recovery=True)
        q = model.integrate(q, result.joint_velocities, solver.dt)
        history.append((solver.stall_handler_consecutive_stall_steps(),
                        solver.stall_handler_is_relaxed(),
                        solver.stall_handler_current_min_distance(), q))
    return history


def test_relaxes_after_the_threshold_and_restores_step_by_step(arm):
    solver = pressed_against_obstacle(arm)
    history = run(arm, solver, 260)
    relaxed_at = next(i for i, h in enumerate(history) if h[1])
    # The solves before it stalled one after another up to the threshold.
    assert [h[0] for h in history[relaxed_at - THRESHOLD + 1:relaxed_at]] == \
        list(range(1, THRESHOLD))
    assert all(not h[1] and h[2] == NOMINAL for h in history[:relaxed_at])
    count, relaxed, current, _ = history[relaxed_at]
    assert count == 0 and current == pytest.approx(FLOOR * NOMINAL)
    # Then every solve that does not stall gives back RATE, up to nominal.
    restored_at = next(i for i in range(relaxed_at, len(history)) if not history[i][1])
    for previous, now in zip(history[relaxed_at:restored_at],
                             history[relaxed_at + 1:restored_at + 1], strict=True):
        stalled = now[0] > previous[0]
        expected = previous[2] if stalled else min(NOMINAL, previous[2] + RATE)
        assert now[2] == pytest.approx(expected)
    assert history[restored_at][2] == NOMINAL


def test_the_relaxed_minimum_is_the_one_enforced(arm):
    solver = pressed_against_obstacle(arm)
    oracle = PinCollision(OBSTACLE_ARM)
    pairs = solver.get_active_collision_pairs()
    history = run(arm, solver, 260)
    reached = [min(oracle.distances(q, pairs).values()) for _, _, _, q in history]
    floors = [h[2] for h in history]
    relaxed_at = next(i for i, h in enumerate(history) if h[1])
    assert min(reached[:relaxed_at + 1]) >= NOMINAL - 1e-3
    assert min(reached) >= FLOOR * NOMINAL - 1e-3
    # A step closes in at most to the minimum in force when it was solved
    # for; a pair already inside it (while restoring) is not pushed in.
    previous_distance = reached[0]
    for minimum, distance in zip(floors[:-1], reached[1:], strict=True):
        assert distance >= min(previous_distance, minimum) - 1e-3
        previous_distance = distance
    # Relaxing let the tool come closer than the nominal distance.
    assert min(reached) < NOMINAL - 2e-3


def test_stall_recovery_switches_the_handler_on(arm):
    solver = arm_solver(arm)
    solver.add_posture_task("posture")
    assert not solver.stall_handler_enabled()
    assert solver.stall_handler_current_min_distance() == -1.0  # no constraint
    solver.solve_velocity(np.zeros(3), stall_recovery=True)
    assert not solver.stall_handler_enabled()  # nothing to relax without a constraint
    solver.configure_collision_constraint(0.03)
    assert solver.stall_handler_current_min_distance() == 0.03
    solver.solve_velocity(np.zeros(3))
    assert not solver.stall_handler_enabled()
    solver.solve_velocity(np.zeros(3), stall_recovery=True)
    assert solver.stall_handler_enabled()
    solver.solve_velocity(np.zeros(3))  # stays on across calls
    assert solver.stall_handler_enabled()
    assert solver.stall_handler_current_min_distance() == 0.03
    # It follows the collision minimum distance it relaxes.
    solver.set_collision_min_distance(0.05)
    assert solver.stall_handler_current_min_distance() == 0.05


def test_disable_restores_the_nominal_distance(arm):
    solver = pressed_against_obstacle(arm)
    history = run(arm, solver, 260)
    relaxed_at = next(i for i, h in enumerate(history) if h[1])
    solver.disable_stall_handler()
    solver.enable_stall_handler(NOMINAL)
    run(arm, solver, 1, history[relaxed_at][3])
    solver.disable_stall_handler()
    assert not solver.stall_handler_enabled()
    assert not solver.stall_handler_is_relaxed()
    assert solver.stall_handler_consecutive_stall_steps() == 0
    assert solver.stall_handler_current_min_distance() == NOMINAL


def test_enable_sets_the_nominal_distance(arm):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02)
    solver.enable_stall_handler(0.04)
    assert solver.stall_handler_enabled()
    assert solver.stall_handler_current_min_distance() == 0.04
    assert not solver.stall_handler_is_relaxed()


def test_tuning_defaults_and_configuration(arm):
    solver = arm_solver(arm)
    assert (solver.stall_handler_threshold(), solver.stall_handler_restore_rate(),
            solver.stall_handler_floor_fraction()) == (5, 0.005, 0.3)
    solver.configure_stall_handler(3, 0.01, 0.5)
    assert (solver.stall_handler_threshold(), solver.stall_handler_restore_rate(),
            solver.stall_handler_floor_fraction()) == (3, 0.01, 0.5)
    solver.configure_stall_handler()
    assert (solver.stall_handler_threshold(), solver.stall_handler_restore_rate(),
            solver.stall_handler_floor_fraction()) == (5, 0.005, 0.3)


@pytest.mark.parametrize("args", [
    (0, 0.005, 0.3), (-2, 0.005, 0.3), (5, 0.0, 0.3), (5, float("nan"), 0.3),
    (5, float("inf"), 0.3), (5, 0.005, 1.5), (5, 0.005, -0.1), (5, 0.005, float("nan")),
])
def test_bad_tuning_is_refused(arm, args):
    solver = arm_solver(arm)
    with pytest.raises(ValueError):
        solver.configure_stall_handler(*args)
    assert solver.stall_handler_threshold() == 5


@pytest.mark.parametrize("distance", [float("nan"), -0.01, float("inf")])
def test_bad_nominal_distance_is_refused(arm, distance):
    solver = arm_solver(arm)
    with pytest.raises(ValueError):
        solver.enable_stall_handler(distance)
    assert not solver.stall_handler_enabled()


@pytest.mark.parametrize("args", [(2.0,), (2**31,)])
def test_threshold_converts_as_a_32_bit_int(arm, args):
    with pytest.raises(TypeError):
        arm_solver(arm).configure_stall_handler(*args)
