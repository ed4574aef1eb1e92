"""Edge cases of KinematicsSolver's constraints: relative rotation bounds
across +-pi, relative pose bounds with part of the axes free, the collision refinement budget when it is always exhausted,
collision rows PRECISE leaves out, and step lengths so small that a velocity
would overflow. Checked with Pinocchio's kinematics and coal's distances."""

import itertools

import numpy as np
import pinocchio as pin
import pytest
from support.arm_helpers import shared_arm
from support.collision_oracle import (
    PANDA_ARM_JOINTS,
    PinCollision,
    arm_solver,
    hooks,
    needs_hooks,
    panda_package_dirs,
    panda_path,
)
from conftest import PLANAR_ARM
from kivarno import _kivarno_impl as k

DT = 0.01
ROTATION_Z_ONLY = np.array([0, 0, 0, 0, 0, 1.0])


# --- Relative rotation bounds across +-pi ------------------------------------------


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_planar_relative_rotation_band_across_pi(sign):
    # The tool turns about z by shoulder + elbow; the band [2.84, 3.24]
    # (or its mirror) contains pi, and a posture task pulls through it.
    model = k.RobotModel(PLANAR_ARM)
    q = sign * np.array([1.5, 1.54])
    model.update_configuration(q)
    solver = arm_solver(model)
    solver.add_posture_task("posture").set_target_configuration(sign * np.array([2.5, 2.5]))
    lower, upper = np.full(6, -10.0), np.full(6, 10.0)
    lower[5], upper[5] = sign * 3.04 - 0.2, sign * 3.04 + 0.2
    solver.configure_relative_pose_constraint("base_link", "tool", lower, upper, ROTATION_Z_ONLY)
    oracle = pin.buildModelFromUrdf(PLANAR_ARM)
    data = oracle.createData()
    tool = oracle.getFrameId("tool")
    turned = []
    for _ in range(200):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q = model.integrate(q, result.joint_velocities, DT)
        model.update_configuration(q)
        pin.framesForwardKinematics(oracle, data, q)
        rotation = data.oMf[tool].rotation
        # The unwrapped angle is the joint sum: check it against Pinocchio.
        angle = q.sum()
        np.testing.assert_allclose(rotation, pin.exp3(np.array([0, 0, angle])), atol=1e-9)
        turned.append(sign * angle)
    assert max(turned) <= 3.24 + 1e-3
    assert max(turned) >= 3.24 - 0.01  # pulled to the far edge, past pi


def test_panda_relative_rotation_box_around_a_half_turn():
    # At mid-range the hand is turned ~pi against the base; the hand's
    # target turns it further, through pi. The bounds box the rotation
    # vector within 0.1 of its start on each axis, so the rotation between
    # start and now (chart-free) stays within 0.1 sqrt(3).
    panda = shared_arm("panda")
    q = panda.mid()
    start = panda.fk(q)
    assert np.linalg.norm(pin.log3(start[:3, :3])) > 3.0
    # panda_link0 is the world frame of this model.
    centre = pin.log3(start[:3, :3])
    solver = k.KinematicsSolver(panda.model)
    solver.dt = DT
    hand = solver.add_frame_task("hand", panda.frame, k.TaskType.FRAME_ORIENTATION)
    hand.set_target_orientation(pin.exp3(np.array([-0.4, 0.0, 0.0])) @ start[:3, :3])
    lower = np.concatenate([np.full(3, -10.0), centre - 0.1])
    upper = np.concatenate([np.full(3, 10.0), centre + 0.1])
    solver.configure_relative_pose_constraint(
        "panda_link0", panda.frame, lower, upper, np.array([0, 0, 0, 1, 1, 1.0])
    )
    apart = []
    for _ in range(120):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q = q + DT * np.asarray(result.joint_velocities)
        hand_now = panda.fk(q)[:3, :3]
        link0 = panda.pin_data.oMf[panda.pin_model.getFrameId("panda_link0")]
        relative = link0.rotation.T @ hand_now
        apart.append(np.linalg.norm(pin.log3(pin.exp3(centre).T @ relative)))
    assert max(apart) <= 0.1 * np.sqrt(3) + 2e-3
    assert max(apart) >= 0.09  # it did reach the box


