"""computeConstrainedWeightedVelocitySolutionEigen: stacked weighted objective under hard
constraint rows, checked against an active-set enumeration of the KKT systems."""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from velocity_qp_reference import (
    box_and_general_rows,
    weighted_active_set_solve,
    weighted_qp_by_enumeration,
)

solve = k.computeConstrainedWeightedVelocitySolutionEigen
Status = k.SolverStatus

REGULARISATION = 1e-12  # max(1e-12, sr_tolerance^2) at the default sr_tolerance


def assert_failure(result, status, message):
    assert (result.status, result.status_message) == (status, message)
    assert result.solution == []
    assert result.iterations == 0 and result.final_error == 0.0
    assert result.task_scales == [] and result.task_errors == []
    assert result.task_modes_effective == [] and result.task_used_fallback == []
    assert result.condition_number == 1.0
    assert result.computation_time_ms == 0.0


def assert_success_fields(result, A, b):
    x = np.array(result.solution)
    assert result.status == Status.SUCCESS and result.status_message == ""
    assert result.final_error == pytest.approx(np.linalg.norm(A @ x - b), rel=1e-9, abs=1e-12)
    assert result.task_errors == [result.final_error]
    assert result.task_scales == [-1.0]
    assert result.task_modes_effective == [k.TaskSolveMode.MIN_ERROR]
    assert result.task_used_fallback == [False]
    assert result.computation_time_ms == 0.0


def test_docstring_and_defaults():
    doc = solve.__doc__
    # nanobind puts the signature and a blank line before the docstring.
    assert doc.split("SolverResult\n\n", 1)[1] == (
        "\n          Constrained weighted velocity IK. Stacks all objectives with\n"
        "          sqrt(weight) row scaling and solves one hard-constrained MIN_ERROR\n"
        "          objective against C/lower/upper.\n          ")
    assert "objective_weights: collections.abc.Sequence[float] = []" in doc
    assert "max_iters: int = 20" in doc and "sr_damping: float = 0.1" in doc


# --- closed forms -----------------------------------------------------------------------------

def test_identity_objective_without_active_bound():
    g = np.array([0.3, -0.2, 0.1])
    result = solve([g], [np.eye(3)], np.eye(3), -np.ones(3), np.ones(3), sr_tolerance=0.1)
    assert_success_fields(result, np.eye(3), g)
    assert result.iterations == 1
    np.testing.assert_allclose(result.solution, g / 1.01, rtol=1e-14)
    assert result.condition_number == 1.0


@pytest.mark.parametrize("C, lower, upper", [
    (np.zeros((0, 3)), np.zeros(0), np.zeros(0)),
    (np.eye(3), np.full(3, -np.inf), np.full(3, np.inf)),
    (np.eye(3), np.full(3, np.nan), np.full(3, np.inf)),
    # A row without any bounded side may hold anything: it constrains nothing.
    (np.array([[np.nan, 1.0, 0.0]]), np.array([-np.inf]), np.array([np.nan])),
], ids=["no rows", "infinite bounds", "NaN bounds", "unbounded non-finite row"])
def test_unconstrained_solve_is_regularised_least_squares(C, lower, upper):
    rng = np.random.default_rng(5)
    J = rng.standard_normal((2, 3))
    g = rng.standard_normal(2)
    # J has fewer rows than columns: the regularisation lambda = sr_tolerance^2
    # is what makes the normal equations solvable.
    result = solve([g], [J], C, lower, upper, sr_tolerance=0.1)
    expected = np.linalg.solve(J.T @ J + 0.01 * np.eye(3), J.T @ g)
    assert_success_fields(result, J, g)
    assert result.iterations == 1
    np.testing.assert_allclose(result.solution, expected, rtol=1e-12)


def test_single_broken_bound_is_activated():
    g = np.array([2.0, 0.5])
    result = solve([g], [np.eye(2)], np.array([[1.0, 0.0]]), np.array([-1.0]), np.array([1.0]))
    assert_success_fields(result, np.eye(2), g)
    assert result.iterations == 2
    assert result.solution == pytest.approx([1.0, 0.5 / (1 + REGULARISATION)], abs=1e-12)


