"""Relative pose bounds on part of the rotation axes while the relative
rotation passes a half turn. A rotation has two rotation vectors within a
full turn (log3's and the one the other way round); a configuration is
inside the bounds when either has its bounded components within them. Such
a configuration admits dq = 0, so it is never INFEASIBLE, and a SUCCESS
keeps it inside. Checked with Pinocchio's relative placement and log3."""

import numpy as np
import pinocchio as pin
import pytest
from support.arm_helpers import shared_arm
from kivarno import _kivarno_impl as k

DT = 0.01
FRAMES = {"panda": ("panda_link4", "panda_hand"), "ur5": ("forearm_link", "tool0")}
MARGIN = np.array([0.05, 0.05, 0.05, 0.2, 0.2, 0.2])
PARTIAL_ROTATION_MASKS = [
    np.array(bits, dtype=float) for bits in ([1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0],
                                             [1, 0, 1], [0, 1, 1])
]


def step_allowance(step):
    """The rows are first order in the step: the bounds hold to its second
    order (about half of |dq dt|^2 rad or m, measured on Panda and UR5)."""
    return float(np.dot(step, step)) + 1e-9


def relative(arm, q, frame_a, frame_b):
    pin.framesForwardKinematics(arm.pin_model, arm.pin_data, q)
    frames = arm.pin_data.oMf
    return frames[arm.pin_model.getFrameId(frame_a)].actInv(
        frames[arm.pin_model.getFrameId(frame_b)])


def rotation_vectors(rotation):
    """log3 and, away from the identity, the vector the other way round."""
    v = pin.log3(rotation)
    angle = np.linalg.norm(v)
    return [v, v * (1.0 - 2.0 * np.pi / angle)] if angle > 1e-6 else [v]


def bound_excess(placement, lower, upper, mask):
    """How far the masked axes lie outside the bounds with the better of the
    two rotation vectors (negative inside)."""
    best = np.inf
    for r in rotation_vectors(placement.rotation):
        pose = np.concatenate([placement.translation, r])
        best = min(best, np.maximum(lower - pose, pose - upper)[mask != 0].max())
    return best


def crossed_half_turn(before, after):
    # log3 turns round where the relative rotation passes pi.
    return np.linalg.norm(pin.log3(after.rotation) - pin.log3(before.rotation)) > np.pi


# --- The reported freeze: Panda link4 -> hand, rx bounded, the hand pulled away ------

FREEZE_START = np.array([-0.7808394577479798, 1.4320022599908728, 0.1928393218047133,
                         -0.9065437777069447, -0.4851348099890531, 1.9359769187602187,
                         2.5231442724010424])
FREEZE_LOWER = np.array([-0.0718881834083802, 0.4544088412481247, -0.018048182543903002,
                         -1.6802628784114437, -0.5209906317084336, -2.570110466940636])
FREEZE_UPPER = FREEZE_LOWER + 2.0 * np.array([0.05, 0.05, 0.05, 0.2, 0.2, 0.2])
FREEZE_MASK = np.array([0, 0, 0, 1.0, 0, 0])


def freeze_solver(panda, lower=FREEZE_LOWER, upper=FREEZE_UPPER):
    solver = k.KinematicsSolver(panda.model)
    solver.dt = DT
    hand = solver.add_frame_task("hand", "panda_hand")
    hand.set_target_pose(
        np.array([0.5683509982140764, -0.3719547885714226, 0.046398158191578734]),
        np.array([[0.11182086965568917, -0.09928971616703645, -0.9887556044710517],
                  [-0.9613897950050525, -0.26257717461432467, -0.08235829910641501],
                  [-0.25144732086381183, 0.9597889245219637, -0.12481772788904444]]))
    hand.weight = 5.0
    posture = solver.add_posture_task("posture")
    posture.priority = 1
    posture.set_target_configuration(np.array([2.3966952991259687, -0.7918904048346965,
                                               1.650880373059329, -0.8175434674026199,
                                               -1.20255933481154, 2.59607437482125,
                                               -2.0233839051368507]))
    solver.configure_relative_pose_constraint("panda_link4", "panda_hand", lower, upper,
                                              FREEZE_MASK)
    return solver


def freeze_rollout(panda, steps=60):
    solver, q = freeze_solver(panda), FREEZE_START.copy()
    path = [q.copy()]
    for step in range(steps):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, (step, result.status_message)
        q = q + DT * np.asarray(result.joint_velocities)
        path.append(q.copy())
    return path


def test_half_turn_with_one_bounded_axis_never_freezes():
    panda = shared_arm("panda")
    path = freeze_rollout(panda)
    placements = [relative(panda, q, "panda_link4", "panda_hand") for q in path]
    for i in range(1, len(path)):
        excess = bound_excess(placements[i], FREEZE_LOWER, FREEZE_UPPER, FREEZE_MASK)
        assert excess <= step_allowance(path[i] - path[i - 1]), f"step {i}: rx out by {excess:.3g}"
    crossings = [i for i in range(len(path) - 1)
                 if crossed_half_turn(placements[i], placements[i + 1])]
    assert crossings, "the rollout should carry the relative rotation through pi"
    # Past the half turn the hand keeps moving towards its target.
    after = crossings[0] + 1
    assert np.linalg.norm(path[-1] - path[after]) > 0.1


