"""KinematicsSolver runtime configuration: validation, the damping stamp, the
adapter reset and the position-step defaults."""

import math

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

pytest_plugins = ["support.task_fixtures"]


@pytest.fixture
def solver(planar):
    return k.KinematicsSolver(planar)


def fields(config):
    return {name: getattr(config, name) for name in dir(config) if not name.startswith("_")}


@pytest.mark.parametrize("margin", [0.0, -1.0, math.nan, math.inf])
def test_enabled_non_worsening_needs_a_positive_margin(solver, margin):
    before = fields(solver.runtime_config())
    config = k.SolverRuntimeConfig()
    config.joint_limit_non_worsening_enabled = True
    config.joint_limit_non_worsening_margin = margin
    config.damping = 0.7
    with pytest.raises(ValueError, match=(
            "joint_limit_non_worsening_margin must be finite and > 0 when "
            "joint_limit_non_worsening_enabled is true")):
        solver.configure_runtime(config)
    assert fields(solver.runtime_config()) == before


def test_disabled_non_worsening_stores_any_margin(solver):
    config = k.SolverRuntimeConfig()
    config.joint_limit_non_worsening_margin = math.nan
    solver.configure_runtime(config)
    assert math.isnan(solver.runtime_config().joint_limit_non_worsening_margin)


def test_damping_is_stamped_by_both_setters(solver):
    solver.set_damping(0.3)
    assert solver.runtime_config().damping == 0.3
    config = k.SolverRuntimeConfig()
    config.damping = 0.25
    solver.configure_runtime(config)
    assert solver.runtime_config().damping == 0.25
    solver.set_damping(math.nan)
    assert math.isnan(solver.runtime_config().damping)


def test_damping_reaches_the_solve(planar):
    solver = k.KinematicsSolver(planar)
    task = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    task.set_position_mask(np.array([1.0, 1.0, 0.0]))
    q = np.array([0.3, 1e-4])  # nearly stretched: one singular value far below the tolerance
    planar.update_configuration(q)
    task.set_target_position(planar.get_frame_pose("tool").translation + [-0.01, 0.01, 0.0])
    solver.enable_velocity_limits(False)
    solver.enable_position_limits(False)
    light = np.linalg.norm(solver.solve_velocity(q).joint_velocities)
    solver.set_damping(1.0)
    heavy = np.linalg.norm(solver.solve_velocity(q).joint_velocities)
    assert heavy < light


@pytest.mark.parametrize("nominal, current", [(-2.0, 1.0), (0.0, 0.0), (3.5, 3.5),
                                              (math.nan, 1.0), (math.inf, 1.0)])
def test_advisor_scale_is_reset_to_a_usable_nominal(solver, nominal, current):
    solver.add_joint_task("j", "elbow", 0.3)
    config = k.SolverRuntimeConfig()
    config.advisor_position_weight_scale = nominal
    solver.configure_runtime(config)
    stored = solver.runtime_config().advisor_position_weight_scale
    assert stored == nominal or (math.isnan(stored) and math.isnan(nominal))
    assert solver.solve_velocity(np.zeros(2)).advisor_position_weight_scale_current == current
    solver.reset_adaptive_state()
    assert solver.solve_velocity(np.zeros(2)).advisor_position_weight_scale_current == current


def test_position_step_options_from_runtime_defaults(solver):
    config = k.SolverRuntimeConfig()
    config.position_step_max_steps = 4
    config.adaptive_dt = True
    config.adaptive_dt_max_scale = 3.0
    config.adaptive_dt_reference_distance = 0.2
    config.damping = 0.05
    solver.configure_runtime(config)
    options = solver.make_position_step_options()
    assert (options.max_steps, options.adaptive_dt) == (4, True)
    assert (options.adaptive_dt_max_scale, options.adaptive_dt_reference_distance) == (3.0, 0.2)
    plain = k.PositionStepOptions()
    for name in ("position_gain", "dt", "no_progress_error_tolerance",
                 "preferred_lock_tracking_tolerance", "continuity_command_revision"):
        assert getattr(options, name) == getattr(plain, name)
    assert options.primary_solve_mode == k.TaskSolveMode.SCALE
    assert options.preferred_lock_solve_mode == k.TaskSolveMode.MIN_ERROR
    assert (plain.max_steps, plain.adaptive_dt) == (1, False)
    options.max_steps = 9
    again = solver.make_position_step_options()
    assert again is not options and again.max_steps == 4


