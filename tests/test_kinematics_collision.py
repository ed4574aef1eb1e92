"""Collision avoidance of KinematicsSolver: rollouts on real meshes and on a
fixed obstacle, the rows against finite differences, pair selection, filters,
overrides, tuning presets, the inline setters and the debug read-out. Distances
are checked against pin + coal (collision_oracle)."""

import math

import numpy as np
import pinocchio as pin
import pytest
from support.collision_oracle import (
    OBSTACLE_ARM,
    PANDA_ARM_JOINTS,
    PinCollision,
    arm_solver,
    hooks,
    needs_hooks,
    panda_package_dirs,
    panda_path,
    rollout,
    row_min_distance,
)
from conftest import MIXED_JOINTS
from kivarno import _kivarno_impl as k

DT = 0.01
# The tool ball starts above the obstacle box; this target lies under it.
BELOW_OBSTACLE = np.array([0.45, 0.0, 0.0])
# A configuration with link3's cylinder inside the obstacle.
PENETRATING = np.array([0.1, 0.5, 0.4])


@pytest.fixture
def arm():
    model = k.RobotModel(OBSTACLE_ARM)
    model.update_configuration(np.zeros(3))
    return model


@pytest.fixture(scope="module")
def arm_oracle():
    return PinCollision(OBSTACLE_ARM)


def tool_task(solver, target=BELOW_OBSTACLE):
    task = solver.add_frame_task("tool", "tool", k.TaskType.FRAME_POSITION)
    task.set_target_position(target)
    return task


# --- Rollouts -------------------------------------------------------------------


@pytest.fixture(scope="module")
def panda_case():
    path = panda_path()
    return path, PinCollision(path, PANDA_ARM_JOINTS, hulls=True,
                              package_dirs=panda_package_dirs(path))


def panda_reach_into_base(path, constrained):
    """The hand pulled to a point next to the Panda's own base."""
    model = k.RobotModel(path, PANDA_ARM_JOINTS)
    q = np.array([0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8])
    model.update_configuration(q)
    solver = arm_solver(model)
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    hand.weight = 10.0
    hand.set_target_position(np.array([0.1, 0.0, 0.25]))
    solver.add_posture_task("posture").set_target_configuration(q)
    if constrained:
        solver.configure_collision_constraint(0.02, max_constraints=5)
    return model, solver, q


def test_panda_self_collision_rollout_keeps_every_pair_clear(panda_case):
    path, oracle = panda_case
    model, solver, q = panda_reach_into_base(path, constrained=True)
    pairs = solver.get_active_collision_pairs()
    assert len(pairs) == len(model.get_collision_pair_names())
    oracle.use_pairs(pairs)
    worst = []

    def check(step, q, result):
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        worst.append(oracle.min_distance(q))

    rollout(model, solver, q, 1000, check)
    assert min(worst) >= 0.02 - 1e-3
    # The constraint did work: some pair came to rest at its minimum.
    assert min(worst) <= 0.021
    # The meshes themselves (not their hulls) are at least as far apart.
    assert min(model.compute_collision_distances()) >= 0.02 - 1e-3


def test_row_distances_along_a_rollout_match_cold_queries(panda_case):
    """A pair's query starts where its last one ended: along the reach into
    the base, every row's distance is still coal's own cold query at the
    solve's configuration, run to convergence (pin places the hulls)."""
    path, oracle = panda_case
    model, solver, q = panda_reach_into_base(path, constrained=True)
    checked = 0
    for _ in range(300):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        rows = solver.get_last_collision_debug_list()
        exact = oracle.distances(q, [(pair.object_a, pair.object_b) for pair in rows])
        for pair in rows:
            assert pair.distance == pytest.approx(exact[(pair.object_a, pair.object_b)],
                                                  abs=1e-9), (pair.object_a, pair.object_b, q)
        checked += len(rows)
        q = model.integrate(q, result.joint_velocities, solver.dt)
        model.update_configuration(q)
    assert checked > 100, "hardly any rows: the rollout never came near the base"


