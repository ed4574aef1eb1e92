"""AccelerationSolver at the edges where it used to hang or to call a wrong
answer SUCCESS: huge steps and states, joints that cannot stop before a
limit, extreme gains and validation sub-step counts. Every call returns, and
every SUCCESS is true: finite outputs that keep the limits the solve was
given, with torques that Pinocchio's own bindings confirm."""

import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pinocchio as pin
import pytest
from support.braking_oracle import assert_doomed_joints_reported, overrunning_joints
from support.collision_oracle import OBSTACLE_ARM
from conftest import PLANAR_ARM, example_robot_path
from kivarno import _kivarno_impl as k

DT = 0.01
TOLERANCE = 1e-9


def assert_success_is_true(pin_model, q, dq, dt, result, limits, options=None):
    """A SUCCESS keeps every output finite and every limit it was given: the
    acceleration limits (but where an index request holds a joint), the
    velocity limits after the step (a start faster than one no faster) and
    the position limits (a start beyond one no further beyond), held joints
    included, with RNEA's torques and the semi-implicit step."""
    if result.status != k.SolverStatus.SUCCESS:
        return
    ddq, dq_next, q_next = (
        result.joint_accelerations,
        result.joint_velocities_next,
        result.q_solution,
    )
    for name, value in [
        ("ddq", ddq),
        ("dq_next", dq_next),
        ("q_next", q_next),
        ("torques", result.predicted_torques),
    ]:
        assert np.all(np.isfinite(value)), f"SUCCESS with a non-finite {name}"
    options = options or k.AccelerationSolveOptions()
    held = (
        set(options.zero_acceleration_joint_indices)
        | set(options.zero_next_velocity_joint_indices)
        | set(options.fixed_current_position_joint_indices)
    )
    free = np.array([i not in held for i in range(pin_model.nv)])
    assert np.all(np.abs(ddq[free]) <= limits[free] * (1 + 1e-6) + TOLERANCE)
    np.testing.assert_allclose(dq_next, dq + dt * ddq, rtol=1e-12, atol=1e-12)
    q_start = pin.normalize(pin_model, q)
    np.testing.assert_allclose(
        q_next, pin.integrate(pin_model, q_start, dt * dq_next), rtol=1e-9, atol=1e-9
    )
    data = pin_model.createData()
    tau = pin.rnea(pin_model, data, q_start, dq, ddq)
    np.testing.assert_allclose(result.predicted_torques, tau, rtol=1e-8, atol=1e-8)
    for joint in range(1, pin_model.njoints):
        if pin_model.nqs[joint] != 1 or pin_model.nvs[joint] != 1:
            continue
        iq, iv = pin_model.idx_qs[joint], pin_model.idx_vs[joint]
        vmax = pin_model.upperVelocityLimit[iv]
        if options.apply_velocity_limits and vmax < 1e10:
            bound = max(vmax, abs(dq[iv]))
            assert abs(dq_next[iv]) <= bound * (1 + TOLERANCE) + TOLERANCE, (
                f"SUCCESS with joint {iv} past its velocity limit"
            )
        low, high = pin_model.lowerPositionLimit[iq], pin_model.upperPositionLimit[iq]
        if options.apply_position_limits and max(abs(low), abs(high)) < 1e10:
            low, high = min(low, q[iq]), max(high, q[iq])
            assert (
                low - TOLERANCE * (1 + abs(low)) <= q_next[iq] <= high + TOLERANCE * (1 + abs(high))
            ), f"SUCCESS with joint {iv} past its position limit"


@pytest.fixture(scope="module")
def planar():
    return k.RobotModel(PLANAR_ARM), pin.buildModelFromUrdf(PLANAR_ARM)


@pytest.fixture(scope="module")
def panda_models():
    path = example_robot_path("panda")
    return k.RobotModel(path), pin.buildModelFromUrdf(path)


