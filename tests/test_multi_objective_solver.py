"""computeMultiObjectiveVelocitySolutionEigen: validation, single-objective shortcut,
priority loop, result contents."""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.velocity_qp_reference import (
    box_and_general_rows,
    damped_pseudo_inverse,
    lexicographic_least_squares,
    null_space_projector,
    prioritised_solve,
)

solve = k.computeMultiObjectiveVelocitySolutionEigen
Status = k.SolverStatus
SCALE = k.TaskSolveMode.SCALE
MIN_ERROR = k.TaskSolveMode.MIN_ERROR

TOL = 1e-6


def loose_box(n, bound=1e6):
    return np.eye(n), np.full(n, -bound), np.full(n, bound)


def assert_whole_microseconds(result):
    microseconds = result.computation_time_ms * 1000.0
    assert microseconds >= 0.0
    assert abs(microseconds - round(microseconds)) < 1e-6


# --- entry function ---------------------------------------------------------------------------

def test_docstring_and_defaults():
    doc = solve.__doc__
    # nanobind puts the signature and a blank line before the docstring.
    assert doc.split("SolverResult\n\n", 1)[1] == (
        "\n          Full multi-task velocity IK using Eigen types. Preferred API.\n          ")
    for default in ("solver_tolerance: float = 1e-06", "solver_tight_tolerance: float = 1e-10",
                    "max_iters: int = 20", "norm_threshold: float = 10000000000.0",
                    "max_zero_scale_iters: int = 2", "sr_tolerance: float = 1e-06",
                    "sr_damping: float = 0.1"):
        assert default in doc


@pytest.mark.parametrize("keyword, value", [
    ("max_iters", -1),
    ("max_iters", 2**32),
    ("max_iters", 1.5),
    ("max_zero_scale_iters", 2**32),
    ("max_zero_scale_iters", -1),
])
def test_out_of_range_counters_are_rejected_by_conversion(keyword, value):
    C, lo, up = loose_box(2)
    with pytest.raises(TypeError):
        solve([np.ones(2)], [np.eye(2)], C, lo, up, **{keyword: value})


def test_inputs_of_other_dtype_order_and_sequence_type_are_converted():
    C, lo, up = loose_box(2)
    result = solve((np.array([1, 2]),), (np.asfortranarray(np.eye(2, dtype=np.int64)),),
                   C.astype(np.float32), lo, up, max_iters=np.uint8(5))
    assert result.status == Status.SUCCESS
    assert result.solution == pytest.approx([1.0, 2.0])


# --- validation -------------------------------------------------------------------------------

def _valid(n=2, r=2):
    return dict(goals=[np.ones(2)], jacobians=[np.eye(2)[:, :n] if n <= 2 else np.ones((2, n))],
                C=np.eye(r, n), lower_limits=-np.ones(r), upper_limits=np.ones(r))


def _with(**changes):
    args = _valid()
    args.update(changes)
    return args


NAN_C = np.eye(2)
NAN_C = np.where(np.eye(2) == 1, NAN_C, 0.0)
NAN_C[0, 1] = np.nan

