"""Array arguments: float64 NumPy arrays are read in place whatever their
strides; other arrays are converted as before. Each layout must give the same
numbers as a plain contiguous array; a wrong shape, a list or a byte order
other than the machine's stays a TypeError."""

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

ROTATION = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]) @ np.array(
    [[1.0, 0.0, 0.0], [0.0, 0.6, -0.8], [0.0, 0.8, 0.6]]
)
POSITION = np.array([0.1, -0.25, 0.75])
VELOCITIES = np.array([0.5, -1.5, 2.25, -0.125, 3.0, 1e-300, -7.0, 0.0, 4.0])  # the Panda's nv


def layouts(array):
    """(name, the same numbers in another layout or type)."""
    wide = np.zeros((2 * array.shape[0],) + array.shape[1:])
    wide[::2] = array
    read_only = array.copy()
    read_only.flags.writeable = False
    cases = [
        ("C order", np.ascontiguousarray(array)),
        ("Fortran order", np.asfortranarray(array)),
        ("every other entry", wide[::2]),
        ("reversed", array[::-1].copy()[::-1]),
        ("read-only", read_only),
    ]
    if array.ndim == 2:
        cases.append(("transposed view", np.ascontiguousarray(array.T).T))
    return cases


@pytest.mark.parametrize("name, rotation", layouts(ROTATION))
def test_a_rotation_reads_alike_in_every_layout(name, rotation):
    pose = k.SE3(rotation, POSITION)
    np.testing.assert_array_equal(pose.rotation, ROTATION, err_msg=name)
    np.testing.assert_array_equal(pose.translation, POSITION)


@pytest.mark.parametrize("name, position", layouts(POSITION))
def test_a_position_reads_alike_in_every_layout(name, position):
    np.testing.assert_array_equal(k.SE3(ROTATION, position).translation, POSITION, err_msg=name)


@pytest.mark.parametrize("name, velocities", layouts(VELOCITIES))
def test_a_vector_reads_alike_in_every_layout(panda, name, velocities):
    solver = k.KinematicsSolver(panda.model)
    solver.set_previous_joint_velocities(velocities)
    np.testing.assert_array_equal(solver.get_previous_joint_velocities(), VELOCITIES, name)


def test_a_frame_target_in_row_major_order_drives_the_same_step(panda):
    """The row-major rotation NumPy makes by default and its column-major copy
    set the same target: the solves agree bitwise."""
    q = np.array([0.1, -0.4, 0.2, -2.0, 0.1, 1.8, 0.5])
    steps = []
    for rotation in (ROTATION, np.asfortranarray(ROTATION)):
        solver = k.KinematicsSolver(panda.model)
        solver.add_frame_task("hand", "panda_hand").set_target_pose(POSITION * 0.5, rotation)
        steps.append(solver.solve_velocity(q).joint_velocities)
    np.testing.assert_array_equal(steps[0], steps[1])


def test_other_dtypes_are_converted():
    pose = k.SE3(np.eye(3, dtype=np.int64), np.array([1.0, 2.5, -3.0], dtype=np.float32))
    np.testing.assert_array_equal(pose.rotation, np.eye(3))
    np.testing.assert_array_equal(pose.translation, [1.0, 2.5, -3.0])


@pytest.mark.parametrize(
    "call",
    [
        lambda: k.SE3(np.eye(3)[:2], POSITION),
        lambda: k.SE3(np.eye(3).ravel(), POSITION),
        lambda: k.SE3(np.eye(4), POSITION),
        lambda: k.SE3(np.eye(3), POSITION[:2]),
        lambda: k.SE3(np.eye(3), POSITION[None, :]),
        lambda: k.SE3(np.eye(3, dtype=np.complex128), POSITION),
        lambda: k.SE3(np.eye(3), None),
        lambda: k.SE3(np.eye(3).tolist(), POSITION),
        lambda: k.SE3(np.eye(3), POSITION.astype(">f8")),
    ],
    ids=["2x3", "flat 9", "4x4", "2 entries", "1x3", "complex", "None", "list", "big-endian"],
)
def test_a_wrong_shape_or_type_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


