"""Robots, the test-only task hooks and a finite-difference helper shared by
the task tests."""

import pathlib
import sys
import sysconfig

import numpy as np
import pytest

from kivarno import _kivarno_impl as k

MODELS = pathlib.Path(__file__).parent / "models"
PLANAR_ARM = str(MODELS / "planar_arm.urdf")
MIXED_JOINTS = str(MODELS / "mixed_joints.urdf")

sys.path.insert(0, str(pathlib.Path(__file__).parent / "native"))
try:
    import _kivarno_test_tasks as hooks
except ImportError:  # built by the project's CMake build next to the tests
    hooks = None

needs_hooks = pytest.mark.skipif(
    hooks is None, reason="test-only task hooks (tests/native) were not built")


def example_robot(relative_path):
    """Path of a robot of the example-robot-data package (installed as data
    under the cmeel prefix); the test is skipped without it."""
    root = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix"
    path = root / "share" / "example-robot-data" / "robots" / relative_path
    if not path.exists():
        pytest.skip(f"example-robot-data has no {relative_path}")
    return str(path)


PANDA_ARM_JOINTS = [f"panda_joint{i}" for i in range(1, 8)]


@pytest.fixture(scope="module")
def panda():
    """The 7-DoF Panda arm (fingers locked)."""
    return k.RobotModel(example_robot("panda_description/urdf/panda.urdf"), PANDA_ARM_JOINTS)


@pytest.fixture(scope="module")
def solo():
    """Solo-12 quadruped on a floating base (nq 19, nv 18), its +-10 rad joint
    limits narrowed to +-1 rad so that limit-aware tasks have work to do."""
    model = k.RobotModel(example_robot("solo_description/robots/solo12.urdf"), True)
    lower, upper = model.get_joint_limits()
    lower[7:], upper[7:] = -1.0, 1.0
    model.set_joint_limits(lower, upper)
    return model


@pytest.fixture
def planar():
    """Two-link planar arm about z: link lengths 1.0 and 0.5, frame "tool" at
    the tip."""
    return k.RobotModel(PLANAR_ARM)


@pytest.fixture
def mixed():
    """Continuous "spin", prismatic "slide" in [0, 0.5], revolute "wrist" in
    [-1.5, 1.5]: nq 4, nv 3."""
    return k.RobotModel(MIXED_JOINTS)


def random_configuration(model, seed):
    """A reproducible configuration inside the limits (floating base included)."""
    rng = np.random.default_rng(seed)
    q = model.neutral_configuration()
    tangent = rng.uniform(-0.6, 0.6, model.nv)
    return model.integrate(q, tangent)


def finite_difference_jacobian(task, model, q, step=1e-6):
    """-de/dq by central differences, perturbing q with RobotModel.integrate."""
    columns = []
    for i in range(model.nv):
        offset = np.zeros(model.nv)
        offset[i] = step
        model.update_configuration(model.integrate(q, offset))
        task.update(model)
        forward = task.get_error()
        model.update_configuration(model.integrate(q, -offset))
        task.update(model)
        backward = task.get_error()
        columns.append(-(forward - backward) / (2.0 * step))
    model.update_configuration(q)
    task.update(model)
    return np.column_stack(columns)