def test_lower_bound_is_activated_through_its_negated_row():
    g = np.array([-3.0, 0.0])
    C = np.array([[1.0, 1.0]])
    result = solve([g], [np.eye(2)], C, np.array([-1.0]), np.array([5.0]))
    assert result.iterations == 2
    x = np.array(result.solution)
    assert C @ x == pytest.approx([-1.0])
    # Closest point of the line x0 + x1 = -1 to g.
    assert x == pytest.approx([-2.0, 1.0], abs=1e-9)


@pytest.mark.parametrize("weights, expected_weights", [
    ([], [1.0, 1.0]),
    ([3.0], [3.0, 1.0]),
    ([1.0, 4.0, 100.0], [1.0, 4.0]),
    ([-1.0, 2.0], [0.0, 2.0]),
    ([np.inf, 1.0], [0.0, 1.0]),
    ([np.nan, 1.0], [0.0, 1.0]),
    ([0.0, 0.5], [0.0, 0.5]),
])
def test_objective_weights(weights, expected_weights):
    a, b = np.array([1.0, -2.0]), np.array([3.0, 2.0])
    result = solve([a, b], [np.eye(2), np.eye(2)], np.zeros((0, 2)), np.zeros(0), np.zeros(0),
                   objective_weights=weights)
    w0, w1 = expected_weights
    expected = (w0 * a + w1 * b) / (w0 + w1 + REGULARISATION)
    np.testing.assert_allclose(result.solution, expected, rtol=1e-9)
    A = np.vstack([np.sqrt(w0) * np.eye(2), np.sqrt(w1) * np.eye(2)])
    assert_success_fields(result, A, np.concatenate([np.sqrt(w0) * a, np.sqrt(w1) * b]))


def test_condition_number_of_the_stack_is_unclamped():
    J = np.array([[3.0, 0.0], [0.0, 0.5]])
    result = solve([np.ones(2)], [J], np.zeros((0, 2)), np.zeros(0), np.zeros(0))
    assert result.condition_number == pytest.approx(6.0)
    rank_deficient = solve([np.ones(2)], [np.array([[1.0, 0.0], [1.0, 0.0]])],
                           np.zeros((0, 2)), np.zeros(0), np.zeros(0))
    assert rank_deficient.status == Status.SUCCESS
    assert rank_deficient.condition_number == np.inf


def test_rowless_objectives_take_no_part():
    g = np.array([1.0, 2.0])
    result = solve([np.zeros(0), g], [np.zeros((0, 7)), np.eye(2)], np.eye(2), -np.ones(2) * 5,
                   np.ones(2) * 5)
    assert result.status == Status.SUCCESS
    assert result.solution == pytest.approx(g.tolist())


# --- against the KKT enumeration ---------------------------------------------------------------

@pytest.mark.parametrize("seed", range(40))
def test_box_constrained_optimum_matches_enumeration(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5))
    J = rng.standard_normal((n + 1, n))
    g = 2.0 * rng.standard_normal(n + 1)
    lower, upper = -rng.uniform(0.1, 1.0, n), rng.uniform(0.1, 1.0, n)
    result = solve([g], [J], np.eye(n), lower, upper, solver_tolerance=1e-10)

    H = J.T @ J + REGULARISATION * np.eye(n)
    rows, bounds = np.vstack([np.eye(n), -np.eye(n)]), np.concatenate([upper, -lower])
    _, expected, active = weighted_qp_by_enumeration(H, J.T @ g, rows, bounds)
    assert_success_fields(result, J, g)
    np.testing.assert_allclose(result.solution, expected, atol=1e-10)
    assert result.iterations >= len(active) + 1


@pytest.mark.parametrize("seed", range(40))
def test_weighted_stack_with_general_rows_matches_enumeration(seed):
    rng = np.random.default_rng(100 + seed)
    n = 3
    J0, J1 = rng.standard_normal((2, n)), rng.standard_normal((3, n))
    g0, g1 = rng.standard_normal(2), 2.0 * rng.standard_normal(3)
    weights = [float(rng.uniform(0.5, 5.0)), float(rng.uniform(0.5, 5.0))]
    C, lower, upper = box_and_general_rows(n, 2, rng, box=0.6, general=0.4)
    result = solve([g0, g1], [J0, J1], C, lower, upper, objective_weights=weights,
                   solver_tolerance=1e-10)

    if result.status != Status.SUCCESS:
        # Without a step-length rule the active set can pick up dependent rows;
        # that must come back as a failure, never as a wrong success.
        assert result.status == Status.NUMERICAL_ERROR
        assert result.status_message == "active constrained weighted row remained violated"
        return
    A = np.vstack([np.sqrt(weights[0]) * J0, np.sqrt(weights[1]) * J1])
    b = np.concatenate([np.sqrt(weights[0]) * g0, np.sqrt(weights[1]) * g1])
    H = A.T @ A + REGULARISATION * np.eye(n)
    rows, bounds = np.vstack([C, -C]), np.concatenate([upper, -lower])
    _, expected, _ = weighted_qp_by_enumeration(H, A.T @ b, rows, bounds)
    assert_success_fields(result, A, b)
    np.testing.assert_allclose(result.solution, expected, atol=1e-9)


