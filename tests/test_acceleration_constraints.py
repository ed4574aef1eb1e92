"""AccelerationSolver constraint families: each family's property held at every
step of a solve + semi-implicit rollout, checked with Pinocchio's own bindings
and coal (collision_oracle); the refusals of bad family input; the capability
table against what each family does."""

import numpy as np
import pinocchio as pin
import pytest
from kivarno import _kivarno_impl as k
from support.acceleration_oracle import DT, reference
from support.collision_oracle import (
    OBSTACLE_ARM,
    PANDA_ARM_JOINTS,
    PinCollision,
    panda_package_dirs,
    panda_path,
)


def open_options(nv, **fields):
    """Options without position limits and with loose acceleration limits."""
    options = k.AccelerationSolveOptions()
    options.apply_position_limits = False
    options.acceleration_limits_override = np.full(nv, 1e3)
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def rollout(solver, q, dq, steps, options, solve=None):
    solve = solve or (lambda q, dq: solver.solve(q, dq, DT, options))
    for _ in range(steps):
        result = solve(q, dq)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q, dq = result.q_solution, result.joint_velocities_next
        yield q, dq, result


def frame_position(robot, q, frame):
    pin.framesForwardKinematics(robot.pin_model, robot.pin_data, q)
    return robot.pin_data.oMf[robot.pin_model.getFrameId(frame)].translation.copy()


def com_xy(robot, q):
    return pin.centerOfMass(robot.pin_model, robot.pin_data, q)[:2].copy()


def square(center, half):
    c = np.asarray(center)
    return np.array([c + [-half, -half], c + [half, -half], c + [half, half], c + [-half, half]])


def polygon_definition(vertices, **fields):
    definition = k.ComSupportPolygonConstraintDefinition()
    definition.support_polygon = np.asarray(vertices, dtype=float)
    for name, value in fields.items():
        setattr(definition, name, value)
    return definition


def make(cls, **fields):
    value = cls()
    for name, field in fields.items():
        setattr(value, name, field)
    return value


@pytest.fixture
def panda_solver(panda):
    return k.AccelerationSolver(panda.model)


def panda_start(panda):
    q = pin.neutral(panda.pin_model)
    q[3], q[5] = -1.5, 1.5
    return q, np.zeros(panda.pin_model.nv)


# --- row families ------------------------------------------------------------------


@pytest.mark.parametrize("next_velocity", [False, True])
def test_affine_rows_hold_with_their_active_sides(panda, panda_solver, rng, next_velocity):
    nv = panda.pin_model.nv
    panda_solver.add_posture_task("posture")
    panda_solver.set_task_reference("posture", reference(5.0 * rng.normal(size=nv)))
    C = rng.normal(size=(3, nv))
    bias = rng.normal(size=3)
    cls = k.FrozenNextVelocityConstraint if next_velocity else k.AffineAccelerationConstraint
    block = make(cls, source_id="rows", coefficient_matrix=C, affine_bias=bias,
                 lower_bounds=np.array([-0.1, -0.2, -1e9]), upper_bounds=np.array([0.1, 5.0, 0.3]),
                 lower_bound_active=[True, True, False], upper_bound_active=[True, False, True])
    field = "frozen_next_velocity_constraints" if next_velocity else "affine_constraints"
    q, _ = panda_start(panda)
    dq = 0.3 * rng.normal(size=nv)
    result = panda_solver.solve(q, dq, DT, open_options(nv, **{field: [block]}))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    x = result.joint_velocities_next if next_velocity else result.joint_accelerations
    value = C @ x + bias
    tol = 1e-7
    assert -0.1 - tol <= value[0] <= 0.1 + tol
    assert value[1] >= -0.2 - tol
    assert value[2] <= 0.3 + tol
    # Rows that bind: the unconstrained answer would leave them.
    free = panda_solver.solve(q, dq, DT, open_options(nv))
    x_free = free.joint_velocities_next if next_velocity else free.joint_accelerations
    assert not np.allclose(C @ x_free + bias, value)


def test_task_acceleration_bounds_hold_on_the_task(panda, panda_solver, rng):
    nv = panda.pin_model.nv
    panda_solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    panda_solver.set_task_reference("hand", reference([3.0, -3.0, 3.0]))
    panda_solver.add_posture_task("posture").priority = 5
    bounds = make(k.TaskAccelerationBounds, source_id="b", task_name="hand",
                  lower_bounds=np.full(3, -1.0), upper_bounds=np.full(3, 1.0))
    q, _ = panda_start(panda)
    dq = 0.2 * rng.normal(size=nv)
    result = panda_solver.solve(q, dq, DT, open_options(nv, task_acceleration_bounds=[bounds]))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    achieved = result.task_diagnostics[0].achieved_acceleration
    assert np.all(np.abs(achieved) <= 1.0 + 1e-7)
    assert result.task_scales[0] < 1.0


