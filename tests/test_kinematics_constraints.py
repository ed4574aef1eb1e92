"""Pose, linear-velocity, contact and tight constraints of KinematicsSolver
and its elastic band, checked over velocity-IK rollouts with Pinocchio's own
kinematics."""

import numpy as np
import pinocchio as pin
import pytest
from support.arm_helpers import shared_arm
from support.contact_scene import FEET, roll_out, talos_reaching_out
from kivarno import _kivarno_impl as k

DT = 0.01


@pytest.fixture
def panda():
    return shared_arm("panda")


def frame_pose(panda, q, frame):
    pin.framesForwardKinematics(panda.pin_model, panda.pin_data, q)
    return panda.pin_data.oMf[panda.pin_model.getFrameId(frame)].copy()


def reaching_solver(panda, q, offset):
    """A solver whose hand task pulls the hand by `offset` (metres)."""
    solver = k.KinematicsSolver(panda.model)
    hand = solver.add_frame_task("hand", panda.frame, k.TaskType.FRAME_POSITION)
    hand.set_target_position(frame_pose(panda, q, panda.frame).translation + np.asarray(offset))
    hand.weight = 5.0
    return solver


def rollout(solver, q, steps=60):
    """Yields (q, dq) for each successful step."""
    for _ in range(steps):
        result = solver.solve_velocity(q)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        dq = np.array(result.joint_velocities)
        yield q, dq
        q = q + dq * DT


def contact_motion(pin_model, pin_data, q_from, q_to, frame, contact_type):
    """How far a step moves a contact frame: the origin, and for a rigid
    contact its rotation too."""
    frame_id = pin_model.getFrameId(frame)
    pin.framesForwardKinematics(pin_model, pin_data, q_from)
    start = pin_data.oMf[frame_id].copy()
    pin.framesForwardKinematics(pin_model, pin_data, q_to)
    end = pin_data.oMf[frame_id]
    moved = np.linalg.norm(end.translation - start.translation)
    if contact_type == k.ContactType.RIGID_CONTACT:
        moved = max(moved, np.linalg.norm(pin.log3(end.rotation @ start.rotation.T)))
    return moved


@pytest.mark.parametrize("contact_type", [k.ContactType.POINT_CONTACT, k.ContactType.RIGID_CONTACT])
def test_contact_frame_stays_still(panda, contact_type):
    q0 = panda.mid()
    solver = reaching_solver(panda, q0, [0.1, 0.1, -0.1])
    solver.add_contact_frame("panda_link3", contact_type)
    assert solver.has_contact_frames()
    moved = 0.0
    for q, dq in rollout(solver, q0):
        # Held over the integrated step, not only to first order.
        assert contact_motion(panda.pin_model, panda.pin_data, q, q + dq * DT, "panda_link3",
                              contact_type) < 2e-6
        moved += np.linalg.norm(dq)
    assert moved > 0.1  # the rest of the arm did move
    solver.clear_contact_frames()
    assert not solver.has_contact_frames()


@pytest.mark.parametrize("contact_type, tolerance", [(k.ContactType.RIGID_CONTACT, 1e-3),
                                                     (k.ContactType.POINT_CONTACT, 5e-3)])
def test_feet_stay_put_while_the_body_moves_fast(talos, contact_type, tolerance):
    # Both targets are out of reach: the body swings at up to 5-8 rad/s, where
    # the rows' first order alone let the feet slide by centimetres.
    solver, q0 = talos_reaching_out(talos, contact_type)
    velocities, q = roll_out(talos, solver, q0)
    assert np.abs(velocities).max() > 4.0
    for foot in FEET:
        assert contact_motion(talos.pin_model, talos.pin_model.createData(), q0, q, foot,
                              contact_type) < tolerance


def test_relative_pose_stays_in_its_box(panda):
    q0 = panda.mid()
    solver = reaching_solver(panda, q0, [0.0, 0.0, -0.3])
    relative = frame_pose(panda, q0, "panda_link0").actInv(frame_pose(panda, q0, panda.frame))
    z0 = relative.translation[2]
    lower, upper = np.full(6, -10.0), np.full(6, 10.0)
    lower[2], upper[2] = z0 - 0.05, z0 + 0.05
    solver.configure_relative_pose_constraint("panda_link0", panda.frame, lower, upper,
                                              np.array([0, 0, 1, 0, 0, 0.0]))
    lowest = z0
    for q, _ in rollout(solver, q0, steps=80):
        rel = frame_pose(panda, q, "panda_link0").actInv(frame_pose(panda, q, panda.frame))
        lowest = min(lowest, rel.translation[2])
        assert rel.translation[2] >= z0 - 0.05 - 1e-3
    assert lowest < z0 - 0.04  # it did reach the bound
    solver.clear_relative_pose_constraint()


@pytest.mark.parametrize("kind", ["point", "pose"])
def test_tight_constraint_holds_its_frame(panda, kind):
    q0 = panda.mid()
    solver = reaching_solver(panda, q0, [0.1, -0.1, 0.0])
    held = frame_pose(panda, q0, "panda_link4")
    if kind == "point":
        solver.add_tight_point_constraint("panda_link4", held.translation)
    else:
        solver.add_tight_frame_pose_constraint("panda_link4", held.homogeneous)
    for q, _ in rollout(solver, q0):
        now = frame_pose(panda, q, "panda_link4")
        assert np.linalg.norm(now.translation - held.translation) < 1e-4
        if kind == "pose":
            assert np.linalg.norm(pin.log3(now.rotation @ held.rotation.T)) < 1e-3
    final = frame_pose(panda, q, panda.frame).translation
    assert np.linalg.norm(final - frame_pose(panda, q0, panda.frame).translation) > 0.02
    (solver.clear_tight_point_constraints if kind == "point"
     else solver.clear_tight_frame_pose_constraints)()


