"""The prioritised velocity solve against independent oracles: SciPy's LP for
the largest scale of a SCALE level, quadprog for the lexicographic optimum of
the levels below it, on random stacks over the joint box and linear rows."""

import functools

import numpy as np
import pytest
import quadprog
from conftest import MIXED_JOINTS, example_robot_path
from kivarno import _kivarno_impl as k
from scipy.linalg import null_space
from scipy.optimize import linprog
from support.task_helpers import PANDA_ARM_JOINTS

DT = 0.01
SCALE, MIN_ERROR = k.TaskSolveMode.SCALE, k.TaskSolveMode.MIN_ERROR


@functools.cache
def load(name):
    """One model per robot (mesh loading dominates); each test sets the
    configuration it solves at."""
    if name == "mixed_joints":
        return k.RobotModel(MIXED_JOINTS, False), "hand"
    if name == "panda":
        return k.RobotModel(example_robot_path("panda"), PANDA_ARM_JOINTS), "panda_hand"
    if name == "talos":
        return k.RobotModel(example_robot_path("talos"), True), "arm_left_7_link"
    return k.RobotModel(example_robot_path("ur5"), False), "tool0"


@pytest.fixture(scope="module", params=["panda", "ur5", "talos", "mixed_joints"])
def robot(request):
    return load(request.param)


def box_of(model):
    limits = model.get_velocity_limits()
    limits = np.where(limits < 1e6, limits, np.inf)  # a floating base has none
    return -limits, limits


def lp_scale(J, v, lower, upper, C, c_lower, c_upper):
    """max s in [0, 1] with J dq = s v inside the box and rows; (s, dq)."""
    n = J.shape[1]
    cost = np.zeros(n + 1)
    cost[-1] = -1.0
    rows = np.hstack([C, np.zeros((len(C), 1))])
    solved = linprog(
        cost,
        A_ub=np.vstack([rows, -rows]),
        b_ub=np.concatenate([c_upper, -c_lower]),
        A_eq=np.hstack([J, -v[:, None]]),
        b_eq=np.zeros(len(v)),
        bounds=list(zip(lower, upper, strict=True)) + [(0.0, 1.0)],
        method="highs",
    )
    assert solved.status == 0
    return solved.x[-1], solved.x[:n]


def least_error(J, v, x0, N, lower, upper, C, c_lower, c_upper):
    """min |J (x0 + N w) - v| inside the box and rows (quadprog); x0 + N w."""
    if N.shape[1] == 0:
        return x0
    A = J @ N
    G = A.T @ A + 1e-12 * max(1.0, np.linalg.norm(A, 2) ** 2) * np.eye(N.shape[1])
    a = A.T @ (v - J @ x0)
    rows = np.vstack([N, -N, C @ N, -C @ N])
    bounds = np.concatenate([lower - x0, x0 - upper, c_lower - C @ x0, C @ x0 - c_upper])
    # Rows the held levels emptied, and open sides, are left out.
    keep = (np.linalg.norm(rows, axis=1) > 1e-9) & np.isfinite(bounds)
    rows, bounds = rows[keep], bounds[keep] - 1e-9  # eased by the rounding above
    if N.shape[1] == 1:
        # An interval: quadprog stalls on its parallel sides.
        r = rows[:, 0]
        low = np.max(bounds[r > 0] / r[r > 0], initial=-np.inf)
        high = np.min(bounds[r < 0] / r[r < 0], initial=np.inf)
        w = np.array([np.clip(a[0] / G[0, 0], low, high)])
    else:
        w = quadprog.solve_qp(G, a, rows.T, bounds, 0)[0]
    return x0 + N @ w


def lexicographic(levels, lower, upper, C, c_lower, c_upper):
    """Each level's optimum with the levels above held at theirs: the scale
    of a SCALE top level, the residual of every level."""
    n = len(lower)
    x, N = np.zeros(n), np.eye(n)
    scale, residuals = None, []
    for index, (J, v, mode) in enumerate(levels):
        if mode == SCALE:
            # The level scales the part of its goal that its rows can reach.
            assert index == 0
            v = J @ np.linalg.lstsq(J, v, rcond=None)[0]
            scale, x = lp_scale(J, v, lower, upper, C, c_lower, c_upper)
        else:
            x = least_error(J, v, x, N, lower, upper, C, c_lower, c_upper)
        residuals.append(np.linalg.norm(J @ x - (scale * v if mode == SCALE else v)))
        A = J @ N
        N = N @ null_space(A, rcond=1e-9 / max(1.0, np.linalg.norm(A, 2)))
        if N.shape[1] == 0:
            N = np.zeros((n, 0))
    return scale, residuals


