"""A velocity-IK loop on the Franka Panda tracking a moving target, with and
without self-collision avoidance.

The hand follows a circle that runs past the robot's own base. Without the
collision constraint the arm drives into itself; with it, every step keeps
each pair of collision bodies at least 2 cm apart, and the hand falls behind
the target where it would have to pass through the robot. The figure shows
the tracking error and the smallest collision distance over time for both
runs; it is saved to a file and shown when there is a display.

    python examples/velocity_loop_self_collision.py [--steps N] [--plot FILE]
"""

import argparse

import kivarno
import numpy as np
from example_support import pyplot, robot_urdf, save_and_show

DT = 0.01  # s, one control tick
MIN_DISTANCE = 0.02  # m, the clearance the constraint keeps
# The seven arm joints: the fingers are locked, so the hand and fingers form
# one body and their touching meshes are no collision pair.
ARM_JOINTS = [f"panda_joint{i}" for i in range(1, 8)]
START = np.array([0.0, -0.3, 0.0, -2.2, 0.0, 2.0, 0.8])  # rad


def target_at(t: float) -> np.ndarray:
    """The hand's target at time t (s): a circle of radius 0.2 m at 0.3 m
    height, passing 0.1 m from the base's axis."""
    return np.array([0.3 + 0.2 * np.cos(0.5 * t), 0.2 * np.sin(0.5 * t), 0.3])


def run(avoid_collisions: bool, steps: int) -> tuple[list[float], list[float]]:
    """Tracking error (m) and smallest collision distance (m) at each step."""
    model = kivarno.RobotModel(robot_urdf("panda"), ARM_JOINTS)
    q = START.copy()
    model.update_configuration(q)

    solver = kivarno.KinematicsSolver(model)
    solver.dt = DT
    hand = solver.add_frame_task("hand", "panda_hand", kivarno.TaskType.FRAME_POSITION)
    hand.weight = 10.0  # a gain: the task asks for 10 * error (m/s) of hand velocity
    posture = solver.add_posture_task("posture")  # lower priority: uses what is left
    posture.set_target_configuration(START)
    if avoid_collisions:
        # Rows for the five nearest pairs of the model's self-collision pairs.
        solver.configure_collision_constraint(MIN_DISTANCE, max_constraints=5)

    errors, distances = [], []
    for step in range(steps):
        target = target_at(step * DT)
        hand.set_target_position(target)
        result = solver.solve_velocity(q)
        # Bad input raises; a step the solver cannot make is a status.
        if result.status != kivarno.SolverStatus.SUCCESS:
            raise RuntimeError(f"step {step}: {result.status.name}: {result.status_message}")
        q = model.integrate(q, result.joint_velocities, DT)
        model.update_configuration(q)
        errors.append(
            float(np.linalg.norm(model.get_frame_pose("panda_hand").translation - target))
        )
        distances.append(model.compute_min_collision_distance())
    return errors, distances


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=800, help="control ticks of 10 ms")
    parser.add_argument("--plot", default="velocity_loop_self_collision.png", help="figure file")
    args = parser.parse_args()

    plt = pyplot()
    figure, (tracking, clearance) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
    time = np.arange(args.steps) * DT
    for avoid, label in [
        (False, "without collision avoidance"),
        (True, "with collision avoidance"),
    ]:
        errors, distances = run(avoid, args.steps)
        print(
            f"{label}: final tracking error {errors[-1] * 1e3:.1f} mm, "
            f"smallest collision distance {min(distances) * 1e3:.1f} mm"
        )
        tracking.plot(time, np.array(errors) * 1e3, label=label)
        clearance.plot(time, np.array(distances) * 1e3, label=label)
    clearance.axhline(MIN_DISTANCE * 1e3, color="gray", linestyle="--", label="minimum distance")
    clearance.axhline(0.0, color="black", linewidth=0.8)
    tracking.set_ylabel("hand tracking error [mm]")
    clearance.set_ylabel("smallest collision distance [mm]")
    clearance.set_xlabel("time [s]")
    tracking.legend()
    clearance.legend()
    figure.suptitle("Panda velocity IK: a target that runs past the robot's base")
    figure.tight_layout()
    save_and_show(figure, args.plot)


if __name__ == "__main__":
    main()