@pytest.mark.parametrize("dt", [0.01, 0.05, 0.2])
def test_pairs_beyond_max_constraints_stay_clear(panda_case, dt):
    # One row for 83 pairs while the arm slides along its base: a pair
    # outranked when the rows were built may still be the one the step takes
    # inside (by centimetres at 50 ms); it gets a row of its own. At 200 ms
    # the rows' linearisation is far off: tightened rows, or a shorter step.
    path, oracle = panda_case
    model, solver, q = panda_reach_into_base(path, constrained=True)
    solver.dt = dt
    solver.configure_collision_constraint(0.02, max_constraints=1)
    oracle.use_pairs(solver.get_active_collision_pairs())
    worst, widened = [], 0

    def check(step, q, result):
        nonlocal widened
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        widened += len(solver.get_last_collision_debug_list()) > 1
        worst.append(oracle.min_distance(q))

    rollout(model, solver, q, 300, check)
    assert widened > 0
    assert min(worst) >= 0.02 - 1e-3


def test_panda_without_the_constraint_runs_into_itself(panda_case):
    path, _ = panda_case
    model, solver, q = panda_reach_into_base(path, constrained=False)
    collided = []

    def check(step, q, result):
        if step % 10 == 9:  # mesh queries are slow: a sample is enough
            collided.append(model.check_collision())

    rollout(model, solver, q, 300, check)
    assert any(collided)


@pytest.mark.parametrize("constrained", [True, False])
def test_fixed_obstacle_rollout(arm, arm_oracle, constrained):
    solver = arm_solver(arm)
    tool_task(solver)
    solver.add_posture_task("posture").set_target_configuration(np.zeros(3))
    if constrained:
        solver.configure_collision_constraint(0.02, max_constraints=8)
    pairs = [tuple(p) for p in arm.get_collision_pair_names()]
    worst = []
    rollout(arm, solver, np.zeros(3), 400,
            lambda step, q, r: worst.append(min(arm_oracle.distances(q, pairs).values())))
    if constrained:
        assert min(worst) >= 0.02 - 1e-3
    else:
        assert min(worst) < -0.05  # the tool goes through the box


# --- Rows -----------------------------------------------------------------------


def signed_distance(oracle, q, pair):
    oracle.place(q)
    return oracle.query(*pair)[0]


def point_jacobian(oracle, q, geometry_name, point):
    """Linear Jacobian (world axes) of a point fixed to a geometry's body."""
    joint = oracle.geometry.geometryObjects[oracle.index[geometry_name]].parentJoint
    if joint == 0:
        return np.zeros((3, oracle.model.nv))
    pin.computeJointJacobians(oracle.model, oracle.data, q)
    J = pin.getJointJacobian(oracle.model, oracle.data, joint, pin.LOCAL_WORLD_ALIGNED)
    r = point - oracle.data.oMi[joint].translation
    return J[:3] - pin.skew(r) @ J[3:]


@needs_hooks
@pytest.mark.parametrize("q", [PENETRATING, np.array([0.0, 0.9, 0.3]),
                               np.array([0.15, 0.2, 0.6]), np.array([0.3, 0.2, 1.1])])
def test_each_row_is_the_distance_rate(arm, arm_oracle, q):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, max_constraints=8)
    C, lower, upper, pairs, _ = hooks.build_collision_rows(solver, q, DT)
    assert C.shape == (len(pairs), arm.nv) == (8, 3)
    assert np.all(upper >= 1e5)
    rng = np.random.default_rng(7)
    for row, (a, b, distance) in zip(C, pairs, strict=True):
        arm_oracle.place(q)
        expected, point_a, point_b = arm_oracle.query(a, b)
        assert distance == pytest.approx(expected, abs=1e-12)
        # n^T (v_b - v_a) at the witness points, n from a to b.
        normal = (point_b - point_a) / expected
        rate_rows = normal @ (point_jacobian(arm_oracle, q, b, point_b)
                              - point_jacobian(arm_oracle, q, a, point_a))
        np.testing.assert_allclose(row, rate_rows, atol=1e-9, err_msg=f"{a}/{b}")
        if "link3_1" in (a, b):
            # The ball's distance is smooth: finite differences agree.
            h = 1e-6
            for _ in range(3):
                v = rng.normal(size=arm.nv)
                rate = (signed_distance(arm_oracle, q + h * v, (a, b))
                        - signed_distance(arm_oracle, q - h * v, (a, b))) / (2 * h)
                assert row @ v == pytest.approx(rate, rel=1e-5, abs=1e-7), (a, b)


@needs_hooks
def test_build_collision_rows_leaves_the_model_state(arm):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02)
    before = arm.get_current_configuration().copy()
    hooks.build_collision_rows(solver, PENETRATING, DT)
    np.testing.assert_array_equal(arm.get_current_configuration(), before)
    with pytest.raises(ValueError):
        hooks.build_collision_rows(solver, np.zeros(2), DT)
    with pytest.raises(ValueError):
        hooks.build_collision_rows(solver, np.zeros(3), 0.0)
    solver.clear_collision_constraint()
    C, lower, upper, pairs, _ = hooks.build_collision_rows(solver, PENETRATING, DT)
    assert C.shape == (0, arm.nv) and pairs == []


