"""KinematicsSolver joint limits: acceleration state, metric weights, the
single-joint velocity box, floating-base bounds, the limit switches and
joint-limit recovery."""

import math

import numpy as np
import pinocchio as pin
import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import PLANAR_ARM, example_robot

pytest_plugins = ["support.task_fixtures"]


@pytest.fixture
def solver(planar):
    return k.KinematicsSolver(planar)


# --- Acceleration limits and their reference velocity ---------------------------

ACCELERATION_ERRORS = [
    (np.array([-1.0]), "acceleration limits must have size nv"),
    (np.array([1.0, math.inf]), "acceleration limits must be finite and non-negative"),
    (np.array([math.nan, 1.0]), "acceleration limits must be finite and non-negative"),
    (np.array([1.0, -0.5]), "acceleration limits must be finite and non-negative"),
]


@pytest.mark.parametrize("limits, message", ACCELERATION_ERRORS)
def test_acceleration_limits_are_checked_in_order(solver, limits, message):
    with pytest.raises(ValueError, match=message):
        solver.set_acceleration_limits(limits)


def test_acceleration_limits_accept_zero_while_disabled(solver, planar):
    solver.set_acceleration_limits(np.array([0.0, -0.0]))
    solver.enable_acceleration_limits(True)
    task = solver.add_joint_task("j", "elbow", 1.0)
    task.weight = 10.0
    dq = solver.solve_velocity(np.array([0.1, 0.2])).joint_velocities
    np.testing.assert_array_equal(dq, [0.0, 0.0])


def test_previous_joint_velocities_lifecycle(solver):
    assert solver.get_previous_joint_velocities().shape == (0,)
    solver.set_previous_joint_velocities(np.array([-0.3, 0.2]))
    stored = solver.get_previous_joint_velocities()
    np.testing.assert_array_equal(stored, [-0.3, 0.2])
    stored[:] = 9.0
    np.testing.assert_array_equal(solver.get_previous_joint_velocities(), [-0.3, 0.2])
    solver.enable_acceleration_limits(True)
    np.testing.assert_array_equal(solver.get_previous_joint_velocities(), [0.0, 0.0])
    solver.enable_acceleration_limits(False)
    assert solver.get_previous_joint_velocities().shape == (0,)


@pytest.mark.parametrize("velocities, message", [
    (np.zeros(3), "previous joint velocities must have size nv"),
    (np.array([0.0, math.nan]), "previous joint velocities must be finite"),
])
def test_previous_joint_velocities_are_checked(solver, velocities, message):
    solver.set_previous_joint_velocities(np.array([0.1, 0.1]))
    with pytest.raises(ValueError, match=message):
        solver.set_previous_joint_velocities(velocities)
    np.testing.assert_array_equal(solver.get_previous_joint_velocities(), [0.1, 0.1])


# --- Joint metric weights ---------------------------------------------------------


@pytest.mark.parametrize("weights", [[math.inf, 1.0], [1.0, math.inf], [math.nan, math.inf]])
def test_metric_weights_refuse_plus_infinity(arm_solver, weights):
    solver, model, q, task = arm_solver
    solver.set_joint_metric_weights(np.array([50.0] + [1.0] * 6))
    kept = solver.solve_velocity(q).joint_velocities
    with pytest.raises(ValueError, match=r"joint metric weights must not be \+inf"):
        solver.set_joint_metric_weights(np.array(weights + [1.0] * 5))
    np.testing.assert_array_equal(solver.solve_velocity(q).joint_velocities, kept)


@pytest.mark.parametrize("low", [0.0, -2.0, -0.0, -math.inf, math.nan, 1e-13])
def test_metric_weights_at_or_below_the_floor_count_as_the_floor(arm_solver, low):
    solver, model, q, task = arm_solver
    weights = np.array([3.0, low, 2.0, 1.0, 1.0, 1.0, 1.0])
    solver.set_joint_metric_weights(np.where(np.arange(7) == 1, 1e-12, weights))
    floored = solver.solve_velocity(q).joint_velocities
    solver.set_joint_metric_weights(weights)
    np.testing.assert_array_equal(solver.solve_velocity(q).joint_velocities, floored)
    # The nearly weightless joint takes the largest share of the motion.
    assert int(np.argmax(np.abs(floored))) == 1


def test_nan_weight_among_ones_leaves_no_metric(arm_solver):
    solver, model, q, task = arm_solver
    plain = solver.solve_velocity(q).joint_velocities
    solver.set_joint_metric_weights(np.array([math.nan] + [1.0] * 6))
    np.testing.assert_array_equal(solver.solve_velocity(q).joint_velocities, plain)