def test_velocity_is_continuous_across_the_half_turn():
    # Just before and just after the relative rotation passes pi the solve
    # sees nearly the same configuration: it answers nearly the same dq.
    panda = shared_arm("panda")
    path = freeze_rollout(panda, steps=20)
    placements = [relative(panda, q, "panda_link4", "panda_hand") for q in path]
    i = next(i for i in range(len(path) - 1)
             if crossed_half_turn(placements[i], placements[i + 1]))
    below, above = 0.0, 1.0
    for _ in range(40):
        middle = 0.5 * (below + above)
        q = path[i] + middle * (path[i + 1] - path[i])
        if crossed_half_turn(placements[i], relative(panda, q, "panda_link4", "panda_hand")):
            above = middle
        else:
            below = middle
    answers = []
    for s in (below, above):
        result = freeze_solver(panda).solve_velocity(path[i] + s * (path[i + 1] - path[i]))
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        answers.append(np.asarray(result.joint_velocities))
    assert np.linalg.norm(answers[1] - answers[0]) <= 1e-4 * np.linalg.norm(answers[0])


@pytest.mark.parametrize("free", ["open", "zero", "log3"])
def test_bounds_of_free_axes_have_no_say(free):
    # Past the half turn, with any bounds on the free axes, the same answer.
    panda = shared_arm("panda")
    q = freeze_rollout(panda, steps=14)[-1]
    placement = relative(panda, q, "panda_link4", "panda_hand")
    lower, upper = FREEZE_LOWER.copy(), FREEZE_UPPER.copy()
    free_axes = [0, 1, 2, 4, 5]
    if free == "open":
        lower[free_axes], upper[free_axes] = -np.inf, np.inf
    elif free == "zero":
        lower[free_axes], upper[free_axes] = 0.0, 0.0
    else:  # centred on log3, which lies on the far side of pi
        log = np.concatenate([placement.translation, pin.log3(placement.rotation)])
        lower[free_axes], upper[free_axes] = log[free_axes] - 0.01, log[free_axes] + 0.01
    reference = freeze_solver(panda).solve_velocity(q)
    result = freeze_solver(panda, lower, upper).solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    np.testing.assert_allclose(result.joint_velocities, reference.joint_velocities, atol=1e-9)


# --- Random rollouts near a half turn --------------------------------------------------


def random_scene(arm, frames, rng):
    """A start whose relative rotation is near a half turn, bounds around it
    (log3 at the start), a partial rotation mask and random targets."""
    while True:
        q = rng.uniform(arm.sample_lower, arm.sample_upper)
        start = relative(arm, q, *frames)
        if np.linalg.norm(pin.log3(start.rotation)) > 2.7:
            break
    centre = np.concatenate([start.translation, pin.log3(start.rotation)])
    rotation_mask = PARTIAL_ROTATION_MASKS[rng.integers(len(PARTIAL_ROTATION_MASKS))]
    mask = np.concatenate([rng.integers(0, 2, 3), rotation_mask]).astype(float)
    hand_target = arm.fk(rng.uniform(arm.sample_lower, arm.sample_upper))
    posture_target = rng.uniform(arm.sample_lower, arm.sample_upper)
    return q, centre - MARGIN, centre + MARGIN, mask, hand_target, posture_target


def velocity_rollout(arm, frames, seed, steps=100):
    """Faults of one rollout: INFEASIBLE inside the bounds, a SUCCESS that
    leaves them; and whether the relative rotation passed pi."""
    q, lower, upper, mask, hand_target, posture_target = random_scene(
        arm, frames, np.random.default_rng(seed))
    solver = k.KinematicsSolver(arm.model)
    solver.dt = DT
    hand = solver.add_frame_task("hand", arm.frame)
    hand.set_target_pose(hand_target[:3, 3], hand_target[:3, :3])
    hand.weight = 5.0
    posture = solver.add_posture_task("posture")
    posture.priority = 1
    posture.set_target_configuration(posture_target)
    solver.configure_relative_pose_constraint(*frames, lower, upper, mask)
    faults, crossed = [], False
    placement = relative(arm, q, *frames)
    for step in range(steps):
        inside = (bound_excess(placement, lower, upper, mask) <= -1e-9
                  and np.all(q >= arm.lower) and np.all(q <= arm.upper))
        result = solver.solve_velocity(q)
        if result.status != k.SolverStatus.SUCCESS:
            if inside:
                faults.append(f"seed {seed} step {step}: {result.status.name} inside the bounds")
            continue  # the configuration stays where it is
        step_motion = DT * np.asarray(result.joint_velocities)
        q = q + step_motion
        reached = relative(arm, q, *frames)
        excess = bound_excess(reached, lower, upper, mask)
        if excess > step_allowance(step_motion):
            faults.append(f"seed {seed} step {step}: SUCCESS left the bounds by {excess:.3g}")
        crossed |= crossed_half_turn(placement, reached)
        placement = reached
    return faults, crossed