def position_task_solver(model):
    solver = k.AccelerationSolver(model)
    tip = solver.add_frame_task("tip", "tool", k.TaskType.FRAME_POSITION)
    tip.set_target_position(np.array([0.5, 0.3, 0.0]))
    return solver


# --- calls that used to spin: each in a process of its own, all at once ---------

PRELUDE = """
import json, sys
import numpy as np
import pinocchio as pin
from kivarno import _kivarno_impl as k

def make(cls, **fields):
    value = cls()
    for name, field in fields.items():
        setattr(value, name, field)
    return value

# A frame task and the default collision constraint, joints 4 and 6 at
# their upper limits.
def panda_hand_with_collision(path):
    model = k.RobotModel(path)
    pin_model = pin.buildModelFromUrdf(path)
    solver = k.AccelerationSolver(model)
    solver.add_frame_task("hand", "panda_hand")
    solver.configure_collision_constraint(k.CollisionConstraintDefinition(),
                                          k.CollisionConstraintAccelerationPolicy())
    q = pin.neutral(pin_model)
    q[[3, 5]] = pin_model.upperPositionLimit[[3, 5]]
    return solver, pin_model, q

def report(results):
    print(json.dumps([{"status": r.status.name, "message": r.status_message,
                       "finite": bool(np.all(np.isfinite(r.joint_accelerations))
                                      and np.all(np.isfinite(r.q_solution))
                                      and np.all(np.isfinite(r.predicted_torques)))}
                      for r in results]))
"""

SPIN_CASES = {
    # Two rigid feet, a posture task and a ZMP polygon, at rest.
    "talos_feet_zmp": """
path = sys.argv[1]
model = k.RobotModel(path, True)
pin_model = pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
solver = k.AccelerationSolver(model)
solver.add_posture_task("posture")
feet = [make(k.ContactAccelerationConstraint, source_id=f, frame_name=f,
             type=k.ContactType.RIGID_CONTACT) for f in ("left_sole_link", "right_sole_link")]
polygon = np.array([[-0.12, -0.185], [0.08, -0.185], [0.08, 0.185], [-0.12, 0.185]])
zmp = make(k.ZmpAccelerationConstraint, source_id="zmp",
           definition=make(k.ComSupportPolygonConstraintDefinition, support_polygon=polygon))
options = make(k.AccelerationSolveOptions, contact_acceleration_constraints=feet,
               zmp_constraints=[zmp])
result = solver.solve(pin.neutral(pin_model), np.zeros(pin_model.nv), 0.01, options)
report([result])
""",
    # A frame task and the default collision constraint, joints 4 and 6 at
    # their upper limits, at rest, over long steps.
    "panda_collision_long_steps": """
solver, pin_model, q = panda_hand_with_collision(sys.argv[1])
report([solver.solve(q, np.zeros(pin_model.nv), dt) for dt in (10.0, 50.0, 100.0)])
""",
    # The same with joints held in place, over steps near the largest double.
    "panda_collision_huge_steps": """
solver, pin_model, q = panda_hand_with_collision(sys.argv[1])
options = make(k.AccelerationSolveOptions, fixed_current_position_joint_indices=[0, 2])
results = [solver.solve(q, np.zeros(pin_model.nv), dt, options) for dt in (1e250, 1e300, 1e308)]
# Moving, from the neutral configuration.
dq = np.array([-1.0, -0.07, -1.0, 1.0, -0.03, 0.85, -1.1, 1.6, -0.3])
options = make(k.AccelerationSolveOptions, fixed_current_position_joint_indices=[1, 7])
results += [solver.solve(pin.neutral(pin_model), dq, dt, options) for dt in (3e297, 1e308)]
report(results)
""",
    # A derivative gain of -9.2e18 on a floating-base arm at moving states.
    "floating_arm_huge_gain": """
path = sys.argv[1]
model = k.RobotModel(path, True)
pin_model = pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
rng = np.random.default_rng(3)
results = []
for task_type in (k.TaskType.FRAME_POSE, k.TaskType.FRAME_POSITION):
    solver = k.AccelerationSolver(model)
    solver.add_frame_task("tip", "tool", task_type)
    solver.set_task_reference("tip", make(k.AccelerationTaskReference, derivative_gain=-9.2e18))
    for _ in range(5):
        q = pin.integrate(pin_model, pin.neutral(pin_model), rng.normal(size=pin_model.nv))
        results.append(solver.solve(q, rng.normal(size=pin_model.nv), 0.01))
report(results)
""",
}