def test_runtime_config_returns_independent_copies(solver):
    first, second = solver.runtime_config(), solver.runtime_config()
    assert first is not second and fields(first) == fields(second)
    first.position_step_max_steps = 12
    assert solver.runtime_config().position_step_max_steps == 1


def test_deprecated_recovery_switch_is_a_no_op(solver):
    solver.set_solver_recovery_enabled(True)
    assert solver.solver_recovery_enabled() is False


def test_tolerance_alias_writes_the_same_setting(planar):
    solver = k.KinematicsSolver(planar)
    task = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    task.set_position_mask(np.array([1.0, 1.0, 0.0]))
    q = np.array([0.3, 0.05])
    planar.update_configuration(q)
    task.set_target_position(planar.get_frame_pose("tool").translation + [-0.01, 0.01, 0.0])
    solver.set_tolerance(0.5)
    solver.set_regularization_epsilon(1e-9)
    exact = solver.solve_velocity(q, apply_limits=False).joint_velocities
    solver.set_regularization_epsilon(0.5)
    damped = solver.solve_velocity(q, apply_limits=False).joint_velocities
    solver.set_tolerance(1e-9)
    np.testing.assert_array_equal(solver.solve_velocity(q, apply_limits=False).joint_velocities,
                                  exact)
    assert not np.allclose(damped, exact)


# --- The weighted advisor's scales and their adaptation ---------------------------


@pytest.fixture
def conflicted(planar):
    """A pose task on the planar arm's tool whose position (x, y) and yaw
    targets cannot all be met by two joints; no pseudo-inverse damping."""
    q = np.array([0.4, 0.9])
    planar.update_configuration(q)
    pose = planar.get_frame_pose("tool")
    yaw = 0.3
    turn = np.array([[math.cos(yaw), -math.sin(yaw), 0.0],
                     [math.sin(yaw), math.cos(yaw), 0.0],
                     [0.0, 0.0, 1.0]])
    solver = k.KinematicsSolver(planar)
    solver.dt = 0.01
    solver.set_tolerance(1e-10)
    task = solver.add_frame_task("tool", "tool")
    task.set_target_pose(pose.translation + [0.1, -0.05, 0.0], turn @ pose.rotation)
    task.update(planar)
    return solver, q, task.get_jacobian(), task.get_velocity()


def advisor(solver, **fields):
    config = k.SolverRuntimeConfig()
    config.weighted_advisor_enabled = True
    for name, value in fields.items():
        setattr(config, name, value)
    solver.configure_runtime(config)


def weighted_residuals(J, v, position_scale, orientation_scale):
    """Position and orientation residual norms of the row-weighted least squares."""
    root = np.sqrt(np.repeat([position_scale, orientation_scale], 3))
    dq = np.linalg.lstsq(root[:, None] * J, root * v, rcond=None)[0]
    residual = J @ dq - v
    return np.linalg.norm(residual[:3]), np.linalg.norm(residual[3:])


@pytest.mark.parametrize("position_scale, orientation_scale",
                         [(1.0, 1.0), (20.0, 1.0), (1.0, 20.0), (0.05, 3.0)])
def test_advisor_weight_scales_weigh_its_objective(conflicted, position_scale,
                                                   orientation_scale):
    solver, q, J, v = conflicted
    plain = solver.solve_velocity(q, False)
    advisor(solver, advisor_position_weight_scale=position_scale,
            advisor_orientation_weight_scale=orientation_scale)
    result = solver.solve_velocity(q, False)
    position, orientation = weighted_residuals(J, v, position_scale, orientation_scale)
    assert result.weighted_advisory_pos_task_error_norm == pytest.approx(position, rel=1e-6)
    assert result.weighted_advisory_ori_task_error_norm == pytest.approx(orientation, rel=1e-6)
    # Advisor-only: the answer itself does not move.
    np.testing.assert_array_equal(result.joint_velocities, plain.joint_velocities)


