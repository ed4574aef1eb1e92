"""The prioritised velocity solve against independent oracles on random
stacks (see priority_oracle.py): every level of every stack at the optimum
that SciPy's LP or quadprog finds for it given what the solver reached on the
levels above, and statuses that follow feasibility. A larger sweep runs by
hand: bench/priority_oracle_sweep.py."""

import numpy as np
import pytest
import quadprog
from kivarno import _kivarno_impl as k
from support.priority_oracle import (
    certified_optimum,
    check,
    free_directions,
    largest_scale,
    least_residual,
    make_stack,
)


@pytest.mark.parametrize("seed", range(300))
def test_levels_match_the_oracle_without_damping(seed):
    stack = make_stack(seed, tolerance=1e-6)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"


@pytest.mark.parametrize("seed", range(300, 450))
def test_levels_match_the_oracle_where_undamped_at_the_default_threshold(seed):
    stack = make_stack(seed)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"


def test_a_short_side_at_a_crowded_vertex_is_mended():
    # From the larger sweep: the level's QP answer ends a box side short by
    # just more than its allowance, at a vertex where more sides meet than
    # the level has free directions. Mended with every side held alike, the
    # short one could not move, and the solve went to the weighted fallback.
    stack = make_stack(4878)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    assert not stack.result.weighted_fallback_used


@pytest.mark.parametrize("seed", [12403, 20427, 10409])
def test_an_optimum_far_along_the_null_directions_is_reached(seed):
    # From the larger sweep: no velocity box (or one hundreds wide) and rows
    # that pin the motion put the top level's optimum at joint speeds in the
    # hundreds or thousands, reached only through the level's null
    # directions, whose proximal passes then contract slowly (12403 ended
    # 2 % of its goal short after six passes).
    stack = make_stack(seed, tolerance=1e-6)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"


def test_a_level_whose_mend_would_break_a_row_keeps_off_the_weighted_fallback():
    # From the larger sweep: a Panda level held to a sliver by two rows of
    # size ~450 that meet the box at a vertex. The QP's answer keeps every
    # row within its allowance, but the mend that moves its short sides
    # inside breaks another, and the solve went to the weighted fallback.
    # The level must still reach its oracle with every row kept.
    stack = make_stack(31959, tolerance=1e-6)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    assert not stack.result.weighted_fallback_used


@pytest.mark.parametrize("seed, tolerance", [
    (218907, None), (99108, None), (185466, 1e-6), (195832, 1e-6), (15977, 1e-6), (52735, 1e-6)])
def test_a_side_aimed_inside_costs_its_level_no_visible_error(seed, tolerance):
    # From the larger sweep: the mend put a side it corrected a thousandth
    # of its allowance inside its bound, the QPs aimed a hundred-thousandth
    # inside. On the planar arm 218907 two rows that force motion meet at a
    # thin wedge, their multipliers ~3e4, and that 2.3e-7 cost the top level
    # 1.2e-5 of residual; on Talos the same margins, held by the levels
    # above, left a level up to 6e-4 of its size above its optimum (15977:
    # a scale 5e-6 short of the LP's).
    stack = make_stack(seed, tolerance=tolerance)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"


def test_a_closed_form_step_the_box_pulls_back_leaves_the_levels_above_alone():
    # From the larger sweep: Talos's third level took its closed-form step,
    # which left a joint 4.8e-6 rad/s past its velocity bound (within the
    # tolerance); the box pulled it back, and the top level, met exactly
    # before, was left 1.3e-6 off.
    stack = make_stack(149185)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    jacobian, goal = stack.levels[0][:2]
    assert np.linalg.norm(jacobian @ stack.result.joint_velocities - goal) < 1e-12


def test_a_null_direction_does_not_move_a_joint_by_its_rounding():
    # From the larger sweep: on Talos a level's only null direction moves the
    # floating base alone, and a bounded joint by 4e-16 of rounding; the
    # level's scale QP met that joint's bound by moving the base 8e13 far,
    # which left the top level 0.0024 off its reported scale.
    stack = make_stack(22360, tolerance=1e-6)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    assert np.linalg.norm(stack.result.joint_velocities) < 10.0


