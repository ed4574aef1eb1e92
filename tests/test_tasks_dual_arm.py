"""Dual-arm helpers: ECTSConfig, the coordination modes, the absolute and
relative frames of two poses, and roll-pitch-yaw rotations."""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k


def rotation(seed):
    rng = np.random.default_rng(seed)
    return k.rotation_from_rpy(*rng.uniform(-1.2, 1.2, 3))


def transform(seed):
    rng = np.random.default_rng(seed + 100)
    return k.SE3(rotation(seed), rng.uniform(-1.0, 1.0, 3))


# --- ECTSConfig and the modes -------------------------------------------------------------


def test_ects_config_defaults_and_fields():
    config = k.ECTSConfig()
    assert (config.alpha, config.coordinated) == (0.5, True)
    config.alpha = 2.5
    assert config.alpha == 2.5
    config.coordinated = False
    assert config.coordinated is False
    with pytest.raises(TypeError):
        config.coordinated = 1
    assert k.ECTSConfig.alpha.__doc__ == "Coordination ratio [0,1]"
    assert k.ECTSConfig.coordinated.__doc__ == "Whether arms are coordinated"
    assert k.ECTSConfig.coordinated.fset.__doc__.endswith("Whether arms are coordinated")


@pytest.mark.parametrize("mode, alpha, coordinated", [
    ("orthogonal", 0.5, True),
    ("blended", 0.5, True),
    ("serial_left", 0.0, True),
    ("serial_right", 1.0, True),
    ("parallel", 0.5, False),
])
def test_named_modes(mode, alpha, coordinated):
    config = k.map_ects_mode(mode)
    assert isinstance(config, k.ECTSConfig)
    assert (config.alpha, config.coordinated) == (alpha, coordinated)


def test_each_mode_call_returns_a_fresh_config():
    first = k.map_ects_mode("orthogonal")
    first.alpha = 0.9
    assert k.map_ects_mode("orthogonal").alpha == 0.5


@pytest.mark.parametrize("mode", ["", "Orthogonal", "serial", "blended "])
def test_unknown_mode_names_the_supported_ones(mode):
    with pytest.raises(ValueError, match="supported modes: orthogonal, serial_left"):
        k.map_ects_mode(mode)


def test_mode_must_be_a_str():
    with pytest.raises(TypeError):
        k.map_ects_mode(b"orthogonal")


def test_blended_mode_ratio():
    config = k.map_ects_mode_blended(0.25)
    assert (config.alpha, config.coordinated) == (0.25, True)
    for ratio in (-0.1, 1.5, float("nan")):
        with pytest.raises(ValueError, match=r"\[0, 1\]"):
            k.map_ects_mode_blended(ratio)


# --- frames -------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_absolute_frame_interpolates_between_the_two_poses(seed):
    pin = pytest.importorskip("pinocchio")
    first, second = transform(seed), transform(seed + 10)
    assert k.compute_absolute_frame(first, second, 0.0) == first
    end = k.compute_absolute_frame(first, second, 1.0)
    np.testing.assert_allclose(end.homogeneous(), second.homogeneous(), atol=1e-12)
    middle = k.compute_absolute_frame(first, second, 0.3)
    np.testing.assert_allclose(middle.translation,
                               0.7 * first.translation + 0.3 * second.translation, atol=1e-12)
    relative = first.rotation.T @ second.rotation
    np.testing.assert_allclose(middle.rotation,
                               first.rotation @ pin.exp3(0.3 * pin.log3(relative)), atol=1e-12)


def test_absolute_frame_rejects_alpha_outside_unit_interval():
    with pytest.raises(ValueError, match=r"alpha must lie in \[0, 1\]"):
        k.compute_absolute_frame(transform(1), transform(2), 1.01)


def test_relative_frame_is_first_inverse_times_second():
    first, second = transform(4), transform(5)
    relative = k.compute_relative_frame(first, second)
    np.testing.assert_allclose(relative.homogeneous(),
                               np.linalg.inv(first.homogeneous()) @ second.homogeneous(),
                               atol=1e-12)


def test_frame_functions_take_se3_only():
    with pytest.raises(TypeError):
        k.compute_relative_frame(np.eye(4), transform(1))
    with pytest.raises(TypeError):
        k.compute_absolute_frame(transform(1), None, 0.5)


# --- roll, pitch, yaw ---------------------------------------------------------------------

HALF_PI = np.pi / 2


@pytest.mark.parametrize("rpy, expected", [
    ((0.0, 0.0, 0.0), np.eye(3)),
    ((0.0, 0.0, HALF_PI), [[0, -1, 0], [1, 0, 0], [0, 0, 1]]),
    ((HALF_PI, 0.0, 0.0), [[1, 0, 0], [0, 0, -1], [0, 1, 0]]),
    # Tells Rz Ry Rx from Rx Ry Rz.
    ((0.0, HALF_PI, HALF_PI), [[0, -1, 0], [0, 0, 1], [-1, 0, 0]]),
])
def test_rotation_from_rpy_cases(rpy, expected):
    result = k.rotation_from_rpy(*rpy)
    assert result.shape == (3, 3) and result.flags.f_contiguous
    np.testing.assert_allclose(result, expected, atol=1e-15)


@pytest.mark.parametrize("seed", range(4))
def test_rotation_from_rpy_matches_pinocchio(seed):
    pin = pytest.importorskip("pinocchio")
    rpy = np.random.default_rng(seed).uniform(-3.0, 3.0, 3)
    np.testing.assert_allclose(k.rotation_from_rpy(*rpy), pin.rpy.rpyToMatrix(*rpy), atol=1e-14)


def test_rotation_from_rpy_with_nan_gives_nan():
    assert np.isnan(k.rotation_from_rpy(float("nan"), 0.0, 0.0)).any()


@pytest.mark.parametrize("name, doc", [
    ("map_ects_mode", ("Map a named coordination mode to ECTSConfig.\n\n"
                       "Supported modes: orthogonal, serial_left, serial_right, parallel, "
                       "blended")),
    ("map_ects_mode_blended", "Map a blended coordination mode with custom ratio"),
    ("compute_absolute_frame", "Compute the ECTS absolute frame from two end-effector poses"),
    ("compute_relative_frame", "Compute the ECTS relative frame T_1.inverse() * T_2"),
    ("rotation_from_rpy", "Create rotation matrix from roll-pitch-yaw angles"),
])
def test_function_docstrings(name, doc):
    assert getattr(k, name).__doc__.endswith("\n\n" + doc)