def test_momentum_rate_objective_and_bounds_against_pin(panda, panda_solver, rng):
    model, data = panda.pin_model, panda.pin_data
    nv = model.nv
    q, _ = panda_start(panda)
    dq = 0.3 * rng.normal(size=nv)
    panda_solver.add_posture_task("posture").priority = 5
    objective = make(k.CentroidalMomentumRateObjective, source_id="hdot",
                     hdot_feedforward=np.array([0.5, -0.2, 0.3, 0.0, 0.1, 0.0]),
                     axis_mask=[True, True, True, False, True, False])
    bounds = make(k.CentroidalMomentumRateBounds, source_id="cap",
                  upper_bounds=np.full(6, 0.4), lower_bounds=np.full(6, -0.4),
                  axis_mask=[True, False, False, False, False, False])
    result = panda_solver.solve(q, dq, DT, open_options(
        nv, centroidal_momentum_rate_objectives=[objective],
        centroidal_momentum_rate_bounds=[bounds]))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    ddq = result.joint_accelerations
    pin.computeCentroidalMomentumTimeVariation(model, data, q, dq, ddq)
    hdot = np.concatenate([data.dhg.linear, data.dhg.angular])
    diagnostics = result.centroidal_momentum_rate_diagnostics[0]
    np.testing.assert_allclose(diagnostics.achieved_momentum_rate, hdot, atol=1e-8)
    np.testing.assert_allclose(diagnostics.current_momentum,
                               pin.computeCentroidalMomentum(model, data, q, dq).np, atol=1e-10)
    # SCALE: the bound on axis 0 scales the whole objective down to 0.8.
    assert hdot[0] == pytest.approx(0.4, abs=1e-7)
    np.testing.assert_allclose(hdot[[1, 2, 4]], 0.8 * np.array([-0.2, 0.3, 0.1]), atol=1e-7)
    assert diagnostics.scale == pytest.approx(0.8, abs=1e-7)
    assert diagnostics.selected_axes == [True, True, True, False, True, False]
    assert diagnostics.effective_mode == k.TaskSolveMode.SCALE


def test_effort_stays_within_limit_times_margin(panda, rng):
    model = panda.pin_model
    solver = k.AccelerationSolver(panda.model)
    solver.add_joint_task("j2", "panda_joint2", 1.0)
    solver.set_task_reference("j2", reference([0.0], kp=900.0, kd=60.0))
    # Room for gravity all along joint 2's way, little for acceleration.
    gravity = []
    for angle in np.linspace(-0.2, 1.2, 15):
        q = panda_start(panda)[0]
        q[1] = angle
        gravity.append(np.abs(pin.computeGeneralizedGravity(model, panda.pin_data, q)))
    limits = np.max(gravity, axis=0) / 0.8 + 4.0
    effort = make(k.EffortConstraintOptions, limits_override=limits, margin_fraction=0.2)
    options = k.AccelerationSolveOptions()
    options.effort_constraints = effort
    saturated = False
    q, dq = panda_start(panda)
    for q_next, _, result in rollout(solver, q, dq, 150, options):
        tau = pin.rnea(model, panda.pin_data, q, dq, result.joint_accelerations)
        np.testing.assert_allclose(result.predicted_torques, tau, atol=1e-8)
        assert np.all(np.abs(tau) <= limits * 0.8 + 1e-6)
        assert result.effort_limits_applied
        saturated |= 1 in result.saturated_effort_indices
        q, dq = q_next, result.joint_velocities_next
    assert saturated, "the gains ask for more torque than the limit allows"


@pytest.mark.parametrize("joint", [1, 3])
def test_effort_rows_that_cannot_be_met_name_their_joint(panda, joint):
    """The arm stretched out: gravity on the shoulder (joint 2) or the elbow
    (joint 4) exceeds its limit, and acceleration limits this small leave no
    room to fall towards it. The message names that joint, its limit and the
    torque it needs, and no other joint."""
    model = panda.pin_model
    q = pin.neutral(model)
    q[1], q[3] = 1.4, -0.2
    dq = np.zeros(model.nv)
    gravity = pin.computeGeneralizedGravity(model, panda.pin_data, q)
    limits = np.full(model.nv, 1e3)
    limits[joint] = 0.5 * abs(gravity[joint])
    options = k.AccelerationSolveOptions()
    options.effort_constraints = make(k.EffortConstraintOptions, limits_override=limits)
    options.acceleration_limits_override = np.full(model.nv, 1e-3)
    result = k.AccelerationSolver(panda.model).solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.INFEASIBLE
    message = result.status_message
    expected = (f"joint 'panda_joint{joint + 1}' (index {joint}) cannot keep its effort limit "
                f"of {limits[joint]:.3g} N m (at zero acceleration it needs "
                f"{gravity[joint]:.3g} N m)")
    assert expected in message, message
    other = 4 if joint == 1 else 2
    assert f"panda_joint{other}" not in message, message


def test_rows_that_conflict_only_together_are_named_together(panda):
    """x0 >= 0.5, x0 + x1 <= 0.2 and x1 >= 0 hold one by one within the box but
    not together; x2 <= 1 is no part of the conflict and stays unnamed."""
    nv = panda.pin_model.nv
    C = np.zeros((4, nv))
    C[0, 0] = C[1, 0] = C[1, 1] = C[2, 1] = C[3, 2] = 1.0
    inf = np.inf
    block = make(k.AffineAccelerationConstraint, source_id="conflict", coefficient_matrix=C,
                 lower_bounds=np.array([0.5, -inf, 0.0, -inf]),
                 upper_bounds=np.array([inf, 0.2, inf, 1.0]))
    q, dq = panda_start(panda)
    result = k.AccelerationSolver(panda.model).solve(
        q, dq, DT, open_options(nv, affine_constraints=[block]))
    assert result.status == k.SolverStatus.INFEASIBLE
    message = result.status_message
    for row in range(3):
        assert f"constraint row (the family's row {row})" in message, message
    assert "row 3)" not in message, message


def frame_acceleration(robot, q, dq, ddq, frame, h=1e-6):
    model, data = robot.pin_model, robot.pin_data
    fid = model.getFrameId(frame)

    def twist(t):
        qt = pin.integrate(model, q, dq * t + 0.5 * ddq * t * t)
        pin.forwardKinematics(model, data, qt, dq + ddq * t)
        v = pin.getFrameVelocity(model, data, fid, pin.LOCAL_WORLD_ALIGNED)
        return np.concatenate([v.linear, v.angular])

    return (twist(h) - twist(-h)) / (2 * h)