# The level QP's active-set method can cycle on these problems unless its
# Hessian is conditioned before it runs.


@pytest.fixture(scope="module")
def spin_runs():
    """Starts every case at once; each gets the same deadline."""
    paths = {
        "talos_feet_zmp": example_robot_path("talos"),
        "panda_collision_long_steps": example_robot_path("panda"),
        "panda_collision_huge_steps": example_robot_path("panda"),
        "floating_arm_huge_gain": PLANAR_ARM,
    }
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    processes = {
        name: subprocess.Popen(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(body), paths[name]],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        for name, body in SPIN_CASES.items()
    }
    deadline = time.monotonic() + 15.0
    outcomes = {}
    for name, process in processes.items():
        try:
            out, err = process.communicate(timeout=max(0.1, deadline - time.monotonic()))
            outcomes[name] = (out, err, process.returncode)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            outcomes[name] = None
    return outcomes


@pytest.mark.parametrize(
    "case",
    [
        "talos_feet_zmp",
        "panda_collision_long_steps",
        "panda_collision_huge_steps",
        "floating_arm_huge_gain",
    ],
)
def test_call_returns_with_an_honest_status(spin_runs, case):
    outcome = spin_runs[case]
    assert outcome is not None, f"{case}: the solve did not return"
    out, err, code = outcome
    assert code == 0, err
    for result in json.loads(out):
        assert result["status"] in k.SolverStatus.__members__
        if result["status"] == "SUCCESS":
            assert result["finite"], f"{case}: SUCCESS with non-finite output"
        else:
            assert result["message"], f"{case}: {result['status']} without a reason"


# --- huge steps and states --------------------------------------------------------


def test_step_that_overflows_is_invalid_input(planar):
    model, pin_model = planar
    solver = position_task_solver(model)
    result = solver.solve(np.array([0.3, -0.2]), np.array([0.5, -1.0]), 1e308)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "dt = 1e+308" in result.status_message


@pytest.mark.parametrize("dt", [1e-4, DT, 1.0, 1e3, 1e8, 1e100, 1e155, 1e200, 1e300, 1e308])
@pytest.mark.parametrize("dq", [[0.0, 0.0], [0.5, -1.0], [1.9, 2.9]])
def test_any_step_length_gives_a_true_success_or_a_reason(planar, dt, dq):
    model, pin_model = planar
    solver = position_task_solver(model)
    q, dq = np.array([0.3, -0.2]), np.array(dq)
    result = solver.solve(q, dq, dt)
    assert result.status in (k.SolverStatus.SUCCESS, k.SolverStatus.INVALID_INPUT), (
        result.status_message
    )
    assert_success_is_true(pin_model, q, dq, dt, result, model.get_acceleration_limits())


def test_rows_that_overflow_never_reach_the_qp(planar):
    model, pin_model = planar
    solver = position_task_solver(model)
    frozen = k.FrozenNextVelocityConstraint()
    frozen.source_id = "frozen"
    frozen.coefficient_matrix = np.array([[10.0, 0.0]])
    frozen.affine_bias = np.zeros(1)
    frozen.lower_bounds = np.array([-1.0])
    frozen.upper_bounds = np.array([1.0])
    options = k.AccelerationSolveOptions()
    options.frozen_next_velocity_constraints = [frozen]
    result = solver.solve(np.array([0.3, -0.2]), np.zeros(2), 1e308, options)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "constraint row is not finite" in result.status_message
    assert result.joint_accelerations.size == 0


