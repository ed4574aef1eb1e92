"""Every call of either solver returns, on any input the binding accepts.

Random hostile calls (row entries from 5e-324 to 1e150, tolerances from
1e-12 to 1, contacts, momentum tasks, iteration caps down to 0, extreme dt
and states) run in a child process with a deadline: a QP that never returns
fails the test instead of holding up the suite. Each answer is checked for
what SUCCESS promises: finite joint velocities or accelerations."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).parent

# Two calls that once never returned, kept as they were found.
KNOWN_CASES = """
import numpy as np, kivarno as k
from conftest import example_robot_path
m = k.RobotModel(example_robot_path("panda"))
s = k.KinematicsSolver(m)
ee = s.add_frame_task("ee", "panda_hand", k.TaskType.FRAME_POSE); ee.active = False
s.add_centroidal_momentum_task("t4")
s.add_joint_task("t1", "panda_joint4", -0.8158554468630401)
s.configure_contact_frames(["panda_hand", "panda_link8"], k.ContactType.POINT_CONTACT)
s.add_pose_task_group("t2", "panda_joint2", 2, 0, False, False)
s.set_tolerance(0.9408623025881391)
q = np.array([-0.44040017139069393, 1.0240444102332755, 0.34722298666339657, -0.8149719807125116,
              -1.5161557148763862, -0.0175, 1.5399913513899701, 0.04, 0.0])
print(s.solve_velocity(q, True, False).status.name)
s = k.KinematicsSolver(m)
C = np.array([[5e-324, 0.2089, -0.1699, 2.2003, 1e150, 1.004, 0.516, 0.4638, 1.4781],
              [0.5788, -1.6571, -0.7212, 0.2179, 1.9131, -0.9089, -1.3697, 0.5085, 1.0625],
              [-0.704, -0.522, 0.6005, -0.5662, -0.2545, -0.5474, 2.1119, 0.1647, -0.4272]])
ub = np.array([0.6342, 1.1583, 1.9078])
s.append_linear_velocity_constraints(C, -ub, ub)
s.add_joint_limit_avoidance_task("t5", [0, 1])
T = np.array([[-0.354, 0.3824, 0.8535, -0.6214], [0.8896, -0.144, 0.4335, -0.2372],
              [0.2887, 0.9127, -0.2892, -0.1144], [0.0, 0.0, 0.0, 1.0]])
