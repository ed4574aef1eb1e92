"""The prioritised velocity solve against independent oracles: SciPy's LP for
the largest scale of a SCALE level, quadprog for the lexicographic optimum of
the levels below it, on random stacks over the joint box and linear rows."""

import numpy as np
import pytest
import quadprog
from conftest import MIXED_JOINTS, example_robot_path
from kivarno import _kivarno_impl as k
from scipy.linalg import null_space
from scipy.optimize import linprog
from task_helpers import PANDA_ARM_JOINTS

DT = 0.01
SCALE, MIN_ERROR = k.TaskSolveMode.SCALE, k.TaskSolveMode.MIN_ERROR


def load(name):
    if name == "mixed_joints":
        return k.RobotModel(MIXED_JOINTS, False), "hand"
    if name == "panda":
        return k.RobotModel(example_robot_path("panda"), PANDA_ARM_JOINTS), "panda_hand"
    return k.RobotModel(example_robot_path("ur5"), False), "tool0"


@pytest.fixture(scope="module", params=["panda", "ur5", "mixed_joints"])
def robot(request):
    return load(request.param)


def box_of(model):
    limits = model.get_velocity_limits()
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
    keep = np.linalg.norm(rows, axis=1) > 1e-9  # rows the held levels emptied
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