def test_torques_that_overflow_are_a_numerical_error(panda_models):
    model, pin_model = panda_models
    solver = k.AccelerationSolver(model)
    q = pin.neutral(pin_model)
    q[7], q[8] = 1e200, -1e200  # the fingers, metres out
    dq = np.full(pin_model.nv, 0.5)
    dq[3] = dq[7] = dq[8] = 0.0  # no joint moving further past a limit
    # Without position limits such fingers are a state (with them, q is refused).
    options = k.AccelerationSolveOptions()
    options.apply_position_limits = False
    assert not np.all(np.isfinite(pin.rnea(pin_model, pin_model.createData(), q, dq, np.zeros(9))))
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.NUMERICAL_ERROR
    assert "torques" in result.status_message
    # Far out but finite: RNEA's own answer, however large.
    q[7], q[8] = 1e150, -1e150
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert_success_is_true(pin_model, q, dq, DT, result, model.get_acceleration_limits(), options)


# Panda inside its limits, moving; obstacle_arm likewise.
HELD_STATES = {
    "panda": (
        np.array([0.0, -0.5, 0.0, -2.0, 0.0, 1.5, 0.8, 0.02, 0.02]),
        np.array([-0.18, -0.45, 1.3e-4, -0.31, -0.17, -0.14, 0.26, -0.18, -0.23]),
        [1, 2, 6],
    ),
    "obstacle_arm": (
        np.array([0.5529, -0.8752, 0.6035]),
        np.array([-0.2954, 0.0674, 0.1330]),
        [0, 1, 2],
    ),
}


@pytest.mark.parametrize("dt", [DT, 1e4, 1e10, 1e16, 1e20, 1e30, 1e100, 1e200, 1e308])
@pytest.mark.parametrize(
    "held", ["zero_next_velocity_joint_indices", "fixed_current_position_joint_indices"]
)
@pytest.mark.parametrize("robot", sorted(HELD_STATES))
def test_held_joints_at_any_step_length_give_a_true_success_or_a_reason(robot, held, dt):
    path = example_robot_path("panda") if robot == "panda" else OBSTACLE_ARM
    model, pin_model = k.RobotModel(path), pin.buildModelFromUrdf(path)
    q, dq, indices = HELD_STATES[robot]
    options = k.AccelerationSolveOptions()
    setattr(options, held, indices)
    result = k.AccelerationSolver(model).solve(q, dq, dt, options)
    assert result.status in (k.SolverStatus.SUCCESS, k.SolverStatus.INVALID_INPUT)
    if result.status == k.SolverStatus.INVALID_INPUT:
        assert f"dt = {dt:.3g}" in result.status_message
    else:
        # The held joints stay where they are, the others within their limits.
        np.testing.assert_allclose(result.q_solution[indices], q[indices], atol=1e-9)
    assert_success_is_true(pin_model, q, dq, dt, result, model.get_acceleration_limits(), options)


FAR_OUT = [
    ("planar", [1e308, 0.1], [0.1, 0.2], "shoulder"),
    (
        "panda",
        [1e-300, 1e308, 1e-300, 5e-324, 1e150, -1e308, 1e150, 1e-300, 1e308],
        None,
        "panda_joint2",
    ),
    ("panda", [0.0, 0.0, 0.0, -1.5, 1e10, 1.5, 0.0, 0.02, 0.02], None, "panda_joint5"),
    ("panda", [0.0, 0.0, 0.0, -1.5, 0.0, 1.5, 0.0, 0.02, -1e150], None, "panda_finger_joint2"),
]