T[:3, :3] = np.linalg.svd(T[:3, :3])[0] @ np.linalg.svd(T[:3, :3])[2]
print(s.solve_position(np.zeros(9), T, "panda_hand").status.name)
"""


def run_child(code, deadline):
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=HERE,
        capture_output=True,
        text=True,
        timeout=deadline,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_calls_that_once_spun_for_ever_return():
    out = run_child(KNOWN_CASES, deadline=60).split()
    assert len(out) == 2


def huge(rng):
    """A number from 5e-324 to 1e150 in size, either sign."""
    return float(rng.choice([-1.0, 1.0]) * 10.0 ** rng.uniform(-323.0, 150.0))


def hostile_kinematics(seed, calls):
    """Random hostile kinematics solves; raises on a SUCCESS that is not
    finite. Refusals (ValueError and friends) are answers too."""
    from kivarno import _kivarno_impl as k
    from support.priority_oracle import robot

    rng = np.random.default_rng(seed)
    for call in range(calls):
        name = str(rng.choice(["panda", "talos", "mixed_joints", "planar_arm"]))
        model, pm, frames = robot(name)
        solver = k.KinematicsSolver(model)
        solver.set_tolerance(float(10.0 ** rng.uniform(-12.0, 0.0)))
        solver.set_max_iterations(int(rng.integers(0, 40)))
        solver.set_constraint_tolerance(float(rng.choice([0.0, 1e-9, 1e-6, 1e-3])))
        solver.dt = float(10.0 ** rng.uniform(-4.0, 0.0))
        for t in range(int(rng.integers(1, 5))):
            kind = rng.integers(0, 4)
            if kind == 0:
                task = solver.add_frame_task(f"f{t}", str(rng.choice(frames)))
                task.set_target_pose(rng.normal(size=3), np.eye(3))
            elif kind == 1:
                task = solver.add_centroidal_momentum_task(f"m{t}")
            elif kind == 2:
                task = solver.add_com_task(f"c{t}")
                task.set_target_position(rng.normal(size=3))
            else:
                task = solver.add_posture_task(f"p{t}")
            task.priority = int(rng.integers(0, 3))
            task.weight = float(10.0 ** rng.uniform(-3.0, 3.0))
            task.solve_mode = rng.choice(list(k.TaskSolveMode))
            task.allow_min_error_fallback = bool(rng.random() < 0.5)
        if rng.random() < 0.4:
            solver.configure_contact_frames(
                [str(f) for f in rng.choice(frames, size=2, replace=False)],
                rng.choice(list(k.ContactType)),
            )
        if rng.random() < 0.7:
            count = int(rng.integers(1, 4))
            C = np.array(
                [
                    [huge(rng) if rng.random() < 0.2 else rng.normal() for _ in range(model.nv)]
                    for _ in range(count)
                ]
            )
            bound = np.abs(rng.normal(size=count)) * 10.0 ** rng.uniform(-6.0, 6.0, count)
            solver.set_linear_velocity_constraints(C, -bound, bound)
        q = model.integrate(model.neutral_configuration(), rng.normal(size=model.nv), 1.0)
        try:
            which = call % 3
            if which == 0:
                result = solver.solve_velocity(q)
            elif which == 1:
                result = solver.solve_velocity_with_state(q, rng.normal(size=model.nv))
            else:
                options = k.PositionIKOptions()
                options.max_iterations = 10
                frame = str(rng.choice(frames))
                model.update_configuration(q)
                target = model.get_frame_pose(frame).homogeneous()
                target[:3, 3] += rng.normal(scale=0.2, size=3)
                result = solver.solve_position(q, target, frame, options)
        except (ValueError, IndexError, RuntimeError):
            continue
        if result.status == k.SolverStatus.SUCCESS:
            assert np.all(np.isfinite(result.joint_velocities)), (seed, call)


def hostile_acceleration(seed, calls):
    """Random hostile acceleration solves (see hostile_kinematics)."""
    from kivarno import _kivarno_impl as k
    from support.priority_oracle import robot

    rng = np.random.default_rng(seed)
    for call in range(calls):
        name = str(rng.choice(["panda", "talos", "planar_arm"]))
        model, pm, frames = robot(name)
        solver = k.AccelerationSolver(model)
        for t in range(int(rng.integers(1, 4))):
            kind = rng.integers(0, 3)
            if kind == 0:
                task = solver.add_frame_task(f"f{t}", str(rng.choice(frames)))
            elif kind == 1:
                task = solver.add_com_task(f"c{t}")
            else:
                task = solver.add_posture_task(f"p{t}")
            task.priority = int(rng.integers(0, 3))
            task.solve_mode = rng.choice(list(k.TaskSolveMode))
            task.allow_min_error_fallback = bool(rng.random() < 0.5)
            reference = k.AccelerationTaskReference()
            reference.proportional_gain = float(10.0 ** rng.uniform(-2.0, 6.0))
            reference.derivative_gain = float(10.0 ** rng.uniform(-2.0, 3.0))
            solver.set_task_reference(task.name, reference)
        options = k.AccelerationSolveOptions()
        if rng.random() < 0.5:
            row = k.AffineAccelerationConstraint()
            row.coefficient_matrix = np.array(
                [[huge(rng) if rng.random() < 0.2 else rng.normal() for _ in range(model.nv)]]
            )
            row.affine_bias = np.array([rng.normal()])
            row.upper_bounds = np.array([abs(rng.normal()) * 10.0 ** rng.uniform(-3.0, 3.0)])
            options.affine_constraints = [row]
        if rng.random() < 0.3:
            contact = k.ContactAccelerationConstraint()
            contact.frame_name = str(rng.choice(frames))
            options.contact_acceleration_constraints = [contact]
        q = model.integrate(model.neutral_configuration(), rng.normal(size=model.nv), 1.0)
        dq = rng.normal(size=model.nv) * 10.0 ** rng.uniform(-3.0, 2.0)
        dt = float(10.0 ** rng.uniform(-6.0, 1.0))
        try:
            result = solver.solve(q, dq, dt, options)
        except (ValueError, IndexError, RuntimeError):
            continue
        if result.status == k.SolverStatus.SUCCESS:
            assert np.all(np.isfinite(result.joint_accelerations)), (seed, call)


@pytest.mark.parametrize("seed", range(4))
def test_hostile_kinematics_calls_return(seed):
    run_child(
        f"import test_solver_termination as t; t.hostile_kinematics({seed}, 150)", deadline=240
    )


@pytest.mark.parametrize("seed", range(4))
def test_hostile_acceleration_calls_return(seed):
    run_child(
        f"import test_solver_termination as t; t.hostile_acceleration({seed}, 150)", deadline=240
    )