# --- Relative pose bounds with part of the axes free -----------------------------------

# Panda arm, link4 -> hand turned about 2.3 rad; bounds +-5 cm, +-0.2 rad
# around the current relative pose (the rotation as Pinocchio's log3).
RELATIVE_START = np.array([0.1, -0.3, 0.2, -2.0, 0.1, 1.9, 0.7])
RELATIVE_MARGIN = np.array([0.05, 0.05, 0.05, 0.2, 0.2, 0.2])
# Joint velocities that drive the relative pose out of those bounds.
RELATIVE_PUSHES = [
    np.array([0.3, -0.3, 0.3, 0.4, 0.8, -0.8, 0.8]),
    np.array([-0.3, 0.3, -0.3, -0.4, -0.8, 0.8, -0.8]),
]
ALL_MASKS = [np.array(bits, dtype=float) for bits in itertools.product([0, 1], repeat=6)]
MASK_TABLE = [
    np.ones(6),
    np.array([1, 1, 1, 1, 0, 1.0]),
    np.array([0, 0, 0, 1, 0, 0.0]),
    np.array([0, 0, 0, 0, 0, 1.0]),
    np.array([1, 1, 1, 0, 0, 0.0]),
    np.array([0, 1, 0, 0, 1, 0.0]),
]


def mask_id(mask):
    return "".join(str(int(bit)) for bit in mask)


def relative_pose(panda, q):
    """Pinocchio's pose of panda_hand in panda_link4: translation, log3."""
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, q)
    frames = panda.pin_data.oMf
    X = frames[panda.pin_model.getFrameId("panda_link4")].actInv(
        frames[panda.pin_model.getFrameId("panda_hand")]
    )
    return np.concatenate([X.translation, pin.log3(X.rotation)])


def pushed_relative_pose_solver(panda, lower, upper, mask, push):
    solver = k.KinematicsSolver(panda.model)
    solver.dt = DT
    solver.add_posture_task("push").set_target_velocity(push)
    solver.configure_relative_pose_constraint("panda_link4", "panda_hand", lower, upper, mask)
    return solver


@pytest.mark.parametrize("mask", ALL_MASKS, ids=mask_id)
def test_relative_pose_centre_of_its_bounds_is_feasible(mask):
    panda = shared_arm("panda")
    centre = relative_pose(panda, RELATIVE_START)
    for push in RELATIVE_PUSHES:
        solver = pushed_relative_pose_solver(
            panda, centre - RELATIVE_MARGIN, centre + RELATIVE_MARGIN, mask, push
        )
        result = solver.solve_velocity(RELATIVE_START)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message


@pytest.mark.parametrize("mask", ALL_MASKS, ids=mask_id)
def test_relative_pose_on_its_bound_moves_no_further_out(mask):
    # Every axis starts on its lower bound and both pushes press on some:
    # the rows' rates must be those of Pinocchio's relative pose, so that
    # the constrained axes keep the bound to second order in the step.
    panda = shared_arm("panda")
    start = relative_pose(panda, RELATIVE_START)
    for push in RELATIVE_PUSHES:
        solver = pushed_relative_pose_solver(panda, start, start + 2 * RELATIVE_MARGIN, mask, push)
        result = solver.solve_velocity(RELATIVE_START)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        moved = relative_pose(panda, RELATIVE_START + DT * result.joint_velocities) - start
        assert np.all(moved[mask != 0] >= -2e-4), moved