def test_linear_rows_bound_the_velocity_and_count(panda):
    q0 = panda.mid()
    solver = reaching_solver(panda, q0, [0.3, 0.3, 0.0])
    C = np.zeros((1, 7))
    C[0, 0] = 1.0
    solver.set_linear_velocity_constraints(C, np.array([-0.1]), np.array([0.1]))
    assert solver.get_linear_velocity_constraint_rows() == 1
    dq = np.array(solver.solve_velocity(q0).joint_velocities)
    assert abs(dq[0]) <= 0.1 + 1e-6
    solver.append_linear_velocity_constraints(np.eye(7)[1:3], np.full(2, -np.inf),
                                              np.full(2, np.inf))
    assert solver.get_linear_velocity_constraint_rows() == 3
    solver.clear_linear_velocity_constraints()
    assert solver.get_linear_velocity_constraint_rows() == 0


@pytest.mark.parametrize(
    "C, lower, upper",
    [
        (np.zeros((1, 6)), [0.0], [0.0]),  # wrong width
        (np.zeros((1, 7)), [1.0], [0.0]),  # lower > upper
        (np.zeros((1, 7)), [np.nan], [0.0]),  # NaN bound
        (np.zeros((2, 7)), [0.0], [0.0]),  # bound count
        (np.full((1, 7), np.nan), [0.0], [0.0]),  # NaN matrix
    ],
)
def test_bad_linear_rows_are_refused_and_change_nothing(panda, C, lower, upper):
    solver = k.KinematicsSolver(panda.model)
    solver.set_linear_velocity_constraints(np.eye(7)[:1], np.zeros(1), np.zeros(1))
    for method in (solver.set_linear_velocity_constraints,
                   solver.append_linear_velocity_constraints):
        with pytest.raises(ValueError):
            method(C, np.array(lower), np.array(upper))
    assert solver.get_linear_velocity_constraint_rows() == 1


def not_rigid():
    T = np.eye(4)
    T[0, 1] = 0.5
    return T


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.configure_relative_pose_constraint("nope", "panda_hand", np.zeros(6),
                                                       np.ones(6)),
        lambda s: s.configure_relative_pose_constraint("panda_link0", "panda_hand", np.zeros(5),
                                                       np.ones(5)),
        lambda s: s.configure_relative_pose_constraint("panda_link0", "panda_hand", np.ones(6),
                                                       np.zeros(6)),
        lambda s: s.configure_relative_pose_constraint("panda_link0", "panda_hand",
                                                       np.full(6, np.nan), np.ones(6)),
        lambda s: s.configure_relative_pose_constraint("panda_link0", "panda_hand", np.zeros(6),
                                                       np.ones(6), np.ones(3)),
        lambda s: s.add_contact_frame("nope"),
        lambda s: s.add_tight_frame_pose_constraint("panda_hand", not_rigid()),
        lambda s: s.add_tight_frame_pose_constraint("panda_hand", np.eye(4), -1.0),
        lambda s: s.add_tight_point_constraint("nope", np.zeros(3)),
        lambda s: s.add_tight_point_constraint("panda_hand", np.full(3, np.nan)),
    ],
)
def test_bad_constraint_configuration_raises_value_error(panda, call):
    solver = k.KinematicsSolver(panda.model)
    with pytest.raises(ValueError):
        call(solver)


def test_configure_contact_frames_replaces_only_when_every_name_is_known(panda):
    solver = k.KinematicsSolver(panda.model)
    solver.add_contact_frame("panda_link3", 0)
    with pytest.raises(ValueError):
        solver.configure_contact_frames(["panda_link4", "nope"])
    assert solver.has_contact_frames()
    with pytest.raises(TypeError):
        solver.add_contact_frame("panda_link3", 2)
    assert (k.ContactType.POINT_CONTACT.value, k.ContactType.RIGID_CONTACT.value) == (0, 1)


def test_elastic_band_never_leaves_the_urdf_limits(panda):
    q = panda.mid()
    solver = k.KinematicsSolver(panda.model)
    solver.add_joint_task("push", "panda_joint4", 1.0)  # beyond its upper limit -0.0698
    solver.enable_elastic_band(0.05)
    solver.configure_elastic_band(0.05, 0.01, 0.2, 2, True)
    assert solver.elastic_band_deltas().shape == (7,)
    upper = panda.upper[3]
    highest = -np.inf
    for _ in range(300):
        result = solver.solve_velocity(q)
        q = q + np.array(result.joint_velocities) * solver.dt
        assert np.all(q <= panda.upper + 1e-9) and np.all(q >= panda.lower - 1e-9)
        highest = max(highest, q[3])
    # Held at the soft margin first, then released joint by joint.
    assert solver.elastic_band_is_expanded()
    assert 0.0 < solver.elastic_band_max_delta() <= 0.05
    assert solver.elastic_band_deltas()[3] == solver.elastic_band_max_delta()
    assert highest > upper - 0.01
    solver.disable_elastic_band()
    assert not solver.elastic_band_is_expanded()
    assert not solver.elastic_band_enabled()


@pytest.mark.parametrize(
    "args",
    [(np.nan, 0.01, 0.2, 3, True), (0.05, -0.01, 0.2, 3, True), (0.05, 0.01, 1.5, 3, True),
     (0.05, 0.01, 0.2, -1, True)],
)
def test_bad_elastic_band_tuning_raises(panda, args):
    solver = k.KinematicsSolver(panda.model)
    with pytest.raises(ValueError):
        solver.configure_elastic_band(*args)
    with pytest.raises(TypeError):
        solver.configure_elastic_band(expand_only_saturated=1)