def expected_lower(distance, m, deadband=0.0, scale=0.2, speed=0.15):
    if distance >= m + deadband:
        return -(distance - m - deadband) / DT
    if distance >= m:
        return 0.0
    bound = scale * (m - distance) / DT
    return min(bound, speed) if distance >= 0.0 else bound


@needs_hooks
@pytest.mark.parametrize("min_distance,deadband,scale,speed", [
    (0.02, 0.0, 0.2, 0.15),     # defaults: one pair penetrating, the rest approaching
    (0.12, 0.0, 0.2, 0.15),     # pairs inside the minimum: capped recovery
    (0.12, 0.06, 0.5, 100.0),   # deadband holds; uncapped recovery
    (0.30, 0.0, 2.0, 0.15),
])
def test_row_bounds_follow_distance_and_settings(arm, min_distance, deadband, scale, speed):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(min_distance, max_constraints=8)
    solver.set_collision_repulsion_deadband(deadband)
    solver.set_collision_recovery_scale(scale)
    solver.set_collision_max_separation_speed_nonpenetrating(speed)
    _, lower, _, pairs, _ = hooks.build_collision_rows(solver, PENETRATING, DT)
    for bound, (_, _, distance) in zip(lower, pairs, strict=True):
        assert bound == pytest.approx(
            expected_lower(distance, min_distance, deadband, scale, speed), rel=1e-12, abs=1e-12)


@needs_hooks
def test_non_worsening_floor_keeps_what_a_pair_has(arm):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.3, max_constraints=1)
    solver.set_non_worsening_collision_floor_enabled(True)
    _, lower, _, pairs, _ = hooks.build_collision_rows(solver, PENETRATING, DT)
    # Every pair inside 0.3 m rests at its floor and keeps a row, budget or
    # not; each may not get closer, and the penetrating one is pushed out to
    # the structural floor at the separation speed at most (d < 0: uncapped).
    inside = [p for p in pairs if p[2] < 0.3]
    assert len(pairs) == len(inside) > 1
    for bound, (_, _, d) in zip(lower, pairs, strict=True):
        target = max(d, 0.005)
        expected = (target - d) / DT
        assert bound == pytest.approx(min(expected, 0.15) if d >= 0 else expected, abs=1e-9)


@needs_hooks
@pytest.mark.parametrize("budget", [1, 2, 3, 8])
def test_row_budget_picks_the_closest_pairs(arm, arm_oracle, budget):
    q = np.array([0.0, 0.9, 0.3])
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, max_constraints=budget)
    _, _, _, pairs, counters = hooks.build_collision_rows(solver, q, DT)
    everything = arm_oracle.distances(q, solver.get_active_collision_pairs())
    closest = sorted(everything.items(), key=lambda item: item[1])[:budget]
    assert [(a, b) for a, b, _ in pairs] == [pair for pair, _ in closest]
    # Pairs the nearer ones outrank are ruled out by their bounds, not queried.
    assert counters["pairs_considered"] == len(everything) == (
        counters["exact_distance_queries"] + counters["bound_culled_pairs"])
    assert counters["exact_distance_queries"] >= budget


