import numpy as np
import pinocchio as pin
import pytest
from conftest import MIXED_JOINTS, PLANAR_ARM, random_configuration
from kivarno import _kivarno_impl as k


def test_lie_group_operations_match_pinocchio(real_robot, rng):
    model, pin_model = real_robot.model, real_robot.pin_model
    q0 = random_configuration(pin_model, rng)
    q1 = random_configuration(pin_model, rng)
    v = rng.normal(size=model.nv)
    np.testing.assert_allclose(model.integrate(q0, v, 0.1), pin.integrate(pin_model, q0, 0.1 * v), atol=1e-12)
    np.testing.assert_allclose(model.difference(q0, q1), pin.difference(pin_model, q0, q1), atol=1e-10)
    np.testing.assert_allclose(model.neutral_configuration(), pin.neutral(pin_model))
    # difference is q1 minus q0: integrating it from q0 lands on q1.
    np.testing.assert_allclose(model.integrate(q0, model.difference(q0, q1)), q1, atol=1e-10)


@pytest.mark.parametrize("operation", ["integrate", "difference"])
def test_configuration_results_are_new_arrays_of_their_own(operation):
    model = k.RobotModel(PLANAR_ARM, True)
    q = model.neutral_configuration()
    args = (q, np.full(model.nv, 0.25)) if operation == "integrate" else (q, q)
    first = getattr(model, operation)(*args)
    expected = first.copy()
    assert first.dtype == np.float64 and first.ndim == 1 and first.flags.c_contiguous
    assert first.flags.owndata and first.flags.writeable
    first[:] = 7.0
    second = getattr(model, operation)(*args)
    np.testing.assert_array_equal(second, expected)
    assert not np.shares_memory(second, getattr(model, operation)(*args))


def test_integrate_defaults_to_unit_time_step(rng):
    model = k.RobotModel(MIXED_JOINTS)
    q = model.neutral_configuration()
    v = rng.normal(size=3)
    np.testing.assert_array_equal(model.integrate(q, v), model.integrate(q, v, 1.0))
    np.testing.assert_array_equal(model.integrate(q, v, dt=2), model.integrate(q, 2 * v))


def test_continuous_joint_lives_on_the_circle():
    model = k.RobotModel(MIXED_JOINTS)
    q = model.integrate(model.neutral_configuration(), np.array([np.pi / 2, 0.1, 0.2]))
    np.testing.assert_allclose(q, [0.0, 1.0, 0.1, 0.2], atol=1e-12)  # (cos, sin) of the spin
    np.testing.assert_allclose(model.normalize(np.array([0.0, 3.0, 0.1, 0.2])), q, atol=1e-12)


def test_normalize_fixes_the_base_quaternion_and_leaves_its_argument():
    model = k.RobotModel(PLANAR_ARM, True)
    q = np.array([1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 2.0, 0.5, -0.5])
    before = q.copy()
    normalized = model.normalize(q)
    np.testing.assert_array_equal(q, before)
    np.testing.assert_allclose(normalized, [1, 2, 3, 0, 0, 0, 1, 0.5, -0.5])


@pytest.mark.parametrize("floating_base", [False, True])
def test_random_configurations_are_valid_and_within_limits(floating_base):
    model = k.RobotModel(MIXED_JOINTS, floating_base)
    lower, upper = model.get_joint_limits()
    samples = np.array([model.random_configuration() for _ in range(200)])
    assert np.isfinite(samples).all()
    offset = 7 if floating_base else 0
    slide = offset + 2
    assert (samples[:, slide] >= lower[slide]).all() and (samples[:, slide] <= upper[slide]).all()
    np.testing.assert_allclose(np.hypot(samples[:, offset], samples[:, offset + 1]), 1.0)
    if floating_base:
        # Open translation bounds are sampled from [-1, 1]; the quaternion is a unit one.
        assert (np.abs(samples[:, :3]) <= 1.0).all() and samples[:, :3].std() > 0.3
        np.testing.assert_allclose(np.linalg.norm(samples[:, 3:7], axis=1), 1.0)


def test_random_configuration_follows_set_joint_limits():
    model = k.RobotModel(PLANAR_ARM)
    model.set_joint_limits(np.array([0.1, -0.2]), np.array([0.2, -0.1]))
    samples = np.array([model.random_configuration() for _ in range(50)])
    assert (samples[:, 0] >= 0.1).all() and (samples[:, 0] <= 0.2).all()
    assert (samples[:, 1] >= -0.2).all() and (samples[:, 1] <= -0.1).all()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.integrate(np.zeros(3), np.zeros(3)), "q must have size nq \\(4\\)"),
        (lambda m: m.integrate(np.array([1.0, 0.0, 0.0, 0.0]), np.zeros(4)), "v must have size nv \\(3\\)"),
        (lambda m: m.difference(np.array([1.0, 0.0, 0.0, 0.0]), np.zeros(3)), "q1 must have size nq"),
        (lambda m: m.difference(np.zeros(2), np.zeros(4)), "q0 must have size nq"),
        (lambda m: m.normalize(np.zeros(5)), "q must have size nq"),
        (lambda m: m.integrate(np.array([1.0, 0.0, np.nan, 0.0]), np.zeros(3)), "q must hold finite"),
        (lambda m: m.integrate(np.array([1.0, 0.0, 0.0, 0.0]), np.array([0.0, np.inf, 0.0])), "v must hold finite"),
        (lambda m: m.integrate(np.array([1.0, 0.0, 0.0, 0.0]), np.zeros(3), np.nan), "dt must be finite"),
        (lambda m: m.integrate(np.array([1.0, 0.0, 0.0, 0.0]), np.zeros(3), -np.inf), "dt must be finite"),
        (lambda m: m.difference(np.array([1.0, 0.0, 0.0, 0.0]), np.full(4, np.nan)), "q1 must hold finite"),
        (lambda m: m.normalize(np.array([np.nan, 0.0, 0.0, 0.0])), "q must hold finite"),
    ],
)
def test_configuration_operations_check_sizes_and_values(call, message):
    with pytest.raises(ValueError, match=message):
        call(k.RobotModel(MIXED_JOINTS))


