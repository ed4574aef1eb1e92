"""The collision check at the end of a velocity step: a SUCCESS step keeps
every pair at or above its minimum distance less the check's 0.1 mm slack at
the configuration the caller integrates to (a pair that starts inside its
minimum at least where it started, less the slack); otherwise the step says
COLLISION_VIOLATED. The check's own queries count in the result. Distances
by pin + coal (collision_oracle), meshes as their convex hulls as the solver
takes them."""

import numpy as np
import pinocchio as pin
import pytest
from conftest import MODELS
from support.collision_oracle import (
    OBSTACLE_ARM,
    PANDA_ARM_JOINTS,
    PinCollision,
    hooks,
    needs_hooks,
    panda_package_dirs,
    panda_path,
)
from kivarno import _kivarno_impl as k

MIN_DISTANCE = 0.02
SLACK = 1e-4
# coal's distances through pin and through the solver agree far closer.
QUERY_TOLERANCE = 1e-9
PRESETS = [
    k.CollisionTuningMode.PRECISE,
    k.CollisionTuningMode.BALANCED,
    k.CollisionTuningMode.SPEED,
]

# Panda scenes that drive the arm into itself: the hand pulled next to the
# base, against a posture task holding the start.
SCENES = {
    # All joints, the fingers too.
    "hand_to_base": (
        None,
        [0.0, 0.3, 0.0, -1.8, 0.0, 2.6, 0.78, 0.02, 0.02],
        [0.05, 0.0, 0.05],
        5.0,
    ),
    # The arm's seven joints.
    "reach_into_base": (
        PANDA_ARM_JOINTS,
        [0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8],
        [0.1, 0.0, 0.25],
        10.0,
    ),
}


@pytest.fixture(scope="module")
def panda_scenes():
    """Per scene the model (loading the meshes is the slow part, so the
    cases share it: each solve sets its configuration) and the oracle."""
    path = panda_path()
    return {
        name: (
            k.RobotModel(path, joints) if joints else k.RobotModel(path),
            PinCollision(path, joints, hulls=True, package_dirs=panda_package_dirs(path)),
        )
        for name, (joints, *_) in SCENES.items()
    }


def panda_scene(model, scene, dt, max_constraints, preset):
    _, q, target, weight = SCENES[scene]
    q = np.array(q)
    solver = k.KinematicsSolver(model)
    solver.dt = dt
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    hand.weight = weight
    hand.set_target_position(np.array(target))
    solver.add_posture_task("posture").set_target_configuration(q)
    solver.configure_collision_constraint(MIN_DISTANCE, [], [], True, max_constraints)
    solver.set_collision_tuning_mode(preset)
    return solver, q


def steps(solver, oracle, q, count):
    """(start, result, end) of each step; the caller's own integration."""
    for _ in range(count):
        result = solver.solve_velocity(q)
        end = q
        if result.status == k.SolverStatus.SUCCESS:
            end = pin.integrate(oracle.model, q, np.asarray(result.joint_velocities) * solver.dt)
        yield q, result, end
        q = end


@pytest.mark.parametrize("preset", PRESETS, ids=lambda p: p.name)
@pytest.mark.parametrize("max_constraints", [1, 5])
@pytest.mark.parametrize("dt", [0.01, 0.05, 0.2])
@pytest.mark.parametrize("scene", sorted(SCENES))
def test_success_steps_keep_every_pair_at_its_minimum(
    panda_scenes, scene, dt, max_constraints, preset
):
    model, oracle = panda_scenes[scene]
    solver, q = panda_scene(model, scene, dt, max_constraints, preset)
    oracle.use_pairs(solver.get_active_collision_pairs())
    assert oracle.min_distance(q) > MIN_DISTANCE
    reached = []
    for step, (_, result, end) in enumerate(steps(solver, oracle, q, 300)):
        if result.status != k.SolverStatus.SUCCESS:
            assert result.status == k.SolverStatus.COLLISION_VIOLATED, result.status_message
            assert not np.any(result.joint_velocities)
            continue
        reached.append(oracle.min_distance(end))
        assert reached[-1] >= MIN_DISTANCE - SLACK - QUERY_TOLERANCE, (
            f"step {step} ends {1e3 * (MIN_DISTANCE - reached[-1]):.4f} mm inside"
        )
    # The rows did work: some pair came to rest on its minimum.
    assert min(reached) <= MIN_DISTANCE + 1e-3


@pytest.mark.parametrize("max_constraints", [1, 8])
@pytest.mark.parametrize("dt", [0.01, 0.05, 0.2])
def test_a_pair_inside_its_minimum_ends_no_deeper(dt, max_constraints):
    # The obstacle arm starts with link3 inside the box while its tool is
    # pulled under it: pairs recover, or at least keep what they have.
    oracle = PinCollision(OBSTACLE_ARM)
    model = k.RobotModel(OBSTACLE_ARM)
    q = np.array([0.1, 0.5, 0.4])
    model.update_configuration(q)
    solver = k.KinematicsSolver(model)
    solver.dt = dt
    solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION).set_target_position(
        np.array([0.45, 0.0, 0.0])
    )
    solver.configure_collision_constraint(MIN_DISTANCE, max_constraints=max_constraints)
    pairs = [tuple(p) for p in solver.get_active_collision_pairs()]
    assert min(oracle.distances(q, pairs).values()) < 0.0
    successes = 0
    for step, (start, result, end) in enumerate(steps(solver, oracle, q, 300)):
        if result.status != k.SolverStatus.SUCCESS:
            continue
        successes += 1
        before, after = oracle.distances(start, pairs), oracle.distances(end, pairs)
        for pair in pairs:
            floor = min(before[pair], MIN_DISTANCE) - SLACK - QUERY_TOLERANCE
            assert after[pair] >= floor, (step, pair, before[pair], after[pair])
    assert successes > 50


