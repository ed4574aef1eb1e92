import numpy as np
import pinocchio as pin
import pytest
from kivarno import _kivarno_impl as k


def random_pair(seed):
    rng = np.random.default_rng(seed)
    rotation = pin.exp3(rng.uniform(-np.pi, np.pi, 3))
    translation = rng.uniform(-2.0, 2.0, 3)
    return k.SE3(rotation, translation), pin.SE3(rotation, translation)


def assert_same_transform(ours, theirs):
    np.testing.assert_allclose(ours.rotation, theirs.rotation, atol=1e-12)
    np.testing.assert_allclose(ours.translation, theirs.translation, atol=1e-12)


@pytest.fixture
def skewed():
    """A transform whose rotation part is not orthonormal."""
    rotation = np.array([[1.0, 0.5, 0.0], [0.0, 2.0, 0.0], [0.3, 0.0, 1.0]])
    return k.SE3(rotation, np.array([1.0, -2.0, 0.5]))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_composition_and_inverse_match_pinocchio(seed):
    a, pin_a = random_pair(seed)
    b, pin_b = random_pair(seed + 100)
    assert_same_transform(a * b, pin_a * pin_b)
    assert_same_transform(b * a, pin_b * pin_a)
    assert_same_transform(a.inverse(), pin_a.inverse())


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_act_and_act_inverse_match_pinocchio(seed):
    transform, pin_transform = random_pair(seed)
    point = np.random.default_rng(seed).normal(size=3)
    np.testing.assert_allclose(transform.act(point), pin_transform.act(point), atol=1e-12)
    np.testing.assert_allclose(transform.actInv(point), pin_transform.actInv(point), atol=1e-12)
    np.testing.assert_allclose(transform.actInv(transform.act(point)), point, atol=1e-12)
    np.testing.assert_allclose(transform.act(transform.actInv(point)), point, atol=1e-12)


def test_homogeneous_matrix_and_aliases_match_pinocchio():
    transform, pin_transform = random_pair(7)
    np.testing.assert_allclose(transform.homogeneous(), pin_transform.homogeneous, atol=1e-15)
    np.testing.assert_array_equal(transform.A, transform.homogeneous())
    np.testing.assert_array_equal(transform.R, transform.rotation)
    np.testing.assert_array_equal(transform.t, transform.translation)


def test_homogeneous_layout_of_pure_translation():
    matrix = k.SE3(np.eye(3), np.array([1.0, 2.0, 3.0])).homogeneous()
    assert matrix.shape == (4, 4) and matrix.dtype == np.float64
    np.testing.assert_array_equal(matrix[3], [0.0, 0.0, 0.0, 1.0])
    np.testing.assert_array_equal(matrix[:, 3], [1.0, 2.0, 3.0, 1.0])


def test_inverse_uses_transpose_even_for_non_orthonormal_rotation(skewed):
    inverse = skewed.inverse()
    np.testing.assert_array_equal(inverse.rotation, skewed.rotation.T)
    np.testing.assert_allclose(inverse.translation, -skewed.rotation.T @ skewed.translation)
    product = skewed * inverse
    assert not np.allclose(product.rotation, np.eye(3))


def test_composition_formula_holds_for_non_orthonormal_rotations(skewed):
    other, _ = random_pair(3)
    product = skewed * other
    np.testing.assert_allclose(product.rotation, skewed.rotation @ other.rotation)
    np.testing.assert_allclose(
        product.translation, skewed.rotation @ other.translation + skewed.translation
    )


def test_identity_after_composing_with_inverse():
    transform, _ = random_pair(11)
    product = transform * transform.inverse()
    np.testing.assert_allclose(product.rotation, np.eye(3), atol=1e-12)
    np.testing.assert_allclose(product.translation, np.zeros(3), atol=1e-12)


@pytest.mark.parametrize("make", [k.SE3, k.SE3.Rt], ids=["constructor", "Rt"])
def test_constructors_store_values_unchanged(skewed, make):
    rotation, translation = skewed.rotation, skewed.translation
    transform = make(rotation, translation)
    np.testing.assert_array_equal(transform.rotation, rotation)
    np.testing.assert_array_equal(transform.translation, translation)


@pytest.mark.parametrize(
    "rotation",
    [np.ascontiguousarray(np.arange(9.0).reshape(3, 3)), np.arange(9).reshape(3, 3)],
    ids=["C order", "int64"],
)
def test_constructor_converts_other_orders_and_dtypes(rotation):
    transform = k.SE3(rotation, np.array([1, 2, 3]))
    np.testing.assert_array_equal(transform.rotation, np.arange(9.0).reshape(3, 3))
    np.testing.assert_array_equal(transform.translation, [1.0, 2.0, 3.0])


def test_default_constructor_gives_identity():
    transform = k.SE3()
    np.testing.assert_array_equal(transform.rotation, np.eye(3))
    np.testing.assert_array_equal(transform.translation, np.zeros(3))


def test_returned_arrays_are_copies():
    transform = k.SE3(np.eye(3), np.array([1.0, 2.0, 3.0]))
    for name in ["rotation", "R", "translation", "t", "A"]:
        array = getattr(transform, name)
        array[0] = 5.0
    transform.homogeneous()[0, 0] = 5.0
    np.testing.assert_array_equal(transform.rotation, np.eye(3))
    np.testing.assert_array_equal(transform.translation, [1.0, 2.0, 3.0])


