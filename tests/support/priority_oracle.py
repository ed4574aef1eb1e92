"""Independent oracle of the kinematics solver's prioritised velocity solve.

Random stacks (robots, tasks that miss joints, several weighted tasks per
level, SCALE and MIN_ERROR levels, velocity + position + acceleration
limits, rows that force motion) are solved by the solver; each level is then
checked against SciPy's LP (the largest scale of a SCALE level) and quadprog
(the least residual of a MIN_ERROR level), given what the solver reached on
the levels above: those stay held at the solver's task values.

Shared by the CI test (a few hundred stacks) and bench/priority_oracle_sweep.py
(thousands, by hand).
"""

import functools
from dataclasses import dataclass, field

import numpy as np
import pinocchio as pin
import quadprog
from conftest import MIXED_JOINTS, PLANAR_ARM, example_robot_path
from kivarno import _kivarno_impl as k
from scipy.linalg import null_space
from scipy.optimize import linprog, lsq_linear

SCALE, MIN_ERROR = k.TaskSolveMode.SCALE, k.TaskSolveMode.MIN_ERROR
ROBOTS = ("panda", "ur5", "talos", "mixed_joints", "planar_arm")
RANK_FLOOR = 1e-9


@functools.cache
def robot(name):
    """kivarno and pin models of one robot, with the frames tasks may use."""
    if name in ("mixed_joints", "planar_arm"):
        path, floating = (MIXED_JOINTS if name == "mixed_joints" else PLANAR_ARM), False
    else:
        path, floating = example_robot_path(name), name == "talos"
    model = k.RobotModel(path, floating)
    pm = (
        pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
        if floating
        else pin.buildModelFromUrdf(path)
    )
    frames = [f.name for f in pm.frames if f.type == pin.FrameType.BODY][2:]
    return model, pm, frames


def joint_box(pm, q, dt, velocity, position, acceleration=None, previous=None):
    """The solver's joint velocity box, rebuilt from pin's limits: velocity
    limits, position limits over dt (and braking at the acceleration limit),
    the acceleration box around the previous velocity."""
    lo, hi = np.full(pm.nv, -np.inf), np.full(pm.nv, np.inf)
    for j in range(1, pm.njoints):
        iv, nvj, iq, nqj = pm.idx_vs[j], pm.nvs[j], pm.idx_qs[j], pm.nqs[j]
        for v in range(iv, iv + nvj):
            limit = abs(pm.velocityLimit[v]) if velocity else np.inf
            if np.isfinite(limit) and limit < 1e6:
                lo[v], hi[v] = -limit, limit
            if position and nqj == 1 and nvj == 1:
                ql, qh = pm.lowerPositionLimit[iq], pm.upperPositionLimit[iq]
                lo[v], hi[v] = max(lo[v], -(q[iq] - ql) / dt), min(hi[v], (qh - q[iq]) / dt)
                if acceleration is not None:
                    lo[v] = max(lo[v], -np.sqrt(2 * acceleration[v] * max(q[iq] - ql, 0)))
                    hi[v] = min(hi[v], np.sqrt(2 * acceleration[v] * max(qh - q[iq], 0)))
    if acceleration is not None:
        centre = np.zeros(pm.nv) if previous is None else previous
        for v in range(pm.nv):
            a, b = centre[v] - acceleration[v] * dt, centre[v] + acceleration[v] * dt
            if b < lo[v]:
                hi[v] = lo[v]
            elif a > hi[v]:
                lo[v] = hi[v]
            else:
                lo[v], hi[v] = max(lo[v], a), min(hi[v], b)
    return lo, hi


@dataclass
class Stack:
    """One random problem, solved; levels as (J, g, mode, priority)."""

    name: str
    q: np.ndarray
    tolerance: float
    result: object
    levels: list
    lower: np.ndarray
    upper: np.ndarray
    C: np.ndarray
    c_lower: np.ndarray
    c_upper: np.ndarray
    notes: list = field(default_factory=list)