def test_metric_weights_clear_and_empty(arm_solver):
    solver, model, q, task = arm_solver
    plain = solver.solve_velocity(q).joint_velocities
    solver.set_joint_metric_weights(np.array([50.0] + [1.0] * 6))
    assert not np.allclose(solver.solve_velocity(q).joint_velocities, plain)
    solver.clear_joint_metric_weights()
    np.testing.assert_allclose(solver.solve_velocity(q).joint_velocities, plain, atol=1e-14)
    solver.set_joint_metric_weights(np.array([50.0] + [1.0] * 6))
    solver.set_joint_metric_weights(np.array([]))
    np.testing.assert_allclose(solver.solve_velocity(q).joint_velocities, plain, atol=1e-14)


@pytest.fixture
def arm_solver(panda_arm):
    lower, upper = panda_arm.get_joint_limits()
    q = 0.5 * (lower + upper)
    panda_arm.update_configuration(q)
    solver = k.KinematicsSolver(panda_arm)
    task = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    task.set_target_position(panda_arm.get_frame_pose("panda_hand").translation + [0.05, 0.03, 0])
    return solver, panda_arm, q, task


# --- Single-joint velocity box ----------------------------------------------------

BOXES = [
    # margins lower/upper, velocity limit, acceleration limit, dt, extras -> (lower, upper)
    ((0.5, 0.5, 1.0, math.inf, 0.01), (-1.0, 1.0)),
    ((0.001, 0.5, 1.0, math.inf, 0.01), (-0.1, 1.0)),
    ((0.02, 0.5, 2.0, 10.0, 0.01), (-math.sqrt(0.4), 2.0)),
    ((0.5, 0.0, 1.0, 0.0, 0.01), (-1.0, 0.0)),
    ((-0.05, 1.0, 1.0, math.inf, 0.01), (1.0, 1.0)),
    ((-0.005, 1.0, 1.0, math.inf, 0.01), (0.5, 1.0)),
    ((1.0, -0.002, 1.0, math.inf, 0.01), (-1.0, -0.2)),
    ((0.05, 1.0, 1.0, 1.0, 0.01, 0.5, 0.01), (-0.5, 1.0)),
    ((0.0005, 1.0, 1.0, 1.0, 0.01, 0.5, 0.01), (-math.sqrt(0.001), 1.0)),
    ((0.5, 0.5, math.inf, math.inf, 0.01), (-50.0, 50.0)),
]


@pytest.mark.parametrize("args, expected", BOXES)
def test_velocity_box(solver, args, expected):
    assert solver.calculate_velocity_box_constraint(*args) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("args", [
    (0.5, 0.5, 1.0, 1.0, 0.0),
    (0.5, 0.5, 1.0, 1.0, -0.01),
    (0.5, 0.5, 1.0, 1.0, math.nan),
    (0.5, 0.5, 1.0, 1.0, math.inf),
])
def test_velocity_box_needs_a_usable_dt(solver, args):
    with pytest.raises(ValueError, match="dt must be finite and positive"):
        solver.calculate_velocity_box_constraint(*args)


@pytest.mark.parametrize("args", [(math.nan, 0.5, 1.0, 1.0, 0.01), (0.5, 0.5, math.nan, 1.0, 0.01),
                                  (-0.4, -0.3, 1.0, 1.0, 0.01)])
def test_velocity_box_refuses_meaningless_margins(solver, args):
    with pytest.raises(ValueError):
        solver.calculate_velocity_box_constraint(*args)


# --- Switches -----------------------------------------------------------------------


def test_switching_limits_off_lets_the_task_through(planar):
    solver = k.KinematicsSolver(planar)
    solver.dt = 0.1
    task = solver.add_joint_task("j", "shoulder", 3.0)
    task.weight = 100.0
    q = np.array([2.4, 0.0])
    assert solver.solve_velocity(q).joint_velocities[0] == pytest.approx(1.0)  # (2.5 - 2.4) / dt
    solver.enable_position_limits(False)
    assert solver.solve_velocity(q).joint_velocities[0] == pytest.approx(2.0)  # URDF velocity limit
    solver.enable_velocity_limits(False)
    assert solver.solve_velocity(q).joint_velocities[0] == pytest.approx(60.0)
    solver.enable_position_limits(True)
    solver.enable_velocity_limits(True)
    free = solver.solve_velocity(q, apply_limits=False)
    assert free.joint_velocities[0] == pytest.approx(60.0) and not free.limits_applied


