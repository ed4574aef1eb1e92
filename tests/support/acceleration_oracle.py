"""The acceleration solver's levels against a lexicographic oracle on random
stacks: the generator (tasks on a robot's last frames and its posture, the
acceleration box and general rows met by a point inside it), the oracle
(SciPy's LP for a SCALE level, quadprog for a MIN_ERROR one, each level held
on its optimal set) and the comparison the CI test and
bench/acceleration_oracle_sweep.py share."""

import numpy as np
import pinocchio as pin
import quadprog
from kivarno import _kivarno_impl as k
from scipy.optimize import linprog

DT = 0.01


def reference(acceleration, kp=0.0, kd=0.0):
    ref = k.AccelerationTaskReference()
    ref.desired_acceleration = np.asarray(acceleration, dtype=float)
    ref.proportional_gain, ref.derivative_gain = kp, kd
    return ref


def affine(matrix, lower=None, upper=None, bias=None):
    row = k.AffineAccelerationConstraint()
    row.source_id = "rows"
    matrix = np.atleast_2d(np.asarray(matrix, dtype=float))
    row.coefficient_matrix = matrix
    row.affine_bias = np.zeros(len(matrix)) if bias is None else np.asarray(bias, dtype=float)
    if lower is not None:
        row.lower_bounds = np.asarray(lower, dtype=float)
        row.lower_bound_active = [True] * len(matrix)
    if upper is not None:
        row.upper_bounds = np.asarray(upper, dtype=float)
        row.upper_bound_active = [True] * len(matrix)
    return row


def only_acceleration_box(limits):
    options = k.AccelerationSolveOptions()
    options.apply_position_limits = False
    options.apply_velocity_limits = False
    options.acceleration_limits_override = np.asarray(limits, dtype=float)
    return options


def frame_rows(pair, q, frame, task_type):
    model, data = pair.pin_model, pair.pin_data
    pin.computeJointJacobians(model, data, q)
    pin.framesForwardKinematics(model, data, q)
    jac = pin.getFrameJacobian(model, data, model.getFrameId(frame), pin.LOCAL_WORLD_ALIGNED)
    return {
        k.TaskType.FRAME_POSE: jac,
        k.TaskType.FRAME_POSITION: jac[:3],
        k.TaskType.FRAME_ORIENTATION: jac[3:],
    }[task_type]


def lexicographic_oracle(levels, lower, upper, rows, low, high):
    """Level by level: a SCALE level (one task) by SciPy's LP (the largest s
    with J x = s a_ref - bias), a MIN_ERROR level by quadprog; each level's
    optimal set held through an orthonormal basis of its rows (A x = A x* on
    every optimum). Returns x and each SCALE level's scale (None else)."""
    nv = len(lower)
    held_rows, held_values = np.zeros((0, nv)), np.zeros(0)
    inequality = np.vstack([np.eye(nv), -np.eye(nv), rows, -rows])
    bound = np.concatenate([lower, -upper, low, -high])
    x, scales = None, []
    for level, (matrix, target, scaled) in enumerate(levels):
        if level:  # rounding in the held values must not close the box
            bound = bound - 1e-9
        if scaled is not None:
            reference, bias = scaled
            # max s: matrix x - s reference = -bias, held rows, box and rows.
            cost = np.zeros(nv + 1)
            cost[-1] = -1.0
            eq = np.vstack([np.hstack([matrix, -reference[:, None]]),
                            np.hstack([held_rows, np.zeros((len(held_rows), 1))])])
            eq_rhs = np.concatenate([-bias, held_values])
            ub = np.hstack([-inequality, np.zeros((len(inequality), 1))])
            solved = linprog(cost, A_ub=ub, b_ub=-bound, A_eq=eq, b_eq=eq_rhs,
                             bounds=[(None, None)] * nv + [(0.0, 1.0)], method="highs")
            if solved.status != 0:
                return None, scales
            scales.append(solved.x[-1])
            x = solved.x[:nv]
            # The smallest motion at that scale keeps the level's rows.
            matrix_held = matrix
        else:
            scales.append(None)
            hessian = matrix.T @ matrix + 1e-9 * np.eye(nv)
            constraints = np.vstack([held_rows, inequality]).T
            x = quadprog.solve_qp(hessian, matrix.T @ target, constraints,
                                  np.concatenate([held_values, bound]), meq=len(held_rows))[0]
            matrix_held = matrix
        stacked = np.vstack([held_rows, matrix_held])
        _, singular, vt = np.linalg.svd(stacked)
        rank = int(np.sum(singular > 1e-9 * singular[0]))
        held_rows = vt[:rank]
        held_values = held_rows @ x
    return x, scales