@pytest.mark.parametrize("push", RELATIVE_PUSHES, ids=["push", "pull"])
@pytest.mark.parametrize("mask", MASK_TABLE, ids=mask_id)
def test_relative_pose_rollout_keeps_its_constrained_axes(mask, push):
    panda = shared_arm("panda")
    centre = relative_pose(panda, RELATIVE_START)
    solver = pushed_relative_pose_solver(
        panda, centre - RELATIVE_MARGIN, centre + RELATIVE_MARGIN, mask, push
    )
    q, worst = RELATIVE_START.copy(), -np.inf
    for _ in range(100):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q = q + DT * result.joint_velocities
        pose = relative_pose(panda, q)
        assert np.linalg.norm(pose[3:]) < 3.0  # log3 stays clear of its wrap
        excess = np.abs(pose - centre) - RELATIVE_MARGIN
        worst = max(worst, excess[mask != 0].max())
    assert worst <= 1e-4, f"a constrained axis left its bounds by {worst:.3g}"
    assert worst >= -1e-3, "the push should reach a bound"


@pytest.mark.parametrize("push", RELATIVE_PUSHES, ids=["push", "pull"])
@pytest.mark.parametrize("mask", MASK_TABLE[:4], ids=mask_id)
def test_acceleration_relative_pose_rollout_keeps_its_constrained_axes(mask, push):
    panda = shared_arm("panda")
    centre = relative_pose(panda, RELATIVE_START)
    solver = k.AccelerationSolver(panda.model)
    solver.add_posture_task("push")
    reference = k.AccelerationTaskReference()
    reference.desired_velocity = push
    reference.desired_acceleration = np.zeros(7)
    reference.proportional_gain, reference.derivative_gain = 0.0, 10.0
    solver.set_task_reference("push", reference)
    definition = k.RelativePoseConstraintDefinition()
    definition.frame_a, definition.frame_b = "panda_link4", "panda_hand"
    definition.lower_bounds = centre - RELATIVE_MARGIN
    definition.upper_bounds = centre + RELATIVE_MARGIN
    definition.axis_mask = mask
    constraint = k.RelativePoseAccelerationConstraint()
    constraint.source_id = "wrist"
    constraint.definition = definition
    options = k.AccelerationSolveOptions()
    options.relative_pose_constraints = [constraint]
    q, dq, worst = RELATIVE_START.copy(), np.zeros(7), -np.inf
    for _ in range(150):
        result = solver.solve(q, dq, DT, options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q, dq = result.q_solution, result.joint_velocities_next
        pose = relative_pose(panda, q)
        assert np.linalg.norm(pose[3:]) < 3.0
        worst = max(worst, (np.abs(pose - centre) - RELATIVE_MARGIN)[mask != 0].max())
    assert worst <= 1e-4, f"a constrained axis left its bounds by {worst:.3g}"
    assert worst >= -1e-3, "the push should reach a bound"


# --- Step lengths whose velocities overflow --------------------------------------------

TINY_DTS = [5e-324, 1e-310, 1e-303]


@pytest.mark.parametrize("dt", TINY_DTS)
def test_solve_position_refuses_a_dt_that_overflows_velocities(dt):
    panda = shared_arm("panda")
    options = k.PositionIKOptions()
    options.dt = dt
    target = panda.fk(panda.mid() + 0.05)
    result = k.KinematicsSolver(panda.model).solve_position(
        panda.mid(), target, panda.frame, options
    )
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "dt must be finite and positive" in result.status_message


# Both iterations of solve_position: the direct one, and the one through
# velocity solves (stall recovery takes that path without adding rows).
POSITION_PATHS = {"direct": {}, "velocity solves": {"stall_recovery": True}}


@pytest.mark.parametrize("path", sorted(POSITION_PATHS))
@pytest.mark.parametrize("dt", [1e-300, 1e-6, 1e-3, 1e-2])
def test_solve_position_reports_its_last_step_over_dt(dt, path):
    """A position IK answers a configuration: velocity limits do not throttle
    its iterates at any dt, and the velocities it reports are its last step
    over dt, finite over any usable dt."""
    panda = shared_arm("panda")
    options = k.PositionIKOptions()
    options.dt = dt
    for name, value in POSITION_PATHS[path].items():
        setattr(options, name, value)
    seed = panda.mid()
    target = panda.fk(seed + 0.3)
    solver = k.KinematicsSolver(panda.model)
    result = solver.solve_position(seed, target, panda.frame, options)
    assert np.all(np.isfinite(result.joint_velocities))
    steps = []
    for iterations in (1, result.iterations_used - 1):
        options.max_iterations = iterations
        steps.append(solver.solve_position(seed, target, panda.frame, options).q_solution)
    # The velocity solves carry velocities up to their rows' open bound
    # (1e6): below a dt of 5e-7 that bound, not a velocity limit, shortens
    # an iterate, and at 1e-300 the search stops where it starts.
    if path == "direct" or dt >= 1e-6:
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        # The first iterate moves farther than velocity limit x dt.
        limits = panda.model.get_velocity_limits()
        assert np.any(np.abs(steps[0] - seed) > 10.0 * limits * dt)
    last_step = pin.difference(panda.pin_model, steps[1], result.q_solution)
    np.testing.assert_allclose(result.joint_velocities * dt, last_step, rtol=1e-9, atol=1e-15)


def planar_step_solver(solver_dt):
    model = k.RobotModel(PLANAR_ARM)
    model.update_configuration(np.array([0.3, 0.4]))
    solver = k.KinematicsSolver(model)
    solver.dt = solver_dt
    solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    return model, solver


@pytest.mark.parametrize("dt", TINY_DTS)
@pytest.mark.parametrize("own", [False, True])
def test_position_step_refuses_a_dt_that_overflows_velocities(dt, own):
    # Either the options' dt, or (options.dt <= 0) the solver's own.
    model, solver = planar_step_solver(dt if own else DT)
    options = k.PositionStepOptions()
    options.dt = -1.0 if own else dt
    target = np.eye(4)
    target[:3, 3] = [0.5, 0.5, 0.0]
    q = np.array([0.3, 0.4])
    result = solver.solve_position_step(q, target, "tool", options)
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "dt must be finite and positive" in result.status_message
    np.testing.assert_array_equal(result.q_solution, q)


@pytest.mark.parametrize(
    "configure",
    [
        lambda s: None,  # position limits alone divide by dt
        lambda s: s.add_tight_point_constraint("tool", np.array([0.5, 0.5, 0.0]), 0.01),
        lambda s: s.configure_relative_pose_constraint(
            "base_link", "tool", -np.ones(6), np.ones(6)
        ),
    ],
)
def test_velocity_solve_refuses_a_dt_that_overflows_velocities(configure):
    model, solver = planar_step_solver(5e-324)
    configure(solver)
    result = solver.solve_velocity(np.array([0.3, 0.4]))
    assert result.status == k.SolverStatus.INVALID_INPUT
    assert "dt must be finite and positive" in result.status_message
    assert np.all(np.asarray(result.joint_velocities) == 0.0)


# The smallest usable dt and others near it, with every joint-box family: the
# position limits over such a dt leave room far beyond every velocity limit,
# which must still bound the step (the hand target is far, the fingers are
# on their limits and joint 4 is 0.01 beyond its upper one).
BOX_SETTINGS = {
    "limits": lambda s: None,
    "overrides": lambda s: s.set_joint_velocity_limit(0, 0.3),
    "recovery": lambda s: s.set_limit_recovery_hysteresis(0.05, 0.1),
    "acceleration": lambda s: s.enable_acceleration_limits(True),
    "softening": lambda s: s.enable_saturation_exit_behavior(True),
}


@pytest.fixture(scope="module")
def panda_with_fingers():
    path = panda_path()
    return k.RobotModel(path), pin.buildModelFromUrdf(path)


@pytest.mark.parametrize("dt", [1e-300, 1e-250, 1e-12])
@pytest.mark.parametrize("setting", sorted(BOX_SETTINGS))
def test_tiny_dt_keeps_the_velocity_limits(panda_with_fingers, setting, dt):
    model, oracle = panda_with_fingers
    solver = k.KinematicsSolver(model)
    solver.dt = dt
    BOX_SETTINGS[setting](solver)
    solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION).set_target_position(
        np.array([0.6, -0.4, 0.1])
    )
    q = np.array([0.1, -0.3, 0.2, oracle.upperPositionLimit[3] + 0.01, 0.1, 1.9, 0.7, 0.0, 0.04])
    limits = oracle.velocityLimit.copy()
    if setting == "overrides":
        limits[0] = 0.3
    for result in (solver.solve_velocity(q), solver.solve_velocity_with_state(q, np.zeros(9))):
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        assert np.all(np.abs(result.joint_velocities) <= limits), result.joint_velocities