@pytest.mark.parametrize("contact_type, rows", [
    (k.ContactType.RIGID_CONTACT, slice(0, 6)),
    (k.ContactType.POINT_CONTACT, slice(0, 3)),
])
def test_contact_frame_does_not_accelerate(talos, rng, contact_type, rows):
    model = talos.pin_model
    solver = k.AccelerationSolver(talos.model)
    solver.add_com_task("com")
    solver.set_task_reference("com", reference([0.3, -0.2, 0.1]))
    solver.add_posture_task("posture").priority = 5
    contacts = [make(k.ContactAccelerationConstraint, source_id=f, frame_name=f, type=contact_type)
                for f in ("left_sole_link", "right_sole_link")]
    q = pin.neutral(model)
    dq = 0.1 * rng.normal(size=model.nv)
    result = solver.solve(q, dq, DT, open_options(model.nv,
                                                  contact_acceleration_constraints=contacts))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    for foot in ("left_sole_link", "right_sole_link"):
        # The world-frame twist's rate: the classical acceleration of the origin.
        accel = frame_acceleration(talos, q, dq, result.joint_accelerations, foot)
        np.testing.assert_allclose(accel[rows], 0.0, atol=1e-5)


# --- geometric constraints and the barrier ----------------------------------------------


def test_tight_point_stays_within_its_epsilon(panda, rng):
    solver = k.AccelerationSolver(panda.model)
    posture = solver.add_posture_task("posture")
    posture.solve_mode = k.TaskSolveMode.MIN_ERROR
    q, dq = panda_start(panda)
    target = q + 0.6 * rng.normal(size=q.size)
    posture.set_target_configuration(target)
    solver.set_task_reference("posture", reference(np.zeros(q.size), kp=100.0, kd=20.0))
    point = frame_position(panda, q, "panda_hand")
    tight = make(k.TightPointAccelerationConstraint, source_id="hold")
    tight.definition = make(k.TightPointConstraintDefinition, frame_name="panda_hand",
                            target_point=point, position_epsilon=1e-4)
    options = k.AccelerationSolveOptions()
    options.tight_point_constraints = [tight]
    moved = 0.0
    for q_next, _, _ in rollout(solver, q, dq, 150, options):
        # Within the box to first order: the step's curvature adds a little.
        assert np.all(np.abs(frame_position(panda, q_next, "panda_hand") - point) <= 1e-4 + 1e-5)
        moved = max(moved, np.abs(q_next - q).max())
    assert moved > 0.05, "the posture task moves the joints in the null space"


@pytest.mark.parametrize("length, ok", [(3, True), (6, True), (4, False), (0, False)])
def test_policy_vector_lengths_of_six_axis_constraints(panda, panda_solver, length, ok):
    q, dq = panda_start(panda)
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, q)
    pose = panda.pin_data.oMf[panda.pin_model.getFrameId("panda_hand")].homogeneous
    tight = make(k.TightFramePoseAccelerationConstraint, source_id="pose")
    tight.definition = make(k.TightFramePoseConstraintDefinition, frame_name="panda_hand",
                            target_pose=pose, position_epsilon=1e-3, orientation_epsilon=1e-3)
    policy = tight.policy
    policy.rate_limits = np.ones(length)
    tight.policy = policy
    options = k.AccelerationSolveOptions()
    options.tight_frame_pose_constraints = [tight]
    result = panda_solver.solve(q, dq, DT, options)
    if ok:
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
    else:
        assert result.status == k.SolverStatus.INVALID_INPUT
        assert "rate_limits" in result.status_message and "'pose'" in result.status_message


def relative_pose(robot, q, a, b):
    pin.framesForwardKinematics(robot.pin_model, robot.pin_data, q)
    Ta = robot.pin_data.oMf[robot.pin_model.getFrameId(a)]
    Tb = robot.pin_data.oMf[robot.pin_model.getFrameId(b)]
    rel = Ta.actInv(Tb)
    return np.concatenate([rel.translation, pin.log3(rel.rotation)])


@pytest.mark.parametrize("kind", ["relative", "torso"])
def test_pose_bounds_hold_over_a_rollout(panda, kind):
    solver = k.AccelerationSolver(panda.model)
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    q, dq = panda_start(panda)
    start = frame_position(panda, q, "panda_hand")
    hand.set_target_position(start + [0.0, 0.0, -0.4])
    solver.set_task_reference("hand", reference(np.zeros(3), kp=100.0, kd=20.0))
    options = k.AccelerationSolveOptions()
    if kind == "relative":
        measure = lambda q: relative_pose(panda, q, "panda_link0", "panda_hand")  # noqa: E731
        now = measure(q)
        c = make(k.RelativePoseAccelerationConstraint, source_id="rel")
        c.definition = make(k.RelativePoseConstraintDefinition, frame_a="panda_link0",
                            frame_b="panda_hand", lower_bounds=now - [1, 1, 0.1, 9, 9, 9],
                            upper_bounds=now + 1.0, axis_mask=np.array([0, 0, 1, 0, 0, 0.0]))
        options.relative_pose_constraints = [c]
    else:
        reference_pose = np.eye(4)
        reference_pose[:3, 3] = [0.0, 0.0, 0.2]

        def measure(q):
            p = frame_position(panda, q, "panda_hand")
            return np.concatenate([p - reference_pose[:3, 3], np.zeros(3)])

        now = measure(q)
        c = make(k.TorsoPoseBoundAccelerationConstraint, source_id="torso")
        c.definition = make(k.TorsoPoseBoundDefinition, frame_name="panda_hand",
                            reference_pose=reference_pose,
                            lower_bounds=now - [1, 1, 0.1, 9, 9, 9], upper_bounds=now + 1.0,
                            axis_mask=np.array([0, 0, 1, 0, 0, 0.0]))
        options.torso_pose_bound_constraints = [c]
    floor = now[2] - 0.1
    lowest = np.inf
    for q_next, _, _ in rollout(solver, q, dq, 200, options):
        lowest = min(lowest, measure(q_next)[2])
        assert measure(q_next)[2] >= floor - 1e-5
    assert lowest <= floor + 5e-3, "the hand task drives the bound"