@pytest.mark.parametrize("robot", ["panda", "ur5"])
def test_random_rollouts_near_a_half_turn(robot):
    arm = shared_arm(robot)
    faults, crossing = [], 0
    for seed in range(30):
        rollout_faults, crossed = velocity_rollout(arm, FRAMES[robot], seed)
        faults += rollout_faults
        crossing += crossed
    assert not faults, "; ".join(faults[:5])
    assert crossing >= 5, "too few rollouts pass a half turn to test it"


# --- The vector the other way round inside the bounds, log3 outside --------------------


def far_vector(arm, frames, q):
    v = pin.log3(relative(arm, q, *frames).rotation)
    return v * (1.0 - 2.0 * np.pi / np.linalg.norm(v))


def far_side_scene(arm, frames, rotation_mask, seed):
    """A configuration a little short of a half turn whose vector the other
    way round lies on the lower edge of the bounds on the masked axes,
    log3's bounded components far outside; the free axes' bounds sit on
    log3's. push: a unit joint direction that lowers the far vector's
    bounded components (out of the bounds)."""
    rng = np.random.default_rng(seed)
    while True:
        q = rng.uniform(arm.sample_lower, arm.sample_upper)
        placement = relative(arm, q, *frames)
        v = pin.log3(placement.rotation)
        angle = np.linalg.norm(v)
        if angle > np.pi - 0.1 and np.all(np.abs(v[rotation_mask != 0]) / angle > 0.3):
            break
    mask = np.concatenate([np.zeros(3), rotation_mask])
    log = np.concatenate([placement.translation, v])
    far = np.concatenate([placement.translation, far_vector(arm, frames, q)])
    lower = np.where(mask != 0, far - 1e-6, log - 0.2)
    upper = np.where(mask != 0, far + 0.3, log + 0.2)
    step = 1e-6
    gradient = np.array([
        (far_vector(arm, frames, q + step * e) - far[3:])[rotation_mask != 0].sum() / step
        for e in np.eye(len(q))
    ])
    return q, lower, upper, mask, -gradient / np.linalg.norm(gradient)


MASK_IDS = ["r" + "".join("xyz"[i] for i in np.flatnonzero(m)) for m in PARTIAL_ROTATION_MASKS]


def velocity_step_excess(arm, frames, q, lower, upper, mask, push):
    solver = k.KinematicsSolver(arm.model)
    solver.dt = DT
    solver.add_posture_task("push").set_target_velocity(push)
    solver.configure_relative_pose_constraint(*frames, lower, upper, mask)
    result = solver.solve_velocity(q)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    reached = relative(arm, q + DT * np.asarray(result.joint_velocities), *frames)
    return bound_excess(reached, lower, upper, mask)


def acceleration_rollout_excess(arm, frames, q, lower, upper, mask, push, steps=30):
    solver = k.AccelerationSolver(arm.model)
    solver.add_posture_task("push").set_target_configuration(q + 0.5 * push)
    reference = k.AccelerationTaskReference()
    reference.desired_acceleration = np.zeros(len(q))
    reference.proportional_gain, reference.derivative_gain = 100.0, 20.0
    solver.set_task_reference("push", reference)
    definition = k.RelativePoseConstraintDefinition()
    definition.frame_a, definition.frame_b = frames
    definition.lower_bounds, definition.upper_bounds = lower, upper
    definition.axis_mask = mask
    constraint = k.RelativePoseAccelerationConstraint()
    constraint.source_id = "wrist"
    constraint.definition = definition
    options = k.AccelerationSolveOptions()
    options.relative_pose_constraints = [constraint]
    dq, worst = np.zeros(len(q)), -np.inf
    for _ in range(steps):
        result = solver.solve(q, dq, DT, options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q, dq = np.asarray(result.q_solution), np.asarray(result.joint_velocities_next)
        worst = max(worst, bound_excess(relative(arm, q, *frames), lower, upper, mask))
    return worst


@pytest.mark.parametrize("solve", [velocity_step_excess, acceleration_rollout_excess],
                         ids=["velocity", "acceleration"])
@pytest.mark.parametrize("rotation_mask", PARTIAL_ROTATION_MASKS, ids=MASK_IDS)
def test_solvers_measure_the_vector_inside_the_bounds(rotation_mask, solve):
    # Pushed towards the far vector's lower edge, each solver keeps it.
    arm = shared_arm("panda")
    frames = FRAMES["panda"]
    for seed in range(3):
        worst = solve(arm, frames, *far_side_scene(arm, frames, rotation_mask, seed))
        assert worst <= 1e-4, f"seed {seed}: the bounds were left by {worst:.3g}"