def optimum_given_above(above, matrix, target, x, box):
    """The least |matrix y - target| over y = x + N z in the box and rows, N
    spanning the null space of the rows above (held as x has them)."""
    lower, upper, rows, low, high = box
    null = np.eye(len(x))
    if above:
        _, singular, vt = np.linalg.svd(np.vstack(above))
        null = vt[int(np.sum(singular > 1e-9 * singular[0])):].T
    image = matrix @ null
    sides = np.vstack([null, -null, rows @ null, -rows @ null])
    bound = np.concatenate([lower - x, x - upper, low - rows @ x, rows @ x - high])
    z = quadprog.solve_qp(image.T @ image + 1e-12 * np.eye(null.shape[1]),
                          image.T @ (target - matrix @ x), sides.T,
                          bound - 1e-12 * (1.0 + np.abs(bound)))[0]
    return np.linalg.norm(matrix @ (x + null @ z) - target)


def random_stack(pair, rng, scaled, repeats=False):
    """Random tasks, one or several per level, MIN_ERROR levels and (with
    `scaled`) one-task SCALE levels, under the acceleration box and rows met
    by a point inside it. With `repeats`, a level below may repeat the rows of
    a task above with another target (flat along what the levels above leave
    free), and a last level of a fresh task then needs those directions."""
    model = pair.pin_model
    nv = model.nv
    frames = [f.name for f in model.frames if f.type == pin.FrameType.BODY][-3:]
    q = pin.integrate(model, pin.neutral(model), 0.5 * rng.normal(size=nv))
    dq = rng.normal(size=nv)
    solver = k.AccelerationSolver(pair.model)
    n_levels = int(rng.integers(1, 4))
    stack = []  # (priority, weighted jacobian, task name, mode)
    scaled_levels = {p for p in range(n_levels) if scaled and rng.uniform() < 0.5}
    kinds = []  # (frame, task type) or None for a posture, per task
    count = int(rng.integers(1, 5))
    for n in range(count + (2 if repeats else 0)):
        priority = n % n_levels
        if priority in scaled_levels and any(p == priority for p, _, _, _ in stack):
            priority = n_levels  # one task per SCALE level
        if n >= count:  # the repeated rows one level down, a fresh task below them
            priority = max(p for p, _, _, _ in stack) + 1
        if n == count:
            kind = kinds[rng.integers(len(kinds))]
        elif rng.uniform() < 0.3:
            kind = None
        else:
            task_type = list(k.TaskType)[rng.integers(3)]
            kind = (frames[rng.integers(len(frames))], task_type)
        kinds.append(kind)
        if kind is None:
            task = solver.add_posture_task(f"t{n}")
            jacobian = np.eye(nv)
            if model.joints[1].nq == 7:
                jacobian[:6] = 0.0  # a posture leaves the floating base alone
        else:
            task = solver.add_frame_task(f"t{n}", *kind)
            jacobian = frame_rows(pair, q, *kind)
        task.priority = priority
        mode = k.TaskSolveMode.SCALE if priority in scaled_levels else k.TaskSolveMode.MIN_ERROR
        task.solve_mode = mode
        task.weight = float(rng.uniform(0.5, 3.0))
        solver.set_task_reference(f"t{n}", reference(3 * rng.normal(size=len(jacobian))))
        stack.append((priority, np.sqrt(task.weight) * jacobian, f"t{n}", mode))
    limits = rng.uniform(0.5, 10.0, size=nv)
    options = only_acceleration_box(limits)
    inside = rng.uniform(-0.8, 0.8, size=nv) * limits
    n_rows = int(rng.integers(0, 4))
    rows = rng.normal(size=(n_rows, nv))
    low = rows @ inside - rng.uniform(0.0, 1.0, size=n_rows)
    high = rows @ inside + rng.uniform(0.0, 1.0, size=n_rows)
    if n_rows:
        options.affine_constraints = [affine(rows, lower=low, upper=high)]
    options.collect_task_diagnostics = True
    return solver, q, dq, options, stack, (-limits, limits, rows, low, high)


