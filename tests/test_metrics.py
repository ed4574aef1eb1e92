import sys

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

LOWER = np.array([-1.0, 0.0, -2.0, 0.5])
UPPER = np.array([1.0, 2.0, 0.0, 1.5])
DBL_MAX = sys.float_info.max


def central_difference(function, q, step=1e-7):
    gradient = np.zeros_like(q)
    for i in range(q.size):
        offset = np.zeros_like(q)
        offset[i] = step
        gradient[i] = (function(q + offset) - function(q - offset)) / (2.0 * step)
    return gradient


def cost(q, lower=LOWER, upper=UPPER, epsilon=0.04):
    return k.joint_limit_distance(q, lower, upper, epsilon)[1]


@pytest.mark.parametrize(
    "q, clearance",
    [
        (np.array([0.0, 1.0, -1.0, 1.0]), [0.5, 0.5, 0.5, 0.5]),
        (np.array([-1.0, 2.0, -2.0, 1.5]), [0.0, 0.0, 0.0, 0.0]),
        (np.array([-0.9, 1.8, -0.2, 0.6]), [0.05, 0.1, 0.1, 0.1]),
        (np.array([-1.2, 2.4, 0.1, 0.4]), [-0.1, -0.2, -0.05, -0.1]),
    ],
    ids=["mid-range", "on limits", "inside", "beyond limits"],
)
def test_per_joint_value_is_normalised_clearance(q, clearance):
    per_joint, _ = k.joint_limit_distance(q, LOWER, UPPER)
    np.testing.assert_allclose(per_joint, clearance, atol=1e-12)


@pytest.mark.parametrize(
    "q, epsilon, expected",
    [
        (np.array([0.0, 1.0, -1.0, 1.0]), 0.04, 0.0),
        (np.array([-0.9, 1.0, -1.0, 1.0]), 0.1, 0.25),  # clearance 0.05 of margin 0.1
        (np.array([-1.0, 2.0, -1.0, 1.0]), 0.04, 2.0),  # two joints on a limit
        (np.array([-1.2, 1.0, -1.0, 1.0]), 0.1, 4.0),  # clearance -0.1 of margin 0.1
        (np.array([-0.95, 1.0, -1.0, 1.0]), 0.025, 0.0),  # just outside the margin
    ],
)
def test_aggregate_cost_table(q, epsilon, expected):
    assert cost(q, epsilon=epsilon) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    "lower, upper",
    [(-np.inf, np.inf), (-DBL_MAX, DBL_MAX), (0.0, np.inf), (0.3, 0.3)],
    ids=["infinite", "pinocchio continuous", "one-sided", "zero range"],
)
def test_joints_without_usable_range_are_unconstrained(lower, upper):
    q = np.array([0.3])
    per_joint, aggregate = k.joint_limit_distance(q, np.array([lower]), np.array([upper]))
    assert per_joint[0] == np.inf and aggregate == 0.0
    gradient = k.joint_limit_distance_gradient(q, np.array([lower]), np.array([upper]))
    np.testing.assert_array_equal(gradient, [0.0])


