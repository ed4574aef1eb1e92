"""AccelerationSolver balance families without a CoM task in the solve (the
total mass, the CoM velocity and the CoM Jacobian come from the balance code
itself), checked with Pinocchio's own bindings; every constraint family gives
the same answer on a fresh solver as on one that solved other problems
before; the capture point over a rollout at the state after each step."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pinocchio as pin
import pytest
from kivarno import _kivarno_impl as k

DT = 0.01
G = 9.81


def make(cls, **fields):
    value = cls()
    for name, field in fields.items():
        setattr(value, name, field)
    return value


def reference(acceleration=None, kp=0.0, kd=0.0):
    ref = k.AccelerationTaskReference()
    if acceleration is not None:
        ref.desired_acceleration = np.asarray(acceleration, dtype=float)
    ref.proportional_gain, ref.derivative_gain = kp, kd
    return ref


def polygon(vertices, **fields):
    return make(
        k.ComSupportPolygonConstraintDefinition,
        support_polygon=np.asarray(vertices, dtype=float),
        **fields,
    )


def square(center, half):
    c = np.asarray(center)[:2]
    return np.array([c + [-half, -half], c + [half, -half], c + [half, half], c + [-half, half]])


def open_options(nv, **fields):
    options = k.AccelerationSolveOptions()
    options.apply_position_limits = False
    options.acceleration_limits_override = np.full(nv, 1e3)
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def panda_state(panda, rng, speed=0.4):
    q = pin.neutral(panda.pin_model)
    q[3], q[5] = -1.5, 1.5
    q[:7] += 0.2 * rng.normal(size=7)
    return q, speed * rng.normal(size=panda.pin_model.nv)


def talos_standing(talos):
    """Talos upright on the world's xy plane and the hull of its soles."""
    model, data = talos.pin_model, talos.pin_data
    q = pin.neutral(model)
    q[2] = 1.0
    pin.framesForwardKinematics(model, data, q)
    corners = []
    for foot in ("left_sole_link", "right_sole_link"):
        p = data.oMf[model.getFrameId(foot)].translation[:2]
        corners += [p + [sx * 0.1, sy * 0.05] for sx in (-1, 1) for sy in (-1, 1)]
    corners = np.array(corners)
    hull = np.array(
        [
            [corners[:, 0].min(), corners[:, 1].min()],
            [corners[:, 0].max(), corners[:, 1].min()],
            [corners[:, 0].max(), corners[:, 1].max()],
            [corners[:, 0].min(), corners[:, 1].max()],
        ]
    )
    return q, hull


def feet_contacts():
    return [
        make(k.ContactAccelerationConstraint, source_id=f, frame_name=f)
        for f in ("left_sole_link", "right_sole_link")
    ]


def zmp_of(model, data, q, dq, ddq):
    """Mass, CoM, contact force and ZMP on z = 0 that the momentum rate implies."""
    mass = pin.computeTotalMass(model)
    c = pin.centerOfMass(model, data, q).copy()
    pin.computeCentroidalMomentumTimeVariation(model, data, q, dq, ddq)
    f = data.dhg.linear - mass * model.gravity.linear
    tau = data.dhg.angular
    point = np.array([c[0] - (tau[1] + c[2] * f[0]) / f[2], c[1] + (tau[0] - c[2] * f[1]) / f[2]])
    return mass, c, f, point


# --- balance quantities against Pinocchio, no CoM task ------------------------------