def random_rows(rng, n, count):
    """Rows that rest (dq = 0) keeps with room to spare."""
    C = rng.normal(size=(count, n))
    return C, -rng.uniform(0.2, 1.0, count), rng.uniform(0.2, 1.0, count)


def stack(solver, model, frame, rng, q, depth, top_mode):
    model.update_configuration(q)
    pose = model.get_frame_pose(frame)
    hand = solver.add_frame_task("hand", frame)
    hand.set_target_pose(pose.translation + rng.uniform(-0.3, 0.3, 3), pose.rotation)
    hand.solve_mode = top_mode
    tasks = [hand]
    if depth >= 2:
        posture = solver.add_posture_task("posture")
        posture.set_target_configuration(model.integrate(q, rng.normal(size=model.nv), 1.0))
        posture.priority = 1
        posture.solve_mode = MIN_ERROR
        tasks.append(posture)
    if depth >= 3:
        tasks[-1].priority = 2
        elbow = solver.add_joint_task(
            "joint", model.get_joint_names()[1], float(rng.uniform(-1.0, 1.0))
        )
        elbow.priority = 1
        elbow.solve_mode = MIN_ERROR
        tasks.insert(1, elbow)
    return tasks


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("depth", [1, 2, 3])
@pytest.mark.parametrize("with_rows", [False, True])
@pytest.mark.parametrize("top_mode", [SCALE, MIN_ERROR])
def test_levels_reach_the_lexicographic_optimum(robot, seed, depth, with_rows, top_mode):
    model, frame = robot
    rng = np.random.default_rng(seed)
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    solver.set_tolerance(1e-9)  # no damping: the oracles are exact
    solver.enable_position_limits(False)
    lower, upper = box_of(model)
    n = model.nv
    C, c_lower, c_upper = random_rows(rng, n, 3) if with_rows else (np.zeros((0, n)),) * 3
    C, c_lower, c_upper = np.atleast_2d(C).reshape(-1, n), np.ravel(c_lower), np.ravel(c_upper)
    if with_rows:
        solver.set_linear_velocity_constraints(C, c_lower, c_upper)
    q = model.integrate(model.neutral_configuration(), rng.normal(scale=0.5, size=n), 1.0)
    tasks = stack(solver, model, frame, rng, q, depth, top_mode)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert not result.weighted_fallback_used
    dq = result.joint_velocities
    assert np.all(dq >= lower - 1e-9) and np.all(dq <= upper + 1e-9)
    assert np.all(C @ dq >= c_lower - 1e-7) and np.all(C @ dq <= c_upper + 1e-7)

    model.update_configuration(q)
    levels = []
    for task in sorted(tasks, key=lambda t: t.priority):
        task.update(model)
        levels.append((task.get_jacobian(), task.get_velocity(), task.solve_mode))
    scale, residuals = lexicographic(levels, lower, upper, C, c_lower, c_upper)
    order = sorted(range(len(tasks)), key=lambda i: tasks[i].priority)
    if top_mode == SCALE:
        # The hand task is the solver's first.
        assert result.task_scales[0] == pytest.approx(scale, abs=1e-6), "scale against the LP"
    for position, (J, v, mode) in zip(order, levels, strict=True):
        goal = scale * J @ np.linalg.lstsq(J, v, rcond=None)[0] if mode == SCALE else v
        achieved = np.linalg.norm(J @ dq - goal)
        optimum = residuals[order.index(position)]
        assert achieved == pytest.approx(optimum, abs=1e-6 * (1.0 + np.linalg.norm(v))), (
            f"level {tasks[position].priority}: {achieved} against the optimum {optimum}"
        )


def test_an_empty_constraint_set_is_infeasible():
    model, frame = load("panda")
    solver = k.KinematicsSolver(model)
    solver.add_frame_task("hand", frame)
    n = model.nv
    # dq_0 >= 5 against a velocity limit near 2 rad/s: no velocity at all.
    C = np.zeros((1, n))
    C[0, 0] = 1.0
    solver.set_linear_velocity_constraints(C, np.array([5.0]), np.array([10.0]))
    q = np.zeros(n)
    assert (
        linprog(
            np.zeros(n),
            A_ub=-C,
            b_ub=[-5.0],
            bounds=list(zip(*box_of(model), strict=True)),
            method="highs",
        ).status
        == 2
    )
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.INFEASIBLE, result.status_message
    np.testing.assert_array_equal(result.joint_velocities, np.zeros(n))