def com_polygon_case(panda, offset, policy=None):
    """A CoM task pulling the Panda's CoM along x past a small square."""
    solver = k.AccelerationSolver(panda.model)
    com = solver.add_com_task("com")
    q, dq = panda_start(panda)
    c0 = pin.centerOfMass(panda.pin_model, panda.pin_data, q).copy()
    com.set_target_position(c0 + [0.3, 0.0, 0.0])
    solver.set_task_reference("com", reference(np.zeros(3), kp=50.0, kd=15.0))
    solver.add_posture_task("posture").priority = 5
    constraint = make(k.ComSupportPolygonAccelerationConstraint, source_id="feet")
    constraint.definition = polygon_definition(square(c0[:2] + [offset, 0.0], 0.05))
    if policy is not None:
        constraint.policy = policy
    options = k.AccelerationSolveOptions()
    options.com_support_polygon_constraints = [constraint]
    return solver, q, dq, c0, options


def x_slack(panda, q, c0, offset):
    """Slack of the CoM to the square's +x edge."""
    return c0[0] + offset + 0.05 - com_xy(panda, q)[0]


def test_com_stays_inside_its_polygon(panda):
    solver, q, dq, c0, options = com_polygon_case(panda, 0.0)
    closest = np.inf
    for q_next, _, _ in rollout(solver, q, dq, 200, options):
        xy = com_xy(panda, q_next)
        assert np.all(np.abs(xy - c0[:2]) <= 0.05 + 1e-6)
        closest = min(closest, x_slack(panda, q_next, c0, 0.0))
    assert closest < 5e-3, "the CoM task presses against the edge"


def test_com_outside_never_moves_further_out_and_recovers(panda):
    # The square lies behind the CoM: it starts 0.07 m outside the +x edge.
    solver, q, dq, c0, options = com_polygon_case(panda, -0.12)
    slack = x_slack(panda, q, c0, -0.12)
    assert slack < -0.05
    first = slack
    for q_next, _, _ in rollout(solver, q, dq, 200, options):
        now = x_slack(panda, q_next, c0, -0.12)
        assert now >= slack - 1e-6, "the violation grew"
        slack = now
    assert slack > first + 0.02, "the CoM moves back towards the polygon"


def test_com_outside_under_reject_is_refused(panda):
    policy = k.ComSupportPolygonAccelerationPolicy()
    policy.outside_policy = k.ComSupportPolygonOutsidePolicy.REJECT
    solver, q, dq, _, options = com_polygon_case(panda, -0.12, policy)
    result = solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.INFEASIBLE
    assert "'feet'" in result.status_message and "REJECT" in result.status_message


def test_capture_point_and_zmp_diagnostics_against_pin(talos, rng):
    model, data = talos.pin_model, talos.pin_data
    solver = k.AccelerationSolver(talos.model)
    solver.add_com_task("com")
    solver.set_task_reference("com", reference([0.4, 0.0, 0.0]))
    solver.add_posture_task("posture").priority = 5
    q = pin.neutral(model)
    q[2] = 1.0  # the feet about on the world's xy plane
    dq = 0.05 * rng.normal(size=model.nv)
    c = pin.centerOfMass(model, data, q).copy()
    polygon = square(c[:2], 0.08)
    capture = make(k.CapturePointAccelerationConstraint, source_id="cp",
                   definition=polygon_definition(polygon))
    zmp = make(k.ZmpAccelerationConstraint, source_id="zmp",
               definition=polygon_definition(polygon), fz_min=50.0)
    result = solver.solve(q, dq, DT, open_options(model.nv, capture_point_constraints=[capture],
                                                  zmp_constraints=[zmp]))
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    ddq = result.joint_accelerations
    g = 9.81
    cp = result.capture_point_diagnostics[0]
    assert cp.frozen_omega == pytest.approx(np.sqrt(g / c[2]), rel=1e-9)
    # The capture point at the state after the step, omega frozen.
    dq_next = dq + DT * ddq
    np.testing.assert_allclose(result.joint_velocities_next, dq_next, atol=1e-12)
    c_next = pin.centerOfMass(model, data, result.q_solution, dq_next)
    xi = c_next[:2] + data.vcom[0][:2] / cp.frozen_omega
    np.testing.assert_allclose(cp.predicted_point_xy, xi, atol=1e-12)
    assert cp.min_slack >= -1e-9 and cp.postvalidated
    # ZMP of the contact wrench the momentum rate implies.
    pin.computeCentroidalMomentumTimeVariation(model, data, q, dq, ddq)
    mass = data.mass[0]
    f = data.dhg.linear - mass * model.gravity.linear
    tau = data.dhg.angular
    point = np.array([c[0] - (tau[1] + c[2] * f[0]) / f[2], c[1] + (tau[0] - c[2] * f[1]) / f[2]])
    z = result.zmp_diagnostics[0]
    assert z.force_z == pytest.approx(f[2], rel=1e-9)
    assert z.force_z >= 50.0
    np.testing.assert_allclose(z.predicted_point_xy, point, atol=1e-8)
    assert np.all(np.abs(point - c[:2]) <= 0.08 + 1e-8)
    assert z.postvalidated