# --- Joints ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "joint, joint_id, config_index, config_size, velocity_index, velocity_size",
    [
        ("spin", 0, 0, 2, 0, 1),
        ("slide", 1, 2, 1, 1, 1),
        ("wrist", 2, 3, 1, 2, 1),
    ],
)
def test_joint_lookups(joint, joint_id, config_index, config_size, velocity_index, velocity_size):
    model = k.RobotModel(MIXED_JOINTS)
    assert model.has_joint(joint)
    assert model.get_joint_names()[model.get_joint_id(joint)] == joint
    assert model.get_joint_id(joint) == joint_id
    assert model.get_joint_config_index(joint) == config_index
    assert model.get_joint_config_size(joint) == config_size
    assert model.get_joint_velocity_index(joint) == velocity_index
    assert model.get_joint_velocity_size(joint) == velocity_size


def test_floating_base_root_is_joint_zero_and_takes_seven_entries():
    model = k.RobotModel(PLANAR_ARM, True)
    assert model.get_joint_id("root_joint") == 0
    assert (model.get_joint_config_size("root_joint"), model.get_joint_velocity_size("root_joint")) == (7, 6)
    assert (model.get_joint_config_index("elbow"), model.get_joint_velocity_index("elbow")) == (8, 7)


@pytest.mark.parametrize(
    "lookup",
    ["get_joint_id", "get_joint_config_index", "get_joint_config_size",
     "get_joint_velocity_index", "get_joint_velocity_size"],
)
@pytest.mark.parametrize("name", ["nowhere", "universe", "tool_joint"])
def test_unknown_joint_raises_runtime_error(lookup, name):
    model = k.RobotModel(PLANAR_ARM)
    assert not model.has_joint(name)
    with pytest.raises(RuntimeError, match=f"unknown joint '{name}'"):
        getattr(model, lookup)(name)


# --- Limits ------------------------------------------------------------------------


def test_limits_come_from_the_urdf():
    model = k.RobotModel(PLANAR_ARM)
    lower, upper = model.get_joint_limits()
    np.testing.assert_array_equal(lower, [-2.5, -3.0])
    np.testing.assert_array_equal(upper, [2.5, 3.0])
    np.testing.assert_array_equal(model.get_velocity_limits(), [2.0, 3.0])
    np.testing.assert_array_equal(model.get_effort_limits(), [50.0, 20.0])
    np.testing.assert_array_equal(model.get_acceleration_limits(), [10.0, 10.0])


def test_limit_results_are_independent_copies():
    model = k.RobotModel(PLANAR_ARM)
    limits = model.get_joint_limits()
    assert isinstance(limits, tuple) and limits[0] is not limits[1]
    limits[0][0] = 99.0
    assert model.get_joint_limits()[0][0] == -2.5


def test_set_limits_round_trip():
    model = k.RobotModel(PLANAR_ARM)
    model.set_joint_limits(np.array([-1.0, -np.inf]), np.array([1.0, np.inf]))
    lower, upper = model.get_joint_limits()
    np.testing.assert_array_equal(lower, [-1.0, -np.inf])
    np.testing.assert_array_equal(upper, [1.0, np.inf])
    model.set_acceleration_limits(np.array([3.0, 0.0]))
    np.testing.assert_array_equal(model.get_acceleration_limits(), [3.0, 0.0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.set_joint_limits(np.zeros(1), np.zeros(2)), "lower must have size nq"),
        (lambda m: m.set_joint_limits(np.zeros(2), np.ones(3)), "upper must have size nq"),
        (lambda m: m.set_joint_limits(np.array([0.0, 1.0]), np.array([1.0, 0.5])), "lower\\[1\\] must not exceed upper\\[1\\]"),
        (lambda m: m.set_joint_limits(np.array([np.nan, 0.0]), np.ones(2)), "lower\\[0\\]"),
        (lambda m: m.set_acceleration_limits(np.ones(3)), "acceleration limits must have size nv"),
        (lambda m: m.set_acceleration_limits(np.array([1.0, -1.0])), "finite and non-negative"),
        (lambda m: m.set_acceleration_limits(np.array([1.0, np.inf])), "finite and non-negative"),
    ],
)
def test_bad_limits_are_rejected_and_the_old_kept(call, message):
    model = k.RobotModel(PLANAR_ARM)
    with pytest.raises(ValueError, match=message):
        call(model)
    np.testing.assert_array_equal(model.get_joint_limits()[0], [-2.5, -3.0])
    np.testing.assert_array_equal(model.get_acceleration_limits(), [10.0, 10.0])