@pytest.mark.parametrize("robot, q, dq, joint", FAR_OUT, ids=[case[3] for case in FAR_OUT])
def test_configuration_far_outside_the_limits_is_refused(planar, panda_models, robot, q, dq, joint):
    model, pin_model = planar if robot == "planar" else panda_models
    frame = "tool" if robot == "planar" else "panda_hand"
    solver = k.AccelerationSolver(model)
    solver.add_frame_task("frame", frame, k.TaskType.FRAME_POSITION)
    q = np.array(q)
    dq = np.zeros(pin_model.nv) if dq is None else np.array(dq)
    result = solver.solve(q, dq, DT)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert f"q places joint '{joint}'" in result.status_message
    assert "far outside its position limits" in result.status_message
    # Without position limits there is nothing to be outside of.
    options = k.AccelerationSolveOptions()
    options.apply_position_limits = False
    assert "q places" not in solver.solve(q, dq, DT, options).status_message


def test_configuration_a_little_outside_a_limit_is_a_state(panda_models):
    # Beyond a limit by a few centimetres, as a controller may leave a joint:
    # answered, and never taken further out.
    model, pin_model = panda_models
    solver = k.AccelerationSolver(model)
    solver.add_frame_task("frame", "panda_hand", k.TaskType.FRAME_POSITION)
    q = pin.neutral(pin_model)
    q[3] = pin_model.upperPositionLimit[3] + 0.05
    dq = np.zeros(pin_model.nv)
    for _ in range(30):
        result = solver.solve(q, dq, DT)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        assert_success_is_true(pin_model, q, dq, DT, result, model.get_acceleration_limits())
        q, dq = result.q_solution, result.joint_velocities_next
    assert q[3] <= pin_model.upperPositionLimit[3] + 0.05


# --- joints that cannot stop before a limit --------------------------------------


def rollout(solver, q, dq, steps, options=None):
    options = options or k.AccelerationSolveOptions()
    for _ in range(steps):
        result = solver.solve(q, dq, DT, options)
        yield q, dq, result
        q, dq = result.q_solution, result.joint_velocities_next


@pytest.mark.parametrize("direction", [1.0, -1.0])
def test_joint_that_cannot_stop_is_reported_while_it_brakes(panda_models, direction):
    """Joint 1 at 0.05 rad from a limit at 2 rad/s, acceleration limit 10:
    braking at the limit it still crosses. Every step until it can stop says
    so and brakes as hard as it may, succeeding while the joint is inside and
    INFEASIBLE from the step that takes it out; then it stops, beyond the
    limit, and is left there."""
    model, pin_model = panda_models
    solver = k.AccelerationSolver(model)
    limit = pin_model.upperPositionLimit[0] if direction > 0 else pin_model.lowerPositionLimit[0]
    q = pin.neutral(pin_model)
    q[3] = -1.0  # inside joint 4's range
    q[0] = limit - direction * 0.05
    dq = np.zeros(pin_model.nv)
    dq[0] = 2.0 * direction
    limits = model.get_acceleration_limits()
    assert overrunning_joints(pin_model, q, dq, limits, DT) == [0]
    reported, statuses = None, set()
    for q_now, dq_now, result in rollout(solver, q, dq, 40):
        doomed = overrunning_joints(pin_model, q_now, dq_now, limits, DT)
        if doomed:
            assert doomed == [0]
            assert_doomed_joints_reported(pin_model, q_now, dq_now, DT, result, doomed)
            assert "'panda_joint1' (index 0)" in result.status_message
            assert result.joint_accelerations[0] == pytest.approx(-10.0 * direction)
            # A step that succeeds keeps every limit it was given.
            assert_success_is_true(pin_model, q_now, dq_now, DT, result, limits)
            reported = reported or result.status_message
            statuses.add(result.status)
        else:
            assert result.status == k.SolverStatus.SUCCESS, result.status_message
            assert_success_is_true(pin_model, q_now, dq_now, DT, result, limits)
    assert statuses == {k.SolverStatus.SUCCESS, k.SolverStatus.INFEASIBLE}
    overshoot = direction * (q_now[0] - limit)
    assert overshoot > 0.05, "the joint should have crossed its limit"
    assert f"comes to rest {overshoot:.3g} beyond it" in reported