VALIDATION_CASES = [
    # id, arguments, status, message, solution length
    ("goals/jacobians counts differ", _with(goals=[np.ones(2), np.ones(2)]),
     Status.SHAPE_MISMATCH, "goals/jacobians size mismatch in Eigen input", 0),
    ("count mismatch wins over empty C",
     _with(goals=[np.ones(2), np.ones(2)], C=np.zeros((0, 0)),
           lower_limits=np.zeros(0), upper_limits=np.zeros(0)),
     Status.SHAPE_MISMATCH, "goals/jacobians size mismatch in Eigen input", 0),
    ("C without rows", _with(C=np.zeros((0, 2)), lower_limits=np.zeros(0), upper_limits=np.zeros(0)),
     Status.EMPTY_PROBLEM, "empty constraint matrix", 0),
    ("C without columns", _with(C=np.zeros((2, 0))),
     Status.EMPTY_PROBLEM, "empty constraint matrix", 0),
    ("no objectives", _with(goals=[], jacobians=[]),
     Status.EMPTY_PROBLEM, "no objectives provided", 0),
    ("no objectives and C without rows",
     _with(goals=[], jacobians=[], C=np.zeros((0, 2)), lower_limits=np.zeros(0), upper_limits=np.zeros(0)),
     Status.EMPTY_PROBLEM, "empty constraint matrix", 0),
    ("lower one short", _with(lower_limits=-np.ones(1)),
     Status.CONSTRAINT_BOUNDS_MISMATCH, "constraint rows must match lower/upper bounds", 0),
    ("upper one long", _with(upper_limits=np.ones(3)),
     Status.CONSTRAINT_BOUNDS_MISMATCH, "constraint rows must match lower/upper bounds", 0),
    ("bounds checked before objectives", _with(goals=[], jacobians=[], lower_limits=-np.ones(1)),
     Status.CONSTRAINT_BOUNDS_MISMATCH, "constraint rows must match lower/upper bounds", 0),
    ("NaN in C", _with(C=NAN_C),
     Status.NON_FINITE_INPUT, "constraints and bounds must contain only finite values", 2),
    ("NaN in upper", _with(upper_limits=np.array([1.0, np.nan])),
     Status.NON_FINITE_INPUT, "constraints and bounds must contain only finite values", 2),
    ("infinite lower", _with(lower_limits=np.array([-np.inf, -1.0])),
     Status.NON_FINITE_INPUT, "constraints and bounds must contain only finite values", 2),
    ("non-finite before crossed bounds",
     _with(lower_limits=np.array([5.0, np.nan])),
     Status.NON_FINITE_INPUT, "constraints and bounds must contain only finite values", 2),
    ("lower above upper", _with(lower_limits=np.array([-1.0, 1.0 + 1e-12])),
     Status.INVALID_INPUT, "constraint lower bounds must not exceed upper bounds", 0),
    ("crossed bounds before objective shapes",
     _with(lower_limits=np.array([2.0, -1.0]), jacobians=[np.eye(3)]),
     Status.INVALID_INPUT, "constraint lower bounds must not exceed upper bounds", 0),
    ("Jacobian with n + 1 columns", _with(jacobians=[np.ones((2, 3))]),
     Status.SHAPE_MISMATCH, "objective Jacobian dimension mismatch", 0),
    ("goal longer than Jacobian rows", _with(goals=[np.ones(3)]),
     Status.SHAPE_MISMATCH, "objective Jacobian dimension mismatch", 0),
    ("infinite goal", _with(goals=[np.array([np.inf, 0.0])]),
     Status.NON_FINITE_INPUT, "objective matrices and vectors must be finite", 2),
    ("NaN Jacobian", _with(jacobians=[np.array([[1.0, np.nan], [0.0, 1.0]])]),
     Status.NON_FINITE_INPUT, "objective matrices and vectors must be finite", 2),
    ("earlier non-finite objective wins over later shape error",
     _with(goals=[np.array([np.inf, 0.0]), np.ones(2)], jacobians=[np.eye(2), np.ones((2, 3))]),
     Status.NON_FINITE_INPUT, "objective matrices and vectors must be finite", 2),
    ("earlier shape error wins over later non-finite objective",
     _with(goals=[np.ones(2), np.array([np.nan, 0.0])], jacobians=[np.ones((2, 3)), np.eye(2)]),
     Status.SHAPE_MISMATCH, "objective Jacobian dimension mismatch", 0),
    # A NaN tolerance would make every bound test pass: x = g = (3, 3) far
    # outside the unit box would come back as SUCCESS.
    ("NaN tolerance", _with(goals=[np.array([3.0, 3.0])], solver_tolerance=np.nan),
     Status.INVALID_INPUT, "solver tolerance must not be NaN", 0),
    ("NaN tolerance after the input checks", _with(goals=[np.ones(3)], solver_tolerance=np.nan),
     Status.SHAPE_MISMATCH, "objective Jacobian dimension mismatch", 0),
]


@pytest.mark.parametrize("args, status, message, solution_length",
                         [case[1:] for case in VALIDATION_CASES],
                         ids=[case[0] for case in VALIDATION_CASES])
def test_validation(args, status, message, solution_length):
    result = solve(**args)
    assert (result.status, result.status_message) == (status, message)
    assert result.solution == [0.0] * solution_length
    assert result.iterations == 0
    assert result.final_error == 0.0
    assert result.condition_number == 1.0
    assert result.task_scales == [] and result.task_errors == []
    assert result.task_modes_effective == [] and result.task_used_fallback == []
    assert_whole_microseconds(result)


