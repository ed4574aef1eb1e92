"""The damped pseudo-inverse, seen through the multi-objective solver's single-objective
shortcut: with one objective and loose bounds the solver returns x = D g and J's
condition number (at least 1)."""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k
from support.velocity_qp_reference import damped_pseudo_inverse

LOOSE = 1e9


def solve_single(J, g, eps=1e-6, max_damping=0.1):
    n = J.shape[1]
    return k.computeMultiObjectiveVelocitySolutionEigen(
        [g], [J], np.eye(n), np.full(n, -LOOSE), np.full(n, LOOSE),
        sr_tolerance=eps, sr_damping=max_damping)


def with_singular_values(rows, cols, values, seed):
    rng = np.random.default_rng(seed)
    U, _ = np.linalg.qr(rng.standard_normal((rows, rows)))
    V, _ = np.linalg.qr(rng.standard_normal((cols, cols)))
    S = np.zeros((rows, cols))
    S[np.arange(len(values)), np.arange(len(values))] = values
    return U @ S @ V.T


CASES = {
    # name: (J, eps, max_damping)
    "well conditioned, wide": (with_singular_values(3, 6, [3.0, 2.0, 1.0], 1), 1e-6, 0.1),
    "well conditioned, square": (with_singular_values(4, 4, [5.0, 2.0, 1.0, 0.5], 2), 1e-6, 0.1),
    "one direction below eps": (with_singular_values(3, 5, [2.0, 1.0, 0.05], 3), 0.1, 0.1),
    "rank deficient": (with_singular_values(3, 5, [2.0, 1.0, 0.0], 4), 0.1, 0.1),
    "rank deficient, no direction damping": (with_singular_values(3, 5, [2.0, 1.0, 0.0], 5), 0.1, 0.0),
    "tall": (with_singular_values(6, 3, [3.0, 1.0, 0.5], 6), 0.1, 0.1),
    "tall, small eps": (with_singular_values(5, 2, [2.0, 1.0], 7), 1e-3, 0.1),
    "det just under eps squared": (np.diag([0.9e-1, 1.0]), 0.1, 0.0),
    "zero row": (np.array([[1.0, 2.0, 0.5], [0.0, 0.0, 0.0]]), 0.1, 0.2),
}


@pytest.mark.parametrize("name", list(CASES))
def test_shortcut_matches_numpy_transliteration(name):
    J, eps, max_damping = CASES[name]
    g = np.linspace(-1.0, 1.5, J.shape[0])
    D, condition = damped_pseudo_inverse(J, eps, max_damping)

    result = solve_single(J, g, eps, max_damping)

    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    np.testing.assert_allclose(result.solution, D @ g, rtol=1e-9, atol=1e-12)
    assert result.condition_number == pytest.approx(max(condition, 1.0), rel=1e-9)
    assert result.task_errors[0] == pytest.approx(np.linalg.norm(J @ D @ g - g), rel=1e-7, abs=1e-12)


def test_full_row_rank_is_the_plain_right_inverse():
    J = with_singular_values(3, 5, [4.0, 2.0, 0.5], 11)
    g = np.array([0.3, -1.0, 2.0])
    result = solve_single(J, g)
    np.testing.assert_allclose(result.solution, J.T @ np.linalg.solve(J @ J.T, g), rtol=1e-10)
    np.testing.assert_allclose(J @ result.solution, g, atol=1e-12)
    assert result.condition_number == pytest.approx(8.0, rel=1e-10)


def test_zero_jacobian_gives_zero_and_infinite_condition():
    result = solve_single(np.zeros((2, 3)), np.array([1.0, -1.0]))
    assert result.status == k.SolverStatus.SUCCESS
    assert result.solution == [0.0, 0.0, 0.0]
    assert result.condition_number == np.inf
    assert result.task_errors[0] == pytest.approx(np.sqrt(2.0))