# --- bad family input -------------------------------------------------------------------


def bad_family_cases(nv):
    affine = make(k.AffineAccelerationConstraint, source_id="a", coefficient_matrix=np.ones((2, nv)),
                  lower_bounds=np.zeros(3), upper_bounds=np.ones(2))
    flags = make(k.AffineAccelerationConstraint, source_id="f", coefficient_matrix=np.ones((2, nv)),
                 lower_bounds=np.zeros(2), lower_bound_active=[True])
    columns = make(k.FrozenNextVelocityConstraint, source_id="c",
                   coefficient_matrix=np.ones((1, nv - 1)), upper_bounds=np.ones(1))
    mask = make(k.CentroidalMomentumRateBounds, source_id="m", axis_mask=[True] * 5,
                upper_bounds=np.ones(6))
    task = make(k.TaskAccelerationBounds, source_id="t", task_name="nobody")
    two_points = make(k.ComSupportPolygonAccelerationConstraint, source_id="p",
                      definition=polygon_definition([[0, 0], [1, 0]]))
    inverted = make(k.ComSupportPolygonAccelerationConstraint, source_id="i",
                    definition=polygon_definition(square([0, 0], 1.0), margin=0.9))
    omega = make(k.CapturePointAccelerationConstraint, source_id="w",
                 definition=polygon_definition(square([0, 0], 1.0)), omega=-2.0)
    below = make(k.CapturePointAccelerationConstraint, source_id="h",
                 definition=polygon_definition(square([0, 0], 1.0), frame_name="panda_link5"))
    frame = make(k.TightPointAccelerationConstraint, source_id="x")
    frame.definition = make(k.TightPointConstraintDefinition, frame_name="no_such_frame")
    contact = make(k.ContactAccelerationConstraint, source_id="k", frame_name="nowhere")
    zmp = make(k.ZmpAccelerationConstraint, source_id="z",
               definition=polygon_definition(square([0, 0], 1.0)), fz_min=0.0)
    effort = make(k.EffortConstraintOptions, limits_override=np.ones(nv - 1))
    margin = make(k.EffortConstraintOptions, margin_fraction=1.0)
    return [
        ("bounds of another size", "affine_constraints", [affine], "'a'"),
        ("flags of another size", "affine_constraints", [flags], "lower_bound_active"),
        ("matrix columns", "frozen_next_velocity_constraints", [columns], "columns"),
        ("momentum mask", "centroidal_momentum_rate_bounds", [mask], "axis_mask"),
        ("unknown task", "task_acceleration_bounds", [task], "nobody"),
        ("two vertices", "com_support_polygon_constraints", [two_points], "support_polygon"),
        ("inverting margin", "com_support_polygon_constraints", [inverted], "margin"),
        ("negative omega", "capture_point_constraints", [omega], "omega"),
        ("CoM below the plane", "capture_point_constraints", [below], "sqrt"),
        ("unknown frame", "tight_point_constraints", [frame], "no_such_frame"),
        ("unknown contact frame", "contact_acceleration_constraints", [contact], "nowhere"),
        ("zero Fz gate", "zmp_constraints", [zmp], "fz_min"),
        ("effort override size", "effort_constraints", effort, "limits_override"),
        ("effort margin", "effort_constraints", margin, "margin_fraction"),
    ]


@pytest.mark.parametrize("case", range(14))
def test_bad_family_input_gives_a_status(panda, panda_solver, case):
    name, field, value, words = bad_family_cases(panda.pin_model.nv)[case]
    options = k.AccelerationSolveOptions()
    setattr(options, field, value)
    q, dq = panda_start(panda)
    result = panda_solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.INVALID_INPUT, name
    assert words in result.status_message, (name, result.status_message)
    assert result.joint_accelerations.size == 0


# --- collision -------------------------------------------------------------------------


# Clear of the box, the arm bent (not singular); the tool target lies under the box.
ARM_START = np.array([0.0, -0.2, 0.3])


@pytest.fixture(scope="module")
def arm_oracle():
    return PinCollision(OBSTACLE_ARM)


def arm_case(min_distance=0.02, policy=None):
    """The obstacle arm's tool pulled through the fixed box."""
    model = k.RobotModel(OBSTACLE_ARM)
    solver = k.AccelerationSolver(model)
    tool = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    tool.solve_mode = k.TaskSolveMode.MIN_ERROR
    tool.set_target_position(np.array([0.45, 0.0, 0.0]))
    solver.set_task_reference("tool", reference(np.zeros(3), kp=60.0, kd=15.0))
    solver.add_posture_task("posture").priority = 5
    definition = k.CollisionConstraintDefinition()
    definition.min_distance = min_distance
    solver.configure_collision_constraint(definition,
                                          policy or k.CollisionConstraintAccelerationPolicy())
    return model, solver


def test_collision_rollout_keeps_the_minimum_distance(arm_oracle):
    model, solver = arm_case()
    pairs = [tuple(p) for p in model.get_collision_pair_names()]
    worst = np.inf
    certified = 0
    options = k.AccelerationSolveOptions()
    for q, _, result in rollout(solver, ARM_START, np.zeros(3), 300, options):
        d = min(arm_oracle.distances(q, pairs).values())
        assert d >= 0.02 - 1e-3
        worst = min(worst, d)
        assert result.native_collision_constraint_applied
        certified += result.collision_step_certified
        for pair in result.native_collision_diagnostics:
            assert pair.regime != k.AccelerationCollisionRegime.UNKNOWN
            assert pair.minimum_distance == 0.02
    assert worst < 0.03, "the tool task drives the arm onto the box"
    assert certified >= 290