def test_velocity_box_calculator_refuses_a_dt_that_overflows():
    _, solver = planar_step_solver(DT)
    with pytest.raises(ValueError, match="dt must be finite and positive"):
        solver.calculate_velocity_box_constraint(0.1, 0.1, 1.0, 0.0, 5e-324)


# --- Collision: the refinement budget, always exhausted ----------------------------------


class SphereMotion:
    """Path length of each collision object's bounding sphere (from its
    hull's AABB, as coal computes it): how far any of its points can have
    moved, summed step by step."""

    def __init__(self, oracle):
        self.oracle = oracle
        self.spheres = {}
        for name, index in oracle.index.items():
            geometry = oracle.geometry.geometryObjects[index].geometry
            geometry.computeLocalAABB()
            box = geometry.aabb_local
            self.spheres[name] = (
                0.5 * (box.min_ + box.max_),
                0.5 * np.linalg.norm(box.max_ - box.min_),
            )
        self.travelled = dict.fromkeys(self.spheres, 0.0)
        self.placements = None

    def advance(self, q):
        self.oracle.place(q)
        now = {
            name: self.oracle.geometry_data.oMg[i].copy() for name, i in self.oracle.index.items()
        }
        if self.placements is not None:
            for name, (centre, radius) in self.spheres.items():
                before, after = self.placements[name], now[name]
                turn = np.linalg.norm(pin.log3(before.rotation.T @ after.rotation))
                self.travelled[name] += (
                    np.linalg.norm(after.act(centre) - before.act(centre)) + radius * turn
                )
        self.placements = now