def test_a_blocked_joint_leaves_the_best_feasible_scale():
    """A row that throttles the joint the task needs most: the level scales
    to the LP's largest feasible scale, not to zero."""
    model, frame = load("panda")
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    solver.set_tolerance(1e-9)
    solver.enable_position_limits(False)
    rng = np.random.default_rng(7)
    q = 0.5 * np.add(*model.get_joint_limits())
    model.update_configuration(q)
    pose = model.get_frame_pose(frame)
    hand = solver.add_frame_task("hand", frame)
    hand.set_target_pose(pose.translation + rng.uniform(-0.2, 0.2, 3), pose.rotation)
    hand.update(model)
    J, v = hand.get_jacobian(), hand.get_velocity()
    free = np.linalg.lstsq(J, v, rcond=None)[0]
    joint = int(np.argmax(np.abs(free)))
    C = np.zeros((1, model.nv))
    C[0, joint] = -np.sign(free[joint])  # that joint gets a third of what it needs
    bound = np.array([-abs(free[joint]) / 3.0])
    solver.set_linear_velocity_constraints(C, bound, np.array([1e3]))
    lower, upper = box_of(model)
    scale, _ = lp_scale(J, v, lower, upper, C, bound, np.array([1e3]))
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS
    assert 0.0 < scale < 1.0
    assert result.task_scales[0] == pytest.approx(scale, abs=1e-6)
    np.testing.assert_allclose(J @ result.joint_velocities, scale * v, atol=1e-6)


def test_a_level_that_cannot_move_leaves_its_null_space_to_the_levels_below():
    """A second position task on the same hand adds nothing to the first; the
    posture below it reaches the two-level optimum (NumPy projection)."""
    model, frame = load("panda")
    solver = k.KinematicsSolver(model)
    solver.set_tolerance(1e-9)
    q = 0.5 * np.add(*model.get_joint_limits())
    model.update_configuration(q)
    pose = model.get_frame_pose(frame)
    first = solver.add_frame_task("first", frame, k.TaskType.FRAME_POSITION)
    first.set_target_position(pose.translation + [0.05, -0.02, 0.03])
    second = solver.add_frame_task("second", frame, k.TaskType.FRAME_POSITION)
    second.set_target_position(pose.translation + [0.05, -0.02, 0.03])
    second.priority = 1
    posture = solver.add_posture_task("posture")
    posture.set_target_configuration(q + np.linspace(-0.3, 0.3, model.nv))
    posture.priority = 2
    result = solver.solve_velocity(q, apply_limits=False)
    assert result.status == k.SolverStatus.SUCCESS
    rows = []
    for task in (first, posture):
        task.update(model)
        rows.append((task.get_jacobian(), task.get_velocity()))
    (J1, v1), (J2, v2) = rows
    x1 = np.linalg.pinv(J1) @ v1
    N = null_space(J1)
    optimum = x1 + N @ np.linalg.lstsq(J2 @ N, v2 - J2 @ x1, rcond=None)[0]
    dq = result.joint_velocities
    assert np.linalg.norm(J2 @ dq - v2) == pytest.approx(
        np.linalg.norm(J2 @ optimum - v2), abs=1e-9
    )
    np.testing.assert_allclose(dq, optimum, atol=1e-9)


def track(tolerance):
    """Hand lags over the settled half of a circle tracked by pose and posture
    tasks."""
    model, frame = load("panda")
    solver = k.KinematicsSolver(model)
    if tolerance is not None:
        solver.set_tolerance(tolerance)
    solver.dt = DT
    q = 0.5 * np.add(*model.get_joint_limits())
    model.update_configuration(q)
    start = model.get_frame_pose(frame)
    hand = solver.add_frame_task("hand", frame)
    hand.weight = 10.0
    solver.add_posture_task("posture").set_target_configuration(q)
    lags = []
    for tick in range(400):
        angle = 0.02 * tick
        target = start.translation + 0.05 * np.array([np.cos(angle) - 1.0, np.sin(angle), 0.0])
        hand.set_target_pose(target, start.rotation)
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS
        q = model.integrate(q, result.joint_velocities, DT)
        model.update_configuration(q)
        if tick >= 200:
            lags.append(np.linalg.norm(model.get_frame_pose(frame).translation - target))
    return np.array(lags)