@needs_hooks
@pytest.mark.parametrize("budget", [1, 4, 5, 12, 83])
@pytest.mark.parametrize("preset", [k.CollisionTuningMode.PRECISE, k.CollisionTuningMode.BALANCED])
def test_row_budget_on_the_panda_keeps_the_nearest_in_order(panda_case, budget, preset):
    # The Panda's 83 pairs, the arm folded over its base: the rows are the
    # budget's nearest pairs, nearest first, however many the pass reads in
    # order before the budget rules the rest out; from the fifth on they come
    # from one sort instead of a scan. BALANCED may drop those of them beyond
    # its candidate margin (5 cm past the minimum), never a nearer one.
    path, oracle = panda_case
    model = k.RobotModel(path, PANDA_ARM_JOINTS)
    q = np.array([0.0, 0.4, 0.0, -2.6, 0.0, 2.9, 0.8])
    solver = arm_solver(model)
    solver.configure_collision_constraint(0.02, max_constraints=budget)
    solver.set_collision_tuning_mode(preset)
    everything = oracle.distances(q, solver.get_active_collision_pairs())
    assert len(everything) == 83
    closest = sorted(everything.items(), key=lambda item: item[1])
    assert all(d >= 0.0 for _, d in closest), "the fixture must not penetrate"
    _, _, _, pairs, counters = hooks.build_collision_rows(solver, q, DT)
    rows = [(a, b) for a, b, _ in pairs]
    assert [d for _, _, d in pairs] == pytest.approx([everything[row] for row in rows], abs=1e-9)
    assert [d for _, _, d in pairs] == sorted(d for _, _, d in pairs)
    expected = [pair for pair, _ in closest[:budget]]
    if preset == k.CollisionTuningMode.BALANCED:
        expected = [pair for pair, d in closest[:budget] if d < 0.02 + 0.05]
        assert len(rows) <= budget
        rows = rows[:len(expected)]
    assert rows == expected
    assert counters["pairs_considered"] == 83
    assert counters["exact_distance_queries"] >= len(pairs)
    # Pairs the nearer ones outrank are ruled out by their bounds, not queried.
    if preset == k.CollisionTuningMode.PRECISE and budget < 83:
        assert counters["bound_culled_pairs"] > 0
        assert counters["exact_distance_queries"] + counters["bound_culled_pairs"] == 83


@needs_hooks
def test_penetrating_pairs_exceed_the_budget(arm, arm_oracle):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, max_constraints=1)
    q = np.array([0.0, 0.2, 0.6])  # link3's cylinder and ball both inside the box
    everything = arm_oracle.distances(q, solver.get_active_collision_pairs())
    penetrating = {pair for pair, d in everything.items() if d < 0}
    assert len(penetrating) >= 2
    _, _, _, pairs, _ = hooks.build_collision_rows(solver, q, DT)
    assert {(a, b) for a, b, _ in pairs} == penetrating


@needs_hooks
def test_proximity_gating(arm, arm_oracle):
    q = np.array([0.0, 0.9, 0.3])
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.05, max_constraints=8)
    assert solver.get_collision_constraint_activation_margin() == 0.0
    solver.set_collision_constraint_activation_multiplier(3.0)
    assert solver.get_collision_constraint_activation_margin() == 0.0  # gating still off
    solver.set_proximity_gated_collision_activation_enabled(True)
    assert solver.get_proximity_gated_collision_activation_enabled()
    assert solver.get_collision_constraint_activation_margin() == pytest.approx(0.15)
    _, _, _, pairs, _ = hooks.build_collision_rows(solver, q, DT)
    everything = arm_oracle.distances(q, solver.get_active_collision_pairs())
    assert {(a, b) for a, b, _ in pairs} == {p for p, d in everything.items() if d <= 0.15}
    assert 0 < len(pairs) < len(everything)
    solver.set_collision_constraint_activation_multiplier(-1.0)  # <= 0 disables
    assert len(hooks.build_collision_rows(solver, q, DT)[3]) == len(everything)


# --- Pair filters ----------------------------------------------------------------


@pytest.mark.parametrize("include,exclude,expected", [
    ([], [], None),
    ([("link3", "link10")], [], {("link3_0", "link10_0"), ("link3_1", "link10_0")}),
    # Whole names: "link1" is not "link10".
    ([("link1", "link3_1")], [], {("link1_0", "link3_1")}),
    ([("link3_1", "link1")], [], {("link1_0", "link3_1")}),
    ([], [("link10", "link3")], "all but link3/link10"),
    ([("link3", "link10")], [("link3_1", "link10_0")], {("link3_0", "link10_0")}),
])
def test_pair_filters_match_whole_names(arm, include, exclude, expected):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, include, exclude)
    every = {tuple(p) for p in arm.get_collision_pair_names()}
    if expected is None:
        expected = every
    elif expected == "all but link3/link10":
        expected = every - {("link3_0", "link10_0"), ("link3_1", "link10_0")}
    assert {tuple(p) for p in solver.get_active_collision_pairs()} == expected


def test_model_exclusions_reach_the_solver(arm):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02)
    arm.apply_collision_exclusions([("link3", "link10")])
    pairs = {tuple(p) for p in solver.get_active_collision_pairs()}
    assert ("link3_0", "link10_0") not in pairs and len(pairs) == 6
    solver.solve_velocity(np.zeros(3))  # the rows are built from the new list