def test_collision_diagnostics_against_coal(arm_oracle):
    model, solver = arm_case()
    policy = k.CollisionConstraintAccelerationPolicy()
    policy.proximity_activation_enabled = False
    solver.configure_collision_constraint(solver.get_collision_constraint_definition(), policy)
    q, dq = np.array([0.1, 0.6, 0.5]), np.array([0.2, -0.1, 0.3])
    result = solver.solve(q, dq, DT)
    assert result.status == k.SolverStatus.SUCCESS
    diagnostics = result.native_collision_diagnostics
    assert len(diagnostics) == len(model.get_collision_pair_names())
    for pair in diagnostics:
        exact = arm_oracle.distances(q, [(pair.object_a, pair.object_b)])
        assert pair.current_signed_distance == pytest.approx(
            exact[(pair.object_a, pair.object_b)], abs=1e-6)
        end = arm_oracle.distances(result.q_solution, [(pair.object_a, pair.object_b)])
        assert pair.endpoint_signed_distance_lower_bound <= end[(pair.object_a, pair.object_b)] + 1e-6
        assert pair.step_certified
        assert pair.lowest_path_signed_distance_lower_bound <= (
            min(pair.current_signed_distance, pair.endpoint_signed_distance_lower_bound) + 1e-12)
        assert pair.pair_key == f"{pair.object_a}|{pair.object_b}"
        # The rate bound is the finite-difference rate of the distance.
        h = 1e-6
        ahead = arm_oracle.distances(q + h * dq, [(pair.object_a, pair.object_b)])
        back = arm_oracle.distances(q - h * dq, [(pair.object_a, pair.object_b)])
        rate = (ahead[(pair.object_a, pair.object_b)] - back[(pair.object_a, pair.object_b)]) / (2 * h)
        assert pair.current_rate_lower_bound == pytest.approx(rate, abs=1e-4)


@pytest.mark.parametrize("q, dq", [
    # Each has a pair beyond the margin but within its braking reach.
    ([-0.33, 0.52, 0.53], [0.13, 0.84, -0.59]),
    ([0.68, -0.35, 0.85], [0.25, 0.21, 0.94]),
    ([0.82, 0.66, 0.52], [0.63, 0.64, -0.49]),
    ([0.17, -0.36, 0.07], [0.75, 0.13, 0.93]),
])
def test_collision_activation_keeps_every_pair_near_enough(arm_oracle, q, dq):
    # Pairs passed over unqueried must be ones that could not get a row: every
    # pair within the margin plus its braking reach (at its true closing rate,
    # by finite differences) is queried and shaped, also on the step after,
    # when the first step's distances serve as bounds.
    model, solver = arm_case()
    policy = k.CollisionConstraintAccelerationPolicy()
    pairs = [tuple(p) for p in model.get_collision_pair_names()]
    q, dq = np.array(q), np.array(dq)
    for _ in range(2):
        result = solver.solve(q, dq, DT)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        shaped = {(d.object_a, d.object_b) for d in result.native_collision_diagnostics
                  if d.state_rate_shaping_active}
        h = 1e-6
        now = arm_oracle.distances(q, pairs)
        ahead, back = arm_oracle.distances(q + h * dq, pairs), arm_oracle.distances(q - h * dq, pairs)
        for pair in pairs:
            closing = max(0.0, -(ahead[pair] - back[pair]) / (2 * h))
            reach = closing * DT + closing**2 / (2 * policy.minimum_braking_acceleration)
            if now[pair] - 0.02 <= policy.activation_margin + reach - 1e-6:
                assert pair in shaped, (pair, now[pair], closing)
        q, dq = result.q_solution, result.joint_velocities_next


@pytest.mark.parametrize("outside_policy, status", [
    (k.CollisionConstraintOutsidePolicy.REJECT, k.SolverStatus.COLLISION_VIOLATED),
    (k.CollisionConstraintOutsidePolicy.RECOVER_NON_WORSENING, k.SolverStatus.SUCCESS),
])
def test_collision_state_inside_the_minimum(arm_oracle, outside_policy, status):
    policy = k.CollisionConstraintAccelerationPolicy()
    policy.outside_policy = outside_policy
    model, solver = arm_case(policy=policy)
    pairs = [tuple(p) for p in model.get_collision_pair_names()]
    q = np.array([0.1, 0.5, 0.4])  # link3's cylinder inside the box
    start = min(arm_oracle.distances(q, pairs).values())
    assert start < 0.0
    result = solver.solve(q, np.zeros(3), DT)
    assert result.status == status, result.status_message
    if status != k.SolverStatus.SUCCESS:
        return
    assert any(p.regime == k.AccelerationCollisionRegime.BELOW_LIMIT_RECOVERY
               for p in result.native_collision_diagnostics)
    previous = start
    for q_next, _, _ in rollout(solver, q, np.zeros(3), 100, k.AccelerationSolveOptions()):
        now = min(arm_oracle.distances(q_next, pairs).values())
        assert now >= previous - 1e-4, "the penetration grew"
        previous = now
    assert previous > start + 0.01


# --- the velocity-collision lift -------------------------------------------------------


def lift_case():
    model = k.RobotModel(OBSTACLE_ARM)
    solver = k.AccelerationSolver(model)
    tool = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    tool.solve_mode = k.TaskSolveMode.MIN_ERROR
    tool.set_target_position(np.array([0.45, 0.0, 0.0]))
    solver.set_task_reference("tool", reference(np.zeros(3), kp=60.0, kd=15.0))
    solver.add_posture_task("posture").priority = 5
    kinematics = k.KinematicsSolver(model)
    kinematics.configure_collision_constraint(0.02, max_constraints=8)
    return model, solver, kinematics


