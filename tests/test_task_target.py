"""TaskTarget construction and pose fields, and pose_error_norm."""

import math

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

needs_se3 = pytest.mark.skipif(not hasattr(k, "SE3"), reason="SE3 is not bound in this build")


def pose(seed):
    """A homogeneous transform with a proper rotation."""
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    rotation = q * np.sign(np.diag(r))
    if np.linalg.det(rotation) < 0:
        rotation[:, 0] *= -1
    matrix = np.eye(4)
    matrix[:3, :3] = rotation
    matrix[:3, 3] = rng.normal(size=3)
    return matrix


def assert_plain_target(target, name, matrix, position_gain=1.0, orientation_gain=1.0):
    assert target.task_name == name
    np.testing.assert_array_equal(target.target_pose, matrix)
    assert (target.position_gain, target.orientation_gain) == (position_gain, orientation_gain)
    np.testing.assert_array_equal(target.secondary_target_pose, np.eye(4))
    assert target.has_secondary_target_pose is False
    assert target.priority_position_tolerance == target.priority_orientation_tolerance == -1.0


# --- constructors -------------------------------------------------------------


def test_default_target():
    assert_plain_target(k.TaskTarget(), "", np.eye(4))


@pytest.mark.parametrize("given", [
    pose(1),
    np.asfortranarray(pose(2)),
    pose(3).astype(np.float32),
    np.eye(4, dtype=np.int64),
], ids=["c-order", "f-order", "float32", "int64"])
def test_constructor_stores_a_copy_of_the_pose(given):
    expected = given.astype(np.float64)
    target = k.TaskTarget("ee", given)
    given[0, 0] += 5
    assert_plain_target(target, "ee", expected)


def test_constructor_with_gains_by_keyword():
    target = k.TaskTarget(task_name="ee", target_pose=pose(4), orientation_gain=0.25,
                          position_gain=2)
    assert_plain_target(target, "ee", pose(4), 2.0, 0.25)


