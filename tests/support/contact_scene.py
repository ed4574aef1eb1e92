"""Talos on both soles with its CoM and left gripper pulled out of reach: the
body swings fast while the contact rows hold the feet, shared by the contact
and smoothness tests."""

import numpy as np
import pinocchio as pin
from kivarno import _kivarno_impl as k

FEET = ["left_sole_link", "right_sole_link"]


def talos_reaching_out(talos, contact_type):
    """The solver (CoM task of weight 5 toward +(0.3, 0.2, -0.25) m, gripper
    position task at priority 1 toward +(0.5, 0.3, 0.4) m) and the start."""
    model = k.RobotModel(talos.path, True)
    q = np.array(model.neutral_configuration())
    q[2] = 1.02
    model.update_configuration(q)
    solver = k.KinematicsSolver(model)
    solver.configure_contact_frames(FEET, contact_type)
    com = solver.add_com_task("com")
    com.weight = 5.0
    com.set_target_position(np.asarray(model.get_com_position()) + [0.3, 0.2, -0.25])
    hand = solver.add_frame_task("hand", "gripper_left_base_link", k.TaskType.FRAME_POSITION)
    hand.priority = 1
    gripper = model.get_frame_pose("gripper_left_base_link").translation
    hand.set_target_position(gripper + [0.5, 0.3, 0.4])
    return solver, q


def roll_out(talos, solver, q, steps=300):
    """Solve and integrate `steps` times, every solve SUCCESS; the joint
    velocities and the last configuration."""
    velocities = []
    for _ in range(steps):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        velocities.append(np.array(result.joint_velocities))
        q = pin.integrate(talos.pin_model, q, velocities[-1] * solver.dt)
    return np.array(velocities), q
