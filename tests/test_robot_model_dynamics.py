import numpy as np
import pinocchio as pin
import pytest
from conftest import PLANAR_ARM, random_configuration
from kivarno import _kivarno_impl as k

# Planar arm constants (tests/models/planar_arm.urdf).
M1, M2, L1, C1, C2, I1, I2 = 2.0, 1.0, 1.0, 0.5, 0.25, 0.1, 0.05


def test_planar_arm_mass_matrix_is_analytic():
    model = k.RobotModel(PLANAR_ARM)
    q = np.array([0.3, 0.8])
    c = np.cos(q[1])
    m11 = I1 + I2 + M1 * C1**2 + M2 * (L1**2 + C2**2 + 2 * L1 * C2 * c)
    m12 = I2 + M2 * (C2**2 + L1 * C2 * c)
    m22 = I2 + M2 * C2**2
    np.testing.assert_allclose(model.compute_mass_matrix(q), [[m11, m12], [m12, m22]], atol=1e-12)


def test_planar_arm_gravity_torque_is_analytic_and_follows_set_gravity():
    model = k.RobotModel(PLANAR_ARM)
    q = np.array([0.4, -0.9])
    np.testing.assert_array_equal(model.get_gravity(), [0.0, 0.0, -9.81])
    # Gravity along -z is normal to the arm's plane: no torque.
    np.testing.assert_allclose(model.compute_generalized_gravity(q), [0.0, 0.0], atol=1e-12)

    g0 = 9.81
    model.set_gravity(np.array([0.0, -g0, 0.0]))
    np.testing.assert_array_equal(model.get_gravity(), [0.0, -g0, 0.0])
    tau2 = g0 * M2 * C2 * np.cos(q.sum())
    tau1 = g0 * (M1 * C1 * np.cos(q[0]) + M2 * L1 * np.cos(q[0])) + tau2
    np.testing.assert_allclose(model.compute_generalized_gravity(q), [tau1, tau2], atol=1e-12)
    np.testing.assert_allclose(model.rnea(q, np.zeros(2), np.zeros(2)), [tau1, tau2], atol=1e-12)


def test_dynamics_match_pinocchio(real_robot, rng):
    model, pin_model, pin_data = real_robot.model, real_robot.pin_model, real_robot.pin_data
    q = random_configuration(pin_model, rng)
    v = rng.normal(size=pin_model.nv)
    a = rng.normal(size=pin_model.nv)

    mass = model.compute_mass_matrix(q)
    pin_mass = pin.crba(pin_model, pin_data, q)
    pin_mass = np.triu(pin_mass) + np.triu(pin_mass, 1).T
    assert mass.shape == (model.nv, model.nv) and mass.flags.f_contiguous
    np.testing.assert_allclose(mass, pin_mass, atol=1e-9)
    np.testing.assert_array_equal(mass, mass.T)
    assert np.linalg.eigvalsh(mass).min() > 0

    gravity = pin.computeGeneralizedGravity(pin_model, pin_data, q)
    np.testing.assert_allclose(model.compute_generalized_gravity(q), gravity, atol=1e-9)
    np.testing.assert_allclose(model.rnea(q, v, a), pin.rnea(pin_model, pin_data, q, v, a), atol=1e-8)
    coriolis = pin.nonLinearEffects(pin_model, pin_data, q, v) - gravity
    np.testing.assert_allclose(model.compute_coriolis(q, v), coriolis, atol=1e-9)
    # tau = M a + C v + g holds across the four calls.
    np.testing.assert_allclose(model.rnea(q, v, a), mass @ a + model.compute_coriolis(q, v) + gravity, atol=1e-8)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.compute_generalized_gravity(np.zeros(3)), "q must have size nq"),
        (lambda m: m.rnea(np.zeros(2), np.zeros(2), np.zeros(1)), "a must have size nv"),
        (lambda m: m.rnea(np.zeros(2), np.zeros(3), np.zeros(2)), "v must have size nv"),
        (lambda m: m.compute_mass_matrix(np.zeros(0)), "q must have size nq"),
        (lambda m: m.compute_coriolis(np.zeros(2), np.zeros(0)), "v must have size nv"),
        (lambda m: m.set_gravity(np.array([0.0, np.nan, 0.0])), "gravity must hold finite"),
        (lambda m: m.compute_generalized_gravity(np.array([np.nan, 0.0])), "q must hold finite"),
        (lambda m: m.rnea(np.zeros(2), np.zeros(2), np.array([0.0, np.inf])), "a must hold finite"),
        (lambda m: m.compute_mass_matrix(np.array([0.0, -np.inf])), "q must hold finite"),
        (lambda m: m.compute_coriolis(np.zeros(2), np.array([np.nan, 0.0])), "v must hold finite"),
    ],
)
def test_dynamics_check_their_inputs(call, message):
    model = k.RobotModel(PLANAR_ARM)
    with pytest.raises(ValueError, match=message):
        call(model)
    np.testing.assert_array_equal(model.get_gravity(), [0.0, 0.0, -9.81])


@pytest.mark.parametrize("gravity", [np.zeros(4), np.zeros(2), np.zeros((3, 1))])
def test_set_gravity_takes_exactly_three_entries(gravity):
    with pytest.raises(TypeError):
        k.RobotModel(PLANAR_ARM).set_gravity(gravity)
