"""Robot model fixtures of the task tests, registered by each test module
through pytest_plugins."""

import pytest
from kivarno import _kivarno_impl as k
from support.task_helpers import MIXED_JOINTS, PANDA_ARM_JOINTS, PLANAR_ARM, example_robot


@pytest.fixture(scope="module")
def panda_arm():
    """The 7-DoF Panda arm (fingers locked)."""
    return k.RobotModel(example_robot("panda_description/urdf/panda.urdf"), PANDA_ARM_JOINTS)


@pytest.fixture(scope="module")
def solo12():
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
