"""Load a robot and drive its hand to a target with velocity IK.

Loads the Franka Panda arm shipped by the `example-robot-data` package (or a
URDF given on the command line), registers a frame task for the hand and a
posture task on a KinematicsSolver, and iterates `solve_velocity` and
`integrate` until the hand reaches a pose that a random configuration
reaches. The solver keeps every step inside the joint position and velocity
limits.

    python examples/solve_ik.py [URDF FRAME]
"""

import sys

import kivarno
import numpy as np
from example_support import robot_urdf


def drive_to(solver, model, hand, q, dt=0.01, tolerance=1e-5, max_steps=2000):
    """Velocity IK steps until the hand task's error is below tolerance; returns (q, steps)."""
    lower, upper = model.get_joint_limits()
    for step in range(1, max_steps + 1):
        result = solver.solve_velocity(q)
        if result.status != kivarno.SolverStatus.SUCCESS:
            raise RuntimeError(f"velocity step failed: {result.status_message}")
        q = model.integrate(q, result.joint_velocities, dt)
        assert np.all(q >= lower) and np.all(q <= upper), "a step left the joint limits"
        if np.linalg.norm(hand.get_error()) < tolerance:
            return q, step
    return q, max_steps


def main() -> None:
    urdf, frame = (
        (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else (robot_urdf("panda"), "panda_hand")
    )
    model = kivarno.RobotModel(urdf)
    print(f"loaded {urdf}: nq={model.nq}, nv={model.nv}, {len(model.get_frame_names())} frames")

    rng = np.random.default_rng(7)
    lower, upper = model.get_joint_limits()
    model.update_configuration(lower + (upper - lower) * rng.uniform(0.3, 0.7, model.nq))
    target = model.get_frame_pose(frame)
    print(f"target {frame} position: {np.round(target.translation, 4)}")

    # Mid-range start: the Panda's neutral configuration lies outside its joint-4 limits.
    q = 0.5 * (lower + upper)
    model.update_configuration(q)
    print(f"start  {frame} position: {np.round(model.get_frame_pose(frame).translation, 4)}")

    solver = kivarno.KinematicsSolver(model)
    solver.dt = 0.01
    hand = solver.add_frame_task("hand", frame)  # a 6-D pose task, priority 0
    hand.set_target_pose(target.translation, target.rotation)
    hand.weight = 10.0  # task-space gain: error velocity = 10 * pose error
    posture = solver.add_posture_task("posture")  # priority 10: uses what the hand leaves free
    posture.set_target_configuration(q)

    q, steps = drive_to(solver, model, hand, q, solver.dt)
    model.update_configuration(q)
    hand.update(model)
    print(
        f"reached in {steps} steps ({steps * solver.dt:.2f} s), "
        f"pose error {np.linalg.norm(hand.get_error()):.2e}"
    )
    print(f"reached {frame} position: {np.round(model.get_frame_pose(frame).translation, 4)}")
    print(f"q = {np.round(q, 4)}")


if __name__ == "__main__":
    main()