def wrong_shape_cases():
    """(id, call taking the robot, expected shape, received shape)."""
    qp_args = (np.zeros((0, 2)), np.zeros(0), np.zeros(0))
    return [
        ("rotation 2x3", lambda robot: k.SE3(np.eye(3)[:2], POSITION), "(3, 3)", "(2, 3)"),
        ("rotation flat", lambda robot: k.SE3(np.eye(3).ravel(), POSITION), "(3, 3)", "(9,)"),
        ("rotation 3-D", lambda robot: k.SE3(np.eye(3)[:, :, None], POSITION), "(3, 3)", "(3, 3, 1)"),
        ("int64 rotation 2x2", lambda robot: k.SE3(np.eye(2, dtype=np.int64), POSITION), "(3, 3)", "(2, 2)"),
        ("position 2", lambda robot: k.SE3(ROTATION, POSITION[:2]), "(3,)", "(2,)"),
        ("position 1x3", lambda robot: k.SE3(ROTATION, POSITION[None, :]), "(3,)", "(1, 3)"),
        ("position 0-D", lambda robot: k.SE3(ROTATION, np.array(1.0)), "(3,)", "()"),
        (
            "vector 1x9",
            lambda robot: k.KinematicsSolver(robot.model).set_previous_joint_velocities(VELOCITIES[None, :]),
            "(n,)",
            "(1, 9)",
        ),
        (
            "setter of an optional vector",
            lambda robot: setattr(k.PositionIKOptions(), "nullspace_bias", np.zeros((7, 1))),
            "(n,)",
            "(7, 1)",
        ),
        (
            "setter of an optional rotation",
            lambda robot: setattr(k.TorsoPoseConstraintOptions(), "target_orientation", np.eye(4)),
            "(3, 3)",
            "(4, 4)",
        ),
        (
            "setter of a fixed vector",
            lambda robot: setattr(k.TorsoPoseConstraintOptions(), "orientation_mask", np.ones(4)),
            "(3,)",
            "(4,)",
        ),
        (
            "vector in a list",
            lambda robot: k.computeMultiObjectiveVelocitySolutionEigen(
                [np.zeros(2), np.zeros((2, 1))], [np.eye(2), np.eye(2)], *qp_args
            ),
            "(n,)",
            "(2, 1)",
        ),
    ]


@pytest.mark.parametrize(
    "call, expected, received",
    [case[1:] for case in wrong_shape_cases()],
    ids=[case[0] for case in wrong_shape_cases()],
)
def test_a_wrong_shape_names_the_shape_expected_and_received(panda, call, expected, received):
    with pytest.raises(TypeError) as raised:
        call(panda)
    assert str(raised.value) == f"expected an array of shape {expected}, got one of shape {received}"


def test_a_wrong_shape_leaves_the_field_as_it_was():
    options = k.TorsoPoseConstraintOptions()
    options.target_orientation = ROTATION
    with pytest.raises(TypeError):
        options.target_orientation = np.eye(4)
    np.testing.assert_array_equal(options.target_orientation, ROTATION)


def test_a_vector_of_the_wrong_rank_is_a_type_error(panda):
    solver = k.KinematicsSolver(panda.model)
    with pytest.raises(TypeError):
        solver.set_previous_joint_velocities(VELOCITIES[None, :])


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.float64])
def test_an_empty_vector_of_any_dtype_reads_as_an_empty_vector(panda, dtype):
    # An empty current_q asks for the model's current configuration; the
    # converting branch has no storage to copy into.
    steps = []
    for current_q in (np.zeros(0, dtype=dtype), np.zeros(0)):
        solver = k.KinematicsSolver(panda.model)
        solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION).set_target_position(POSITION)
        steps.append(solver.solve_velocity(current_q).joint_velocities)
    np.testing.assert_array_equal(steps[0], steps[1])