def stack_levels(solver, result, stack):
    """Each level of a random stack as the oracle takes it: its weighted
    rows, their target, a SCALE level's weighted reference and bias (None
    else), and its tasks' names."""
    diagnostics = {d.task_name: d for d in result.task_diagnostics}
    levels = []
    for p in sorted({p for p, _, _, _ in stack}):
        members = [(jac, name, mode) for pr, jac, name, mode in stack if pr == p]
        matrix = np.vstack([m[0] for m in members])
        weights = [np.sqrt(solver.get_task(m[1]).weight) for m in members]
        target = np.concatenate(
            [w * (diagnostics[m[1]].reference_acceleration - diagnostics[m[1]].jacobian_bias)
             for w, m in zip(weights, members, strict=True)])
        scaled_rows = None
        if members[0][2] == k.TaskSolveMode.SCALE:
            d = diagnostics[members[0][1]]
            scaled_rows = (weights[0] * d.reference_acceleration, weights[0] * d.jacobian_bias)
        levels.append((matrix, target, scaled_rows, [m[1] for m in members]))
    return levels


def compare_with_oracle(solver, result, stack, box):
    """One random stack's answer against the oracle. Returns what was done
    with it ("no scale": no scale keeps some SCALE level, and the answer must
    then not be a plain SUCCESS; "fallback": the solver fell back where the
    oracle found a scale, left to the LP checks; else "compared") and the
    misses found (an empty list when it holds)."""
    levels = stack_levels(solver, result, stack)
    expected, scales = lexicographic_oracle([lv[:3] for lv in levels], *box)
    if expected is None:
        honest = result.status != k.SolverStatus.SUCCESS or any(result.task_used_fallback)
        return "no scale", [] if honest else ["SUCCESS without a fallback where no scale exists"]
    if any(result.task_used_fallback):
        return "fallback", []
    if result.status != k.SolverStatus.SUCCESS:
        return "compared", [f"{result.status.name}: {result.status_message}"]
    misses = []
    ddq = result.joint_accelerations
    lower, upper, rows, low, high = box
    if not (np.all(ddq >= lower - 1e-6) and np.all(ddq <= upper + 1e-6)):
        misses.append("outside the box")
    if len(rows) and not (np.all(rows @ ddq >= low - 1e-6) and np.all(rows @ ddq <= high + 1e-6)):
        misses.append("a general row missed by more than 1e-6")
    for level, ((matrix, target, scaled_rows, names), scale) in enumerate(
            zip(levels, scales, strict=True)):
        size = 1.0 + np.linalg.norm(target)
        if scaled_rows is not None:
            reported = result.task_scales[int(names[0][1:])]
            if abs(reported - scale) > 1e-6:
                misses.append(f"level {level}: scale {reported} against {scale}")
            continue
        ours = np.linalg.norm(matrix @ ddq - target)
        oracle = np.linalg.norm(matrix @ expected - target)
        if ours > oracle + 1e-6 * size:
            # At a thin wedge of rows the level's optimum moves by far more
            # than the rounding in what the levels above hold: the optimum
            # given the levels above as the solver left them.
            above = [lv[0] for lv in levels[:level]]
            oracle = optimum_given_above(above, matrix, target, ddq, box)
        if abs(ours - oracle) > 1e-6 * size:
            misses.append(f"level {level}: residual {ours} against {oracle}")
    return "compared", misses