def test_joint_that_can_stop_never_crosses(panda_models):
    model, pin_model = panda_models
    solver = k.AccelerationSolver(model)
    limit = pin_model.upperPositionLimit[0]
    q = pin.neutral(pin_model)
    q[3] = -1.0
    q[0] = limit - 0.25
    dq = np.zeros(pin_model.nv)
    dq[0] = 2.0
    limits = model.get_acceleration_limits()
    for q_now, dq_now, result in rollout(solver, q, dq, 60):
        assert not overrunning_joints(pin_model, q_now, dq_now, limits, DT)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        assert result.q_solution[0] <= limit + 1e-12
    assert q_now[0] > limit - 0.1 and dq_now[0] == pytest.approx(0.0, abs=1e-9)


# panda_joint6 at its lower limit moving outward, the second finger at 0
# moving outward too.
COASTING_Q = np.array([0.2073, 0.1281, 0.3448, -0.0698, -0.8275, -0.0175, -2.6458, 0.04, 0.0])
COASTING_DQ = np.array(
    [0.0043, -0.0734, 0.1461, -0.1064, -0.2964, -0.7169, -0.0814, -0.0553, -0.2557]
)


@pytest.mark.parametrize(
    "indices, scale",
    [([5], 1.0), ([5], 0.01), ([0, 1, 5, 8], 1.0), ([0, 1, 2, 3, 4], 1.0), ([4], 0.01)],
    ids=["joint6", "joint6-slow", "joint6-finger", "others-joint6-free", "joint5-slow"],
)
def test_joint_held_at_zero_acceleration_still_stops_before_its_limits(
    panda_models, indices, scale
):
    """A joint held at zero acceleration keeps its velocity through the step
    and can brake only after it: it is reported when that cannot stop it
    before a limit, like a free joint that cannot stop braking now."""
    model, pin_model = panda_models
    limits = model.get_acceleration_limits()
    q, dq = COASTING_Q, scale * COASTING_DQ
    coasting = set(overrunning_joints(pin_model, q, dq, limits, DT, coast=indices)) & set(indices)
    braking = set(overrunning_joints(pin_model, q, dq, limits, DT)) - set(indices)
    solver = k.AccelerationSolver(model)
    solver.add_frame_task("hand", "panda_hand")
    options = k.AccelerationSolveOptions()
    options.zero_acceleration_joint_indices = indices
    result = solver.solve(q, dq, DT, options)
    if not coasting | braking:
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        assert np.all(result.joint_accelerations[indices] == 0.0)
        assert_success_is_true(pin_model, q, dq, DT, result, limits, options)
        return
    assert_doomed_joints_reported(pin_model, q, dq, DT, result, sorted(coasting | braking))
    for joint in range(1, pin_model.njoints):
        iv = pin_model.idx_vs[joint]
        name = f"'{pin_model.names[joint]}' (index {iv})"
        assert (name in result.status_message) == (iv in coasting | braking), result.status_message
        if iv in coasting:
            assert f"{name} held at zero acceleration" in result.status_message


# --- gains and references -----------------------------------------------------------


@pytest.mark.parametrize("field", ["proportional_gain", "derivative_gain"])
@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
def test_non_finite_gains_are_refused(planar, field, value):
    model, _ = planar
    solver = position_task_solver(model)
    reference = k.AccelerationTaskReference()
    setattr(reference, field, value)
    with pytest.raises(ValueError, match="finite"):
        solver.set_task_reference("tip", reference)


