"""computeConstrainedWeightedVelocitySolutionEigen: stacked weighted objective under hard
constraint rows, checked against an active-set enumeration of the KKT systems."""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.velocity_qp_reference import (
    box_and_general_rows,
    weighted_qp_by_enumeration,
    weighted_qp_by_quadprog,
)

solve = k.computeConstrainedWeightedVelocitySolutionEigen
Status = k.SolverStatus

REGULARISATION = 1e-12  # max(1e-12, sr_tolerance^2) at the default sr_tolerance


def assert_failure(result, status, message, iterations=0):
    assert (result.status, result.status_message) == (status, message)
    assert result.solution == []
    assert result.iterations == iterations and result.final_error == 0.0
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
    np.testing.assert_allclose(result.solution, expected, rtol=1e-9, atol=1e-14)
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
    ("NaN goal", dict(goals=[np.array([np.nan, 0.0])]),
     (Status.NON_FINITE_INPUT, "objective matrices and vectors must be finite")),
    ("NaN Jacobian", dict(jacobians=[np.array([[1.0, np.nan], [0.0, 1.0]])]),
     (Status.NON_FINITE_INPUT, "objective matrices and vectors must be finite")),
    # A zero weight does not hide a non-finite objective.
    ("infinite Jacobian of a zero-weight objective",
     dict(goals=[np.ones(2), np.ones(2)], jacobians=[np.eye(2), np.full((2, 2), np.inf)],
          objective_weights=[1.0, 0.0]),
     (Status.NON_FINITE_INPUT, "objective matrices and vectors must be finite")),
    ("stack overflows", dict(jacobians=[np.full((2, 2), 1e300)], objective_weights=[1e300]),
     (Status.NUMERICAL_ERROR, "constrained weighted solve produced non-finite entries")),
    # A NaN tolerance would let x = (3, 0) through the unit box as a SUCCESS.
    ("NaN tolerance", dict(goals=[np.array([3.0, 0.0])], solver_tolerance=np.nan),
     (Status.INVALID_INPUT, "solver tolerance must not be NaN")),
    ("stack checked before the tolerance", dict(goals=[], jacobians=[], solver_tolerance=np.nan),
     STACK_FAILURE),
    ("crossed bounds cannot both hold", dict(goals=[np.array([3.0, 0.0])],
                                             lower_limits=np.array([2.0, -1.0]),
                                             upper_limits=np.array([1.0, 1.0])),
     (Status.NUMERICAL_ERROR, "active constrained weighted row remained violated", 2)),
]


@pytest.mark.parametrize("changes, expected", [case[1:] for case in FAILURE_CASES],
                         ids=[case[0] for case in FAILURE_CASES])
def test_failures(changes, expected):
    args = dict(goals=[np.ones(2)], jacobians=[np.eye(2)], C=np.eye(2),
                lower_limits=-np.ones(2), upper_limits=np.ones(2))
    args.update(changes)
    assert_failure(solve(**args), *expected)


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
def test_feasible_or_infeasible_as_quadprog_finds(seed):
    # Well-conditioned stacks (more rows than variables); some bounds exclude
    # zero and are infeasible together.
    rng = np.random.default_rng(300 + seed)
    n = int(rng.integers(2, 6))
    jacobians = [rng.standard_normal((n + 1, n)), rng.standard_normal((2, n))]
    goals = [3.0 * rng.standard_normal(n + 1), rng.standard_normal(2)]
    weights = [float(rng.uniform(0.5, 2.0)), float(rng.uniform(0.5, 2.0))]
    C, lower, upper = box_and_general_rows(n, int(rng.integers(0, 3)), rng, box=0.5, general=0.7)
    if seed % 4 == 0:
        upper[0] = np.inf
    if seed % 5 == 0:
        lower, upper = lower + 0.6, upper + 0.6

    result = solve(goals, jacobians, C, lower, upper, objective_weights=weights,
                   solver_tolerance=1e-10)

    A = np.vstack([np.sqrt(w) * J for w, J in zip(weights, jacobians, strict=True)])
    b = np.concatenate([np.sqrt(w) * g for w, g in zip(weights, goals, strict=True)])
    expected = weighted_qp_by_quadprog(A, b, C, lower, upper, REGULARISATION)
    if expected is None:
        assert result.status == Status.NUMERICAL_ERROR
        assert result.status_message == "active constrained weighted row remained violated"
        assert result.iterations >= 2
        return
    assert_success_fields(result, A, b)
    np.testing.assert_allclose(result.solution, expected, rtol=1e-8, atol=1e-9)


