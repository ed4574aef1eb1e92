"""The acceleration solver's priority cascade: lexicographic answers against a
quadprog oracle, honest statuses for constraint sets nothing can meet, and a
degenerate Talos solve that once spun for ever inside the level QP."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pinocchio as pin
import pytest
import quadprog
from conftest import PLANAR_ARM, RobotPair, example_robot_path
from kivarno import _kivarno_impl as k
from scipy.optimize import linprog
from support.acceleration_oracle import (
    DT,
    affine,
    compare_with_oracle,
    frame_rows,
    only_acceleration_box,
    optimum_given_above,
    random_stack,
    reference,
    stack_levels,
)

HANG_DATA = "acceleration_hang_talos.json"
HANG_SOURCES = {
    "fixture": Path(__file__).parent / "data" / HANG_DATA,
    "shared": Path(__file__).parents[2] / "shared" / "regressions" / HANG_DATA,
}


# --- a solve that spun inside the QP ---------------------------------------------

HANG_SCRIPT = r"""
import json, sys
import numpy as np, pinocchio as pin
from kivarno import _kivarno_impl as k

data = json.load(open(sys.argv[1]))
path = sys.argv[2]
model = k.RobotModel(path, True)
pin_model = pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
solver = k.AccelerationSolver(model)
solver.add_frame_task("arm", "arm_left_7_link")
ref = k.AccelerationTaskReference()
ref.desired_acceleration = np.array(data["ref"]["acc"])
ref.proportional_gain, ref.derivative_gain = data["ref"]["kp"], data["ref"]["kd"]
solver.set_task_reference("arm", ref)
row = data["affine"][0]
constraint = k.AffineAccelerationConstraint()
constraint.source_id = "row"
constraint.coefficient_matrix = np.array(row["coefficient_matrix"])
constraint.affine_bias = np.array(row["affine_bias"])
constraint.lower_bounds = np.array(row["lower_bounds"])
constraint.upper_bounds = np.array(row["upper_bounds"])
constraint.lower_bound_active = row["lower_bound_active"]
constraint.upper_bound_active = row["upper_bound_active"]
answers = {}
for box in ("default", "wide"):
    options = k.AccelerationSolveOptions()
    options.affine_constraints = [constraint]
    options.collect_task_diagnostics = True
    if box == "wide":
        options.apply_position_limits = False
        options.apply_velocity_limits = False
    result = solver.solve(pin.neutral(pin_model), np.array(data["dq"]), 0.01, options)
    answers[box] = {
        "status": result.status.name, "message": result.status_message,
        "ddq": result.joint_accelerations.tolist(), "scale": result.task_scales[0],
        "limits": model.get_acceleration_limits().tolist(),
        "reference": result.task_diagnostics[0].reference_acceleration.tolist(),
        "bias": result.task_diagnostics[0].jacobian_bias.tolist(),
    }