@pytest.mark.parametrize("call", [
    lambda s: s.configure_collision_constraint(0.02, [("link3", "nope")]),
    lambda s: s.configure_collision_constraint(0.02, [], [("nope", "link3")]),
    lambda s: s.configure_collision_constraint(float("nan")),
    lambda s: s.configure_collision_constraint(-0.01),
    lambda s: s.configure_collision_constraint(0.02, max_constraints=0),
    lambda s: s.add_collision_constraint([("link3", "link1O")]),
])
def test_bad_collision_configuration_is_refused(arm, call):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.03)
    with pytest.raises(ValueError):
        call(solver)
    assert solver.get_collision_min_distance() == 0.03  # the old setting stands


def test_a_model_without_collision_geometry_refuses_the_constraint():
    solver = arm_solver(k.RobotModel(MIXED_JOINTS))
    with pytest.raises(ValueError, match="collision geometry"):
        solver.configure_collision_constraint(0.02)


def test_pair_lists_convert_like_the_interface_says(arm):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, [["link3", "link10"]])
    assert len(solver.get_active_collision_pairs()) == 2
    for bad in ([("link3", "link10", "link1")], "link3"):
        with pytest.raises(TypeError):
            solver.configure_collision_constraint(0.02, bad)


def test_add_collision_constraint_protects_every_named_pair(arm):
    solver = arm_solver(arm)
    tool_task(solver)
    solver.add_collision_constraint([("link3", "link10"), ("link2", "link10")])
    assert solver.get_collision_min_distance() == 0.05
    assert len(solver.get_active_collision_pairs()) == 3
    result = solver.solve_velocity(PENETRATING)
    assert len(solver.get_last_collision_debug_list()) == 3
    assert result.collision_pairs_considered == 3


def test_min_distance_setter_and_clear(arm):
    solver = arm_solver(arm)
    assert solver.get_collision_min_distance() == -1.0
    assert solver.set_collision_min_distance(0.1) is False
    assert solver.get_collision_min_distance() == -1.0
    solver.configure_collision_constraint(0.02)
    assert solver.set_collision_min_distance(0.1) is True
    assert solver.get_collision_min_distance() == 0.1
    solver.clear_collision_constraint()
    assert solver.get_collision_min_distance() == -1.0
    assert solver.get_active_collision_pairs() == []


# --- Per-pair overrides ----------------------------------------------------------


def pair_row_min_distance(solver, q, pair):
    """The minimum distance that the pair's row at q encodes (recovery scale
    0.2, separation speed not reached)."""
    _, lower, _, pairs, _ = hooks.build_collision_rows(solver, q, DT)
    for bound, (a, b, d) in zip(lower, pairs, strict=True):
        if (a, b) == pair:
            if bound <= 0.0:  # approach: lower = -(d - m) / dt
                return row_min_distance(bound, d, DT)
            return d + bound * DT / 0.2  # recovery: lower = 0.2 (m - d) / dt
    raise AssertionError(f"no row for {pair}")


@needs_hooks
def test_pair_override_pends_until_clear_then_latches(arm):
    pair = ("link3_1", "link10_0")  # tool ball to obstacle: 0.199 m at q = 0
    close = np.array([0.0, 0.45, 0.5])  # ball 0.04 m from the box
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, max_constraints=8)
    solver.set_collision_max_separation_speed_nonpenetrating(100.0)
    solver.set_collision_pair_min_distance("link10", "link3", 0.1)
    assert solver.get_collision_pair_min_distance_overrides() == [("link10|link3", 0.1)]
    # Pending while the pair is closer than 0.1: the global minimum applies.
    assert pair_row_min_distance(solver, close, pair) == pytest.approx(0.02)
    # Clear of 0.1 once: latched for good, also back at the close pose.
    assert pair_row_min_distance(solver, np.zeros(3), pair) == pytest.approx(0.1)
    assert pair_row_min_distance(solver, close, pair) == pytest.approx(0.1)
    # The other pairs keep the global minimum.
    assert pair_row_min_distance(solver, close, ("link2_0", "link10_0")) == pytest.approx(0.02)