# --- failures -------------------------------------------------------------------------------

STACK_FAILURE = (Status.INVALID_INPUT, "could not build weighted stacked objective")
DIMENSION_FAILURE = (Status.CONSTRAINT_BOUNDS_MISMATCH,
                     "constraint dimensions do not match weighted objective")

FAILURE_CASES = [
    ("no goals", dict(goals=[], jacobians=[]), STACK_FAILURE),
    ("goal and Jacobian counts differ", dict(goals=[np.ones(2)], jacobians=[np.eye(2), np.eye(2)]),
     STACK_FAILURE),
    ("goal size differs from Jacobian rows", dict(goals=[np.ones(3)]), STACK_FAILURE),
    ("column counts differ", dict(goals=[np.ones(2), np.ones(1)], jacobians=[np.eye(2), np.ones((1, 3))]),
     STACK_FAILURE),
    ("only rowless objectives", dict(goals=[np.zeros(0)], jacobians=[np.zeros((0, 2))]), STACK_FAILURE),
    ("no columns", dict(goals=[np.ones(2)], jacobians=[np.zeros((2, 0))]), STACK_FAILURE),
    ("C columns differ", dict(C=np.eye(2, 3)), DIMENSION_FAILURE),
    ("lower limits one short", dict(lower_limits=-np.ones(1)), DIMENSION_FAILURE),
    ("upper limits one long", dict(upper_limits=np.ones(3)), DIMENSION_FAILURE),
    ("NaN coefficient in a bounded row", dict(C=np.array([[1.0, 0.0], [np.nan, 1.0]])),
     (Status.NON_FINITE_INPUT, "bounded constraint rows must contain only finite values")),
    ("infinite coefficient in a row bounded on one side",
     dict(C=np.array([[1.0, np.inf], [0.0, 1.0]]), upper_limits=np.array([np.inf, 1.0])),
     (Status.NON_FINITE_INPUT, "bounded constraint rows must contain only finite values")),
    ("non-finite objective", dict(goals=[np.array([np.nan, 0.0])]),
     (Status.NUMERICAL_ERROR, "constrained weighted solve produced non-finite entries")),
    # A NaN tolerance would let x = (3, 0) through the unit box as a SUCCESS.
    ("NaN tolerance", dict(goals=[np.array([3.0, 0.0])], solver_tolerance=np.nan),
     (Status.INVALID_INPUT, "solver tolerance must not be NaN")),
    ("stack checked before the tolerance", dict(goals=[], jacobians=[], solver_tolerance=np.nan),
     STACK_FAILURE),
    # Row 0 of C x is 1e309 - 5e308 = inf - inf: never selected as violated,
    # and the true value 5e308 breaks the row.
    ("row that overflows to NaN", dict(goals=[np.array([10.0, 5.0])],
                                       C=np.array([[1e308, -1e308], [0.0, 1.0]]),
                                       upper_limits=np.array([1.0, 10.0])),
     (Status.NUMERICAL_ERROR, "constrained weighted result violates hard constraints")),
    ("crossed bounds cannot both hold", dict(goals=[np.array([3.0, 0.0])],
                                             lower_limits=np.array([2.0, -1.0]),
                                             upper_limits=np.array([1.0, 1.0])),
     (Status.NUMERICAL_ERROR, "active constrained weighted row remained violated")),
]


@pytest.mark.parametrize("changes, expected", [case[1:] for case in FAILURE_CASES],
                         ids=[case[0] for case in FAILURE_CASES])
def test_failures(changes, expected):
    args = dict(goals=[np.ones(2)], jacobians=[np.eye(2)], C=np.eye(2),
                lower_limits=-np.ones(2), upper_limits=np.ones(2))
    args.update(changes)
    assert_failure(solve(**args), *expected)