def test_equal_bounds_and_rowless_objective_are_valid():
    result = solve([np.zeros(0), np.array([0.5])], [np.zeros((0, 2)), np.array([[1.0, 0.0]])],
                   np.eye(2), np.array([-1.0, 0.0]), np.array([1.0, 0.0]))
    assert result.status == Status.SUCCESS
    assert result.solution == pytest.approx([0.5, 0.0])


# --- single-objective shortcut ----------------------------------------------------------------

def test_shortcut_result_fields():
    rng = np.random.default_rng(3)
    J = rng.standard_normal((3, 5))
    g = rng.standard_normal(3)
    C, lo, up = loose_box(5)
    result = solve([g], [J], C, lo, up)
    D, condition = damped_pseudo_inverse(J, 1e-6, 0.1)
    assert result.status == Status.SUCCESS and result.status_message == ""
    assert result.iterations == 1
    assert result.final_error == 0.0
    assert result.task_scales == [1.0]
    assert result.task_modes_effective == [SCALE]
    assert result.task_used_fallback == [False]
    np.testing.assert_allclose(result.solution, D @ g, rtol=1e-10)
    assert result.condition_number == pytest.approx(condition)
    assert_whole_microseconds(result)


@pytest.mark.parametrize("seed", range(5))
def test_well_conditioned_single_objective_matches_lstsq(seed):
    rng = np.random.default_rng(seed)
    m, n = 3, 7
    J = rng.standard_normal((m, n))
    g = rng.standard_normal(m)
    C, lo, up = box_and_general_rows(n, 3, rng, box=100.0, general=100.0)
    result = solve([g], [J], C, lo, up)
    assert result.status == Status.SUCCESS
    np.testing.assert_allclose(result.solution, np.linalg.lstsq(J, g, rcond=None)[0],
                               rtol=1e-9, atol=1e-11)


def test_answer_within_tolerance_of_a_bound_is_accepted():
    # x = g lands 0.5 * tol above the upper bound: still the shortcut's answer.
    g = np.array([1.0 + 0.5 * TOL, 0.3])
    result = solve([g], [np.eye(2)], np.eye(2), -np.ones(2), np.ones(2))
    assert result.task_scales == [1.0]
    assert result.solution == pytest.approx(g.tolist(), abs=1e-15)


def test_answer_beyond_tolerance_goes_to_the_priority_loop():
    # The shortcut answer x = g breaks the first row; the loop scales the
    # objective so that row lands on its bound.
    result = solve([np.array([3.0, 1.0])], [np.eye(2)], np.array([[1.0, 0.0]]),
                   np.array([-2.0]), np.array([2.0]))
    assert result.status == Status.SUCCESS
    assert result.task_scales == [pytest.approx(2.0 / 3.0)]
    assert result.solution == pytest.approx([2.0, 2.0 / 3.0])
    assert result.iterations == 1
    assert result.task_errors == [pytest.approx(np.linalg.norm([1.0, 1.0 / 3.0]))]


# --- priority loop ----------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(4))
def test_two_objectives_with_loose_bounds(seed):
    rng = np.random.default_rng(seed)
    n = 6
    J0, J1 = rng.standard_normal((2, n)), rng.standard_normal((3, n))
    g0, g1 = rng.standard_normal(2), rng.standard_normal(3)
    C, lo, up = box_and_general_rows(n, 2, rng, box=1e3, general=1e3)

    result = solve([g0, g1], [J0, J1], C, lo, up)

    D0, _ = damped_pseudo_inverse(J0, 1e-6, 0.1)
    P1 = null_space_projector(J0)
    P1[np.abs(P1) < 1e-10] = 0.0
    D1, _ = damped_pseudo_inverse(J1 @ P1, 1e-6, 0.1)
    x0 = D0 @ g0
    expected = x0 + D1 @ (g1 - J1 @ x0)

    assert result.status == Status.SUCCESS
    assert result.task_scales == [1.0, 1.0]
    assert result.task_modes_effective == [SCALE, SCALE]
    assert result.task_used_fallback == [False, False]
    assert result.iterations == 2
    np.testing.assert_allclose(result.solution, expected, rtol=1e-8, atol=1e-10)
    # The first objective is met exactly, the second as well as its null space allows.
    np.testing.assert_allclose(J0 @ result.solution, g0, atol=1e-9)
    np.testing.assert_allclose(result.task_errors, [np.linalg.norm(J @ result.solution - g)
                                                    for J, g in ((J0, g0), (J1, g1))],
                               rtol=1e-9, atol=1e-12)