@pytest.mark.parametrize("robot_name", ["panda", "talos"])
def test_balance_quantities_against_pin_without_a_com_task(request, rng, robot_name):
    robot = request.getfixturevalue(robot_name)
    model, data = robot.pin_model, robot.pin_data
    solver = k.AccelerationSolver(robot.model)
    solver.add_posture_task("posture")
    solver.set_task_reference("posture", reference(kp=1.0, kd=1.0))
    if robot_name == "talos":
        q, hull = talos_standing(robot)
        dq = np.zeros(model.nv)
        extra = {"contact_acceleration_constraints": feet_contacts()}
    else:
        q, dq = panda_state(robot, rng, speed=0.2)
        hull = square(pin.centerOfMass(model, data, q), 0.3)
        extra = {}
    cp = make(k.CapturePointAccelerationConstraint, source_id="cp", definition=polygon(hull))
    zmp = make(k.ZmpAccelerationConstraint, source_id="zmp", definition=polygon(hull))
    com = make(k.ComSupportPolygonAccelerationConstraint, source_id="com", definition=polygon(hull))
    rate = make(k.CentroidalMomentumRateObjective, source_id="h", priority=9)
    result = solver.solve(
        q,
        dq,
        DT,
        open_options(
            model.nv,
            capture_point_constraints=[cp],
            zmp_constraints=[zmp],
            com_support_polygon_constraints=[com],
            centroidal_momentum_rate_objectives=[rate],
            **extra,
        ),
    )
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    ddq = result.joint_accelerations

    mass, c, f, point = zmp_of(model, data, q, dq, ddq)
    z = result.zmp_diagnostics[0]
    # Standing still, the feet carry the weight: far from the 1 N gate.
    assert f[2] > 0.9 * mass * G
    assert z.force_z == pytest.approx(f[2], rel=1e-9)
    np.testing.assert_allclose(z.predicted_point_xy, point, atol=1e-9)
    assert z.postvalidated

    diagnostics = result.centroidal_momentum_rate_diagnostics[0]
    pin.computeCentroidalMomentumTimeVariation(model, data, q, dq, np.zeros(model.nv))
    np.testing.assert_allclose(diagnostics.bias_momentum_rate, data.dhg.vector, atol=1e-9)

    p = result.capture_point_diagnostics[0]
    assert p.frozen_omega == pytest.approx(np.sqrt(G / c[2]), rel=1e-12)
    c_next = pin.centerOfMass(model, data, result.q_solution, result.joint_velocities_next)
    xi = c_next[:2] + data.vcom[0][:2] / p.frozen_omega
    np.testing.assert_allclose(p.predicted_point_xy, xi, atol=1e-12)
    assert p.postvalidated and p.min_slack > 0.0


def test_talos_zmp_polygon_is_feasible_standing(talos):
    model = talos.pin_model
    q, hull = talos_standing(talos)
    solver = k.AccelerationSolver(talos.model)
    solver.add_posture_task("posture")
    zmp = make(k.ZmpAccelerationConstraint, source_id="zmp", definition=polygon(hull), fz_min=100.0)
    result = solver.solve(
        q,
        np.zeros(model.nv),
        DT,
        open_options(
            model.nv, zmp_constraints=[zmp], contact_acceleration_constraints=feet_contacts()
        ),
    )
    assert result.status == k.SolverStatus.SUCCESS, result.status_message
    # At rest with ddq = 0 the feet carry the weight alone.
    np.testing.assert_allclose(result.joint_accelerations, 0.0, atol=1e-9)
    assert result.zmp_diagnostics[0].force_z == pytest.approx(
        pin.computeTotalMass(model) * G, rel=1e-9
    )