@pytest.mark.parametrize("above, expected", [(False, np.inf), (True, "ratio")])
def test_condition_threshold_is_strict(above, expected):
    eps = 1e-6
    smallest = 1e-4 * eps
    if above:
        smallest = np.nextafter(smallest, 1.0)
    J = np.diag([1.0, smallest])
    result = solve_single(J, np.array([1.0, 0.0]), eps=eps)
    assert result.status == k.SolverStatus.SUCCESS
    assert result.condition_number == (1.0 / smallest if expected == "ratio" else np.inf)


def test_zero_eps_with_rank_deficient_jacobian_is_reported_non_finite():
    # No damping at all: J J^T is singular and the inverse blows up. The
    # solver must not hand those values back.
    J = np.array([[1.0, 1.0], [1.0, 1.0]])
    result = solve_single(J, np.array([1.0, 1.0]), eps=0.0, max_damping=0.1)
    assert result.status == k.SolverStatus.NUMERICAL_ERROR
    assert result.status_message == "non-finite values generated in solver state"
    assert result.solution == [0.0, 0.0]
    assert result.task_scales == [0.0]


def test_objective_without_rows_is_an_empty_inverse():
    result = solve_single(np.zeros((0, 3)), np.zeros(0))
    assert result.status == k.SolverStatus.SUCCESS
    assert result.solution == [0.0, 0.0, 0.0]
    assert result.condition_number == 1.0
    assert result.task_errors == [0.0]


@pytest.mark.parametrize("rows, cols", [(3, 2), (8, 3), (6, 6), (3, 7), (1, 20), (20, 1), (40, 17)],
                         ids=lambda v: str(v))
def test_full_rank_objective_is_the_least_squares_answer(rows, cols):
    # Tall: the least-squares solution; square: the inverse; wide: the minimum-norm
    # solution. The damping acts only on singular values below eps.
    rng = np.random.default_rng(rows * 100 + cols)
    J = rng.standard_normal((rows, cols))
    g = rng.standard_normal(rows)
    result = solve_single(J, g)
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    np.testing.assert_allclose(result.solution, np.linalg.lstsq(J, g, rcond=None)[0],
                               rtol=1e-9, atol=1e-12)


def test_tall_objective_of_the_report():
    J = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    result = solve_single(J, np.array([1.0, 2.0, 0.0]))
    assert result.status == k.SolverStatus.SUCCESS
    assert result.solution == pytest.approx([0.0, 1.0], abs=1e-12)


@pytest.mark.parametrize("rows, cols, values, eps, max_damping", [
    (6, 3, [2.0, 1e-3, 1e-9], 1e-2, 0.1),
    (5, 4, [1.0, 0.5, 1e-7, 0.0], 1e-6, 0.1),
    (4, 6, [3.0, 1.0, 1e-5, 1e-12], 1e-3, 0.05),
    (7, 3, [1.0, 0.3, 2e-6], 1e-6, 0.0),
])
def test_ill_conditioned_objective_is_the_damped_closed_form(rows, cols, values, eps, max_damping):
    # Closed form on J's SVD, independent of the Gram matrix: each direction
    # contributes s / (s^2 + lambda + d) with lambda = eps^2 for rank-deficient or
    # tall J (det = 0) and d = (1 - (s / eps)^2) max_damping below eps.
    J = with_singular_values(rows, cols, values, rows + cols)
    g = np.linspace(1.0, -0.5, rows)
    U, s, Vt = np.linalg.svd(J, full_matrices=False)
    det = np.prod(s**2) if rows <= cols else 0.0
    lam = (1.0 - min(max(det / eps**2, 0.0), 1.0) ** 2) * eps**2 if eps**2 > det else 0.0
    d = np.maximum((1.0 - np.minimum(s / eps, 1.0) ** 2) * max_damping, 0.0)
    expected = Vt.T @ np.diag(s / (s**2 + lam + d)) @ U.T @ g
    result = solve_single(J, g, eps, max_damping)
    assert result.status == k.SolverStatus.SUCCESS
    np.testing.assert_allclose(result.solution, expected, rtol=1e-6, atol=1e-9)