def test_three_levels_match_the_least_squares_hierarchy():
    rng = np.random.default_rng(17)
    n = 8
    Js = [rng.standard_normal((2, n)), rng.standard_normal((2, n)), rng.standard_normal((3, n))]
    gs = [rng.standard_normal(2), rng.standard_normal(2), rng.standard_normal(3)]
    C, lo, up = loose_box(n)
    result = solve(gs, Js, C, lo, up)
    x = np.array(result.solution)
    # Levels 0 and 1 together have 4 rows < n: both are met exactly; level 2 is
    # the least-squares solution in the remaining null space.
    np.testing.assert_allclose(Js[0] @ x, gs[0], atol=1e-9)
    np.testing.assert_allclose(Js[1] @ x, gs[1], atol=1e-9)
    N = null_space_projector(np.vstack(Js[:2]))
    z = np.linalg.lstsq(Js[2] @ N, gs[2] - Js[2] @ x, rcond=None)[0]
    assert np.linalg.norm(Js[2] @ N @ z) < 1e-8
    assert result.task_scales == [1.0, 1.0, 1.0]


def test_tall_second_level_of_the_report_keeps_the_first_exact():
    rng = np.random.default_rng(5)
    n = 10
    J1, b1 = rng.normal(size=(3, n)), rng.normal(size=3)
    J2, b2 = rng.normal(size=(14, n)), rng.normal(size=14)
    result = solve([b1, b2], [J1, J2], np.eye(n), -1e9 * np.ones(n), 1e9 * np.ones(n))
    assert result.status == Status.SUCCESS
    x = np.array(result.solution)
    assert np.linalg.norm(J1 @ x - b1) < 1e-12
    _, residuals = lexicographic_least_squares([b1, b2], [J1, J2])
    assert np.linalg.norm(J2 @ x - b2) == pytest.approx(residuals[1], rel=1e-9)


LEVEL_SHAPES = [
    # rows per level, variables
    ((3, 14), 10),
    ((12, 4), 7),
    ((2, 3, 9), 7),
    ((6, 7, 7), 7),   # pose task, then posture-like tasks over every variable
    ((4, 9, 12), 6),
    ((1, 20, 2), 5),
]


@pytest.mark.parametrize("shape", LEVEL_SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("seed", range(3))
def test_tall_levels_match_the_lexicographic_reference(shape, seed):
    rows, n = shape
    rng = np.random.default_rng(seed + 10 * len(rows) + n)
    Js = [rng.standard_normal((m, n)) for m in rows]
    gs = [rng.standard_normal(m) for m in rows]
    C, lo, up = loose_box(n, 1e9)

    result = solve(gs, Js, C, lo, up)

    _, expected = lexicographic_least_squares(gs, Js)
    assert result.status == Status.SUCCESS, result.status_message
    assert result.task_scales == [1.0] * len(rows)
    x = np.array(result.solution)
    # Each level's residual is the least possible below the levels above it.
    residuals = [np.linalg.norm(J @ x - g) for J, g in zip(Js, gs, strict=True)]
    np.testing.assert_allclose(residuals, expected, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(result.task_errors, residuals, rtol=1e-12, atol=1e-14)


def test_equal_smallest_ratios_pick_the_lowest_row():
    # Rows 0 and 1 both allow half the step. Saturating row 0 (the lower index)
    # leaves row 2 to limit the next pass to a quarter; saturating row 1 would
    # have ended elsewhere.
    J = np.array([[1.0, 1.0]])
    C = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, -1.0]])
    result = solve([np.array([2.0])], [J], C, np.array([-0.5, -0.5, 0.5]), np.array([0.5, 0.5, 1.0]))
    assert result.status == Status.SUCCESS
    assert result.solution == pytest.approx([0.5, 0.0], abs=1e-12)
    assert result.task_scales == [pytest.approx(0.25)]
    assert result.task_modes_effective == [SCALE]


E3 = np.eye(3)


