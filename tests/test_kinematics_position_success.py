"""How often solve_position reaches random reachable targets with its default
options (Panda and UR5), every success checked by Pinocchio's forward
kinematics. A position IK answers a configuration, not a motion: nothing of a
real-time command (velocity limits, dt) may throttle its iterates. The counts
guard the main job against sliding; its speed is the benchmark's business."""

import numpy as np
import pinocchio as pin
import pytest
from support.arm_helpers import shared_arm
from kivarno import _kivarno_impl as k

TARGETS = 200
RESTARTS = 4
# Successes out of TARGETS, a little under what the solver reaches (one
# search from the middle of the range: 196 and 186; with up to RESTARTS
# random seeds after it: 200 and 200). A single path from the seed reached
# 181 and 160 (196 and 194); with each iterate held to velocity limit x dt
# they fell to 84 and 53 (135 and 156).
FLOORS = {"panda": (192, 198), "ur5": (183, 198)}


def reached(arm, q, target, options):
    pose = arm.fk(q)
    position = np.linalg.norm(pose[:3, 3] - target[:3, 3])
    orientation = np.linalg.norm(pin.log3(target[:3, :3] @ pose[:3, :3].T))
    return position <= options.position_tolerance and orientation <= options.orientation_tolerance


def solved(arm, solver, seed, target, options):
    result = solver.solve_position(seed, target, arm.frame, options)
    if result.status != k.SolverStatus.SUCCESS:
        return False
    assert reached(arm, result.q_solution, target, options), "SUCCESS off its target"
    return True


@pytest.mark.parametrize("name", sorted(FLOORS))
def test_default_solves_reach_random_targets(name):
    arm = shared_arm(name)
    rng = np.random.default_rng(2024)
    solver = k.KinematicsSolver(arm.model)
    options = k.PositionIKOptions()
    mid = 0.5 * (arm.lower + arm.upper)
    single = restarted = 0
    for _ in range(TARGETS):
        target = arm.fk(rng.uniform(arm.lower, arm.upper))
        ok = solved(arm, solver, mid, target, options)
        single += ok
        for _ in range(RESTARTS):
            if ok:
                break
            ok = solved(arm, solver, rng.uniform(arm.lower, arm.upper), target, options)
        restarted += ok
    single_floor, restarted_floor = FLOORS[name]
    assert single >= single_floor, f"{name}: one search reached {single} of {TARGETS}"
    assert restarted >= restarted_floor, f"{name}: with restarts {restarted} of {TARGETS}"


# One target from a fixed start: a plain damped least-squares loop reaches it
# in a dozen iterations; throttled to velocity limit x dt per iterate,
# solve_position needed 138.
PANDA_START = np.array([0.6688002868135037, -0.6530234473933323, -1.2237859263938509,
                        -2.201322213171883, -1.8366266607332713, 2.59385748133448,
                        -0.8278056535259126])
PANDA_TARGET = np.array([
    [0.3043081086091152, 0.5858860839272625, 0.7510885911096772, 0.09959396502375421],
    [0.5253253609893184, 0.5545249293894519, -0.6453955126796791, 0.4074471873990776],
    [-0.7946255974584417, 0.590964973028013, -0.1390343860986, 0.886550516095514],
    [0.0, 0.0, 0.0, 1.0]])


def damped_least_squares(arm, q, target, iterations=100):
    """The loop a user writes on pin: world-aligned error, clamped to the limits."""
    data = arm.pin_model.createData()
    goal = pin.SE3(target[:3, :3], target[:3, 3])
    for iteration in range(iterations):
        pin.framesForwardKinematics(arm.pin_model, data, q)
        pose = data.oMf[arm.frame_id]
        error = np.concatenate([goal.translation - pose.translation,
                                pin.log3(goal.rotation @ pose.rotation.T)])
        if np.linalg.norm(error[:3]) < 1e-3 and np.linalg.norm(error[3:]) < 1e-3:
            return iteration
        pin.computeJointJacobians(arm.pin_model, data, q)
        J = pin.getFrameJacobian(arm.pin_model, data, arm.frame_id, pin.LOCAL_WORLD_ALIGNED)
        step = 0.5 * J.T @ np.linalg.solve(J @ J.T + 1e-3 * np.eye(6), error)
        q = np.clip(pin.integrate(arm.pin_model, q, step), arm.lower, arm.upper)
    return None


@pytest.mark.parametrize("velocity_limits", [True, False])
def test_a_target_plain_least_squares_reaches_needs_no_more_iterations(velocity_limits):
    arm = shared_arm("panda")
    assert damped_least_squares(arm, PANDA_START, PANDA_TARGET) is not None
    solver = k.KinematicsSolver(arm.model)
    solver.enable_velocity_limits(velocity_limits)
    result = solver.solve_position(PANDA_START, PANDA_TARGET, arm.frame, k.PositionIKOptions())
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    assert reached(arm, result.q_solution, PANDA_TARGET, k.PositionIKOptions())
    assert result.iterations_used <= 30