def test_final_check_catches_a_row_the_loop_passed_by_rounding():
    # tol = 2^-20, bound 2^-73 and x = 2^-20 + 2^-72: x - bound rounds (to even)
    # down to exactly tol, so the loop sees no violation, but bound + tol rounds
    # down to tol as well and x lies above it. J = 2^30 makes H = 2^60 exactly
    # (the regularisation vanishes in rounding), so x comes out exactly.
    tol = 2.0**-20
    x = tol + 2.0**-72
    scale = 2.0**30
    result = solve([np.array([x * scale])], [np.array([[scale]])], np.array([[1.0]]),
                   np.array([-np.inf]), np.array([2.0**-73]), solver_tolerance=tol)
    assert_failure(result, Status.NUMERICAL_ERROR,
                   "constrained weighted result violates hard constraints")


def test_nan_constraint_row_is_not_silently_dropped():
    # Without the check the NaN row would never count as violated and x = g
    # would come back as a success far outside |x0 + x1| <= 1.
    C = np.array([[1.0, 1.0], [0.0, 1.0]])
    C[0, 0] = np.nan
    result = solve([np.array([5.0, 5.0])], [np.eye(2)], C, -np.ones(2), np.ones(2) * 10)
    assert result.status == Status.NON_FINITE_INPUT


@pytest.mark.parametrize("max_iters", [0, 1])
def test_iteration_cap_never_falls_below_rows_plus_twenty(max_iters):
    rng = np.random.default_rng(2)
    J = rng.standard_normal((5, 4))
    g = 5.0 * rng.standard_normal(5)
    result = solve([g], [J], np.eye(4), -0.1 * np.ones(4), 0.1 * np.ones(4), max_iters=max_iters)
    assert result.status == Status.SUCCESS
    assert result.iterations > 1


@pytest.mark.parametrize("keyword, value", [("max_iters", -1), ("max_zero_scale_iters", 2**32),
                                            ("objective_weights", ["a"])])
def test_unconvertible_arguments_raise_type_error(keyword, value):
    with pytest.raises(TypeError):
        solve([np.ones(2)], [np.eye(2)], np.eye(2), -np.ones(2), np.ones(2), **{keyword: value})


def test_settings_it_does_not_read_have_no_effect():
    args = ([np.array([2.0, -1.0])], [np.eye(2)], np.eye(2), -np.ones(2), np.ones(2))
    plain = solve(*args)
    other = solve(*args, solver_tight_tolerance=0.5, norm_threshold=1e-9, max_zero_scale_iters=0)
    assert other.solution == plain.solution and other.iterations == plain.iterations


@pytest.mark.parametrize("seed", range(40))
def test_active_set_steps_match_the_step_by_step_reference(seed):
    # Well-conditioned stacks (more rows than variables), so that the order in
    # which rows enter and leave, the number of solves and the failure exits
    # can be compared exactly.
    rng = np.random.default_rng(300 + seed)
    n = int(rng.integers(2, 6))
    jacobians = [rng.standard_normal((n + 1, n)), rng.standard_normal((2, n))]
    goals = [3.0 * rng.standard_normal(n + 1), rng.standard_normal(2)]
    weights = [float(rng.uniform(0.5, 2.0)), float(rng.uniform(0.5, 2.0))]
    C, lower, upper = box_and_general_rows(n, int(rng.integers(0, 3)), rng, box=0.5, general=0.7)
    if seed % 4 == 0:
        upper[0] = np.inf
    if seed % 5 == 0:
        # Bounds that exclude zero, some of them infeasible together.
        lower, upper = lower + 0.6, upper + 0.6

    result = solve(goals, jacobians, C, lower, upper, objective_weights=weights)

    A = np.vstack([np.sqrt(w) * J for w, J in zip(weights, jacobians, strict=True)])
    b = np.concatenate([np.sqrt(w) * g for w, g in zip(weights, goals, strict=True)])
    status, x, solves = weighted_active_set_solve(A, b, C, lower, upper)
    messages = {
        "SUCCESS": "",
        "REMAINED_VIOLATED": "active constrained weighted row remained violated",
        "NO_PROGRESS": "constrained weighted active set did not converge",
        "VIOLATES": "constrained weighted result violates hard constraints",
    }
    assert result.status_message == messages[status]
    if status == "SUCCESS":
        assert_success_fields(result, A, b)
        assert result.iterations == solves
        np.testing.assert_allclose(result.solution, x, rtol=1e-9, atol=1e-10)