def test_lift_certifies_its_substeps(arm_oracle):
    model, solver, kinematics = lift_case()
    pairs = [tuple(p) for p in model.get_collision_pair_names()]
    lift = k.VelocityCollisionLiftOptions()
    lift.validation_substeps = 4
    options = k.AccelerationSolveOptions()
    worst, rows = np.inf, 0
    steps = rollout(solver, ARM_START, np.zeros(3), 300, options,
                    solve=lambda q, dq: solver.solve_with_velocity_collision(
                        kinematics, q, dq, DT, options, lift))
    for q, _, result in steps:
        worst = min(worst, min(arm_oracle.distances(q, pairs).values()))
        assert result.velocity_collision_lift_applied
        assert result.collision_endpoint_validated and result.collision_step_certified
        assert result.collision_validation_samples == 4
        assert result.collision_lift_pairs_considered == len(pairs)
        rows = max(rows, result.collision_lift_row_pairs)
    assert worst >= 0.02 - 1e-3
    # The lifted rows brake the tool on its way under the box (default
    # braking: 0.1 m/s^2, so it stops short of the minimum).
    assert rows > 0 and worst < 0.1


def test_lift_refusals(panda):
    model, solver, kinematics = lift_case()
    q, dq = np.zeros(3), np.zeros(3)
    lift = k.VelocityCollisionLiftOptions()
    lift.validation_substeps = 0
    result = solver.solve_with_velocity_collision(kinematics, q, dq, DT,
                                                  k.AccelerationSolveOptions(), lift)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "validation_substeps" in result.status_message
    other = k.KinematicsSolver(k.RobotModel(OBSTACLE_ARM))
    result = solver.solve_with_velocity_collision(other, q, dq, DT)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "another robot" in result.status_message
    with pytest.raises(TypeError):
        solver.solve_with_velocity_collision(None, q, dq, DT)
    # Without a collision constraint on the kinematics solver nothing is lifted.
    kinematics.clear_collision_constraint()
    result = solver.solve_with_velocity_collision(kinematics, q, dq, DT)
    assert result.status == k.SolverStatus.SUCCESS
    assert not result.velocity_collision_lift_applied and not result.collision_endpoint_validated


# --- capabilities --------------------------------------------------------------------------


CAPABILITIES = {
    "supports_fixed_base_scalar_joints": True,
    "supports_floating_base": True,
    "supports_scale_elastic": True,
    "supports_collision_constraints": True,
    "supports_analytic_sphere_collision_constraints": True,
    "supports_effort_constraints": True,
    "supports_fixed_base_contact_kinematics": True,
    "supports_tight_point_constraints": True,
    "supports_tight_frame_pose_constraints": True,
    "supports_relative_pose_constraints": True,
    "supports_torso_pose_bound_constraints": True,
    "supports_com_support_polygon_constraints": True,
    "supports_fixed_base_capture_point_constraints": True,
    "supports_fixed_base_zmp_constraints": True,
    "supports_fixed_base_centroidal_momentum_rate_objective": True,
    "supports_fixed_base_centroidal_momentum_rate_bounds": True,
    "supports_floating_base_centroidal_momentum_rate": True,
    "supports_velocity_collision_lift": True,
    # Contact forces are no variables of the solve.
    "supports_dynamic_contact": False,
    "supports_dynamic_balance": False,
}


def test_capability_table():
    capabilities = k.AccelerationSolver.capabilities()
    flags = {n: getattr(capabilities, n) for n, v in vars(type(capabilities)).items()
             if isinstance(v, property)}
    assert flags == CAPABILITIES
    assert k.AccelerationSolver.capabilities() is not capabilities


# Each flagged family, given a harmless instance, is solved rather than refused.
FAMILIES = [
    ("affine_constraints", lambda nv: [k.AffineAccelerationConstraint()]),
    ("frozen_next_velocity_constraints", lambda nv: [k.FrozenNextVelocityConstraint()]),
    ("centroidal_momentum_rate_bounds", lambda nv: [k.CentroidalMomentumRateBounds()]),
    ("centroidal_momentum_rate_objectives",
     lambda nv: [make(k.CentroidalMomentumRateObjective, solve_mode=k.TaskSolveMode.MIN_ERROR)]),
    ("effort_constraints", lambda nv: k.EffortConstraintOptions()),
    ("contact_acceleration_constraints",
     lambda nv: [make(k.ContactAccelerationConstraint, frame_name="panda_hand")]),
    ("com_support_polygon_constraints", lambda nv: [make(
        k.ComSupportPolygonAccelerationConstraint, definition=polygon_definition(square([0, 0], 2.0)))]),
    ("capture_point_constraints", lambda nv: [make(
        k.CapturePointAccelerationConstraint, definition=polygon_definition(square([0, 0], 2.0)))]),
    ("zmp_constraints", lambda nv: [make(
        k.ZmpAccelerationConstraint, definition=polygon_definition(square([0, 0], 2.0)))]),
]