@needs_hooks
def test_pair_override_without_waiting_and_its_removal(arm):
    pair = ("link3_1", "link10_0")
    close = np.array([0.0, 0.45, 0.5])
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, max_constraints=8)
    solver.set_collision_max_separation_speed_nonpenetrating(100.0)
    solver.set_collision_pair_min_distance("link3_1", "link10", 0.1, activate_when_clear=False)
    assert pair_row_min_distance(solver, close, pair) == pytest.approx(0.1)
    # Set again, the other way round: replaced, not added.
    solver.set_collision_pair_min_distance("link10", "link3_1", 0.08, False)
    assert solver.get_collision_pair_min_distance_overrides() == [("link10|link3_1", 0.08)]
    solver.clear_collision_pair_min_distance("link3_1", "link10")
    assert solver.get_collision_pair_min_distance_overrides() == []
    assert pair_row_min_distance(solver, close, pair) == pytest.approx(0.02)


def test_pair_override_refuses_bad_input(arm):
    solver = arm_solver(arm)
    with pytest.raises(ValueError, match="configure_collision_constraint"):
        solver.set_collision_pair_min_distance("link3", "link10", 0.1)
    solver.configure_collision_constraint(0.02)
    for args in (("link3", "nope", 0.1), ("link3", "link10", float("nan")),
                 ("link3", "link10", -0.1)):
        with pytest.raises(ValueError):
            solver.set_collision_pair_min_distance(*args)
    assert solver.get_collision_pair_min_distance_overrides() == []


# --- Tuning presets, cache and broadphase -----------------------------------------


PRESETS = [k.CollisionTuningMode.PRECISE, k.CollisionTuningMode.BALANCED,
           k.CollisionTuningMode.SPEED]


def obstacle_trajectory(model, mode, budget_off=True):
    solver = arm_solver(model)
    tool_task(solver)
    solver.add_posture_task("posture").set_target_configuration(np.zeros(3))
    solver.configure_collision_constraint(0.02, max_constraints=8)
    solver.set_collision_tuning_mode(mode)
    if budget_off:
        solver.set_collision_refinement_time_budget_us(0)
    states, counters = [], []

    def record(step, q, result):
        states.append(q.copy())
        counters.append((result.collision_pairs_considered,
                         result.collision_exact_distance_queries,
                         result.collision_sphere_culled_pairs,
                         result.collision_bound_culled_pairs,
                         result.collision_budget_exhausted))

    rollout(model, solver, np.zeros(3), 300, record)
    return np.array(states), counters


def test_presets_cull_only_what_cannot_matter(arm):
    precise, precise_counts = obstacle_trajectory(arm, k.CollisionTuningMode.PRECISE)
    # PRECISE has no broadphase: what it leaves unqueried its exact
    # certificates and the joint box rule out. The check at the step's end
    # may query some pairs again.
    assert all(c[1] + c[3] >= c[0] == 8 and c[2] == 0 for c in precise_counts)
    assert sum(c[1] for c in precise_counts) < 8 * len(precise_counts) / 2
    for mode in PRESETS[1:]:
        arm.update_configuration(np.zeros(3))
        states, counts = obstacle_trajectory(arm, mode)
        np.testing.assert_array_equal(states, precise)
        assert all(c[1] + c[2] + c[3] >= c[0] == 8 for c in counts)
        assert not any(c[4] for c in counts)


@pytest.mark.parametrize("mode,budget,broadphase", [
    (k.CollisionTuningMode.PRECISE, 0, False),
    (k.CollisionTuningMode.BALANCED, 0, True),
    (k.CollisionTuningMode.SPEED, 200, True),
])
def test_preset_settings(arm, mode, budget, broadphase):
    solver = arm_solver(arm)
    solver.set_collision_tuning_mode(k.CollisionTuningMode.SPEED)
    solver.set_collision_tuning_mode(mode)
    assert solver.get_collision_tuning_mode() == mode
    assert solver.get_collision_refinement_time_budget_us() == budget
    assert solver.sphere_broadphase_enabled() is broadphase
    solver.set_collision_tuning_mode(int(mode.value))  # an integer equal to a member converts


def test_a_new_solver_is_precise_and_deterministic(arm):
    solver = arm_solver(arm)
    assert solver.get_collision_tuning_mode() == k.CollisionTuningMode.PRECISE
    assert solver.get_collision_refinement_time_budget_us() == 0
    assert solver.sphere_broadphase_enabled() is False


@needs_hooks
@pytest.mark.parametrize("interval", [1, 3, 5])
def test_cache_refreshes_every_interval(arm, interval):
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, max_constraints=8)
    solver.enable_collision_pair_cache(True, interval, 0.03, 128)
    full = []
    q = np.array([0.0, 0.3, 0.3])
    for _ in range(12):
        q = q + 0.002
        counters = hooks.build_collision_rows(solver, q, DT)[4]
        full.append(counters["exact_distance_queries"] == 8)
    assert full == [step % interval == 0 for step in range(12)]