@pytest.mark.parametrize("epsilon", [0.04, 0.2, 0.5])
@pytest.mark.parametrize("seed", range(4))
def test_gradient_is_negative_finite_difference_of_cost(epsilon, seed):
    rng = np.random.default_rng(seed)
    # Concentrate samples near the limits (inside and slightly beyond).
    fraction = rng.choice([-1.0, 1.0], 4) * rng.uniform(0.0, 1.5 * epsilon, 4)
    q = np.where(fraction < 0, UPPER + fraction * (UPPER - LOWER),
                 LOWER + fraction * (UPPER - LOWER))
    gradient = k.joint_limit_distance_gradient(q, LOWER, UPPER, epsilon)
    expected = -central_difference(lambda x: cost(x, epsilon=epsilon), q)
    np.testing.assert_allclose(gradient, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("epsilon", [1e-200, 1e-160])
def test_gradient_stays_finite_for_a_tiny_epsilon(epsilon):
    # On the lower limit of a unit range the descent is 2 / epsilon.
    gradient = k.joint_limit_distance_gradient(np.zeros(1), np.zeros(1), np.ones(1), epsilon)
    assert gradient[0] == pytest.approx(2.0 / epsilon, rel=1e-12)


def test_gradient_points_away_from_the_nearer_limit():
    q = np.array([-0.99, 1.99, -1.0, 1.0])
    gradient = k.joint_limit_distance_gradient(q, LOWER, UPPER)
    assert gradient[0] > 0.0 and gradient[1] < 0.0
    np.testing.assert_array_equal(gradient[2:], [0.0, 0.0])
    # A small step along it lowers the cost.
    assert cost(q + 1e-4 * gradient) < cost(q)


def test_default_epsilon_and_result_types():
    q = np.array([-0.98, 1.0, -1.9, 0.55])
    result = k.joint_limit_distance(q, LOWER, UPPER)
    assert type(result) is tuple and len(result) == 2
    per_joint, aggregate = result
    assert isinstance(per_joint, np.ndarray) and per_joint.ndim == 1
    assert per_joint.dtype == np.float64 and type(aggregate) is float
    explicit = k.joint_limit_distance(q, LOWER, UPPER, 0.04)
    np.testing.assert_array_equal(per_joint, explicit[0])
    assert aggregate == explicit[1]
    np.testing.assert_array_equal(k.joint_limit_distance_gradient(q, LOWER, UPPER),
                                  k.joint_limit_distance_gradient(q, LOWER, UPPER, 0.04))
    jacobian = np.eye(4)
    assert k.singularity_joint_limit_metric(q, jacobian, LOWER, UPPER) == \
        k.singularity_joint_limit_metric(q, jacobian, LOWER, UPPER, 0.04)


def test_empty_vectors():
    empty = np.zeros(0)
    per_joint, aggregate = k.joint_limit_distance(empty, empty, empty)
    assert per_joint.shape == (0,) and aggregate == 0.0
    assert k.joint_limit_distance_gradient(empty, empty, empty).shape == (0,)


@pytest.mark.parametrize(
    "shape", [(6, 7), (3, 3), (2, 5), (1, 4), (6, 6)]
)
def test_manipulability_matches_numpy(shape):
    jacobian = np.random.default_rng(sum(shape)).normal(size=shape)
    expected = np.sqrt(np.linalg.det(jacobian @ jacobian.T))
    assert k.velocity_manipulability(jacobian) == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize(
    "jacobian, expected",
    [
        (np.zeros((0, 4)), 1.0),
        (np.zeros((3, 0)), 0.0),
        (np.ones((7, 3)), 0.0),  # more rows than columns: J J^T is singular
        (np.diag([2.0, 3.0]), 6.0),
        (np.array([[1.0, 2.0], [2.0, 4.0]]), 0.0),
    ],
)
def test_manipulability_edge_cases(jacobian, expected):
    assert k.velocity_manipulability(jacobian) == pytest.approx(expected, abs=1e-12)


def test_manipulability_of_near_singular_jacobian_is_never_nan():
    rng = np.random.default_rng(3)
    base = rng.normal(size=(6, 7))
    for scale in [1e-6, 1e-9, 1e-12]:
        jacobian = base.copy()
        jacobian[5] = jacobian[4] + scale * rng.normal(size=7)
        value = k.velocity_manipulability(jacobian)
        assert np.isfinite(value) and value >= 0.0
        singular_values = np.linalg.svd(jacobian, compute_uv=False)
        assert value == pytest.approx(np.prod(singular_values), rel=1e-6)


def test_combined_metric_penalises_manipulability_near_limits():
    jacobian = np.random.default_rng(1).normal(size=(3, 4))
    manipulability = k.velocity_manipulability(jacobian)
    middle = (LOWER + UPPER) / 2.0
    assert k.singularity_joint_limit_metric(middle, jacobian, LOWER, UPPER) == \
        pytest.approx(manipulability, rel=1e-14)

    on_limit = middle.copy()
    on_limit[0] = LOWER[0]
    assert k.singularity_joint_limit_metric(on_limit, jacobian, LOWER, UPPER) == 0.0
    beyond = middle.copy()
    beyond[0] = LOWER[0] - 0.1
    assert k.singularity_joint_limit_metric(beyond, jacobian, LOWER, UPPER) == 0.0

    values = []
    for clearance in [0.04, 0.03, 0.02, 0.01, 0.0]:
        q = middle.copy()
        q[1] = UPPER[1] - clearance * (UPPER[1] - LOWER[1])
        values.append(k.singularity_joint_limit_metric(q, jacobian, LOWER, UPPER))
    assert values[0] == pytest.approx(manipulability)
    assert all(a > b for a, b in zip(values, values[1:], strict=False))

    q = middle.copy()
    q[1] = UPPER[1] - 0.02 * (UPPER[1] - LOWER[1])  # halfway into the 0.04 margin
    assert k.singularity_joint_limit_metric(q, jacobian, LOWER, UPPER) == \
        pytest.approx(manipulability * 0.75)


def test_combined_metric_argument_order_and_names():
    q = np.array([-0.99, 1.0, -1.0, 1.0])
    jacobian = np.random.default_rng(2).normal(size=(2, 4))
    positional = k.singularity_joint_limit_metric(q, jacobian, LOWER, UPPER, 0.1)
    named = k.singularity_joint_limit_metric(epsilon=0.1, q_upper=UPPER, jacobian=jacobian,
                                             q_lower=LOWER, q=q)
    assert positional == named


def test_jacobian_conversions():
    jacobian = np.arange(12).reshape(3, 4)
    expected = k.velocity_manipulability(np.asfortranarray(jacobian, dtype=np.float64))
    assert k.velocity_manipulability(np.ascontiguousarray(jacobian, dtype=np.float64)) == expected
    assert k.velocity_manipulability(jacobian) == expected
    assert k.velocity_manipulability(np.asfortranarray(jacobian, dtype=np.float64)[:, ::2]) == \
        pytest.approx(np.sqrt(np.linalg.det(jacobian[:, ::2] @ jacobian[:, ::2].T)))


def test_gradient_result_is_a_new_array():
    q = np.array([-0.99, 1.0, -1.0, 1.0])
    lower, upper = LOWER.copy(), UPPER.copy()
    gradient = k.joint_limit_distance_gradient(q, lower, upper)
    gradient[:] = 42.0
    np.testing.assert_array_equal(q, [-0.99, 1.0, -1.0, 1.0])
    np.testing.assert_array_equal(lower, LOWER)
    np.testing.assert_array_equal(upper, UPPER)


Q = np.array([0.0, 1.0, -1.0, 1.0])
JACOBIAN = np.eye(4)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: k.joint_limit_distance(Q, LOWER[:3], UPPER), "q_lower has 3 entries, q has 4"),
        (lambda: k.joint_limit_distance(Q, LOWER, UPPER[:2]), "q_upper has 2 entries, q has 4"),
        (lambda: k.joint_limit_distance_gradient(Q[:3], LOWER, UPPER), "q_lower has 4 entries"),
        (lambda: k.singularity_joint_limit_metric(Q, JACOBIAN[:, :3], LOWER, UPPER),
         "jacobian has 3 columns, q has 4 entries"),
        (lambda: k.singularity_joint_limit_metric(Q[:3], JACOBIAN, LOWER[:3], UPPER[:3]),
         "jacobian has 4 columns"),
        (lambda: k.joint_limit_distance(Q, UPPER, LOWER), "q_lower exceeds q_upper"),
        (lambda: k.joint_limit_distance(Q, np.full(4, np.nan), UPPER), "NaN"),
        (lambda: k.joint_limit_distance(np.array([np.nan, 1, -1, 1.0]), LOWER, UPPER),
         "q has non-finite"),
        (lambda: k.joint_limit_distance_gradient(Q, LOWER, UPPER, 0.0), "epsilon"),
        (lambda: k.joint_limit_distance_gradient(Q, LOWER, UPPER, 0.6), "epsilon"),
        (lambda: k.joint_limit_distance(Q, LOWER, UPPER, float("nan")), "epsilon"),
        (lambda: k.singularity_joint_limit_metric(Q, JACOBIAN, LOWER, UPPER, -1), "epsilon"),
        (lambda: k.velocity_manipulability(np.array([[np.inf, 0.0]])), "non-finite"),
        (lambda: k.singularity_joint_limit_metric(Q, np.full((2, 4), np.nan), LOWER, UPPER),
         "non-finite"),
    ],
)
def test_invalid_values_raise_value_error_naming_the_problem(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: k.velocity_manipulability(np.ones(3)),
        lambda: k.velocity_manipulability([[1.0, 0.0]]),
        lambda: k.joint_limit_distance(np.zeros((2, 2)), LOWER, UPPER),
        lambda: k.joint_limit_distance(list(Q), LOWER, UPPER),
        lambda: k.joint_limit_distance(Q, LOWER, UPPER, "0.1"),
        lambda: k.joint_limit_distance_gradient(Q, LOWER, None),
        lambda: k.singularity_joint_limit_metric(Q, np.ones(4), LOWER, UPPER),
    ],
)
def test_wrong_kinds_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_numbers_and_integer_arrays_are_converted():
    per_joint, aggregate = k.joint_limit_distance(np.array([-1, 1, -1, 1]), LOWER, UPPER,
                                                  epsilon=np.float32(0.5))
    np.testing.assert_array_equal(per_joint, [0.0, 0.5, 0.5, 0.5])
    assert aggregate == pytest.approx(1.0)
    # An int converts; the core then judges its value.
    with pytest.raises(ValueError, match="epsilon"):
        k.joint_limit_distance(Q, LOWER, UPPER, 1)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("joint_limit_distance", "Per-joint and aggregate joint-limit distance metric."),
        ("joint_limit_distance_gradient",
         "Analytical gradient of joint-limit distance (descent direction)."),
        ("velocity_manipulability", "Velocity manipulability: sqrt(det(J * J^T))."),
        ("singularity_joint_limit_metric", "Combined singularity + joint-limit metric."),
    ],
)
def test_docstrings(name, doc):
    assert getattr(k, name).__doc__.endswith("\n\n" + doc)
