"""Talos standing on both feet, its centre of mass swaying, with the
acceleration solver.

Talos is loaded with a free-flyer root joint. Both soles are rigid contacts
(their frames may not accelerate), a CoM task follows a sideways sway with a
small dip, and a posture task at a lower priority keeps the rest of the body
near its start. Each tick `AccelerationSolver.solve` gives the joint
accelerations, the next state (one semi-implicit step) and the torques that
inverse dynamics predicts for them. The figure shows the CoM against its
target and how far the feet drift (contacts hold accelerations, not
positions); it is saved to a file and shown when there is a display.

    python examples/talos_standing.py [--steps N] [--plot FILE]
"""

import argparse

import kivarno
import numpy as np
from example_support import pyplot, robot_urdf, save_and_show

DT = 0.01  # s
FEET = ("left_sole_link", "right_sole_link")
SWAY = 0.05  # m, sideways amplitude of the CoM
DIP = 0.03  # m, how far the CoM goes down at each side
FREQUENCY = 0.5  # Hz


def com_reference(c0: np.ndarray, t: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Position (m), velocity (m/s) and acceleration (m/s^2) of the CoM's target."""
    w = 2 * np.pi * FREQUENCY
    position = c0 + [0.0, SWAY * np.sin(w * t), -DIP * (1 - np.cos(2 * w * t)) / 2]
    velocity = np.array([0.0, SWAY * w * np.cos(w * t), -DIP * w * np.sin(2 * w * t)])
    acceleration = np.array(
        [0.0, -SWAY * w**2 * np.sin(w * t), -2 * DIP * w**2 * np.cos(2 * w * t)]
    )
    return position, velocity, acceleration


def pd_reference(kp: float) -> kivarno.AccelerationTaskReference:
    """a_ref = desired_acceleration + kp * error + kd * (desired_velocity - J dq),
    critically damped (kd = 2 sqrt(kp)): a response time of about 1/sqrt(kp) s."""
    reference = kivarno.AccelerationTaskReference()
    reference.proportional_gain = kp
    reference.derivative_gain = 2.0 * np.sqrt(kp)
    return reference


def foot_drift(model: kivarno.RobotModel, start: dict[str, np.ndarray]) -> float:
    """How far (m) the sole that moved most is from where it started."""
    return max(float(np.linalg.norm(model.get_frame_pose(f).translation - start[f])) for f in FEET)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=400, help="control ticks of 10 ms")
    parser.add_argument("--plot", default="talos_standing.png", help="figure file")
    args = parser.parse_args()

    # With a free flyer, q = [base position (3), base quaternion x y z w (4),
    # joints] and v = [base linear (3), base angular (3), joints]: nv = nq - 1.
    model = kivarno.RobotModel(robot_urdf("talos"), floating_base=True)
    q = model.neutral_configuration()
    model.update_configuration(q)
    q[2] -= min(model.get_frame_pose(foot).translation[2] for foot in FEET)  # soles on z = 0
    model.update_configuration(q)
    dq = np.zeros(model.nv)
    print(f"Talos: nq = {model.nq}, nv = {model.nv}, mass {model.get_total_mass():.1f} kg")

    solver = kivarno.AccelerationSolver(model)
    com = solver.add_com_task("com")  # priority 0
    posture = solver.add_posture_task("posture")
    posture.priority = 5  # solved in what the CoM task leaves free
    posture.set_target_configuration(q)
    solver.set_task_reference("posture", pd_reference(25.0))
    com_gains = pd_reference(100.0)

    options = kivarno.AccelerationSolveOptions()
    contacts = []
    for foot in FEET:
        contact = kivarno.ContactAccelerationConstraint()
        contact.source_id = foot
        contact.frame_name = foot
        # Rigid: six rows, no linear and no angular acceleration of the sole.
        contact.type = kivarno.ContactType.RIGID_CONTACT
        contacts.append(contact)
    options.contact_acceleration_constraints = contacts

    c0 = model.get_com_position().copy()
    feet0 = {foot: model.get_frame_pose(foot).translation.copy() for foot in FEET}
    com_log, target_log, drift_log = [], [], []
    for step in range(args.steps):
        target, velocity, acceleration = com_reference(c0, step * DT)
        com.set_target_position(target)
        com_gains.desired_velocity = velocity
        com_gains.desired_acceleration = acceleration  # feed-forward
        solver.set_task_reference("com", com_gains)

        result = solver.solve(q, dq, DT, options)
        if result.status != kivarno.SolverStatus.SUCCESS:
            raise RuntimeError(f"step {step}: {result.status.name}: {result.status_message}")
        q, dq = result.q_solution, result.joint_velocities_next
        model.update_configuration(q)

        com_log.append(model.get_com_position().copy())
        target_log.append(target)
        drift_log.append(foot_drift(model, feet0))

    # Torques by inverse dynamics for the last step. Contact forces are not
    # part of the solve, so the first six entries are the wrench the free
    # flyer would need (mostly the weight): what the feet carry in reality.
    torques = result.predicted_torques
    print(f"free-flyer wrench [N, N m]: {np.round(torques[:6], 1)}")
    print(f"largest joint torque: {np.abs(torques[6:]).max():.1f} N m")
    com_error = np.linalg.norm(np.array(com_log) - np.array(target_log), axis=1)
    print(f"largest CoM tracking error {com_error.max() * 1e3:.2f} mm")
    print(f"largest foot drift {max(drift_log) * 1e3:.2f} mm")

    plt = pyplot()
    figure, (sideways, height, drift) = plt.subplots(3, 1, sharex=True, figsize=(8, 7))
    time = np.arange(args.steps) * DT
    com_log, target_log = np.array(com_log), np.array(target_log)
    sideways.plot(time, target_log[:, 1] * 1e3, "--", label="target")
    sideways.plot(time, com_log[:, 1] * 1e3, label="CoM")
    sideways.set_ylabel("CoM y [mm]")
    sideways.legend()
    height.plot(time, target_log[:, 2] * 1e3, "--", label="target")
    height.plot(time, com_log[:, 2] * 1e3, label="CoM")
    height.set_ylabel("CoM z [mm]")
    height.legend()
    drift.plot(time, np.array(drift_log) * 1e3)
    drift.set_ylabel("largest foot drift [mm]")
    drift.set_xlabel("time [s]")
    figure.suptitle("Talos standing: CoM sway with the acceleration solver")
    figure.tight_layout()
    save_and_show(figure, args.plot)


if __name__ == "__main__":
    main()