def counted_queries(q, dt, tool_target):
    """Exact queries of a solve's rows alone (the test hook, on a fresh
    solver) and of the whole solve (on a second fresh one)."""

    def solver():
        model = k.RobotModel(OBSTACLE_ARM)
        model.update_configuration(q)
        s = k.KinematicsSolver(model)
        s.dt = dt
        s.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION).set_target_position(tool_target)
        # A row for every pair: the rows query each one exactly.
        s.configure_collision_constraint(MIN_DISTANCE, max_constraints=8)
        return s

    rows = hooks.build_collision_rows(solver(), q, dt)[4]["exact_distance_queries"]
    # Without the joint box the rows cull as the hook does.
    result = solver().solve_velocity(q, apply_limits=False)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    return rows, result.collision_exact_distance_queries


@needs_hooks
def test_the_checks_queries_count_with_the_solve():
    # link3 rests 6 mm beyond its minimum above the box while the tool is
    # pulled under it: the check at the step's end cannot clear the pair by
    # bounds and queries it there.
    q = np.array([0.0, 0.0, 0.7])
    rows, total = counted_queries(q, 0.05, np.array([0.45, 0.0, 0.0]))
    assert rows == 8
    assert total > rows
    # A tool held where it is moves nothing: the check needs no query.
    oracle = PinCollision(OBSTACLE_ARM)
    pin.framesForwardKinematics(oracle.model, oracle.data, q)
    here = oracle.data.oMf[oracle.model.getFrameId("tool")].translation.copy()
    rows, total = counted_queries(q, 0.05, here)
    assert total == rows == 8


SLIDING_BLOCKS = str(MODELS / "sliding_blocks.urdf")
TELESCOPE_ARM = str(MODELS / "telescope_arm.urdf")


def lever_cases():
    """Robots whose pairs a step's joint motion moves through revolute
    joints on a branching tree (the Panda with its fingers, which slide),
    revolute joints alone (the obstacle arm), sliding ones alone, and a
    swing whose arm a slide lengthens (the telescope arm)."""
    path = panda_path()
    return {
        "panda": (path, PinCollision(path, hulls=True, package_dirs=panda_package_dirs(path))),
        "obstacle_arm": (OBSTACLE_ARM, PinCollision(OBSTACLE_ARM)),
        "sliding_blocks": (SLIDING_BLOCKS, PinCollision(SLIDING_BLOCKS)),
        "telescope_arm": (TELESCOPE_ARM, PinCollision(TELESCOPE_ARM)),
    }


@needs_hooks
@pytest.mark.parametrize(
    "robot, unlevered",
    [("panda", 0), ("obstacle_arm", 0), ("sliding_blocks", 0),
     # Base and tool: the swing and the tilt turn the tool with the slide
     # between them, which lengthens their levers without a bound.
     ("telescope_arm", 1)],
)
def test_pair_levers_bound_what_a_joint_motion_takes_off_a_pair(robot, unlevered):
    # The check at a step's end clears a pair on its levers alone, nothing
    # placed: a straight joint motion delta takes at most levers . |delta|
    # off the pair's distance, from anywhere (separated pairs: coal's
    # penetration depth on curved shapes is not exact enough to hold it to).
    path, oracle = lever_cases()[robot]
    levers = hooks.pair_levers(k.RobotModel(path))
    pairs = [(a, b) for a, b, _ in levers]
    levered = [(a, b, lever) for a, b, lever in levers if lever is not None]
    assert len(levers) - len(levered) == unlevered
    rng = np.random.default_rng(11)
    closest, checked = 0.0, 0
    for _ in range(12):
        q = pin.randomConfiguration(oracle.model)
        start = oracle.distances(q, pairs)
        for scale in (1e-3, 3e-2, 0.3):
            delta = scale * rng.standard_normal(oracle.model.nv)
            end = oracle.distances(pin.integrate(oracle.model, q, delta), pairs)
            for a, b, lever in levered:
                if start[(a, b)] <= 0.0 or end[(a, b)] <= 0.0:
                    continue
                bound = lever @ np.abs(delta)
                taken = start[(a, b)] - end[(a, b)]
                assert taken <= bound + 1e-12, (a, b, q, delta, taken, bound)
                closest = max(closest, taken / bound)
                checked += 1
    assert checked > 12 * 3 * len(levered) / 2, "most cases penetrate"
    # Not a bound so loose that it never clears a pair.
    assert closest > 0.3