def test_continuous_joints_have_no_position_box(mixed):
    solver = k.KinematicsSolver(mixed)
    solver.dt = 0.01
    spin = solver.add_joint_task("spin", "spin", 1.0)
    spin.weight = 1.0
    wrist = solver.add_joint_task("wrist", "wrist", 5.0)
    wrist.priority = 1  # a level of its own, so that its saturation does not scale spin
    q = mixed.neutral_configuration()
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS
    dq = result.joint_velocities
    assert np.all(np.isfinite(dq))
    spin_index = mixed.get_joint_velocity_index("spin")
    wrist_index = mixed.get_joint_velocity_index("wrist")
    assert dq[spin_index] == pytest.approx(1.0)  # no position box, velocity limit 4
    assert dq[wrist_index] == pytest.approx(min(5.0, 1.5 / 0.01, mixed.get_velocity_limits()[wrist_index]))


# --- Floating-base bounds ------------------------------------------------------------


def test_base_bounds_need_a_floating_base(solver):
    with pytest.raises(ValueError, match="floating-base"):
        solver.set_base_position_bounds(np.zeros(3), np.ones(3))
    with pytest.raises(ValueError, match="floating-base"):
        solver.set_base_orientation_bounds(np.zeros(3), np.ones(3))


@pytest.fixture
def floating_planar():
    model = k.RobotModel(PLANAR_ARM, True)
    solver = k.KinematicsSolver(model)
    solver.dt = 0.02
    q = model.neutral_configuration()
    model.update_configuration(q)
    task = solver.add_frame_task("tool", "tool")
    pose = model.get_frame_pose("tool")
    task.set_target_pose(pose.translation + [0.6, -0.3, 0.2], pose.rotation @ np.array(
        [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]))
    task.weight = 5.0
    return model, solver, q


@pytest.mark.parametrize("lower, upper", [
    ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0]), ([1.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
    ([math.nan, 0.0, 0.0], [1.0, 1.0, 1.0])])
def test_bad_base_bounds_are_refused(floating_planar, lower, upper):
    model, solver, q = floating_planar
    if lower == upper:
        solver.set_base_position_bounds(np.array(lower), np.array(upper))
        return
    with pytest.raises(ValueError):
        solver.set_base_position_bounds(np.array(lower), np.array(upper))


def test_base_position_bounds_hold_over_a_rollout(floating_planar):
    model, solver, q = floating_planar
    lower, upper = np.array([-0.05, -0.04, -0.03]), np.array([0.05, 0.04, 0.03])
    solver.set_base_position_bounds(lower, upper)
    for _ in range(100):
        q = model.integrate(q, solver.solve_velocity(q).joint_velocities, solver.dt)
        # Linear rows: the base turning during a step bends its path (second
        # order in dt; the undamped step turns it at up to a few rad/s).
        assert np.all(q[:3] >= lower - 2e-4) and np.all(q[:3] <= upper + 2e-4)
    assert np.isclose(q[:3], upper, atol=1e-6).any() or np.isclose(q[:3], lower, atol=1e-6).any()
    solver.clear_base_bounds()
    for _ in range(20):
        q = model.integrate(q, solver.solve_velocity(q).joint_velocities, solver.dt)
    assert np.any(q[:3] > upper + 1e-3) or np.any(q[:3] < lower - 1e-3)


def test_base_orientation_bounds_box_the_angular_velocity(floating_planar):
    model, solver, q = floating_planar
    solver.set_base_orientation_bounds(np.array([-0.1, -0.2, -0.05]), np.array([0.1, 0.2, 0.05]))
    dq = solver.solve_velocity(q).joint_velocities
    assert np.all(np.abs(dq[3:6]) <= np.array([0.1, 0.2, 0.05]) + 1e-12)
    solver.clear_base_bounds()
    assert np.any(np.abs(solver.solve_velocity(q).joint_velocities[3:6]) > 0.2)


# --- Joint-limit recovery -------------------------------------------------------------


@pytest.fixture
def outside_limit(planar):
    """The shoulder 0.1 rad beyond its upper limit (2.5), a task pulling it further out."""
    solver = k.KinematicsSolver(planar)
    solver.dt = 0.1
    task = solver.add_joint_task("out", "shoulder", 3.0)
    task.weight = 100.0
    return solver, np.array([2.6, 0.0])