def test_com_pushed_outward_stays_in_its_polygon(panda, rng):
    # No CoM task: a joint reference swings the arm, moving the CoM along -x.
    model, data = panda.pin_model, panda.pin_data
    solver = k.AccelerationSolver(panda.model)
    solver.add_joint_task("shoulder", "panda_joint2", -1.5)
    solver.set_task_reference("shoulder", reference(kp=40.0, kd=12.0))
    solver.add_posture_task("posture").priority = 5
    q = pin.neutral(model)
    q[3], q[5] = -1.5, 1.5
    c0 = pin.centerOfMass(model, data, q).copy()
    vertices = square(c0 + [-0.02, 0, 0], 0.04)  # the -x edge 6 cm behind the CoM
    policy = make(
        k.ComSupportPolygonAccelerationPolicy,
        rate_limit=1.0,
        acceleration_limit=1.0,
        braking_acceleration=1.0,
    )
    constraint = make(
        k.ComSupportPolygonAccelerationConstraint,
        source_id="feet",
        definition=polygon(vertices),
        policy=policy,
    )
    options = k.AccelerationSolveOptions()
    options.com_support_polygon_constraints = [constraint]
    dq = np.zeros(model.nv)
    lowest = np.inf
    for _ in range(150):
        result = solver.solve(q, dq, DT, options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        q, dq = result.q_solution, result.joint_velocities_next
        slack = pin.centerOfMass(model, data, q)[0] - vertices[0, 0]
        assert slack >= -1e-4 - 1e-6  # the policy's boundary band
        lowest = min(lowest, slack)
    assert lowest < 5e-3, "the joint task presses the CoM against the edge"


# --- families do not depend on earlier solves --------------------------------------------


def family_options(name, robot, q, rng):
    """Options holding one family, built around state q."""
    model, data = robot.pin_model, robot.pin_data
    nv = model.nv
    c = pin.centerOfMass(model, data, q)
    pin.framesForwardKinematics(model, data, q)
    hand = data.oMf[model.getFrameId("panda_hand")]
    near = square(c + [0.03, 0.0, 0.0], 0.05)  # the -x edge 2 cm from the CoM
    policy = k.GeometricConstraintAccelerationPolicy()
    cases = {
        "affine": (
            "affine_constraints",
            [
                make(
                    k.AffineAccelerationConstraint,
                    source_id="a",
                    coefficient_matrix=rng.normal(size=(2, nv)),
                    affine_bias=rng.normal(size=2),
                    lower_bounds=np.full(2, -0.5),
                    upper_bounds=np.full(2, 0.5),
                )
            ],
        ),
        "next velocity": (
            "frozen_next_velocity_constraints",
            [
                make(
                    k.FrozenNextVelocityConstraint,
                    source_id="v",
                    coefficient_matrix=rng.normal(size=(2, nv)),
                    lower_bounds=np.full(2, -0.2),
                    upper_bounds=np.full(2, 0.2),
                )
            ],
        ),
        "task bounds": (
            "task_acceleration_bounds",
            [
                make(
                    k.TaskAccelerationBounds,
                    source_id="t",
                    task_name="hand",
                    lower_bounds=np.full(3, -1.0),
                    upper_bounds=np.full(3, 1.0),
                )
            ],
        ),
        "momentum objective": (
            "centroidal_momentum_rate_objectives",
            [
                make(
                    k.CentroidalMomentumRateObjective,
                    source_id="h",
                    priority=3,
                    proportional_gain=2.0,
                    h_target=np.zeros(6),
                    hdot_feedforward=np.array([0.3, -0.2, 0.1, 0.0, 0.05, 0.0]),
                )
            ],
        ),
        "momentum bounds": (
            "centroidal_momentum_rate_bounds",
            [
                make(
                    k.CentroidalMomentumRateBounds,
                    source_id="b",
                    lower_bounds=np.full(6, -0.3),
                    upper_bounds=np.full(6, 0.3),
                )
            ],
        ),
        "effort": ("effort_constraints", make(k.EffortConstraintOptions, margin_fraction=0.5)),
        "contact": (
            "contact_acceleration_constraints",
            [
                make(
                    k.ContactAccelerationConstraint,
                    source_id="c",
                    frame_name="panda_hand",
                    type=k.ContactType.POINT_CONTACT,
                )
            ],
        ),
        "com polygon": (
            "com_support_polygon_constraints",
            [
                make(
                    k.ComSupportPolygonAccelerationConstraint,
                    source_id="p",
                    definition=polygon(near),
                )
            ],
        ),
        "capture point": (
            "capture_point_constraints",
            [make(k.CapturePointAccelerationConstraint, source_id="x", definition=polygon(near))],
        ),
        "zmp": (
            "zmp_constraints",
            [make(k.ZmpAccelerationConstraint, source_id="z", definition=polygon(square(c, 0.05)))],
        ),
        "tight point": (
            "tight_point_constraints",
            [
                make(
                    k.TightPointAccelerationConstraint,
                    source_id="tp",
                    policy=policy,
                    definition=make(
                        k.TightPointConstraintDefinition,
                        frame_name="panda_hand",
                        target_point=hand.translation,
                        position_epsilon=1e-3,
                    ),
                )
            ],
        ),
        "tight pose": (
            "tight_frame_pose_constraints",
            [
                make(
                    k.TightFramePoseAccelerationConstraint,
                    source_id="tf",
                    policy=policy,
                    definition=make(
                        k.TightFramePoseConstraintDefinition,
                        frame_name="panda_hand",
                        target_pose=hand.homogeneous,
                        position_epsilon=1e-3,
                        orientation_epsilon=1e-2,
                    ),
                )
            ],
        ),
        "relative pose": (
            "relative_pose_constraints",
            [
                make(
                    k.RelativePoseAccelerationConstraint,
                    source_id="r",
                    policy=policy,
                    definition=make(
                        k.RelativePoseConstraintDefinition,
                        frame_a="panda_link0",
                        frame_b="panda_hand",
                        lower_bounds=np.full(6, -5.0),
                        upper_bounds=np.full(6, 5.0),
                    ),
                )
            ],
        ),
        "torso bound": (
            "torso_pose_bound_constraints",
            [
                make(
                    k.TorsoPoseBoundAccelerationConstraint,
                    source_id="tb",
                    policy=policy,
                    definition=make(
                        k.TorsoPoseBoundDefinition,
                        frame_name="panda_hand",
                        lower_bounds=np.full(6, -5.0),
                        upper_bounds=np.full(6, 5.0),
                    ),
                )
            ],
        ),
    }
    field, value = cases[name]
    return open_options(nv, **{field: value})


FAMILIES = [
    "affine",
    "next velocity",
    "task bounds",
    "momentum objective",
    "momentum bounds",
    "effort",
    "contact",
    "com polygon",
    "capture point",
    "zmp",
    "tight point",
    "tight pose",
    "relative pose",
    "torso bound",
]


def with_tasks(robot):
    solver = k.AccelerationSolver(robot.model)
    solver.add_frame_task("hand", "panda_hand", k.TaskType.FRAME_POSITION)
    solver.set_task_reference("hand", reference([2.0, -1.0, 1.5], kd=1.0))
    solver.add_posture_task("posture").priority = 5
    return solver


def outcome(result):
    """Everything a solve reports that the Pinocchio data could change."""
    out = {
        "status": result.status,
        "ddq": result.joint_accelerations,
        "torques": result.predicted_torques,
    }
    for group in ("capture_point_diagnostics", "zmp_diagnostics"):
        for i, d in enumerate(getattr(result, group)):
            out[f"{group}{i}"] = np.concatenate([d.predicted_point_xy, d.half_plane_slacks])
    for i, d in enumerate(result.centroidal_momentum_rate_diagnostics):
        out[f"momentum{i}"] = np.concatenate(
            [d.bias_momentum_rate, d.current_momentum, d.reference_momentum_rate]
        )
    return out


@pytest.mark.parametrize("family", FAMILIES)
def test_family_answers_alike_on_a_fresh_and_a_used_solver(panda, rng, family):
    q, dq = panda_state(panda, rng)
    options = family_options(family, panda, q, rng)
    fresh = with_tasks(panda).solve(q, dq, DT, options)
    assert fresh.status == k.SolverStatus.SUCCESS, (family, fresh.status_message)

    used = with_tasks(panda)
    # Earlier solves elsewhere, with a CoM task and every balance family.
    used.add_com_task("com")
    used.set_task_reference("com", reference([0.5, 0.2, -0.3]))
    for _ in range(3):
        q_other, dq_other = panda_state(panda, rng, speed=1.5)
        for other in ("capture point", "zmp", "momentum objective", "effort", family):
            used.solve(q_other, dq_other, DT, family_options(other, panda, q_other, rng))
    used.remove_task("com")
    again = used.solve(q, dq, DT, options)
    a, b = outcome(fresh), outcome(again)
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=f"{family}: {key}")