@pytest.fixture(scope="module")
def panda_oracle():
    path = panda_path()
    return path, PinCollision(
        path, PANDA_ARM_JOINTS, hulls=True, package_dirs=panda_package_dirs(path)
    )


def panda_reaching_into_its_base(path, max_constraints, dt=DT):
    model = k.RobotModel(path, PANDA_ARM_JOINTS)
    q = np.array([0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8])
    model.update_configuration(q)
    solver = arm_solver(model, dt)
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    hand.weight = 10.0
    hand.set_target_position(np.array([0.1, 0.0, 0.25]))
    solver.add_posture_task("posture").set_target_configuration(q)
    solver.configure_collision_constraint(0.02, max_constraints=max_constraints)
    return model, solver, q


def test_exhausted_budget_stays_conservative_safe_and_solvable(panda_oracle):
    path, oracle = panda_oracle
    model, solver, q = panda_reaching_into_its_base(path, 5)
    solver.set_collision_refinement_time_budget_us(1)  # spent by the first query
    pairs = [tuple(p) for p in solver.get_active_collision_pairs()]
    oracle.use_pairs(pairs)
    motion = SphereMotion(oracle)
    motion.advance(q)
    # Per pair, the objects' travel when the solver last reported it exact
    # (a certificate is never older than the start).
    exact_at = {}
    worst, certified, exhausted = [], 0, 0
    for _ in range(300):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        exhausted += result.collision_budget_exhausted
        oracle.place(q)
        for info in solver.get_last_collision_debug_list():
            pair = (info.object_a, info.object_b)
            travel = motion.travelled[pair[0]] + motion.travelled[pair[1]]
            true = oracle.query(*pair)[0]
            assert info.distance <= true + 1e-9, pair
            if info.distance >= true - 1e-9:
                exact_at[pair] = travel
                continue
            certified += 1
            # The last exact distance less the motion since: never further
            # below the truth than twice that motion.
            assert true - info.distance <= 2.0 * (travel - exact_at.get(pair, 0.0)) + 1e-6, pair
            assert info.distance >= 0.02  # a certified pair is kept beyond its minimum
        q = model.integrate(q, result.joint_velocities, DT)
        model.update_configuration(q)
        motion.advance(q)
        worst.append(oracle.min_distance(q))
    assert exhausted >= 290 and certified > 0
    assert min(worst) >= 0.02 - 1e-3
    assert min(worst) <= 0.021  # the constraint did work