def test_heavier_position_weight_trades_orientation_for_position(conflicted):
    solver, q, J, v = conflicted
    advisor(solver, advisor_position_weight_scale=0.1)
    light = solver.solve_velocity(q, False)
    advisor(solver, advisor_position_weight_scale=10.0)
    heavy = solver.solve_velocity(q, False)
    assert heavy.weighted_advisory_pos_task_error_norm < light.weighted_advisory_pos_task_error_norm
    assert heavy.weighted_advisory_ori_task_error_norm > light.weighted_advisory_ori_task_error_norm


def share(result):
    position = result.weighted_advisory_pos_task_error_norm
    return position / (position + result.weighted_advisory_ori_task_error_norm)


def test_scale_adaptation_moves_the_scale_once_per_epoch(conflicted):
    solver, q, J, v = conflicted
    advisor(solver, enable_advisor_scale_adapt=True, advisor_scale_adapt_ki=2.0,
            advisor_scale_adapt_target_ratio=0.1, advisor_scale_epoch_s=0.03,
            advisor_scale_min=0.25, advisor_scale_max=8.0)
    first = solver.solve_velocity(q, False)
    second = solver.solve_velocity(q, False)
    assert first.advisor_scale_adapt_active and second.advisor_scale_adapt_active
    assert first.advisor_position_weight_scale_current == 1.0  # mid-epoch
    assert second.advisor_position_weight_scale_current == 1.0
    third = solver.solve_velocity(q, False)  # the epoch (3 x dt) ends here
    mean = np.mean([share(r) for r in (first, second, third)])
    expected = math.exp(2.0 * (mean - 0.1))
    assert mean > 0.1
    assert third.advisor_position_weight_scale_current == pytest.approx(expected, rel=1e-9)
    # The next advisory runs with the adapted scale.
    fourth = solver.solve_velocity(q, False)
    position, _ = weighted_residuals(J, v, expected, 1.0)
    assert fourth.weighted_advisory_pos_task_error_norm == pytest.approx(position, rel=1e-6)
    solver.reset_adaptive_state()
    assert solver.solve_velocity(q, False).advisor_position_weight_scale_current == 1.0


@pytest.mark.parametrize("target, scale", [(0.0, 8.0), (1.0, 0.25)])
def test_adapted_scale_stays_within_its_bounds(conflicted, target, scale):
    solver, q, _, _ = conflicted
    advisor(solver, enable_advisor_scale_adapt=True, advisor_scale_epoch_s=0.01,
            advisor_scale_adapt_ki=100.0, advisor_scale_adapt_target_ratio=target,
            advisor_scale_min=0.25, advisor_scale_max=8.0)
    assert solver.solve_velocity(q, False).advisor_position_weight_scale_current == scale


@pytest.mark.parametrize("fields", [
    {"weighted_advisor_enabled": False},
    {"enable_advisor_scale_adapt": False},
    {"advisor_scale_epoch_s": 0.0},
    {"advisor_scale_adapt_ki": math.nan},
    {"advisor_scale_min": 2.0, "advisor_scale_max": 1.0},
])
def test_scale_adaptation_idles_when_off_or_unusable(conflicted, fields):
    solver, q, _, _ = conflicted
    settings = {"enable_advisor_scale_adapt": True, "advisor_scale_epoch_s": 0.01,
                "advisor_scale_adapt_ki": 5.0, **fields}
    advisor(solver, **settings)
    for _ in range(3):
        result = solver.solve_velocity(q, False)
        assert not result.advisor_scale_adapt_active
        assert result.advisor_position_weight_scale_current == 1.0