def test_gains_whose_reference_overflows_give_a_status(planar):
    model, pin_model = planar
    solver = position_task_solver(model)
    reference = k.AccelerationTaskReference()
    reference.derivative_gain = -9.2e18  # finite, negative: stored as given
    solver.set_task_reference("tip", reference)
    q, dq = np.array([0.3, -0.2]), np.array([0.5, -1.0])
    result = solver.solve(q, dq, DT)
    assert_success_is_true(pin_model, q, dq, DT, result, model.get_acceleration_limits())
    reference.derivative_gain = 1e308
    reference.desired_velocity = np.full(3, 10.0)
    solver.set_task_reference("tip", reference)
    result = solver.solve(q, dq, DT)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "not finite" in result.status_message


# --- the velocity-collision lift's validation sub-steps ------------------------------


@pytest.mark.parametrize(
    "substeps, status",
    [
        (1000, k.SolverStatus.SUCCESS),
        (1001, k.SolverStatus.INVALID_INPUT),
        (2**31 - 1, k.SolverStatus.INVALID_INPUT),
    ],
)
def test_validation_substeps_are_bounded(substeps, status):
    model = k.RobotModel(OBSTACLE_ARM)
    solver = k.AccelerationSolver(model)
    solver.add_posture_task("posture")
    kinematics = k.KinematicsSolver(model)
    kinematics.configure_collision_constraint(0.02, max_constraints=8)
    lift = k.VelocityCollisionLiftOptions()
    lift.validation_substeps = substeps
    result = solver.solve_with_velocity_collision(
        kinematics,
        np.array([0.0, -0.2, 0.3]),
        np.array([0.5, 0.1, 0.0]),
        DT,
        k.AccelerationSolveOptions(),
        lift,
    )
    assert result.status == status, result.status_message
    if status == k.SolverStatus.SUCCESS:
        assert result.collision_validation_samples == substeps
    else:
        assert "between 1 and 1000" in result.status_message


# --- every SUCCESS is true, over random states ------------------------------------


@pytest.mark.parametrize("robot", ["planar", "planar_floating", "panda"])
def test_random_solves_never_call_a_wrong_answer_success(robot):
    """Random states, steps from 0.1 ms to near the largest double, now and
    then a huge state, random acceleration limits and index requests."""
    rng = np.random.default_rng(11)
    path = example_robot_path("panda") if robot == "panda" else PLANAR_ARM
    floating = robot == "planar_floating"
    model = k.RobotModel(path, floating)
    pin_model = (
        pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
        if floating
        else pin.buildModelFromUrdf(path)
    )
    frame = "panda_hand" if robot == "panda" else "tool"
    nv = pin_model.nv
    successes = 0
    for _ in range(100):
        solver = k.AccelerationSolver(model)
        task = solver.add_frame_task("frame", frame, list(k.TaskType)[rng.integers(3)])
        task.solve_mode = list(k.TaskSolveMode)[rng.integers(3)]
        reference = k.AccelerationTaskReference()
        reference.desired_acceleration = 5 * rng.normal(size=task.get_dimension())
        solver.set_task_reference("frame", reference)
        solver.add_posture_task("posture").priority = 1
        q = pin.integrate(pin_model, pin.neutral(pin_model), rng.normal(size=nv))
        dq = rng.normal(size=nv) * rng.choice([0.0, 1.0, 5.0])
        if rng.random() < 0.1:
            q = q * 10.0 ** rng.uniform(10, 300)
        if rng.random() < 0.1:
            dq = dq * 10.0 ** rng.uniform(10, 150)
        dt = 10.0 ** rng.choice([rng.uniform(-4, 0), rng.uniform(0, 308)], p=[0.8, 0.2])
        limits = rng.uniform(0.5, 20) * np.ones(nv)
        options = k.AccelerationSolveOptions()
        options.acceleration_limits_override = limits
        if rng.random() < 0.2:
            options.zero_next_velocity_joint_indices = [int(rng.integers(nv))]
        result = solver.solve(q, dq, dt, options)
        if result.status == k.SolverStatus.SUCCESS:
            successes += 1
            doomed = set(overrunning_joints(pin_model, q, dq, limits, dt))
            doomed -= set(options.zero_next_velocity_joint_indices)
            for iv in doomed:
                assert f"(index {iv}) " in result.status_message, result.status_message
        assert_success_is_true(pin_model, q, dq, dt, result, limits, options)
    assert successes > 30, "too few successes to judge"