@pytest.mark.parametrize("C, lower, upper, passes", [
    # Row 0 limits nothing (scale 1.0, chosen row 0) and stays within its
    # bounds: both violated rows 1 and 2 are saturated at once. Two passes.
    (E3, np.array([-1.0, 1.0, 1.0]), np.array([1.0, 2.0, 2.0]), 2),
    # The chosen row 0 is itself violated: only it is saturated, row 1 in the
    # next pass, and a third pass finds nothing left to do.
    (E3[[1, 2, 0]], np.array([1.0, 1.0, -1.0]), np.array([2.0, 2.0, 1.0]), 3),
], ids=["chosen row within bounds", "chosen row violated"])
def test_full_scale_saturates_every_violated_row_only_when_the_chosen_row_is_not(C, lower, upper, passes):
    # The objective moves x0 only; x1 and x2 start outside [1, 2] and have to
    # be saturated. The number of passes shows up as the smallest max_iters
    # that still finishes.
    args = ([np.array([0.5])], [np.array([[1.0, 0.0, 0.0]])], C, lower, upper)
    limited = solve(*args, max_iters=passes - 1)
    assert limited.status_message == "iteration limit reached"
    assert limited.iterations == passes - 1
    result = solve(*args, max_iters=passes)
    assert result.status == Status.SUCCESS
    assert result.solution == pytest.approx([0.5, 1.0, 1.0])
    assert result.task_scales == [1.0]


@pytest.mark.parametrize("cap, passes", [(2, 5), (0, 3)])
def test_minimum_error_saturations_without_a_new_row_are_capped(cap, passes):
    # Rows x >= 1 and x <= -1 cannot both hold. The step norm 0.7 exceeds
    # norm_threshold, so the objective falls back. Two passes saturate the two
    # rows; from then on the most violated row is always row 0, already
    # saturated, and after cap + 1 such passes the objective is finished off.
    args = ([np.array([0.5])], [np.array([[1.0]])], np.array([[1.0], [1.0]]),
            np.array([1.0, -2.0]), np.array([2.0, -1.0]))
    limited = solve(*args, max_iters=passes - 1, max_zero_scale_iters=cap, norm_threshold=0.1)
    assert limited.status_message == "iteration limit reached"
    result = solve(*args, max_iters=passes, max_zero_scale_iters=cap, norm_threshold=0.1)
    assert result.status == Status.NUMERICAL_ERROR
    assert result.status_message == "numerical constraint violation beyond epsilon after solve"
    assert result.task_scales == [-1.0]
    assert result.task_modes_effective == [MIN_ERROR]
    assert result.task_used_fallback == [True]
    # Holding both rows halfway: x = 0.5 * 1 + 0.5 * (-1).
    assert result.solution == pytest.approx([0.0], abs=1e-12)


@pytest.mark.parametrize("coefficient, limits", [(1e10, False), (1e9, True)])
def test_rows_with_huge_steps_never_limit_the_scale(coefficient, limits):
    # A row whose step is at least 1e10 is not used for scaling; just below
    # 1e10 it limits the scale to about 1e-9, which is below tol: fallback.
    C = np.array([[0.0, 1.0], [coefficient, 0.0]])
    result = solve([np.array([1.0, 1.0])], [np.eye(2)], C, np.array([-2.0, -1.0]), np.array([2.0, 1.0]))
    assert result.task_used_fallback == [limits]
    assert result.task_modes_effective == [MIN_ERROR if limits else SCALE]


def test_zero_goal_keeps_the_null_space_for_later_objectives():
    C, lo, up = loose_box(2)
    result = solve([np.zeros(2), np.array([1.0, -2.0])], [np.eye(2), np.eye(2)], C, lo, up)
    assert result.status == Status.SUCCESS
    assert result.task_scales == [1.0, 1.0]
    assert result.task_modes_effective == [SCALE, SCALE]
    assert result.solution == pytest.approx([1.0, -2.0])
    assert result.task_errors == pytest.approx([np.sqrt(5.0), 0.0], abs=1e-12)


def test_inactive_objective_still_reports_its_condition_number():
    # The zero goal makes objective 0 inactive; its rank-deficient Jacobian
    # still counts towards the condition number.
    C, lo, up = loose_box(2)
    result = solve([np.zeros(2), np.array([0.5])], [np.array([[1.0, 0.0], [1.0, 0.0]]), np.array([[0.0, 1.0]])],
                   C, lo, up)
    assert result.status == Status.SUCCESS
    assert result.task_scales == [1.0, 1.0]
    assert result.solution == pytest.approx([0.0, 0.5])
    assert result.condition_number == np.inf


