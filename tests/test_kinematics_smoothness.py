"""Closed-loop smoothness of the velocity solve: set a target, solve,
integrate, and the joint velocities must not flip from one limit to the other
from step to step. A scaled level's exact largest scale sits on a vertex of
the box and rows, where a joint that buys only a sliver of scale runs at its
limit; at the default damping threshold such scale is priced in motion, and
so is the null motion a least-error level leans on to get round them."""

import numpy as np
import pinocchio as pin
import pytest
from support.arm_helpers import shared_arm
from support.collision_oracle import panda_path
from support.contact_scene import roll_out, talos_reaching_out
from kivarno import _kivarno_impl as k

DT = 0.01
START = np.array([0.0, 0.3, 0.0, -1.8, 0.0, 2.6, 0.78, 0.02, 0.02])


def reversals(velocities, speed=0.2):
    """Steps at which some joint reverses, at `speed` or more on both sides."""
    v = np.asarray(velocities)
    flip = (np.sign(v[1:]) * np.sign(v[:-1]) < 0) & (np.abs(v[1:]) >= speed) & (
        np.abs(v[:-1]) >= speed
    )
    return int(flip.any(axis=1).sum())


def hand_reach(target, collision_rows=False, tolerance=None, mode=k.TaskSolveMode.SCALE,
               start_offset=0.0):
    """The Panda's hand pulled toward `target` (position task, weight 5, in
    `mode`) over a posture task holding the start, 300 steps from the start
    with `start_offset` added to its arm joints; the joint velocities."""
    model = k.RobotModel(panda_path())
    pm = pin.buildModelFromUrdf(panda_path())
    solver = k.KinematicsSolver(model)
    solver.dt = DT
    if tolerance is not None:
        solver.set_tolerance(tolerance)
    hand = solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    hand.weight = 5.0
    hand.solve_mode = mode
    hand.set_target_position(np.asarray(target, dtype=float))
    solver.add_posture_task("posture").set_target_configuration(START.copy())
    if collision_rows:
        solver.configure_collision_constraint(0.02, [], [], True, 1)
    q, velocities = START.copy(), []
    q[:7] += start_offset
    for _ in range(300):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        dq = np.asarray(result.joint_velocities)
        velocities.append(dq)
        q = pin.integrate(pm, q, dq * DT)
    return np.array(velocities)


@pytest.mark.parametrize("mode", [k.TaskSolveMode.SCALE, k.TaskSolveMode.MIN_ERROR])
@pytest.mark.parametrize("target", [[0.1, 0.05, 0.02], [0.0, -0.05, 0.1], [0.3, -0.4, 0.6]])
def test_a_reach_in_free_space_never_reverses_a_joint(target, mode):
    # The hand's progress is bounded by the velocity box; the exact largest
    # scale ran panda_joint5 at +-2.61 rad/s from step to step (20 to 30
    # reversals) for a sliver of scale, and the exact least error did the
    # same (15 to 24 reversals).
    velocities = hand_reach(target, mode=mode)
    assert reversals(velocities) == 0
    assert np.abs(velocities[-20:]).max() < 0.05  # and it settles


def test_an_arm_pressed_against_its_base_does_not_vibrate():
    # The target lies inside the base and self-collision rows hold the
    # fingers 2 cm off it: the joints flipped between their velocity limits
    # at 250 of 299 steps. Once the hand's scale is gone it falls back to
    # its least error, which rotated the wrist to and fro to slip a finger
    # past the base; and with one row for two fingers nearly as near, each
    # step pushed the finger without a row up to 0.1 mm in, and the next
    # pushed it back out. A tiny change of the start made the last steps
    # swing at 0.09 to 0.17 rad/s.
    for offset in (0.0, 1e-6, -1e-6):
        velocities = hand_reach([0.05, 0.0, 0.05], collision_rows=True, start_offset=offset)
        assert reversals(velocities) <= 0.02 * 299
        assert np.abs(velocities[-20:]).max() < 0.1


def test_a_scale_out_of_reach_costs_no_motion_at_the_joint_limits():
    # link4's pose held by a tight constraint leaves the hand the wrist to
    # move with: the largest scale toward the target, 3e-6, came from
    # panda_joint1 and panda_joint3 turning against each other at their
    # velocity limits. Priced, that scale is not worth its motion, and the
    # hand's least-error fallback moves the wrist instead.
    panda = shared_arm("panda")
    q = panda.mid()
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, q)
    frame = panda.pin_model.getFrameId
    hand_start = panda.pin_data.oMf[frame(panda.frame)].translation.copy()
    held = panda.pin_data.oMf[frame("panda_link4")].homogeneous.copy()
    solver = k.KinematicsSolver(panda.model)
    hand = solver.add_frame_task("hand", panda.frame, k.TaskType.FRAME_POSITION)
    hand.set_target_position(hand_start + [0.1, -0.1, 0.0])
    hand.weight = 5.0
    solver.add_tight_frame_pose_constraint("panda_link4", held)
    limits = np.asarray(panda.model.get_velocity_limits())
    for _ in range(60):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        dq = np.asarray(result.joint_velocities)
        if 0.0 <= result.task_scales[0] < 1e-3:
            assert np.all(np.abs(dq) < 0.5 * limits)
        q = q + dq * DT
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, q)
    assert np.linalg.norm(panda.pin_data.oMf[frame(panda.frame)].translation - hand_start) > 0.02


@pytest.mark.parametrize("tolerance", [1e-5, 1e-6])
def test_a_small_threshold_keeps_the_exact_largest_scale(tolerance):
    # Below 1e-4 nothing is priced: the flips of the free-space reach are
    # what the exact largest scale does.
    assert reversals(hand_reach([0.1, 0.05, 0.02], tolerance=tolerance)) > 0


@pytest.mark.parametrize("contact_type, most", [(k.ContactType.RIGID_CONTACT, 6),
                                                (k.ContactType.POINT_CONTACT, 20)])
def test_a_body_reaching_past_a_nearly_singular_arm_does_not_vibrate(talos, contact_type, most):
    # Talos on both soles, its CoM and its left gripper pulled out of reach:
    # the arm passes a direction whose singular value sits at the damping
    # threshold, and the null motion that bought the gripper's scale swung
    # arm_left_3 between its velocity limits (+-4.58 rad/s) from step to
    # step, the closed loop doubling its period (26 and 45 reversing steps
    # with the null motion priced at ten times the scaled motion).
    solver, q = talos_reaching_out(talos, contact_type)
    velocities, _ = roll_out(talos, solver, q)
    assert reversals(velocities) <= most
