import numpy as np
import pinocchio as pin
import pytest
from kivarno import _kivarno_impl as k

# Rotation vectors covering small, generic and near-pi angles.
OMEGAS = [
    np.array([0.0, 0.0, 0.0]),
    np.array([1e-9, -2e-9, 0.5e-9]),
    np.array([0.3, -0.2, 0.1]),
    np.array([1.0, 2.0, -0.5]),
    np.array([0.0, 0.0, np.pi - 1e-6]),
    np.pi * np.array([1.0, 1.0, 1.0]) / np.sqrt(3.0) * 0.999,
]


def random_rotations(count, seed=0):
    rng = np.random.default_rng(seed)
    return [pin.exp3(rng.uniform(-np.pi, np.pi, 3)) for _ in range(count)]


@pytest.mark.parametrize("omega", OMEGAS)
def test_exp3_and_log3_match_pinocchio(omega):
    rotation = k.exp3(omega)
    np.testing.assert_allclose(rotation, pin.exp3(omega), atol=1e-14)
    np.testing.assert_allclose(k.log3(rotation), pin.log3(pin.exp3(omega)), atol=1e-9)
    np.testing.assert_allclose(k.log3(rotation), omega, atol=1e-6)


def test_log3_of_identity_and_exp3_of_zero():
    np.testing.assert_array_equal(k.log3(np.eye(3)), np.zeros(3))
    np.testing.assert_array_equal(k.exp3(np.zeros(3)), np.eye(3))


def test_log3_of_half_turn_about_z():
    omega = k.log3(np.diag([-1.0, -1.0, 1.0]))
    np.testing.assert_allclose(omega[:2], 0.0, atol=1e-12)
    assert np.linalg.norm(omega) == pytest.approx(np.pi)


def test_log3_ignores_third_column():
    rotation = random_rotations(1, seed=4)[0]
    expected = k.log3(rotation)
    for third in [np.zeros(3), np.array([5.0, -1.0, 2.0]), -rotation[:, 2]]:
        changed = rotation.copy()
        changed[:, 2] = third
        np.testing.assert_allclose(k.log3(changed), expected, atol=1e-12)


def test_log3_normalises_scaled_columns():
    rotation = random_rotations(1, seed=5)[0]
    scaled = rotation * np.array([3.0, 0.25, 7.0])
    np.testing.assert_allclose(k.log3(scaled), k.log3(rotation), atol=1e-12)


@pytest.mark.parametrize(
    "matrix", [2.0 * np.eye(3), np.diag([1.0, 1.0, -1.0])], ids=["scaled identity", "reflection"]
)
def test_log3_rebuilds_a_rotation_first(matrix):
    np.testing.assert_array_equal(k.log3(matrix), np.zeros(3))


@pytest.mark.parametrize("rotation", random_rotations(5, seed=1))
def test_matrix_to_quaternion_matches_eigen_through_pinocchio(rotation):
    expected_xyzw = pin.Quaternion(rotation).coeffs()
    np.testing.assert_allclose(k.matrix_to_quaternion_xyzw(rotation), expected_xyzw, atol=1e-14)
    x, y, z, w = expected_xyzw
    np.testing.assert_allclose(k.matrix_to_quaternion_wxyz(rotation), (w, x, y, z), atol=1e-14)


@pytest.mark.parametrize("rotation", random_rotations(5, seed=2))
def test_round_trips_reproduce_the_rotation(rotation):
    w, x, y, z = k.matrix_to_quaternion_wxyz(rotation)
    np.testing.assert_allclose(k.quaternion_wxyz_to_matrix(w, x, y, z), rotation, atol=1e-14)
    x, y, z, w = k.matrix_to_quaternion_xyzw(rotation)
    np.testing.assert_allclose(k.quaternion_xyzw_to_matrix(x, y, z, w), rotation, atol=1e-14)


@pytest.mark.parametrize(
    "wxyz",
    [(1.0, 0.0, 0.0, 0.0), (0.3, -0.4, 0.5, 0.7), (-2.0, 1.0, 3.0, -0.5), (0.0, 0.0, 0.0, 4.0)],
)
def test_quaternion_to_matrix_normalises_and_matches_pinocchio(wxyz):
    w, x, y, z = wxyz
    expected = pin.Quaternion(w, x, y, z).normalized().matrix()
    np.testing.assert_allclose(k.quaternion_wxyz_to_matrix(w, x, y, z), expected, atol=1e-14)
    np.testing.assert_allclose(k.quaternion_xyzw_to_matrix(x, y, z, w), expected, atol=1e-14)
    w_back, *xyz_back = k.matrix_to_quaternion_wxyz(expected)
    sign = np.sign(w_back * w) if w != 0 else 1.0
    np.testing.assert_allclose(
        sign * np.array([w_back, *xyz_back]), np.array(wxyz) / np.linalg.norm(wxyz), atol=1e-12
    )


def test_zero_quaternion_gives_identity():
    np.testing.assert_array_equal(k.quaternion_wxyz_to_matrix(0.0, 0.0, 0.0, 0.0), np.eye(3))
    np.testing.assert_array_equal(k.quaternion_xyzw_to_matrix(0.0, 0.0, 0.0, 0.0), np.eye(3))


def test_non_unit_quaternion_is_normalised_first():
    np.testing.assert_allclose(k.quaternion_wxyz_to_matrix(0, 2, 0, 0), np.diag([1.0, -1.0, -1.0]))