@pytest.mark.parametrize("args", [
    ("ee", np.eye(4)[:3]),
    ("ee", np.eye(3)),
    ("ee", np.eye(4).ravel()),
    ("ee", np.eye(4).tolist()),
    (b"ee", np.eye(4)),
    (None, np.eye(4)),
    ("ee", np.eye(4), "fast"),
    ("ee", np.eye(4), 1.0, None),
], ids=["3x4", "3x3", "flat", "list", "bytes-name", "none-name", "str-gain", "none-gain"])
def test_constructor_rejects_arguments_that_do_not_convert(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.TaskTarget(*args)


# --- pose fields ------------------------------------------------------------------


@pytest.mark.parametrize("field", ["target_pose", "secondary_target_pose"])
def test_pose_field_is_a_column_major_view(field):
    target = k.TaskTarget()
    view = getattr(target, field)
    assert view.shape == (4, 4) and view.flags.f_contiguous and view.flags.writeable
    view[0, 3] = 0.5
    assert getattr(target, field)[0, 3] == 0.5
    setattr(target, field, pose(5))
    np.testing.assert_array_equal(view, pose(5))  # written in place


def test_row_major_identity_stores_the_identity():
    target = k.TaskTarget("ee", pose(6))
    target.target_pose = np.ascontiguousarray(np.eye(4))
    np.testing.assert_array_equal(target.target_pose, np.eye(4))


def test_secondary_pose_and_its_flag_are_independent():
    target = k.TaskTarget()
    target.secondary_target_pose = pose(7)
    assert target.has_secondary_target_pose is False
    target.has_secondary_target_pose = True
    target.secondary_target_pose = np.eye(4)
    assert target.has_secondary_target_pose is True


# --- SE3 factories ------------------------------------------------------------------


def se3(matrix):
    return k.SE3(matrix[:3, :3], matrix[:3, 3])


@needs_se3
def test_from_se3_uses_the_homogeneous_matrix():
    target = k.TaskTarget.from_se3("ee", se3(pose(8)))
    assert_plain_target(target, "ee", pose(8))
    np.testing.assert_array_equal(target.target_pose[3], [0.0, 0.0, 0.0, 1.0])


@needs_se3
def test_from_se3_with_gains():
    target = k.TaskTarget.from_se3("hand", se3(pose(9)), 0.5, orientation_gain=3)
    assert_plain_target(target, "hand", pose(9), 0.5, 3.0)


@needs_se3
def test_from_se3_pair_sets_both_poses_and_the_flag():
    target = k.TaskTarget.from_se3_pair("ee", se3(pose(10)), se3(pose(11)), 2.0, 0.5)
    np.testing.assert_allclose(target.target_pose, pose(10), rtol=0, atol=1e-15)
    np.testing.assert_allclose(target.secondary_target_pose, pose(11), rtol=0, atol=1e-15)
    assert target.has_secondary_target_pose is True
    assert (target.position_gain, target.orientation_gain) == (2.0, 0.5)
    assert target.priority_position_tolerance == target.priority_orientation_tolerance == -1.0


@needs_se3
@pytest.mark.parametrize("factory, args", [
    ("from_se3", ("ee", None)),
    ("from_se3", ("ee", pose(12))),
    ("from_se3", (b"ee", "se3")),
    ("from_se3_pair", ("ee", "se3", None)),
    ("from_se3_pair", ("ee", None, "se3")),
], ids=["none", "matrix", "bytes-name", "none-second", "none-first"])
def test_se3_factories_reject_other_values(factory, args):
    args = tuple(se3(pose(13)) if isinstance(a, str) and a == "se3" else a for a in args)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(k.TaskTarget, factory)(*args)


@needs_se3
def test_from_se3_rejects_pinocchios_own_transform():
    pin = pytest.importorskip("pinocchio")
    with pytest.raises(TypeError):
        k.TaskTarget.from_se3("ee", pin.SE3.Identity())


# --- pose_error_norm -------------------------------------------------------------


def test_pose_error_norm_docstring():
    [(signature, doc, _)] = k.pose_error_norm.__nb_signature__
    assert signature == ("def pose_error_norm(current: collections.abc.Sequence[float], "
                         "target: collections.abc.Sequence[float]) -> float")
    assert doc == ("\n          Compute L2 norm between two pose vectors.\n"
                   "          Returns inf for invalid inputs.\n          ")


@pytest.mark.parametrize("current, target, expected", [
    ([0.0, 0.0], [3.0, 4.0], 5.0),
    ([1.0], [1.0], 0.0),
    ([], [], math.inf),
    ([1.0], [1.0, 2.0], math.inf),
    ([1.0, 2.0], [], math.inf),
    ((1, 2, 3), np.array([1.0, 2.0, 3.0]), 0.0),
    ([math.inf], [0.0], math.inf),
    ([1e200, 1e200], [0.0, 0.0], math.inf),  # the sum of squares overflows
    ([True, 0], [0, 0], 1.0),
], ids=repr)
def test_pose_error_norm_cases(current, target, expected):
    value = k.pose_error_norm(current, target)
    assert type(value) is float and value == expected


@pytest.mark.parametrize("current, target", [([math.nan, 0.0], [0.0, 0.0]),
                                             ([0.0], [math.nan]),
                                             ([math.inf], [math.inf])])
def test_pose_error_norm_nan(current, target):
    assert math.isnan(k.pose_error_norm(current, target))


@pytest.mark.parametrize("size", [1, 3, 6, 7, 50])
def test_pose_error_norm_matches_numpy(size):
    rng = np.random.default_rng(size)
    current, target = rng.normal(size=(2, size)) * 10.0 ** rng.integers(-3, 4, size=(2, size))
    expected = np.linalg.norm(current - target)
    assert k.pose_error_norm(list(current), target=list(target)) == pytest.approx(expected,
                                                                                 rel=1e-14)


@pytest.mark.parametrize("current, target", [
    ("12", "12"), (b"\x01", b"\x01"), ([1.0, "a"], [1.0, 2.0]), (None, [1.0]),
    ((x for x in [1.0]), [1.0]), ([1.0], 1.0),
], ids=["str", "bytes", "str-item", "none", "generator", "number"])
def test_pose_error_norm_rejects_non_sequences(current, target):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.pose_error_norm(current, target)