# --- Collision: what PRECISE leaves out ---------------------------------------------------


@needs_hooks
@pytest.mark.parametrize(
    "dt,query_share",
    [
        # The arm slides along its base at full joint speed with some 30 pairs
        # within 10 cm: about that many are within the box's reach. The count
        # includes the check at the step's end, which queries the pairs its
        # bounds cannot clear there (each solve of the step).
        (0.01, 0.5),
        (0.05, 1.5),  # long steps at full speed: rows of pairs centimetres apart bind
    ],
)
def test_precise_rows_left_out_could_never_bind(panda_oracle, dt, query_share):
    # Every pair may have a row (as many rows as pairs); PRECISE queries only
    # the pairs whose row the joint box cannot rule out. The step must still
    # meet every pair's row, built here for all pairs by a second solver.
    path, oracle = panda_oracle
    model, solver, q = panda_reaching_into_its_base(path, 83, dt)
    pairs = solver.get_active_collision_pairs()
    assert len(pairs) == 83
    oracle.use_pairs([tuple(p) for p in pairs])
    reference = k.KinematicsSolver(model)
    reference.configure_collision_constraint(0.02, max_constraints=len(pairs))
    queries, worst, bound = [], [], 0
    for _ in range(200):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        dq = np.asarray(result.joint_velocities)
        C, lower, _, all_rows, _ = hooks.build_collision_rows(reference, q, dt)
        assert len(all_rows) == len(pairs)
        assert np.all(C @ dq >= lower - 1e-6)
        # The rows it kept carry exact distances.
        oracle.place(q)
        for info in solver.get_last_collision_debug_list():
            assert info.distance == pytest.approx(
                oracle.query(info.object_a, info.object_b)[0], abs=1e-9
            )
        queries.append(result.collision_exact_distance_queries)
        bound += np.sum(C @ dq <= lower + 1e-6)
        q = model.integrate(q, dq, dt)
        model.update_configuration(q)
        worst.append(oracle.min_distance(q))
    assert bound > 0  # some rows did bind
    assert np.mean(queries) < query_share * len(pairs)
    assert min(worst) >= 0.02 - 2e-3


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_acceleration_relative_rotation_band_across_pi(sign):
    # The acceleration solver's relative pose rows measure the rotation the
    # same way: a posture task drives the planar tool's turn through pi
    # against the band [2.84, 3.24] (or its mirror).
    model = k.RobotModel(PLANAR_ARM)
    solver = k.AccelerationSolver(model)
    posture = solver.add_posture_task("posture")
    posture.set_target_configuration(sign * np.array([2.5, 2.5]))
    reference = k.AccelerationTaskReference()
    reference.desired_acceleration = np.zeros(2)
    reference.proportional_gain, reference.derivative_gain = 100.0, 20.0
    solver.set_task_reference("posture", reference)
    lower, upper = np.full(6, -10.0), np.full(6, 10.0)
    lower[5], upper[5] = sign * 3.04 - 0.2, sign * 3.04 + 0.2
    constraint = k.RelativePoseAccelerationConstraint()
    constraint.source_id = "turn"
    definition = k.RelativePoseConstraintDefinition()
    definition.frame_a, definition.frame_b = "base_link", "tool"
    definition.lower_bounds, definition.upper_bounds = lower, upper
    definition.axis_mask = ROTATION_Z_ONLY
    constraint.definition = definition
    options = k.AccelerationSolveOptions()
    options.relative_pose_constraints = [constraint]
    q, dq = sign * np.array([1.5, 1.54]), np.zeros(2)
    turned = []
    for _ in range(300):
        result = solver.solve(q, dq, DT, options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q, dq = result.q_solution, result.joint_velocities_next
        turned.append(sign * q.sum())  # the tool's unwrapped turn (planar arm)
    assert max(turned) <= 3.24 + 1e-3
    assert max(turned) >= 3.24 - 0.02