def random_rows(kind, n, rng):
    """Constraint rows around a known feasible point x_f, so every problem is feasible.

    Returns the rows and their bounds, and the rows quadprog gets: without the
    one-sided copies of an equality row, which its equality handling cannot take.
    """
    x_f = 0.3 * rng.standard_normal(n)
    if kind == "box":
        C = np.eye(n)
    elif kind == "general":
        C = rng.standard_normal((n // 2 + 1, n))
    elif kind == "more rows than variables":
        C = rng.standard_normal((2 * n + 3, n))
    elif kind == "duplicate":
        G = rng.standard_normal((3, n))
        C = np.vstack([G, G, G[:1], np.eye(n)])
    else:  # equality rows, their two sides in one row and repeated as two rows
        G = rng.standard_normal((2, n))
        C = np.vstack([G, G[:1], G[:1], rng.standard_normal((n, n))])
    y = C @ x_f
    slack_low, slack_up = rng.uniform(0.0, 0.4, y.size), rng.uniform(0.0, 0.4, y.size)
    lower, upper = y - slack_low, y + slack_up
    if kind == "duplicate":
        upper[3:6] = upper[:3] + rng.uniform(0.0, 0.1, 3)  # a duplicate row, looser
    if kind == "equality":
        lower[:2] = upper[:2] = y[:2]
        lower[2], upper[2] = y[0], np.inf
        lower[3], upper[3] = -np.inf, y[0]
        keep = np.r_[0, 1, 4:y.size]
        return C, lower, upper, (C[keep], lower[keep], upper[keep])
    return C, lower, upper, (C, lower, upper)


ROW_KINDS = ["box", "general", "more rows than variables", "duplicate", "equality"]


@pytest.mark.parametrize("kind", ROW_KINDS)
@pytest.mark.parametrize("seed", range(12))
def test_every_feasible_problem_is_solved_to_the_quadprog_optimum(kind, seed):
    rng = np.random.default_rng(1000 * ROW_KINDS.index(kind) + seed)
    n = int(rng.integers(2, 8))
    # Tall stacks keep the Hessian well conditioned, so quadprog is exact too;
    # goals far outside the rows make many of them active.
    J = rng.standard_normal((n + 2, n))
    g = 4.0 * rng.standard_normal(n + 2)
    C, lower, upper, oracle_rows = random_rows(kind, n, rng)

    result = solve([g], [J], C, lower, upper, solver_tolerance=1e-10)

    expected = weighted_qp_by_quadprog(J, g, *oracle_rows, REGULARISATION)
    assert expected is not None
    assert_success_fields(result, J, g)
    np.testing.assert_allclose(result.solution, expected, rtol=1e-7, atol=1e-8)


@pytest.mark.parametrize("kind", ROW_KINDS)
def test_wide_regularised_stack_with_rows(kind):
    # Fewer objective rows than variables: only the regularisation, here
    # sr_tolerance^2 = 1e-4, fixes the solution along J's null space.
    rng = np.random.default_rng(77 + ROW_KINDS.index(kind))
    n = 6
    J = rng.standard_normal((3, n))
    g = 3.0 * rng.standard_normal(3)
    C, lower, upper, oracle_rows = random_rows(kind, n, rng)
    result = solve([g], [J], C, lower, upper, solver_tolerance=1e-10, sr_tolerance=1e-2)
    expected = weighted_qp_by_quadprog(J, g, *oracle_rows, 1e-4)
    assert_success_fields(result, J, g)
    np.testing.assert_allclose(result.solution, expected, rtol=1e-7, atol=1e-8)


def test_dependent_working_rows_reach_the_optimum():
    # The most violated rows, added without a step length, used to make the
    # working set dependent and end in "remained violated".
    C = np.array([[-1.0, 0.0], [-1.0, -1.0], [1.0, -2.0]])
    result = solve([np.array([-4.0, -4.0])], [np.eye(2)], C, np.full(3, -np.inf),
                   np.array([0.0, 2.0, 0.0]))
    assert result.status == Status.SUCCESS, result.status_message
    assert result.solution == pytest.approx([0.0, 0.0], abs=1e-12)


@pytest.mark.parametrize("tolerance", [0.0, 1e-6])
def test_parallel_rows_at_zero_bounds_converge(tolerance):
    # x0 = 0 held by two parallel rows (the second one doubled): a working set
    # swapping them would cycle until the iteration cap.
    C = np.array([[1.0, 0.0], [2.0, 0.0], [-1.0, 0.0]])
    result = solve([np.array([3.0, 1.0])], [np.eye(2)], C, np.array([-np.inf, -np.inf, 0.0]),
                   np.zeros(3), solver_tolerance=tolerance, max_iters=2**32 - 1)
    assert result.status == Status.SUCCESS, result.status_message
    assert result.solution == pytest.approx([0.0, 1.0 / (1 + REGULARISATION)], abs=1e-12)
    assert result.iterations <= 4


def test_huge_constraint_entries_are_scaled():
    # Rows of 1e150 and 1e308: C x must not overflow, and the answer is the one of
    # the same rows divided by their scale.
    J = np.eye(2)
    g = np.array([10.0, 5.0])
    C = np.array([[1e150, 1e150], [1e308, -1e308]])
    upper = np.array([1e150, 1e308])
    result = solve([g], [J], C, np.full(2, -np.inf), upper)
    expected = weighted_qp_by_quadprog(J, g, np.array([[1.0, 1.0], [1.0, -1.0]]),
                                       np.full(2, -np.inf), np.ones(2), REGULARISATION)
    assert result.status == Status.SUCCESS, result.status_message
    np.testing.assert_allclose(result.solution, expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("weight", [1e20, 1e40])
def test_huge_weights_are_refused_or_right(weight):
    # A heavy objective over the sum x0 + x1 leaves the difference to the light
    # one: the normal equations would lose it entirely.
    J0, g0 = np.array([[1.0, 1.0]]), np.array([2.0])
    J1, g1 = np.eye(2), np.array([3.0, -1.0])
    result = solve([g0, g1], [J0, J1], np.zeros((0, 2)), np.zeros(0), np.zeros(0),
                   objective_weights=[weight, 1.0])
    if result.status == Status.SUCCESS:
        # Optimum: x0 + x1 = 2 (to 1/weight), x0 - x1 as close to 4 as possible.
        assert result.solution == pytest.approx([3.0, -1.0], rel=1e-6)
    else:
        assert_failure(result, Status.NUMERICAL_ERROR,
                       "weighted objective is too ill-conditioned to solve")


def test_ill_conditioned_objective_is_refused():
    # sqrt(1e40) on a rank-one objective over a wide stack: the regularisation
    # is far below rounding of the stacked objective.
    J = np.array([[1.0, 1.0, 0.0]])
    result = solve([np.ones(1), np.ones(1)], [J, np.array([[0.0, 0.0, 1.0]])],
                   np.zeros((0, 3)), np.zeros(0), np.zeros(0), objective_weights=[1e40, 1.0])
    assert_failure(result, Status.NUMERICAL_ERROR,
                   "weighted objective is too ill-conditioned to solve")