def test_joints_pulled_back_onto_their_bounds_keep_the_rows():
    # From the larger sweep: an answer resting a hair outside a velocity
    # bound (within the tolerance) was pulled back onto it after the solve,
    # and the row that joint carries with a weight of 2.9 ended 1.1e-6 of
    # its size beyond its bound, under SUCCESS.
    stack = make_stack(55217, tolerance=1e-6)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"


@pytest.mark.parametrize("seed, tolerance", [(31928, 1e-6), (30490, 1e-6), (32204, None)])
def test_a_scale_is_reported_as_the_mended_step_realises_it(seed, tolerance):
    # From the larger sweep: the mend of a scaled level's QP answer moved it
    # back along the scaled direction, and the scale reported was the QP's,
    # up to 5e-5 above the LP's largest (which the step itself realised).
    stack = make_stack(seed, tolerance=tolerance)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"


def test_a_mended_scaled_level_keeps_the_direction_of_its_goal():
    # From the larger sweep (UR5, default tolerance): a scaled level's QP
    # answer ended 6e-7 short of a velocity bound that its scaled direction
    # barely moves; the mend took a 4 mm/s step across its range to fix it,
    # and the level's motion left its goal's direction by 1.2e-3 (its scale
    # reported 6e-4 above the LP's). Mended along that direction, it keeps it.
    stack = make_stack(44068)
    J, g, _, _, first = stack.levels[1]
    held = stack.levels[0][0]
    dq = np.asarray(stack.result.joint_velocities)
    N = free_directions(held, len(dq))
    U, sv, _ = np.linalg.svd(J @ N, full_matrices=False)
    reach = U[:, sv > 1e-9 * sv[0]]
    goal, moved = reach.T @ g, reach.T @ (J @ dq)
    realised = goal @ moved / (goal @ goal)
    assert np.linalg.norm(moved - realised * goal) < 1e-6
    assert abs(realised - stack.result.task_scales[first]) < 1e-6
    assert abs(realised - largest_scale(J, g, dq, held, stack)) < 2e-5


@pytest.mark.parametrize("seed, tolerance", [(101959, None), (64435, 1e-6)])
def test_a_least_error_answer_left_outside_the_box_is_solved_again(seed, tolerance):
    # From the larger sweep (Talos): a least-error level's QP answer, in its
    # stretched null directions, ended four box sides 1.1-3 allowances short
    # and the mend could not bring it in; the solve went to the weighted
    # fallback. Solved again with the null directions priced higher, it holds.
    stack = make_stack(seed, tolerance=tolerance)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    assert not stack.result.weighted_fallback_used


def test_a_least_error_level_from_a_start_on_many_sides_is_solved():
    # From the larger sweep (Talos, velocity and acceleration limits on every
    # joint, no rows): the level's start keeps every side, many exactly, and
    # eiquadprog once called the least-error QP infeasible; the solve
    # answered INFEASIBLE to a feasible problem (the weighted fallback then
    # degraded the top level). The level must be solved from that start.
    stack = make_stack(100364)
    assert stack.result.status == k.SolverStatus.SUCCESS, stack.result.status_message
    assert not stack.result.weighted_fallback_used
    records, _ = check(stack)
    assert all(excess <= 1e-6 for level, kind, excess in records if level == 0)


@pytest.mark.parametrize("seed", [42206, 209601])
def test_a_lower_level_no_mend_brings_inside_the_rows_keeps_the_levels_above(seed):
    # From the larger sweep (Talos, no damping): a lower least-error level's
    # QP answer missed its rows at a nearly degenerate vertex and neither the
    # mend nor the dearer retry brought it in; the whole solve failed and the
    # weighted fallback left the top level short (6e-4 and 5e-5 against 0).
    # The level now keeps the point the levels above reached.
    stack = make_stack(seed, tolerance=1e-6)
    result = stack.result
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert not result.weighted_fallback_used
    records, _ = check(stack)
    assert all(excess <= 1e-6 for level, kind, excess in records if level == 0)
    dq = np.asarray(result.joint_velocities)
    assert np.all(dq >= stack.lower - 1e-9) and np.all(dq <= stack.upper + 1e-9)
    assert any(result.task_used_fallback)