print(json.dumps(answers))
"""

_hang_answers = {}


def run_hang_case(data_path, box):
    """The solves (under the default box and under the acceleration box
    alone) in a child process, once per data file: a hang fails the test
    instead of stalling CI."""
    if data_path not in _hang_answers:
        path = example_robot_path("talos")
        try:
            done = subprocess.run(
                [sys.executable, "-c", HANG_SCRIPT, str(data_path), path],
                capture_output=True,
                text=True,
                timeout=60,
                check=True,
            )
        except subprocess.TimeoutExpired:
            pytest.fail("the solve did not return within 60 s")
        _hang_answers[data_path] = json.loads(done.stdout)
    return _hang_answers[data_path][box]


@pytest.mark.parametrize("source", sorted(HANG_SOURCES))
def test_degenerate_talos_solve_returns_and_meets_its_row(source):
    data_path = HANG_SOURCES[source]
    if source == "shared" and not data_path.is_file():
        pytest.skip("no shared regression folder beside this clone")
    data = json.loads(data_path.read_text())
    out = run_hang_case(data_path, "default")
    # Some joints of this state sit at a limit moving outward and cannot stop
    # in time: the step brakes them and says so; the row must hold either way.
    assert out["status"] == "SUCCESS" or (
        out["status"] == "INFEASIBLE" and "cannot stop before" in out["message"]
    ), out["message"]
    ddq = np.array(out["ddq"])
    assert np.all(np.isfinite(ddq))
    row = data["affine"][0]
    value = np.array(row["coefficient_matrix"]) @ ddq + np.array(row["affine_bias"])
    assert value[0] >= row["lower_bounds"][0] - 1e-6
    assert 0.0 < out["scale"] <= 1.0


def test_degenerate_talos_solve_scales_as_far_as_the_oracle():
    """Under the acceleration box alone the largest feasible task scale comes
    from quadprog on the same rows."""
    data_path = HANG_SOURCES["fixture"]
    data = json.loads(data_path.read_text())
    out = run_hang_case(data_path, "wide")
    assert out["status"] == "SUCCESS", out["message"]
    talos = RobotPair(example_robot_path("talos"), True)
    model, pdata = talos.pin_model, talos.pin_data
    q = pin.neutral(model)
    pin.computeJointJacobians(model, pdata, q)
    pin.framesForwardKinematics(model, pdata, q)
    jac = pin.getFrameJacobian(
        model, pdata, model.getFrameId("arm_left_7_link"), pin.LOCAL_WORLD_ALIGNED
    )
    nv = model.nv
    limits = np.array(out["limits"])
    ref, bias = np.array(out["reference"]), np.array(out["bias"])
    row = data["affine"][0]
    a, lower = np.array(row["coefficient_matrix"])[0], row["lower_bounds"][0]
    # Variables (ddq, s): max s <=> min (1 - s)^2 + tiny |ddq|^2.
    n = nv + 1
    hessian = np.diag(np.r_[np.full(nv, 1e-6), 2.0])
    gradient = np.r_[np.zeros(nv), 2.0]
    equalities = np.hstack([jac, -ref[:, None]])
    rows, bounds = [equalities], [-bias]
    finite = np.isfinite(limits)
    rows += [np.eye(n)[:nv][finite], -np.eye(n)[:nv][finite], np.eye(n)[nv:], -np.eye(n)[nv:]]
    bounds += [-limits[finite], -limits[finite], [0.0], [-1.0]]
    rows.append(np.r_[a, 0.0][None, :])
    bounds.append([lower - row["affine_bias"][0]])
    solution = quadprog.solve_qp(
        hessian, gradient, np.vstack(rows).T, np.concatenate(bounds), meq=6
    )[0]
    assert solution[-1] < 1.0, "the case must need a scale"
    assert out["scale"] == pytest.approx(solution[-1], abs=1e-6)


# --- constraint sets nothing can meet ---------------------------------------------


def unreachable_rows(case, panda, q, dq):
    """Options whose hard rows no acceleration within 0.1 rad/s^2 can meet."""
    options = only_acceleration_box(np.full(panda.pin_model.nv, 0.1))
    if case == "affine":
        options.affine_constraints = [affine(np.eye(panda.pin_model.nv)[:1], lower=[5.0])]
    elif case == "effort":
        effort = k.EffortConstraintOptions()
        effort.limits_override = np.ones(panda.pin_model.nv)
        options.effort_constraints = effort
    else:
        contact = k.ContactAccelerationConstraint()
        contact.source_id = contact.frame_name = "panda_hand"
        options.contact_acceleration_constraints = [contact]
    return options


@pytest.mark.parametrize("case", ["affine", "effort", "contact"])
@pytest.mark.parametrize("tasks", ["none", "inactive", "one"])
def test_unreachable_hard_rows_are_infeasible_with_or_without_tasks(panda, case, tasks):
    q = pin.neutral(panda.pin_model)
    dq = np.full(panda.pin_model.nv, 1.0) if case == "contact" else np.zeros(panda.pin_model.nv)
    solver = k.AccelerationSolver(panda.model)
    if tasks != "none":
        task = solver.add_frame_task("hand", "panda_hand")
        solver.set_task_reference("hand", reference(np.zeros(6)))
        task.active = tasks == "one"
    result = solver.solve(q, dq, DT, unreachable_rows(case, panda, q, dq))
    assert result.status == k.SolverStatus.INFEASIBLE, (case, result.status_message)
    assert result.status_message


@pytest.mark.parametrize("with_task", [False, True])
def test_contradicting_rows_held_at_one_value_are_infeasible(panda, with_task):
    nv = panda.pin_model.nv
    options = only_acceleration_box(np.full(nv, 10.0))
    rows = np.vstack([np.eye(nv)[:1], np.eye(nv)[:1]])
    options.affine_constraints = [affine(rows, lower=[1.0, 2.0], upper=[1.0, 2.0])]
    solver = k.AccelerationSolver(panda.model)
    if with_task:
        solver.add_frame_task("hand", "panda_hand")
        solver.set_task_reference("hand", reference(np.zeros(6)))
    result = solver.solve(pin.neutral(panda.pin_model), np.zeros(nv), DT, options)
    assert result.status == k.SolverStatus.INFEASIBLE, result.status_message


def test_rows_held_at_one_value_hold_under_a_task(panda, rng):
    """Equal bounds make equalities that every level keeps, task or not."""
    nv = panda.pin_model.nv
    options = only_acceleration_box(np.full(nv, 50.0))
    rows = rng.normal(size=(3, nv))
    values = rows @ rng.uniform(-1.0, 1.0, size=nv)
    options.affine_constraints = [affine(rows, lower=values, upper=values)]
    solver = k.AccelerationSolver(panda.model)
    solver.add_frame_task("hand", "panda_hand")
    solver.set_task_reference("hand", reference(5.0 * rng.normal(size=6)))
    q, dq = pin.neutral(panda.pin_model), rng.normal(size=nv)
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    np.testing.assert_allclose(rows @ result.joint_accelerations, values, atol=1e-8)


def test_meetable_rows_without_tasks_give_the_smallest_acceleration(panda):
    nv = panda.pin_model.nv
    options = only_acceleration_box(np.full(nv, 10.0))
    options.affine_constraints = [affine(np.eye(nv)[:1] + np.eye(nv)[1:2], lower=[2.0])]
    result = k.AccelerationSolver(panda.model).solve(
        pin.neutral(panda.pin_model), np.zeros(nv), DT, options
    )
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    expected = np.zeros(nv)
    expected[:2] = 1.0
    np.testing.assert_allclose(result.joint_accelerations, expected, atol=1e-6)


# --- random stacks against a lexicographic oracle ---------------------------------


def test_rows_dependent_to_rounding_count_as_one_direction():
    # Two orientation tasks on the planar arm's tip at one level: both rows
    # are ddq1 + ddq2, so the level has one direction, and its Gram matrix
    # is singular but for rounding. Taken as two directions, the level's
    # step went along the rounding (ddq1 + ddq2 = -0.528 against the
    # weighted mean -0.064) and was kept because it met the row.
    pair = RobotPair(PLANAR_ARM, False)
    tip = [f.name for f in pair.pin_model.frames if f.type == pin.FrameType.BODY][-1]
    solver = k.AccelerationSolver(pair.model)
    targets, weights = [0.029, -0.456], [2.5305163839024494, 0.6006518740233806]
    for name, target, weight in zip(("a", "b"), targets, weights, strict=True):
        task = solver.add_frame_task(name, tip, k.TaskType.FRAME_ORIENTATION)
        task.solve_mode = k.TaskSolveMode.MIN_ERROR
        task.weight = weight
        solver.set_task_reference(name, reference([0.0, 0.0, target]))
    options = only_acceleration_box([8.99, 6.55])
    options.affine_constraints = [affine([[0.9139033, -0.82049174]], [-2.0375301], [-0.44882339])]
    q = np.zeros(pair.pin_model.nq)
    result = solver.solve(q, np.zeros(pair.pin_model.nv), DT, options)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    mean = np.dot(weights, targets) / np.sum(weights)
    assert np.sum(result.joint_accelerations) == pytest.approx(mean, abs=1e-9)


@pytest.mark.parametrize("repeats", [False, True])
@pytest.mark.parametrize("scaled", [False, True])
@pytest.mark.parametrize("robot", ["panda", "planar_arm", "talos"])
def test_random_feasible_stacks_reach_the_lexicographic_optimum(robot, scaled, repeats):
    if robot == "panda":
        pair = RobotPair(example_robot_path("panda"), False)
    elif robot == "talos":
        pair = RobotPair(example_robot_path("talos"), True)
    else:
        pair = RobotPair(PLANAR_ARM, False)
    rng = np.random.default_rng(11 + scaled + 2 * repeats)
    compared = 0
    for trial in range(60):
        solver, q, dq, options, stack, box = random_stack(pair, rng, scaled, repeats)
        result = solver.solve(q, dq, DT, options)
        kind, misses = compare_with_oracle(solver, result, stack, box)
        assert not misses, (trial, misses)
        compared += kind == "compared"
    assert compared >= 20


@pytest.mark.parametrize("mode", [k.TaskSolveMode.SCALE, k.TaskSolveMode.MIN_ERROR])
@pytest.mark.parametrize("seed", [3, 8, 9])
def test_a_level_repeating_the_rows_above_leaves_their_free_directions_below(mode, seed):
    # Talos, joint box only: level 1 repeats level 0's CoM and posture rows
    # with other targets, so it is flat along the three free-flyer rotations
    # level 0 leaves free. Its Gram matrix, a difference of terms of the
    # rows' size, was rounding there and passed for three directions: the
    # level pinned them on the box (angular acceleration at -50 / +50), and
    # the gripper below reached 2.7 times its error reachable in the box
    # with both levels above unchanged (quadprog over their null space).
    pair = RobotPair(example_robot_path("talos"), True)
    model, nv = pair.pin_model, pair.pin_model.nv
    rng = np.random.default_rng(seed)
    q = pin.integrate(model, pin.neutral(model), 0.3 * rng.normal(size=nv))
    dq = 0.5 * rng.normal(size=nv)
    solver = k.AccelerationSolver(pair.model)
    levels = [[("com", 3.0), ("posture", 3.0)], [("posture", 100.0), ("com", 5.0)],
              [("gripper", 5.0)]]
    for priority, tasks in enumerate(levels):
        for kind, size in tasks:
            name = f"{kind}{priority}"
            if kind == "com":
                task = solver.add_com_task(name)
            elif kind == "posture":
                task = solver.add_posture_task(name)
            else:
                task = solver.add_frame_task(name, "gripper_left_joint",
                                             k.TaskType.FRAME_POSITION)
            task.priority = priority
            task.weight = float(rng.uniform(0.5, 2.0)) if priority < 2 else 1.0
            task.solve_mode = mode if priority == 2 else k.TaskSolveMode.MIN_ERROR
            dimension = 3 if kind != "posture" else nv
            solver.set_task_reference(name, reference(size * rng.normal(size=dimension)))
    limits = np.full(nv, 50.0)
    options = only_acceleration_box(limits)
    options.collect_task_diagnostics = True
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    diagnostics = {d.task_name: d for d in result.task_diagnostics}
    posture = np.eye(nv)
    posture[:6] = 0.0  # a posture leaves the floating base alone
    jacobians = {
        "com": pin.jacobianCenterOfMass(model, model.createData(), q),
        "posture": posture,
        "gripper": frame_rows(pair, q, "gripper_left_joint", k.TaskType.FRAME_POSITION),
    }
    rows = []
    for priority, tasks in enumerate(levels):
        matrices, targets = [], []
        for kind, _ in tasks:
            d = diagnostics[f"{kind}{priority}"]
            root = np.sqrt(solver.get_task(f"{kind}{priority}").weight)
            matrices.append(root * jacobians[kind])
            targets.append(root * (d.reference_acceleration - d.jacobian_bias))
        rows.append((np.vstack(matrices), np.concatenate(targets)))
    x = np.asarray(result.joint_accelerations)
    upper = np.vstack([matrix for matrix, _ in rows[:2]])
    _, singular, vt = np.linalg.svd(upper)
    null = vt[int(np.sum(singular > 1e-9 * singular[0])):].T
    matrix, target = rows[2]
    if mode == k.TaskSolveMode.SCALE and not result.task_used_fallback[-1]:
        # A scale reached: the largest one the box allows in that null space.
        d = diagnostics["gripper2"]
        equality = np.hstack([matrix @ null, -d.reference_acceleration[:, None]])
        box = np.hstack([np.vstack([null, -null]), np.zeros((2 * nv, 1))])
        solved = linprog(np.r_[np.zeros(null.shape[1]), -1.0], A_ub=box,
                         b_ub=np.concatenate([limits - x, limits + x]) + 1e-9, A_eq=equality,
                         b_eq=-d.jacobian_bias - matrix @ x,
                         bounds=[(None, None)] * null.shape[1] + [(0.0, 1.0)], method="highs")
        assert solved.status == 0
        assert result.task_scales[-1] == pytest.approx(solved.x[-1], abs=1e-6)
        return
    image = matrix @ null
    hessian = image.T @ image + 1e-10 * np.eye(null.shape[1])
    gradient = image.T @ (target - matrix @ x)
    bound = np.concatenate([-limits - x, x - limits]) - 1e-9
    z = quadprog.solve_qp(hessian, gradient, np.vstack([null, -null]).T, bound)[0]
    ours = np.sum((matrix @ x - target) ** 2)
    best = np.sum((matrix @ (x + null @ z) - target) ** 2)
    assert ours <= best + 1e-6 * (1.0 + best), (ours, best, x[:6])


# --- strong references against thin feasible sets ----------------------------------


@pytest.mark.parametrize("mode", [k.TaskSolveMode.MIN_ERROR, k.TaskSolveMode.SCALE])
def test_com_pushed_out_of_the_feet_polygon_keeps_solving(mode):
    """Both feet held, the CoM driven hard towards a point outside their
    support polygon: every step has a feasible point (the CoM stops at the
    edge), so every step succeeds and the CoM never leaves the polygon."""
    talos = RobotPair(example_robot_path("talos"), True)
    model, data = talos.pin_model, talos.pin_data
    solver = k.AccelerationSolver(talos.model)
    q = pin.neutral(model)
    pin.framesForwardKinematics(model, data, q)
    options = k.AccelerationSolveOptions()
    contacts, corners = [], []
    for foot in ("left_sole_link", "right_sole_link"):
        contact = k.ContactAccelerationConstraint()
        contact.source_id = contact.frame_name = foot
        contacts.append(contact)
        center = data.oMf[model.getFrameId(foot)].translation
        corners += [center[:2] + [dx, dy] for dx in (-0.1, 0.1) for dy in (-0.05, 0.05)]
    options.contact_acceleration_constraints = contacts
    low, high = np.min(corners, axis=0), np.max(corners, axis=0)
    polygon = k.ComSupportPolygonAccelerationConstraint()
    definition = polygon.definition
    definition.support_polygon = np.array(
        [[low[0], low[1]], [high[0], low[1]], [high[0], high[1]], [low[0], high[1]]]
    )
    polygon.definition = definition
    options.com_support_polygon_constraints = [polygon]
    com = solver.add_com_task("com")
    com.solve_mode = mode
    posture = solver.add_posture_task("posture")
    posture.priority = 10
    posture.solve_mode = k.TaskSolveMode.MIN_ERROR
    solver.set_task_reference("posture", reference(np.zeros(model.nv), kp=10.0, kd=6.0))
    start = pin.centerOfMass(model, data, q).copy()
    com.set_target_position(start + [0.0, 0.3, 0.0])
    solver.set_task_reference("com", reference(np.zeros(3), kp=50.0, kd=10.0))
    dq = np.zeros(model.nv)
    for step in range(280):
        result = solver.solve(q, dq, DT, options)
        assert result.status == k.SolverStatus.SUCCESS, (step, result.status_message)
        q, dq = result.q_solution, result.joint_velocities_next
        y = pin.centerOfMass(model, data, q)[1]
        assert low[1] - 1e-6 <= y <= high[1] + 1e-6, step
    assert y > start[1] + 0.05, "the CoM must have moved towards the edge"


def test_a_least_error_qp_lost_at_a_degenerate_vertex_does_not_fail_a_feasible_stack():
    # Talos, three least-error levels, the second repeating rows of the
    # first, two general rows: the last level's QP starts on seven sides at
    # rest in six coordinates, nearly dependent, and the active-set method
    # (quadprog too) took the set for empty. The solve answered INFEASIBLE
    # although the start holds every row and the oracle finds every level.
    pair = RobotPair(example_robot_path("talos"), True)
    rng = np.random.default_rng()
    rng.bit_generator.state = {
        "bit_generator": "PCG64",
        "state": {"state": 225837728699533813373377615185161439680,
                  "inc": 317612346296202158696945144441957901887},
        "has_uint32": 1, "uinteger": 611383287}
    solver, q, dq, options, stack, box = random_stack(pair, rng, False, True)
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    ddq = result.joint_accelerations
    lower, upper, rows, low, high = box
    assert np.all(ddq >= lower - 1e-9) and np.all(ddq <= upper + 1e-9)
    assert np.all(rows @ ddq >= low - 1e-6) and np.all(rows @ ddq <= high + 1e-6)
    levels = stack_levels(solver, result, stack)
    for level, (matrix, target, _, _) in enumerate(levels):
        above = [lv[0] for lv in levels[:level]]
        oracle = optimum_given_above(above, matrix, target, ddq, box)
        ours = np.linalg.norm(matrix @ ddq - target)
        # The level below the lost QP is solved again with its null
        # directions priced higher: near its optimum, not at it.
        assert ours <= oracle + 1e-3 * (1.0 + np.linalg.norm(target)), level
