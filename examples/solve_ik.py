"""Load a robot and solve position IK for its end effector.

Loads the Franka Panda arm shipped by the `example-robot-data` package (or a
URDF given on the command line), asks a FrameTask to bring the hand frame to a
pose that a random configuration reaches, and iterates velocity IK steps with
the prioritised velocity QP solver under the joint limits.

    python examples/solve_ik.py [URDF FRAME]
"""

import sys
from pathlib import Path

import kivarno
import numpy as np


def panda_urdf() -> tuple[str, str]:
    """The Panda URDF installed by the example-robot-data wheel, and its hand frame."""
    from importlib.metadata import files

    for file in files("example-robot-data") or []:
        if str(file).endswith("panda_description/urdf/panda.urdf"):
            return str(Path(file.locate()).resolve()), "panda_hand"
    raise FileNotFoundError("example-robot-data does not ship panda.urdf")


def solve_position_ik(model, frame_name, target, q_start, dt=0.5, tolerance=1e-6, max_steps=200):
    """Drive `frame_name` to `target` (an SE3) by velocity IK steps; returns (q, steps, error)."""
    task = kivarno.FrameTask("hand", model, frame_name, kivarno.TaskType.FRAME_POSE)
    task.set_target_pose(target.translation, target.rotation)
    lower, upper = model.get_joint_limits()
    q = q_start.copy()
    for step in range(1, max_steps + 1):
        model.update_kinematics(q)
        task.update(model)
        error = task.get_error()
        if np.linalg.norm(error) < tolerance:
            return q, step, np.linalg.norm(error)
        # Joint-limit rows: dt * v must keep q inside [lower, upper].
        rows = np.eye(model.nv)
        result = kivarno.computeMultiObjectiveVelocitySolutionEigen(
            [error / dt], [task.get_jacobian()], rows, (lower - q) / dt, (upper - q) / dt
        )
        if result.status != kivarno.SolverStatus.SUCCESS:
            raise RuntimeError(f"velocity step failed: {result.status_message}")
        q = model.integrate(q, np.asarray(result.solution), dt)
    return q, max_steps, np.linalg.norm(error)


def main() -> None:
    urdf, frame = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else panda_urdf()
    model = kivarno.RobotModel(urdf)
    print(f"loaded {urdf}: nq={model.nq}, nv={model.nv}, {len(model.get_frame_names())} frames")

    rng = np.random.default_rng(7)
    lower, upper = model.get_joint_limits()
    q_goal = lower + (upper - lower) * rng.uniform(0.3, 0.7, model.nq)
    model.update_kinematics(q_goal)
    target = model.get_frame_pose(frame)
    print(f"target {frame} position: {np.round(target.translation, 4)}")

    # Mid-range start: the Panda's neutral configuration lies outside its joint-4 limits.
    q_start = 0.5 * (lower + upper)
    model.update_kinematics(q_start)
    print(f"start  {frame} position: {np.round(model.get_frame_pose(frame).translation, 4)}")
    print("frame Jacobian (LOCAL_WORLD_ALIGNED):")
    print(np.array2string(model.get_frame_jacobian(frame), precision=3, suppress_small=True))

    q, steps, error = solve_position_ik(model, frame, target, q_start)
    model.update_kinematics(q)
    print(f"solved in {steps} steps, pose error {error:.2e}")
    print(f"reached {frame} position: {np.round(model.get_frame_pose(frame).translation, 4)}")
    print(f"q = {np.round(q, 4)}")


if __name__ == "__main__":
    main()