@pytest.mark.parametrize("seed", [29539, 30749, 106639])
def test_the_oracle_counts_only_the_room_a_level_has(seed):
    # The oracle's own faults from the larger sweep: a direction a level sees
    # only at rounding level (7e-18, a joint none of its tasks moves) taken
    # as one it can move along 1e17 far (29539); rows widened to the final
    # step, which a lower level had moved within their allowance, giving the
    # top level room it never had (30749); an LP point 2.6e6 out that meets
    # the scaled target only to 0.7 % and so "reaches" 8 % more scale
    # (106639).
    stack = make_stack(seed, tolerance=1e-6)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"


@pytest.mark.parametrize("seed", range(40))
def test_rows_that_admit_nothing_are_infeasible(seed):
    stack = make_stack(seed, tolerance=1e-6, infeasible=True)
    assert stack.result.status == k.SolverStatus.INFEASIBLE, stack.result.status_message
    assert not stack.result.weighted_fallback_used
    np.testing.assert_array_equal(stack.result.joint_velocities, 0.0)


def test_the_oracle_certifies_the_exact_optimum_where_easing_buys_residual():
    # Two sides that meet in a sliver, 1e-6 w2 >= |w1|: eased by 1e-8,
    # quadprog's point reaches w2 = -0.01 and a residual no feasible point
    # has; the certificate holds the binding sides exactly and proves w = 0
    # optimal by its multipliers.
    A, r = np.eye(2), np.array([0.0, -10.0])
    rows, bounds = np.array([[1.0, 1e-6], [-1.0, 1e-6]]), np.zeros(2)
    eased = quadprog.solve_qp(np.eye(2), A.T @ r, rows.T, bounds - 1e-8, 0)[0]
    assert np.linalg.norm(A @ eased - r) < 10.0 - 1e-3
    exact = certified_optimum(A, r, rows, bounds, eased)
    np.testing.assert_allclose(exact, 0.0, atol=1e-12)


@pytest.mark.parametrize("seed", [25, 233, 487, 496, 1678, 2112])
def test_a_priced_top_level_matches_the_priced_programme(seed):
    # From the sweep at the default threshold: the top level's last share of
    # scale costs null motion out of proportion, and the solver keeps what
    # the priced programme keeps (where that is nothing, it falls back).
    stack = make_stack(seed)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    J, g, _, _, first = stack.levels[0]
    dq = np.asarray(stack.result.joint_velocities)
    best = largest_scale(J, g, dq, np.zeros((0, len(dq))), stack)
    kept = -1.0 if stack.result.task_used_fallback[first] else stack.result.task_scales[first]
    assert kept < best - 1e-5  # the price did act


@pytest.mark.parametrize("seed", [59, 211, 487, 495, 508])
def test_a_priced_least_error_top_level_matches_the_priced_programme(seed):
    # From the sweep at the default threshold: the top level's least error
    # leans on null motion to get round the box and rows, and that motion is
    # priced like a scaled level's; the solver keeps what the priced
    # programme keeps (211 and 487 fall back from SCALE first).
    stack = make_stack(seed)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    J, g, _, _, first = stack.levels[0]
    assert stack.result.task_modes_effective[first] == k.TaskSolveMode.MIN_ERROR
    dq = np.asarray(stack.result.joint_velocities)
    least, _ = least_residual(J, g, dq, np.eye(len(dq)), stack)
    assert np.linalg.norm(J @ dq - g) > least + 1e-6 * (1.0 + np.linalg.norm(g))  # the price acted


def test_a_scale_the_mend_takes_past_nothing_falls_back():
    # From the sweep at the default threshold (Panda): level 0 falls back,
    # and the mend of level 1's answer, meeting a box side the level's own
    # joint is tied to through level 0, moved that joint against its goal;
    # the level reported SCALE at scale 0 where no scale is feasible.
    stack = make_stack(23818)
    _, failures = check(stack)
    assert not failures, f"{stack.name}: {failures}"
    _, _, _, _, first = stack.levels[1]
    assert stack.result.task_used_fallback[first]