@pytest.mark.parametrize(
    "matrix, wxyz",
    [
        (np.eye(3), (1.0, 0.0, 0.0, 0.0)),
        (np.zeros((3, 3)), (0.0, 1.0, 0.0, 0.0)),
        (np.diag([1.0, -1.0, -1.0]), (0.0, 1.0, 0.0, 0.0)),
        (np.diag([-1.0, 1.0, -1.0]), (0.0, 0.0, 1.0, 0.0)),
    ],
)
def test_matrix_to_quaternion_special_cases(matrix, wxyz):
    result = k.matrix_to_quaternion_wxyz(matrix)
    assert type(result) is tuple and all(type(v) is float for v in result)
    assert result == pytest.approx(wxyz, abs=0.0)
    xyzw = k.matrix_to_quaternion_xyzw(matrix)
    assert xyzw.shape == (4,) and xyzw.dtype == np.float64
    np.testing.assert_array_equal(xyzw, [*wxyz[1:], wxyz[0]])


@pytest.mark.parametrize(
    "angle, wxyz",
    [
        (0.5, (np.cos(0.25), 0.0, 0.0, np.sin(0.25))),
        # Trace below zero: the z component comes out positive and w keeps the
        # sign it gets, negative here; q and -q are not unified.
        (-2.5, (-np.cos(1.25), 0.0, 0.0, np.sin(1.25))),
    ],
)
def test_quaternion_sign_is_not_canonicalised(angle, wxyz):
    rotation = pin.exp3(np.array([0.0, 0.0, angle]))
    assert k.matrix_to_quaternion_wxyz(rotation) == pytest.approx(wxyz, abs=1e-14)


def test_keyword_arguments_and_number_conversion():
    assert k.quaternion_wxyz_to_matrix(w=1, x=0, y=0, z=0).tolist() == np.eye(3).tolist()
    np.testing.assert_array_equal(k.quaternion_xyzw_to_matrix(x=0, y=0, z=0, w=np.float32(2)),
                                  np.eye(3))
    np.testing.assert_array_equal(k.log3(rotation=np.eye(3, dtype=np.int64)), np.zeros(3))
    np.testing.assert_array_equal(k.exp3(omega=np.zeros(3, dtype=np.float32)), np.eye(3))
    c_order = np.ascontiguousarray(pin.exp3(np.array([0.1, 0.2, 0.3])))
    np.testing.assert_allclose(k.log3(c_order), [0.1, 0.2, 0.3], atol=1e-12)


@pytest.mark.parametrize(
    "call",
    [
        lambda: k.log3(np.eye(4)),
        lambda: k.log3(np.zeros(9)),
        lambda: k.exp3(np.zeros(4)),
        lambda: k.exp3([0.0, 0.0, 0.0]),
        lambda: k.matrix_to_quaternion_wxyz(np.eye(2)),
        lambda: k.matrix_to_quaternion_xyzw(None),
        lambda: k.quaternion_wxyz_to_matrix(1.0, 0.0, 0.0),
        lambda: k.quaternion_xyzw_to_matrix("1", 0.0, 0.0, 0.0),
    ],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_results_are_new_arrays():
    rotation = np.eye(3, order="F")
    log = k.log3(rotation)
    log[0] = 1.0
    matrix = k.exp3(np.zeros(3))
    matrix[0, 0] = 7.0
    np.testing.assert_array_equal(rotation, np.eye(3))
    np.testing.assert_array_equal(k.exp3(np.zeros(3)), np.eye(3))


@pytest.mark.parametrize(
    "name, doc",
    [
        ("log3", "Compute axis-angle vector from 3x3 rotation matrix.\n\nArgs:\n    rotation: 3x3 "
                 "rotation matrix\n\nReturns:\n    3D axis-angle vector (rotation axis * angle in "
                 "radians)"),
        ("exp3", "Compute 3x3 rotation matrix from axis-angle vector.\n\nArgs:\n    omega: 3D "
                 "axis-angle vector (rotation axis * angle in radians)\n\nReturns:\n    3x3 "
                 "rotation matrix"),
        ("matrix_to_quaternion_wxyz", "Convert 3x3 rotation matrix to quaternion (w, x, y, z) "
                                      "format.\n\nArgs:\n    rotation: 3x3 rotation matrix\n\n"
                                      "Returns:\n    Tuple of (w, x, y, z) quaternion components"),
        ("quaternion_wxyz_to_matrix", "Convert quaternion (w, x, y, z) to 3x3 rotation matrix.\n\n"
                                      "Args:\n    w: Quaternion scalar component\n    x: "
                                      "Quaternion x component\n    y: Quaternion y component\n"
                                      "    z: Quaternion z component\n\nReturns:\n    3x3 "
                                      "rotation matrix"),
        ("matrix_to_quaternion_xyzw", "Convert 3x3 rotation matrix to quaternion (x, y, z, w) "
                                      "format.\n\nArgs:\n    rotation: 3x3 rotation matrix\n\n"
                                      "Returns:\n    4D vector [x, y, z, w]"),
        ("quaternion_xyzw_to_matrix", "Convert quaternion (x, y, z, w) to 3x3 rotation matrix.\n\n"
                                      "Args:\n    x, y, z, w: Quaternion components\n\nReturns:\n"
                                      "    3x3 rotation matrix"),
    ],
)
def test_docstrings(name, doc):
    assert getattr(k, name).__doc__.endswith("\n\n" + doc)
