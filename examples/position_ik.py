"""Position IK on the Franka Panda, each answer checked by forward kinematics.

For a few hand poses that random configurations reach, `solve_position` looks
for a configuration that puts the hand there, starting from the middle of the
joint ranges (and from random seeds where that fails). Each answer is then
loaded into the model and the hand pose that forward kinematics gives is
compared with the target: the solver's own error report is not taken on trust.

    python examples/position_ik.py [--targets N]
"""

import argparse

import kivarno
import numpy as np
from example_support import robot_urdf

HAND = "panda_hand"


def pose_errors(reached: kivarno.SE3, target: kivarno.SE3) -> tuple[float, float]:
    """Position error (m) and rotation angle between the two frames (rad)."""
    position = np.linalg.norm(reached.translation - target.translation)
    rotation = np.linalg.norm(kivarno.log3(target.rotation.T @ reached.rotation))
    return float(position), float(rotation)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--targets", type=int, default=5, help="number of target poses")
    args = parser.parse_args()

    model = kivarno.RobotModel(robot_urdf("panda"))
    lower, upper = model.get_joint_limits()
    seed = 0.5 * (lower + upper)  # the Panda's neutral q lies outside its joint-4 range

    solver = kivarno.KinematicsSolver(model)
    options = kivarno.PositionIKOptions()
    options.position_tolerance = 1e-3  # m
    options.orientation_tolerance = 1e-3  # rad
    options.max_iterations = 200

    rng = np.random.default_rng(7)
    for number in range(1, args.targets + 1):
        # A pose the hand can reach: forward kinematics of a random configuration.
        model.update_configuration(lower + (upper - lower) * rng.uniform(0.2, 0.8, model.nq))
        target = model.get_frame_pose(HAND)

        # A solve that fails (a local minimum at a joint limit, say) returns a
        # status, not an exception: check it, and try again from another seed.
        for attempt in range(1, 5):
            start = seed if attempt == 1 else lower + (upper - lower) * rng.uniform(size=model.nq)
            result = solver.solve_position(start, target.homogeneous(), HAND, options)
            if result.status == kivarno.SolverStatus.SUCCESS:
                break
            print(
                f"target {number}, seed {attempt}: {result.status.name} ({result.status_message})"
            )
        else:
            continue

        # Forward kinematics of the answer is the check.
        model.update_configuration(result.q_solution)
        position, rotation = pose_errors(model.get_frame_pose(HAND), target)
        assert position <= options.position_tolerance and rotation <= options.orientation_tolerance
        print(
            f"target {number}: reached from seed {attempt} in {result.iterations_used} iterations, "
            f"position error {position * 1e3:.3f} mm, rotation error {np.degrees(rotation):.4f} deg"
        )


if __name__ == "__main__":
    main()