@pytest.mark.parametrize("args", [(True, 0), (True, 20, -0.1), (True, 20, float("nan")),
                                  (True, 20, 0.03, 0)])
def test_cache_refuses_bad_settings(arm, args):
    with pytest.raises(ValueError):
        arm_solver(arm).enable_collision_pair_cache(*args)


def test_cache_argument_conversion(arm):
    solver = arm_solver(arm)
    solver.enable_collision_pair_cache(True)
    with pytest.raises(TypeError):
        solver.enable_collision_pair_cache(True, 20, 0.03, 2**31)


def test_budget_setting_round_trips(arm):
    solver = arm_solver(arm)
    for budget in (150, 0, -5):
        solver.set_collision_refinement_time_budget_us(budget)
        assert solver.get_collision_refinement_time_budget_us() == budget


# --- Inline setters ----------------------------------------------------------------


@pytest.mark.parametrize("setter,getter", [
    ("set_collision_repulsion_deadband", "get_collision_repulsion_deadband"),
    ("set_collision_max_separation_speed_nonpenetrating",
     "get_collision_max_separation_speed_nonpenetrating"),
    ("set_collision_structural_floor", "get_collision_structural_floor"),
])
@pytest.mark.parametrize("value,stored", [
    (0.25, 0.25), (-0.3, 0.0), (-0.0, 0.0), (float("nan"), 0.0), (0.0, 0.0),
])
def test_non_negative_setters_clamp(arm, setter, getter, value, stored):
    solver = arm_solver(arm)
    getattr(solver, setter)(value)
    read = getattr(solver, getter)()
    assert read == stored and math.copysign(1.0, read) == 1.0


@pytest.mark.parametrize("value,stored", [
    (0.0, 0.01), (5.0, 2.0), (0.01, 0.01), (2.0, 2.0), (0.7, 0.7), (-3.0, 0.01),
])
def test_recovery_scale_clamps(arm, value, stored):
    solver = arm_solver(arm)
    solver.set_collision_recovery_scale(value)
    assert solver.get_collision_recovery_scale() == stored


def test_recovery_scale_keeps_nan(arm):
    solver = arm_solver(arm)
    solver.set_collision_recovery_scale(float("nan"))
    assert math.isnan(solver.get_collision_recovery_scale())


def test_inline_defaults_and_bool_conversion(arm):
    solver = arm_solver(arm)
    assert solver.get_collision_repulsion_deadband() == 0.0
    assert solver.get_collision_recovery_scale() == 0.2
    assert solver.get_non_worsening_collision_floor_enabled() is False
    assert solver.get_collision_structural_floor() == 0.005
    assert solver.get_collision_max_separation_speed_nonpenetrating() == 0.15
    with pytest.raises(TypeError):
        solver.set_non_worsening_collision_floor_enabled(1)
    solver.set_non_worsening_collision_floor_enabled(True)
    assert solver.get_non_worsening_collision_floor_enabled() is True


# --- Debugging ------------------------------------------------------------------------


def test_debug_reads_nothing_before_a_solve(arm):
    solver = arm_solver(arm)
    assert solver.get_last_collision_debug() is None
    assert solver.get_last_collision_debug_list() == []
    solver.configure_collision_constraint(0.02)
    assert solver.get_last_collision_debug() is None
    assert solver.get_last_collision_debug_list() == []


def test_debug_after_a_solve_equals_a_fresh_evaluation(arm, arm_oracle):
    solver = arm_solver(arm)
    tool_task(solver)
    solver.configure_collision_constraint(0.02, max_constraints=3)
    q = np.zeros(3)
    for _ in range(80):
        result = solver.solve_velocity(q)
        last = solver.get_last_collision_debug()
        rows = solver.get_last_collision_debug_list()
        fresh = solver.evaluate_collision_debug(q)
        assert last.distance == fresh.distance
        assert (last.object_a, last.object_b) == (fresh.object_a, fresh.object_b)
        # At most the budget: pairs the joint box keeps clear need no row.
        assert 1 <= len(rows) <= 3
        assert last.distance == min(row.distance for row in rows)
        arm_oracle.place(q)
        for row in rows:
            distance, point_a, point_b = arm_oracle.query(row.object_a, row.object_b)
            assert row.distance == pytest.approx(distance, abs=1e-12)
            np.testing.assert_allclose(row.point_a_world, point_a, atol=1e-9)
            np.testing.assert_allclose(row.point_b_world, point_b, atol=1e-9)
        q = arm.integrate(q, result.joint_velocities, DT)
    assert solver.evaluate_min_collision_distance(q) == pytest.approx(
        min(arm_oracle.distances(q, solver.get_active_collision_pairs()).values()), abs=1e-12)