def random_task(solver, model, pm, frames, rng, name, q):
    """A frame, CoM, joint or posture task with a random target; some miss
    joints (excluded), all with a random weight (a gain)."""
    kind = rng.choice(
        ["pose", "position", "orientation", "com", "joint", "posture"],
        p=[0.2, 0.25, 0.15, 0.1, 0.15, 0.15],
    )
    model.update_configuration(q)
    if kind in ("pose", "position", "orientation"):
        frame = str(rng.choice(frames))
        task_type = {
            "pose": k.TaskType.FRAME_POSE,
            "position": k.TaskType.FRAME_POSITION,
            "orientation": k.TaskType.FRAME_ORIENTATION,
        }[kind]
        task = solver.add_frame_task(name, frame, task_type)
        pose = model.get_frame_pose(frame)
        axis = rng.normal(size=3)
        rotation = pin.exp3(rng.uniform(0.0, 0.6) * axis / np.linalg.norm(axis)) @ pose.rotation
        task.set_target_pose(pose.translation + rng.uniform(-0.2, 0.2, 3), rotation)
    elif kind == "com":
        task = solver.add_com_task(name)
        task.set_target_position(model.get_com_position() + rng.uniform(-0.1, 0.1, 3))
    elif kind == "joint":
        joint = str(rng.choice([pm.names[j] for j in range(1, pm.njoints) if pm.nvs[j] == 1]))
        task = solver.add_joint_task(name, joint, float(rng.uniform(-1.0, 1.0)))
    else:
        task = solver.add_posture_task(name)
        task.set_target_configuration(model.integrate(q, rng.normal(scale=0.5, size=model.nv), 1.0))
    if kind != "joint" and rng.random() < 0.3:
        task.set_excluded_joint_indices(
            sorted(
                rng.choice(
                    model.nv, size=rng.integers(1, max(2, model.nv // 3)), replace=False
                ).tolist()
            )
        )
    task.weight = float(rng.uniform(0.5, 5.0))
    return task


def random_rows(rng, lower, upper, count):
    """Rows around a random point inside the box: some force motion (both
    bounds on one side of 0), all keep that point."""
    n = len(lower)
    finite_lo = np.where(np.isfinite(lower), lower, -2.0)
    finite_hi = np.where(np.isfinite(upper), upper, 2.0)
    inside = rng.uniform(finite_lo, finite_hi)
    C = rng.normal(size=(count, n)) * (rng.random((count, n)) < 0.7)
    value = C @ inside
    width = rng.uniform(0.05, 1.0, count)
    forcing = rng.random(count) < 0.4
    c_lower = np.where(forcing, value - 0.3 * width, -np.abs(value) - width)
    c_upper = np.where(forcing, value + 0.3 * width, np.abs(value) + width)
    return C, c_lower, c_upper


def make_stack(seed, tolerance=None, infeasible=False):
    """One random stack solved; with `infeasible`, one more row that no
    velocity meets (it contradicts another)."""
    rng = np.random.default_rng(seed)
    name = str(rng.choice(ROBOTS))
    model, pm, frames = robot(name)
    solver = k.KinematicsSolver(model)
    solver.dt = 0.01
    if tolerance is not None:
        solver.set_tolerance(tolerance)
    lo_q, hi_q = pm.lowerPositionLimit, pm.upperPositionLimit
    q = pin.neutral(pm)
    scalar = [j for j in range(1, pm.njoints) if pm.nqs[j] == 1]
    for j in scalar:
        iq = pm.idx_qs[j]
        if np.isfinite(lo_q[iq]) and np.isfinite(hi_q[iq]) and hi_q[iq] - lo_q[iq] < 20:
            # now and then a joint close to a limit
            edge = rng.random() < 0.15
            t = rng.choice([0.002, 0.998]) if edge else rng.uniform(0.1, 0.9)
            q[iq] = lo_q[iq] + t * (hi_q[iq] - lo_q[iq])
        else:
            q[iq] = rng.uniform(-1.0, 1.0)
    if pm.joints[1].nq == 7:
        q[:3] = rng.uniform(-0.2, 0.2, 3)
    velocity, position = bool(rng.random() < 0.8), bool(rng.random() < 0.7)
    acceleration = previous = None
    solver.enable_velocity_limits(velocity)
    solver.enable_position_limits(position)
    if rng.random() < 0.4:
        acceleration = rng.uniform(5.0, 50.0, model.nv)
        previous = rng.normal(scale=0.3, size=model.nv)
        solver.enable_acceleration_limits(True)
        solver.set_acceleration_limits(acceleration)
        solver.set_previous_joint_velocities(previous)
    lower, upper = joint_box(pm, q, solver.dt, velocity, position, acceleration, previous)
    count = int(rng.integers(0, 4))
    C, c_lower, c_upper = random_rows(rng, lower, upper, count)
    if infeasible:
        row = rng.normal(size=(1, model.nv))
        C = np.vstack([C.reshape(-1, model.nv), row, row])
        c_lower = np.concatenate([np.ravel(c_lower), [1.0, -np.inf]])
        c_upper = np.concatenate([np.ravel(c_upper), [np.inf, 0.5]])
        count += 2
    if count:
        solver.set_linear_velocity_constraints(C, c_lower, c_upper)
    levels = []
    for level in range(int(rng.integers(1, 4))):
        mode = SCALE if rng.random() < 0.5 else MIN_ERROR
        for index in range(1 + int(rng.random() < 0.35)):
            task = random_task(solver, model, pm, frames, rng, f"t{level}_{index}", q)
            task.priority = level
            task.solve_mode = mode
            levels.append(task)
    result = solver.solve_velocity(q)
    model.update_configuration(q)
    stacked = []
    for level in sorted({t.priority for t in levels}):
        tasks = [t for t in levels if t.priority == level]
        for t in tasks:
            t.update(model)
        J = np.vstack([t.get_jacobian() for t in tasks])
        g = np.concatenate([t.get_velocity() for t in tasks])
        # The solver lists tasks in the order they were added: level by level.
        stacked.append((J, g, tasks[0].solve_mode, level, levels.index(tasks[0])))
    return Stack(
        name,
        q,
        0.1 if tolerance is None else tolerance,
        result,
        stacked,
        lower,
        upper,
        np.atleast_2d(C).reshape(-1, model.nv),
        np.ravel(c_lower),
        np.ravel(c_upper),
    )


def feasible(stack):
    """Whether the box and rows admit some velocity (LP)."""
    n = len(stack.lower)
    bounds = list(zip(stack.lower, stack.upper, strict=True))
    solved = linprog(
        np.zeros(n),
        A_ub=np.vstack([stack.C, -stack.C]),
        b_ub=np.concatenate([stack.c_upper, -stack.c_lower]),
        bounds=[
            (None if not np.isfinite(a) else a, None if not np.isfinite(b) else b)
            for a, b in bounds
        ],
        method="highs",
    )
    return solved.status == 0


def free_directions(held, n):
    """An orthonormal basis of what the held levels leave free. Entries at
    rounding level are zero: a direction that moves a joint by 1e-16 does
    not move it, and a programme would otherwise buy a bound with a 1e13
    motion along it."""
    if not held.shape[0]:
        return np.eye(n)
    N = null_space(held, rcond=RANK_FLOOR)
    N[np.abs(N) < 1e-14] = 0.0
    return N


def inequality_rows(stack, x0, N):
    """The box and rows on x = x0 + N w as quadprog's G w >= h."""
    n = len(stack.lower)
    rows = np.vstack([np.eye(n), -np.eye(n), stack.C, -stack.C]) @ N
    values = np.concatenate([stack.lower, -stack.upper, stack.c_lower, -stack.c_upper])
    offsets = np.vstack([np.eye(n), -np.eye(n), stack.C, -stack.C]) @ x0
    keep = np.isfinite(values) & (np.linalg.norm(rows, axis=1) > 1e-9)
    return rows[keep], (values - offsets)[keep]


def least_residual(J, g, x0, N, stack):
    """min |J (x0 + N w) - g| inside the box and rows (quadprog), and x."""
    if N.shape[1] == 0:
        return np.linalg.norm(J @ x0 - g), x0
    A = J @ N
    G = A.T @ A + 1e-12 * max(1.0, np.linalg.norm(A, 2) ** 2) * np.eye(N.shape[1])
    rows, bounds = inequality_rows(stack, x0, N)
    if len(rows) == 0:
        # Directions the level sees only at rounding level (a joint none of
        # its tasks moves) are not directions of the level.
        U, sv, Vt = np.linalg.svd(A, full_matrices=False)
        seen = sv > RANK_FLOOR * max(1.0, np.linalg.norm(J, 2))
        w = Vt[seen].T @ ((U[:, seen].T @ (g - J @ x0)) / sv[seen])
    else:
        # The rows as given first. x0 may rest on a side within the solver's
        # allowance, and below held levels the rows as given may then admit
        # nothing: they are widened to keep x0 only then, since the room a
        # lower level's answer took is no room the level itself had.
        w = None
        for widen in (False, True):
            if widen:
                bounds = np.minimum(bounds, 0.0)
            for ease in (1e-10, 1e-8):
                try:
                    w = quadprog.solve_qp(
                        G, A.T @ (g - J @ x0), rows.T, bounds - ease * (1.0 + np.abs(bounds)), 0
                    )[0]
                    break
                except ValueError:  # no room, or rows nearly parallel (quadprog's rounding)
                    w = None
            if w is not None:
                break
        if w is None:
            return None, None
        w = certified_optimum(A, g - J @ x0, rows, bounds, w)
        # quadprog can stop outside its own rows (nearly dependent sides at
        # a crowded vertex): such a point is no optimum of the level.
        if np.any(rows @ w < bounds - 1e-8 * (1.0 + np.abs(bounds))):
            return None, None
    x = x0 + N @ w
    return np.linalg.norm(J @ x - g), x


def optimality_certified(J, g, x0, N, stack):
    """Whether x0 is, within 1e-6 of the level's goal, an optimum of
    min |J x - g| over x0 + N w inside the box and rows. The gradient at x0
    as a combination of the sides x0 rests on (slack s <= 1e-7), with
    non-negative multipliers l, bounds every feasible point's objective from
    below (the problem is convex): 1/2 |r|^2 >= 1/2 |r0|^2 - l.s. Such a
    point is an optimum whatever quadprog made of it."""
    rows, bounds = inequality_rows(stack, x0, N)
    gradient = -(J @ N).T @ (g - J @ x0)
    residual = np.linalg.norm(J @ x0 - g)
    slack = -bounds
    resting = slack <= 1e-7
    if not resting.any():
        return np.linalg.norm(gradient) <= 1e-9 * (1.0 + np.linalg.norm(g))
    multipliers = lsq_linear(rows[resting].T, gradient, bounds=(0.0, np.inf), method="bvls").x
    miss = np.linalg.norm(rows[resting].T @ multipliers - gradient)
    if not miss <= 1e-9 * (1.0 + np.linalg.norm(gradient)):
        return False
    lowest = np.sqrt(max(residual**2 - 2.0 * multipliers @ np.maximum(slack[resting], 0.0), 0.0))
    return residual - lowest <= 1e-6 * (1.0 + np.linalg.norm(g))


def certified_optimum(A, r, rows, bounds, w):
    """quadprog solves with every bound eased, and where the sides that bind
    are nearly dependent the easing buys a residual no feasible point has.
    Re-solve on those sides held exactly; when the point keeps every side
    and its multipliers prove it optimal (KKT, multipliers >= 0), it is the
    exact optimum. Otherwise the eased answer stands."""
    active = np.abs(rows @ w - bounds) <= 1e-7 * (1.0 + np.abs(bounds))
    if not active.any():
        return w
    G, h = rows[active], bounds[active]
    start = np.linalg.lstsq(G, h, rcond=1e-12)[0]
    free = null_space(G, rcond=1e-12)
    exact = start
    if free.shape[1]:
        exact = start + free @ np.linalg.lstsq(A @ free, r - A @ start, rcond=1e-12)[0]
    if np.any(rows @ exact < bounds - 1e-9 * (1.0 + np.abs(bounds))):
        return w
    # The eased problem is a relaxation: no feasible point beats its optimum.
    if np.linalg.norm(A @ exact - r) < np.linalg.norm(A @ w - r) - 1e-12 * (1.0 + np.linalg.norm(r)):
        return w
    gradient = A.T @ (A @ exact - r)
    multipliers = lsq_linear(G.T, gradient, bounds=(0.0, np.inf), method="bvls").x
    if not np.linalg.norm(G.T @ multipliers - gradient) <= 1e-7 * (1.0 + np.linalg.norm(gradient)):
        return w
    return exact


def largest_scale(J, g, x_held, held, stack):
    """The largest s in [0, 1] with the reachable part of J x equal to s times
    the reachable part of g (reachable: the range J has below the held
    levels), the held levels kept at their values, inside the box and rows
    (LP on x = x_held + N w); None when no s is feasible, NaN when the
    LP's answer does not hold."""
    n = len(stack.lower)
    N = free_directions(held, n)
    if N.shape[1] == 0:
        return 1.0  # nothing left to reach: the reachable part is met whole
    A = J @ N
    U, sv, _ = np.linalg.svd(A, full_matrices=False)
    rank = int(np.sum(sv > RANK_FLOOR * max(1.0, sv[0])))
    if rank == 0:
        return 1.0
    Ur = U[:, :rank]
    p = N.shape[1]
    # Ur' J (x_held + N w) = s Ur' g: r independent equalities in (w, s).
    eq = np.hstack([Ur.T @ A, -(Ur.T @ g)[:, None]])
    eq_rhs = -Ur.T @ (J @ x_held)
    rows, bounds = inequality_rows(stack, x_held, N)
    # Eased by far less than the solver's tolerance: its own answer may rest
    # on a bound.
    bounds = np.minimum(bounds, 0.0) - 1e-9 * (1.0 + np.abs(bounds))
    cost = np.zeros(p + 1)
    cost[-1] = -1.0
    # HiGHS's presolve can call a feasible, degenerate programme infeasible,
    # its default method stop on numerical difficulties (status 4) where the
    # interior point method answers, and a method return a point that misses
    # the box or rows (or moves the held levels, or meets the scaled target
    # only roughly, far out) where the equalities are badly scaled: the next
    # method is tried. No scale is feasible only when every attempt proves it
    # (status 2); no usable answer at all is no oracle (NaN).
    statuses = []
    size = 1.0 + np.linalg.norm(x_held)
    for method, options in (("highs", {}), ("highs", {"presolve": False}),
                            ("highs-ipm", {"presolve": False})):
        solved = linprog(
            cost,
            A_ub=np.hstack([-rows, np.zeros((len(rows), 1))]) if len(rows) else None,
            b_ub=-bounds if len(rows) else None,
            A_eq=eq,
            b_eq=eq_rhs,
            bounds=[(None, None)] * p + [(0.0, 1.0)],
            method=method,
            options=options,
        )
        statuses.append(solved.status)
        if solved.status != 0:
            continue
        x = x_held + N @ solved.x[:-1]
        missed = max(
            np.linalg.norm(eq @ solved.x - eq_rhs) / (1.0 + np.linalg.norm(g)),
            np.max(stack.lower - x, initial=0.0),
            np.max(x - stack.upper, initial=0.0),
            np.max(stack.c_lower - stack.C @ x, initial=0.0) if len(stack.C) else 0.0,
            np.max(stack.C @ x - stack.c_upper, initial=0.0) if len(stack.C) else 0.0,
            np.linalg.norm(held @ (x - x_held)) if held.shape[0] else 0.0,
        )
        if missed <= 1e-6 * size:
            return solved.x[-1]
    return None if all(status == 2 for status in statuses) else float("nan")


def null_motion_price(tolerance):
    """The solver's price of a level's progress in null motion:
    1 / tolerance from a damping threshold of 1e-4 up, none (the exact
    optimum) below."""
    return 1.0 / tolerance if tolerance >= 1e-4 else 0.0


def rest_start(stack):
    """The solver's start point: the velocity nearest rest that keeps the box
    and rows (quadprog); None where quadprog fails."""
    n = len(stack.lower)
    rows, bounds = inequality_rows(stack, np.zeros(n), np.eye(n))
    if not len(rows):
        return np.zeros(n)
    try:
        return quadprog.solve_qp(np.eye(n), np.zeros(n), rows.T, bounds, 0)[0]
    except ValueError:
        return None


def priced_scale(J, g, best, stack):
    """For a top SCALE level: the scale s of the priced programme
        min 1/2 |x - base|^2 - (1 + price) best |a|^2 s
        over x with the reachable part of J x equal to s times that of g,
        inside the box and rows,
    a = pinv(J) g the scaled direction, base the start point's part that J
    does not see, best the LP's largest scale (quadprog, on (x, s)); None
    where quadprog fails."""
    n = len(stack.lower)
    start = rest_start(stack)
    if start is None:
        return None
    U, sv, _ = np.linalg.svd(J, full_matrices=False)
    rank = int(np.sum(sv > RANK_FLOOR * max(1.0, sv[0])))
    if rank == 0:
        return None
    Ur = U[:, :rank]
    pinv = np.linalg.pinv(J, rcond=RANK_FLOOR)
    a = pinv @ g
    base = start - pinv @ (J @ start)
    pull = (1.0 + null_motion_price(stack.tolerance)) * best * float(a @ a)
    if not pull > 0.0:
        return None
    # A curvature on s for quadprog's sake, small beside the pull: against a
    # fixed one, a goal of a micrometre would be priced down to a sliver.
    G = np.eye(n + 1)
    G[n, n] = 1e-9 * pull
    linear = np.append(base, pull)
    eq = np.hstack([Ur.T @ J, -(Ur.T @ g)[:, None]])
    rows, bounds = inequality_rows(stack, np.zeros(n), np.eye(n))
    rows = np.vstack([np.hstack([rows, np.zeros((len(rows), 1))]),
                      np.eye(1, n + 1, n), -np.eye(1, n + 1, n)])
    bounds = np.concatenate([bounds - 1e-10 * (1.0 + np.abs(bounds)), [0.0, -1.0]])
    try:
        z = quadprog.solve_qp(G, linear, np.vstack([eq, rows]).T,
                              np.concatenate([np.zeros(rank), bounds]), rank)[0]
    except ValueError:
        return None
    return float(z[n])


def priced_least_residual(J, g, stack):
    """For a top MIN_ERROR level: the residual |J x - g| of the priced
    programme
        min 1/2 |J x - g|^2 + 1/2 mu |P (x - start)|^2 inside the box and rows,
    P the projector on what J does not see, start the start point, and
    mu = (g - J x*).J (x* - start) / (price t^2) from the least residual x*
    nearest the start (t the length of its motion that J sees); the least
    residual itself where x* needs no null motion. None where quadprog
    fails."""
    n = len(stack.lower)
    start = rest_start(stack)
    if start is None:
        return None
    best, x = least_residual(J, g, start, np.eye(n), stack)
    if best is None:
        return None
    pinv = np.linalg.pinv(J, rcond=RANK_FLOOR)
    seen = pinv @ J
    unseen = np.eye(n) - seen
    rows, bounds = inequality_rows(stack, np.zeros(n), np.eye(n))
    eased = bounds - 1e-10 * (1.0 + np.abs(bounds))
    # The optimum nearest the start: J x held, the rest as close as the rows allow.
    U, sv, _ = np.linalg.svd(J, full_matrices=False)
    reach = U[:, sv > RANK_FLOOR * max(1.0, sv[0] if len(sv) else 0.0)]
    held = reach.T @ J
    try:
        x = quadprog.solve_qp(np.eye(n), start, np.vstack([held, rows]).T,
                              np.concatenate([held @ x, eased]), held.shape[0])[0]
    except ValueError:
        pass
    motion = x - start
    t = np.linalg.norm(seen @ motion)
    gain = float((g - J @ x) @ (J @ motion))
    if not (t > 0.0 and gain > 0.0) or np.linalg.norm(unseen @ motion) <= 1e-9 * t:
        return best
    mu = gain / (null_motion_price(stack.tolerance) * t * t)
    G = J.T @ J + mu * unseen + 1e-12 * max(1.0, np.linalg.norm(J, 2) ** 2) * np.eye(n)
    try:
        x = quadprog.solve_qp(G, J.T @ g + mu * unseen @ start, rows.T, eased, 0)[0]
    except ValueError:
        return None
    return float(np.linalg.norm(J @ x - g))


def reachable_length(A, g):
    """The length of the part of g in the range of A."""
    if A.shape[1] == 0:
        return 0.0
    U, sv, _ = np.linalg.svd(A, full_matrices=False)
    reach = U[:, sv > RANK_FLOOR * max(1.0, sv[0] if len(sv) else 0.0)]
    return float(np.linalg.norm(reach.T @ g))


def has_null_directions(J, N):
    """Whether the level moves in directions of N that J does not see."""
    if N.shape[1] == 0:
        return False
    sv = np.linalg.svd(J @ N, compute_uv=False)
    seen = int(np.sum(sv > RANK_FLOOR * max(1.0, sv[0] if len(sv) else 0.0)))
    return seen < N.shape[1]


def realised_miss(J, g, dq, held, scale):
    """For a top level: how far the reachable part of J dq is from scale
    times the reachable part of g (0 below the top, where the levels above
    also move the level)."""
    if held.shape[0]:
        return 0.0
    U, sv, _ = np.linalg.svd(J, full_matrices=False)
    rank = int(np.sum(sv > RANK_FLOOR * max(1.0, sv[0] if len(sv) else 0.0)))
    Ur = U[:, :rank]
    return float(np.linalg.norm(Ur.T @ (J @ dq) - scale * (Ur.T @ g)))


def damped(J, held, tolerance):
    """Whether some direction of J below the held levels has a singular value
    in (floor, tolerance): the level is then damped, not exact."""
    N = free_directions(held, J.shape[1])
    if N.shape[1] == 0:
        return False
    s = np.linalg.svd(J @ N, compute_uv=False)
    floor = RANK_FLOOR * max(1.0, s[0] if len(s) else 0.0)
    return bool(np.any((s > floor) & (s < tolerance)))


def check(stack):
    """Each level against the oracle; returns (level, kind, excess) records
    and a list of failures (text)."""
    result, failures, records = stack.result, [], []
    n = len(stack.lower)
    if result.status != k.SolverStatus.SUCCESS:
        if result.status == k.SolverStatus.INFEASIBLE and not feasible(stack):
            return records, failures
        failures.append(
            f"{result.status.name} '{result.status_message}' on a feasible problem"
            if feasible(stack)
            else f"{result.status.name} on an infeasible problem"
        )
        return records, failures
    if not feasible(stack):
        failures.append("SUCCESS on an infeasible problem")
        return records, failures
    if result.weighted_fallback_used:
        failures.append("the weighted fallback on a feasible problem")
    dq = np.asarray(result.joint_velocities)
    if np.any(dq < stack.lower - 1e-9) or np.any(dq > stack.upper + 1e-9):
        failures.append("outside the box")
    if len(stack.C) and (
        np.any(stack.C @ dq < stack.c_lower - 1e-6 * (1 + np.abs(stack.c_lower)))
        or np.any(stack.C @ dq > stack.c_upper + 1e-6 * (1 + np.abs(stack.c_upper)))
    ):
        failures.append("a row missed")
    held = np.zeros((0, n))
    for J, g, mode, priority, first in stack.levels:
        scale_reported = result.task_scales[first]
        effective = result.task_modes_effective[first]
        size = 1.0 + np.linalg.norm(g)
        if not damped(J, held, stack.tolerance):
            N = free_directions(held, n)
            if mode == SCALE:
                best = largest_scale(J, g, dq, held, stack)
                # A scale holds only to what its task holds, the rows' and
                # box's tolerance in the task's own units: a goal that the
                # level reaches only a sliver of scales that sliver.
                slack = 1e-6 * size / max(reachable_length(J @ N, g), 1e-3 * size)
                # Priced, the solver may keep less than the largest scale
                # (all of it where it costs null motion out of proportion,
                # and then it falls back): the priced programme is the
                # oracle of a top level; below it, where the levels above
                # moved first, a scale under the LP's goes unchecked.
                priced = None
                if null_motion_price(stack.tolerance) > 0.0 and best is not None and best > 1e-6:
                    priced = priced_scale(J, g, best, stack) if not held.shape[0] else np.nan
                if effective == MIN_ERROR:
                    # The fallback: only where no scale worth the name is feasible.
                    if priced is not None and np.isnan(priced):
                        records.append((priority, "priced, no oracle", 0.0))
                    elif priced is not None and priced > 1e-5:
                        failures.append(
                            f"level {priority}: fell back with the priced scale {priced:.6g}"
                        )
                    elif priced is None and best is not None and best > 1e-6:
                        failures.append(
                            f"level {priority}: fell back with the LP's scale {best:.6g}"
                        )
                elif best is None:
                    failures.append(f"level {priority}: SCALE reported with no feasible scale")
                elif np.isnan(best):
                    records.append((priority, "no oracle", 0.0))
                elif priced is not None and not (
                    np.isnan(priced) and abs(best - scale_reported) <= slack
                ):
                    if scale_reported > best + slack:
                        failures.append(
                            f"level {priority}: scale {scale_reported:.6g} above "
                            f"the LP's {best:.6g}"
                        )
                    if np.isnan(priced):
                        records.append((priority, "priced, no oracle", 0.0))
                    else:
                        records.append((priority, "priced scale", priced - scale_reported))
                        if abs(priced - scale_reported) > 1e-5 * (1.0 + priced):
                            failures.append(
                                f"level {priority}: scale {scale_reported:.6g} against "
                                f"the priced {priced:.6g} (LP {best:.6g})"
                            )
                else:
                    records.append((priority, "scale", best - scale_reported))
                    if abs(best - scale_reported) > slack:
                        failures.append(
                            f"level {priority}: scale {scale_reported:.6g} against "
                            f"the LP's {best:.6g}"
                        )
                    missed = realised_miss(J, g, dq, held, scale_reported)
                    if missed > 1e-6 * size:
                        failures.append(
                            f"level {priority}: the step misses the reported scale by {missed:.3g}"
                        )
            if effective == MIN_ERROR:
                best, x = least_residual(J, g, dq, N, stack)
                # Along a direction the levels above hold only to rounding,
                # quadprog may reach far enough to undo them: no oracle then.
                if best is not None and held.shape[0]:
                    moved = np.linalg.norm(held @ (x - dq))
                    if moved > 1e-6 * (1.0 + np.linalg.norm(held @ dq)):
                        best = None
                if best is None:
                    kind = "certified" if optimality_certified(J, g, dq, N, stack) else "no oracle"
                    records.append((priority, kind, 0.0))
                    held = np.vstack([held, J])
                    continue
                excess = np.linalg.norm(J @ dq - g) - best
                if (excess > 1e-6 * size and null_motion_price(stack.tolerance) > 0.0
                        and has_null_directions(J, N)):
                    # Null motion priced: the priced programme is the oracle
                    # of a top level; below it, where the levels above set
                    # where the level starts, a residual above the least
                    # goes unchecked (the sweep at 1e-6, where nothing is
                    # priced, checks those levels).
                    priced = priced_least_residual(J, g, stack) if not held.shape[0] else None
                    if priced is None:
                        records.append((priority, "priced, no oracle", 0.0))
                        held = np.vstack([held, J])
                        continue
                    best, excess = priced, np.linalg.norm(J @ dq - g) - priced
                    records.append((priority, "priced residual", excess / size))
                    if abs(excess) > 1e-6 * size:
                        failures.append(
                            f"level {priority}: residual {best + excess:.6g} against "
                            f"the priced {best:.6g}"
                        )
                    held = np.vstack([held, J])
                    continue
                if excess > 1e-6 * size and optimality_certified(J, g, dq, N, stack):
                    # The solver's point is an optimum: quadprog's lower
                    # residual lies outside the rows, by its easing.
                    records.append((priority, "certified above the oracle", excess / size))
                    held = np.vstack([held, J])
                    continue
                records.append((priority, "residual", excess / size))
                if excess > 1e-6 * size:
                    failures.append(
                        f"level {priority}: residual {best + excess:.6g} against {best:.6g}"
                    )
        held = np.vstack([held, J])
    return records, failures