# --- task handles show the last solve ---------------------------------------------


def test_task_handles_report_the_error_and_jacobian_of_the_last_solve(panda_models):
    """The hand's, the CoM's, the posture's and a joint's handles report the
    error and the Jacobian at the configuration the last solve started from (as a kinematics
    solver's handles report theirs), checked against the task's own update on a model at that
    configuration and against Pinocchio's forward kinematics and Jacobians."""
    model, pin_model = panda_models
    pin_data = pin_model.createData()
    q = pin.neutral(pin_model)
    q[3], q[5] = -2.0, 1.6
    dq = np.zeros(pin_model.nv)
    model.update_configuration(q)
    solver = k.AccelerationSolver(model)
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSE)
    start = model.get_frame_pose("panda_hand")
    target = start.translation + np.array([0.1, 0.05, 0.05])
    hand.set_target_pose(target, start.rotation)
    com = solver.add_com_task("com")
    com.priority = 1
    com.solve_mode = k.TaskSolveMode.MIN_ERROR
    com_target = pin.centerOfMass(pin_model, pin_data, q) + np.array([0.02, 0.0, 0.0])
    com.set_target_position(com_target)
    posture = solver.add_posture_task("posture")
    posture.priority = 2
    elbow = solver.add_joint_task("elbow", "panda_joint4", -1.5)
    elbow.priority = 2
    handles = (hand, com, posture, elbow)
    gains = k.AccelerationTaskReference()
    gains.proportional_gain, gains.derivative_gain = 400.0, 40.0
    for name in ("hand", "com"):
        solver.set_task_reference(name, gains)
    for _ in range(200):
        result = solver.solve(q, dq, 0.005)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        solved_from = q.copy()
        q, dq = result.q_solution, result.joint_velocities_next
    reported = {task.name: task.get_error() for task in handles}
    jacobians = {task.name: task.get_jacobian() for task in handles}

    model.update_configuration(solved_from)
    for task in handles:
        task.update(model)
        np.testing.assert_allclose(reported[task.name], task.get_error(), atol=1e-12,
                                   err_msg=f"{task.name}: error not that of the last solve")
        np.testing.assert_allclose(jacobians[task.name], task.get_jacobian(), atol=1e-12,
                                   err_msg=f"{task.name}: Jacobian not that of the last solve")
    pin.computeJointJacobians(pin_model, pin_data, solved_from)
    pin.framesForwardKinematics(pin_model, pin_data, solved_from)
    hand_id = pin_model.getFrameId("panda_hand")
    fk = pin_data.oMf[hand_id].translation
    np.testing.assert_allclose(reported["hand"][:3], target - fk, atol=1e-12)
    frame_jacobian = pin.getFrameJacobian(pin_model, pin_data, hand_id,
                                          pin.LOCAL_WORLD_ALIGNED)
    np.testing.assert_allclose(jacobians["hand"][:3], frame_jacobian[:3], atol=1e-12)
    com_now = pin.centerOfMass(pin_model, pin_data, solved_from)
    np.testing.assert_allclose(reported["com"], com_target - com_now, atol=1e-12)
    np.testing.assert_allclose(jacobians["com"],
                               pin.jacobianCenterOfMass(pin_model, pin_data, solved_from),
                               atol=1e-12)
    np.testing.assert_allclose(reported["elbow"], [-1.5 - solved_from[3]], atol=1e-12)
    # The hand has come close: a stale handle would report the start's 12 cm.
    assert np.linalg.norm(reported["hand"][:3]) < 1e-3