def test_evaluations_leave_the_state_and_read_the_current_configuration(arm, arm_oracle):
    solver = arm_solver(arm)
    arm.update_configuration(PENETRATING)
    every = [tuple(p) for p in arm.get_collision_pair_names()]
    expected = min(arm_oracle.distances(PENETRATING, every).values())
    # Without a constraint the model's pairs are evaluated.
    assert solver.evaluate_min_collision_distance() == pytest.approx(expected, abs=1e-12)
    assert solver.evaluate_collision_debug().distance == pytest.approx(expected, abs=1e-12)
    assert solver.evaluate_min_collision_distance(np.zeros(3)) > 0.1
    np.testing.assert_array_equal(arm.get_current_configuration(), PENETRATING)
    assert solver.get_last_collision_debug() is None
    with pytest.raises(ValueError):
        solver.evaluate_min_collision_distance(np.array([0.0, np.nan, 0.0]))
    with pytest.raises(ValueError):
        solver.evaluate_collision_debug(np.zeros(4))


def test_post_step_distance_is_the_exact_minimum(arm):
    solver = arm_solver(arm)
    assert solver.evaluate_post_step_collision_distance(PENETRATING) is None
    solver.configure_collision_constraint(0.02)
    q = np.zeros(3)
    for _ in range(30):
        q = q + np.array([0.0, 0.02, 0.01])
        assert solver.evaluate_post_step_collision_distance(q) == \
            solver.evaluate_min_collision_distance(q)
    # Evaluations never touch the counters of position steps.
    assert solver.get_last_post_step_collision_exact_distance_queries() == 0
    assert solver.get_last_post_step_collision_motion_bound_culled_pairs() == 0


def test_collision_debug_info_is_a_read_only_copy(arm):
    solver = arm_solver(arm)
    info = solver.evaluate_collision_debug(PENETRATING)
    with pytest.raises(TypeError):
        k.CollisionDebugInfo()
    point = info.point_a_world
    point[:] = 99.0
    assert not np.allclose(info.point_a_world, 99.0)
    for name in ("object_a", "object_b", "point_a_world", "point_b_world", "distance"):
        with pytest.raises(AttributeError):
            setattr(info, name, getattr(info, name))


def test_clearing_the_constraint_empties_the_debug_list(arm):
    solver = arm_solver(arm)
    tool_task(solver)
    solver.configure_collision_constraint(0.02)
    solver.solve_velocity(np.zeros(3))
    assert len(solver.get_last_collision_debug_list()) == 1
    solver.clear_collision_constraint()
    solver.solve_velocity(np.zeros(3))
    assert solver.get_last_collision_debug() is None
    assert solver.get_last_collision_debug_list() == []


@needs_hooks
@pytest.mark.parametrize("change,rescans", [
    (lambda s: s.set_non_worsening_collision_floor_enabled(False), False),  # already off
    (lambda s: s.set_non_worsening_collision_floor_enabled(True), True),
    (lambda s: s.set_collision_structural_floor(0.005), False),  # already 0.005
    (lambda s: s.set_collision_structural_floor(0.01), True),
    (lambda s: s.set_collision_structural_floor(-1.0), True),  # stores 0.0: a change
    (lambda s: s.set_collision_recovery_scale(0.5), False),
    (lambda s: s.set_collision_repulsion_deadband(0.0), False),
])
def test_floor_changes_drop_the_cached_certificates(arm, change, rescans):
    # With the cache on, certificates spare exact queries until they are
    # dropped: only an effective change of a floor setting does that.
    solver = arm_solver(arm)
    solver.configure_collision_constraint(0.02, max_constraints=8)
    solver.enable_collision_pair_cache(True, 1000, 0.03, 128)
    q = np.array([0.0, 0.3, 0.3])
    assert hooks.build_collision_rows(solver, q, DT)[4]["exact_distance_queries"] == 8
    assert hooks.build_collision_rows(solver, q, DT)[4]["exact_distance_queries"] < 8
    change(solver)
    full = hooks.build_collision_rows(solver, q, DT)[4]["exact_distance_queries"] == 8
    assert full is rescans