def test_objective_falls_back_when_higher_priority_saturated_every_row():
    # Objective 0 holds both rows of C at their lower bound 0.5 and still meets
    # its goal through the third joint. Objective 1 then finds every row
    # saturated: infinite scale, minimum-error fallback. Its step keeps the
    # first objective and the bounds intact.
    J0 = np.array([[1.0, 1.0, 1.0]])
    J1 = np.array([[1.0, -1.0, 0.0]])
    C = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    result = solve([np.array([-3.0]), np.array([1.0])], [J0, J1], C,
                   np.array([0.5, 0.5]), np.array([1.0, 1.0]))
    assert result.status == Status.SUCCESS
    assert result.task_scales == [1.0, -1.0]
    assert result.task_modes_effective == [SCALE, MIN_ERROR]
    assert result.task_used_fallback == [False, True]
    assert result.solution == pytest.approx([1.0, 0.5, -4.5], abs=1e-9)
    assert result.task_errors == pytest.approx([0.0, 0.5], abs=1e-9)


def test_step_above_norm_threshold_is_a_numerical_error_with_fallback():
    C, lo, up = loose_box(3)
    J0, J1 = np.array([[1.0, 0.0, 0.0]]), np.array([[0.0, 1.0, 0.0]])
    result = solve([np.array([1.0]), np.array([1.0])], [J0, J1], C, lo, up, norm_threshold=0.5)
    assert result.status == Status.NUMERICAL_ERROR
    assert result.status_message == "numerical constraint violation beyond epsilon after solve"
    assert result.task_used_fallback == [True, True]
    assert result.task_scales == [-1.0, -1.0]
    # The fallback still solves both objectives.
    assert result.solution == pytest.approx([1.0, 1.0, 0.0])


@pytest.mark.parametrize("goals, jacobians", [
    ([np.array([3.0, 0.0])], [np.eye(2)]),  # shortcut refused, loop runs
    ([np.array([0.1, 0.0]), np.array([0.0, 0.1])], [np.eye(2), np.eye(2)]),
])
def test_max_iters_zero_ends_at_the_first_active_objective(goals, jacobians):
    result = solve(goals, jacobians, np.eye(2), -np.ones(2), np.ones(2), max_iters=0)
    assert result.status == Status.NUMERICAL_ERROR
    assert result.status_message == "iteration limit reached"
    assert result.iterations == 0
    assert result.solution == [0.0, 0.0]
    assert result.task_scales == [0.0] * len(goals)
    assert result.task_errors == [] and result.task_modes_effective == [] and result.task_used_fallback == []
    assert result.condition_number == 1.0
    assert_whole_microseconds(result)


def test_tolerance_of_one_sends_every_active_objective_to_the_fallback():
    C, lo, up = loose_box(3)
    goals = [np.array([0.2]), np.zeros(1), np.array([-0.3])]
    jacobians = [np.array([[1.0, 0.0, 0.0]]), np.array([[0.0, 1.0, 0.0]]), np.array([[0.0, 0.0, 1.0]])]
    result = solve(goals, jacobians, C, lo, up, solver_tolerance=1.0)
    assert result.task_modes_effective == [MIN_ERROR, SCALE, MIN_ERROR]
    assert result.task_scales == [-1.0, 1.0, -1.0]
    assert result.task_used_fallback == [True, False, True]
    assert result.solution == pytest.approx([0.2, 0.0, -0.3])


def test_negative_tolerance_retries_and_gives_up_with_zero_scale():
    C, lo, up = loose_box(2)
    result = solve([np.array([1.0]), np.array([1.0])], [np.array([[1.0, 0.0]]), np.array([[0.0, 1.0]])],
                   C, lo, up, solver_tolerance=-1e-3, norm_threshold=1e-3)
    assert result.status == Status.NUMERICAL_ERROR
    assert result.task_scales == [0.0, 0.0]
    assert result.task_modes_effective == [SCALE, SCALE]
    assert result.task_used_fallback == [False, False]
    assert result.solution == [0.0, 0.0]


def test_restored_objective_that_leaves_rows_violated_is_not_success():
    # Zero is outside row 1's bounds [1.5, 2]. The objective is scaled by row 0,
    # saturating it loses rank, so the objective is restored and contributes
    # nothing (scale 0): x = 0 breaks row 1 and must be reported.
    C = np.eye(2)
    result = solve([np.array([4.0, 4.0])], [np.eye(2)], C, np.array([-1.0, 1.5]), np.array([1.0, 2.0]))
    assert result.task_scales == [0.0]
    assert result.solution == [0.0, 0.0]
    assert result.status == Status.NUMERICAL_ERROR
    assert result.status_message == "numerical constraint violation beyond epsilon after solve"
    # The restored projector is zero, and so is every singular value of J Pk.
    assert result.condition_number == np.inf


