"""Vector results of integrate, difference and solve_velocity_dq: below 128
entries a new array holding a copy, from 128 entries on an array over the
result's own buffer, which a capsule owns."""

import gc

import numpy as np
import pytest
from kivarno import _kivarno_impl as k

LINK = (
    '<link name="l{i}"><inertial><mass value="1"/>'
    '<inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>'
)
JOINT = (
    '<joint name="j{i}" type="revolute"><parent link="l{i}"/><child link="l{j}"/>'
    '<origin xyz="0 0 0.05"/><axis xyz="0 {odd} {even}"/>'
    '<limit lower="-2" upper="2" velocity="1" effort="1"/></joint>'
)


def chain(directory, joints):
    """A serial chain of `joints` revolute joints: nq = nv = joints."""
    links = "".join(LINK.format(i=i) for i in range(joints + 1))
    chain_joints = "".join(
        JOINT.format(i=i, j=i + 1, odd=i % 2, even=1 - i % 2) for i in range(joints)
    )
    path = directory / f"chain{joints}.urdf"
    path.write_text(f'<robot name="chain">{links}{chain_joints}</robot>')
    return str(path)


def results(model, rng):
    """(name, result, expected value) of the three calls at a random state."""
    q = rng.uniform(-1.0, 1.0, model.nq)
    q1 = rng.uniform(-1.0, 1.0, model.nq)
    v = rng.normal(size=model.nv)
    solver = k.KinematicsSolver(model)
    solver.add_posture_task("posture").set_target_configuration(q1)
    return [
        ("integrate", model.integrate(q, v, 0.01), q + 0.01 * v),
        ("difference", model.difference(q, q1), q1 - q),
        (
            "solve_velocity_dq",
            solver.solve_velocity_dq(q),
            solver.solve_velocity(q).joint_velocities,
        ),
    ]


@pytest.mark.parametrize("size, moved", [(1, False), (127, False), (128, True), (300, True)])
def test_large_results_hand_over_their_buffer_small_ones_are_copied(tmp_path, rng, size, moved):
    model = k.RobotModel(chain(tmp_path, size))
    for name, array, expected in results(model, rng):
        assert array.dtype == np.float64 and array.shape == (size,), name
        assert array.flags.c_contiguous and array.flags.writeable, name
        if moved:
            assert not array.flags.owndata, f"{name}: a copy"
            assert type(array.base).__name__ == "PyCapsule", name
        else:
            assert array.flags.owndata and array.base is None, name
        np.testing.assert_allclose(array, expected, atol=1e-12, err_msg=name)


def test_a_moved_result_outlives_the_model_and_the_solver(tmp_path, rng):
    model = k.RobotModel(chain(tmp_path, 200))
    arrays = results(model, rng)  # the solver is gone already
    del model
    gc.collect()
    for name, array, expected in arrays:
        np.testing.assert_allclose(array, expected, atol=1e-12, err_msg=name)
        array[:] = 7.0  # the caller's own
