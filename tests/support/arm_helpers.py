"""Real arms shared by the position IK and constraint tests: a kivarno model
and Pinocchio's own model of the same chain (the oracle)."""

import functools

import numpy as np
import pinocchio as pin
from kivarno import _kivarno_impl as k
from support.task_helpers import PANDA_ARM_JOINTS, example_robot

ARMS = {
    "panda": ("panda_description/urdf/panda.urdf", PANDA_ARM_JOINTS, "panda_hand"),
    "ur5": ("ur_description/urdf/ur5_robot.urdf", None, "tool0"),
}


class Arm:
    def __init__(self, name):
        relative_path, joints, self.frame = ARMS[name]
        path = example_robot(relative_path)
        self.model = k.RobotModel(path, joints) if joints else k.RobotModel(path)
        pin_model = pin.buildModelFromUrdf(path)
        if joints:
            locked = [pin_model.getJointId(n) for n in pin_model.names[1:] if n not in joints]
            pin_model = pin.buildReducedModel(pin_model, locked, pin.neutral(pin_model))
        self.pin_model = pin_model
        self.pin_data = pin_model.createData()
        self.frame_id = pin_model.getFrameId(self.frame)
        self.lower, self.upper = self.model.get_joint_limits()
        # UR5's +-2 pi wrist ranges: targets are drawn from +-pi so that the
        # mid-range seed is a fair start.
        self.sample_lower = np.maximum(self.lower, -np.pi)
        self.sample_upper = np.minimum(self.upper, np.pi)

    def fk(self, q):
        pin.framesForwardKinematics(self.pin_model, self.pin_data, q)
        return self.pin_data.oMf[self.frame_id].homogeneous.copy()

    def mid(self):
        return 0.5 * (self.sample_lower + self.sample_upper)


@functools.cache
def shared_arm(name):
    """One loaded arm per session (mesh loading dominates set-up); tests only
    read the model after setting the configuration they use."""
    return Arm(name)