# --- capture point over a rollout ------------------------------------------------------


def capture_point(model, data, q, dq, omega):
    c = pin.centerOfMass(model, data, q, dq)
    return c[:2] + data.vcom[0][:2] / omega


def capture_point_rollout(steps=120):
    """Talos pushed sideways (a CoM acceleration towards -y) with both soles
    held still: the capture point at each next state, omega frozen as the
    solve froze it, stays inside the feet's hull or, once outside an edge,
    never moves further out."""
    import conftest

    talos = conftest.RobotPair(conftest.example_robot_path("talos"), True)
    model, data = talos.pin_model, talos.pin_data
    q, hull = talos_standing(talos)
    solver = k.AccelerationSolver(talos.model)
    solver.add_com_task("com")
    solver.set_task_reference("com", reference([0.0, -0.5, 0.0], kd=3.0))
    solver.add_posture_task("posture").priority = 5
    solver.set_task_reference("posture", reference(kp=10.0, kd=6.0))
    options = k.AccelerationSolveOptions()
    options.contact_acceleration_constraints = feet_contacts()
    options.capture_point_constraints = [
        make(k.CapturePointAccelerationConstraint, source_id="cp", definition=polygon(hull))
    ]
    normals = np.array([[0.0, -1.0], [1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]])
    offsets = np.array([-hull[0, 1], hull[1, 0], hull[2, 1], -hull[0, 0]])
    dq = np.zeros(model.nv)
    closest = np.inf
    for _ in range(steps):
        result = solver.solve(q, dq, DT, options)
        assert result.status == k.SolverStatus.SUCCESS, result.status_message
        d = result.capture_point_diagnostics[0]
        assert d.postvalidated
        now = normals @ capture_point(model, data, q, dq, d.frozen_omega)
        q, dq = result.q_solution, result.joint_velocities_next
        after = normals @ capture_point(model, data, q, dq, d.frozen_omega)
        np.testing.assert_allclose(normals @ d.predicted_point_xy, after, atol=1e-12)
        assert np.all(after <= np.maximum(offsets, now) + 1e-6)
        closest = min(closest, np.min(offsets - after))
    assert closest < 1e-4, "the push drives the capture point onto the edge"


def test_capture_point_rollout_stays_inside_or_never_worsens(talos):
    # In a child process: a QP that never returns must not hold up the suite.
    here = Path(__file__).parent
    code = "import test_acceleration_balance as t; t.capture_point_rollout()"
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=here,
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert done.returncode == 0, done.stderr[-3000:]
