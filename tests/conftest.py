import importlib.metadata
from pathlib import Path

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

MODELS = Path(__file__).parent / "models"
PLANAR_ARM = str(MODELS / "planar_arm.urdf")
MIXED_JOINTS = str(MODELS / "mixed_joints.urdf")
PLANAR_ARM_XACRO = str(MODELS / "planar_arm.urdf.xacro")

# example-robot-data: name -> (URDF path inside its robots/ directory, floating base)
REAL_ROBOTS = {
    "panda": ("panda_description/urdf/panda.urdf", False),
    "ur5": ("ur_description/urdf/ur5_robot.urdf", False),
    "talos": ("talos_data/robots/talos_reduced.urdf", True),
}


def example_robot_path(name):
    """Path of an example-robot-data URDF, found through the installed package."""
    try:
        distribution = importlib.metadata.distribution("example-robot-data")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("example-robot-data is not installed")
    robots = Path(distribution.locate_file("cmeel.prefix/share/example-robot-data/robots"))
    path = robots / REAL_ROBOTS[name][0]
    if not path.is_file():
        pytest.skip(f"example-robot-data has no {path}")
    return str(path)


def random_configuration(pin_model, rng):
    """A valid configuration for any joint type: neutral moved along a random tangent."""
    import pinocchio as pin

    return pin.integrate(pin_model, pin.neutral(pin_model), rng.normal(size=pin_model.nv))


class RobotPair:
    """One robot loaded by kivarno and by Pinocchio's own bindings (the oracle)."""

    def __init__(self, path, floating_base):
        import pinocchio as pin

        self.path = path
        self.floating_base = floating_base
        self.model = k.RobotModel(path, floating_base)
        if floating_base:
            self.pin_model = pin.buildModelFromUrdf(path, pin.JointModelFreeFlyer())
        else:
            self.pin_model = pin.buildModelFromUrdf(path)
        self.pin_data = self.pin_model.createData()


# Session-wide models are only ever read after update_configuration /
# update_kinematics by the test itself; tests that change limits, gravity or
# collision pairs load their own model.
@pytest.fixture(scope="session", params=sorted(REAL_ROBOTS))
def real_robot(request):
    path = example_robot_path(request.param)
    return RobotPair(path, REAL_ROBOTS[request.param][1])


@pytest.fixture(scope="session")
def panda():
    return RobotPair(example_robot_path("panda"), False)


@pytest.fixture(scope="session")
def talos():
    return RobotPair(example_robot_path("talos"), True)


@pytest.fixture(scope="session", params=["planar_arm", "mixed_joints", "planar_arm_floating"])
def toy_robot(request):
    path = MIXED_JOINTS if request.param == "mixed_joints" else PLANAR_ARM
    return RobotPair(path, request.param.endswith("floating"))


@pytest.fixture
def rng():
    return np.random.default_rng(1234)