def test_fallback_that_cannot_meet_a_row_is_not_success():
    # Row 2 is all zeros with bounds [-2.5, -1.5]: no x meets it. The objective
    # falls back to minimum error (scale -1); whatever the scales add up to, the
    # violated row must be reported.
    C = np.array([[1.0, -1.0], [-1.0, 0.0], [0.0, 0.0]])
    lo, up = np.array([1.0, -1.0, -2.5]), np.array([3.0, 1.0, -1.5])
    result = solve([np.array([3.0])], [np.array([[0.0, 1.0]])], C, lo, up)
    assert result.task_scales == [-1.0]
    assert result.task_used_fallback == [True]
    assert result.status == Status.NUMERICAL_ERROR
    assert result.status_message == "numerical constraint violation beyond epsilon after solve"
    assert np.all(np.isfinite(result.solution))


def test_row_that_overflows_to_nan_is_not_success():
    # x = g = (10, 5) is finite, but row 0 of C x is 1e309 - 5e308 = inf - inf:
    # no bound test can fail on NaN, and the true value 5e308 breaks the row.
    C = np.array([[1e308, -1e308], [0.0, 1.0]])
    result = solve([np.array([10.0, 5.0])], [np.eye(2)], C, np.array([-1.0, -10.0]),
                   np.array([1.0, 10.0]))
    assert result.status == Status.NUMERICAL_ERROR
    assert result.status_message == "numerical constraint violation beyond epsilon after solve"
    assert result.solution == pytest.approx([10.0, 5.0])


# --- invariants on random problems ------------------------------------------------------------

def random_problem(rng):
    n = int(rng.integers(2, 9))
    levels = int(rng.integers(1, 4))
    goals, jacobians = [], []
    for _ in range(levels):
        rows = int(rng.integers(1, min(n, 4) + 1))
        jacobians.append(rng.standard_normal((rows, n)))
        goals.append(rng.standard_normal(rows) * rng.choice([0.1, 1.0, 10.0]))
    if rng.random() < 0.5:
        # Box rows for every variable plus a few general rows.
        C = np.vstack([np.eye(n), rng.standard_normal((int(rng.integers(0, 4)), n))])
    else:
        # A few general rows that higher levels can saturate completely.
        C = rng.standard_normal((int(rng.integers(1, 3)), n))
    half_width = rng.choice([0.2, 1.0, 5.0], C.shape[0])
    center = np.zeros(C.shape[0])
    if rng.random() < 0.3:
        # Bounds that may exclude zero, as for a joint beyond its position limit.
        center = rng.uniform(-2.0, 2.0, C.shape[0]) * half_width
    return goals, jacobians, C, center - half_width, center + half_width


@pytest.mark.parametrize("seed", range(60))
def test_invariants_on_random_problems(seed):
    rng = np.random.default_rng(1000 + seed)
    goals, jacobians, C, lo, up = random_problem(rng)
    result = solve(goals, jacobians, C, lo, up)
    x = np.array(result.solution)
    m = len(goals)

    assert x.shape == (C.shape[1],) and np.all(np.isfinite(x))
    assert result.status in (Status.SUCCESS, Status.NUMERICAL_ERROR)
    assert result.condition_number >= 1.0
    assert_whole_microseconds(result)
    if result.status_message == "iteration limit reached":
        return
    assert len(result.task_scales) == len(result.task_errors) == m
    assert len(result.task_modes_effective) == len(result.task_used_fallback) == m
    for scale, mode, fell_back in zip(result.task_scales, result.task_modes_effective,
                                      result.task_used_fallback, strict=True):
        assert (scale == -1.0) == fell_back == (mode == MIN_ERROR)
        assert scale == -1.0 or 0.0 <= scale <= 1.0
    np.testing.assert_allclose(result.task_errors,
                               [np.linalg.norm(J @ x - g) for J, g in zip(jacobians, goals, strict=True)],
                               rtol=1e-9, atol=1e-12)
    y = C @ x
    within = np.all(y >= lo - TOL) and np.all(y <= up + TOL)
    if result.status == Status.SUCCESS:
        assert within and result.status_message == ""
    else:
        assert not within
        assert result.status_message == "numerical constraint violation beyond epsilon after solve"