def test_default_damping_leaves_a_well_conditioned_task_exact():
    """Away from singularities the default threshold damps nothing: the hand
    tracks as with an exact pseudo-inverse."""
    np.testing.assert_allclose(track(None), track(1e-9), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("fallback", [False, True])
def test_a_feasible_prioritised_problem_needs_no_fallback(seed, fallback):
    """A joint task above a pose task under three random rows, on a robot
    with continuous, prismatic and revolute joints: the top task is met as
    the LP allows, with or without the weighted fallback."""
    model = k.RobotModel(MIXED_JOINTS, False)
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    config = k.SolverRuntimeConfig()
    config.weighted_fallback_enabled = fallback
    solver.configure_runtime(config)
    q = np.array([0.1041, 0.9946, 0.4377, -0.8568])
    slide = solver.add_joint_task("slide", "slide", 0.4377 - 0.0532)
    slide.weight = 5.0
    hand = solver.add_frame_task("hand", "hand")
    hand.priority = 1
    model.update_configuration(q)
    pose = model.get_frame_pose("hand")
    hand.set_target_pose(pose.translation + [0.05, -0.04, 0.03], pose.rotation)
    rng = np.random.default_rng(seed)
    C, c_lower, c_upper = random_rows(rng, model.nv, 3)
    solver.set_linear_velocity_constraints(C, c_lower, c_upper)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert not result.weighted_fallback_used
    model.update_configuration(q)
    slide.update(model)
    J, v = slide.get_jacobian(), slide.get_velocity()
    scale, _ = lp_scale(J, v, *box_of(model), C, c_lower, c_upper)
    assert result.task_scales[0] == pytest.approx(scale, abs=1e-6)
    dq = result.joint_velocities
    np.testing.assert_allclose(J @ dq, scale * v, atol=1e-7)
    assert np.all(C @ dq >= c_lower - 1e-7) and np.all(C @ dq <= c_upper + 1e-7)


@pytest.mark.parametrize("mode", [SCALE, MIN_ERROR])
def test_a_tiny_threshold_is_never_worse_than_rest(mode):
    """An undamped solve of a rank-deficient pose task (the UR5 stretched
    out) above a second pose task: the top residual is the least-squares
    optimum, never more than the goal itself."""
    model, frame = load("ur5")
    solver = k.KinematicsSolver(model)
    solver.set_tolerance(1e-9)
    q = np.zeros(model.nv)
    model.update_configuration(q)
    top = solver.add_frame_task("top", frame)
    pose = model.get_frame_pose(frame)
    top.set_target_pose(pose.translation + [0.3, 0.2, -0.4], pose.rotation)
    below = solver.add_frame_task("below", "wrist_1_link")
    below.priority = 1
    wrist = model.get_frame_pose("wrist_1_link")
    below.set_target_pose(wrist.translation + [0.0, 0.1, 0.1], wrist.rotation)
    top.solve_mode = mode
    result = solver.solve_velocity(q, apply_limits=False)
    assert result.status == k.SolverStatus.SUCCESS
    top.update(model)
    J, v = top.get_jacobian(), top.get_velocity()
    assert np.linalg.matrix_rank(J, tol=1e-9) < 6
    optimum = np.linalg.norm(J @ np.linalg.lstsq(J, v, rcond=None)[0] - v)
    achieved = np.linalg.norm(J @ result.joint_velocities - v)
    assert achieved <= np.linalg.norm(v)
    assert achieved == pytest.approx(optimum, abs=1e-9)


def test_a_feasible_orientation_task_keeps_its_whole_scale():
    """One orientation task under position and acceleration limits, well
    inside both: the LP's scale 1, and the solver's."""
    model, frame = load("panda")
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    solver.enable_acceleration_limits(True)
    solver.set_acceleration_limits(np.full(model.nv, 50.0))
    q = 0.5 * np.add(*model.get_joint_limits())
    model.update_configuration(q)
    task = solver.add_frame_task("turn", frame, k.TaskType.FRAME_ORIENTATION)
    pose = model.get_frame_pose(frame)
    angle = 0.002
    turn = np.array(
        [[np.cos(angle), -np.sin(angle), 0.0], [np.sin(angle), np.cos(angle), 0.0], [0.0, 0.0, 1.0]]
    )
    task.set_target_pose(pose.translation, turn @ pose.rotation)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS
    task.update(model)
    J, v = task.get_jacobian(), task.get_velocity()
    lower, upper = model.get_joint_limits()
    velocity = model.get_velocity_limits()
    accel = 50.0 * DT  # from rest
    box_lower = np.maximum.reduce([-velocity, (lower - q) / DT, np.full(model.nv, -accel)])
    box_upper = np.minimum.reduce([velocity, (upper - q) / DT, np.full(model.nv, accel)])
    empty = np.zeros((0, model.nv))
    scale, _ = lp_scale(J, v, box_lower, box_upper, empty, np.zeros(0), np.zeros(0))
    assert scale == pytest.approx(1.0)
    assert result.task_scales[0] == pytest.approx(1.0)
    np.testing.assert_allclose(J @ result.joint_velocities, v, atol=1e-9)


def test_a_target_out_of_reach_holds_the_step():
    """A pose target far beyond the Panda's reach, with a posture task: the
    stretched arm cannot bring the hand nearer, and the step says so."""
    model, frame = load("panda")
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    q = np.array([0.0, 0.5, 0.0, -0.3, 0.0, 0.8, 0.0])
    model.update_configuration(q)
    pose = model.get_frame_pose(frame)
    solver.add_frame_task("hand", frame)
    posture = solver.add_posture_task("posture")
    posture.set_target_configuration(q)
    posture.priority = 1
    target = pose.homogeneous()
    target[:3, 3] += 2.5 * pose.translation / np.linalg.norm(pose.translation)
    options = k.PositionStepOptions()
    options.max_steps = 1
    for _ in range(200):
        result = solver.solve_position_step(q, target, "hand", options)
        if result.status != k.SolverStatus.SUCCESS:
            break
        q = result.q_solution
    assert result.status == k.SolverStatus.NO_PROGRESS, result.status_message
    assert result.position_step_hold_active
    np.testing.assert_array_equal(result.q_solution, q)
    assert result.task_scales[0] < 1e-6


@pytest.mark.parametrize("seed", range(5))
def test_a_joint_on_its_limit_leaves_the_largest_feasible_scale(seed):
    """Joint 6 of the Panda on its lower position limit and a pose target
    from the forward kinematics of another configuration: the scale is the
    LP's over the box the position and velocity limits make."""
    model, frame = load("panda")
    lower, upper = model.get_joint_limits()
    rng = np.random.default_rng(seed)
    q = rng.uniform(lower, upper)
    q[5] = lower[5]
    model.update_configuration(rng.uniform(lower, upper))
    goal = model.get_frame_pose(frame)
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    solver.set_tolerance(1e-9)
    hand = solver.add_frame_task("hand", frame)
    hand.allow_min_error_fallback = False
    hand.set_target_pose(goal.translation, goal.rotation)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS
    model.update_configuration(q)
    hand.update(model)
    J, v = hand.get_jacobian(), hand.get_velocity()
    velocity = model.get_velocity_limits()
    box_lower = np.maximum(-velocity, (lower - q) / DT)
    box_upper = np.minimum(velocity, (upper - q) / DT)
    empty = np.zeros((0, model.nv))
    scale, _ = lp_scale(J, v, box_lower, box_upper, empty, np.zeros(0), np.zeros(0))
    assert result.task_scales[0] == pytest.approx(scale, abs=1e-6)
    np.testing.assert_allclose(J @ result.joint_velocities, scale * v, atol=1e-6)


def test_position_steps_track_a_moving_target():
    """One position step a tick toward a hand target on a circle (pose and
    posture tasks, default settings): once settled the hand stays within
    0.02 mm of the target."""
    model, frame = load("panda")
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    q = 0.5 * np.add(*model.get_joint_limits())
    model.update_configuration(q)
    start = model.get_frame_pose(frame)
    hand = solver.add_frame_task("hand", frame)
    hand.weight = 10.0
    solver.add_posture_task("posture").set_target_configuration(q)
    options = k.PositionStepOptions()
    options.max_steps = 1
    lags = []
    for tick in range(400):
        angle = 0.02 * tick
        target = start.homogeneous()
        target[:3, 3] += 0.05 * np.array([np.cos(angle) - 1.0, np.sin(angle), 0.0])
        result = solver.solve_position_step(q, target, "hand", options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q = result.q_solution
        model.update_configuration(q)
        if tick >= 100:
            lags.append(np.linalg.norm(model.get_frame_pose(frame).translation - target[:3, 3]))
    assert max(lags) < 2e-5, f"largest lag {max(lags)} m"


@pytest.mark.parametrize(
    ("name", "excluded", "weight"),
    [
        ("panda", [], 1.0),
        ("panda", [2], 4.0),
        ("talos", [], 1.0),
        ("talos", [7, 20, 21], 0.3),
        ("talos", [0, 1, 2, 30], 2.0),
    ],
)
def test_a_posture_below_a_hand_is_the_projected_least_squares_step(name, excluded, weight):
    """A posture task one level below a hand task (and Talos's feet): a level
    with more selection rows than free directions, some joints excluded, a
    floating base it does not select. It equals the exact two-level
    pseudo-inverse step."""
    model, frame = load(name)
    rng = np.random.default_rng(len(excluded) + int(10 * weight))
    q = model.neutral_configuration()
    lower, upper = model.get_joint_limits()
    bounded = (np.abs(lower) < 10.0) & (np.abs(upper) < 10.0)
    span = upper[bounded] - lower[bounded]
    q[bounded] = lower[bounded] + rng.uniform(0.3, 0.7, bounded.sum()) * span
    model.update_configuration(q)
    solver = k.KinematicsSolver(model)
    solver.set_tolerance(1e-9)
    hand = solver.add_frame_task("hand", frame)
    pose = model.get_frame_pose(frame)
    hand.set_target_pose(pose.translation + rng.normal(0.0, 0.02, 3), pose.rotation)
    top_tasks = [hand]
    if name == "talos":  # feet held too: fewer free directions than posture rows
        for sole in ("left_sole_link", "right_sole_link"):
            foot = solver.add_frame_task(sole, sole)
            held = model.get_frame_pose(sole)
            foot.set_target_pose(held.translation, held.rotation)
            top_tasks.append(foot)
    posture = solver.add_posture_task("posture")
    posture.priority = 1
    posture.weight = weight
    reference = q.copy()
    reference[bounded] += rng.normal(0.0, 0.2, bounded.sum())
    posture.set_target_configuration(reference)
    if excluded:
        posture.set_excluded_joint_indices(excluded)
    result = solver.solve_velocity(q, apply_limits=False)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message

    # A task's weight is the gain of its goal, weight * error.
    J1 = np.vstack([task.get_jacobian() for task in top_tasks])
    e1 = np.concatenate([task.get_error() for task in top_tasks])
    J2, e2 = posture.get_jacobian(), weight * posture.get_error()
    top = np.linalg.pinv(J1) @ e1
    N = null_space(J1)
    below = N @ (np.linalg.pinv(J2 @ N) @ (e2 - J2 @ top))
    np.testing.assert_allclose(result.joint_velocities, top + below, rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("name", ["panda", "ur5", "talos"])
def test_condition_number_estimates_the_top_level_from_below(name, seed):
    """An undamped hand level (Talos: hand and both feet, a wide level of 18
    rows) reports the condition number of its stacked Jacobian, estimated
    from below (by a few iterations): within 20 % of NumPy's singular
    values, and never above them."""
    model, frame = load(name)
    rng = np.random.default_rng(seed)
    q = model.neutral_configuration()
    lower, upper = model.get_joint_limits()
    bounded = (np.abs(lower) < 10.0) & (np.abs(upper) < 10.0)
    q[bounded] = lower[bounded] + rng.uniform(0.2, 0.8, bounded.sum()) * (
        upper[bounded] - lower[bounded])
    model.update_configuration(q)
    solver = k.KinematicsSolver(model)
    solver.set_tolerance(1e-9)
    frames = [frame] + (["left_sole_link", "right_sole_link"] if name == "talos" else [])
    tasks = []
    for index, name_of_frame in enumerate(frames):
        task = solver.add_frame_task(name_of_frame, name_of_frame)
        pose = model.get_frame_pose(name_of_frame)
        task.set_target_pose(pose.translation + rng.normal(0.0, 0.01, 3), pose.rotation)
        task.weight = 1.0 + index
        tasks.append(task)
    result = solver.solve_velocity(q, apply_limits=False)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message

    # A task's weight is the gain of its goal: its rows are unweighted.
    stacked = np.vstack([t.get_jacobian() for t in tasks])
    singular = np.linalg.svd(stacked, compute_uv=False)
    exact = singular[0] / singular[-1]
    assert exact * 0.8 <= result.condition_number <= exact * (1.0 + 1e-9)


@pytest.mark.parametrize("seed", range(3))
def test_standing_talos_stack_is_the_nested_least_squares_step(seed):
    """Talos's feet held (a top level that reaches the base and legs only),
    the CoM below them, the posture last: the nested pseudo-inverse step of
    NumPy, level by level in the null space of the levels above."""
    model, _ = load("talos")
    rng = np.random.default_rng(100 + seed)
    q = model.neutral_configuration()
    for side in ("left", "right"):
        for joint, value in ((3, -0.5), (4, 1.0), (5, -0.5)):
            q[model.get_joint_config_index(f"leg_{side}_{joint}_joint")] = value
    lower, upper = model.get_joint_limits()
    bounded = (np.abs(lower) < 10.0) & (np.abs(upper) < 10.0)
    q[bounded] = np.clip(q[bounded] + rng.normal(0.0, 0.05, bounded.sum()),
                         lower[bounded], upper[bounded])
    model.update_configuration(q)
    solver = k.KinematicsSolver(model)
    solver.set_tolerance(1e-9)
    feet = []
    for sole in ("left_sole_link", "right_sole_link"):
        foot = solver.add_frame_task(sole, sole)
        held = model.get_frame_pose(sole)
        foot.set_target_pose(held.translation + rng.normal(0.0, 0.005, 3), held.rotation)
        feet.append(foot)
    com = solver.add_com_task("com")
    com.priority = 1
    com.set_target_position(model.get_com_position() + rng.normal(0.0, 0.02, 3))
    posture = solver.add_posture_task("posture")
    posture.priority = 2
    reference = q.copy()
    reference[bounded] += rng.normal(0.0, 0.2, bounded.sum())
    posture.set_target_configuration(reference)
    result = solver.solve_velocity(q, apply_limits=False)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message

    # N: the projector onto what the levels above leave free.
    step, N = np.zeros(model.nv), np.eye(model.nv)
    for tasks in (feet, [com], [posture]):
        J = np.vstack([t.get_jacobian() for t in tasks])
        e = np.concatenate([t.weight * t.get_error() for t in tasks])
        pseudo_inverse = np.linalg.pinv(J @ N, rcond=1e-12)
        step = step + pseudo_inverse @ (e - J @ step)
        N = N - pseudo_inverse @ (J @ N)
    np.testing.assert_allclose(result.joint_velocities, step, rtol=1e-7, atol=1e-9)


def test_a_loop_on_its_limits_answers_as_a_fresh_solver_would():
    """A hand tracking a circle with a posture below it that pulls every
    joint past its velocity limit: the posture level's QP binds step after
    step. Each answer is the posture's least error given the hand's, and the
    same, bit for bit, as a new solver's for the same state: what earlier
    solves left behind only shortens the work."""
    model, frame = load("panda")
    lower, upper = box_of(model)

    def make_solver():
        solver = k.KinematicsSolver(model)
        solver.dt = DT
        solver.set_tolerance(1e-9)
        solver.enable_position_limits(False)
        # The hand's position only: four directions left to the posture.
        hand = solver.add_frame_task("hand", frame, k.TaskType.FRAME_POSITION)
        hand.solve_mode = MIN_ERROR
        posture = solver.add_posture_task("posture")
        posture.priority = 1
        posture.solve_mode = MIN_ERROR
        posture.weight = 4.0  # its goal, 4 * 1.5 rad/s a joint, beyond every limit
        return solver, hand, posture

    q = model.neutral_configuration()
    model.update_configuration(q)
    start = model.get_frame_pose(frame)
    reference = model.integrate(q, np.full(model.nv, 1.5), 1.0)
    used, hand, posture = make_solver()
    posture.set_target_configuration(reference)
    compared = 0
    for step in range(40):
        angle = 0.2 * step
        target = start.translation + 0.1 * np.array([np.cos(angle) - 1.0, np.sin(angle), 0.0])
        hand.set_target_position(target)
        result = used.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        dq = result.joint_velocities
        if step % 8 == 7:
            fresh, fresh_hand, fresh_posture = make_solver()
            fresh_posture.set_target_configuration(reference)
            fresh_hand.set_target_position(target)
            np.testing.assert_array_equal(fresh.solve_velocity(q).joint_velocities, dq)

            model.update_configuration(q)
            hand.update(model)
            posture.update(model)
            J1, v1 = hand.get_jacobian(), hand.get_velocity()
            J2, v2 = posture.get_jacobian(), posture.get_velocity()
            assert np.sum((dq <= lower + 1e-9) | (dq >= upper - 1e-9)) >= 1
            none = np.zeros((0, model.nv))
            x1 = least_error(J1, v1, np.zeros(model.nv), np.eye(model.nv), lower, upper,
                             none, none[:, 0], none[:, 0])
            N = null_space(J1, rcond=1e-9)
            x2 = least_error(J2, v2, dq, N, lower, upper, none, none[:, 0], none[:, 0])
            assert np.linalg.norm(J1 @ dq - v1) == pytest.approx(
                np.linalg.norm(J1 @ x1 - v1), abs=1e-6 * (1.0 + np.linalg.norm(v1)))
            assert np.linalg.norm(J2 @ dq - v2) == pytest.approx(
                np.linalg.norm(J2 @ x2 - v2), abs=1e-6 * (1.0 + np.linalg.norm(v2)))
            compared += 1
        q = model.integrate(q, dq, DT)
    assert compared == 5


def damping_law_step(J, g, threshold, damping):
    """The damped least-squares step on J's SVD: each direction above the rank
    floor contributes s / h, h = s^2 + (1 - (s / threshold)^2) damping below
    the threshold; and the rows of V^T it moves along."""
    U, s, Vt = np.linalg.svd(J, full_matrices=False)
    keep = s > 1e-9 * max(1.0, s[0])
    U, s, Vt = U[:, keep], s[keep], Vt[keep]
    h = s**2 + np.where(s < threshold, (1.0 - (s / threshold) ** 2) * damping, 0.0)
    return Vt.T @ (s / h * (U.T @ g)), Vt


@pytest.mark.parametrize("threshold", [0.1, 0.3, 3.0], ids=["one", "two", "all"])
@pytest.mark.parametrize("repeated", [False, True], ids=["hand", "repeated rows"])
def test_a_damped_level_and_the_level_below_it_follow_the_damping_law(threshold, repeated):
    """A wide top level (the Panda's hand near a straight elbow, singular values
    1.9 ... 0.024) with one, two or all of its directions below the threshold,
    and a posture below it in what the hand leaves free, without limits: both
    are the damping law on the SVD of their rows. With the hand's position
    rows stated twice the level is rank-deficient."""
    model, frame = load("panda")
    lower, upper = model.get_joint_limits()
    q = 0.5 * (lower + upper)
    q[3] = -0.3
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    solver.enable_velocity_limits(False)
    solver.enable_position_limits(False)
    solver.set_tolerance(threshold)
    model.update_configuration(q)
    pose = model.get_frame_pose(frame)
    target = pose.translation + [0.02, -0.01, 0.03]
    if repeated:
        top = [solver.add_frame_task(name, frame, k.TaskType.FRAME_POSITION)
               for name in ("hand", "again")]
        for task in top:
            task.set_target_position(target)
    else:
        top = [solver.add_frame_task("hand", frame)]
        top[0].set_target_pose(target, pose.rotation)
    posture = solver.add_posture_task("posture")
    posture.priority = 1
    posture.set_target_configuration(q + 0.1)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    model.update_configuration(q)
    for task in [*top, posture]:
        task.update(model)
    J0 = np.vstack([task.get_jacobian() for task in top])
    g0 = np.concatenate([task.get_velocity() for task in top])
    x0, range_rows = damping_law_step(J0, g0, threshold, 0.1)
    free = null_space(range_rows)
    J1, g1 = posture.get_jacobian(), posture.get_velocity()
    z1, _ = damping_law_step(J1 @ free, g1 - J1 @ x0, threshold, 0.1)
    np.testing.assert_allclose(result.joint_velocities, x0 + free @ z1, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("damped", [1, 3, 15], ids=["one", "three", "all"])
def test_a_free_flyer_level_of_feet_and_com_follows_the_damping_law(damped):
    """Talos's soles and CoM on one level (15 rows in 38 variables, the
    level users write first) with its `damped` weakest directions below the
    threshold, and a posture below it, without limits: both are the damping
    law on the SVD of their rows. The two legs make near-equal pairs of
    singular values."""
    model, _ = load("talos")
    q = model.neutral_configuration()
    for side in ("left", "right"):
        for joint, angle in ((3, -0.4), (4, 0.8), (5, -0.4)):
            q[model.get_joint_config_index(f"leg_{side}_{joint}_joint")] = angle
    model.update_configuration(q)
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    solver.enable_velocity_limits(False)
    solver.enable_position_limits(False)
    top = []
    for name in ("left_sole_link", "right_sole_link"):
        pose = model.get_frame_pose(name)
        task = solver.add_frame_task(name, name)
        task.set_target_pose(pose.translation + [0.002, -0.001, 0.003], pose.rotation)
        top.append(task)
    com = solver.add_com_task("com")
    com.set_target_position(model.get_com_position() + [0.0, 0.02, -0.005])
    top.append(com)
    posture = solver.add_posture_task("posture")
    posture.priority = 1
    posture.set_target_configuration(q + 0.05)
    for task in [*top, posture]:
        task.update(model)
    J0 = np.vstack([task.get_jacobian() for task in top])
    g0 = np.concatenate([task.get_velocity() for task in top])
    s = np.linalg.svd(J0, compute_uv=False)
    threshold = 2.0 * s[0] if damped == len(s) else float(np.sqrt(s[-damped] * s[-damped - 1]))
    solver.set_tolerance(threshold)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    x0, range_rows = damping_law_step(J0, g0, threshold, 0.1)
    free = null_space(range_rows)
    J1, g1 = posture.get_jacobian(), posture.get_velocity()
    z1, _ = damping_law_step(J1 @ free, g1 - J1 @ x0, threshold, 0.1)
    np.testing.assert_allclose(result.joint_velocities, x0 + free @ z1, rtol=1e-9, atol=1e-12)