def test_setters_copy_the_given_values():
    transform = k.SE3(np.eye(3), np.zeros(3))
    rotation = pin.exp3(np.array([0.1, 0.2, 0.3]))
    translation = np.array([4.0, 5.0, 6.0])
    transform.rotation = rotation
    transform.translation = translation
    rotation[0, 0] = 9.0
    translation[0] = 9.0
    np.testing.assert_array_equal(transform.rotation, pin.exp3(np.array([0.1, 0.2, 0.3])))
    np.testing.assert_array_equal(transform.translation, [4.0, 5.0, 6.0])


@pytest.mark.parametrize(
    "name, value",
    [("rotation", np.eye(4)), ("rotation", np.ones(9)), ("translation", np.zeros(2)),
     ("translation", np.zeros((3, 1))), ("rotation", None), ("translation", [1.0, 2.0, 3.0])],
)
def test_wrong_value_is_rejected_and_leaves_transform_unchanged(name, value):
    transform = k.SE3(np.eye(3), np.array([1.0, 2.0, 3.0]))
    with pytest.raises(TypeError):
        setattr(transform, name, value)
    np.testing.assert_array_equal(transform.rotation, np.eye(3))
    np.testing.assert_array_equal(transform.translation, [1.0, 2.0, 3.0])


@pytest.mark.parametrize("name", ["R", "t", "A"])
def test_aliases_are_read_only(name):
    transform = k.SE3()
    with pytest.raises(AttributeError):
        setattr(transform, name, getattr(transform, name))


@pytest.mark.parametrize(
    "args",
    [(np.eye(4), np.zeros(3)), (np.eye(3), np.zeros(4)), (None, None), (np.eye(3),)],
)
def test_constructor_rejects_wrong_arguments(args):
    with pytest.raises(TypeError):
        k.SE3(*args)


@pytest.mark.parametrize("method", ["act", "actInv"])
def test_point_of_wrong_shape_is_rejected(method):
    with pytest.raises(TypeError):
        getattr(k.SE3(), method)(np.zeros(4))


def test_equality_is_exact_over_all_twelve_entries():
    transform, _ = random_pair(5)
    copy = k.SE3(transform.rotation, transform.translation)
    assert transform == copy and not (transform != copy)
    for index in range(12):
        rotation, translation = transform.rotation, transform.translation
        if index < 9:
            rotation.flat[index] = np.nextafter(rotation.flat[index], np.inf)
        else:
            translation[index - 9] = np.nextafter(translation[index - 9], np.inf)
        changed = k.SE3(rotation, translation)
        assert transform != changed and not (transform == changed), f"entry {index}"


def test_nan_transform_is_not_equal_to_itself():
    transform = k.SE3(np.eye(3), np.array([np.nan, 0.0, 0.0]))
    assert not (transform == transform)
    assert transform != transform


def test_operators_decline_other_types():
    transform = k.SE3()
    assert (transform == 2) is False
    assert (transform != 2) is True
    for operand in [2, None, np.eye(4)]:
        with pytest.raises(TypeError):
            transform * operand
    with pytest.raises(TypeError):
        2 * transform


@pytest.mark.parametrize(
    "translation, text",
    [
        ((1.0, 2.0, 3.0), "SE3(translation=1 2 3, rotation=<3x3 matrix>)"),
        ((0.0, -0.5, 10.0), "SE3(translation=   0 -0.5   10, rotation=<3x3 matrix>)"),
        ((1.23456789, 0.0, 1e-7),
         "SE3(translation=1.23457       0   1e-07, rotation=<3x3 matrix>)"),
    ],
)
def test_repr_prints_aligned_translation_only(translation, text):
    transform = k.SE3(pin.exp3(np.array([0.3, 0.2, 0.1])), np.array(translation))
    assert repr(transform) == text


def test_reference_frame_members():
    assert [(m.name, m.value) for m in k.ReferenceFrame] == [
        ("WORLD", 0), ("LOCAL", 1), ("LOCAL_WORLD_ALIGNED", 2)]
    assert k.ReferenceFrame.__doc__ is None
    assert not hasattr(k, "LOCAL_WORLD_ALIGNED")
    assert k.ReferenceFrame(2) is k.ReferenceFrame.LOCAL_WORLD_ALIGNED


@pytest.mark.parametrize(
    "member, doc",
    [
        ("Rt", "Create SE3 from rotation matrix and translation"),
        ("homogeneous", "Get 4x4 homogeneous transformation matrix"),
        ("__mul__", "Compose two SE3 transforms: (T1 * T2) gives world-to-frame for T2 expressed "
                    "in T1's frame. Pinocchio convention: ^A M_B * ^B M_C = ^A M_C."),
        ("__eq__", "Equality comparison"),
        ("__ne__", "Inequality comparison"),
        ("act", "Transform 3D point from local to world frame: p_world = R @ p + t"),
        ("actInv", "Transform 3D point from world to local frame: p_local = R.T @ (p - t)"),
        ("R", "Rotation matrix (alias for rotation)"),
        ("t", "Translation vector (alias for translation)"),
        ("A", "4x4 homogeneous matrix (alias for homogeneous())"),
        ("__init__", "Create SE3 from rotation matrix and translation vector"),
    ],
)
def test_docstrings(member, doc):
    assert getattr(k.SE3, member).__doc__.rstrip().endswith(doc)


def test_class_has_no_docstring():
    assert k.SE3.__doc__ is None