@pytest.mark.parametrize("field, value", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_each_family_is_solved(panda, panda_solver, field, value):
    options = k.AccelerationSolveOptions()
    setattr(options, field, value(panda.pin_model.nv))
    q, dq = panda_start(panda)
    result = panda_solver.solve(q, dq, DT, options)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message


@pytest.fixture(scope="module")
def panda_hull_oracle():
    path = panda_path()
    return path, PinCollision(path, PANDA_ARM_JOINTS, hulls=True,
                              package_dirs=panda_package_dirs(path))


def test_collision_distances_along_a_rollout_match_cold_queries(panda_hull_oracle):
    """A pair's query starts where its last one ended: along a rollout that
    moves the Panda's hand towards its base, every pair's distance is still
    coal's own cold query at that state, run to convergence (pin places the
    hulls)."""
    path, oracle = panda_hull_oracle
    model = k.RobotModel(path, PANDA_ARM_JOINTS)
    solver = k.AccelerationSolver(model)
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    hand.set_target_position(np.array([0.1, 0.0, 0.25]))
    solver.set_task_reference("hand", reference(np.zeros(3), kp=100.0, kd=20.0))
    solver.add_posture_task("posture").priority = 1
    policy = k.CollisionConstraintAccelerationPolicy()
    policy.proximity_activation_enabled = False  # every pair queried on every step
    definition = k.CollisionConstraintDefinition()
    definition.min_distance = 0.01
    solver.configure_collision_constraint(definition, policy)
    q, dq = np.array([0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8]), np.zeros(7)
    moved = 0.0
    for _ in range(40):
        result = solver.solve(q, dq, DT)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        pairs = [(pair.object_a, pair.object_b) for pair in result.native_collision_diagnostics]
        assert pairs
        exact = oracle.distances(q, pairs)
        for pair in result.native_collision_diagnostics:
            assert pair.current_signed_distance == pytest.approx(
                exact[(pair.object_a, pair.object_b)], abs=1e-9), (pair.pair_key, q)
        moved += np.linalg.norm(result.q_solution - q)
        q, dq = result.q_solution, result.joint_velocities_next
    assert moved > 0.1, "the arm hardly moved: the queries were not warm-started from elsewhere"


def test_collision_distances_after_jumps_match_cold_queries(panda_hull_oracle, rng):
    """A pair's next query starts from the simplex its last one ended on: when
    the arm jumps between far-apart poses, that simplex no longer holds the
    closest points, and every distance is still coal's own cold query."""
    path, oracle = panda_hull_oracle
    model = k.RobotModel(path, PANDA_ARM_JOINTS)
    solver = k.AccelerationSolver(model)
    solver.add_posture_task("posture")
    policy = k.CollisionConstraintAccelerationPolicy()
    policy.proximity_activation_enabled = False  # every pair queried on every solve
    definition = k.CollisionConstraintDefinition()
    definition.min_distance = 0.0
    solver.configure_collision_constraint(definition, policy)
    base = np.array([0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8])
    for jump in range(30):
        # Small moves keep a pair's features, jumps change them.
        q = base + rng.uniform(-0.6, 0.6, 7) * (1.0 if jump % 3 else 0.02)
        result = solver.solve(q, np.zeros(7), DT)
        pairs = [(pair.object_a, pair.object_b) for pair in result.native_collision_diagnostics]
        assert pairs, result.status_message
        exact = oracle.distances(q, pairs)
        for pair in result.native_collision_diagnostics:
            assert pair.current_signed_distance == pytest.approx(
                exact[(pair.object_a, pair.object_b)], abs=1e-9), (pair.pair_key, q)


@pytest.mark.parametrize("speed", [0.0, 0.1, 0.4])
def test_collision_gate_on_a_humanoid_shapes_the_pairs_every_pair_query_would(talos, rng, speed):
    """Talos has many objects: the gate passes over far pairs without looking
    at each. The pairs it shapes are exactly those that querying every pair
    (activation off) finds within the margin plus their braking reach."""
    model = talos.pin_model
    q = pin.neutral(model)
    # Joints inside their limits, so that any velocity can be braked.
    q[7:] = np.clip(q[7:], model.lowerPositionLimit[7:] + 0.2, model.upperPositionLimit[7:] - 0.2)
    dq = rng.uniform(-speed, speed, model.nv)
    solvers = []
    for gated in (True, False):
        model = k.RobotModel(talos.path, True)
        model.update_configuration(q)
        definition = k.CollisionConstraintDefinition()
        definition.min_distance = 0.02
        excluded = []
        for (a, b), distance in zip(model.get_collision_pair_names(),
                                    model.compute_collision_distances(), strict=True):
            if distance < definition.min_distance:  # overlapping in the standing pose
                pair = k.CollisionGeometryPair()
                pair.geometry_a, pair.geometry_b = a, b
                excluded.append(pair)
        definition.exclude_pairs = excluded
        policy = k.CollisionConstraintAccelerationPolicy()
        policy.proximity_activation_enabled = gated
        # Loose rows, so that any velocity leaves the solve feasible.
        policy.maximum_approach_rate = 10.0
        policy.maximum_inward_acceleration = 1e3
        policy.minimum_braking_acceleration = 5.0
        solver = k.AccelerationSolver(model)
        solver.add_posture_task("posture")
        solver.configure_collision_constraint(definition, policy)
        solvers.append(solver)
    results = [solver.solve(q, dq, DT) for solver in solvers]
    for result in results:
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
    gated, every = (result.native_collision_diagnostics for result in results)
    shaped = {d.pair_key for d in gated if d.state_rate_shaping_active}
    braking = policy.minimum_braking_acceleration
    near, far = set(), set()
    for d in every:
        closing = max(0.0, -d.current_rate_lower_bound)
        room = policy.activation_margin + closing * DT + closing**2 / (2 * braking)
        slack = d.current_signed_distance - d.minimum_distance
        if slack <= room - 1e-9:
            near.add(d.pair_key)
        elif slack > room + 1e-9:
            far.add(d.pair_key)
    assert near, "no pair near enough to test the gate"
    assert near <= shaped, sorted(near - shaped)
    assert not shaped & far, sorted(shaped & far)