SETTINGS = [
    {},
    {"max_iters": 1},
    {"max_iters": 3},
    {"max_zero_scale_iters": 0},
    {"sr_tolerance": 0.3, "sr_damping": 0.5},
    {"solver_tolerance": 0.05},
    {"norm_threshold": 1.0},
    {"norm_threshold": 1.0, "max_zero_scale_iters": 0},
]


@pytest.mark.parametrize("seed", range(80))
def test_matches_the_step_by_step_reference(seed):
    rng = np.random.default_rng(2000 + seed)
    goals, jacobians, C, lo, up = random_problem(rng)
    if rng.random() < 0.2:
        goals[int(rng.integers(len(goals)))][:] = 0.0
    settings = SETTINGS[seed % len(SETTINGS)]
    reference_settings = {("tol" if key == "solver_tolerance" else key): value
                          for key, value in settings.items()}

    result = solve(goals, jacobians, C, lo, up, **settings)
    x, scales, modes, fallbacks, status, condition = prioritised_solve(
        goals, jacobians, C, lo, up, **reference_settings)

    if status == "ITERATION_LIMIT":
        assert result.status_message == "iteration limit reached"
        assert result.solution == [0.0] * C.shape[1]
        return
    assert result.status.name == status, result.status_message
    np.testing.assert_allclose(result.solution, x, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(result.task_scales, scales, rtol=1e-7, atol=1e-10)
    assert [mode.name for mode in result.task_modes_effective] == modes
    assert result.task_used_fallback == fallbacks
    assert result.condition_number == pytest.approx(condition, rel=1e-6)


# --- passes that cannot progress ----------------------------------------------------------------

def stuck_problem():
    """Two levels over 4 variables under 4 general rows: with no clearing of tiny
    projector entries the second level saturates the same rows at the same values
    pass after pass, at full scale."""
    rng = np.random.default_rng(307)
    n = int(rng.integers(1, 5))
    levels = int(rng.integers(1, 4))
    Js = [rng.normal(size=(int(rng.integers(1, 6)), n)) for _ in range(levels)]
    gs = [3 * rng.normal(size=J.shape[0]) for J in Js]
    C = rng.normal(size=(int(rng.integers(1, 6)), n))
    lower = -0.3 * np.abs(rng.normal(size=C.shape[0]))
    upper = 0.3 * np.abs(rng.normal(size=C.shape[0]))
    return gs, Js, C, lower, upper


@pytest.mark.parametrize("max_iters", [20, 2**32 - 1])
def test_repeated_full_scale_pass_stops_as_no_progress(max_iters):
    result = solve(*stuck_problem(), max_iters=max_iters, solver_tight_tolerance=0.0)
    assert result.status == Status.NO_PROGRESS
    assert result.status_message == "priority loop repeated a pass without progress"
    # The passes actually made: far below the cap.
    assert 1 <= result.iterations <= 10
    assert result.solution == [0.0] * 4
    assert result.task_scales == [0.0, 0.0]


MIN_ERROR_STUCK = ([np.array([0.5])], [np.array([[1.0]])], np.array([[1.0], [1.0]]),
                   np.array([1.0, -2.0]), np.array([2.0, -1.0]))


@pytest.mark.parametrize("cap", [2, 1000, 2**31])
def test_repeated_minimum_error_passes_end_as_the_cap_would_end_them(cap):
    # Same outcome as running every pass to the zero-scale cap.
    result = solve(*MIN_ERROR_STUCK, max_iters=2**32 - 1, max_zero_scale_iters=cap,
                   norm_threshold=0.1)
    assert result.status_message == "numerical constraint violation beyond epsilon after solve"
    assert result.task_scales == [-1.0]
    assert result.solution == pytest.approx([0.0], abs=1e-12)


def test_zero_scale_cap_beyond_the_iteration_cap_is_the_iteration_limit():
    # A cap of 2^32 - 1 can never be passed within max_iters = 2^32 - 1 passes.
    result = solve(*MIN_ERROR_STUCK, max_iters=2**32 - 1, max_zero_scale_iters=2**32 - 1,
                   norm_threshold=0.1)
    assert result.status_message == "iteration limit reached"
    assert result.iterations == 2**32 - 1
    assert result.solution == [0.0]