@pytest.mark.parametrize("setup, expected", [
    (lambda s: None, -0.5),                                 # default gain 0.5: 0.5 * 0.1 / 0.1
    (lambda s: s.set_limit_recovery_gain(1.0), -1.0),
    (lambda s: s.set_limit_recovery_gain(1.5), -1.0),       # clamped to 1
    (lambda s: s.set_limit_recovery_gain(-0.2), 0.0),       # clamped to 0: no worse, no recovery
    (lambda s: s.set_limit_recovery_gain(20.0) or s.set_limit_exit_release_margin(0.2), 0.0),
    (lambda s: s.set_limit_recovery_gain(1.0) or s.set_limit_exit_release_margin(-0.1), -1.0),
])
def test_a_joint_outside_its_limit_is_brought_back(outside_limit, setup, expected):
    solver, q = outside_limit
    setup(solver)
    assert solver.solve_velocity(q).joint_velocities[0] == pytest.approx(expected)


def test_saturation_exit_softening_slows_the_approach(planar):
    solver = k.KinematicsSolver(planar)
    solver.dt = 0.1
    task = solver.add_joint_task("in", "shoulder", 3.0)
    task.weight = 100.0
    q = np.array([2.49, 0.0])  # 0.01 rad below the limit
    assert solver.solve_velocity(q).joint_velocities[0] == pytest.approx(0.1)
    solver.enable_saturation_exit_behavior(True)
    assert solver.saturation_exit_behavior_enabled()
    assert solver.solve_velocity(q).joint_velocities[0] == pytest.approx(0.01 * 0.01 / 0.05 / 0.1)
    solver.enable_saturation_exit_behavior(False)
    assert not solver.saturation_exit_behavior_enabled()



@pytest.fixture
def pulled_out(planar):
    """The shoulder pulled hard towards its upper limit (2.5); dt 0.1, gain 1."""
    solver = k.KinematicsSolver(planar)
    solver.dt = 0.1
    solver.set_limit_recovery_gain(1.0)
    task = solver.add_joint_task("out", "shoulder", 3.0)
    task.weight = 100.0
    return solver


def shoulder_velocity(solver, distance):
    """Shoulder velocity with the shoulder `distance` below its upper limit."""
    return solver.solve_velocity(np.array([2.5 - distance, 0.0])).joint_velocities[0]


def test_recovery_hysteresis_enters_close_and_exits_far(pulled_out):
    solver = pulled_out
    solver.set_limit_recovery_hysteresis(0.1, 0.2)
    # Coming from far away, the band between the epsilons is free: the joint
    # may close in up to the limit within one step.
    assert shoulder_velocity(solver, 0.15) == pytest.approx(1.5)
    # Closer than the enter epsilon: driven back towards the exit distance.
    assert shoulder_velocity(solver, 0.05) == pytest.approx(-(0.2 - 0.05) / 0.1)
    # Inside the band after entering: still driven out...
    assert shoulder_velocity(solver, 0.15) == pytest.approx(-(0.2 - 0.15) / 0.1)
    # ...until the exit distance is reached.
    assert shoulder_velocity(solver, 0.2) == pytest.approx(2.0)
    assert shoulder_velocity(solver, 0.15) == pytest.approx(1.5)


def test_release_margin_relaxes_the_hysteresis_forcing(pulled_out):
    solver = pulled_out
    solver.set_limit_recovery_hysteresis(0.1, 0.2)
    solver.set_limit_exit_release_margin(0.1)
    assert shoulder_velocity(solver, 0.05) == pytest.approx(-1.5)   # 0.15 short: forced
    assert shoulder_velocity(solver, 0.15) == 0.0                   # 0.05 short: released


def test_recovery_state_is_dropped_with_the_position_limits(pulled_out):
    solver = pulled_out
    solver.set_limit_recovery_hysteresis(0.1, 0.2)
    assert shoulder_velocity(solver, 0.05) < 0.0
    solver.enable_position_limits(False)
    solver.solve_velocity(np.array([2.35, 0.0]))
    solver.enable_position_limits(True)
    assert shoulder_velocity(solver, 0.15) == pytest.approx(1.5)


def non_worsening(solver, margin):
    config = k.SolverRuntimeConfig()
    config.joint_limit_non_worsening_enabled = True
    config.joint_limit_non_worsening_margin = margin
    solver.configure_runtime(config)


@pytest.mark.parametrize("distance, target, expected", [
    (0.05, 3.0, 0.0),     # within the margin, towards the limit: held
    (0.05, 0.0, -2.0),    # within the margin, away from it: free
    (0.3, 3.0, 2.0),      # outside the margin: only the velocity limit
])
def test_non_worsening_keeps_the_slack_within_its_margin(pulled_out, distance, target, expected):
    solver = pulled_out
    solver.get_task("out").set_target_value(target)
    non_worsening(solver, 0.1)
    assert shoulder_velocity(solver, distance) == pytest.approx(expected, abs=1e-9)


def test_non_worsening_is_off_by_default_and_holds_over_a_rollout(planar):
    solver = k.KinematicsSolver(planar)
    solver.dt = 0.05
    task = solver.add_joint_task("out", "shoulder", 3.0)
    task.weight = 100.0
    q = np.array([2.3, 0.0])
    assert solver.solve_velocity(q).joint_velocities[0] > 0.0
    non_worsening(solver, 0.5)
    for _ in range(20):
        q = planar.integrate(q, solver.solve_velocity(q).joint_velocities, solver.dt)
        assert q[0] == pytest.approx(2.3)


def test_recovery_reads_the_true_distance_under_softening(pulled_out):
    solver = pulled_out
    solver.enable_saturation_exit_behavior(True)
    solver.set_limit_recovery_hysteresis(0.02, 0.04)
    # 0.03 from the limit: softened to 0.018 for the approach, yet outside
    # the enter epsilon, so no recovery.
    assert shoulder_velocity(solver, 0.03) == pytest.approx(0.03 * 0.03 / 0.05 / 0.1)
    # 0.01 from it: recovery towards the exit distance from the true distance.
    assert shoulder_velocity(solver, 0.01) == pytest.approx(-(0.04 - 0.01) / 0.1)


# A band at least half the joint's range keeps at most one side in recovery,
# which aims for the middle: the shoulder (range [-2.5, 2.5], 2 rad/s, dt 0.1,
# gain 1) at its upper limit pulled further out, then 0.1 below the middle
# pulled down.
@pytest.mark.parametrize("enter, exit_, at_limit, below_middle", [
    (2.4, 2.4, -2.0, -2.0),         # the middle 2.4 away: the velocity limit; then free
    (3.0, 4.0, -2.0, 1.0),          # wider than half the range: back up to the middle
    (0.0644, 0.0212, -0.644, -2.0),  # exit raised to enter: back to 0.0644
])
def test_recovery_band_wider_than_half_the_range_aims_for_the_middle(
        pulled_out, enter, exit_, at_limit, below_middle):
    solver = pulled_out
    solver.set_limit_recovery_hysteresis(enter, exit_)
    assert shoulder_velocity(solver, 0.0) == pytest.approx(at_limit)
    solver.get_task("out").set_target_value(-3.0)
    assert shoulder_velocity(solver, 2.6) == pytest.approx(below_middle)


@pytest.fixture(scope="module")
def panda_with_fingers():
    path = example_robot("panda_description/urdf/panda.urdf")
    return k.RobotModel(path), pin.buildModelFromUrdf(path)


# Bands around and beyond the fingers' 0.04 m range (and one the hysteresis
# setter clamps), the arm's joints 1 and 4 at limits too.
RECOVERY_BANDS = [(0.0644, 0.0212), (0.03, 0.05), (0.02, 0.02), (0.5, 1.0), (0.01, 0.015),
                  (-1.0, 0.1)]


@pytest.mark.parametrize("enter, exit_", RECOVERY_BANDS)
def test_recovery_band_keeps_every_joint_inside_its_limits(panda_with_fingers, enter, exit_):
    model, pin_model = panda_with_fingers
    lower, upper = pin_model.lowerPositionLimit, pin_model.upperPositionLimit
    solver = k.KinematicsSolver(model)
    solver.set_limit_recovery_hysteresis(enter, exit_)
    solver.set_limit_recovery_gain(1.0)
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    hand.set_target_position(np.array([0.6, 0.3, 0.2]))
    q = np.array([lower[0], -1.08, 0.11, upper[3], -1.14, 1.9, -0.06, 0.0, 0.04])
    for _ in range(40):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q = q + solver.dt * np.asarray(result.joint_velocities)
        assert np.all(q >= lower - 1e-12) and np.all(q <= upper + 1e-12), q
    # The fingers, which the hand's position leaves alone, rest once back at
    # the exit distance, or at the middle (0.02) when that is nearer; a band
    # clamped to nothing leaves them on their limits.
    rest = min(max(enter, exit_), 0.02) if enter > 0.0 else 0.0
    assert np.all(np.minimum(q[7:] - lower[7:], upper[7:] - q[7:]) >= rest - 1e-9), q[7:]
